// The media clock: one periodic 20 ms platform timer that paces every
// generator of the process (tone generators, DTMF senders, RTCP reports).
// Clients are ticked one after the other on the timer thread (or on the
// thread that advances the test clock). remove() returns only once no tick
// of that client runs, except when called from inside that client's own
// tick.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "hal_timer.h"

class media_clock_client_t {
 public:
  virtual ~media_clock_client_t() = default;
  // One 20 ms step; ticks counts them since the clock started.
  virtual void media_tick(uint64_t ticks) = 0;
};

class media_clock_t : private timer_event_handler_t {
 public:
  static constexpr uint32_t TICK_MS = 20;

  static media_clock_t& instance();

  void add(media_clock_client_t* client);
  void remove(media_clock_client_t* client);

 private:
  media_clock_t() = default;
  ~media_clock_t() override;
  void timer_elapsed_event(hal::timer_t* timer, int id) override;

  std::mutex mutex_;  // the clients and the running one; taken alone
  std::condition_variable idle_;
  std::vector<media_clock_client_t*> clients_;
  media_clock_client_t* running_ = nullptr;
  std::thread::id tick_thread_;
  uint64_t ticks_ = 0;
  bool armed_ = false;
};
