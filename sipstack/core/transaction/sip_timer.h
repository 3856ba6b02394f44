// The transaction layer's one-shot timers. Every timer is a record in one
// table, checked by a single periodic platform timer ("sip-timer", every
// 100 ms). sip_timer_manager_t owns the table; sip_timer_user_t is the base
// of every object that owns timers, and is called back on the platform's
// timer thread when one of its timers is due.
//
// Records are found by their (user, type) key through a hash index, and the
// running ones stand in a heap ordered by due time, so starting, stopping
// and removing cost O(log n) and a tick touches only what is due. Timers
// due in one tick fire in key order: type first, then user address.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "critical_watch.h"
#include "hal_timer.h"

enum SIP_TIMER_TYPE : int32_t {
  TIMER_A = 0,
  TIMER_B = 1,
  TIMER_C = 2,
  TIMER_D = 3,
  TIMER_E = 4,
  TIMER_F = 5,
  TIMER_G = 6,
  TIMER_H = 7,
  TIMER_I = 8,
  TIMER_J = 9,
  TIMER_K = 10,
  LIFE_SPAN = 11,
  TIMER_REG = 12,
  TIMER_PING = 13,
};

// "TIMER_A" ... "TIMER_PING"; "TIMER_UNKNOWN" outside 0 to 13.
const char* sip_timer_type_name(SIP_TIMER_TYPE type);

class sip_timer_user_t;
class sip_timer_manager_t;

// One timer record.
struct sip_timer_info_t {
  sip_timer_user_t* user;  // owner of the timer
  SIP_TIMER_TYPE type;
  uint32_t interval;  // ms from start to expiry
  uint32_t start;     // tick count when (re)started
  uint8_t enabled;    // 1 while it runs; 0 once it fired or was stopped
};
static_assert(offsetof(sip_timer_info_t, user) == 0 && offsetof(sip_timer_info_t, type) == 8 &&
                  offsetof(sip_timer_info_t, interval) == 12 && offsetof(sip_timer_info_t, start) == 16 &&
                  offsetof(sip_timer_info_t, enabled) == 20 && sizeof(sip_timer_info_t) == 24,
              "timer record layout with a 64-bit user pointer");

class sip_timer_manager_t : public timer_event_handler_t {
 public:
  static constexpr uint32_t DEFAULT_RESOLUTION_MS = 100;
  static constexpr uint32_t PURGE_INTERVAL_MS = 30000;
  static constexpr int PLATFORM_TIMER_KIND = 2;

  // Empty table, resolution 100; the platform timer exists but is stopped.
  sip_timer_manager_t();
  // stop, then deletes the platform timer. A derived class whose parts a tick
  // may reach stops the manager in its own destructor first.
  ~sip_timer_manager_t() override;
  sip_timer_manager_t(const sip_timer_manager_t&) = delete;
  sip_timer_manager_t& operator=(const sip_timer_manager_t&) = delete;

  // The periodic check, on the platform's timer thread (or the thread that
  // advances the test clock).
  void timer_elapsed_event(hal::timer_t* timer, int id) override;

  // Runs the check every resolution ms (a running manager is stopped first);
  // false, and stopped, for 0.
  bool start(uint32_t resolution_ms);
  // Stops the platform timer (waiting for a running tick) and warns about
  // every record still present; the records stay. Nothing while stopped.
  void stop();

  // Starts the (user, type) timer, or restarts it from now with the new
  // interval when it has a record already.
  void start_timer(sip_timer_user_t* user, SIP_TIMER_TYPE type, uint32_t interval_ms);
  // Disables the (user, type) timer; its record goes at the next purge.
  void stop_timer(sip_timer_user_t* user, SIP_TIMER_TYPE type);
  // Deletes the (user, type) record.
  void remove_timer(sip_timer_user_t* user, SIP_TIMER_TYPE type);
  // Deletes every record of the user. A user with no record left is not
  // locked for: no tick can be calling it.
  void remove_all_timers(sip_timer_user_t* user);

  bool is_running() const;
  // 0 while stopped.
  uint32_t resolution() const { return resolution_.load(std::memory_order_acquire); }
  // Records in the table, enabled or not.
  int32_t timer_count() const;
  // A copy of the (user, type) record; false when there is none.
  bool find_timer(const sip_timer_user_t* user, SIP_TIMER_TYPE type, sip_timer_info_t* info) const;

 private:
  struct key_t {
    SIP_TIMER_TYPE type;
    uintptr_t user;
  };
  // One record and its place in the due heap. A free slot has a null user.
  struct slot_t {
    sip_timer_info_t info;
    uint64_t due;        // clock_ value at which it is due, while enabled
    int32_t heap_index;  // -1 when not in the heap (disabled or free)
    int32_t next_free;   // free-list link of a free slot
  };
  // One bucket of the open-addressing index; slot -1 when empty.
  struct bucket_t {
    uintptr_t user;
    SIP_TIMER_TYPE type;
    int32_t slot;
  };

  static bool key_less(const key_t& a, const key_t& b);

  // Everything below runs under the lock.
  // The running count at ticks, which the caller read.
  uint64_t read_clock(uint32_t ticks);
  void rebase_clock(uint32_t ticks);
  int32_t find_slot(uintptr_t user, SIP_TIMER_TYPE type) const;
  size_t bucket_of(uintptr_t user, SIP_TIMER_TYPE type) const;
  void index_insert(uintptr_t user, SIP_TIMER_TYPE type, int32_t slot);
  void index_erase(uintptr_t user, SIP_TIMER_TYPE type);
  void index_resize(size_t buckets);
  int32_t new_slot(sip_timer_user_t* user, SIP_TIMER_TYPE type);
  // Drops the record from the index, the heap and its user's mask.
  void free_slot(int32_t slot);
  bool heap_earlier(int32_t a, int32_t b) const;
  void heap_place(int32_t position, int32_t slot);
  void heap_up(int32_t position);
  void heap_down(int32_t position);
  void heap_push(int32_t slot);
  void heap_erase(int32_t slot);
  // Re-sorts a slot already in the heap after its due time changed.
  void heap_update(int32_t slot);
  // Keys of the heap's records due at now, sorted.
  void collect_due(uint64_t now, std::vector<key_t>* due) const;
  void check_timers();

  mutable critical_watch_t lock_;  // "sip-timer-lock"
  std::vector<slot_t> slots_;
  int32_t free_slots_ = -1;
  int32_t live_ = 0;
  std::vector<bucket_t> index_;  // size a power of two, at most half full
  std::vector<int32_t> heap_;    // enabled records, earliest due first
  // A 64-bit running millisecond count built from the wrapping tick count,
  // so that due times order across the wrap.
  uint32_t last_ticks_;
  uint64_t clock_ = 0;
  hal::timer_t* timer_;
  uint32_t last_purge_ = 0;
  std::atomic<uint32_t> resolution_{DEFAULT_RESOLUTION_MS};
};

class sip_timer_user_t {
 public:
  static constexpr size_t NAME_SIZE = 32;

  explicit sip_timer_user_t(sip_timer_manager_t* manager);
  // Removes every record of the user, so the manager never calls a
  // destroyed user. A tick may be calling this user on another thread until
  // then: a derived class that can still have timers when it is destroyed
  // calls remove_all_timers in its own destructor first.
  virtual ~sip_timer_user_t();
  sip_timer_user_t(const sip_timer_user_t&) = delete;
  sip_timer_user_t& operator=(const sip_timer_user_t&) = delete;

  // A timer of this user is due. Runs on the timer thread while the tick
  // holds "sip-timer-lock": it must not start, stop or remove timers, nor
  // wait for anything a holder of that lock may wait for.
  virtual void sip_timer_elapsed(SIP_TIMER_TYPE type, uint32_t interval_ms) = 0;

  void start_timer(SIP_TIMER_TYPE type, uint32_t interval_ms);
  void stop_timer(SIP_TIMER_TYPE type);
  void remove_all_timers();
  void start_life_span(uint32_t interval_ms) { start_timer(LIFE_SPAN, interval_ms); }
  void stop_life_span() { stop_timer(LIFE_SPAN); }

  // The display name for log lines; empty until set.
  const char* timer_user_name() const { return name_; }
  sip_timer_manager_t* timer_manager() const { return manager_; }

 protected:
  // Copies at most NAME_SIZE - 1 bytes.
  void set_timer_user_name(const char* name);

 private:
  friend class sip_timer_manager_t;

  char name_[NAME_SIZE];
  sip_timer_manager_t* const manager_;
  // Types that have a record: bit n for type n below 31, bit 31 for any
  // other. Written by the manager under its lock; read without it by
  // remove_all_timers.
  std::atomic<uint32_t> timer_types_{0};
};
