// The call leg's video: a call starts with audio alone, and video is added
// by a re-INVITE once the host has bound two trunks (or on a public trunk).
// Either the phone offers video in a re-INVITE, which waits while the bound
// trunk's leg asks its own phone, or the bound trunk asks this leg to start
// video and the leg sends the re-INVITE. The bound trunk's requests only
// post deferred calls (1001-1005), so neither leg waits for the other's
// lock; the work runs under the leg lock, and what the dialog sends goes out
// after that lock is let go.
#include <memory>

#include "hal_net.h"
#include "hal_trace.h"
#include "sdp_media_description.h"
#include "sip_call_session.h"
#include "trunks/sip_trunk.h"
#include "trunks/sip_trunk_leg.h"

// Moves the leg's video through idle, starting, connected and stopping, with video_session_
// carrying the RTP. For a phone's offer, check_video_reinvite marks the wait, apply_video_reoffer
// asks the bound trunk, and the deferred answer or rejection settles the waiting re-INVITE. For
// the bound trunk's request, async_video_session_start sends a re-INVITE, prepare_video_reoffer
// adds its video line, apply_video_reanswer reads the reply and video_reestablished reports the
// outcome. Both directions use the starting state; video_offer_received_ tells them apart, being
// true only while the phone's offer waits.
#define LEG_LOG(...) HAL_LOG_IF(HAL_TRACE_GENERAL, get_log().log(get_log_tag(), __VA_ARGS__))
#define LEG_EVENT(...) HAL_LOG_IF(HAL_TRACE_EVENT, get_log().log_event(get_log_tag(), __VA_ARGS__))
#define LEG_WARN(...) get_log().log_warning(get_log_tag(), __VA_ARGS__)

namespace {

// The video line of a description that offers or takes video: a line at
// port 0 refuses it.
const sdp_media_description_t* live_video(const sdp_session_t& sdp) {
  const sdp_media_description_t* video = sdp.get_media_description(SDP_MEDIA_VIDEO);
  return video != nullptr && video->get_port() != 0 ? video : nullptr;
}

// Takes null as well as a description without formats. Both give the empty format, which later
// makes prepare_video_reanswer and prepare_video_reoffer return false instead of writing a video
// line.
const payload_format_t& first_format(const sdp_media_description_t* video) {
  return video != nullptr && video->get_media_formats().count() > 0 ? video->get_media_formats()[0]
                                                                     : payload_format_t::empty();
}

// A copy that stands alone: the address is the line's or its session's.
std::unique_ptr<sdp_media_description_t> detached_copy(const sdp_media_description_t& video) {
  // The null owner cuts the copy loose from remote_sdp, which may be cleaned up or decoded anew
  // while the copy waits in a deferred call.
  auto copy = std::make_unique<sdp_media_description_t>(nullptr, video.get_type(), video.get_media_name().c_str());
  copy->set_protocol(video.get_protocol());
  copy->set_port(video.get_port());
  copy->set_media_formats(video.get_media_formats());
  copy->set_connection(video.get_address());
  copy->set_direction(video.get_direction());
  return copy;
}

const char16_t* name_of(comm_base_trunk_t* trunk) { return trunk != nullptr ? trunk->get_name() : u"(null)"; }

}  // namespace

const char* sip_call_session_t::get_video_state_name(uint32_t state) {
  switch (state) {
    case video_state_idle_e: return "video_state_idle_e";
    case video_state_starting_e: return "video_state_starting_e";
    case video_state_connected_e: return "video_state_connected_e";
    case video_state_stopping_e: return "video_state_stopping_e";
    default: return "video_state_invalid_e";
  }
}

bool sip_call_session_t::owner_is_public() const {
  return (owner_trunk_->get_flags() & sip_trunk_t::FLAG_PUBLIC) != 0;
}

bool sip_call_session_t::create_video_session() {
  in_addr address{};
  address.s_addr = profile_.local_address;
  return video_session_.create(address, this, this);
}

// Ends in idle whatever the state was, and clears the mark of a waiting offer. A caller that wants
// another state must store it after this call.
void sip_call_session_t::destroy_video() {
  // A call that never had video has nothing to take down (a new session is
  // bound to nothing).
  if (video_session_.get_state() != rtp_video_state_new_e) {
    // What the video carried, for the operator (no media itself is logged).
    const media_stream_counters_t counters = video_session_.get_stream().get_counters();
    // The counters are read and logged before the teardown below.
    LEG_LOG(u"stop video session : rtp received:%I64u sent:%I64u refused:%I64u", counters.received, counters.sent,
            counters.refused);
    video_session_.stop();
    video_session_.unbind_peer();
    video_session_.destroy();
  }
  video_state_.store(video_state_idle_e, std::memory_order_release);
  video_offer_received_ = false;
}

// ------------------------------------------------------------ the bound trunk's requests

bool sip_call_session_t::start_video_session(comm_base_trunk_t* from, const sdp_media_description_t* video) {
  LEG_LOG(u"start video session : from %s", name_of(from));
  if (video == nullptr) {
    LEG_WARN(u"start video session : failed : no video description");
    return false;
  }
  // The deferred call carries only an integer, so ownership leaves the smart pointer here and is
  // taken up again in handle_video_call. If posting fails, nobody else will free the copy, hence
  // the delete.
  sdp_media_description_t* copy = detached_copy(*video).release();
  // The asking trunk goes as a handle: it is looked up again before use.
  if (!async_call(ASYNC_VIDEO_START, reinterpret_cast<uintptr_t>(copy), from)) {
    delete copy;
    return false;
  }
  // True means only that the request is queued. A refusal found later reaches the asking trunk
  // through video_session_rejected.
  return true;
}

// The asker decides the path. Another trunk gets a posted request, and only if video is started;
// null or the leg itself takes the streams down at once, under the lock.
void sip_call_session_t::stop_video_session(comm_base_trunk_t* from) {
  if (from != nullptr && from != this) {
    LEG_LOG(u"stop video session : unbinding from %s", name_of(from));
    if (video_session_.is_started()) async_call(ASYNC_VIDEO_STOP, 0, nullptr);
    return;
  }
  critical_guard_t hold(get_lock(), "sip_call_session_t::stop_video_session");
  LEG_LOG(u"stop video session : stop streams...");
  destroy_video();
}

void sip_call_session_t::video_session_accepted(comm_base_trunk_t* from, const sdp_media_description_t* video) {
  LEG_LOG(u"video session accepted : from %s", name_of(from));
  // A missing description is still posted, as 0. The handler then sets an empty local format, so
  // the answer goes out without a video line.
  sdp_media_description_t* copy = video != nullptr ? detached_copy(*video).release() : nullptr;
  if (!async_call(ASYNC_VIDEO_ANSWERED, reinterpret_cast<uintptr_t>(copy), nullptr)) delete copy;
}

void sip_call_session_t::video_session_rejected(comm_base_trunk_t* from, int code) {
  LEG_LOG(u"video session rejected : from %s", name_of(from));
  // The code goes through uint32_t so that a negative value is not sign-extended into a wider
  // uintptr_t. The handler does not read it: the phone just gets the refusal made by
  // AnswerReinvite(false).
  async_call(ASYNC_VIDEO_REJECTED, static_cast<uintptr_t>(static_cast<uint32_t>(code)), nullptr);
}

media_stream_t* sip_call_session_t::get_video_stream() { return &video_session_.get_stream(); }

// Hands out a copy because remote_sdp may change once the lock is let go. The result is null when
// the phone's description has no video or has it at port 0.
std::unique_ptr<sdp_media_description_t> sip_call_session_t::get_video_offer() {
  critical_guard_t hold(get_lock(), "sip_call_session_t::get_video_offer");
  const sdp_media_description_t* video = live_video(remote_sdp);
  return video != nullptr ? detached_copy(*video) : nullptr;
}

// ------------------------------------------------------------ deferred calls

void sip_call_session_t::handle_video_call(uint16_t code, uintptr_t param, void* data) {
  switch (code) {
    case ASYNC_VIDEO_START: {
      // Owns the posted copy again, so it is freed on leaving this case even when the handler
      // ignores the request.
      std::unique_ptr<sdp_media_description_t> video(reinterpret_cast<sdp_media_description_t*>(param));
      // The asking trunk stays a plain number here, since it may have gone while the call was
      // queued; tell_video_rejected turns it back into a pointer through check_reference.
      async_video_session_start(video.get(), reinterpret_cast<uintptr_t>(data));
      break;
    }
    case ASYNC_VIDEO_STOP: async_video_session_stop(); break;
    case ASYNC_VIDEO_CANCEL: async_video_session_cancel(); break;
    case ASYNC_VIDEO_ANSWERED: {
      std::unique_ptr<sdp_media_description_t> video(reinterpret_cast<sdp_media_description_t*>(param));
      async_video_session_answered(video.get());
      break;
    }
    case ASYNC_VIDEO_REJECTED: async_video_session_rejected(); break;
    default: break;
  }
}

void sip_call_session_t::tell_video_rejected(uintptr_t from, int code) {
  comm_base_trunk_t* trunk = comm_base_trunk_t::check_reference(from);
  // Null means the asking trunk no longer exists, so there is nobody to tell. Otherwise the
  // reference must be given back after the call below.
  if (trunk == nullptr) return;
  trunk->video_session_rejected(owner_trunk_, code);
  trunk->release_reference();
}

void sip_call_session_t::async_video_session_start(const sdp_media_description_t* video, uintptr_t from) {
  LEG_EVENT(u"async : start video session : state:%S...", get_video_state_name(get_video_state()));
  CallSession* session = nullptr;
  {
    critical_guard_t hold(get_lock(), "sip_call_session_t::async_video_session_start");
    // A start needs an idle leg with a dialog. A second request that arrives while the first is
    // still starting falls to the else branch and is refused with 488, leaving the first alone.
    if (get_video_state() == video_state_idle_e && session_ != nullptr) {
      // This single format, the first in the asking side's list, is what prepare_video_reoffer
      // will offer to the phone.
      video_session_.local_format = first_format(video);
      reinvite_audio_format.assign(current_audio_format());
      video_state_.store(video_state_starting_e, std::memory_order_release);
      // False marks the re-INVITE as our own, which keeps the answered, rejected and cancel
      // handlers from trying to answer it.
      video_offer_received_ = false;
      session = session_;
      // Holds the session for the send below, since session_ may be replaced or released once the
      // lock is free.
      session->AddRef();
    } else {
      LEG_WARN(u"async : start video session : ignored : invalid state");
    }
  }
  // The trunk that asked may hold its own phone's re-INVITE for our answer.
  if (session == nullptr) {
    // 488 is SIP's Not Acceptable Here.
    tell_video_rejected(from, 488);
    return;
  }
  // The dialog builds the offer under our lock on its own: we let go first.
  const bool sent = session->SendReinvite() != 0;
  session->Release();
  if (sent) {
    LEG_LOG(u"async : start video session : reinvite sent : state:%S", get_video_state_name(get_video_state()));
    return;
  }
  {
    critical_guard_t hold(get_lock(), "sip_call_session_t::async_video_session_start");
    // The state is tested again because the lock was free during the send. Video is taken down
    // only if this start is still pending, not if it has moved on or a phone's offer has taken its
    // place.
    if (get_video_state() == video_state_starting_e && !video_offer_received_) destroy_video();
  }
  LEG_WARN(u"async : start video session : failed : reinvite not sent");
  tell_video_rejected(from, 488);
}

void sip_call_session_t::async_video_session_stop() {
  LEG_EVENT(u"async : stop video session : state:%S...", get_video_state_name(get_video_state()));
  critical_guard_t hold(get_lock(), "sip_call_session_t::async_video_session_stop");
  if (get_video_state() == video_state_idle_e) {
    LEG_WARN(u"async : stop video session : ignored : invalid state or call session");
    return;
  }
  video_state_.store(video_state_stopping_e, std::memory_order_release);
}

// Refuses the phone's waiting re-INVITE after apply_video_reoffer could not hand it to the bound
// trunk. Being deferred, the refusal does not run inside the handling of the offer itself.
void sip_call_session_t::async_video_session_cancel() {
  LEG_EVENT(u"async : cancel video session : state:%S...", get_video_state_name(get_video_state()));
  if (owner_is_public()) {
    LEG_LOG(u"async : cancel video session : trunk is public -- ignored");
    return;
  }
  CallSession* session = nullptr;
  {
    critical_guard_t hold(get_lock(), "sip_call_session_t::async_video_session_cancel");
    if (get_video_state() == video_state_starting_e && video_offer_received_ && session_ != nullptr) {
      video_state_.store(video_state_stopping_e, std::memory_order_release);
      // Cleared under the same lock as the test, so the waiting re-INVITE is answered once: an
      // answer or rejection that arrives later finds no offer and stops.
      video_offer_received_ = false;
      session = session_;
      session->AddRef();
    } else {
      LEG_WARN(u"async : cancel video session : ignored : invalid state or call session");
    }
  }
  if (session == nullptr) return;
  session->AnswerReinvite(false);
  session->Release();
  LEG_LOG(u"async : cancel video session : answer sent : state:%S", get_video_state_name(get_video_state()));
}

void sip_call_session_t::async_video_session_answered(const sdp_media_description_t* video) {
  LEG_EVENT(u"async : video session answered : state:%S...", get_video_state_name(get_video_state()));
  comm_base_trunk_t* peer = owner_trunk_->get_peer();
  // Looked up before our lock: the bound trunk takes its own.
  media_stream_t* peer_stream = peer != nullptr ? peer->get_video_stream() : nullptr;
  const bool is_public = owner_is_public();
  CallSession* session = nullptr;
  {
    critical_guard_t hold(get_lock(), "sip_call_session_t::async_video_session_answered");
    if (!is_public) {
      // Only the phone's re-INVITE waits for this answer; while our own is
      // under way there is nothing to answer.
      if (get_video_state() != video_state_starting_e || !video_offer_received_ || session_ == nullptr) {
        LEG_WARN(u"async : video session answered : failed : invalid state ot call session");
        return;
      }
      // Must come before AnswerReinvite(true). On a leg that is not public, prepare_video_reanswer
      // returns false in any other state, and the 200 would then carry no video.
      video_state_.store(video_state_connected_e, std::memory_order_release);
      video_offer_received_ = false;
      // Also needed before the answer is built, as it is the one format the video line will name.
      video_session_.local_format = first_format(video);
      session = session_;
      session->AddRef();
    } else if (peer != nullptr) {
      video_state_.store(video_state_connected_e, std::memory_order_release);
      video_session_.local_format = first_format(video);
    }
  }
  if (session != nullptr) {
    // The 200 is built by prepare_sdp_reanswer, which sets the stream up.
    session->AnswerReinvite(true);
    session->Release();
  }
  // Locked anew after the answer went out. The call may have ended its video meanwhile, and then
  // the state is no longer connected and nothing is started.
  critical_guard_t hold(get_lock(), "sip_call_session_t::async_video_session_answered");
  if (peer == nullptr || get_video_state() != video_state_connected_e) {
    LEG_WARN(u"async : video session answered : failed : binding peer is null!");
    return;
  }
  // The peer's stream is bound before the start, so the session does not run without a
  // destination.
  video_session_.bind_peer(peer_stream);
  video_session_.start();
  LEG_LOG(u"async : video session answered : started");
}

void sip_call_session_t::async_video_session_rejected() {
  LEG_EVENT(u"async : video session rejected : state:%S...", get_video_state_name(get_video_state()));
  if (owner_is_public()) return;
  CallSession* session = nullptr;
  {
    critical_guard_t hold(get_lock(), "sip_call_session_t::async_video_session_rejected");
    if (get_video_state() != video_state_starting_e || !video_offer_received_ || session_ == nullptr) {
      LEG_WARN(u"async : video session rejected : failed : invalid state ot call session");
      return;
    }
    destroy_video();
    // Stored after destroy_video, which sets idle; in the other order the stopping state would be
    // overwritten at once.
    video_state_.store(video_state_stopping_e, std::memory_order_release);
    session = session_;
    session->AddRef();
  }
  session->AnswerReinvite(false);
  session->Release();
}

// ------------------------------------------------------------ the dialog's handlers

reinvite_response_t sip_call_session_t::check_video_reinvite() {
  // Reset at each re-INVITE, so that a mark left by an earlier one cannot let apply_video_reoffer
  // hand on an offer nobody is waiting for. This method therefore has to run before
  // apply_video_reoffer.
  video_reoffer_waits_ = false;
  // With no bound trunk there is no other phone to ask, so the re-INVITE is answered without
  // waiting.
  if (owner_trunk_->get_peer() == nullptr) return reinvite_response_ok_e;
  const bool offered = live_video(remote_sdp) != nullptr;
  switch (get_video_state()) {
    case video_state_idle_e:
      if (!offered) return reinvite_response_ok_e;
      // The answer waits for the bound trunk's phone.
      video_reoffer_waits_ = true;
      // The dialog holds the answer back until one of the deferred handlers calls AnswerReinvite
      // with true or false.
      return reinvite_response_wait_e;
    // An offer with no video line, or one at port 0, ends running video. Passing this as the asker
    // picks the immediate path of stop_video_session, so the state is already idle when the answer
    // is built.
    case video_state_connected_e:
      // Video that goes on is answered at once with the running stream.
      if (!offered) stop_video_session(this);
      return reinvite_response_ok_e;
    default: return reinvite_response_ok_e;
  }
}

// Takes the final response to a re-INVITE this leg sent and tells the bound trunk how its video
// request ended. It relies on the state that apply_video_reanswer left while reading the
// description of a 200.
void sip_call_session_t::video_reestablished(const SIPMessage& response) {
  comm_base_trunk_t* peer = owner_trunk_->get_peer();
  const uint32_t state = get_video_state();
  if (response.GetStatusCode() == 200) {
    // An accepted re-INVITE that had nothing to do with video, such as a hold on an audio call,
    // ends here.
    if (state == video_state_idle_e) {
      LEG_WARN(u"call session reestablished : ignoring : invalid state idle");
      return;
    }
    if (peer == nullptr) {
      LEG_WARN(u"call session reestablished : ignoring : peer is null!");
      destroy_video();
      return;
    }
    // Reached after a fresh start, and also when a later re-INVITE, such as a hold, succeeds while
    // video runs.
    if (state == video_state_connected_e) {
      LEG_LOG(u"call session reestablished : send reinvite answer to peer!");
      peer->video_session_accepted(owner_trunk_, remote_sdp.get_media_description(SDP_MEDIA_VIDEO));
      video_session_.bind_peer(peer->get_video_stream());
      video_session_.start();
      return;
    }
    // The phone said 200 but took no video: the state is stopping if it refused the line, or still
    // starting if its answer had no video line at all. The bound trunk is told 488, since the 200
    // would read as success.
    LEG_LOG(u"call session reestablished : invalid state %S!", get_video_state_name(state));
    peer->video_session_rejected(owner_trunk_, 488);
    destroy_video();
    return;
  }
  // The re-INVITE failed. In idle it was about audio alone; otherwise the bound trunk gets the
  // phone's own status code, so a 603 here is a 603 there.
  if (state == video_state_idle_e) return;
  if (peer != nullptr) peer->video_session_rejected(owner_trunk_, static_cast<int>(response.GetStatusCode()));
  destroy_video();
}

// ------------------------------------------------------------ SDP of re-INVITEs

bool sip_call_session_t::apply_video_reoffer() {
  LEG_LOG(u"apply video reoffer...");
  const sdp_media_description_t* video = live_video(remote_sdp);
  if (video == nullptr) {
    LEG_LOG(u"apply video reoffer : done : no video description in SDP");
    return false;
  }
  // Video that already runs only follows the phone to its new address and port. The formats, the
  // state and the bound trunk are left alone.
  if (get_video_state() == video_state_connected_e) {
    video_session_.update_remote_address(video->get_address(), video->get_port());
    LEG_LOG(u"apply video reoffer : done");
    return true;
  }
  comm_base_trunk_t* peer = owner_trunk_->get_peer();
  if (peer != nullptr) {
    // Only a re-INVITE that waits can be answered by the bound trunk.
    if (!video_reoffer_waits_ || get_video_state() != video_state_idle_e) {
      LEG_LOG(u"apply video reoffer : done : no video session defined or peer not binded!");
      return false;
    }
    // Used up here, so one waiting re-INVITE leads to one request to the bound trunk.
    video_reoffer_waits_ = false;
    // The state and the flag are set before the peer is asked, because its answer comes as a
    // deferred call that is dropped unless it finds both.
    video_state_.store(video_state_starting_e, std::memory_order_release);
    video_offer_received_ = true;
    if (!peer->start_video_session(owner_trunk_, video)) {
      // The state stays at starting with the offer still marked as received, because
      // async_video_session_cancel refuses the re-INVITE only when it finds them so. Calling
      // destroy_video here would leave the phone without an answer.
      LEG_WARN(u"apply video reoffer : video session not started!");
      // 1003 refuses the re-INVITE that waits.
      async_call(ASYNC_VIDEO_CANCEL, 0, nullptr);
      return false;
    }
    video_session_.update_remote_address(video->get_address(), video->get_port());
    LEG_LOG(u"apply video reoffer : done");
    return true;
  }
  // A public trunk with no peer answers for itself. The phone's first format is taken for both
  // directions, so an offer of two formats is answered with the first one alone.
  if (owner_is_public()) {
    LEG_LOG(u"apply video reoffer : trunk is public -- ");
    video_state_.store(video_state_starting_e, std::memory_order_release);
    create_video_session();
    video_session_.update_remote_address(video->get_address(), video->get_port());
    video_session_.remote_format = first_format(video);
    video_session_.local_format = first_format(video);
    LEG_LOG(u"apply video reoffer : done");
    return true;
  }
  LEG_LOG(u"apply video reoffer : call is not commutated and trunk is not public!");
  LEG_LOG(u"apply video reoffer : done : no video session defined or peer not binded!");
  return false;
}

bool sip_call_session_t::prepare_video_reanswer() {
  LEG_LOG(u"prepare video reanswer...");
  const sdp_media_description_t* offer = live_video(remote_sdp);
  if (offer == nullptr) {
    LEG_LOG(u"prepare video reanswer : remote description has no video...");
    return false;
  }
  // A leg that is not public opens its RTP here, once the bound trunk has accepted and the state
  // is connected. A public leg had its session created in apply_video_reoffer and may still be in
  // starting.
  if (!owner_is_public()) {
    if (get_video_state() != video_state_connected_e) return false;
    if (!create_video_session()) {
      LEG_WARN(u"prepare video reanswer : failed -- RTP video stream error!");
      return false;
    }
  }
  if (video_session_.local_format.is_empty()) return false;
  // A video line already in local_sdp is reused, so the answer does not get a second one. A new
  // line copies the offer's transport protocol.
  sdp_media_description_t* media = local_sdp.get_media_description(SDP_MEDIA_VIDEO);
  if (media == nullptr) {
    auto made = std::make_unique<sdp_media_description_t>(&local_sdp, SDP_MEDIA_VIDEO);
    made->set_protocol(offer->get_protocol());
    media = local_sdp.add_media_description(std::move(made));
    if (media == nullptr) return false;
  }
  media->set_port(video_session_.get_local_port());
  // Emptied first, so that a reused line names only the format chosen for this answer and none
  // from an earlier one.
  media->set_media_formats(payload_set_t());
  media->add_media_format(video_session_.local_format);
  media->set_direction(SDP_DIRECTION_SENDRECV);
  return true;
}

bool sip_call_session_t::prepare_video_reoffer(bool) {
  // Running video stays in every later offer of the call: a hold changes
  // the audio alone.
  const uint32_t state = get_video_state();
  // In idle or stopping the offer goes out without a video line, and false here is the ordinary
  // result for an audio call.
  if (state != video_state_starting_e && state != video_state_connected_e) {
    LEG_LOG(u"prepare video reoffer : failed : invalid state");
    return false;
  }
  LEG_LOG(u"prepare video reoffer : create description!");
  // Has to succeed before the line is written, as the port put into it is the session's own. On
  // failure nothing has been added to local_sdp.
  if (!create_video_session()) {
    LEG_WARN(u"prepare video reoffer : failed : RTP video stream error!");
    return false;
  }
  if (video_session_.local_format.is_empty()) return false;
  auto media = std::make_unique<sdp_media_description_t>(&local_sdp, SDP_MEDIA_VIDEO);
  media->set_port(video_session_.get_local_port());
  media->add_media_format(video_session_.local_format);
  media->set_direction(SDP_DIRECTION_SENDRECV);
  if (local_sdp.add_media_description(std::move(media)) == nullptr) return false;
  LEG_LOG(u"prepare video reoffer : done : state:%S", get_video_state_name(state));
  return true;
}

bool sip_call_session_t::apply_video_reanswer() {
  LEG_LOG(u"apply video reanswer...");
  // Read without live_video, because a line at port 0 must be seen here: it is a refusal and is
  // handled below, while a missing line returns with the state still at starting.
  const sdp_media_description_t* answer = remote_sdp.get_media_description(SDP_MEDIA_VIDEO);
  const sdp_media_description_t* offer = local_sdp.get_media_description(SDP_MEDIA_VIDEO);
  if (answer == nullptr || offer == nullptr) {
    LEG_LOG(u"apply video reanswer : done : no video description");
    return false;
  }
  // Video offered again while it runs is in connected, so its answer stops here and the running
  // stream keeps its formats and address.
  if (get_video_state() != video_state_starting_e) {
    LEG_LOG(u"apply video reanswer : invalid state %S", get_video_state_name(get_video_state()));
    return false;
  }
  LEG_LOG(u"apply video reanswer : video session present");
  const payload_set_t& answered = answer->get_media_formats();
  const payload_set_t& offered = offer->get_media_formats();
  for (int i = 0; i < answered.count(); ++i)
    LEG_LOG(u"apply video reanswer : remote video %S(%d)", answered[i].name().c_str(), answered[i].payload_type());
  for (int i = 0; i < offered.count(); ++i)
    LEG_LOG(u"apply video reanswer : local video %S(%d)", offered[i].name().c_str(), offered[i].payload_type());
  payload_set_t common;
  // A line answered at port 0 refuses video whatever format it names.
  if (answer->get_port() == 0 || payload_set_t::intersect(answered, offered, common) == 0) {
    LEG_LOG(u"apply video reanswer : NO video compatible format present");
    // Taken down step by step and not through destroy_video, which would set idle. In idle
    // video_reestablished returns early, and the bound trunk would never hear that its request was
    // refused.
    video_session_.stop();
    video_session_.unbind_peer();
    video_session_.destroy();
    // The bound trunk hears of it when the re-INVITE is through.
    video_state_.store(video_state_stopping_e, std::memory_order_release);
    return false;
  }
  // Each side's entry is looked up by name because the two may number the same format differently.
  // If we offered H264 as 99 and the phone answered H264 as 97, remote_format holds 97 and
  // local_format holds 99.
  const std::string& name = common[0].name();
  video_session_.remote_format = answered[answered.find(name)];
  video_session_.local_format = offered[offered.find(name)];
  video_session_.update_remote_address(answer->get_address(), answer->get_port());
  // This is the state video_reestablished looks for before it reports success to the bound trunk
  // and starts the stream.
  video_state_.store(video_state_connected_e, std::memory_order_release);
  LEG_LOG(u"apply video reanser : done");
  return true;
}
