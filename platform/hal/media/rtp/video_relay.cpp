// The video half of media_stream_rtp_t: relaying frames of the same codec
// and passing RTCP feedback back to the stream that relays to this one.
#include <cstring>

#include "media_stream_rtp.h"
#include "rtp_packet.h"

namespace {

bool remote_known(in_addr address, uint16_t port) {
  return port != 0 && address.s_addr != htonl(INADDR_ANY) && address.s_addr != htonl(INADDR_NONE);
}

}  // namespace

// Under lock_, started, with a send format and a remote address: a received
// frame of the send codec goes out at once (video is not paced), keeping its
// payload and marker.
bool media_stream_rtp_t::send_video_locked(const media_frame_t& frame, const format_key_t& tx) {
  uint8_t packet[RTP_MAX_PACKET + srtp_session_t::MAX_TRAILER];
  if (!frame.received || frame.codec != tx.codec || frame.length > RTP_MAX_PACKET - RTP_HEADER_SIZE) return false;
  video_.follow(frame.ssrc, frame.sequence, frame.timestamp, sequence_, timestamp_);
  uint16_t sequence = video_.our_sequence(frame.sequence);
  uint32_t timestamp = video_.our_timestamp(frame.timestamp);
  rtp_write_header(packet, frame.marker, tx.payload_type, sequence, timestamp, ssrc_);
  if (frame.length) memcpy(packet + RTP_HEADER_SIZE, frame.data, frame.length);
  // The sequence and timestamp stay at the newest sent, whatever order the
  // source's packets come in.
  uint16_t next = sequence_;
  sequence_ = sequence;
  bool sent = send_packet_locked(packet, RTP_HEADER_SIZE + frame.length);
  if (static_cast<int16_t>(next - sequence_) > 0) sequence_ = next;
  if (!sent) return false;
  if (static_cast<int32_t>(timestamp - timestamp_) > 0) timestamp_ = timestamp;
  firstPacket_ = false;
  octetsSent_ += static_cast<uint32_t>(frame.length);
  return true;
}

// Under lock_, after a sound RTCP packet: the feedback about this stream's
// video, put onto the source's SSRC and numbers for relay_feedback.
void media_stream_rtp_t::take_feedback_locked(const uint8_t* data, size_t length) {
  feedback_.clear();
  rtcp_feedback_parse(data, length, &feedback_);
  size_t kept = 0;
  for (rtcp_feedback_t& request : feedback_) {
    // About another stream, or nothing relayed yet that it could be about.
    if (request.media_ssrc != ssrc_ || !video_.relaying) continue;
    request.media_ssrc = video_.source_ssrc;
    if (request.kind == RTCP_FEEDBACK_NACK) request.lost = video_.source_sequence(request.lost);
    feedback_[kept++] = request;
  }
  feedback_.resize(kept);
  feedbackReceived_.fetch_add(kept, std::memory_order_relaxed);
}

// On the receive thread after handle_rtcp, without the stream lock.
void media_stream_rtp_t::relay_feedback() {
  std::vector<rtcp_feedback_t> requests;
  {
    critical_guard_t guard(lock_, "media_stream_rtp_t::relay_feedback");
    if (feedback_.empty()) return;
    requests.swap(feedback_);
  }
  feedback_to_sources(requests);
}

void media_stream_rtp_t::deliver_feedback(const std::vector<rtcp_feedback_t>& requests) {
  if (requests.empty()) return;
  std::vector<rtcp_feedback_t> ours(requests);
  critical_guard_t guard(lock_, "media_stream_rtp_t::deliver_feedback");
  if (!rtp_.is_valid() || !remote_known(remoteAddress_, remotePort_)) return;
  for (rtcp_feedback_t& request : ours)
    if (request.kind == RTCP_FEEDBACK_FIR) request.fir_sequence = video_.fir_sequence(request.fir_sequence);
  std::vector<uint8_t> packet(rtcp_feedback_size(ours) + srtp_session_t::MAX_TRAILER);
  size_t length = rtcp_feedback_write(packet.data(), ssrc_, cname_.c_str(), ours);
  // With DTLS nothing goes out in the clear, as for the reports.
  if (dtls.is_required() && !srtp_.has_outbound()) return;
  if (srtp_.has_outbound() && !srtp_.protect_rtcp(packet.data(), &length)) return;
  uint16_t port = rtcpMux_ ? remotePort_ : static_cast<uint16_t>(remotePort_ + 1);
  net_socket_t& socket = rtcpMux_ ? rtp_ : rtcp_;
  if (socket.send_to(packet.data(), static_cast<int>(length), remoteAddress_, port) < 0) return;
  rtcpSent_.fetch_add(1, std::memory_order_relaxed);
  feedbackSent_.fetch_add(ours.size(), std::memory_order_relaxed);
}
