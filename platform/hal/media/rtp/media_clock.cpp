#include "media_clock.h"

#include <algorithm>

media_clock_t& media_clock_t::instance() {
  static media_clock_t clock;
  return clock;
}

media_clock_t::~media_clock_t() { hal::timer_t::stop_all_timers(this); }

void media_clock_t::add(media_clock_client_t* client) {
  bool arm = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::find(clients_.begin(), clients_.end(), client) == clients_.end()) clients_.push_back(client);
    // Armed once and left running: a tick without clients costs nothing, and
    // stopping the timer here could wait for a tick that waits for us.
    arm = !armed_;
    armed_ = true;
  }
  if (arm) hal::timer_t::set_timer(this, 0, TICK_MS, true);
}

void media_clock_t::remove(media_clock_client_t* client) {
  std::unique_lock<std::mutex> lock(mutex_);
  clients_.erase(std::remove(clients_.begin(), clients_.end(), client), clients_.end());
  if (tick_thread_ == std::this_thread::get_id()) return;  // removed from inside a tick
  idle_.wait(lock, [&] { return running_ != client; });
}

void media_clock_t::timer_elapsed_event(hal::timer_t*, int) {
  std::unique_lock<std::mutex> lock(mutex_);
  uint64_t ticks = ++ticks_;
  tick_thread_ = std::this_thread::get_id();
  // Clients may come and go during the pass: walk a copy, and skip those
  // removed since it was taken.
  std::vector<media_clock_client_t*> pass = clients_;
  for (media_clock_client_t* client : pass) {
    if (std::find(clients_.begin(), clients_.end(), client) == clients_.end()) continue;
    running_ = client;
    lock.unlock();
    client->media_tick(ticks);
    lock.lock();
    running_ = nullptr;
    idle_.notify_all();
  }
  tick_thread_ = std::thread::id();
}
