/*
 * Both methods change the count by compare-and-swap and never from 0, so a finished object cannot
 * come back and the count cannot go negative.
 */
#include "host_object.h"

bool object_base_t::obj_addref() {
  int32_t count = refs_.load(std::memory_order_acquire);
  while (count > 0) {
    if (refs_.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

int32_t object_base_t::obj_release() {
  int32_t count = refs_.load(std::memory_order_acquire);
  while (count > 0) {
    if (refs_.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel)) return count - 1;
  }
  return 0;
}
