// Reference-counted host objects.
//
// The count starts at 1 (the owner's). obj_release never deletes: who owns
// the object (the host for a service, the trunk pool for a trunk) deletes it
// once its own reference is the last one.
#pragma once

#include <atomic>
#include <cstdint>

class object_base_t {
 public:
  object_base_t() = default;
  virtual ~object_base_t() = default;
  object_base_t(const object_base_t&) = delete;
  object_base_t& operator=(const object_base_t&) = delete;

  // False when the object is already on its way out (count 0).
  bool obj_addref();
  // The count left.
  int32_t obj_release();
  int32_t obj_count() const { return refs_.load(std::memory_order_acquire); }

 private:
  std::atomic<int32_t> refs_{1};
};
