/*
 * Keeps the SIP timers of many users in one sorted table and fires them from a single periodic
 * platform timer. Users start, stop and remove timers through sip_timer_user_t, which forwards to
 * the manager with its own address as half of the key; a platform tick runs check_timers, which
 * calls sip_timer_elapsed on users whose interval has passed. Timers are one-shot: firing disables
 * the record and a new start enables it again. Ticks and calls are serialised by lock_, which
 * stays held during the callback, and layout_changes_ tells the scan that a callback moved
 * records.
 */
#include "sip_timer.h"

#include <cstring>

#include "hal_exception.h"
#include "hal_trace.h"
#include "stack_logs.h"

namespace {

const char16_t* const TIMER_TAG = u"TIMER";
const char* const SIGNATURE_CHECK = "void sip_timer_manager_t::timer_elapsed_event(hal::timer_t *,int)";

// Indexed by the numeric value of SIP_TIMER_TYPE, so the order must follow the enum: value 0 is
// TIMER_A and value 13 is TIMER_PING. A new type needs its name at the matching position.
const char* const TIMER_NAMES[] = {
    "TIMER_A", "TIMER_B", "TIMER_C", "TIMER_D", "TIMER_E",   "TIMER_F",  "TIMER_G",
    "TIMER_H", "TIMER_I", "TIMER_J", "TIMER_K", "LIFE_SPAN", "TIMER_REG", "TIMER_PING",
};
constexpr int32_t TIMER_NAME_COUNT = static_cast<int32_t>(sizeof(TIMER_NAMES) / sizeof(TIMER_NAMES[0]));

}  // namespace

const char* sip_timer_type_name(SIP_TIMER_TYPE type) {
  int32_t value = static_cast<int32_t>(type);
  // The range test covers both ends, since a type cast from a plain number may be negative or past
  // the table; 14 already gives TIMER_UNKNOWN.
  return (value >= 0 && value < TIMER_NAME_COUNT) ? TIMER_NAMES[value] : "TIMER_UNKNOWN";
}

// ------------------------------------------------------------------ manager

// The table is ordered by the pair (type as unsigned 32-bit, user address as
// a full pointer-wide number). A key packed into 64 bits from the type and a
// truncated address lets two timers of one user, or timers of two users,
// share a record.
int32_t sip_timer_manager_t::compare_records(const sip_timer_info_t& a, const sip_timer_info_t& b) {
  // Goes through compare_key so that insertion and search share one ordering. If the two ever
  // differed, binary searches would miss records that are in the table.
  key_t key{a.type, reinterpret_cast<uintptr_t>(a.user)};
  return compare_key(&key, b);
}

int32_t sip_timer_manager_t::compare_key(const void* key, const sip_timer_info_t& record) {
  const key_t& k = *static_cast<const key_t*>(key);
  uint32_t ktype = static_cast<uint32_t>(k.type);
  uint32_t rtype = static_cast<uint32_t>(record.type);
  // The type decides first and the address only breaks ties: type 1 with user 0x9000 sorts before
  // type 2 with user 0x5000. Comparing instead of subtracting keeps the sign right for values a
  // signed difference could not hold.
  if (ktype != rtype) return ktype < rtype ? -1 : 1;
  uintptr_t ruser = reinterpret_cast<uintptr_t>(record.user);
  if (k.user != ruser) return k.user < ruser ? -1 : 1;
  return 0;
}

sip_timer_manager_t::sip_timer_manager_t()
    : lock_("sip-timer-lock"),
      timers_(compare_records, compare_key),
      timer_(hal::timer_t::create_timer("sip-timer", PLATFORM_TIMER_KIND, this, &sip_core_log())) {}

sip_timer_manager_t::~sip_timer_manager_t() {
  // The tick must have ended before timer_ is deleted, because a tick calls back into this object.
  stop();
  hal::timer_t::delete_timer(timer_);
  timer_ = nullptr;
}

bool sip_timer_manager_t::is_running() const { return timer_ && timer_->is_running(); }

bool sip_timer_manager_t::start(uint32_t resolution_ms) {
  HAL_LOG_IF(HAL_TRACE_SIP_TIMERS,
             sip_core_log().log(TIMER_TAG, u"Starting SIP Timer Manager resolution %u...", resolution_ms));
  // A running manager is stopped before the arguments are checked, so start(0) on a running
  // manager stops it and returns false.
  if (is_running()) stop();
  if (resolution_ms == 0 || !timer_) return false;
  resolution_.store(resolution_ms, std::memory_order_release);
  if (!timer_->start(resolution_ms, true)) return false;
  HAL_LOG_IF(HAL_TRACE_SIP_TIMERS, sip_core_log().log(TIMER_TAG, u"SIP Timer Manager started"));
  return true;
}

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
    // The records are only reported, not removed. They stay in the table, so a later start() goes
    // on with the enabled ones, and those whose interval has passed meanwhile fire on the first
    // tick.
    for (int32_t i = 0; i < timers_.count; ++i) {
      const sip_timer_info_t& r = timers_.data[i];
      sip_core_log().log_warning(TIMER_TAG, u"Stop : Forgotten %S %S SIP Timer %S start %u duration %u interval %u!",
                                 r.user->timer_user_name(), r.enabled ? "enabled" : "disabled",
                                 sip_timer_type_name(r.type), r.start, now - r.start, r.interval);
    }
  }
  HAL_LOG_IF(HAL_TRACE_SIP_TIMERS, sip_core_log().log(TIMER_TAG, u"Stop : SIP Timer manager stopped"));
}

void sip_timer_manager_t::timer_elapsed_event(hal::timer_t*, int) {
  try {
    // An exception from a callback abandons the rest of this tick, purge included. The record that
    // threw was disabled before its call, so it does not fire again; other due timers are still
    // enabled and get their turn on the next tick.
    check_timers();
  } catch (const Exception& e) {
    sip_core_log().log_error(TIMER_TAG, u"SIP Timer manager catches exception while checking timers: %s", e.text());
    Exception::Notify("SIPTimerManager.cpp", SIGNATURE_CHECK, e);
  }
}

// Upper bound by binary search: the index of the first record greater than key, whether or not key
// is still present. With (0,0x10), (1,0x10), (1,0x20) and key (1,0x10) it gives 2; if the callback
// removed that record, it gives 1, which is (1,0x20) again.
int32_t sip_timer_manager_t::index_after(const key_t& key) const {
  int32_t lo = 0, hi = timers_.count;
  while (lo < hi) {
    int32_t mid = lo + (hi - lo) / 2;
    if (compare_key(&key, timers_.data[mid]) >= 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

void sip_timer_manager_t::check_timers() {
  critical_guard_t guard(lock_, SIGNATURE_CHECK);
  uint32_t now = hal::timer_t::get_ticks();

  int32_t i = 0;
  while (i < timers_.count) {
    sip_timer_info_t& record = timers_.data[i];
    // The unsigned difference stays right when the tick counter wraps: start 0xFFFFFFF0 and now
    // 0x10 give 32 elapsed ticks. An interval of 0 is due at once.
    if (!record.enabled || now - record.start < record.interval) {
      ++i;
      continue;
    }
    // Disabled before the call and never touched after it: the callback runs
    // with the lock re-enterable, so a user destroyed or stopped from inside
    // it (on this thread) may change the table under our feet.
    sip_timer_info_t fired = record;
    record.enabled = 0;
    HAL_LOG_IF(HAL_TRACE_SIP_TIMERS,
               sip_core_log().log_event(TIMER_TAG, u"Firing EVENT : %S start %u duration %u -> interval %u ms for %S",
                                        sip_timer_type_name(fired.type), fired.start, now - fired.start,
                                        fired.interval, fired.user->timer_user_name()));
    // Remembers the table layout before the callback. Starting an existing timer again or stopping
    // one edits its record in place and leaves the counter alone; inserts and removals advance it.
    uint64_t layout = layout_changes_;
    fired.user->sip_timer_elapsed(fired.type, fired.interval);
    // With the layout unchanged the next record is at i + 1. Otherwise the position is searched
    // anew from the copied key, using the user address as a number only, since the user may be
    // gone. Either way a timer restarted by its own callback is passed over until the next tick.
    if (layout_changes_ == layout)
      ++i;
    else
      i = index_after(key_t{fired.type, reinterpret_cast<uintptr_t>(fired.user)});
  }

  // Disabled records are kept for a while so that a restart finds its record and needs no
  // insertion; this sweep drops them at intervals. It runs after the firing loop, so it cannot
  // shift records under the scan.
  if (now - last_purge_ > PURGE_INTERVAL_MS) {
    last_purge_ = now;
    // Walking backwards means a removal shifts only entries already looked at.
    for (int32_t j = timers_.count - 1; j >= 0; --j) {
      if (!timers_.data[j].enabled) {
        timers_.remove(j);
        ++layout_changes_;
      }
    }
  }
}

void sip_timer_manager_t::start_timer(sip_timer_user_t* user, SIP_TIMER_TYPE type, uint32_t interval_ms) {
  if (!user) return;
  critical_guard_t guard(lock_, "void sip_timer_manager_t::start_timer(sip_timer_user_t *,SIP_TIMER_TYPE,uint32_t)");
  uint32_t now = hal::timer_t::get_ticks();
  key_t key{type, reinterpret_cast<uintptr_t>(user)};
  // One record per user and type: a second start of the same timer restarts it from now with the
  // new interval and never adds a duplicate.
  if (sip_timer_info_t* record = timers_.search(&key)) {
    record->start = now;
    record->interval = interval_ms;
    record->enabled = 1;
    HAL_LOG_IF(HAL_TRACE_SIP_TIMERS,
               sip_core_log().log(TIMER_TAG, u"Start timer : Enabling %S interval %u ms for %S",
                                  sip_timer_type_name(type), interval_ms, user->timer_user_name()));
    return;
  }
  sip_timer_info_t record{user, type, interval_ms, now, 1};
  if (timers_.insert_sorted(record) >= 0) ++layout_changes_;
  HAL_LOG_IF(HAL_TRACE_SIP_TIMERS,
             sip_core_log().log(TIMER_TAG, u"Start timer : Adding NEW %S, start %u interval %u ms for %S",
                                sip_timer_type_name(type), now, interval_ms, user->timer_user_name()));
}

void sip_timer_manager_t::stop_timer(sip_timer_user_t* user, SIP_TIMER_TYPE type) {
  if (!user) return;
  critical_guard_t guard(lock_, "void sip_timer_manager_t::stop_timer(sip_timer_user_t *,SIP_TIMER_TYPE)");
  key_t key{type, reinterpret_cast<uintptr_t>(user)};
  if (sip_timer_info_t* record = timers_.search(&key)) {
    HAL_LOG_IF(HAL_TRACE_SIP_TIMERS, sip_core_log().log(TIMER_TAG, u"Stop timer : Disabling %S for %S",
                                                        sip_timer_type_name(type), user->timer_user_name()));
    // The record stays in the table, disabled, until a restart, a removal or the purge in
    // check_timers.
    record->enabled = 0;
    return;
  }
  sip_core_log().log_warning(TIMER_TAG, u"Stop timer : %S for %S NOT FOUND!", "NULL", user->timer_user_name());
}

void sip_timer_manager_t::remove_timer(sip_timer_user_t* user, SIP_TIMER_TYPE type) {
  if (!user) return;
  critical_guard_t guard(lock_, "void sip_timer_manager_t::remove_timer(sip_timer_user_t *,SIP_TIMER_TYPE)");
  key_t key{type, reinterpret_cast<uintptr_t>(user)};
  int32_t index = timers_.find_index(&key);
  if (index < 0) return;
  HAL_LOG_IF(HAL_TRACE_SIP_TIMERS,
             sip_core_log().log(TIMER_TAG, u"Remove timer : Removing %S interval %u ms for %S",
                                sip_timer_type_name(type), timers_.data[index].interval, user->timer_user_name()));
  timers_.remove(index);
  ++layout_changes_;
}

void sip_timer_manager_t::remove_all_timers(sip_timer_user_t* user) {
  if (!user) return;
  critical_guard_t guard(lock_, "void sip_timer_manager_t::remove_all_timers(sip_timer_user_t *)");
  int removed = 0;
  for (int32_t i = timers_.count - 1; i >= 0; --i) {
    if (timers_.data[i].user == user) {
      timers_.remove(i);
      ++removed;
    }
  }
  // One step is enough for several removals, because the scan only compares the counter for
  // equality.
  if (removed > 0) ++layout_changes_;
  HAL_LOG_IF(HAL_TRACE_SIP_TIMERS, sip_core_log().log(TIMER_TAG, u"Remove all timers : found %d timers for %S", removed,
                                                      user->timer_user_name()));
}

int32_t sip_timer_manager_t::timer_count() const {
  critical_guard_t guard(lock_, "int32_t sip_timer_manager_t::timer_count(void)");
  // Includes disabled records that have not been purged yet.
  return timers_.count;
}

bool sip_timer_manager_t::find_timer(const sip_timer_user_t* user, SIP_TIMER_TYPE type, sip_timer_info_t* info) const {
  critical_guard_t guard(lock_, "bool sip_timer_manager_t::find_timer(const sip_timer_user_t *,SIP_TIMER_TYPE)");
  key_t key{type, reinterpret_cast<uintptr_t>(user)};
  // Also finds disabled records, so true does not mean that the timer is running; the enabled
  // field of the copy tells. The copy is made under the lock because the record may move as soon
  // as it is released.
  const sip_timer_info_t* record = timers_.search(&key);
  if (!record) return false;
  if (info) *info = *record;
  return true;
}

// --------------------------------------------------------------------- user

sip_timer_user_t::sip_timer_user_t(sip_timer_manager_t* manager) : manager_(manager) { name_[0] = '\0'; }

// Taking the manager's lock makes this wait for a tick running on another thread, and afterwards
// no record points here. The manager must outlive its users.
sip_timer_user_t::~sip_timer_user_t() { remove_all_timers(); }

void sip_timer_user_t::set_timer_user_name(const char* name) {
  // strncpy leaves no terminator when the name fills the buffer, so the last byte is set
  // separately.
  std::strncpy(name_, name ? name : "", NAME_SIZE - 1);
  name_[NAME_SIZE - 1] = '\0';
}

void sip_timer_user_t::start_timer(SIP_TIMER_TYPE type, uint32_t interval_ms) {
  if (manager_) manager_->start_timer(this, type, interval_ms);
}

void sip_timer_user_t::stop_timer(SIP_TIMER_TYPE type) {
  if (manager_) manager_->stop_timer(this, type);
}

void sip_timer_user_t::remove_all_timers() {
  if (manager_) manager_->remove_all_timers(this);
}
