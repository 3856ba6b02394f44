/*
 * Drives the RTP stream of one video session through the states new, ready and started. create
 * opens the stream and its receiver and goes from new to ready, start and stop move between ready
 * and started, and destroy goes back to new from either. Each step stores its new state after its
 * stream calls, so a create that fails leaves the session new. A peer can be bound only in ready,
 * that is after create and before start, or after stop. Formats and remote address are kept here
 * as well, and start hands them to the stream again.
 */
#include "rtp_video_session.h"

#include "hal_net.h"

namespace {

const char16_t* const TAG = u"vid-sess";

// The result of find is used as the index unchecked, so a set without H264 depends on operator[]
// accepting the not-found index. The constructor copies the format into both of its fields.
const payload_format_t& standard_format(const payload_set_t& video_set) {
  return video_set[video_set.find("H264")];
}

}  // namespace

rtp_video_session_t::rtp_video_session_t(log_utf8_t& log, const payload_set_t& video_set)
    : remote_format(standard_format(video_set)), local_format(standard_format(video_set)), log_(log), stream_(log) {}

// destroy writes to log_, which is a reference, so the log must outlive the session.
rtp_video_session_t::~rtp_video_session_t() { destroy(); }

const char* rtp_video_session_t::get_state_name(uint32_t state) {
  switch (state) {
    case rtp_video_state_new_e: return "rtp_video_state_new_e";
    case rtp_video_state_ready_e: return "rtp_video_state_ready_e";
    case rtp_video_state_started_e: return "rtp_video_state_started_e";
    default: return "rtp_video_state_unknown_e";
  }
}

// The format fields are public and can change at any time, but they reach the stream only here. A
// change made while started therefore waits for a stop and the next start.
void rtp_video_session_t::apply_formats() {
  stream_.set_tx_format(local_format, packet_ms);
  stream_.set_rx_format(remote_format);
}

bool rtp_video_session_t::create(in_addr address, sip_call_session_t* owner, media_stream_control_handler_t* handler) {
  log_.log(TAG, u"id:%08x : create video session...", id());
  if (get_state() != rtp_video_state_new_e) {
    // A re-offer or re-answer of a call whose video runs: tearing the stream
    // down here would end the video the call has agreed on.
    log_.log_warning(TAG, u"id:%08x : create video session already created!", id());
    // The address, owner and handler of this call are dropped; to change them the session must be
    // destroyed first.
    return true;
  }
  owner_ = owner;
  stream_.set_control_handler(handler, "rtp-video");
  if (!stream_.setup_stream(address)) {
    log_.log_warning(TAG, u"id:%08x : create video session : failed : rtp stream return false", id());
    return false;
  }
  char text[NET_ADDRESS_TEXT_SIZE];
  log_.log(TAG, u"id:%08x : create video session : start rtp stream (%S:%u) listener...", id(),
           net_t::address_text(stream_.get_interface_address(), text, sizeof text), unsigned(stream_.get_local_port()));
  if (!stream_.start_rtp_receiver()) {
    log_.log_warning(TAG, u"id:%08x : create video session : failed : rtp stream listener return false", id());
    // The stream is set up but the state is still new, and destroy skips a new session, so it has
    // to be closed here.
    stream_.close();
    return false;
  }
  apply_formats();
  state_.store(rtp_video_state_ready_e, std::memory_order_release);
  log_.log(TAG, u"id:%08x : create video session : done", id());
  return true;
}

void rtp_video_session_t::destroy() {
  log_.log(TAG, u"id:%08x : destroy video session...", id());
  // Relies on the order of the enum: ready (1) and started (2) are above new (0). A second
  // destroy, such as the destructor's after an explicit one, only logs.
  if (get_state() > rtp_video_state_new_e) {
    if (get_state() == rtp_video_state_started_e) stop();
    log_.log(TAG, u"id:%08x : stop rtp listener : done", id());
    stream_.stop_rtp_receiver();
    stream_.close();
    state_.store(rtp_video_state_new_e, std::memory_order_release);
  }
  log_.log(TAG, u"id:%08x : destroy video session : done", id());
}

bool rtp_video_session_t::bind_peer(media_stream_t* peer) {
  // The Null object has a real address, so the null test alone would let it through.
  if (!peer || peer == &media_stream_t::Null) {
    log_.log_warning(TAG, u"id:%08x : bind peer : failed : peer is null", id());
    return false;
  }
  log_.log(TAG, u"id:%08x : bind peer : '%S'", id(), peer->get_name().c_str());
  // A started session is refused as well; stop brings it back to ready, where the peer can be
  // changed.
  if (get_state() != rtp_video_state_ready_e) {
    log_.log_warning(TAG, u"id:%08x : bind peer : failed : invalid state %S", id(), get_state_name(get_state()));
    return false;
  }
  if (!stream_.bind_peer(peer)) {
    log_.log_warning(TAG, u"id:%08x : bind peer : failed : stream return false", id());
    return false;
  }
  log_.log(TAG, u"id:%08x : bind peer : done", id());
  return true;
}

void rtp_video_session_t::unbind_peer() {
  log_.log(TAG, u"id:%08x : unbind peer...", id());
  stream_.unbind_peer();
}

bool rtp_video_session_t::start() {
  log_.log(TAG, u"id:%08x : start video session...", id());
  switch (get_state()) {
    case rtp_video_state_new_e:
      log_.log_warning(TAG, u"id:%08x : start video session : failed : invalid state %S", id(),
                       get_state_name(rtp_video_state_new_e));
      return false;
    case rtp_video_state_started_e:
      log_.log(TAG, u"id:%08x : video session already started!", id());
      return true;
    default:
      break;
  }
  stream_.update_remote_address(remote_address_, remote_port_, false);
  // The leg sets the formats after creating the session (an answer's
  // payload types), so the stream takes them as they are now.
  apply_formats();
  // Starting makes the stream mark its first packet again.
  stream_.start_stream();
  state_.store(rtp_video_state_started_e, std::memory_order_release);
  log_.log(TAG, u"id:%08x : start video session : done", id());
  return true;
}

// The receiver, the peer and the remote address are left alone, so start can follow without
// another create.
void rtp_video_session_t::stop() {
  if (get_state() == rtp_video_state_started_e) {
    log_.log(TAG, u"id:%08x : stop video session...", id());
    stream_.stop_stream();
    state_.store(rtp_video_state_ready_e, std::memory_order_release);
    log_.log(TAG, u"id:%08x : video session stopped", id());
  } else {
    log_.log(TAG, u"id:%08x : video session already stopped", id());
  }
}

void rtp_video_session_t::update_remote_address(in_addr address, uint16_t port) {
  remote_address_ = address;
  remote_port_ = port;
  char text[NET_ADDRESS_TEXT_SIZE];
  log_.log(TAG, u"id:%08x : update remote address to %S:%u", id(), net_t::address_text(address, text, sizeof text),
           unsigned(port));
  stream_.update_remote_address(address, port, false);
}
