/*
 * Keeps the timers of many users in one table and fires them from a single platform timer. A
 * record lives in slots_ and is found in two ways: through index_, a hash table on user and type,
 * and, while it runs, through heap_, ordered by due time. Each tick reads the clock, collects the
 * due records, then disables and calls them one by one under the lock. Stopping a timer only
 * disables its record; a later purge or a remove call frees it. Each user carries a mask of the
 * types it has records for, which lets remove_all_timers skip the lock when there are none.
 */
#include "sip_timer.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "hal_exception.h"
#include "hal_keyed_hash.h"
#include "hal_trace.h"
#include "stack_logs.h"

namespace {

const char16_t* const TIMER_TAG = u"TIMER";
const char* const SIGNATURE_CHECK = "void sip_timer_manager_t::timer_elapsed_event(hal::timer_t *,int)";

// Indexed by the SIP_TIMER_TYPE value, so a new type has to be added at the matching place. The
// count below follows the array by itself.
const char* const TIMER_NAMES[] = {
    "TIMER_A", "TIMER_B", "TIMER_C", "TIMER_D", "TIMER_E",   "TIMER_F",  "TIMER_G",
    "TIMER_H", "TIMER_I", "TIMER_J", "TIMER_K", "LIFE_SPAN", "TIMER_REG", "TIMER_PING",
};
constexpr int32_t TIMER_NAME_COUNT = static_cast<int32_t>(sizeof(TIMER_NAMES) / sizeof(TIMER_NAMES[0]));

}  // namespace

const char* sip_timer_type_name(SIP_TIMER_TYPE type) {
  int32_t value = static_cast<int32_t>(type);
  return (value >= 0 && value < TIMER_NAME_COUNT) ? TIMER_NAMES[value] : "TIMER_UNKNOWN";
}

// ------------------------------------------------------------------ manager

namespace {

// bucket_of masks the hash with the table size minus 1, which reaches every bucket only if the
// size is a power of two. 64 is one, and index_insert only doubles it.
constexpr size_t MIN_BUCKETS = 64;
constexpr uint32_t OTHER_TYPES_BIT = 31;

// Types 0 to 30 have a bit of their own; 31 and above, and negative values seen as unsigned, share
// bit 31. A set shared bit therefore does not tell which type is meant, and free_slot and
// remove_all_timers must scan the slots for it.
uint32_t type_bit(SIP_TIMER_TYPE type) {
  uint32_t value = static_cast<uint32_t>(type);
  return 1u << (value < OTHER_TYPES_BIT ? value : OTHER_TYPES_BIT);
}

}  // namespace

// Type as unsigned 32-bit, then the full pointer-wide user address. A key
// packed into 64 bits from the type and a truncated address would let two
// users share a record.
bool sip_timer_manager_t::key_less(const key_t& a, const key_t& b) {
  uint32_t atype = static_cast<uint32_t>(a.type);
  uint32_t btype = static_cast<uint32_t>(b.type);
  if (atype != btype) return atype < btype;
  return a.user < b.user;
}

sip_timer_manager_t::sip_timer_manager_t()
    : lock_("sip-timer-lock"),
      index_(MIN_BUCKETS, bucket_t{0, TIMER_A, -1}),
      last_ticks_(hal::timer_t::get_ticks()),
      timer_(hal::timer_t::create_timer("sip-timer", PLATFORM_TIMER_KIND, this, &sip_core_log())) {}

// The tick calls into this object, so it is stopped before the platform timer is deleted.
sip_timer_manager_t::~sip_timer_manager_t() {
  stop();
  hal::timer_t::delete_timer(timer_);
  timer_ = nullptr;
}

bool sip_timer_manager_t::is_running() const { return timer_ && timer_->is_running(); }

// A running manager is stopped first, even if the new resolution is 0 and the call then returns
// false. Records already in the table stay there and go on counting.
bool sip_timer_manager_t::start(uint32_t resolution_ms) {
  HAL_LOG_IF(HAL_TRACE_SIP_TIMERS,
             sip_core_log().log(TIMER_TAG, u"Starting SIP Timer Manager resolution %u...", resolution_ms));
  if (is_running()) stop();
  if (resolution_ms == 0 || !timer_) return false;
  resolution_.store(resolution_ms, std::memory_order_release);
  if (!timer_->start(resolution_ms, true)) return false;
  HAL_LOG_IF(HAL_TRACE_SIP_TIMERS, sip_core_log().log(TIMER_TAG, u"SIP Timer Manager started"));
  return true;
}

// Ends the ticks but frees no record: those left are only reported, in key order, and still occupy
// the table.
void sip_timer_manager_t::stop() {
  if (!is_running()) return;
  uint32_t now = hal::timer_t::get_ticks();
  HAL_LOG_IF(HAL_TRACE_SIP_TIMERS,
             sip_core_log().log(TIMER_TAG, u"Stop : Stopping SIP Timer manager time %u...", now));
  // Outside "sip-timer-lock": the stop waits for a running tick, which holds
  // that lock.
  timer_->stop();
  resolution_.store(0, std::memory_order_release);
  {
    critical_guard_t guard(lock_, "void sip_timer_manager_t::stop(void)");
    std::vector<std::pair<key_t, int32_t>> left;
    left.reserve(static_cast<size_t>(live_));
    for (size_t i = 0; i < slots_.size(); ++i) {
      // A null user marks a free slot; the purge and the scans for the shared bit rely on the same
      // sign.
      const sip_timer_info_t& r = slots_[i].info;
      if (r.user) left.push_back({key_t{r.type, reinterpret_cast<uintptr_t>(r.user)}, static_cast<int32_t>(i)});
    }
    std::sort(left.begin(), left.end(), [](const auto& a, const auto& b) { return key_less(a.first, b.first); });
    for (const auto& entry : left) {
      const sip_timer_info_t& r = slots_[static_cast<size_t>(entry.second)].info;
      sip_core_log().log_warning(TIMER_TAG, u"Stop : Forgotten %S %S SIP Timer %S start %u duration %u interval %u!",
                                 r.user->timer_user_name(), r.enabled ? "enabled" : "disabled",
                                 sip_timer_type_name(r.type), r.start, now - r.start, r.interval);
    }
  }
  HAL_LOG_IF(HAL_TRACE_SIP_TIMERS, sip_core_log().log(TIMER_TAG, u"Stop : SIP Timer manager stopped"));
}

void sip_timer_manager_t::timer_elapsed_event(hal::timer_t*, int) {
  try {
    // If a callback throws an Exception, the rest of that batch is not called in this tick. Those
    // records are still enabled, in the heap and due, so the next tick collects them again; the
    // one that threw was disabled before its call.
    check_timers();
  } catch (const Exception& e) {
    sip_core_log().log_error(TIMER_TAG, u"SIP Timer manager catches exception while checking timers: %s", e.text());
    Exception::Notify("SIPTimerManager.cpp", SIGNATURE_CHECK, e);
  }
}

// ------------------------------------------------------------ the clock

uint64_t sip_timer_manager_t::read_clock(uint32_t ticks) {
  uint32_t delta = ticks - last_ticks_;
  if (delta < 0x80000000u) {
    clock_ += delta;
    last_ticks_ = ticks;
  } else {
    rebase_clock(ticks);
  }
  return clock_;
}

// The tick count went back (a clock reset): the running records keep what
// the unsigned difference from their start leaves them, as if re-armed now.
void sip_timer_manager_t::rebase_clock(uint32_t ticks) {
  last_ticks_ = ticks;
  for (int32_t slot : heap_) {
    slot_t& s = slots_[static_cast<size_t>(slot)];
    // With start 1000 and interval 500, a count that fell from 1300 to 1200 gives 200 elapsed and
    // leaves 300. A count of 900, before the start, gives a huge difference, so the record becomes
    // due at once.
    uint32_t elapsed = ticks - s.info.start;
    s.due = clock_ + (elapsed >= s.info.interval ? 0 : s.info.interval - elapsed);
  }
  // Any due time may have changed, so the whole heap is rebuilt from the last parent up to the
  // root. With 5 entries that is position 1, then 0.
  for (int32_t i = static_cast<int32_t>(heap_.size()) / 2 - 1; i >= 0; --i) heap_down(i);
}

// ------------------------------------------------------------ the index

size_t sip_timer_manager_t::bucket_of(uintptr_t user, SIP_TIMER_TYPE type) const {
  // The one keyed hash of the tables that grow with what peers send.
  unsigned char key[sizeof(user) + sizeof(type)];
  // The two values are copied one after the other into a plain byte array, so no padding bytes get
  // into the hash.
  std::memcpy(key, &user, sizeof(user));
  std::memcpy(key + sizeof(user), &type, sizeof(type));
  return static_cast<size_t>(hal_keyed_hash(key, sizeof(key))) & (index_.size() - 1);
}

int32_t sip_timer_manager_t::find_slot(uintptr_t user, SIP_TIMER_TYPE type) const {
  size_t mask = index_.size() - 1;
  // The search ends at the first empty bucket. One always exists, because index_insert keeps the
  // table at most half full.
  for (size_t b = bucket_of(user, type);; b = (b + 1) & mask) {
    const bucket_t& bucket = index_[b];
    if (bucket.slot < 0) return -1;
    if (bucket.user == user && bucket.type == type) return bucket.slot;
  }
}

void sip_timer_manager_t::index_insert(uintptr_t user, SIP_TIMER_TYPE type, int32_t slot) {
  // live_ does not count the new record yet. With 64 buckets the 32nd record still fits, and the
  // 33rd doubles the table to 128 before its bucket is chosen.
  if ((static_cast<size_t>(live_) + 1) * 2 > index_.size()) index_resize(index_.size() * 2);
  size_t mask = index_.size() - 1;
  size_t b = bucket_of(user, type);
  while (index_[b].slot >= 0) b = (b + 1) & mask;
  index_[b] = bucket_t{user, type, slot};
}

// Linear probing: the entries after the hole that belong before it move
// back, so no search stops early.
void sip_timer_manager_t::index_erase(uintptr_t user, SIP_TIMER_TYPE type) {
  size_t mask = index_.size() - 1;
  size_t hole = bucket_of(user, type);
  while (index_[hole].slot >= 0 && !(index_[hole].user == user && index_[hole].type == type)) hole = (hole + 1) & mask;
  if (index_[hole].slot < 0) return;
  // Distances are taken modulo the table size. With the hole at 5, an entry at 7 whose home is 4
  // is 3 steps from home and 2 from the hole, so it moves; with home 6 it is only 1 step away and
  // stays, since a search for it never passes the hole. Each move opens a new hole further on, and
  // the walk goes on to the next empty bucket.
  for (size_t b = (hole + 1) & mask; index_[b].slot >= 0; b = (b + 1) & mask) {
    size_t home = bucket_of(index_[b].user, index_[b].type);
    // Moves back when its home is not in the cyclic range (hole, b].
    if (((b - home) & mask) >= ((b - hole) & mask)) {
      index_[hole] = index_[b];
      hole = b;
    }
  }
  index_[hole].slot = -1;
}

void sip_timer_manager_t::index_resize(size_t buckets) {
  std::vector<bucket_t> old(buckets, bucket_t{0, TIMER_A, -1});
  old.swap(index_);
  size_t mask = index_.size() - 1;
  // The mask has changed, so each entry needs a new home. Slot numbers stay the same, so slots_
  // and the heap are not touched.
  for (const bucket_t& bucket : old) {
    if (bucket.slot < 0) continue;
    size_t b = bucket_of(bucket.user, bucket.type);
    while (index_[b].slot >= 0) b = (b + 1) & mask;
    index_[b] = bucket;
  }
}

// Takes a slot from the free list, or grows slots_, and enters it in the index and the user's
// mask. The record starts disabled and outside the heap; start_timer arms it.
int32_t sip_timer_manager_t::new_slot(sip_timer_user_t* user, SIP_TIMER_TYPE type) {
  int32_t slot = free_slots_;
  if (slot >= 0) {
    free_slots_ = slots_[static_cast<size_t>(slot)].next_free;
  } else {
    slot = static_cast<int32_t>(slots_.size());
    slots_.push_back(slot_t{});
  }
  index_insert(reinterpret_cast<uintptr_t>(user), type, slot);
  ++live_;
  // Taken only now, because the push_back above may move the whole array.
  slot_t& s = slots_[static_cast<size_t>(slot)];
  s.info = sip_timer_info_t{user, type, 0, 0, 0};
  s.heap_index = -1;
  s.next_free = -1;
  // The release store pairs with the acquire load in remove_all_timers, which reads the mask
  // before it has the lock.
  user->timer_types_.store(user->timer_types_.load(std::memory_order_relaxed) | type_bit(type),
                           std::memory_order_release);
  return slot;
}

// Undoes new_slot: the record leaves the heap, the index and the mask, and the slot heads the free
// list. User and type are copied first, since the record is cleared before the mask is worked out.
void sip_timer_manager_t::free_slot(int32_t slot) {
  slot_t& s = slots_[static_cast<size_t>(slot)];
  sip_timer_user_t* user = s.info.user;
  SIP_TIMER_TYPE type = s.info.type;
  if (s.heap_index >= 0) heap_erase(slot);
  index_erase(reinterpret_cast<uintptr_t>(user), type);
  s.info = sip_timer_info_t{};
  s.next_free = free_slots_;
  free_slots_ = slot;
  --live_;
  uint32_t bit = type_bit(type);
  if (bit == (1u << OTHER_TYPES_BIT)) {
    // Clear the shared bit only with the user's last such record.
    for (const slot_t& other : slots_)
      if (other.info.user == user && type_bit(other.info.type) == bit) return;
  }
  // Last touch of the user: once its mask reads 0 it may be destroyed.
  user->timer_types_.store(user->timer_types_.load(std::memory_order_relaxed) & ~bit, std::memory_order_release);
}

// ------------------------------------------------------------- the heap

bool sip_timer_manager_t::heap_earlier(int32_t a, int32_t b) const {
  return slots_[static_cast<size_t>(a)].due < slots_[static_cast<size_t>(b)].due;
}

// The one place that writes both the heap entry and the record's heap_index, so the two agree;
// heap_erase and heap_update find their position through it.
void sip_timer_manager_t::heap_place(int32_t position, int32_t slot) {
  heap_[static_cast<size_t>(position)] = slot;
  slots_[static_cast<size_t>(slot)].heap_index = position;
}

// Carries the slot upwards and shifts later parents down, writing the slot once at the end. The
// parent of position 5 is 2. The comparison is strict, so equal due times do not swap.
void sip_timer_manager_t::heap_up(int32_t position) {
  int32_t slot = heap_[static_cast<size_t>(position)];
  while (position > 0) {
    int32_t parent = (position - 1) / 2;
    if (!heap_earlier(slot, heap_[static_cast<size_t>(parent)])) break;
    heap_place(position, heap_[static_cast<size_t>(parent)]);
    position = parent;
  }
  heap_place(position, slot);
}

// The counterpart of heap_up: the earlier of the two children moves up until neither is earlier
// than the slot.
void sip_timer_manager_t::heap_down(int32_t position) {
  int32_t count = static_cast<int32_t>(heap_.size());
  int32_t slot = heap_[static_cast<size_t>(position)];
  for (;;) {
    int32_t child = 2 * position + 1;
    if (child >= count) break;
    if (child + 1 < count && heap_earlier(heap_[static_cast<size_t>(child + 1)], heap_[static_cast<size_t>(child)]))
      ++child;
    if (!heap_earlier(heap_[static_cast<size_t>(child)], slot)) break;
    heap_place(position, heap_[static_cast<size_t>(child)]);
    position = child;
  }
  heap_place(position, slot);
}

void sip_timer_manager_t::heap_push(int32_t slot) {
  heap_.push_back(slot);
  heap_up(static_cast<int32_t>(heap_.size()) - 1);
}

void sip_timer_manager_t::heap_erase(int32_t slot) {
  int32_t position = slots_[static_cast<size_t>(slot)].heap_index;
  // -1 means not in the heap, which callers test before they call here; a second erase would use
  // it as a position.
  slots_[static_cast<size_t>(slot)].heap_index = -1;
  int32_t last = heap_.back();
  heap_.pop_back();
  if (last == slot) return;
  heap_place(position, last);
  // The entry moved in from the end may come from another branch, so it can be earlier than its
  // new parent as well as later than its children. heap_update handles both.
  heap_update(last);
}

void sip_timer_manager_t::heap_update(int32_t slot) {
  int32_t position = slots_[static_cast<size_t>(slot)].heap_index;
  if (position > 0 && heap_earlier(slot, heap_[static_cast<size_t>((position - 1) / 2)]))
    heap_up(position);
  else
    heap_down(position);
}

// Only lists keys and leaves the heap as it is. With due times 100, 300, 200 and now 250, the root
// and its second child are taken; 300 is not due, so nothing below it is looked at.
void sip_timer_manager_t::collect_due(uint64_t now, std::vector<key_t>* due) const {
  due->clear();
  if (heap_.empty()) return;
  // Every record due lies in the subtree of due records under the root.
  std::vector<int32_t> pending{0};
  int32_t count = static_cast<int32_t>(heap_.size());
  while (!pending.empty()) {
    int32_t position = pending.back();
    pending.pop_back();
    const slot_t& s = slots_[static_cast<size_t>(heap_[static_cast<size_t>(position)])];
    if (s.due > now) continue;
    due->push_back(key_t{s.info.type, reinterpret_cast<uintptr_t>(s.info.user)});
    for (int32_t child = 2 * position + 1; child <= 2 * position + 2 && child < count; ++child)
      pending.push_back(child);
  }
  std::sort(due->begin(), due->end(), key_less);
}

// ------------------------------------------------------------- the tick

void sip_timer_manager_t::check_timers() {
  // Held through the callbacks as well, so another thread's start, stop or remove waits until the
  // tick has finished.
  critical_guard_t guard(lock_, SIGNATURE_CHECK);
  uint32_t now = hal::timer_t::get_ticks();
  uint64_t clock = read_clock(now);

  // A callback may change the table, so each record of the batch is looked
  // up again before it fires, and only one still running and due fires.
  std::vector<key_t> due;
  collect_due(clock, &due);

  for (const key_t& key : due) {
    // An earlier callback of this batch may have removed, stopped or restarted this timer: a
    // missing record, a disabled one or one with a later due time is passed over.
    int32_t slot = find_slot(key.user, key.type);
    if (slot < 0) continue;
    slot_t& s = slots_[static_cast<size_t>(slot)];
    if (!s.info.enabled || s.due > clock) continue;
    // Disabled before the call and never touched after it: the callback runs
    // with the lock re-enterable, so a user destroyed or stopped from inside
    // it (on this thread) may change the table under our feet.
    sip_timer_info_t fired = s.info;
    // Disabled but not freed: the record keeps the user's mask bit set, so a remove_all_timers on
    // another thread goes for the lock and waits for the callback. A restart from inside the
    // callback reuses the record. Even with interval 0 it fires again in the next tick at the
    // earliest, as each key is in the batch once.
    s.info.enabled = 0;
    if (s.heap_index >= 0) heap_erase(slot);
    HAL_LOG_IF(HAL_TRACE_SIP_TIMERS,
               sip_core_log().log_event(TIMER_TAG, u"Firing EVENT : %S start %u duration %u -> interval %u ms for %S",
                                        sip_timer_type_name(fired.type), fired.start, now - fired.start,
                                        fired.interval, fired.user->timer_user_name()));
    fired.user->sip_timer_elapsed(fired.type, fired.interval);
  }

  if (now - last_purge_ > PURGE_INTERVAL_MS) {
    last_purge_ = now;
    // Stopped and fired records are kept for reuse until this point. Walking backwards leaves the
    // lowest freed slot at the head of the free list.
    for (size_t i = slots_.size(); i-- > 0;) {
      if (slots_[i].info.user && !slots_[i].info.enabled) free_slot(static_cast<int32_t>(i));
    }
  }
}

// -------------------------------------------------------- the operations

void sip_timer_manager_t::start_timer(sip_timer_user_t* user, SIP_TIMER_TYPE type, uint32_t interval_ms) {
  if (!user) return;
  critical_guard_t guard(lock_, "void sip_timer_manager_t::start_timer(sip_timer_user_t *,SIP_TIMER_TYPE,uint32_t)");
  uint32_t now = hal::timer_t::get_ticks();
  // Read before the record is armed: if the tick count went back, rebase_clock corrects the older
  // records, and this one then gets its due time from the corrected clock.
  uint64_t clock = read_clock(now);
  int32_t slot = find_slot(reinterpret_cast<uintptr_t>(user), type);
  bool found = slot >= 0;
  if (!found) slot = new_slot(user, type);
  // Taken after new_slot, which may have moved the array.
  slot_t& s = slots_[static_cast<size_t>(slot)];
  s.info.start = now;
  s.info.interval = interval_ms;
  s.info.enabled = 1;
  s.due = clock + interval_ms;
  if (s.heap_index >= 0)
    heap_update(slot);
  else
    heap_push(slot);
  if (found) {
    HAL_LOG_IF(HAL_TRACE_SIP_TIMERS,
               sip_core_log().log(TIMER_TAG, u"Start timer : Enabling %S interval %u ms for %S",
                                  sip_timer_type_name(type), interval_ms, user->timer_user_name()));
  } else {
    HAL_LOG_IF(HAL_TRACE_SIP_TIMERS,
               sip_core_log().log(TIMER_TAG, u"Start timer : Adding NEW %S, start %u interval %u ms for %S",
                                  sip_timer_type_name(type), now, interval_ms, user->timer_user_name()));
  }
}

void sip_timer_manager_t::stop_timer(sip_timer_user_t* user, SIP_TIMER_TYPE type) {
  if (!user) return;
  critical_guard_t guard(lock_, "void sip_timer_manager_t::stop_timer(sip_timer_user_t *,SIP_TIMER_TYPE)");
  int32_t slot = find_slot(reinterpret_cast<uintptr_t>(user), type);
  if (slot >= 0) {
    HAL_LOG_IF(HAL_TRACE_SIP_TIMERS, sip_core_log().log(TIMER_TAG, u"Stop timer : Disabling %S for %S",
                                                        sip_timer_type_name(type), user->timer_user_name()));
    slot_t& s = slots_[static_cast<size_t>(slot)];
    // The record stays in the table, so the next start finds it again. A tick that has already
    // listed it sees it disabled and does not fire it.
    s.info.enabled = 0;
    if (s.heap_index >= 0) heap_erase(slot);
    return;
  }
  sip_core_log().log_warning(TIMER_TAG, u"Stop timer : %S for %S NOT FOUND!", "NULL", user->timer_user_name());
}

// Unlike stop_timer this frees the record at once, and it stays silent if there is none.
void sip_timer_manager_t::remove_timer(sip_timer_user_t* user, SIP_TIMER_TYPE type) {
  if (!user) return;
  critical_guard_t guard(lock_, "void sip_timer_manager_t::remove_timer(sip_timer_user_t *,SIP_TIMER_TYPE)");
  int32_t slot = find_slot(reinterpret_cast<uintptr_t>(user), type);
  if (slot < 0) return;
  HAL_LOG_IF(HAL_TRACE_SIP_TIMERS, sip_core_log().log(TIMER_TAG, u"Remove timer : Removing %S interval %u ms for %S",
                                                      sip_timer_type_name(type),
                                                      slots_[static_cast<size_t>(slot)].info.interval,
                                                      user->timer_user_name()));
  free_slot(slot);
}

void sip_timer_manager_t::remove_all_timers(sip_timer_user_t* user) {
  if (!user) return;
  int removed = 0;
  // The mask is cleared under the lock once the last record went, after
  // which no tick calls the user: nothing to wait for.
  if (user->timer_types_.load(std::memory_order_acquire) != 0) {
    critical_guard_t guard(lock_, "void sip_timer_manager_t::remove_all_timers(sip_timer_user_t *)");
    uintptr_t key = reinterpret_cast<uintptr_t>(user);
    // A copy for the loop, because free_slot clears bits in the user's mask as the records go.
    uint32_t types = user->timer_types_.load(std::memory_order_relaxed);
    for (uint32_t value = 0; value < OTHER_TYPES_BIT; ++value) {
      if (!(types & (1u << value))) continue;
      int32_t slot = find_slot(key, static_cast<SIP_TIMER_TYPE>(value));
      if (slot < 0) continue;
      free_slot(slot);
      ++removed;
    }
    if (types & (1u << OTHER_TYPES_BIT)) {
      // The types behind the shared bit are unknown, so every slot is checked by user. The own-bit
      // types are gone by now, so what is found belongs to the shared bit.
      for (size_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i].info.user == user) {
          free_slot(static_cast<int32_t>(i));
          ++removed;
        }
      }
    }
  }
  HAL_LOG_IF(HAL_TRACE_SIP_TIMERS, sip_core_log().log(TIMER_TAG, u"Remove all timers : found %d timers for %S", removed,
                                                      user->timer_user_name()));
}

// Counts disabled records too, until they are purged or removed.
int32_t sip_timer_manager_t::timer_count() const {
  critical_guard_t guard(lock_, "int32_t sip_timer_manager_t::timer_count(void)");
  return live_;
}

// True also for a stopped timer, so a caller that wants a running one must look at enabled in the
// copy. info may be null when only the presence matters.
bool sip_timer_manager_t::find_timer(const sip_timer_user_t* user, SIP_TIMER_TYPE type, sip_timer_info_t* info) const {
  critical_guard_t guard(lock_, "bool sip_timer_manager_t::find_timer(const sip_timer_user_t *,SIP_TIMER_TYPE)");
  int32_t slot = find_slot(reinterpret_cast<uintptr_t>(user), type);
  if (slot < 0) return false;
  if (info) *info = slots_[static_cast<size_t>(slot)].info;
  return true;
}

// --------------------------------------------------------------------- user

sip_timer_user_t::sip_timer_user_t(sip_timer_manager_t* manager) : manager_(manager) { name_[0] = '\0'; }

// The table holds plain pointers to its users, so none may stay behind. A manager that was given
// must still exist at this point.
sip_timer_user_t::~sip_timer_user_t() { remove_all_timers(); }

void sip_timer_user_t::set_timer_user_name(const char* name) {
  // A null name becomes empty. strncpy writes no terminator when the name fills the space, so the
  // last byte is set by hand and a longer name is cut.
  std::strncpy(name_, name ? name : "", NAME_SIZE - 1);
  name_[NAME_SIZE - 1] = '\0';
}

// Without a manager this and the two calls below do nothing, so such a user never gets a timer
// event from here.
void sip_timer_user_t::start_timer(SIP_TIMER_TYPE type, uint32_t interval_ms) {
  if (manager_) manager_->start_timer(this, type, interval_ms);
}

void sip_timer_user_t::stop_timer(SIP_TIMER_TYPE type) {
  if (manager_) manager_->stop_timer(this, type);
}

void sip_timer_user_t::remove_all_timers() {
  if (manager_) manager_->remove_all_timers(this);
}
