// The platform allocator and its live counters.
//
// Every allocation names a kind; frees name the matching free kind. Objects
// the module counts (messages, packets, transactions, ...) also raise and lower
// a live-object counter of their own kind, which tests read to prove that
// nothing is leaked.
#pragma once

#include <cstddef>
#include <cstdint>

enum rc_alloc_kind_t : int {
  RC_ALLOC_OBJECT = 0,        // one object
  RC_ALLOC_OBJECT_ARRAY = 1,  // an array of objects
  RC_ALLOC_ARRAY_STORAGE = 2, // storage block of the array templates
  RC_FREE_OBJECT = 3,
  RC_FREE_OBJECT_ARRAY = 4,
  RC_FREE_ARRAY_STORAGE = 5,
};

// Live-object kinds counted by RC_IncrementObject / RC_DecrementObject.
enum rc_object_kind_t : int {
  RC_OBJ_TRANSACTION = 0,
  RC_OBJ_CALL_SESSION = 1,
  RC_OBJ_REGISTER_SESSION = 2,
  RC_OBJ_SUBSCRIBE_SESSION = 3,
  RC_OBJ_MESSAGE = 4,
  RC_OBJ_PACKET = 5,
  RC_OBJ_TRANSPORT = 6,
  RC_OBJ_HOST_RECORD = 17,
  RC_OBJ_SESSION_EVENT = 18,
  RC_OBJ_STACK_EVENT = 19,
  RC_OBJ_TRANSACTION_EVENT = 20,
  RC_OBJ_MEDIA_STREAM = 24,  // RTP streams, tone generators, null streams
  RC_OBJ_MEDIA_FILTER = 25,  // DTMF filters
  RC_OBJ_KIND_COUNT = 32,
};

void* RC_Malloc(size_t size, const char* file, int line, int kind);
void* RC_Realloc(void* ptr, size_t size, const char* file, int line, int kind);
void RC_Free(void* ptr, int kind);

void RC_IncrementObject(int kind);
void RC_DecrementObject(int kind);

// Live counters, for tests and shutdown checks.
int64_t RC_GetObjectCount(int kind);
// Live blocks allocated with an allocation kind (0, 1 or 2).
int64_t RC_GetAllocationCount(int kind);
// Sum of every live-object counter and every live block.
int64_t RC_GetLiveTotal();
