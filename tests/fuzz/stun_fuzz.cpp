// Arbitrary bytes through the STUN decoder and the ICE-lite responder. Every
// attribute a decoded message keeps must lie inside the datagram, and every
// answer the responder sends must itself decode with a sound FINGERPRINT.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "media_dtls.h"
#include "stun_message.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

const char PASSWORD[] = "VOkJxbRl1RmTxUk/WvJxBt";

class answer_check_t : public media_transport_link_t {
 public:
  void link_send(int, const uint8_t* data, size_t length, in_addr, uint16_t) override {
    stun_message_t answer;
    check(stun_decode(data, length, &answer));
    check(stun_check_fingerprint(answer));
    check(answer.type == STUN_BINDING_SUCCESS || answer.type == STUN_BINDING_ERROR);
    if (answer.type == STUN_BINDING_SUCCESS) check(stun_check_integrity(answer, PASSWORD, sizeof PASSWORD - 1));
  }
  bool link_destination(in_addr*, uint16_t*) override { return false; }
  void link_dtls_keys(const rtp_crypto_param_t&, const rtp_crypto_param_t&) override {}
  void link_ice_nominated(in_addr, uint16_t) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  stun_message_t message;
  if (stun_decode(data, size, &message)) {
    check(message.count <= stun_message_t::MAX_ATTRIBUTES);
    for (size_t i = 0; i < message.count; ++i)
      check(message.attributes[i].offset + message.attributes[i].length <= size);
    std::string text;
    uint32_t u32;
    uint64_t u64;
    stun_address_t address;
    int code;
    (void)message.get_text(STUN_ATTR_USERNAME, &text);
    (void)message.get_u32(STUN_ATTR_PRIORITY, &u32);
    (void)message.get_u64(STUN_ATTR_ICE_CONTROLLING, &u64);
    (void)message.get_xor_address(&address);
    (void)message.get_error_code(&code);
    (void)stun_check_fingerprint(message);
    (void)stun_check_integrity(message, PASSWORD, sizeof PASSWORD - 1);
  }
  static answer_check_t link;
  static media_ice_agent_t* agent = [] {
    auto* made = new media_ice_agent_t;
    made->attach(&link, nullptr);
    made->set_credentials("evtj", "h6vY", PASSWORD, "remote");
    return made;
  }();
  in_addr source{};
  source.s_addr = htonl(0x7F000001);
  agent->packet_received(data, size, source, 5004);
  return 0;
}
