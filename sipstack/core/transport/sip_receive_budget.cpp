/*
 * Keeps count of the bytes held by framed stream packets, once per connection and once in all, and
 * pauses input on either count. A packet charges its share, which charges the budget the same
 * cost; the packet's destructor gives both back. A refusal for spent bytes leaves a waiting mark,
 * which a later give back trades for one call of the waker.
 */
#include "sip_receive_budget.h"

void sip_receive_budget_t::set_limits(int64_t connection_bytes, int64_t total_bytes) {
  connection_limit_.store(connection_bytes, std::memory_order_relaxed);
  total_limit_.store(total_bytes, std::memory_order_relaxed);
  // Larger limits may free a paused connection.
  if (waiting_.exchange(false, std::memory_order_acq_rel) && waker_) waker_();
}

void sip_receive_budget_t::charge(int64_t cost) { queued_.fetch_add(cost, std::memory_order_acq_rel); }

void sip_receive_budget_t::give_back(int64_t cost) {
  const int64_t left = queued_.fetch_sub(cost, std::memory_order_acq_rel) - cost;
  // Half spent again before the readers are woken, so that a flood does not
  // wake them for every message.
  if (left <= total_limit() / 2 && waiting_.exchange(false, std::memory_order_acq_rel) && waker_) waker_();
}

// Reserves nothing: one byte below the limit still counts as room, so the next packet may carry
// the count past it.
bool sip_receive_budget_t::has_room() {
  if (congested_ && congested_()) return false;
  if (queued() < total_limit()) return true;
  waiting_.store(true, std::memory_order_seq_cst);
  // A give back between the test and the mark saw no waiter: look again.
  if (queued() < total_limit()) {
    waiting_.store(false, std::memory_order_release);
    return true;
  }
  return false;
}

int32_t sip_receive_share_t::release_ref() {
  const int32_t left = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) delete this;
  return left;
}

bool sip_receive_share_t::has_room() {
  if (budget_ == nullptr) return true;
  const int64_t limit = budget_->connection_limit();
  if (queued() >= limit) {
    waiting_.store(true, std::memory_order_seq_cst);
    if (queued() >= limit) return false;
    waiting_.store(false, std::memory_order_release);
  }
  return budget_->has_room();
}

void sip_receive_share_t::charge(int64_t cost) {
  queued_.fetch_add(cost, std::memory_order_acq_rel);
  if (budget_ != nullptr) budget_->charge(cost);
}

void sip_receive_share_t::give_back(int64_t cost) {
  const int64_t left = queued_.fetch_sub(cost, std::memory_order_acq_rel) - cost;
  if (budget_ == nullptr) return;
  // With a limit of 262144 bytes the mark is taken at 131072 or less; above that it stays for a
  // later give back.
  const bool wake = left <= budget_->connection_limit() / 2 && waiting_.exchange(false, std::memory_order_acq_rel);
  budget_->give_back(cost);
  // Only after the budget's count has dropped too, or a woken reader could still find the budget
  // spent.
  if (wake && budget_->waker_) budget_->waker_();
}

sip_stream_packet_t::sip_stream_packet_t(sip_receive_share_t* share) : sip_packet_t(true), share_(share) {
  share_->add_ref();
}

sip_stream_packet_t::~sip_stream_packet_t() {
  // Before the release, which may delete the share.
  if (charged_ != 0) share_->give_back(charged_);
  share_->release_ref();
}

int64_t sip_stream_packet_t::cost() const {
  return static_cast<int64_t>(sizeof(*this)) + buffer_size +
         static_cast<int64_t>(headers.count) * static_cast<int64_t>(sizeof(sip_header_t)) +
         sip_receive_budget_t::packet_overhead;
}

void sip_stream_packet_t::charge() {
  if (charged_ != 0) return;
  // Kept, since cost() follows the buffer size and header count: the amount given back must equal
  // the amount charged.
  charged_ = cost();
  share_->charge(charged_);
}
