#include "ptlib/psync.h"

#include <chrono>

void PSyncPoint::Signal() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    signalled_ = true;
  }
  condition_.notify_one();
}

void PSyncPoint::Wait() {
  std::unique_lock<std::mutex> guard(mutex_);
  condition_.wait(guard, [this] { return signalled_; });
  signalled_ = false;
}

bool PSyncPoint::Wait(const PTimeInterval& timeout) {
  std::unique_lock<std::mutex> guard(mutex_);
  PInt64 ms = timeout.GetMilliSeconds();
  if (ms > 0 && !condition_.wait_for(guard, std::chrono::milliseconds(ms), [this] { return signalled_; }))
    return false;
  if (!signalled_) return false;
  signalled_ = false;
  return true;
}

bool PSyncPoint::WillBlock() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return !signalled_;
}
