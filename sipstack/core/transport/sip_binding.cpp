/*
 * Keeps one network listener per local interface address for a given transport kind and port, and
 * hands transport requests on to the listener of the matching address. bind creates the listeners
 * and open sets them listening; interface changes later add or detach single ones. A detached
 * listener moves from the active list to a second list and is closed by a deferred call, or by the
 * final teardown if that comes first. One lock covers both lists, while calls that may block or
 * destroy transports go through references taken under the lock and used after it is left.
 */
#include "sip_binding.h"

#include "hal_log.h"
#include "hal_trace.h"
#include "sip_listener.h"
#include "sip_transport_manager.h"
#include "stack_logs.h"

namespace {

const char16_t* const BIND_TAG = u"net-bind";

bool contains(const array_t<in_addr>& table, in_addr address) {
  for (int32_t i = 0; i < table.count; ++i)
    if (table[i].s_addr == address.s_addr) return true;
  return false;
}

}  // namespace

sip_transport_binding_t::sip_transport_binding_t(sip_transport_manager_t* manager, sip_transport_type_t kind)
    : manager_(manager), kind_(kind), lock_("sip-binding-lock") {}

sip_transport_binding_t::~sip_transport_binding_t() {
  // A destroy command may still be queued or running.
  g_async_caller.cancel(this);
  destroy_listeners();
}

// fetch_sub returns the value before the subtraction, so 1 is taken off again to get the new
// count: a last release reads 1, gets 0 and deletes the binding. The caller must not touch the
// binding after a return of 0.
int32_t sip_transport_binding_t::release_ref() {
  const int32_t count = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (count == 0) delete this;
  return count;
}

const char16_t* sip_transport_binding_t::async_get_name() { return u"listener-binding"; }

// Stream kinds count as one group, so a request for one stream type matches a binding of another,
// while the port must be equal. The wildcard works on the binding's side only: with address_ 0 and
// port_ 5060 every address at port 5060 matches, but an asked address of 0 does not match a
// binding to one specific address.
bool sip_transport_binding_t::matches(sip_transport_type_t type, in_addr address, unsigned short port) const {
  return is_stream_type(type) == is_stream_type(kind_) && port == port_ &&
         (address_.s_addr == 0 || address_.s_addr == address.s_addr);
}

// The index found here is valid for listeners_ too, as both arrays are appended to and removed
// from together. Call it with lock_ held, and use the index before the lock is left.
int32_t sip_transport_binding_t::find_index(in_addr address) const {
  for (int32_t i = 0; i < addresses_.count; ++i)
    if (addresses_[i].s_addr == address.s_addr) return i;
  return -1;
}

int32_t sip_transport_binding_t::get_listener_count() {
  critical_guard_t guard(lock_, "int sip_transport_binding_t::get_listener_count(void)");
  return listeners_.count;
}

// Adds no reference for the caller, unlike hold_listener; null when the address has no listener.
sip_transport_listener_t* sip_transport_binding_t::find_listener(in_addr address) {
  critical_guard_t guard(lock_, "sip_transport_listener_t *sip_transport_binding_t::find_listener(in_addr)");
  int32_t index = find_index(address);
  return index < 0 ? nullptr : listeners_[index];
}

// Refuses port 0 and INADDR_NONE before anything is stored. One interface that fails does not fail
// the bind: with three interfaces and one failed create the result is still true. It is false when
// no listener came up, which includes an interface table that could not be read.
bool sip_transport_binding_t::bind(in_addr address, unsigned short port) {
  if (port == 0 || address.s_addr == INADDR_NONE) return false;
  // Set before the listeners are made, since create_listener reads port_ for each of them.
  port_ = port;
  address_ = address;
  all_interfaces_ = address.s_addr == 0 ? 1 : 0;
  if (!all_interfaces_) {
    create_listener(address);
  } else {
    array_t<in_addr> table;
    if (net_t::get_interface_table(table))
      for (int32_t i = 0; i < table.count; ++i) create_listener(table[i]);
  }
  return get_listener_count() > 0;
}

// Asks every listener even after one has succeeded; true when at least one listens.
bool sip_transport_binding_t::open() {
  critical_guard_t guard(lock_, "bool sip_transport_binding_t::open(void)");
  bool listening = false;
  for (int32_t i = 0; i < listeners_.count; ++i)
    if (listeners_[i]->listen()) listening = true;
  return listening;
}

// Returns a pointer the binding owns, or null when the socket could not be set up or the binding
// is closed. The listener is not listening yet: that takes open or an explicit listen by the
// caller.
sip_transport_listener_t* sip_transport_binding_t::create_listener(in_addr address) {
  sip_ref_t<sip_transport_listener_t> listener;
  if (kind_ == SIP_TRANSPORT_UDP)
    listener = sip_ref_t<sip_transport_listener_t>(new sip_transport_udp_listener_t(manager_));
  else if (is_stream_type(kind_))
    listener = sip_ref_t<sip_transport_listener_t>(new sip_transport_tcp_listener_t(manager_));

  // A listener that cannot bind goes with the last reference here.
  if (!listener || !listener->create(address, port_)) {
    // Reached as well with an empty listener, when kind_ is neither UDP nor a stream type.
    sip_core_log().log_warning(BIND_TAG, u"start %S listener failed on interface %S:%u",
                               sip_transport_type_name(kind_), net_t::address_string(address).c_str(),
                               static_cast<unsigned>(port_));
    return nullptr;
  }

  // hold_listener and the interface methods call in with lock_ already held while bind does not,
  // so the lock has to allow re-entry by the same thread.
  critical_guard_t guard(lock_, "sip_transport_listener_t *sip_transport_binding_t::create_listener(in_addr)");
  if (closed_.load(std::memory_order_acquire)) {
    // Shut down meanwhile: nothing would ever close this one.
    listener->close();
    return nullptr;
  }
  sip_transport_listener_t* raw = listener.detach();  // the binding's reference
  addresses_.append(address);
  listeners_.append(raw);
  if (!manager_->add_to_reader(raw))
    sip_core_log().log_warning(BIND_TAG, u"listener %S has no reader", raw->get_name());
  HAL_LOG_IF(HAL_TRACE_TRANSPORT, sip_core_log().log(BIND_TAG, u"new listener %S added", raw->get_name()));
  return raw;
}

// Lookup and creation share one hold of the lock, so two threads asking for the same new address
// cannot both create a listener for it. The result is empty once the binding is closed or when
// creation fails.
sip_ref_t<sip_transport_listener_t> sip_transport_binding_t::hold_listener(in_addr local) {
  critical_guard_t guard(lock_, "sip_transport_t *sip_transport_binding_t::get_or_create_transport(...)");
  if (closed_.load(std::memory_order_acquire)) return {};
  int32_t index = find_index(local);
  if (index >= 0) return sip_ref_t<sip_transport_listener_t>(listeners_[index]);
  return sip_ref_t<sip_transport_listener_t>(create_listener(local));
}

sip_ref_t<sip_transport_t> sip_transport_binding_t::get_or_create_transport(in_addr local, in_addr remote,
                                                                           unsigned short port,
                                                                           sip_transport_type_t type) {
  sip_ref_t<sip_transport_listener_t> listener = hold_listener(local);
  // A new stream transport connects here: never under the binding's lock.
  if (!listener) return {};
  return listener->get_or_create_transport(remote, port, type);
}

// Looks up only and never creates: without a listener on the local address there is no transport
// to capture, and the call does nothing. The listener is called after the lock is left, kept alive
// by the reference.
void sip_transport_binding_t::capture_transport(in_addr local, in_addr remote, unsigned short port,
                                                sip_transport_type_t type) {
  sip_ref_t<sip_transport_listener_t> listener;
  {
    critical_guard_t guard(lock_, "void sip_transport_binding_t::capture_transport(...)");
    HAL_LOG_IF(HAL_TRACE_TRANSPORT,
               sip_core_log().log(BIND_TAG, u"capture transport on %S %S:%u", sip_transport_type_name(type),
                                  net_t::address_string(local).c_str(), static_cast<unsigned>(port_)));
    int32_t index = find_index(local);
    if (index >= 0) listener = sip_ref_t<sip_transport_listener_t>(listeners_[index]);
  }
  if (listener) listener->capture_transport(remote, port, type);
}

void sip_transport_binding_t::release_transport(in_addr local, in_addr remote, unsigned short port,
                                                sip_transport_type_t type) {
  sip_ref_t<sip_transport_listener_t> listener;
  {
    critical_guard_t guard(lock_, "void sip_transport_binding_t::release_transport(...)");
    int32_t index = find_index(local);
    if (index >= 0) listener = sip_ref_t<sip_transport_listener_t>(listeners_[index]);
  }
  if (listener) listener->release_transport(remote, port, type);
}

void sip_transport_binding_t::upkeep() {
  // The listeners destroy transports, which leave their readers: done
  // outside the binding's lock, each listener held by a reference.
  array_t<sip_transport_listener_t*> held;
  {
    critical_guard_t guard(lock_, "void sip_transport_binding_t::upkeep(void)");
    for (int32_t i = 0; i < listeners_.count; ++i) {
      // Taken under the lock, so a listener that is detached and destroyed before its turn below
      // stays valid until the matching release_ref.
      listeners_[i]->add_ref();
      held.append(listeners_[i]);
    }
  }
  for (int32_t i = 0; i < held.count; ++i) {
    held[i]->upkeep();
    held[i]->release_ref();
  }
}

// Needs lock_ held and an index valid in both arrays. The binding's reference is not released here
// but moves with the pointer to detached_, to be given up in destroy_detached or
// destroy_listeners. Callers looping over the arrays go from the end down, as the removal shifts
// later entries.
void sip_transport_binding_t::detach_listener_at(int32_t index) {
  sip_transport_listener_t* listener = listeners_[index];
  listeners_.remove(index);
  addresses_.remove(index);
  detached_.append(listener);
  // It leaves its reader at once and lets go of its transports; the socket
  // is closed later, on the deferred-call thread.
  listener->detach();
  g_async_caller.call(this, CMD_DESTROY_LISTENER, 0, listener);
}

// Brings the listeners in line with a full interface table. With listeners on A and B and a table
// of B, C, C, added holds C once, A is detached, B is left untouched and C gets a new listener
// that starts listening at once. A binding to one specific address ignores the table.
void sip_transport_binding_t::check_interfaces(const array_t<in_addr>& table) {
  if (!all_interfaces_) return;
  critical_guard_t guard(lock_, "void sip_transport_binding_t::check_interfaces(const array_t<in_addr> &)");
  array_t<in_addr> added;
  for (int32_t i = 0; i < table.count; ++i)
    if (find_index(table[i]) < 0 && !contains(added, table[i])) added.append(table[i]);
  for (int32_t i = listeners_.count - 1; i >= 0; --i) {
    if (contains(table, addresses_[i])) continue;
    HAL_LOG_IF(HAL_TRACE_TRANSPORT, sip_core_log().log(BIND_TAG, u"found removed interface listener %S",
                                                       listeners_[i]->get_name()));
    detach_listener_at(i);
  }
  for (int32_t i = 0; i < added.count; ++i) {
    HAL_LOG_IF(HAL_TRACE_TRANSPORT, sip_core_log().log(BIND_TAG, u"found new interface %S",
                                                       net_t::address_string(added[i]).c_str()));
    if (sip_transport_listener_t* listener = create_listener(added[i])) listener->listen();
  }
}

void sip_transport_binding_t::interfaces_added(const array_t<in_addr>& addresses) {
  critical_guard_t guard(lock_, "void sip_transport_binding_t::interfaces_added(const array_t<in_addr> &)");
  for (int32_t i = 0; i < addresses.count; ++i) {
    in_addr address = addresses[i];
    // Checked anew for each entry, so an address listed twice finds the listener made for its
    // first occurrence.
    if (find_index(address) >= 0) continue;
    // A binding to one address takes back only that address, for instance after restart has
    // emptied the list.
    if (!all_interfaces_ && address.s_addr != address_.s_addr) continue;
    if (sip_transport_listener_t* listener = create_listener(address)) listener->listen();
  }
}

void sip_transport_binding_t::interfaces_removed(const array_t<in_addr>& addresses) {
  if (!all_interfaces_) return;
  critical_guard_t guard(lock_, "void sip_transport_binding_t::interfaces_removed(const array_t<in_addr> &)");
  for (int32_t i = listeners_.count - 1; i >= 0; --i)
    if (contains(addresses, addresses_[i])) detach_listener_at(i);
}

// Detaches every listener but creates none. Replacements come later, from hold_listener on demand
// or from the interface methods, which then find the addresses missing.
void sip_transport_binding_t::restart() {
  critical_guard_t guard(lock_, "void sip_transport_binding_t::restart(void)");
  for (int32_t i = listeners_.count - 1; i >= 0; --i) {
    sip_transport_listener_t* listener = listeners_[i];
    listeners_.remove(i);
    addresses_.remove(i);
    detached_.append(listener);
    listener->detach();
  }
  // A null listener stands for all detached ones, so one call serves the whole list.
  g_async_caller.call(this, CMD_DESTROY_LISTENER, 0, nullptr);
}

void sip_transport_binding_t::destroy_detached(sip_transport_listener_t* listener) {
  HAL_LOG_IF(HAL_TRACE_TRANSPORT, sip_core_log().log(BIND_TAG, u"destroy listener %S...", listener->get_name()));
  listener->close();
  listener->release_ref();
  HAL_LOG_IF(HAL_TRACE_TRANSPORT, sip_core_log().log(BIND_TAG, u"listener destroyed"));
}

void sip_transport_binding_t::async_handle_call(uint16_t code, uintptr_t, void* data) {
  if (code != CMD_DESTROY_LISTENER) return;
  // Only compared with the entries of detached_ and not followed unless found there, since the
  // listener may already be gone when the call runs.
  auto* wanted = static_cast<sip_transport_listener_t*>(data);
  array_t<sip_transport_listener_t*> taken;
  {
    critical_guard_t guard(lock_, "void sip_transport_binding_t::async_handle_call(...)");
    // A listener no longer held (destroy_listeners ran first) is left alone.
    for (int32_t i = detached_.count - 1; i >= 0; --i) {
      if (wanted != nullptr && detached_[i] != wanted) continue;
      taken.append(detached_[i]);
      detached_.remove(i);
    }
  }
  for (int32_t i = 0; i < taken.count; ++i) destroy_detached(taken[i]);
}

// Takes active and detached listeners alike; a second call finds empty lists and does nothing.
void sip_transport_binding_t::destroy_listeners() {
  array_t<sip_transport_listener_t*> taken;
  {
    critical_guard_t guard(lock_, "void sip_transport_binding_t::destroy_listeners(void)");
    // Set under the same lock in which create_listener tests it: a listener being created is
    // either already in the list and taken below, or sees the flag and closes itself.
    closed_.store(true, std::memory_order_release);
    for (int32_t i = listeners_.count - 1; i >= 0; --i) taken.append(listeners_[i]);
    for (int32_t i = detached_.count - 1; i >= 0; --i) taken.append(detached_[i]);
    listeners_.set_size(0);
    addresses_.set_size(0);
    detached_.set_size(0);
  }
  // Closing waits for a running read of the listener: outside the lock.
  for (int32_t i = 0; i < taken.count; ++i) {
    taken[i]->close();
    taken[i]->release_ref();
  }
}
