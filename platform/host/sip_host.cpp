// sip_host: the host program. It loads the SIP plug-in, hands it its
// settings, runs it until SIGINT or SIGTERM and stops it cleanly.
//
//   sip_host [--settings <file>] [--address <a.b.c.d>] [--port <n>]
//            [--log-folder <dir>] [--data-folder <dir>] [--plugin <library>]
//
// Settings come from the file (host_settings.h), the options override
// them; without either the program listens on 127.0.0.1:5060. Every host
// event is one line on standard output; the plug-in's logs go to the log
// folder, the registrar's records to <data-folder>/registrar.xml (mode
// 0600). Once the service is started it prints "ready ..."; at the stop it
// prints "stopped live=<n> ..." with every live counter, and exits 0 only
// when all of them are back at zero. Every start-up failure prints its
// cause on standard error and exits non-zero. A local phone's call to another
// local phone is placed and joined by the program (host_call_routing.h);
// the stop ends every call with BYE before the service stops.
//
// The configuration document comes from CONFIG_FILE of the settings, else
// from <data-folder>/config.xml, which the first start writes (mode 0600)
// with the built-in default: the local gate with phones 101 and 102, whose
// passwords come from the settings or are made then and printed once.
// While it runs:
//   SIGHUP   reads the document again and sends the service what changed;
//   SIGUSR1  lists the live settings ("setting <name> = <value>", passwords
//            as ***);
//   SIGUSR2  applies <data-folder>/settings.changes ("<name> = <value>" a
//            line) to the live settings and removes the file.
#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "comm_base_service.h"
#include "critical_watch.h"
#include "hal_async.h"
#include "hal_memory.h"
#include "hal_net.h"
#include "hal_result.h"
#include "hal_text.h"
#include "config_group.h"
#include "hal_xml.h"
#include "host_call_routing.h"
#include "host_config_document.h"
#include "host_events.h"
#include "host_profile.h"
#include "host_record_store.h"
#include "host_served_calls.h"
#include "host_settings.h"
#include "host_subscriptions.h"

#ifndef SIP_HOST_DEFAULT_PLUGIN
#define SIP_HOST_DEFAULT_PLUGIN "libsipplugin.so"
#endif

namespace {

using initialize_fn = HAL_RESULT (*)(uint32_t*);
using load_server_fn = HAL_RESULT (*)(const char16_t*, void**);

constexpr const char* PROGRAM = "sip_host";
// How long the stop waits for the calls it ends to report their ends.
constexpr int CALL_END_WAIT_MS = 3000;

int usage() {
  std::fprintf(stderr,
               "usage: sip_host [--settings <file>] [--address <a.b.c.d>] [--port <n>]\n"
               "                [--log-folder <dir>] [--data-folder <dir>] [--plugin <library>]\n");
  return 2;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", PROGRAM, message.c_str());
  return 1;
}

// mkdir -p with the given mode for what it makes.
bool make_folders(const std::string& path, mode_t mode) {
  if (path.empty()) return false;
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string part = slash == std::string::npos ? path : path.substr(0, slash);
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) break;
  }
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string result_text(HAL_RESULT result) {
  return hal_utf16_to_utf8(HAL_GetResultName(result)) + " (" + std::to_string(result) + ")";
}

std::mutex g_output_lock;

void print_line(const std::string& line) {
  std::lock_guard<std::mutex> guard(g_output_lock);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Every live counter that is not zero, and the total.
std::string live_counters(int64_t baseline, int64_t& live) {
  live = RC_GetLiveTotal() - baseline;
  std::string text = "live=" + std::to_string(live);
  for (int kind = 0; kind < RC_OBJ_KIND_COUNT; ++kind) {
    const int64_t count = RC_GetObjectCount(kind);
    if (count != 0) text += " object" + std::to_string(kind) + "=" + std::to_string(count);
  }
  for (int kind = RC_ALLOC_OBJECT; kind <= RC_ALLOC_ARRAY_STORAGE; ++kind) {
    const int64_t count = RC_GetAllocationCount(kind);
    if (count != 0) text += " blocks" + std::to_string(kind) + "=" + std::to_string(count);
  }
  return text;
}

bool read_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  out = text.str();
  return true;
}

// Writes text to path readable by its owner only.
bool write_private_file(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".tmp";
  FILE* file = std::fopen(temporary.c_str(), "w");
  if (file == nullptr) return false;
  ::fchmod(fileno(file), 0600);
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size() && std::fflush(file) == 0 &&
                       ::fsync(fileno(file)) == 0;
  std::fclose(file);
  return written && std::rename(temporary.c_str(), path.c_str()) == 0;
}

std::string trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// The file the service's configuration lives in: CONFIG_FILE, else
// <data-folder>/config.xml.
std::string config_path(const host_settings_t& settings) {
  return settings.config_file.empty() ? settings.data_folder + "/config.xml" : settings.config_file;
}

// The built-in default, written once into the data folder: the phones'
// passwords from the settings, else new ones, shown this once.
bool write_default_config(const host_settings_t& settings, const std::string& path, std::string& error) {
  std::string p101 = settings.password_101;
  std::string p102 = settings.password_102;
  const bool made = p101.empty() || p102.empty();
  if (p101.empty()) p101 = host_new_password();
  if (p102.empty()) p102 = host_new_password();
  if (p101.empty() || p102.empty()) {
    error = "no random bytes for the phones' passwords";
    return false;
  }
  if (!write_private_file(path, host_default_config_document(p101, p102))) {
    error = "cannot write the default configuration " + path;
    return false;
  }
  if (made)
    print_line("phones 101 password=" + p101 + " 102 password=" + p102 + " (kept in " + path +
               ", shown only this once)");
  print_line("config-default written=" + path);
  return true;
}

// The document the service runs from; false with error set.
bool load_config(const host_settings_t& settings, std::string& text, std::string& error) {
  const std::string path = config_path(settings);
  struct stat info {};
  if (settings.config_file.empty() && ::stat(path.c_str(), &info) != 0 &&
      !write_default_config(settings, path, error))
    return false;
  if (!read_file(path, text)) {
    error = "cannot read the configuration " + path;
    return false;
  }
  std::string why;
  if (!host_check_config_document(text, why)) {
    error = "the configuration " + path + " is refused: " + why;
    return false;
  }
  return true;
}

void list_settings(comm_base_service_t& service) {
  std::u16string listing;
  service.get_config()->list_to(listing);
  std::istringstream lines(hal_utf16_to_utf8(listing));
  for (std::string line; std::getline(lines, line);) print_line("setting " + line);
  print_line("settings listed");
}

// One "<name> = <value>" change of the live settings, reported to the
// service as the host's tree reports a change.
void change_setting(comm_base_service_t& service, const std::string& line) {
  const size_t equals = line.find('=');
  if (equals == std::string::npos) return;
  const std::string name = trim(line.substr(0, equals));
  const std::string value = trim(line.substr(equals + 1));
  if (name.empty()) return;
  const std::u16string key = hal_utf8_to_utf16(name);
  config_parameter_t* parameter = service.get_config()->find_property(key.c_str());
  config_parameter_t* reported = parameter;
  if (parameter == nullptr) {
    // A child of a group property: "<group property>/p:<child>".
    const size_t mark = key.rfind(u"/p:");
    if (mark != std::u16string::npos && mark > 0) {
      reported = service.get_config()->find_property(key.substr(0, mark).c_str());
      if (reported != nullptr && reported->get_group())
        parameter = reported->get_group()->get(key.substr(mark).c_str());
    }
  }
  if (parameter == nullptr || reported == nullptr) {
    print_line("setting-unknown " + name);
    return;
  }
  parameter->set_string(hal_utf8_to_utf16(value).c_str());
  service.hw_config_property_changed_event(reported);
  print_line("setting-changed " + name + " = " + hal_utf16_to_utf8(parameter->shown_value()));
}

void apply_setting_changes(comm_base_service_t& service, const std::string& path) {
  std::string text;
  if (!read_file(path, text)) {
    print_line("settings-changes none in " + path);
    return;
  }
  std::remove(path.c_str());
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const std::string content = trim(line);
    if (!content.empty() && content[0] != '#') change_setting(service, content);
  }
}

// SIGHUP: the edited document against the loaded one.
void reload_config(comm_base_service_t& service, const host_settings_t& settings, std::string& loaded) {
  std::string edited;
  std::string error;
  if (!load_config(settings, edited, error)) {
    std::fprintf(stderr, "%s: %s; the running configuration stays\n", PROGRAM, error.c_str());
    print_line("config-refused");
    return;
  }
  int operations = 0;
  const std::string update = host_config_update_document(loaded, edited, operations);
  if (operations > 0) {
    xml_reader_t reader(update);
    config_writer_t writer;
    service.ip_config_update(reader, writer);
  }
  loaded = edited;
  print_line("config-updated operations=" + std::to_string(operations));
}

}  // namespace

int main(int argc, char** argv) {
  host_settings_t settings;
  std::string settings_path;
  std::string address_option;
  std::string port_option;
  std::string log_option;
  std::string data_option;
  std::string plugin = SIP_HOST_DEFAULT_PLUGIN;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (option == "--settings") {
      settings_path = value;
    } else if (option == "--address") {
      address_option = value;
    } else if (option == "--port") {
      port_option = value;
    } else if (option == "--log-folder") {
      log_option = value;
    } else if (option == "--data-folder") {
      data_option = value;
    } else if (option == "--plugin") {
      plugin = value;
    } else {
      return usage();
    }
  }

  std::string error;
  if (!settings_path.empty() && !host_read_settings(settings_path, settings, error)) {
    std::fprintf(stderr, "%s: %s\n", PROGRAM, error.c_str());
    return 2;
  }
  if (!address_option.empty()) {
    if (net_parse(address_option.c_str()).s_addr == INADDR_NONE)
      return fail("--address needs a dotted IPv4 address, not \"" + address_option + "\"");
    settings.sip_address = address_option;
  }
  if (!port_option.empty()) {
    char* end = nullptr;
    const unsigned long port = std::strtoul(port_option.c_str(), &end, 10);
    if (*end != '\0' || port == 0 || port > 65535) return fail("--port needs a port 1-65535");
    settings.sip_port = static_cast<uint16_t>(port);
  }
  const std::string state = host_default_state_folder();
  if (!log_option.empty()) settings.log_folder = log_option;
  if (!data_option.empty()) settings.data_folder = data_option;
  if (settings.log_folder.empty()) settings.log_folder = state + "/log";
  if (settings.data_folder.empty()) settings.data_folder = state + "/data";
  if (!make_folders(settings.log_folder, 0755)) return fail("cannot make the log folder " + settings.log_folder);
  if (!make_folders(settings.data_folder, 0700)) return fail("cannot make the data folder " + settings.data_folder);

  for (const auto& [key, value] : settings.profile)
    host_set_profile_value(hal_utf8_to_utf16(key).c_str(), hal_utf8_to_utf16(value).c_str());
  host_set_log_path(hal_utf8_to_utf16(settings.log_folder).c_str());
  host_set_trace_flags(settings.trace_flags);

  host_record_store_t records;
  const std::string records_path = settings.data_folder + "/registrar.xml";
  if (!records.open(records_path, error)) return fail("cannot read the stored registrations: " + error);
  host_set_record_handler([&records](const std::u16string& source, const std::u16string& data) -> HAL_RESULT {
    if (source != u"registrar") return HAL_OK;
    std::string why;
    if (!records.save(hal_utf16_to_utf8(data), why)) {
      std::fprintf(stderr, "%s: registrar record not stored: %s\n", PROGRAM, why.c_str());
      return HAL_ERR_INVALID_STATE;
    }
    return HAL_OK;
  });
  host_set_event_sink(print_line);
  // The host's rule for offered calls: all taken, on a trunk the service
  // picks, or all refused.
  const bool take_calls = settings.take_calls;
  host_set_incoming_call_handler([take_calls](const GUID&, const std::u16string&, const std::u16string&,
                                              const std::u16string&, uintptr_t* trunk) -> int32_t {
    *trunk = 0;
    return take_calls ? 1 : 0;
  });

  // The signals wait for sigwaitinfo below; every thread started from here
  // on inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  sigaddset(&stop_signals, SIGUSR1);
  sigaddset(&stop_signals, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // Calls to the numbers the program serves itself; its thread comes after
  // the mask.
  host_served_calls_t served(settings.served_calls, settings.served_call_seconds);
  // Calls between the local accounts, and every live call for the stop.
  host_call_routing_t routing(settings.route_calls, print_line);
  routing.set_outer_route(settings.outer_route);
  host_set_trunk_event_handler(
      [&served, &routing](comm_base_trunk_t* trunk, uint32_t event, const std::u16string& text) {
        served.on_trunk_event(trunk, event);
        routing.on_trunk_event(trunk, event, text);
      });
  host_set_stream_handler([&routing](const GUID& stream, comm_base_trunk_t* const* trunks, int32_t count) {
    routing.on_stream_detected(stream, trunks, count);
  });
  // The numbers the program serves itself are not routed.
  const auto route_accounts = [&routing, &settings](const std::string& document) {
    std::map<std::string, std::string> accounts = host_config_local_accounts(document);
    for (const std::string& number : settings.served_calls) accounts.erase(number);
    routing.set_accounts(accounts);
  };

  const int64_t baseline = RC_GetLiveTotal();
  void* library = ::dlopen(plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return fail("cannot load the plug-in " + plugin + ": " + ::dlerror());
  auto initialize = reinterpret_cast<initialize_fn>(::dlsym(library, "HAL_Initialize"));
  auto load_server = reinterpret_cast<load_server_fn>(::dlsym(library, "HAL_LoadServer"));
  if (initialize == nullptr || load_server == nullptr) {
    ::dlclose(library);
    return fail("the plug-in " + plugin + " lacks HAL_Initialize or HAL_LoadServer");
  }
  uint32_t version = 0;
  HAL_RESULT result = initialize(&version);
  if (result != HAL_OK || version != HAL_INTERFACE_VERSION) {
    ::dlclose(library);
    char text[16];
    std::snprintf(text, sizeof(text), "0x%X", version);
    return fail("the plug-in refused to initialise: " + result_text(result) + ", interface version " + text);
  }
  void* handle = nullptr;
  result = load_server(u"SIP Server", &handle);
  if (result != HAL_OK || handle == nullptr) {
    ::dlclose(library);
    return fail(result != HAL_OK ? "the plug-in serves no \"SIP Server\": " + result_text(result)
                                 : "the plug-in made no service (out of memory)");
  }
  auto* service = static_cast<comm_base_service_t*>(handle);
  // Subscriptions to the streams: accepted, each answered with a NOTIFY.
  auto subscriptions = std::make_unique<host_subscriptions_t>(*service, print_line);
  host_set_subscribe_handler([&subscriptions](const GUID& stream, int32_t kind, HAL_SIPEVENTS_INFO& record) {
    return subscriptions->take(stream, kind, record);
  });

  const std::string interface_text = "sip:" + settings.sip_address + ":" + std::to_string(settings.sip_port);
  int status = 0;
  std::string config_text;
  result = service->initialize_service(u"sip", hal_utf8_to_utf16(interface_text).c_str());
  if (result != HAL_OK) {
    status = fail("cannot start the SIP service on " + interface_text + ": " + result_text(result) +
                  " (is the address one of this machine's, and the port free?); see " + settings.log_folder +
                  "/sip/sip.log");
  } else if (!load_config(settings, config_text, error)) {
    status = fail(error);
  } else if ((host_config_full_read(*service, config_text), route_accounts(config_text),
              result = service->start_service()) != HAL_OK) {
    status = fail("the SIP service did not start: " + result_text(result));
  } else {
    // The stored registrations once the accounts are there.
    const std::string stored = records.document();
    xml_reader_t stored_reader(stored);
    service->read_registrar_database(stored_reader);
    const bool tcp = HAL_ReadProfileInt(u"SIP_ENABLE_TCP", 0) != 0;
    print_line("ready sip=" + interface_text + (tcp ? " transports=udp,tcp" : " transports=udp") + " logs=" +
               settings.log_folder + "/sip data=" + records_path + " pid=" + std::to_string(::getpid()) +
               " (stop with Ctrl-C or kill -TERM " + std::to_string(::getpid()) + ")");
    int signal_number = -1;
    while (signal_number != SIGINT && signal_number != SIGTERM) {
      signal_number = sigwaitinfo(&stop_signals, nullptr);
      if (signal_number == SIGHUP) {
        reload_config(*service, settings, config_text);
        route_accounts(config_text);
      } else if (signal_number == SIGUSR1) {
        list_settings(*service);
      } else if (signal_number == SIGUSR2) {
        apply_setting_changes(*service, settings.data_folder + "/settings.changes");
      }
    }
    print_line(std::string("stopping on ") + (signal_number == SIGINT ? "SIGINT" : "SIGTERM"));
    // Every call ends with its BYE while the service still runs.
    const size_t left = routing.end_calls(std::chrono::milliseconds(CALL_END_WAIT_MS));
    print_line("calls-ended left=" + std::to_string(left));
    subscriptions->stop();
    host_set_trunk_event_handler(nullptr);
    host_set_stream_handler(nullptr);
    served.stop();
    routing.stop();
    service->stop_service();
  }
  service->destroy_service();
  delete service;
  // No stream or trunk event comes any more.
  host_set_subscribe_handler(nullptr);
  host_set_trunk_event_handler(nullptr);
  host_set_stream_handler(nullptr);
  routing.stop();
  subscriptions.reset();
  // Calls the service posted while it stopped still hold blocks.
  g_async_caller.drain();
  ::dlclose(library);
  host_set_event_sink(nullptr);
  host_set_record_handler(nullptr);
  host_set_incoming_call_handler(nullptr);

  int64_t live = 0;
  const std::string counters = live_counters(baseline, live);
  print_line("stopped " + counters + " registrations=" + std::to_string(records.size()));
  if (status == 0 && live != 0) status = fail("live objects or blocks were left behind");
  return status;
}
