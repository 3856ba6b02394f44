/*
 * Wraps malloc, realloc and free so that live blocks are counted by kind, in one sharded table
 * that also holds the live-object counts. Allocation failure is thrown as std::bad_alloc, not
 * returned as null.
 */
#include "hal_memory.h"

#include <cstdlib>
#include <new>

#include "hal_counters.h"

namespace {

// Objects first, then the three allocation kinds.
constexpr size_t BLOCKS = RC_OBJ_KIND_COUNT;
constinit sharded_counters_t<RC_OBJ_KIND_COUNT + 3> g_counts;

// Maps a free kind to the slot of its allocation kind: 4 becomes 1, slot 33. An unknown kind
// counts as a single object, so add stays in range.
size_t alloc_slot(int kind) {
  if (kind >= RC_FREE_OBJECT) kind -= RC_FREE_OBJECT;
  return BLOCKS + static_cast<size_t>((kind >= 0 && kind < 3) ? kind : RC_ALLOC_OBJECT);
}

bool valid_object_kind(int kind) { return kind >= 0 && kind < RC_OBJ_KIND_COUNT; }

}  // namespace

void* RC_Malloc(size_t size, const char*, int, int kind) {
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  g_counts.add(alloc_slot(kind), 1);
  return p;
}

void* RC_Realloc(void* ptr, size_t size, const char* file, int line, int kind) {
  if (!ptr) return RC_Malloc(size, file, line, kind);
  void* p = std::realloc(ptr, size ? size : 1);
  // The old block is still valid, counted and owned by the caller.
  if (!p) throw std::bad_alloc();
  return p;
}

void RC_Free(void* ptr, int kind) {
  if (!ptr) return;
  std::free(ptr);
  g_counts.add(alloc_slot(kind), -1);
}

void RC_IncrementObject(int kind) {
  if (valid_object_kind(kind)) g_counts.add(static_cast<size_t>(kind), 1);
}

void RC_DecrementObject(int kind) {
  if (valid_object_kind(kind)) g_counts.add(static_cast<size_t>(kind), -1);
}

int64_t RC_GetObjectCount(int kind) {
  return valid_object_kind(kind) ? g_counts.total(static_cast<size_t>(kind)) : 0;
}

int64_t RC_GetAllocationCount(int kind) {
  return (kind >= 0 && kind < 3) ? g_counts.total(BLOCKS + static_cast<size_t>(kind)) : 0;
}

int64_t RC_GetLiveTotal() { return g_counts.total(); }
