/*
 * Queues a notification job for a SUBSCRIBE that opens or refreshes a subscription, and sends it
 * later from a worker thread. take() runs on the caller's thread and only appends to the queue;
 * run() picks up one job at a time, waits, and sends it through the service. The lock guards the
 * queue and the stop flag, and the condition variable wakes the worker for either.
 */
#include "host_subscriptions.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "comm_base_service.h"
#include "hal_text.h"
#include "host_events.h"

namespace {

std::u16string field_of(const char16_t (&field)[HAL_SIPEVENTS_TEXT]) {
  size_t length = 0;
  while (length < HAL_SIPEVENTS_TEXT && field[length] != 0) ++length;
  return std::u16string(field, length);
}

// Cuts text that is too long to one unit less than the field, so the zeroed last unit still ends
// it.
void put(char16_t (&field)[HAL_SIPEVENTS_TEXT], const std::u16string& text) {
  std::memset(field, 0, sizeof(field));
  std::memcpy(field, text.data(), std::min(text.size(), HAL_SIPEVENTS_TEXT - 1) * sizeof(char16_t));
}

}  // namespace

// thread_ is the last member declared, so the lock, queue and flag that run() uses exist before it
// starts.
host_subscriptions_t::host_subscriptions_t(comm_base_service_t& service, line_t print)
    : service_(service), print_(std::move(print)), thread_([this] { run(); }) {}

host_subscriptions_t::~host_subscriptions_t() { stop(); }

void host_subscriptions_t::stop() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

int32_t host_subscriptions_t::take(const GUID& stream, int32_t kind, HAL_SIPEVENTS_INFO& record) {
  if (kind != 0 || record.expires == 0) return 1;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (stopping_ || queue_.size() >= QUEUE_LIMIT) return 1;
    queue_.push_back({stream, field_of(record.call_id), field_of(record.event), record.expires});
  }
  wake_.notify_all();
  return 1;
}

void host_subscriptions_t::run() {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    wake_.wait(hold, [this] { return stopping_ || !queue_.empty(); });
    // A job that arrives during the delay wakes the wait, but the predicate sends it back to
    // sleep; only a stop cuts it short.
    if (stopping_) return;
    // Behind the answer to the SUBSCRIBE.
    if (wake_.wait_for(hold, std::chrono::milliseconds(NOTIFY_DELAY_MS), [this] { return stopping_; })) return;
    if (queue_.empty()) continue;
    const notify_t job = queue_.front();
    queue_.pop_front();
    // The job is a copy, so the lock can be released for the send and take() is not held up by the
    // service.
    hold.unlock();
    HAL_SIPEVENTS_INFO record{};
    put(record.call_id, job.call_id);
    put(record.event, job.event);
    put(record.subscription_state, u"active;expires=" + hal_utf8_to_utf16(std::to_string(job.expires)));
    const HAL_RESULT result = service_.stream_send_notify(job.stream, &record);
    print_("notify-sent stream=" + hal_guid_to_utf8(job.stream) + " call-id=" +
           host_event_value(hal_utf16_to_utf8(job.call_id)) + " result=" + std::to_string(result));
    hold.lock();
  }
}
