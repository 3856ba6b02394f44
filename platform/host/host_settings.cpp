/*
 * Reads the host's settings file line by line into a host_settings_t and picks the default state
 * folder. Each "KEY = value" line is trimmed, split and checked by the branch for its key; the
 * first bad line stops the reading with its path, line number and reason. Settings from earlier
 * lines are already stored by then, so a caller should use the result only on success. When a key
 * appears twice, the later line wins.
 */
#include "host_settings.h"

#include "host_served_calls.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "hal_net.h"
#include "hal_text.h"

namespace {

// Keys listed here must hold a number and those in the next table a text. Both are passed on as
// profile values, so a new profile key needs only an entry in the right table, plus a branch if it
// has rules of its own.
const char* const PROFILE_INT_KEYS[] = {"SIP_ENABLE_TCP",         "SIP_ENABLE_REG_DATABASE", "PC_LISTENER_PORT",
                                        "FORCE_BRACKETS_FOR_URI", "PC_MAX_CHANNELS",         "PC_MAX_REQUEST_SIZE"};
const char* const PROFILE_TEXT_KEYS[] = {"SIP_UA_NAME", "PC_LISTENER_ADDRESS"};

std::string trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  const size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

bool parse_number(const std::string& text, uint64_t max, uint64_t& out) {
  // strtoull accepts a minus sign and wraps the value, so "-1" would turn into a huge number;
  // signs are refused before it is called.
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  char* end = nullptr;
  errno = 0;
  // Base 0 lets the prefix choose the base: "5060" and "0x13C4" give the same port. out is written
  // only on success.
  const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || end == text.c_str() || *end != '\0' || value > max) return false;
  out = value;
  return true;
}

bool is_int_key(const std::string& key) {
  for (const char* known : PROFILE_INT_KEYS)
    if (key == known) return true;
  return false;
}

bool is_text_key(const std::string& key) {
  for (const char* known : PROFILE_TEXT_KEYS)
    if (key == known) return true;
  return false;
}

}  // namespace

bool host_is_profile_key(const std::string& key) { return is_int_key(key) || is_text_key(key); }

std::string host_default_state_folder() {
  const char* state = std::getenv("XDG_STATE_HOME");
  // Only an absolute path is taken; an unset, empty or relative one falls through to the next
  // choice, and at last to a folder under the current one.
  if (state != nullptr && *state == '/') return std::string(state) + "/sip_host";
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home == '/') return std::string(home) + "/.local/state/sip_host";
  return "./sip_host-state";
}

bool host_read_settings(const std::string& path, host_settings_t& settings, std::string& error) {
  std::ifstream file(path);
  if (!file) {
    error = path + ": cannot be read";
    return false;
  }
  std::string line;
  int number = 0;
  // Captures number by reference, so the message names the line being read at the time of the
  // failure.
  auto fail = [&](const std::string& what) {
    error = path + ":" + std::to_string(number) + ": " + what;
    return false;
  };
  while (std::getline(file, line)) {
    ++number;
    // Files with CRLF line ends leave a '\r' that trim does not remove, and it would otherwise
    // become part of the value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string content = trim(line);
    // '#' starts a comment only at the beginning of a line; after a value it is part of that
    // value, so a password may contain it.
    if (content.empty() || content[0] == '#') continue;
    // The split is at the first '=', so further ones stay in the value: "A = b=c" gives "b=c".
    const size_t equals = content.find('=');
    if (equals == std::string::npos) return fail("expected \"KEY = value\"");
    const std::string key = trim(content.substr(0, equals));
    const std::string value = trim(content.substr(equals + 1));
    if (key.empty()) return fail("a key is missing before '='");
    uint64_t n = 0;
    if (is_int_key(key)) {
      // The upper limit matches what HAL_ReadProfileInt can take. The number is parsed just to
      // check it; the profile stores the text as written.
      if (!parse_number(value, key == "PC_LISTENER_PORT" ? 65535 : 0xFFFFFFFFull, n))
        return fail(key + " needs a number, not \"" + value + "\"");
      settings.profile[key] = value;
    } else if (is_text_key(key)) {
      if (key == "PC_LISTENER_ADDRESS" && net_parse(value.c_str()).s_addr == INADDR_NONE && value != "255.255.255.255")
        return fail("PC_LISTENER_ADDRESS needs a dotted IPv4 address, not \"" + value + "\"");
      settings.profile[key] = value;
    } else if (key == "SIP_ADDRESS") {
      if (net_parse(value.c_str()).s_addr == INADDR_NONE)
        return fail("SIP_ADDRESS needs a dotted IPv4 address, not \"" + value + "\"");
      settings.sip_address = value;
    } else if (key == "SIP_PORT") {
      // Unlike PC_LISTENER_PORT, which may be 0, this port must be a real one.
      if (!parse_number(value, 65535, n) || n == 0) return fail("SIP_PORT needs a port 1-65535, not \"" + value + "\"");
      settings.sip_port = static_cast<uint16_t>(n);
    } else if (key == "TRACE_FLAGS") {
      if (!parse_number(value, 0xFFFFFFFFull, n)) return fail("TRACE_FLAGS needs a number, not \"" + value + "\"");
      settings.trace_flags = static_cast<uint32_t>(n);
    } else if (key == "CONFIG_FILE") {
      if (value.empty()) return fail(key + " needs a file");
      settings.config_file = value;
    } else if (key == "PHONE_101_PASSWORD" || key == "PHONE_102_PASSWORD") {
      if (value.empty() || value.size() > 127) return fail(key + " needs 1 to 127 characters");
      (key == "PHONE_101_PASSWORD" ? settings.password_101 : settings.password_102) = value;
    } else if (key == "INCOMING_CALLS") {
      if (value != "take" && value != "refuse") return fail("INCOMING_CALLS needs take or refuse, not \"" + value + "\"");
      settings.take_calls = value == "take";
    } else if (key == "SERVED_CALLS") {
      // A later SERVED_CALLS line replaces the earlier list instead of adding to it, and an empty
      // value serves nothing.
      settings.served_calls.clear();
      size_t start = 0;
      // For "echo, tone" the first name ends at 4 and the next starts at 5, with its space
      // stripped; start then becomes 11, past the length of 10, and the loop ends. Empty items, as
      // in "echo,,tone", are skipped.
      while (start <= value.size()) {
        size_t end = value.find(',', start);
        if (end == std::string::npos) end = value.size();
        std::string name = value.substr(start, end - start);
        while (!name.empty() && name.front() == ' ') name.erase(0, 1);
        while (!name.empty() && name.back() == ' ') name.pop_back();
        if (!name.empty()) {
          if (!host_served_calls_t::is_known(name)) return fail("SERVED_CALLS knows echo and tone, not \"" + name + "\"");
          settings.served_calls.insert(name);
        }
        start = end + 1;
      }
    } else if (key == "SERVED_CALL_SECONDS") {
      // At most one day; 0 leaves it to the caller to end the call.
      if (!parse_number(value, 86400, n))
        return fail("SERVED_CALL_SECONDS needs 0 to 86400 seconds, not \"" + value + "\"");
      settings.served_call_seconds = static_cast<uint32_t>(n);
    } else if (key == "CALL_ROUTING") {
      if (value != "local" && value != "off") return fail("CALL_ROUTING needs local or off, not \"" + value + "\"");
      settings.route_calls = value == "local";
    } else if (key == "OUTER_ROUTE") {
      GUID stream{};
      // An empty value is accepted and means no outer route. The parsed GUID is only a check,
      // since the text itself is stored.
      if (!value.empty() && !hal_string_to_guid(value.c_str(), &stream))
        return fail("OUTER_ROUTE needs the stream GUID of an outer account, not \"" + value + "\"");
      settings.outer_route = value;
    } else if (key == "LOG_FOLDER" || key == "DATA_FOLDER") {
      if (value.empty()) return fail(key + " needs a folder");
      (key == "LOG_FOLDER" ? settings.log_folder : settings.data_folder) = value;
    } else {
      // An unknown key is an error rather than being skipped, so a misspelt setting shows up at
      // once.
      return fail("unknown key \"" + key + "\"");
    }
  }
  return true;
}
