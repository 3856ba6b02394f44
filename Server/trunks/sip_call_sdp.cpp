// SDP offer and answer of a call leg: which formats are taken, which DTMF
// filters exist afterwards, the SDES keys and DTLS fingerprints, the ICE data
// of browser peers, and which m-lines an offer or answer holds.
#include <cstring>
#include <memory>
#include <string>

#include "hal_digest.h"
#include "hal_net.h"
#include "hal_timer.h"
#include "sip_call_media.h"
#include "sip_text.h"

namespace {

const char* bool_text(bool value) { return value ? "true" : "false"; }
const char16_t* result_text(bool value) { return value ? u"done" : u"failed"; }

// The direction this side takes for an offered one: the mirror (RFC 3264
// section 6.1), an absent direction counting as sendrecv, narrowed to what
// this side wants (send only while it holds the call).
int answer_direction(int offered, bool local_hold) {
  // Replaced before the masking, so that an offer without a direction line is answered as a
  // two-way one and not as one with no direction at all.
  if (offered == SDP_DIRECTION_NONE) offered = SDP_DIRECTION_SENDRECV;
  const int offered_bits = offered & SDP_DIRECTION_SENDRECV;
  int mirrored = 0;
  if (offered_bits & SDP_DIRECTION_RECVONLY) mirrored |= SDP_DIRECTION_SENDONLY;
  if (offered_bits & SDP_DIRECTION_SENDONLY) mirrored |= SDP_DIRECTION_RECVONLY;
  // Under local hold the wanted set is sending alone. An offered sendrecv mirrors to sendrecv and
  // is cut to sendonly; an offered sendonly mirrors to recvonly, shares no bit with that set, and
  // the result is 0, so neither side sends.
  const int wanted = local_hold ? SDP_DIRECTION_SENDONLY : SDP_DIRECTION_SENDRECV;
  return mirrored & wanted;
}

// The telephone-event format that goes with the audio format's clock (an
// offer may list one for each of its codecs' rates); -1 when there is none.
int find_telephone_event(const payload_set_t& formats, uint32_t rate) {
  // A format without a clock rate is matched against the default event rate, so the search does
  // not fail just because the rate is unknown.
  if (rate == 0) rate = sip_call_media_t::telephone_event_rate;
  for (int i = 0; i < formats.count(); ++i) {
    // Name and rate must both fit. With a current rate of 8000 and an offer listing
    // telephone-event/48000 first and telephone-event/8000 second, index 0 is passed over and 1 is
    // returned.
    if (formats[i].rate() == rate && EqualsNoCase(formats[i].name(), sip_call_media_t::telephone_event_name))
      return i;
  }
  return -1;
}

// A substring test, so that RTP/SAVP, RTP/SAVPF and UDP/TLS/RTP/SAVPF count as secure alike, while
// RTP/AVP and RTP/AVPF do not.
bool is_secure_profile(const std::string& protocol) { return protocol.find("SAVP") != std::string::npos; }

// Reports failure through the output alone: it is wiped first, and a missing key or one of the
// wrong length leaves it that way. Callers therefore look at out.suite afterwards before they use
// the key.
void copy_crypto_key(const sdp_crypto_parameter_t& attribute, rtp_crypto_param_t& out) {
  out.wipe();
  const sdp_crypto_key_t* key = attribute.first_key();
  // The length has to match exactly, because the copy below takes key_length bytes whatever the
  // attribute says.
  if (!key || key->length != rtp_crypto_param_t::key_length) return;
  out.suite = attribute.suite;
  memcpy(out.key, key->key, rtp_crypto_param_t::key_length);
  out.unencrypted_srtp = attribute.unencrypted_srtp;
  out.unencrypted_srtcp = attribute.unencrypted_srtcp;
  out.unauthenticated_srtp = attribute.unauthenticated_srtp;
}

// The suite is written last, after the random bytes are there, so a failed draw leaves a wiped
// slot that does not pass for a usable key of the suite.
bool fresh_local_key(rtp_crypto_param_t& local) {
  local.wipe();
  if (!crypto_get_random(local.key, rtp_crypto_param_t::key_length)) return false;
  local.suite = AES_CM_128_HMAC_SHA1_80;
  return true;
}

}  // namespace

// ---- helpers ------------------------------------------------------------

in_addr sip_call_media_t::description_address(bool) const {
  // A public address is only written when there is one: 0.0.0.0 in a
  // re-INVITE would tell the peer to stop sending.
  const sip_call_media_addresses_t addresses = media_addresses();
  // Both conditions are needed: behind NAT but with no public address found yet, the interface
  // address is described instead.
  if (addresses.over_nat && addresses.public_address.s_addr != 0) return addresses.public_address;
  return rtp_stream.get_interface_address();
}

// Keeps the o= line valid over the whole call: the session id is chosen once, and the version goes
// up by one for a re-INVITE. If the first description has 5000 5000, the next re-INVITE has 5000
// 5001. Repeating a first answer leaves both numbers alone. It must run after cleanup() and before
// ICE candidates are added, as they take their address from the connection set here.
void sip_call_media_t::set_origin_and_connection(bool reinvite) {
  const in_addr address = description_address(reinvite);
  if (origin_id_ == 0) {
    origin_id_ = hal::timer_t::get_ticks();
    // An id of 0 stands for "not chosen yet", so a tick count of 0 is moved to 1; otherwise the
    // next description would pick another id and look like a new session.
    if (origin_id_ == 0) origin_id_ = 1;
    origin_version_ = origin_id_;
  } else if (reinvite) {
    ++origin_version_;
  }
  local_sdp.set_origin("-", origin_id_, origin_version_, net_t::address_string(address).c_str());
  local_sdp.set_connection(address);
}

// The presence of the send filter decides whether telephone-event is described, so a caller that
// wants it listed has to create the filter first. It is called after the audio formats are added,
// which keeps a real codec at the head of the m-line.
void sip_call_media_t::add_telephone_event(sdp_media_description_t& media) {
  if (!rfc2833_tx) return;
  const payload_format_t event(telephone_event_name, rfc2833_tx->get_payload_type(), telephone_event_rate, 0,
                               telephone_event_parameters);
  const int type = media.add_media_format(event);
  // The description may settle on another payload type than the one asked for; the filter takes
  // over the result, so that the events sent carry the number the peer was told.
  if (type >= 0) rfc2833_tx->set_payload_type(type);
}

// Ties the stream's SSRC to one media stream and one track. With a label of "abc" the msid is "abc
// a0", the mslabel "abc" and the label "abca0"; the parts have to agree for a browser to join them
// up.
void sip_call_media_t::add_ssrc_attributes(sdp_media_description_t& media) {
  const uint32_t ssrc = rtp_stream.get_ssrc();
  const std::string label = ssrc_label;
  media.add_ssrc_attribute(ssrc, SDP_SSRC_CNAME, rtp_stream.get_cname());
  media.add_ssrc_attribute(ssrc, SDP_SSRC_MSID, label + " a0");
  media.add_ssrc_attribute(ssrc, SDP_SSRC_MSLABEL, label);
  media.add_ssrc_attribute(ssrc, SDP_SSRC_LABEL, label + "a0");
}

// Returns false without touching the setup role when there is no fingerprint to describe. Callers
// then give up the whole description, since a DTLS m-line without a fingerprint could not be
// keyed.
bool sip_call_media_t::add_local_fingerprint(sdp_media_description_t& media, int role) {
  // Prepared only when there is none yet, so re-INVITEs repeat the fingerprint the peer knows and
  // do not ask for a new association.
  if (rtp_stream.dtls.get_fingerprint_length() == 0) rtp_stream.dtls.prepare_fingerprint(fingerprint_algorithm);
  if (rtp_stream.dtls.get_fingerprint_length() == 0 ||
      !media.set_fingerprint(rtp_stream.dtls.get_fingerprint_algorithm(), rtp_stream.dtls.get_fingerprint(),
                             rtp_stream.dtls.get_fingerprint_length())) {
    log_.log_warning(media_tag(), u"DTLS fingerprint not available");
    return false;
  }
  media.set_setup_role(role);
  return true;
}

// Writes the local key of the agreed suite under the agreed tag, so both must have been settled
// before, by an offer or an answer taken from the peer. The key may sit in either slot; with no
// match, or no attribute for the tag, the result is false.
bool sip_call_media_t::add_local_crypto(sdp_media_description_t& media) {
  const rtp_crypto_param_t* local = nullptr;
  if (local_crypto[0].suite == crypto_suite) local = &local_crypto[0];
  else if (local_crypto[1].suite == crypto_suite) local = &local_crypto[1];
  sdp_crypto_parameter_t* attribute = local ? media.get_crypto(crypto_tag_) : nullptr;
  if (!attribute) return false;
  attribute->suite = crypto_suite;
  attribute->suite_name = sdp_crypto_parameter_t::get_crypto_suite_name(crypto_suite);
  // Cleared so that the attribute ends up with exactly one key, the local one.
  attribute->keys.clear();
  return attribute->add_key(local->key, rtp_crypto_param_t::key_length, 0, 0, 0);
}

// The first SDES attribute of suite 1: the peer's key, and ours (kept when
// the call has one of that suite already: a new key would mean a new SRTP
// context for the peer).
bool sip_call_media_t::take_offered_crypto(const sdp_media_description_t& offer, const char* count_log,
                                           const char* found_log) {
  if (offer.get_crypto_count() == 0) return false;
  log_.log(media_tag(), u"%S %d", count_log, offer.get_crypto_count());
  for (int i = 0; i < offer.get_crypto_count(); ++i) {
    const sdp_crypto_parameter_t& attribute = *offer.get_crypto_at(i);
    // Attributes of other suites, or without a key, are passed over rather than refused: a peer
    // may list several suites and needs only one that fits.
    if (attribute.suite != AES_CM_128_HMAC_SHA1_80 || !attribute.first_key()) continue;
    log_.log(media_tag(), u"%S %S", found_log, sdp_crypto_parameter_t::get_crypto_suite_name(attribute.suite));
    copy_crypto_key(attribute, remote_crypto);
    // A key of the wrong length left remote_crypto wiped, and the search goes on with the next
    // attribute.
    if (remote_crypto.suite != AES_CM_128_HMAC_SHA1_80) continue;
    // Both the call's suite and the slot must agree. A first offer comes here with crypto_suite
    // reset to 0 and thus gets a fresh key, while a re-INVITE on a running SRTP call keeps the old
    // one.
    const bool keep = crypto_suite == AES_CM_128_HMAC_SHA1_80 && local_crypto[0].suite == AES_CM_128_HMAC_SHA1_80;
    if (!keep && !fresh_local_key(local_crypto[0])) {
      // Without a local key the peer's is of no use, so it is dropped too and the pair does not
      // stay half set.
      remote_crypto.wipe();
      return false;
    }
    crypto_suite = AES_CM_128_HMAC_SHA1_80;
    // The answer has to name the attribute it accepted. If the offer has an unsupported suite
    // under tag 1 and this one under tag 2, the answer goes out with tag 2.
    crypto_tag_ = attribute.tag;
    return true;
  }
  return false;
}

// A secure profile must come with something this side can key it with.
bool sip_call_media_t::offer_is_secure(const sdp_media_description_t& offer) const {
  // A fingerprint at media or at session level is enough, since DTLS then brings the keys; the
  // SDES lines are not looked at in that case.
  if (offer.get_fingerprint().is_set() || remote_sdp.get_fingerprint().is_set()) return true;
  for (int i = 0; i < offer.get_crypto_count(); ++i) {
    const sdp_crypto_parameter_t& attribute = *offer.get_crypto_at(i);
    const sdp_crypto_key_t* key = attribute.first_key();
    // The same conditions as in take_offered_crypto, but tested without changing anything, so that
    // an offer refused here leaves the formats, filters and keys of a running call as they were.
    if (attribute.suite == AES_CM_128_HMAC_SHA1_80 && key && key->length == rtp_crypto_param_t::key_length)
      return true;
  }
  return false;
}

// The m-line's own fingerprint wins over the session's. With neither, nothing changes, dtls_
// included; a caller that starts a new call therefore has to clear dtls_ beforehand.
void sip_call_media_t::take_remote_fingerprint(const sdp_media_description_t& media) {
  const sdp_fingerprint_t& own = media.get_fingerprint();
  const sdp_fingerprint_t& fingerprint = own.is_set() ? own : remote_sdp.get_fingerprint();
  if (!fingerprint.is_set()) return;
  // a=setup may stand at either level, whichever level the fingerprint has:
  // taking none for a session-level one would make both sides active.
  const int role = media.get_setup_role() != DTLS_ROLE_NONE ? media.get_setup_role() : remote_sdp.get_setup_role();
  rtp_stream.set_remote_fingerprint(fingerprint.algorithm.c_str(), fingerprint.bytes, fingerprint.length, role);
  dtls_ = true;
}

// Fills in missing filters only; one that exists keeps its payload type. The event format is
// looked up by the clock of the current format, so the caller must have chosen that format first.
// A null log text creates the filter silently.
void sip_call_media_t::create_offered_dtmf_filters(const payload_set_t& formats, const char* in_log,
                                                   const char* out_log) {
  const int index = find_telephone_event(formats, media_formats().current.rate());
  // The peer lists no telephone-event for this clock, so no filter is made and the existing ones
  // stay.
  if (index < 0) return;
  const int type = formats[index].payload_type();
  if (!rfc2833_rx) {
    if (in_log) log_.log(media_tag(), u"%S (%d)", in_log, type);
    rfc2833_rx = new rfc2833_rx_filter_t(dtmf_handler_, log_, type);
  }
  if (!rfc2833_tx) {
    if (out_log) log_.log(media_tag(), u"%S (%d)", out_log, type);
    rfc2833_tx = new rfc2833_tx_filter_t(log_, type);
  }
}

// Refuses one offered m-line in the way SDP provides for: the line is repeated with port 0. Type,
// name and protocol are copied so that the peer can match it to its own. The result belongs to
// local_sdp.
sdp_media_description_t* sip_call_media_t::add_rejected_media(const sdp_media_description_t& offered) {
  auto media = std::make_unique<sdp_media_description_t>(&local_sdp, offered.get_type(),
                                                         offered.get_media_name().c_str());
  media->set_protocol(offered.get_protocol());
  media->set_port(0);
  // An m-line must carry at least one format even when refused. The first offered one is repeated,
  // or the first raw token for lines such as image whose formats are not RTP payload types.
  if (offered.get_media_formats().count() > 0) media->add_media_format(offered.get_media_formats()[0]);
  else if (!offered.get_format_tokens().empty()) media->add_format_token(offered.get_format_tokens()[0]);
  return local_sdp.add_media_description(std::move(media));
}

// Every offered m-line answered, in the offer's order: this side's
// description of that type where it made one, else the line refused.
void sip_call_media_t::order_answer_media() {
  // The descriptions are taken out of local_sdp and put back in the new order. What matches no
  // offered line stays in this vector and is destroyed with it, so the answer has no m-line the
  // peer did not ask about.
  std::vector<std::unique_ptr<sdp_media_description_t>> made;
  while (local_sdp.get_media_count() > 0) made.push_back(local_sdp.release_media_at(0));
  for (int i = 0; i < remote_sdp.get_media_count(); ++i) {
    const sdp_media_description_t& offered = *remote_sdp.get_media_at(i);
    bool placed = false;
    for (auto& mine : made) {
      // A description already placed is null here and cannot answer twice. For an offer of audio,
      // video, audio with one audio description made, the first audio line gets it and the second
      // is refused. Lines of type OTHER share one type value, hence the extra comparison of names.
      if (mine && mine->get_type() == offered.get_type() &&
          (offered.get_type() != SDP_MEDIA_OTHER || mine->get_media_name() == offered.get_media_name())) {
        local_sdp.add_media_description(std::move(mine));
        placed = true;
        break;
      }
    }
    if (!placed) add_rejected_media(offered);
  }
}

// Describes a single host candidate, component 1, which is RTP. It relies on the connection
// address in local_sdp and on the stream's local port, so the description's connection must be set
// and the stream open before it runs.
bool sip_call_media_t::add_ice_candidate(sdp_media_description_t& media) {
  sdp_ice_candidate_t candidate;
  candidate.type = ICE_CANDIDATE_HOST;
  candidate.component = 1;
  candidate.transport = ICE_TRANSPORT_UDP;
  candidate.priority = sdp_ice_candidate_t::generate_priority(ICE_CANDIDATE_HOST, 1, true);
  candidate.set_address(local_sdp.get_connection());
  candidate.port = rtp_stream.get_local_port();
  // Generated after type, transport and address are filled in, because a foundation stands for the
  // combination of these.
  candidate.generate_foundation();
  candidate.add_ice_param("generation", "0");
  // Kept as a member as well, so the call still knows its own candidate after the description has
  // been cleaned up.
  ice_candidate = candidate;
  return media.add_candidate(candidate);
}

void sip_call_media_t::remove_local_media(bool audio, bool video, bool image) {
  if (audio) local_sdp.remove_media_description(SDP_MEDIA_AUDIO);
  if (video) local_sdp.remove_media_description(SDP_MEDIA_VIDEO);
  if (image) local_sdp.remove_media_description(SDP_MEDIA_IMAGE);
}

// ---- dispatchers --------------------------------------------------------

bool sip_call_media_t::prepare_sdp_offer() {
  log_.log(media_tag(), u"preparing SDP offer...");
  const bool result = prepare_audio_offer();
  log_.log(media_tag(), u"preparing SDP offer : %s", result_text(result));
  return result;
}

bool sip_call_media_t::prepare_sdp_answer() {
  log_.log(media_tag(), u"prepare SDP answer...");
  // Works from what apply_audio_offer stored (current format, DTMF filters, keys), so the offer
  // has to be applied first. The audio step also empties local_sdp and must therefore run before
  // the others add to it.
  bool result = prepare_audio_answer();
  if (result) {
    prepare_video_answer();
    // Run last, once the descriptions exist; it also refuses the offered lines that nothing was
    // made for, such as an image line.
    order_answer_media();
  }
  log_.log(media_tag(), u"prepare SDP answer : %s", result_text(result));
  return result;
}

bool sip_call_media_t::prepare_sdp_reanswer() {
  log_.log(media_tag(), u"prepare SDP reanswer...");
  // Audio comes first because this step empties local_sdp and writes the origin; a video or image
  // line added earlier would be lost.
  const bool result = prepare_audio_reanswer();
  if (result) {
    if (!prepare_video_reanswer()) remove_local_media(false, true, false);
    if (!prepare_null_image_answer()) remove_local_media(false, false, true);
    order_answer_media();
  } else {
    // A failure may come after a description was added, so what is there is taken out and no
    // half-made answer remains.
    remove_local_media(true, true, true);
  }
  log_.log(media_tag(), u"prepare SDP reanswer : %s", result_text(result));
  return result;
}

bool sip_call_media_t::prepare_sdp_reoffer(bool hold) {
  log_.log(media_tag(), u"prepare SDP offer reinvite(hold:%S)...", bool_text(hold));
  // Emptied and given its origin once here, not in the audio and video steps, as both only append.
  // This also makes the version rise by one per re-INVITE and not by one per m-line.
  local_sdp.cleanup();
  set_origin_and_connection(true);
  const bool audio = prepare_audio_reoffer(hold);
  const bool video = prepare_video_reoffer(hold);
  // One usable medium is enough for the re-INVITE to go out.
  const bool result = audio || video;
  if (hold) local_sdp.set_hold(true);
  log_.log(media_tag(), u"prepare SDP offer : %s", result_text(result));
  return result;
}

bool sip_call_media_t::apply_sdp_answer() {
  log_.log(media_tag(), u"apply SDP answer...");
  const bool result = apply_audio_answer();
  log_.log(media_tag(), u"apply SDP answer : %s", result_text(result));
  return result;
}

bool sip_call_media_t::apply_sdp_reoffer() {
  log_.log(media_tag(), u"apply SDP reoffer...");
  const bool result = apply_audio_reoffer();
  // Audio carries the call: if its offer cannot be taken, the local lines for video and image go
  // too, whereas a failure in video costs only the video line.
  if (!result) remove_local_media(true, true, true);
  else if (!apply_video_reoffer()) remove_local_media(false, true, false);
  return result;
}

bool sip_call_media_t::apply_sdp_reanswer() {
  log_.log(media_tag(), u"apply SDP reanswer...");
  const bool audio = apply_audio_reanswer();
  // Unlike for a re-offer, the media stand on their own here: a refused audio line is removed
  // while video may still carry the answer, and the other way round.
  if (!audio) remove_local_media(true, false, false);
  const bool video = apply_video_reanswer();
  if (!video) remove_local_media(false, true, false);
  const bool result = audio || video;
  log_.log(media_tag(), u"apply SDP reanswer : %s", result_text(result));
  return result;
}

// ---- the first offer and its answer -------------------------------------

bool sip_call_media_t::prepare_audio_offer() {
  // Order matters in this method: filters first, because the telephone-event line depends on the
  // send filter; then the stream, because its port goes into the m-line; then the description.
  log_.log(media_tag(), u"prepare audio offer...");
  sip_call_media_formats_t formats = media_formats();
  if (formats.local.is_empty()) {
    log_.log_warning(media_tag(), u"prepare audio offer : audio set is EMPTY!");
    return false;
  }
  const sip_call_media_account_t account = media_account();
  // Existing filters are kept, so preparing an offer a second time does not replace them.
  if (account.dtmf_type == SIP_DTMF_RFC2833 && !rfc2833_tx) rfc2833_tx = new rfc2833_tx_filter_t(log_, telephone_event_type);
  if (account.dtmf_type == SIP_DTMF_INBAND && !inband_tx) inband_tx = new dtmf_tx_filter_t(log_);
  // The receive filter is made whatever DTMF type the account sends with, so telephone events from
  // the peer are understood in each case. One left from before is set back to the default type.
  if (!rfc2833_rx) rfc2833_rx = new rfc2833_rx_filter_t(dtmf_handler_, log_, telephone_event_type);
  else rfc2833_rx->set_payload_type(telephone_event_type);
  if (account.enable_inband_dtmf && !inband_rx) inband_rx = new dtmf_rx_filter_t(dtmf_handler_, log_);

  // The stream is opened before anything is described: until then there is no local port to write
  // into the m-line or the candidate.
  if (!open_audio_stream()) {
    log_.log_warning(media_tag(), u"prepare audio offer : failed -- RTP stream error!");
    return false;
  }
  const in_addr address = description_address(false);
  const in_addr iface = rtp_stream.get_interface_address();
  const auto* b = reinterpret_cast<const uint8_t*>(&iface.s_addr);
  log_.log(media_tag(), u"prepare audio offer : create description. descr:%S iface:%d.%d.%d.%d port:%u",
           net_t::address_string(address).c_str(), b[0], b[1], b[2], b[3], rtp_stream.get_local_port());
  local_sdp.cleanup();
  set_origin_and_connection(false);

  auto media = std::make_unique<sdp_media_description_t>(&local_sdp, SDP_MEDIA_AUDIO);
  media->set_port(rtp_stream.get_local_port());
  formats.local.assign(account.payload_set);
  if (webrtc) {
    // A browser peer is offered just the first format of the account's set, other peers the whole
    // set in its order.
    if (!formats.local.is_empty()) media->add_media_format(formats.local[0]);
  } else {
    media->set_media_formats(formats.local);
  }
  add_telephone_event(*media);
  if (webrtc) {
    log_.log(media_tag(), u"prepare audio offer : prepare fingerprint");
    media->set_protocol("RTP/SAVPF");
    rtp_stream.dtls.prepare_fingerprint(fingerprint_algorithm);
    // actpass leaves the choice of the DTLS client to the answerer, as an offer should; the
    // answer's setup line then settles the role.
    if (!add_local_fingerprint(*media, DTLS_ROLE_ACTPASS)) {
      log_.log_warning(media_tag(), u"prepare audio offer : failed -- no DTLS fingerprint!");
      return false;
    }
  }
  // Ownership moves to local_sdp, so the rest of the method works through the returned pointer and
  // must not use media any more.
  sdp_media_description_t* added = local_sdp.add_media_description(std::move(media));
  if (!added) return false;
  if (webrtc) {
    added->set_rtcp_mux(true);
    added->set_rtcp(rtp_stream.get_local_port(), rtp_stream.get_interface_address());
    // The candidate takes its address from local_sdp and its port from the stream; both are set by
    // now.
    make_ice_offer(*added);
    add_ssrc_attributes(*added);
  }
  // Remembered for later re-INVITEs: prepare_audio_reoffer builds its m-line from the protocol,
  // the DTLS flag and the RTCP multiplexing kept here.
  audio_protocol_ = added->get_protocol();
  dtls_ = webrtc;
  rtcp_mux_ = webrtc;
  log_.log(media_tag(), u"prepare audio offer : done");
  return true;
}

bool sip_call_media_t::apply_audio_answer() {
  log_.log(media_tag(), u"apply audio answer...");
  const sdp_media_description_t* answer = remote_sdp.get_media_description(SDP_MEDIA_AUDIO);
  if (!answer) {
    log_.log_warning(media_tag(), u"apply audio answer : failed -- sdp has no audio description!");
    return false;
  }
  sip_call_media_formats_t formats = media_formats();
  // An answer that shares no format with the local set fails the call here, before filters or keys
  // are touched.
  if (payload_set_t::intersect(answer->get_media_formats(), formats.local, formats.negotiated) == 0) {
    log_.log_warning(media_tag(), u"apply audio answer : failed -- audio formats intersection is EMPTY!");
    return false;
  }
  // The first common format becomes the one in use; the rest stay in negotiated and may be picked
  // by a later re-INVITE.
  formats.current.assign(formats.negotiated[0]);
  const in_addr iface = rtp_stream.get_interface_address();
  const auto* b = reinterpret_cast<const uint8_t*>(&iface.s_addr);
  log_.log(media_tag(), u"apply audio answer : selected format %S(%d) remote address %S:%u for iface %d.%d.%d.%d",
           formats.current.name().c_str(), formats.current.payload_type(),
           net_t::address_string(answer->get_address(iface)).c_str(), answer->get_port(), b[0], b[1], b[2], b[3]);

  const int event = find_telephone_event(answer->get_media_formats(), formats.current.rate());
  // The answer's number replaces the offered one in both filters. If 101 was offered and the
  // answer lists telephone-event as 96, both go on with 96. Without an event in the answer they
  // keep what they had.
  if (event >= 0) {
    const int type = answer->get_media_formats()[event].payload_type();
    if (!rfc2833_rx) rfc2833_rx = new rfc2833_rx_filter_t(dtmf_handler_, log_, type);
    if (!rfc2833_tx) rfc2833_tx = new rfc2833_tx_filter_t(log_, type);
    rfc2833_rx->set_payload_type(type);
    rfc2833_tx->set_payload_type(type);
  }

  // An answer with SDES lines must contain one that can be used, or the call fails; going on would
  // leave the two sides with different ideas of the encryption.
  if (answer->get_crypto_count() > 0) {
    log_.log(media_tag(), u"apply audio answer : crypto streams count %d", answer->get_crypto_count());
    bool found = false;
    for (int i = 0; i < answer->get_crypto_count() && !found; ++i) {
      const sdp_crypto_parameter_t& attribute = *answer->get_crypto_at(i);
      // Passed over before the comparison with the local slots, so that a suite this side does not
      // know cannot count as a match.
      if (attribute.suite == SDP_CRYPTO_SUITE_UNKNOWN) continue;
      if (attribute.suite != local_crypto[0].suite && attribute.suite != local_crypto[1].suite) continue;
      log_.log(media_tag(), u"apply audio answer : found suitable crypto param %S",
               sdp_crypto_parameter_t::get_crypto_suite_name(attribute.suite));
      copy_crypto_key(attribute, remote_crypto);
      // The key was missing or had the wrong length, so a later attribute may still serve.
      if (remote_crypto.suite == 0) continue;
      crypto_suite = attribute.suite;
      crypto_tag_ = attribute.tag;
      found = true;
    }
    if (!found) {
      log_.log(media_tag(), u"apply audio answer : suitable crypto param not found - disconnect");
      return false;
    }
  }
  // Done before the stream is set up below, so that the peer's fingerprint and role are already in
  // place by then.
  take_remote_fingerprint(*answer);
  // Multiplexing holds only if this side offered it and the answer agrees; an answer cannot bring
  // in what was not offered.
  rtcp_mux_ = rtcp_mux_ && answer->get_rtcp_mux();
  // An answer without a mid leaves the known one in place, since later offers must name the m-line
  // in the same way.
  if (!answer->get_mid().empty()) mid_ = answer->get_mid();
  log_.log(media_tag(), u"apply audio answer : done : setup rtp stream");
  return setup_rtp_audio_stream();
}

bool sip_call_media_t::apply_audio_offer() {
  log_.log(media_tag(), u"apply audio offer...");
  const sdp_media_description_t* offer = remote_sdp.get_media_description(SDP_MEDIA_AUDIO);
  if (!offer) {
    log_.log_warning(media_tag(), u"apply audio offer : has no audio data!");
    return false;
  }
  // Tested before the formats are intersected, so a secure offer that cannot be keyed changes
  // nothing.
  if (is_secure_profile(offer->get_protocol()) && !offer_is_secure(*offer)) {
    log_.log_warning(media_tag(), u"apply audio offer : secure profile without usable keys!");
    return false;
  }
  sip_call_media_formats_t formats = media_formats();
  if (payload_set_t::intersect(offer->get_media_formats(), formats.local, formats.negotiated) == 0) {
    log_.log_warning(media_tag(), u"apply audio offer : formats intersection is EMPTY!");
    return false;
  }
  formats.current.assign(formats.negotiated[0]);
  log_.log(media_tag(), u"apply audio offer : selected format %S(%d) remote address %S:%u",
           formats.current.name().c_str(), formats.current.payload_type(),
           net_t::address_string(offer->get_address(rtp_stream.get_interface_address())).c_str(), offer->get_port());

  const int event = find_telephone_event(offer->get_media_formats(), formats.current.rate());
  // The offerer's number is adopted for both directions: if it offers telephone-event as 110, this
  // side reads and sends events as 110, and the answer repeats that number.
  if (event >= 0) {
    const int type = offer->get_media_formats()[event].payload_type();
    if (!rfc2833_rx) rfc2833_rx = new rfc2833_rx_filter_t(dtmf_handler_, log_, type);
    if (!rfc2833_tx) rfc2833_tx = new rfc2833_tx_filter_t(log_, type);
    rfc2833_rx->set_payload_type(type);
    rfc2833_tx->set_payload_type(type);
  }

  // take_remote_fingerprint only ever sets the flag, so it is cleared first to make it tell about
  // this offer.
  dtls_ = false;
  take_remote_fingerprint(*offer);
  // DTLS goes before SDES: with a fingerprint in the offer its crypto lines are not read.
  if (!dtls_) {
    // No key from an earlier call survives into this one.
    crypto_suite = 0;
    // SDES lines under a plain profile are accepted as optional encryption. Only when none can be
    // used does the profile decide: RTP/AVP goes on unencrypted, a secure one is refused.
    if (!take_offered_crypto(*offer, "apply audio offer : found crypto offer count",
                             "Apply audio offer : found suitable crypto offer type") &&
        is_secure_profile(offer->get_protocol())) {
      log_.log_warning(media_tag(), u"apply audio offer : secure profile without usable keys!");
      return false;
    }
  }
  audio_protocol_ = offer->get_protocol();
  rtcp_mux_ = offer->get_rtcp_mux();
  // Taken over even when empty, as a new call starts here; a re-INVITE without a mid keeps the old
  // one.
  mid_ = offer->get_mid();
  if (webrtc) log_.log(media_tag(), u"Start ICE service...");
  log_.log(media_tag(), u"apply audio offer : done");
  return true;
}

bool sip_call_media_t::prepare_audio_answer() {
  log_.log(media_tag(), u"prepare audio answer...");
  const sdp_media_description_t* offer = remote_sdp.get_media_description(SDP_MEDIA_AUDIO);
  if (!offer) {
    log_.log_warning(media_tag(), u"prepare audio answer : has no audio data!");
    return false;
  }
  sip_call_media_formats_t formats = media_formats();
  // The set is filled by apply_audio_offer; an empty one means that no offer was taken, and there
  // is no format to answer with.
  if (formats.negotiated.is_empty()) {
    log_.log_warning(media_tag(), u"prepare audio answer : sdp packets intersection is EMPTY!");
    return false;
  }
  if (!open_audio_stream()) {
    log_.log_warning(media_tag(), u"prepare audio answer : failed -- RTP stream error!");
    return false;
  }
  local_sdp.cleanup();
  const in_addr address = description_address(false);
  const in_addr iface = rtp_stream.get_interface_address();
  const auto* b = reinterpret_cast<const uint8_t*>(&iface.s_addr);
  log_.log(media_tag(), u"prepare audio answer : create description. descr:%S iface:%d.%d.%d.%d port:%u",
           net_t::address_string(address).c_str(), b[0], b[1], b[2], b[3], rtp_stream.get_local_port());
  set_origin_and_connection(false);

  auto media = std::make_unique<sdp_media_description_t>(&local_sdp, SDP_MEDIA_AUDIO);
  // The protocol is repeated as offered, because an answer may not change the transport of an
  // m-line.
  media->set_protocol(offer->get_protocol());
  // Only the selected format is answered, not the whole intersection, so the peer has no other
  // codec to switch to without a new offer.
  media->add_media_format(formats.current);
  log_.log(media_tag(), u"prepare audio answer : create audio description! audio format %S(%d) local address %S:%u",
           formats.current.name().c_str(), formats.current.payload_type(), net_t::address_string(address).c_str(),
           rtp_stream.get_local_port());

  int dtmf_type = telephone_event_type;
  // The send filter got the offer's payload type when the offer was applied. That number is
  // described here and handed on to a receive filter made below, so both directions use the same
  // one.
  if (rfc2833_tx) {
    add_telephone_event(*media);
    dtmf_type = rfc2833_tx->get_payload_type();
  }
  const sip_call_media_account_t account = media_account();
  if (account.dtmf_type == SIP_DTMF_RFC2833 && !rfc2833_tx) rfc2833_tx = new rfc2833_tx_filter_t(log_, telephone_event_type);
  if (account.dtmf_type == SIP_DTMF_INBAND && !inband_tx) inband_tx = new dtmf_tx_filter_t(log_);
  if (!rfc2833_rx) rfc2833_rx = new rfc2833_rx_filter_t(dtmf_handler_, log_, dtmf_type);
  if (account.enable_inband_dtmf && !inband_rx) inband_rx = new dtmf_rx_filter_t(dtmf_handler_, log_);
  media->set_port(rtp_stream.get_local_port());
  // The first answer does not consider a hold. An offered sendonly gives recvonly, an offered
  // recvonly gives sendonly.
  const int direction = answer_direction(offer->get_direction(), false);
  media->set_direction(direction);
  // The stream gets the same direction as the m-line, so that what is sent agrees with what was
  // described.
  rtp_stream.set_direction(static_cast<uint32_t>(direction));

  if (offer->get_fingerprint().is_set() || remote_sdp.get_fingerprint().is_set()) {
    // The role comes from the DTLS side, which was given the peer's fingerprint and setup role
    // when the offer was applied; the offer must have been applied before this.
    if (!add_local_fingerprint(*media, rtp_stream.dtls.get_dtls_connection_role())) {
      log_.log_warning(media_tag(), u"prepare audio answer : failed -- no DTLS fingerprint!");
      return false;
    }
  } else if (crypto_suite != 0) {
    log_.log(media_tag(), u"prepare audio answer : selected crypto type is %S",
             sdp_crypto_parameter_t::get_crypto_suite_name(crypto_suite));
    // A failure ends the answer: a secure line without a local key would leave the peer unable to
    // decrypt.
    if (!add_local_crypto(*media)) return false;
  }
  sdp_media_description_t* added = local_sdp.add_media_description(std::move(media));
  if (!added) return false;
  if (webrtc) {
    log_.log(media_tag(), u"prepare audio answer : analysing webrtc properties");
    added->set_rtcp_mux(offer->get_rtcp_mux());
    make_ice_answer(*added, false);
    // The mid is the offerer's name for the line and has to come back unchanged for the browser to
    // match the answer to it.
    if (!offer->get_mid().empty()) added->set_mid_attribute(offer->get_mid());
    if (offer->get_ssrc_count() > 0) add_ssrc_attributes(*added);
    added->set_rtcp(added->get_port(), added->get_address());
  }
  log_.log(media_tag(), u"prepare audio answer : done : setup rtp stream");
  setup_rtp_audio_stream();
  return true;
}

bool sip_call_media_t::prepare_video_answer() {
  const sdp_media_description_t* offer = remote_sdp.get_media_description(SDP_MEDIA_VIDEO);
  // Video is refused rather than left out, because an answer needs one m-line per offered line.
  // Where the refused line ends up does not matter here, as order_answer_media puts it in its
  // place.
  if (offer) add_rejected_media(*offer);
  return true;
}

bool sip_call_media_t::prepare_null_image_answer() {
  const sdp_media_description_t* offer = remote_sdp.get_media_description(SDP_MEDIA_IMAGE);
  // The image line of a re-INVITE, such as a switch to fax, is refused with port 0 while the audio
  // beside it goes on.
  if (offer) {
    log_.log(media_tag(), u"Prepare null image answer...");
    add_rejected_media(*offer);
  }
  return true;
}

// ---- re-INVITEs ---------------------------------------------------------

bool sip_call_media_t::apply_audio_reoffer() {
  log_.log(media_tag(), u"apply audio reoffer...");
  const sdp_media_description_t* offer = remote_sdp.get_media_description(SDP_MEDIA_AUDIO);
  if (!offer) {
    log_.log_warning(media_tag(), u"apply audio reoffer : offer has no audio data!");
    return false;
  }
  if (is_secure_profile(offer->get_protocol()) && !offer_is_secure(*offer)) {
    log_.log_warning(media_tag(), u"apply audio reoffer : secure profile without usable keys!");
    return false;
  }
  sip_call_media_formats_t formats = media_formats();
  payload_set_t common;
  // Compared with the formats agreed before and not with the full local set, so a re-INVITE can
  // select among those but cannot bring in a codec the call did not agree on.
  if (payload_set_t::intersect(offer->get_media_formats(), formats.negotiated, common) == 0) {
    log_.log_warning(media_tag(), u"apply audio reoffer : formats intersection is EMPTY!");
    return false;
  }
  // A shorter list does not shrink the agreed set. With PCMU and PCMA agreed and PCMU alone
  // re-offered, 2 < 1 is false and both stay, so a later re-INVITE can go back to PCMA.
  if (formats.negotiated.count() < common.count()) formats.negotiated.assign(common);
  formats.current.assign(common[0]);
  const in_addr remote = offer->get_address();
  if (remote.s_addr == 0) log_.log_warning(media_tag(), u"apply audio reoffer : received invalid address!");
  log_.log(media_tag(), u"apply audio reoffer : selected format %S(%d) remote address %S:%u",
           formats.current.name().c_str(), formats.current.payload_type(), net_t::address_string(remote).c_str(),
           offer->get_port());

  // Comes after the current format is assigned, since the event format is looked up by that
  // format's clock.
  create_offered_dtmf_filters(offer->get_media_formats(), "apply audio reoffer : create rfc2833 DTMF in filter",
                              "apply audio reoffer : create rfc2833 DTMF out filter");
  // Tones are searched for in the audio when no receive filter for telephone events exists, or
  // when the account uses inband DTMF; both detectors may then exist side by side.
  if (!rfc2833_rx || media_account().dtmf_type == SIP_DTMF_INBAND) {
    log_.log(media_tag(), u"apply audio reoffer : create inband DTMF in filter");
    if (!inband_rx) inband_rx = new dtmf_rx_filter_t(dtmf_handler_, log_);
  }
  if (offer->get_fingerprint().is_set() || remote_sdp.get_fingerprint().is_set()) {
    // The same fingerprint keeps the association; another one starts anew.
    take_remote_fingerprint(*offer);
  } else {
    if (!take_offered_crypto(*offer, "Apply audio reoffer : found crypto offer count",
                             "apply audio reoffer : found suitable crypto offer type")) {
      // Under a secure profile a missing key refuses the re-INVITE; the call is not moved to plain
      // RTP behind the peer's back.
      if (is_secure_profile(offer->get_protocol())) return false;
      crypto_suite = 0;  // the call goes on without SRTP
    }
  }
  audio_protocol_ = offer->get_protocol();
  rtcp_mux_ = offer->get_rtcp_mux();
  // A re-INVITE that leaves the mid out keeps the known one, which the next offer from this side
  // will repeat.
  if (!offer->get_mid().empty()) mid_ = offer->get_mid();
  log_.log(media_tag(), u"audio reoffer applied");
  if (webrtc) log_.log(media_tag(), u"Start ICE service...");
  return true;
}

bool sip_call_media_t::prepare_audio_reanswer() {
  log_.log(media_tag(), u"prepare audio reanswer...");
  const sdp_media_description_t* offer = remote_sdp.get_media_description(SDP_MEDIA_AUDIO);
  if (!offer) {
    log_.log_warning(media_tag(), u"prepare audio reanswer : remote SDP offer is nullptr!");
    // With no audio line left to answer, the stream is stopped before the failure is returned, so
    // no audio goes out for a line the peer no longer describes.
    rtp_stream.set_direction(SDP_DIRECTION_INACTIVE);
    return false;
  }
  log_.log(media_tag(), u"prepare audio reanswer : create SDP description!");
  local_sdp.cleanup();
  set_origin_and_connection(true);

  // A hold set by this side outlives a re-INVITE from the peer: an offered sendrecv is answered
  // with sendonly until prepare_audio_reoffer has gone through with hold off.
  const int direction = answer_direction(offer->get_direction(), local_hold_);
  rtp_stream.set_direction(static_cast<uint32_t>(direction));

  const sip_call_media_formats_t formats = media_formats();
  auto media = std::make_unique<sdp_media_description_t>(&local_sdp, SDP_MEDIA_AUDIO);
  media->set_protocol(offer->get_protocol());
  media->add_media_format(formats.current);
  media->set_direction(direction);
  add_telephone_event(*media);
  media->set_port(rtp_stream.get_local_port());
  // The fingerprint is looked for first, as in apply_audio_reoffer, so the answer is keyed by the
  // same method the offer was taken with.
  if (offer->get_fingerprint().is_set() || remote_sdp.get_fingerprint().is_set()) {
    if (!add_local_fingerprint(*media, rtp_stream.dtls.get_dtls_connection_role())) return false;
  } else if (crypto_suite != 0) {
    if (!add_local_crypto(*media)) return false;
    log_.log(media_tag(), u"prepare audio reanswer : crypto added to media");
  }
  sdp_media_description_t* added = local_sdp.add_media_description(std::move(media));
  if (!added) return false;
  if (webrtc) {
    log_.log(media_tag(), u"prepare audio reanswer : analysing webrtc properties");
    make_ice_answer(*added, true);
    if (!offer->get_mid().empty()) added->set_mid_attribute(offer->get_mid());
    for (int i = 0; i < offer->get_ssrc_count(); ++i) {
      sdp_ssrc_attribute_t attribute = *offer->get_ssrc_at(i);
      attribute.ssrc = rtp_stream.get_ssrc();
      added->add_ssrc_attribute(attribute);
    }
    added->set_rtcp_mux(offer->get_rtcp_mux());
    added->set_rtcp(added->get_port(), added->get_address());
  }
  // The stream is set up after direction, keys and ICE data are settled, and its result decides
  // whether the re-INVITE is answered.
  return setup_rtp_audio_stream();
}

bool sip_call_media_t::prepare_audio_reoffer(bool hold) {
  log_.log(media_tag(), u"preparing audio offer reinvite(hold:%S)...", bool_text(hold));
  const sip_call_media_formats_t formats = media_formats();
  // A format set for the re-INVITE goes before the one in use; when it is empty the call just
  // repeats its current codec.
  const payload_format_t& format = reinvite_audio_format.is_empty() ? formats.current : reinvite_audio_format;
  auto media = std::make_unique<sdp_media_description_t>(&local_sdp, SDP_MEDIA_AUDIO);
  // The profile of the running call is repeated. With none remembered, the description keeps its
  // own default.
  if (!audio_protocol_.empty()) media->set_protocol(audio_protocol_);
  media->add_media_format(format);
  add_telephone_event(*media);
  media->set_port(rtp_stream.get_local_port());
  // The direction is written for a hold only; without it the line falls back to sendrecv, which is
  // how a held call is resumed.
  if (hold) media->set_direction(SDP_DIRECTION_SENDONLY);
  // The call's keys go with every offer: without them the peer would take
  // the re-INVITE as a fall back to plain RTP.
  if (dtls_) {
    if (!add_local_fingerprint(*media, DTLS_ROLE_ACTPASS)) return false;
  } else if (crypto_suite != 0) {
    if (!add_local_crypto(*media)) return false;
  }
  sdp_media_description_t* added = local_sdp.add_media_description(std::move(media));
  if (!added) return false;
  if (webrtc) {
    added->set_rtcp_mux(rtcp_mux_);
    added->set_rtcp(added->get_port(), added->get_address());
    // The line keeps the name agreed earlier, under which the browser knows the existing
    // transceiver.
    if (!mid_.empty()) added->set_mid_attribute(mid_);
    make_ice_offer(*added);
    add_ssrc_attributes(*added);
  }
  // Stored after every step that can fail, so a re-INVITE that could not be built does not change
  // the hold state that later answers are based on.
  local_hold_ = hold;
  return true;
}

bool sip_call_media_t::apply_audio_reanswer() {
  log_.log(media_tag(), u"apply audio reanswer...");
  const sdp_media_description_t* answer = remote_sdp.get_media_description(SDP_MEDIA_AUDIO);
  if (!answer) {
    log_.log_warning(media_tag(), u"apply audio reanswer : has no audio data!");
    return false;
  }
  sip_call_media_formats_t formats = media_formats();
  payload_set_t common;
  if (payload_set_t::intersect(answer->get_media_formats(), formats.negotiated, common) == 0) {
    log_.log_warning(media_tag(), u"apply audio reanswer : formats intersection is EMPTY!");
    return false;
  }
  // As for a re-offer, the agreed set is replaced only by a longer one, so an answer naming a
  // single codec does not cut down later choices.
  if (formats.negotiated.count() < common.count()) formats.negotiated.assign(common);
  // The payload number is compared too: the same codec under a new number still has to be taken
  // over, or packets would go out with the old one. Transcoding is checked again only on such a
  // change.
  if (!common[0].is_equal(formats.current) || common[0].payload_type() != formats.current.payload_type()) {
    formats.current.assign(common[0]);
    check_transcoding();
  }
  log_.log(media_tag(), u"apply audio reanswer : selected format %S(%d) remote address %S:%u",
           formats.current.name().c_str(), formats.current.payload_type(),
           net_t::address_string(answer->get_address()).c_str(), answer->get_port());
  create_offered_dtmf_filters(answer->get_media_formats(), "apply audio reanswer : create rfc2833 DTMF in filter",
                              "apply audio reanswer : create rfc2833 DTMF out filter");
  // The answerer may give a new key under the agreed tag and suite.
  for (int i = 0; crypto_suite != 0 && i < answer->get_crypto_count(); ++i) {
    const sdp_crypto_parameter_t& attribute = *answer->get_crypto_at(i);
    if (attribute.suite != crypto_suite) continue;
    rtp_crypto_param_t key;
    copy_crypto_key(attribute, key);
    // The new key is first copied into a temporary, so an attribute with an unusable key leaves
    // the running remote key as it is.
    if (key.suite != 0) remote_crypto = key;
    // The temporary held key material, so it is wiped and not left on the stack.
    key.wipe();
    break;
  }
  return setup_rtp_audio_stream();
}

// ---- ICE ----------------------------------------------------------------

bool sip_call_media_t::make_ice_offer(sdp_media_description_t& media) {
  // Without a browser peer there is no ICE to describe, and that counts as success.
  if (!webrtc) return true;
  log_.log(media_tag(), u"Make ICE offer...");
  // This side only answers checks (ICE-lite): the browser must know, so
  // that it takes the controlling role and nominates.
  local_sdp.set_ice_lite(true);
  // The call's credentials once it has some: new ones would restart ICE.
  const std::string ufrag = rtp_stream.get_ice_agent().get_local_ufrag();
  const std::string pwd = rtp_stream.get_ice_agent().get_local_password();
  // Both parts are needed: credentials with one half missing cannot pass a check, so a fresh pair
  // is generated instead of completing the old one.
  if (!ufrag.empty() && !pwd.empty()) {
    media.set_ice_ufrag(ufrag);
    media.set_ice_pwd(pwd);
  } else {
    media.generate_ice_credentials();
  }
  // Added after the credentials; the candidate tells the browser where to send the checks that use
  // them.
  add_ice_candidate(media);
  return true;
}

bool sip_call_media_t::make_ice_answer(sdp_media_description_t& media, bool) {
  if (!webrtc) return true;
  log_.log(media_tag(), u"Start ICE service...");
  local_sdp.set_ice_lite(true);
  // An answer after a 183 repeats the 183's credentials, whatever the
  // caller asks: new ones would be an ICE restart to the browser.
  std::string ufrag = rtp_stream.get_ice_agent().get_local_ufrag();
  std::string pwd = rtp_stream.get_ice_agent().get_local_password();
  // Unlike in an offer, a missing half is filled in on its own, so whichever part the agent
  // already has is repeated unchanged.
  if (ufrag.empty()) sdp_generate_ice_ufrag(ufrag);
  if (pwd.empty()) sdp_generate_ice_pwd(pwd);
  if (!remote_sdp.get_ice_ufrag().empty()) media.set_ice_ufrag(ufrag);
  else local_sdp.set_ice_ufrag(ufrag);
  if (!remote_sdp.get_ice_pwd().empty()) media.set_ice_pwd(pwd);
  else local_sdp.set_ice_pwd(pwd);
  add_ice_candidate(media);
  return true;
}
