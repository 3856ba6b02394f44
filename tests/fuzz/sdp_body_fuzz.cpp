// Arbitrary bytes through the SDP body extraction: the first line is the
// Content-Type value, the rest the body. What comes out lies within the body,
// and when it is not empty it reads as an SDP (or is refused) without fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sdp_session.h"
#include "trunks/sip_sdp_body.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  const std::string_view all(input);
  const std::string_view content_type = all.substr(0, newline);
  const std::string_view body = newline == std::string::npos ? std::string_view() : all.substr(newline + 1);
  // A copy of its own, so that a read past the body's end shows.
  const std::string owned(body);
  const std::string_view found = sip_sdp_body_text(content_type, owned);
  if (!found.empty()) {
    if (found.data() < owned.data() || found.data() + found.size() > owned.data() + owned.size()) std::abort();
    sdp_session_t session;
    (void)session.decode(found);
  }
  return 0;
}
