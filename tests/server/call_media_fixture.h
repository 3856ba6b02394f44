// A call leg double for the media half of a leg: it keeps what the hooks
// hand out (trunk state, account, addresses, the base's formats, peer,
// session) in plain fields, writes the leg's log to a folder of its own and
// reads the lines back.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "core/loopback.h"
#include "critical_watch.h"
#include "hal_net.h"
#include "live_counters.h"
#include "media/sdp_test_support.h"
#include "trunks/sip_call_media.h"

namespace call_media_test {

// A log file in a fresh folder; the folder goes with the object.
class log_file_t {
 public:
  log_file_t() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/sip-call-media-XXXXXX";
    if (::mkdtemp(pattern.data())) folder_ = pattern;
    log.create(folder_.c_str(), "call");
  }
  ~log_file_t() {
    log.close();
    std::error_code error;
    std::filesystem::remove_all(folder_, error);
  }
  size_t count(const std::string& text) const {
    std::ifstream in(folder_ + "/call.log");
    size_t n = 0;
    for (std::string line; std::getline(in, line);)
      if (line.find(text) != std::string::npos) ++n;
    return n;
  }
  log_utf8_t log;

 private:
  std::string folder_;
};

class leg_double_t : public log_file_t,
                     public sip_call_media_t,
                     public media_stream_control_handler_t,
                     public dtmf_event_handler_t {
 public:
  leg_double_t() : sip_call_media_t(log, u"sip-call") {
    set_media_handlers(this, this);
    account.payload_set.add_format(payload_format_t("PCMU", 0, 8000));
    account.payload_set.add_format(payload_format_t("PCMA", 8, 8000));
    local.assign(account.payload_set);
    addresses.local_address = loopback();
  }
  ~leg_double_t() override { cleanup_rtp_audio_stream(); }

  // Decodes a fixture or text into remote_sdp.
  bool remote(const std::string& text) { return remote_sdp.decode(text); }
  // local_sdp written and read back.
  std::string local_text() const {
    std::string text;
    EXPECT_TRUE(local_sdp.encode(text));
    return text;
  }
  sdp_media_description_t* local_audio() const { return local_sdp.get_media_description(SDP_MEDIA_AUDIO); }

  // An incoming call: the offer applied and answered.
  bool answer(const std::string& offer) {
    return remote(offer) && apply_audio_offer() && prepare_sdp_answer();
  }

  uint32_t state = 4;
  sip_call_media_account_t account;
  sip_call_media_addresses_t addresses;
  payload_format_t current;
  payload_set_t local;
  payload_set_t negotiated;
  media_stream_t* sublink = nullptr;
  bool has_peer = false;
  payload_format_t peer_format;
  int transcoding = 0;
  bool has_session = true;
  std::function<bool()> send_reinvite = [] { return true; };
  int reinvites = 0;
  int stop_rec = 0;
  int stop_play = 0;
  critical_watch_t lock{"sip-call-double"};
  std::vector<char> digits;

  void media_stream_ctrl_signal(media_stream_t*, int, uint32_t, const char*) override {}
  void media_stream_ctrl_stopped(media_stream_t*) override {}
  void media_stream_ctrl_error(media_stream_t*, int, const char*) override {}
  void dtmf_event_detected(media_stream_t*, char digit, uint32_t) override { digits.push_back(digit); }

 protected:
  uint32_t media_trunk_state() const override { return state; }
  sip_call_media_account_t media_account() const override { return account; }
  sip_call_media_addresses_t media_addresses() const override { return addresses; }
  sip_call_media_formats_t media_formats() override { return {current, local, negotiated}; }
  media_stream_t* media_sublink_stream() override { return sublink; }
  bool media_peer_audio_format(payload_format_t& format) override {
    if (has_peer) format = peer_format;
    return has_peer;
  }
  void media_enable_transcoding() override { ++transcoding; }
  bool media_has_session() override { return has_session; }
  bool media_send_reinvite() override {
    ++reinvites;
    return send_reinvite();
  }
  void media_stop_rec_to_file() override { ++stop_rec; }
  void media_stop_play_from_file() override { ++stop_play; }
  critical_watch_t& media_lock() override { return lock; }
};

// Whether this build's streams can make a DTLS fingerprint.
inline bool dtls_available() {
  media_dtls_t dtls;
  return dtls.prepare_fingerprint("sha-256");
}

}  // namespace call_media_test
