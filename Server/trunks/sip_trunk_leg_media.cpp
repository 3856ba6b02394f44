// The media half of the call leg, in one place: the offer taken, our answer
// made, the audio stream and the tone generator. What is here lets calls run
// without media: an offer is taken when its audio formats meet ours, and
// the answer is our own description with the formats both sides have, on
// the port pair of the leg's RTP stream (bound, not started). Each function
// runs under the leg lock.
#include <arpa/inet.h>

#include <memory>
#include <string>

#include "accounts/sip_account.h"
#include "hal_timer.h"
#include "sdp_media_description.h"
#include "sip_call_session.h"
#include "trunks/sip_trunk_leg.h"

void sip_call_session_t::media_reset() {
  if (account_ != nullptr) local_payload_set().assign(account_->get_payload_set());
  negotiated_payload_set().remove_all();
  remote_sdp_.cleanup();
  local_sdp_.cleanup();
}

bool sip_call_session_t::media_apply_offer(const SIPMessage& message) {
  const PString body = message.GetBody();
  if (body.IsEmpty() || !remote_sdp_.decode(static_cast<const char*>(body))) return false;
  const sdp_media_description_t* audio = remote_sdp_.get_media_description(SDP_MEDIA_AUDIO);
  if (audio == nullptr) return false;
  payload_set_t common;
  if (payload_set_t::intersect(local_payload_set(), audio->get_media_formats(), common) <= 0) return false;
  negotiated_payload_set().assign(common);
  current_audio_format() = common[0];
  return true;
}

bool sip_call_session_t::media_prepare_answer(SIPMessage& response) {
  if (negotiated_payload_set().is_empty()) return false;
  local_sdp_.cleanup();
  const uint32_t ticks = hal::timer_t::get_ticks();
  char address[INET_ADDRSTRLEN] = {};
  in_addr local{};
  local.s_addr = profile_.local_address;
  ::inet_ntop(AF_INET, &local, address, sizeof address);
  if (!local_sdp_.set_origin("-", ticks, ticks, address)) return false;
  local_sdp_.set_connection(local);
  if (!rtp_stream_.is_setup() && !rtp_stream_.setup_stream(local)) return false;
  auto media = std::make_unique<sdp_media_description_t>(&local_sdp_, SDP_MEDIA_AUDIO);
  media->set_port(rtp_stream_.get_local_port());
  media->set_media_formats(negotiated_payload_set());
  local_sdp_.add_media_description(std::move(media));
  std::string text;
  if (!local_sdp_.encode(text) || text.size() > 1024) return false;
  response.SetSDP(PString(text.c_str()));
  return true;
}

void sip_call_session_t::media_stop() {
  rtp_stream_.stop_stream();
  terminator_.stop_stream();
}

void sip_call_session_t::media_terminator_connect() {}

bool sip_call_session_t::open_audio_stream() { return true; }
void sip_call_session_t::close_audio_stream() {}
bool sip_call_session_t::start_audio_stream() { return false; }
void sip_call_session_t::stop_audio_stream(bool) {}
void sip_call_session_t::terminator_connect() {
  critical_guard_t hold(get_lock(), "sip_call_session_t::terminator_connect");
  media_terminator_connect();
}
void sip_call_session_t::terminator_disconnect() {}
