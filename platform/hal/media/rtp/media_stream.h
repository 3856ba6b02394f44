// Media streams and their filters.
//
// A stream takes media in (from the network, or from a generator) and hands
// it to its bound peer, which sends it out: A.bind_peer(B) makes B send what
// A takes in. Binding goes one way; two calls joined by the host bind each
// stream to the other. An unbound stream's peer is Null, which drops
// everything.
//
// Filters watch or change media on the way: receive filters see what the
// stream took in (DTMF detectors), send filters see what it is about to send
// and may hold it back or put their own packets in its place (DTMF senders,
// paced by the stream's clock ticks).
//
// Threads: media is delivered on the receive-loop threads and the media-clock
// thread; bind, unbind, filter changes, start and stop come from host
// threads. A stream's route guard is held shared while media goes through
// its filters, and exclusively to change them; media on its way to the peer
// is counted as in flight, and a change of peer waits until none is. So once
// unbind_peer or a filter removal returns, nothing of the old route runs any
// more. No stream holds its guard while it hands media to another stream,
// and no lock of a stream is held while it calls a handler.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <vector>

#include "critical_watch.h"
#include "hal_log.h"
#include "hal_memory.h"
#include "media_codec.h"
#include "payload_format.h"
#include "rtcp_feedback.h"

class media_stream_t;

// Signal kinds of media_stream_ctrl_signal.
enum media_stream_signal_t : int {
  MEDIA_SIGNAL_REMOTE_LATCHED = 1,  // value: remote port; text: remote address
};

class media_stream_control_handler_t {
 public:
  virtual ~media_stream_control_handler_t() = default;
  virtual void media_stream_ctrl_signal(media_stream_t* stream, int kind, uint32_t value, const char* text) = 0;
  virtual void media_stream_ctrl_stopped(media_stream_t* stream) = 0;
  virtual void media_stream_ctrl_error(media_stream_t* stream, int code, const char* text) = 0;
};

// Receives each digit a receive filter detected, once per digit, on a media
// thread: the handler must not wait there.
class dtmf_event_handler_t {
 public:
  virtual ~dtmf_event_handler_t() = default;
  virtual void dtmf_event_detected(media_stream_t* stream, char digit, uint32_t duration_ms) = 0;
};

class media_filter_t {
 public:
  static void* operator new(size_t size) { return RC_Malloc(size, __FILE__, __LINE__, RC_ALLOC_OBJECT); }
  static void operator delete(void* ptr) { RC_Free(ptr, RC_FREE_OBJECT); }

  media_filter_t();
  virtual ~media_filter_t();
  media_filter_t(const media_filter_t&) = delete;
  media_filter_t& operator=(const media_filter_t&) = delete;

  // A frame on its way; false holds it back (a send filter sending a tone in
  // its place, a receive filter that consumed a DTMF event).
  virtual bool filter_frame(media_stream_t& stream, const media_frame_t& frame) = 0;
  // A 20 ms clock step of a send filter's stream.
  virtual void filter_tick(media_stream_t&) {}
  // The payload type a receive filter takes in place of the stream's own
  // formats (RFC 4733 events), or -1.
  virtual int taken_payload_type() const { return -1; }
};

class media_stream_t {
 public:
  static void* operator new(size_t size) { return RC_Malloc(size, __FILE__, __LINE__, RC_ALLOC_OBJECT); }
  static void operator delete(void* ptr) { RC_Free(ptr, RC_FREE_OBJECT); }

  // The peer of every unbound stream: it takes and drops media.
  static media_stream_t& Null;

  explicit media_stream_t(log_utf8_t& log);
  virtual ~media_stream_t();
  media_stream_t(const media_stream_t&) = delete;
  media_stream_t& operator=(const media_stream_t&) = delete;

  void set_control_handler(media_stream_control_handler_t* handler, const char* name);
  media_stream_control_handler_t* get_control_handler() const { return handler_; }
  const std::string& get_name() const { return name_; }

  // What this stream sends, and the packet time (ms).
  virtual void set_tx_format(const payload_format_t& format, uint32_t ms);
  payload_format_t get_tx_format() const;
  uint32_t get_tx_packet_ms() const { return txPacketMs_.load(std::memory_order_relaxed); }
  // What the media path reads per packet, without copying the formats:
  // payload type (-1 for none), codec and clock rate.
  struct format_key_t {
    int payload_type = -1;
    media_codec_t codec = MEDIA_CODEC_OTHER;
    uint32_t rate = 0;
  };
  format_key_t get_tx_key() const;
  format_key_t get_rx_key() const;
  // What the peer sends this stream (besides its send format).
  virtual void set_rx_format(const payload_format_t& format);
  payload_format_t get_rx_format() const;

  // Direction as in SDP: 0 inactive, 1 receive only, 2 send only, 3 both.
  void set_direction(uint32_t direction) { direction_.store(direction & 3u, std::memory_order_relaxed); }
  uint32_t get_direction() const { return direction_.load(std::memory_order_relaxed); }
  bool may_send() const { return (get_direction() & 2u) != 0; }
  bool may_receive() const { return (get_direction() & 1u) != 0; }

  // peer sends what this stream takes in. False for a null peer, itself or
  // a stream that is being closed.
  bool bind_peer(media_stream_t* peer);
  void unbind_peer();
  media_stream_t* get_peer() const { return peer_.load(std::memory_order_acquire); }
  bool has_peer() const { return get_peer() != &Null; }
  // The stream of a sub-call (a conference leg, a recorder) that also gets
  // what this stream takes in; null clears it.
  bool bind_sublink(media_stream_t* sublink);
  media_stream_t* get_sublink() const { return sublink_.load(std::memory_order_acquire); }

  // Started: what comes in goes to the peer, what the peer gives is sent.
  virtual bool start_stream();
  virtual void stop_stream();
  bool is_started() const { return started_.load(std::memory_order_acquire); }

  // owned: the stream deletes the filter when it is removed or the stream
  // closes. Adding a filter that is there already changes nothing.
  void rx_filter_add(media_filter_t* filter, bool owned);
  void tx_filter_add(media_filter_t* filter, bool owned);
  void rx_filter_remove(media_filter_t* filter);
  void tx_filter_remove(media_filter_t* filter);

  // Takes the stream out of every binding and drops its filters; idempotent.
  virtual void close();

  // The peer hands this stream a frame to send.
  virtual void deliver(const media_frame_t& frame) = 0;
  // The stream this one relays to hands it feedback its receiver sent, about
  // the media this stream takes in: a stream with a far end sends it there.
  virtual void deliver_feedback(const std::vector<rtcp_feedback_t>&) {}

  log_utf8_t& log() const { return log_; }

 protected:
  struct null_tag_t {};
  media_stream_t(log_utf8_t& log, null_tag_t);

  // Runs the receive filters and passes what they let through to the peer
  // and the sublink (when started). Call with no lock of this stream held.
  void take_in(const media_frame_t& frame);
  // Runs the send filters; false when one of them held the frame back.
  bool filter_outgoing(const media_frame_t& frame);
  // Hands feedback about what this stream sends to every stream whose peer
  // it is. Call with no lock of this stream held.
  void feedback_to_sources(const std::vector<rtcp_feedback_t>& requests);
  // One clock step for the send filters.
  void tick_tx_filters();
  bool has_tx_filters();
  // A receive filter takes this payload type.
  bool rx_filter_takes(int payload_type);

  log_utf8_t& log_;
  mutable critical_watch_t lock_{"media_stream_t::lock"};  // formats, names, state of the derived streams

 private:
  struct filter_entry_t {
    media_filter_t* filter;
    bool owned;
  };
  void filter_add(std::vector<filter_entry_t>& list, media_filter_t* filter, bool owned);
  void filter_remove(std::vector<filter_entry_t>& list, media_filter_t* filter);
  void add_source(media_stream_t* source);
  void remove_source(media_stream_t* source);
  void unbind_if(media_stream_t* peer);
  // After a change of peer or sublink: until no delivery to the old one runs.
  void wait_deliveries();
  static media_stream_t* make_null();

  const bool counted_;
  media_stream_control_handler_t* handler_ = nullptr;
  std::string name_;
  payload_format_t txFormat_;
  payload_format_t rxFormat_;
  format_key_t txKey_;
  format_key_t rxKey_;
  std::atomic<uint32_t> txPacketMs_{20};
  std::atomic<uint32_t> direction_{3};
  std::atomic<bool> started_{false};
  std::atomic<bool> closing_{false};

  std::shared_mutex route_;  // shared while media goes through filters and to the peer
  std::atomic<media_stream_t*> peer_;
  std::atomic<media_stream_t*> sublink_{nullptr};
  std::atomic<int> inflight_{0};  // deliveries to the peer or sublink under way
  std::mutex inflightMutex_;      // with inflightIdle_; taken alone
  std::condition_variable inflightIdle_;
  std::vector<filter_entry_t> rxFilters_;
  std::vector<filter_entry_t> txFilters_;

  std::mutex sourcesMutex_;  // streams bound to this one; a source takes its stream lock under it, nothing else
  std::vector<media_stream_t*> sources_;
};

// The stream shown while nothing provides media: takes everything, sends
// nothing.
class null_stream_t : public media_stream_t {
 public:
  explicit null_stream_t(log_utf8_t& log) : media_stream_t(log) {}
  void deliver(const media_frame_t&) override {}

 private:
  friend class media_stream_t;
  null_stream_t(log_utf8_t& log, null_tag_t tag) : media_stream_t(log, tag) {}
};
