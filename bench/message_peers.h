// The peer libraries' side of message_bench. Each peer lives in its own
// source file because their C headers cannot share a translation unit with
// the stack's (Sofia-SIP's sip_header_t, for one, is a different type).
#pragma once

#include <cstddef>
#include <string>

namespace bench {

// One library's parse and print path over opaque message handles.
struct message_library_t {
  const char* name;
  // Parses and prints once, outside any timed loop: false, with the reason
  // in error, when the library refuses the bytes or prints nothing.
  bool (*check)(const std::string& bytes, std::string& printed, std::string& error);
  // The timed operations. parse returns null on failure; print returns the
  // length of the text it made (and freed).
  void* (*parse)(const char* data, size_t length);
  size_t (*print)(void* message);
  void (*release)(void* message);
};

#ifdef BENCH_HAVE_SOFIA_SIP
const message_library_t& sofia_library();
#endif
#ifdef BENCH_HAVE_OSIP2
const message_library_t& osip_library();
#endif
#ifdef BENCH_HAVE_PJSIP
const message_library_t& pjsip_library();
#endif

}  // namespace bench
