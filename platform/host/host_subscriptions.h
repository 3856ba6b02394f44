// The host program's rule for subscriptions to its streams: every SUBSCRIBE
// is accepted as the service describes it, and each subscription that is
// opened or refreshed gets a NOTIFY with its event package and state, sent
// by a thread of its own a moment later, once the service has answered the
// SUBSCRIBE and listed the subscription. An un-SUBSCRIBE gets no NOTIFY.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "hal_sipevents.h"
#include "hal_types.h"

class comm_base_service_t;

class host_subscriptions_t {
 public:
  // How long a NOTIFY waits behind the answer to its SUBSCRIBE.
  static constexpr int NOTIFY_DELAY_MS = 100;
  // NOTIFY requests waiting at most; a flood of SUBSCRIBE requests past it
  // gets its answers but no NOTIFY.
  static constexpr size_t QUEUE_LIMIT = 1024;

  using line_t = std::function<void(const std::string& line)>;

  host_subscriptions_t(comm_base_service_t& service, line_t print);
  // Stops the thread; the NOTIFY requests still waiting are dropped.
  ~host_subscriptions_t();
  host_subscriptions_t(const host_subscriptions_t&) = delete;
  host_subscriptions_t& operator=(const host_subscriptions_t&) = delete;

  // The host's answer to a record (the subscription handler of host_events).
  int32_t take(const GUID& stream, int32_t kind, HAL_SIPEVENTS_INFO& record);
  // Stops the thread; call it before the service stops.
  void stop();

 private:
  struct notify_t {
    GUID stream;
    std::u16string call_id;
    std::u16string event;
    int32_t expires;
  };
  void run();

  comm_base_service_t& service_;
  line_t print_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<notify_t> queue_;
  bool stopping_ = false;
  std::thread thread_;
};
