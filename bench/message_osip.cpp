// libosip2's parse and print path: osip_message_parse into a fresh message,
// osip_message_to_str back to text. The parser keeps the text it built and
// hands out a copy of it on the next call, so print asks for a rebuild each
// time: a freshly parsed message is built anyway, and printing one message
// many times then measures the encoder, not a memcpy.
#include <osipparser2/osip_parser.h>

#include <cstdarg>

#include "message_peers.h"

namespace bench {
namespace {

void quiet_trace(const char*, int, osip_trace_level_t, const char*, va_list) {}

void* parse(const char* data, size_t length) {
  osip_message_t* message = nullptr;
  if (osip_message_init(&message) != 0) return nullptr;
  if (osip_message_parse(message, data, length) != 0) {
    osip_message_free(message);
    return nullptr;
  }
  return message;
}

size_t print(void* message) {
  osip_message_t* sip = static_cast<osip_message_t*>(message);
  osip_message_force_update(sip);
  char* text = nullptr;
  size_t length = 0;
  if (osip_message_to_str(sip, &text, &length) != 0) return 0;
  osip_free(text);
  return length;
}

void release(void* message) { osip_message_free(static_cast<osip_message_t*>(message)); }

bool check(const std::string& bytes, std::string& printed, std::string& error) {
  osip_message_t* message = static_cast<osip_message_t*>(parse(bytes.data(), bytes.size()));
  if (message == nullptr) {
    error = "osip_message_parse failed";
    return false;
  }
  bool ok = true;
  if (message->sip_version == nullptr) {
    error = "no start line";
    ok = false;
  } else {
    char* text = nullptr;
    size_t length = 0;
    if (osip_message_to_str(message, &text, &length) != 0 || text == nullptr || length == 0) {
      error = "osip_message_to_str failed";
      ok = false;
    } else {
      printed.assign(text, length);
    }
    if (text != nullptr) osip_free(text);
  }
  osip_message_free(message);
  return ok;
}

}  // namespace

const message_library_t& osip_library() {
  static const message_library_t library = [] {
    parser_init();
    // Its trace goes to stdout, into the benchmark's own output; check()
    // reports refusals itself.
    osip_trace_initialize_func(END_TRACE_LEVEL, quiet_trace);
    for (int level = TRACE_LEVEL0; level < END_TRACE_LEVEL; ++level)
      osip_trace_disable_level(static_cast<osip_trace_level_t>(level));
    return message_library_t{"osip", check, parse, print, release};
  }();
  return library;
}

}  // namespace bench
