// The audio stream of a call leg: set-up from the agreed SDP, the tone
// generator, the DTMF filters, SRTP keys and ICE credentials, tear-down,
// the format change by re-INVITE and transcoding between bound trunks.
#include "sip_call_media.h"

#include "critical_watch.h"
#include "hal_net.h"
#include "host_profile.h"

namespace {

const char* bool_text(bool value) { return value ? "true" : "false"; }

// Trunk states in which the tone generator feeds the stream.
constexpr uint32_t TRUNK_STATE_OFFERED = 4;
constexpr uint32_t TRUNK_STATE_CONNECTED = 6;

// Packet time in milliseconds, given both to the terminator and to the send format of the RTP
// stream.
constexpr uint32_t TERMINATOR_PACKET_MS = 20;

}  // namespace

sip_call_media_t::sip_call_media_t(log_utf8_t& log, const char16_t* log_tag)
    : remote_sdp(&log),
      local_sdp(&log),
      rtp_stream(log),
      terminator(log),
      log_(log),
      tag_(log_tag ? log_tag : u"sip-call") {
  remote_crypto.wipe();
  local_crypto[0].wipe();
  local_crypto[1].wipe();
}

// The streams are closed before the filters are deleted, because setup_rtp_audio_stream gives
// rtp_stream plain pointers to filters that this object owns.
sip_call_media_t::~sip_call_media_t() {
  terminator.close();
  rtp_stream.close();
  delete rfc2833_rx;
  delete rfc2833_tx;
  delete inband_rx;
  delete inband_tx;
  remote_crypto.wipe();
  local_crypto[0].wipe();
  local_crypto[1].wipe();
}

void sip_call_media_t::set_media_handlers(media_stream_control_handler_t* control, dtmf_event_handler_t* dtmf) {
  terminator.set_control_handler(control, "term-stream");
  rtp_stream.set_control_handler(control, "rtp-audio-stream");
  dtmf_handler_ = dtmf;
}

// ---- host trunk slots ---------------------------------------------------

HAL_RESULT sip_call_media_t::trunk_abort() {
  log_.log(media_tag(), u"Aborting media exchange...");
  // 4 is outside the range 0 to 3, so this stops file playing and switches the generator to
  // silence.
  trunk_generate_signal(4);
  media_stop_rec_to_file();
  log_.log(media_tag(), u"Media exchange aborted");
  return HAL_OK;
}

HAL_RESULT sip_call_media_t::trunk_generate_signal(int32_t signal) {
  log_.log(media_tag(), u"Generating signal (%s)...", HAL_GetSignalName(signal));
  media_stop_play_from_file();
  // Signals 0 to 3 pass unchanged; anything else, for example -1 or 4, becomes silence.
  terminator.generate_signal(signal >= 0 && signal <= 3 ? signal : MEDIA_SIGNAL_SILENCE);
  log_.log(media_tag(), u"Generating signal started");
  return HAL_OK;
}

bool sip_call_media_t::open_audio_stream() {
  // A stream that is already set up counts as success and keeps its address. The sublink is bound
  // only by the call that really sets the stream up.
  if (rtp_stream.is_setup()) return true;
  log_.log(media_tag(), u"Create audio stream %S...", rtp_stream.get_name().c_str());
  if (!rtp_stream.setup_stream(media_addresses().local_address)) {
    log_.log_warning(media_tag(), u"Can't create rtp audio stream!");
    return false;
  }
  if (media_stream_t* sublink = media_sublink_stream()) rtp_stream.bind_sublink(sublink);
  log_.log(media_tag(), u"Audio stream created");
  return true;
}

// Starts the receiver only. The stream itself is started with start_stream, by terminator_connect
// or at the end of setup_rtp_audio_stream.
bool sip_call_media_t::start_audio_stream() {
  if (rtp_stream.is_receiver_running()) return true;
  log_.log(media_tag(), u"start audio stream %S...", rtp_stream.get_name().c_str());
  if (!rtp_stream.start_rtp_receiver()) {
    log_.log_warning(media_tag(), u"Can't start rtp audio stream!");
    return false;
  }
  log_.log(media_tag(), u"Audio stream started");
  return true;
}

void sip_call_media_t::stop_audio_stream(bool unbind) {
  if (!rtp_stream.is_setup()) return;
  log_.log(media_tag(), u"Stop audio stream...");
  if (rtp_stream.is_started()) rtp_stream.stop_stream();
  if (unbind) rtp_stream.unbind_peer();
  log_.log(media_tag(), u"Audio stream stopped");
  // With unbind true the peer is gone by now, so in the offered or connected state the tone
  // generator takes its place and the stream runs again. With unbind false a peer that is still
  // bound makes this call return early, and the stream stays stopped.
  terminator_connect();
}

void sip_call_media_t::close_audio_stream() {
  stop_audio_stream(true);
  if (!rtp_stream.is_setup()) return;
  // The stop above may just have bound the terminator and started both streams, so that link is
  // undone before the stream goes away.
  terminator_disconnect();
  log_.log(media_tag(), u"Destroy audio stream...");
  rtp_stream.stop_rtp_receiver();
  rtp_stream.close();
  // The suite and keys belong to the stream just closed. With the suite at 0, a later setup starts
  // no crypto session until a new one has been negotiated.
  crypto_suite = 0;
  remote_crypto.wipe();
  local_crypto[0].wipe();
  local_crypto[1].wipe();
  log_.log(media_tag(), u"Audio stream destroyed");
}

void sip_call_media_t::terminator_connect() {
  const uint32_t state = media_trunk_state();
  if (state != TRUNK_STATE_OFFERED && state != TRUNK_STATE_CONNECTED) return;
  // Any existing peer is kept, whether a bound trunk or the terminator itself, so a repeated call
  // changes nothing.
  if (rtp_stream.has_peer()) return;
  log_.log(media_tag(), u"Connect audio terminator");
  rtp_stream.bind_peer(&terminator);
  terminator.bind_peer(&rtp_stream);
  // The generator takes the format the stream sends at this moment, so the send format has to be
  // set before the two are connected.
  terminator.set_tx_format(rtp_stream.get_tx_format(), TERMINATOR_PACKET_MS);
  rtp_stream.start_stream();
  terminator.start_stream();
}

void sip_call_media_t::terminator_disconnect() {
  // Acts only if the terminator is the peer; otherwise the audio of a bound trunk would be cut.
  // Both sides are stopped before either is unbound.
  if (rtp_stream.get_peer() != &terminator) return;
  log_.log(media_tag(), u"Disconnect audio terminator");
  terminator.stop_stream();
  rtp_stream.stop_stream();
  terminator.unbind_peer();
  rtp_stream.unbind_peer();
}

// ---- the agreed SDP into the stream -------------------------------------

bool sip_call_media_t::setup_rtp_audio_stream() {
  // Address, formats, filters and keys are changed while the stream is stopped. It is started
  // again at the end only if it was running here; a stream that was stopped stays stopped.
  const bool started = rtp_stream.is_started();
  if (started) rtp_stream.stop_stream();
  log_.log(media_tag(), u"Setup RTP audio stream(started:%S)...", bool_text(started));

  const sip_call_media_formats_t formats = media_formats();
  const sdp_media_description_t* remote = remote_sdp.get_media_description(SDP_MEDIA_AUDIO);
  // Without a remote audio line the send format and the remote address stay as they were, while
  // the receiver, filters and keys below are still handled.
  if (!remote) {
    log_.log_warning(media_tag(), u"Setup RTP audio : r_media is nullptr!");
  } else {
    // A c=0.0.0.0 (hold) or a refused line gives no address: the stream
    // then sends nothing rather than to itself.
    const in_addr address = remote->get_address();
    const uint16_t port = remote->get_port();
    log_.log(media_tag(), u"Setup RTP audio stream with remote sdp %S %S:%u webrtc:%S", formats.current.name().c_str(),
             net_t::address_string(address).c_str(), port, bool_text(webrtc));
    const payload_format_t tx = rtp_stream.get_tx_format();
    // The payload type is checked on its own, so the same codec under a new number, say 97 instead
    // of 96, still resets the send format.
    if (!tx.is_equal(formats.current) || tx.payload_type() != formats.current.payload_type())
      rtp_stream.set_tx_format(formats.current, TERMINATOR_PACKET_MS);
    rtp_stream.update_remote_address(address, port, webrtc);
    // The option is only switched on here; an account without it leaves the stream's setting as it
    // is.
    if (media_account().use_remote_address) rtp_stream.set_use_receive_address(true);
  }

  // Returns at once when the receiver already runs, as it does when setup is repeated on a live
  // call.
  start_audio_stream();

  if (rfc2833_rx) {
    log_.log(media_tag(), u"Setup RTP audio stream : Add rfc2833 DTMF in filter.");
    rtp_stream.rx_filter_add(rfc2833_rx, false);
  }
  if (rfc2833_tx) {
    log_.log(media_tag(), u"Setup RTP audio stream : Add rfc2833 DTMF out filter.");
    rtp_stream.tx_filter_add(rfc2833_tx, false);
  }
  if (inband_rx) {
    log_.log(media_tag(), u"Setup RTP audio stream : Add inband DTMF in filter.");
    rtp_stream.rx_filter_add(inband_rx, false);
  }
  if (inband_tx) {
    log_.log(media_tag(), u"Setup RTP audio stream : Add inband DTMF out filter.");
    rtp_stream.tx_filter_add(inband_tx, false);
  }

  log_.log(media_tag(), u"Setup RTP audio stream : selected crypto type is %S",
           sdp_crypto_parameter_t::get_crypto_suite_name(crypto_suite));
  if (crypto_suite != 0) {
    log_.log(media_tag(), u"Setup RTP audio stream : start crypto session");
    // The two local keys can carry different suites, and the one with the agreed suite is used. If
    // they hold suites 1 and 2, say, and 2 was agreed, the second key is taken.
    const rtp_crypto_param_t* local = nullptr;
    if (local_crypto[0].suite == crypto_suite) local = &local_crypto[0];
    else if (local_crypto[1].suite == crypto_suite) local = &local_crypto[1];
    if (local) {
      rtp_stream.setup_srtp_policy(remote_crypto, *local);
      log_.log(media_tag(), u"Setup RTP audio stream : crypto session started");
    } else {
      log_.log_warning(media_tag(), u"Setup RTP audio stream : crypto session NOT started");
    }
  } else if (!dtls_ && rtp_stream.is_srtp_active()) {
    // The call went back to plain RTP: the old keys must not stay on. Keys
    // from the DTLS handshake stay: no SDES suite is what DTLS looks like.
    rtp_stream.clear_srtp_policy();
  }

  if (webrtc) {
    const sdp_media_description_t* local = local_sdp.get_media_description(SDP_MEDIA_AUDIO);
    auto pick = [](const std::string& session, const sdp_media_description_t* media,
                   const std::string& (sdp_media_description_t::*get)() const) -> std::string {
      if (!session.empty()) return session;
      // The audio line can be missing from a description; the credential is then an empty string
      // and no null pointer is followed.
      return media ? (media->*get)() : std::string();
    };
    const std::string local_ufrag = pick(local_sdp.get_ice_ufrag(), local, &sdp_media_description_t::get_ice_ufrag);
    const std::string remote_ufrag = pick(remote_sdp.get_ice_ufrag(), remote, &sdp_media_description_t::get_ice_ufrag);
    const std::string local_pwd = pick(local_sdp.get_ice_pwd(), local, &sdp_media_description_t::get_ice_pwd);
    const std::string remote_pwd = pick(remote_sdp.get_ice_pwd(), remote, &sdp_media_description_t::get_ice_pwd);
    rtp_stream.set_ice_ufrag(local_ufrag.c_str(), remote_ufrag.c_str(), local_pwd.c_str(), remote_pwd.c_str());
  }

  if (started) rtp_stream.start_stream();
  log_.log(media_tag(), u"Setup RTP audio stream...done");
  return true;
}

// Each filter leaves the stream before it is deleted, so the stream never keeps a pointer to freed
// memory. The pointers are set to null so that the destructor does not delete them again and a
// later setup does not add them.
void sip_call_media_t::remove_filters() {
  if (rfc2833_rx) {
    rtp_stream.rx_filter_remove(rfc2833_rx);
    delete rfc2833_rx;
    rfc2833_rx = nullptr;
  }
  if (rfc2833_tx) {
    rtp_stream.tx_filter_remove(rfc2833_tx);
    delete rfc2833_tx;
    rfc2833_tx = nullptr;
  }
  if (inband_rx) {
    rtp_stream.rx_filter_remove(inband_rx);
    delete inband_rx;
    inband_rx = nullptr;
  }
  if (inband_tx) {
    rtp_stream.tx_filter_remove(inband_tx);
    delete inband_tx;
    inband_tx = nullptr;
  }
}

// What one call agreed on goes with it.
void sip_call_media_t::clear_call_media_state() {
  audio_protocol_.clear();
  crypto_tag_ = 1;
  dtls_ = false;
  rtcp_mux_ = false;
  mid_.clear();
  local_hold_ = false;
  origin_id_ = 0;
  origin_version_ = 0;
}

// Can be called whatever was opened: the disconnect, stop, filter and close steps each do nothing
// when their part is absent. In the offered or connected state the stop may connect the terminator
// again, which close_audio_stream then undoes.
void sip_call_media_t::cleanup_rtp_audio_stream() {
  log_.log(media_tag(), u"cleanup RTP audio stream...");
  terminator_disconnect();
  stop_audio_stream(false);
  remove_filters();
  close_audio_stream();
  clear_call_media_state();
  // The struct is a local copy, but its members are references, so the assignments below change
  // the leg's own formats.
  sip_call_media_formats_t formats = media_formats();
  formats.current.assign(payload_format_t::empty());
  formats.local.assign(payload_set_t::s_std_audio_set);
  formats.negotiated.remove_all();
  log_.log(media_tag(), u"cleanup RTP audio stream...done");
}

void sip_call_media_t::check_transcoding() {
  payload_format_t peer_format;
  // False means that no peer trunk is bound, so there is nothing to compare with.
  if (!media_peer_audio_format(peer_format)) return;
  const payload_format_t& current = media_formats().current;
  // Equal formats can pass between the trunks as they are. This method only switches transcoding
  // on; a later match does not switch it off here.
  if (peer_format.is_equal(current)) return;
  log_.log(media_tag(), u"enable transcoding bind links");
  media_enable_transcoding();
}

// ---- the format change by re-INVITE -------------------------------------

bool sip_call_media_t::reconnect_media_streams(const payload_format_t& format, uint32_t) {
  {
    critical_watch_t::scoped guard(media_lock(), "sip_call_media_t::reconnect_media_streams");
    if (!media_has_session()) {
      log_.log_warning(media_tag(), u"SESSION IS nullptr");
      return false;
    }
    log_.log(media_tag(), u"Starting reconnect media streams with changes : audio fmt:%S...", format.name().c_str());
    remote_sdp.cleanup();
    local_sdp.cleanup();
    // find gives a negative index for a payload type that is not among the negotiated formats, and
    // then no re-INVITE is sent.
    if (media_formats().negotiated.find(format.payload_type()) < 0) return false;
    reinvite_audio_format.assign(format);
    // The event is a manual-reset one, so a signal left from an earlier re-INVITE would end the
    // wait below at once. The reset comes before sending because a quick answer could otherwise
    // raise the event first and have it erased.
    reinvite_event.reset();
  }
  // The session builds the offer through prepare_sdp_reoffer, which takes
  // the leg lock on its own thread: it is not held here.
  log_.log(media_tag(), u"send reinvite...");
  if (!media_send_reinvite()) return false;
  log_.log(media_tag(), u"wait reinvite response event...");
  // Blocks the calling thread for up to reinvite_wait_ms_, 5000 ms by default. The caller must not
  // hold the leg lock, since building the offer needs it. True means only that the event was
  // raised in time; the format now in use is not checked here.
  const bool raised = reinvite_event.wait(reinvite_wait_ms_);
  log_.log(media_tag(), u"reinvite event raised (result:%S)...", bool_text(raised));
  if (!raised) return false;
  log_.log(media_tag(), u"Media streams reconnect started!");
  return true;
}
