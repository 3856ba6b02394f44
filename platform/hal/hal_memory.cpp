#include "hal_memory.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<int64_t> g_objects[RC_OBJ_KIND_COUNT];
std::atomic<int64_t> g_blocks[3];

int alloc_slot(int kind) {
  if (kind >= RC_FREE_OBJECT) kind -= RC_FREE_OBJECT;
  return (kind >= 0 && kind < 3) ? kind : RC_ALLOC_OBJECT;
}

bool valid_object_kind(int kind) { return kind >= 0 && kind < RC_OBJ_KIND_COUNT; }

}  // namespace

void* RC_Malloc(size_t size, const char*, int, int kind) {
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  g_blocks[alloc_slot(kind)].fetch_add(1, std::memory_order_relaxed);
  return p;
}

void* RC_Realloc(void* ptr, size_t size, const char* file, int line, int kind) {
  if (!ptr) return RC_Malloc(size, file, line, kind);
  void* p = std::realloc(ptr, size ? size : 1);
  if (!p) throw std::bad_alloc();
  return p;
}

void RC_Free(void* ptr, int kind) {
  if (!ptr) return;
  std::free(ptr);
  g_blocks[alloc_slot(kind)].fetch_sub(1, std::memory_order_relaxed);
}

void RC_IncrementObject(int kind) {
  if (valid_object_kind(kind)) g_objects[kind].fetch_add(1, std::memory_order_relaxed);
}

void RC_DecrementObject(int kind) {
  if (valid_object_kind(kind)) g_objects[kind].fetch_sub(1, std::memory_order_relaxed);
}

int64_t RC_GetObjectCount(int kind) {
  return valid_object_kind(kind) ? g_objects[kind].load(std::memory_order_relaxed) : 0;
}

int64_t RC_GetAllocationCount(int kind) {
  return (kind >= 0 && kind < 3) ? g_blocks[kind].load(std::memory_order_relaxed) : 0;
}

int64_t RC_GetLiveTotal() {
  int64_t total = 0;
  for (auto& c : g_objects) total += c.load(std::memory_order_relaxed);
  for (auto& c : g_blocks) total += c.load(std::memory_order_relaxed);
  return total;
}
