// Arbitrary bytes through the SDP reader, the writer and the reader again.
// Besides the sanitizers' checks: whatever the reader keeps, the writer can
// write; the written text reads back and writes again to the same bytes;
// the buffer form writes the same text or nothing, never a cut one; every
// line written ends in CRLF with no other CR or LF.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "payload_format.h"
#include "sdp_session.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void check_lines(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') check(i + 1 < text.size() && text[i + 1] == '\n');
    if (text[i] == '\n') check(i > 0 && text[i - 1] == '\r');
  }
}

// What the call leg reads of a decoded offer.
void walk(const sdp_session_t& session) {
  for (int i = 0; i < session.get_media_count(); ++i) {
    const sdp_media_description_t* m = session.get_media_at(i);
    check(m != nullptr && m->get_session() == &session);
    payload_set_t common;
    int n = payload_set_t::intersect(m->get_media_formats(), payload_set_t::s_std_audio_set, common);
    check(n == common.count() && n <= m->get_media_formats().count());
    (void)m->get_address();
    (void)sdp_get_direction_name(m->get_direction());
    for (int k = 0; k < m->get_crypto_count(); ++k) {
      const sdp_crypto_parameter_t* c = m->get_crypto_at(k);
      check(c->first_key() != nullptr && c->first_key()->length <= sdp_crypto_key_t::max_key);
      (void)sdp_crypto_parameter_t::get_crypto_suite_name(c->suite);
    }
    check(m->get_fingerprint().length <= sdp_fingerprint_t::max_bytes);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  sdp_session_t first;
  if (!first.decode(text)) {
    check(first.get_media_count() == 0 && !first.has_origin());
    check(first.get_decode_error()[0] != '\0');
    return 0;
  }
  walk(first);
  std::string written;
  check(first.encode(written));
  check_lines(written);

  // The writer may spell things out at more length than the peer did (an
  // rtpmap for a static type): the second read gets room for that.
  sdp_limits_t wide;
  wide.max_text = 16 * (size + 1024);
  sdp_session_t second;
  second.set_limits(wide);
  check(second.decode(written));
  check(second.get_media_count() == first.get_media_count());
  std::string again;
  check(second.encode(again));
  check(again == written);

  char buffer[1024];
  int n = first.encode(buffer, sizeof buffer);
  if (written.size() < sizeof buffer) {
    check(n == static_cast<int>(written.size()) && std::memcmp(buffer, written.data(), written.size() + 1) == 0);
  } else {
    check(n == -1 && buffer[0] == '\0');
  }
  return 0;
}
