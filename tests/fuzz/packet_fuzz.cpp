// Arbitrary bytes through the datagram splitter and the stream framer. Besides
// the sanitizers' checks, every packet that comes out must keep its texts
// inside its own buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "sip_packet.h"
#include "sip_stream_framer.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool inside(const sip_packet_t& p, const char* text) {
  return text >= p.buffer && text <= p.buffer + p.fill &&
         std::memchr(text, 0, static_cast<size_t>(p.buffer + p.fill - text) + 1);
}

void check_packet(const sip_packet_t& p) {
  check(p.buffer != nullptr);
  check(p.fill >= 0 && p.fill <= p.text_capacity() && p.buffer[p.fill] == 0);
  check(p.is_valid());
  check(inside(p, p.token1) && inside(p, p.token2) && inside(p, p.token3));
  for (int32_t i = 0; i < p.headers.count; ++i) check(inside(p, p.headers[i].name) && inside(p, p.headers[i].value));
  check(p.body != nullptr && p.content_length >= 0);
  check(p.body >= p.buffer && p.body + p.content_length <= p.buffer + p.fill);

  char out[4093];
  const int printed = p.print(out, 4092);
  check(printed >= 0 && printed < 4092 && out[printed] == 0);
}

class checking_framer_t : public sip_stream_framer_t {
 protected:
  void packet_arrived(sip_packet_t* packet) override {
    check_packet(*packet);
    delete packet;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 200000) return 0;

  sip_packet_t datagram(true);
  if (size > 0 && datagram.parse_datagram_copy(data, static_cast<int>(size))) check_packet(datagram);

  // The same bytes as a stream, cut into reads whose lengths the first byte
  // picks, so that lines and bodies straddle reads.
  checking_framer_t framer;
  const size_t step = size > 0 ? 1 + data[0] % 97 : 1;
  for (size_t at = 0; at < size;) {
    const size_t n = at == 0 ? size / 2 + 1 : step;
    const size_t length = n < size - at ? n : size - at;
    if (!framer.feed(data + at, static_cast<int>(length))) break;
    check(framer.receive_fill >= 0 && framer.receive_fill <= sip_stream_framer_t::max_receive_fill);
    check(framer.receive_buffer[framer.receive_fill] == 0);
    at += length;
  }
  return 0;
}
