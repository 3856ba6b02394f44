/*
 * Moves media frames from the stream that took them in to its bound peer and optional sublink, and
 * lets those bindings and the filters change while media flows. A frame enters at take_in, passes
 * the receive filters under the shared route_ guard, is counted in inflight_, and is delivered
 * after the guard is released. A rebinding swaps the pointer under the exclusive guard, then waits
 * for inflight_ to reach zero before it touches the old target's sources_. That list is the way
 * back: feedback_to_sources and close use it to reach the streams that send through this one.
 */
#include "media_stream.h"

#include <algorithm>
#include <mutex>

namespace {
// Must stay defined above Null: objects in one source file are initialized in order, and the null
// stream keeps a reference to this log.
log_utf8_t g_null_log;  // never opened
}  // namespace

media_stream_t* media_stream_t::make_null() {
  static null_stream_t stream(g_null_log, null_tag_t{});
  return &stream;
}

media_stream_t& media_stream_t::Null = *media_stream_t::make_null();

media_filter_t::media_filter_t() { RC_IncrementObject(RC_OBJ_MEDIA_FILTER); }
media_filter_t::~media_filter_t() { RC_DecrementObject(RC_OBJ_MEDIA_FILTER); }

media_stream_t::media_stream_t(log_utf8_t& log) : log_(log), counted_(true), peer_(&Null) {
  RC_IncrementObject(RC_OBJ_MEDIA_STREAM);
}

// The null stream is the one stream that lives as long as the process, so it
// is not counted.
media_stream_t::media_stream_t(log_utf8_t& log, null_tag_t) : log_(log), counted_(false), peer_(this) {
  // The null stream is its own peer because this constructor runs while Null is still being
  // initialized. With counted_ false, binding and close() leave it untouched.
  name_ = "null";
}

media_stream_t::~media_stream_t() {
  // The derived stream has closed already where it had more to stop; this
  // catches the bindings of the base alone.
  media_stream_t::close();
  if (counted_) RC_DecrementObject(RC_OBJ_MEDIA_STREAM);
}

void media_stream_t::set_control_handler(media_stream_control_handler_t* handler, const char* name) {
  critical_guard_t guard(lock_, "media_stream_t::set_control_handler");
  handler_ = handler;
  name_ = name ? name : "";
}

void media_stream_t::set_tx_format(const payload_format_t& format, uint32_t ms) {
  critical_guard_t guard(lock_, "media_stream_t::set_tx_format");
  txFormat_ = format;
  // The key is derived under the same lock as the format, so a reader never gets one from a newer
  // call than the other. A packet time of 0 becomes 20 ms.
  txKey_ = format_key_t{format.payload_type(), media_codec_of(format), format.rate()};
  txPacketMs_.store(ms ? ms : 20, std::memory_order_relaxed);
}

media_stream_t::format_key_t media_stream_t::get_tx_key() const {
  critical_guard_t guard(lock_, "media_stream_t::get_tx_key");
  return txKey_;
}

media_stream_t::format_key_t media_stream_t::get_rx_key() const {
  critical_guard_t guard(lock_, "media_stream_t::get_rx_key");
  return rxKey_;
}

payload_format_t media_stream_t::get_tx_format() const {
  critical_guard_t guard(lock_, "media_stream_t::get_tx_format");
  return txFormat_;
}

void media_stream_t::set_rx_format(const payload_format_t& format) {
  critical_guard_t guard(lock_, "media_stream_t::set_rx_format");
  rxFormat_ = format;
  rxKey_ = format_key_t{format.payload_type(), media_codec_of(format), format.rate()};
}

payload_format_t media_stream_t::get_rx_format() const {
  critical_guard_t guard(lock_, "media_stream_t::get_rx_format");
  return rxFormat_;
}

bool media_stream_t::bind_peer(media_stream_t* peer) {
  if (!peer || peer == &Null || peer == this || !counted_) return false;
  if (closing_.load() || peer->closing_.load()) return false;
  media_stream_t* old;
  {
    // take_in reads the peer and raises inflight_ under the shared guard. Once this exclusive
    // guard is held, a delivery to the old peer is therefore either already counted or can no
    // longer start.
    std::unique_lock<std::shared_mutex> route(route_);
    old = peer_.exchange(peer, std::memory_order_acq_rel);
  }
  if (old == peer) return true;
  // Waits with the guard released and before leaving the old peer's list, so the old peer still
  // knows this stream while frames may be running into it.
  wait_deliveries();
  if (old != &Null) old->remove_source(this);
  peer->add_source(this);
  return true;
}

void media_stream_t::unbind_peer() {
  media_stream_t* old;
  {
    std::unique_lock<std::shared_mutex> route(route_);
    old = peer_.exchange(&Null, std::memory_order_acq_rel);
  }
  if (old != &Null) wait_deliveries();
  if (old != &Null && old != this) old->remove_source(this);
}

bool media_stream_t::bind_sublink(media_stream_t* sublink) {
  // Unlike peer_, an empty sublink_ is nullptr, so Null is mapped to it and take_in needs only one
  // test.
  if (sublink == &Null) sublink = nullptr;
  if (sublink == this || !counted_) return false;
  if (sublink && sublink->closing_.load()) return false;
  media_stream_t* old;
  {
    std::unique_lock<std::shared_mutex> route(route_);
    old = sublink_.exchange(sublink, std::memory_order_acq_rel);
  }
  if (old == sublink) return true;
  wait_deliveries();
  if (old && old != get_peer()) old->remove_source(this);
  if (sublink) sublink->add_source(this);
  return true;
}

// Called by the closing stream, which has already taken this one off its list. The
// compare-and-exchange clears a pointer only if it still names that stream, so a newer binding
// survives.
void media_stream_t::unbind_if(media_stream_t* stream) {
  {
    std::unique_lock<std::shared_mutex> route(route_);
    media_stream_t* expected = stream;
    peer_.compare_exchange_strong(expected, &Null, std::memory_order_acq_rel);
    // A failed exchange overwrites expected with the current peer, so it is set again.
    expected = stream;
    sublink_.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
  }
  wait_deliveries();
}

void media_stream_t::add_source(media_stream_t* source) {
  std::lock_guard<std::mutex> lock(sourcesMutex_);
  sources_.push_back(source);
}

void media_stream_t::remove_source(media_stream_t* source) {
  std::lock_guard<std::mutex> lock(sourcesMutex_);
  auto it = std::find(sources_.begin(), sources_.end(), source);
  if (it != sources_.end()) sources_.erase(it);
}

void media_stream_t::feedback_to_sources(const std::vector<rtcp_feedback_t>& requests) {
  // Held while the sources send it on, so none of them can be unbound and
  // gone meanwhile; they take only their own stream lock under it.
  std::lock_guard<std::mutex> lock(sourcesMutex_);
  // The list also holds streams that have this one only as their sublink; the peer test passes
  // those over.
  for (media_stream_t* source : sources_)
    if (source->get_peer() == this) source->deliver_feedback(requests);
}

bool media_stream_t::start_stream() {
  started_.store(true, std::memory_order_release);
  return true;
}

void media_stream_t::stop_stream() {
  // The exchange lets one stop per start reach the handler. After close(), which clears started_
  // itself, a stop reports nothing.
  bool was = started_.exchange(false, std::memory_order_acq_rel);
  media_stream_control_handler_t* handler;
  {
    critical_guard_t guard(lock_, "media_stream_t::stop_stream");
    handler = handler_;
  }
  if (was && handler) handler->media_stream_ctrl_stopped(this);
}

void media_stream_t::filter_add(std::vector<filter_entry_t>& list, media_filter_t* filter, bool owned) {
  if (!filter) return;
  std::unique_lock<std::shared_mutex> route(route_);
  // For a filter already listed, the owned flag of the first call stands.
  for (const filter_entry_t& entry : list)
    if (entry.filter == filter) return;
  list.push_back({filter, owned});
}

void media_stream_t::filter_remove(std::vector<filter_entry_t>& list, media_filter_t* filter) {
  media_filter_t* doomed = nullptr;
  {
    // Filters run under the shared guard, so getting it exclusively means none is running and the
    // filter can be deleted below. A filter must not remove itself from filter_frame or
    // filter_tick, where its own thread holds the guard.
    std::unique_lock<std::shared_mutex> route(route_);
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (it->filter != filter) continue;
      if (it->owned) doomed = it->filter;
      list.erase(it);
      break;
    }
  }
  delete doomed;
}

void media_stream_t::rx_filter_add(media_filter_t* filter, bool owned) { filter_add(rxFilters_, filter, owned); }
void media_stream_t::tx_filter_add(media_filter_t* filter, bool owned) { filter_add(txFilters_, filter, owned); }
void media_stream_t::rx_filter_remove(media_filter_t* filter) { filter_remove(rxFilters_, filter); }
void media_stream_t::tx_filter_remove(media_filter_t* filter) { filter_remove(txFilters_, filter); }

void media_stream_t::close() {
  if (!counted_) return;
  // While this is set, bind calls from or to this stream are refused.
  closing_.store(true);
  started_.store(false, std::memory_order_release);
  unbind_peer();
  bind_sublink(nullptr);
  // Streams that send through this one let go of it.
  for (;;) {
    media_stream_t* source;
    {
      std::lock_guard<std::mutex> lock(sourcesMutex_);
      if (sources_.empty()) break;
      source = sources_.back();
      sources_.pop_back();
    }
    // Called with sourcesMutex_ released, since unbind_if takes the source's guard and waits for
    // its deliveries.
    source->unbind_if(this);
  }
  std::vector<filter_entry_t> filters;
  {
    std::unique_lock<std::shared_mutex> route(route_);
    filters.insert(filters.end(), rxFilters_.begin(), rxFilters_.end());
    filters.insert(filters.end(), txFilters_.begin(), txFilters_.end());
    rxFilters_.clear();
    txFilters_.clear();
  }
  for (const filter_entry_t& entry : filters)
    if (entry.owned) delete entry.filter;
  // From here the stream can be bound again.
  closing_.store(false);
}

void media_stream_t::take_in(const media_frame_t& frame) {
  media_stream_t* peer;
  media_stream_t* sublink;
  {
    std::shared_lock<std::shared_mutex> route(route_);
    // Filters run before the started test, so they see frames of a stopped stream too. The first
    // one to return false ends the frame's way, and later filters don't see it.
    for (const filter_entry_t& entry : rxFilters_)
      if (!entry.filter->filter_frame(*this, frame)) return;
    if (!is_started()) return;
    peer = peer_.load(std::memory_order_acquire);
    sublink = sublink_.load(std::memory_order_acquire);
    if (peer == &Null && !sublink) return;
    // Counted before the guard goes, so a change that takes the guard after
    // us waits for this delivery.
    inflight_.fetch_add(1, std::memory_order_acq_rel);
  }
  if (peer != &Null) peer->deliver(frame);
  // A stream bound as both peer and sublink gets the frame once.
  if (sublink && sublink != peer) sublink->deliver(frame);
  // fetch_sub returns the earlier count, so 1 means this was the last delivery. Taking the mutex
  // before notifying keeps the wake-up from falling between a waiter's test and its sleep.
  if (inflight_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    std::lock_guard<std::mutex> lock(inflightMutex_);
    inflightIdle_.notify_all();
  }
}

// Counts deliveries to old and new targets alike. Must not be called from inside a delivery of
// this same stream, whose own count would keep it waiting.
void media_stream_t::wait_deliveries() {
  std::unique_lock<std::mutex> lock(inflightMutex_);
  inflightIdle_.wait(lock, [&] { return inflight_.load(std::memory_order_acquire) == 0; });
}

bool media_stream_t::filter_outgoing(const media_frame_t& frame) {
  std::shared_lock<std::shared_mutex> route(route_);
  for (const filter_entry_t& entry : txFilters_)
    if (!entry.filter->filter_frame(*this, frame)) return false;
  return true;
}

void media_stream_t::tick_tx_filters() {
  std::shared_lock<std::shared_mutex> route(route_);
  for (const filter_entry_t& entry : txFilters_) entry.filter->filter_tick(*this);
}

bool media_stream_t::has_tx_filters() {
  std::shared_lock<std::shared_mutex> route(route_);
  return !txFilters_.empty();
}

// Expects a real payload type: -1 would match the filters that take none.
bool media_stream_t::rx_filter_takes(int payload_type) {
  std::shared_lock<std::shared_mutex> route(route_);
  for (const filter_entry_t& entry : rxFilters_)
    if (entry.filter->taken_payload_type() == payload_type) return true;
  return false;
}
