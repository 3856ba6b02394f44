/*
 * Keeps each listener's table of transports, keyed by remote address, port and type, and turns
 * readable sockets into table entries and received data. The UDP listener reads datagrams from one
 * shared socket and hands each to the transport of its source. The TCP listener accepts
 * connections, enters them in the table and then passes them to a reader. The table owns one
 * reference on each entry, and lock_ covers only look-ups and changes of the table: transports are
 * connected, destroyed and discarded outside it. Once detached_ is set under that lock, neither
 * way into the table takes a new entry. close() therefore empties the table before it closes the
 * socket.
 */
#include "sip_listener.h"

#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "hal_log.h"
#include "hal_timer.h"
#include "hal_trace.h"
#include "sip_reader.h"
#include "sip_transport_manager.h"
#include "stack_logs.h"

namespace {

constexpr uint32_t kWarn = HAL_TRACE_WARNINGS | HAL_TRACE_TRANSPORT;
constexpr uint32_t kRefusedPackets = HAL_TRACE_REFUSED | HAL_TRACE_PACKETS;

// Text form of an address in a buffer of its own. The log calls get a pointer into it, so it is
// kept as a named local that lives until the call is over.
struct address_text_t {
  explicit address_text_t(in_addr address) { net_t::address_text(address, text, sizeof(text)); }
  char text[NET_ADDRESS_TEXT_SIZE];
};

struct address_bytes_t {
  explicit address_bytes_t(in_addr address) { std::memcpy(b, &address.s_addr, 4); }
  uint8_t b[4];
};

// Accept failures that leave the pending connection queued: retrying at
// once would only spin.
bool is_resource_shortage(int error) {
  // EMFILE and ENFILE are the process's and the system's descriptor limits, ENOBUFS and ENOMEM a
  // lack of kernel memory. Other errors do not pause accepting.
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Destroys transports taken out of a table, outside its lock.
void destroy_all(array_t<sip_transport_t*>& taken) {
  for (int32_t i = 0; i < taken.count; ++i) {
    // destroy() comes first, while the table's reference still keeps the object alive;
    // release_ref() may drop the last one.
    taken[i]->destroy();
    taken[i]->release_ref();
  }
  taken.set_size(0);
}

}  // namespace

uint64_t sip_transport_listener_t::make_key(in_addr remote, uint16_t remote_port, sip_transport_type_t type) {
  return (static_cast<uint64_t>(remote.s_addr) << 32) | (static_cast<uint64_t>(remote_port) << 16) |
         (static_cast<uint64_t>(static_cast<uint32_t>(type)) & 0xffffu);
}

sip_transport_listener_t::sip_transport_listener_t(sip_transport_manager_t* manager_, kind_t kind_,
                                                   const char* name_prefix)
    : sip_transport_object_t(name_prefix),
      manager(manager_),
      kind(kind_),
      lock_("sip_transport_listener_t::lock") {}

// Transports in the table hold their listener, so one let go by its last reference has no entries
// left; what may remain is the place at the reader.
sip_transport_listener_t::~sip_transport_listener_t() { detach(); }

void sip_transport_listener_t::close() {
  // Decides only whether the two trace lines are written; the work is the same either way.
  const bool busy = reader.load(std::memory_order_acquire) != nullptr && transport_count() > 0;
  if (busy) HAL_LOG_IF(HAL_TRACE_TRANSPORT, sip_core_log().log(u"net-l", u"listener %S : destroying...", get_name()));
  // Always: every transport holds a reference on its listener, so a table
  // left filled would keep both alive for good.
  detach();
  if (busy) HAL_LOG_IF(HAL_TRACE_TRANSPORT, sip_core_log().log(u"net-l", u"listener %S : destroyed", get_name()));
}

void sip_transport_listener_t::detach() {
  // The exchange lets one caller alone take the reader pointer, so a second detach() skips this
  // part. It runs before lock_ is taken, because leaving a reader may wait for a read that itself
  // needs the table.
  if (sip_transport_reader_t* serving = reader.exchange(nullptr, std::memory_order_acq_rel)) {
    HAL_LOG_IF(HAL_TRACE_TRANSPORT, sip_core_log().log(u"net-l", u"listener %S : detaching from reader", get_name()));
    serving->remove(this);
  }
  array_t<sip_transport_t*> taken;
  {
    critical_guard_t guard(lock_, "sip_transport_listener_t::detach");
    // Set under the lock that the inserting methods hold when they test it. An insert therefore
    // lands before the swap below and is taken out with the rest, or sees the flag and is refused.
    detached_.store(true, std::memory_order_release);
    if (transports_.empty()) return;
    HAL_LOG_IF(HAL_TRACE_TRANSPORT, sip_core_log().log(u"net-l", u"listener %S : releasing  %d transports...",
                                                       get_name(), static_cast<int>(transports_.size())));
    for (const auto& entry : transports_) taken.append(entry.second);
    // Swapping with an empty table also gives back the buckets, which clear() would not promise.
    // The references now belong to taken.
    table_t().swap(transports_);
  }
  destroy_all(taken);
  HAL_LOG_IF(HAL_TRACE_TRANSPORT, sip_core_log().log(u"net-l", u"listener %S : all transports released", get_name()));
}

sip_ref_t<sip_transport_t> sip_transport_listener_t::get_or_create_transport(in_addr remote, uint16_t remote_port,
                                                                             sip_transport_type_t type) {
  const uint64_t key = make_key(remote, remote_port, type);
  if (hal_trace(HAL_TRACE_TRANSPORT)) {
    const address_text_t text(remote);
    sip_core_log().log(u"net-l", u"listener %S : get transport (%S %S:%u) by key %016I64x...", get_name(),
                       sip_transport_type_name(type), text.text, remote_port, key);
  }
  // True means the key is occupied, not that found is set. When the entry's own address, port or
  // type disagree with the key, found stays empty and the caller gets nothing; a second transport
  // is not made over it.
  auto look_up = [&](sip_ref_t<sip_transport_t>& found) -> bool {
    const auto entry = transports_.find(key);
    if (entry == transports_.end()) return false;
    sip_transport_t* transport = entry->second;
    if (transport->remote_address.s_addr == remote.s_addr && transport->remote_port == remote_port &&
        transport->get_type() == type) {
      if (hal_trace(HAL_TRACE_TRANSPORT)) {
        const address_text_t text(remote);
        sip_core_log().log(u"net-l", u"listener %S : transport found %S %S:%u %016I64x", get_name(),
                           transport->get_name(), text.text, remote_port, key);
      }
      found = sip_ref_t<sip_transport_t>(transport);
    } else {
      sip_core_log().log_error(
          u"net-l",
          u"listener %S : transport %S : found broken key:%016I64x addr:%p port:%u type:%d comparing with "
          u"key:%016I64x addr:%p port:%u type:%d",
          get_name(), transport->get_name(), entry->first,
          reinterpret_cast<void*>(static_cast<uintptr_t>(transport->remote_address.s_addr)), transport->remote_port,
          transport->get_type(), key, reinterpret_cast<void*>(static_cast<uintptr_t>(remote.s_addr)), remote_port,
          type);
    }
    return true;
  };

  sip_ref_t<sip_transport_t> found;
  {
    // First of two looks. Most calls should end here with an existing transport; the others leave
    // the lock, make one, and look again, since another thread may have done the same meanwhile.
    critical_guard_t guard(lock_, "sip_transport_listener_t::get_or_create_transport");
    if (look_up(found) || detached_.load(std::memory_order_acquire)) return found;
  }

  // Made and connected without the lock: a connect may take seconds.
  HAL_LOG_IF(HAL_TRACE_TRANSPORT, sip_core_log().log(u"net-l", u"listener %S : create new transport...", get_name()));
  // create_transport() returns a pointer with one reference already counted, so it is adopted; the
  // counting constructor would leave one reference too many.
  sip_ref_t<sip_transport_t> made = sip_ref_t<sip_transport_t>::adopt(create_transport(remote, remote_port, type));
  if (!made) return {};
  bool inserted = false;
  {
    critical_guard_t guard(lock_, "sip_transport_listener_t::get_or_create_transport");
    if (!look_up(found) && !detached_.load(std::memory_order_acquire)) {
      // Only new sources meet the cap, since known ones were found above. With a cap of 1000 the
      // thousandth entry goes in at size 999, and the next source sees 1000 and gets a transport
      // that lives only as long as its caller's reference. TCP tables are not limited here.
      if (kind == kind_udp && manager != nullptr &&
          static_cast<int64_t>(transports_.size()) >= manager->get_udp_transport_cap()) {
        // Full: this source is served by a transport the table does not
        // keep, so receiving goes on and forged sources cost no memory.
        HAL_LOG_IF(HAL_TRACE_TRANSPORT, sip_core_log().log(u"net-l", u"listener %S : table full, transport %S not kept",
                                                           get_name(), made->get_name()));
        return made;
      }
      // The reference the table will own is counted before the entry appears, and given back if
      // the key turns out to be taken.
      made->add_ref();
      if (transports_.emplace(key, made.get()).second) {
        inserted = true;
        HAL_LOG_IF(HAL_TRACE_TRANSPORT,
                   sip_core_log().log(u"net-l", u"listener %S : transport %S created and added to list by key %016I64x",
                                      get_name(), made->get_name(), key));
      } else {
        made->release_ref();
      }
    }
  }
  if (!inserted) {
    // Another thread made the same transport meanwhile, or the listener is
    // going: ours was never in service.
    made->discard();
    return found;
  }
  // Called without the lock, because the TCP version may call remove_transport(), which takes it.
  transport_connected(made.get());
  return made;
}

sip_ref_t<sip_transport_t> sip_transport_listener_t::find_transport(in_addr remote, uint16_t remote_port,
                                                                    sip_transport_type_t type) {
  const uint64_t key = make_key(remote, remote_port, type);
  if (hal_trace(HAL_TRACE_TRANSPORT)) {
    const address_text_t text(remote);
    sip_core_log().log(u"net-l", u"listener %S : find transport (%S %S:%u) by key %016I64x...", get_name(),
                       sip_transport_type_name(type), text.text, remote_port, key);
  }
  sip_ref_t<sip_transport_t> found;
  {
    critical_guard_t guard(lock_, "sip_transport_listener_t::find_transport");
    const auto entry = transports_.find(key);
    // The reference is counted while the lock is held. Taken later, it could come after upkeep()
    // or remove_transport() had dropped the table's own.
    if (entry != transports_.end()) found = sip_ref_t<sip_transport_t>(entry->second);
  }
  HAL_LOG_IF(HAL_TRACE_TRANSPORT, sip_core_log().log(u"net-l", u"listener %S : transport %S", get_name(),
                                                     found ? "found" : "not found"));
  return found;
}

// Never replaces: the first transport under a key stays. False for null, for a key in use and for
// a detached listener, and then the table holds no reference and the caller has to discard its
// transport.
bool sip_transport_listener_t::add_transport(sip_transport_t* transport) {
  if (transport == nullptr) return false;
  const uint64_t key = make_key(transport->remote_address, transport->remote_port, transport->get_type());
  bool added = false;
  {
    critical_guard_t guard(lock_, "sip_transport_listener_t::add_transport");
    HAL_LOG_IF(HAL_TRACE_TRANSPORT, sip_core_log().log(u"net-l", u"listener %S : add transport %S (%016I64x)",
                                                       get_name(), transport->get_name(), key));
    if (!detached_.load(std::memory_order_acquire)) {
      transport->add_ref();
      added = transports_.emplace(key, transport).second;
      if (!added) transport->release_ref();
    }
  }
  HAL_LOG_IF(HAL_TRACE_TRANSPORT, sip_core_log().log(u"net-l", u"listener %S : transport %S (%016I64x) %S", get_name(),
                                                     transport->get_name(), key, added ? "added" : "NOT added"));
  return added;
}

bool sip_transport_listener_t::capture_transport(in_addr remote, uint16_t remote_port, sip_transport_type_t type) {
  if (hal_trace(HAL_TRACE_TRANSPORT)) {
    const address_text_t text(remote);
    sip_core_log().log(u"net-l", u"listener %S : capture transport for (%S %S:%u)...", get_name(),
                       sip_transport_type_name(type), text.text, remote_port);
  }
  // Makes the transport when missing, which on TCP can block for the length of a connect.
  // sip_transport_connector_t captures through find_transport() instead to avoid that wait.
  sip_ref_t<sip_transport_t> transport = get_or_create_transport(remote, remote_port, type);
  const int32_t count = transport ? transport->capture() : 0;
  HAL_LOG_IF(HAL_TRACE_TRANSPORT, sip_core_log().log(u"net-l", u"listener %S : transport %S captured (ref:%d)",
                                                     get_name(), transport ? "captured" : "not captured", count));
  return static_cast<bool>(transport);
}

bool sip_transport_listener_t::release_transport(in_addr remote, uint16_t remote_port, sip_transport_type_t type) {
  if (hal_trace(HAL_TRACE_TRANSPORT)) {
    const address_text_t text(remote);
    sip_core_log().log(u"net-l", u"listener %S : release transport (%S %S:%u)...", get_name(),
                       sip_transport_type_name(type), text.text, remote_port);
  }
  // Only looks up: making a transport just to drop a hold on it would be pointless. When it has
  // left the table the hold went with it, and the result is false.
  sip_ref_t<sip_transport_t> transport = find_transport(remote, remote_port, type);
  const int32_t count = transport ? transport->uncapture() : 0;
  HAL_LOG_IF(HAL_TRACE_TRANSPORT, sip_core_log().log(u"net-l", u"listener %S : transport %S (%d)", get_name(),
                                                     transport ? "released" : "not released", count));
  return static_cast<bool>(transport);
}

bool sip_transport_listener_t::remove_transport(sip_transport_t* transport) {
  if (transport == nullptr) {
    HAL_LOG_IF(HAL_TRACE_TRANSPORT, sip_core_log().log(u"net-l", u"listener %S : transport destroyed", get_name()));
    return false;
  }
  HAL_LOG_IF(HAL_TRACE_TRANSPORT,
             sip_core_log().log(u"net-l", u"listener %S : removing transport %S", get_name(), transport->get_name()));
  bool found = false;
  {
    critical_guard_t guard(lock_, "sip_transport_listener_t::remove_transport");
    // Of several threads removing the same transport one finds the entry. That one alone destroys
    // it and drops the table's reference, so the reference cannot be given back twice.
    found = erase_locked(transport);
    if (found)
      HAL_LOG_IF(HAL_TRACE_TRANSPORT, sip_core_log().log(u"net-l", u"listener %S : transport %S removed", get_name(),
                                                         transport->get_name()));
  }
  if (found) {
    // The caller holds a reference of its own, so this is not the last.
    transport->destroy();
    transport->release_ref();
  }
  HAL_LOG_IF(HAL_TRACE_TRANSPORT, sip_core_log().log(u"net-l", u"listener %S : transport destroyed", get_name()));
  return found;
}

bool sip_transport_listener_t::replace_transport_type(in_addr remote, uint16_t remote_port,
                                                      sip_transport_type_t old_type, sip_transport_type_t new_type) {
  const uint64_t old_key = make_key(remote, remote_port, old_type);
  const char* failure = nullptr;
  sip_transport_t* removed = nullptr;
  {
    critical_guard_t guard(lock_, "sip_transport_listener_t::replace_transport_type");
    const auto entry = transports_.find(old_key);
    if (entry == transports_.end()) {
      failure = "no transport found!";
    } else {
      sip_transport_t* transport = entry->second;
      // Erased and entered again in one hold of the lock, so no look-up finds the peer under
      // neither key. The table's reference moves along with the pointer and the count stays as it
      // is.
      transports_.erase(entry);
      if (!transports_.emplace(make_key(remote, remote_port, new_type), transport).second) {
        // An entry under the new key exists already: this one goes.
        failure = "transport removed!";
        // The entry already under the new key stays in service. This transport has left the table,
        // so its reference is dropped below, once the lock is free.
        removed = transport;
      }
    }
  }
  // Out of the table lock: leaving its reader may wait for a running read,
  // and that read may be waiting for the table.
  if (removed != nullptr) {
    removed->discard();
    removed->release_ref();
  }
  if (failure != nullptr && hal_trace(kWarn)) {
    const address_text_t text(remote);
    sip_core_log().log_warning(u"net-l", u"listener %S : replacing transport type (%S:%u %S -> %S) failed : %S",
                               get_name(), text.text, remote_port, sip_transport_type_name(old_type),
                               sip_transport_type_name(new_type), failure);
  }
  return failure == nullptr;
}

void sip_transport_listener_t::upkeep() {
  // Read once for the whole walk; without a manager the default limits apply.
  const uint32_t deadline =
      manager != nullptr ? manager->get_stream_limits().message_deadline_ms : sip_stream_limits_t{}.message_deadline_ms;
  // Bucket by bucket, one slice per hold of the lock; a rehash between
  // slices (the table grew) starts the walk again, which only revisits.
  size_t next = 0;
  size_t seen_buckets = 0;
  for (;;) {
    array_t<sip_transport_t*> taken;
    {
      critical_guard_t guard(lock_, "sip_transport_listener_t::upkeep");
      const size_t buckets = transports_.bucket_count();
      if (buckets != seen_buckets) {
        if (seen_buckets != 0) next = 0;
        seen_buckets = buckets;
      }
      if (next >= buckets) break;
      // Written so that next + upkeep_slice cannot pass the end. With 250 buckets and a slice of
      // 100 the walk covers 0-99, 100-199 and 200-249; the next round finds next at 250 and leaves
      // the loop. An entry added to a bucket already passed waits for the next upkeep.
      const size_t end = buckets - next > upkeep_slice ? next + upkeep_slice : buckets;
      for (; next < end; ++next) {
        for (auto it = transports_.begin(next); it != transports_.end(next); ++it) {
          sip_transport_t* transport = it->second;
          // A peer that starts a message and never ends it holds a connection
          // whatever its bytes do to the idle clock.
          if (transport->is_message_overdue(deadline)) {
            HAL_LOG_IF(kWarn, sip_core_log().log_warning(
                                  u"net-l", u"listener %S : close transport %S -- message not complete within %d ms",
                                  get_name(), transport->get_name(), static_cast<int>(deadline)));
            // Being overdue is tested before idleness, and the continue keeps a transport that is
            // both from being taken, and later released, twice.
            taken.append(transport);
            continue;
          }
          if (!transport->is_expired()) continue;
          HAL_LOG_IF(HAL_TRACE_TRANSPORT,
                     sip_core_log().log(u"net-l", u"listener %S : delete transport %S -> %d > %d", get_name(),
                                        transport->get_name(), static_cast<int>(transport->idle_time()),
                                        static_cast<int>(sip_transport_t::idle_timeout_ms)));
          taken.append(transport);
        }
      }
      // Erased after the walk of the slice: erasing by key leaves the
      // buckets in place.
      for (int32_t i = 0; i < taken.count; ++i) erase_locked(taken[i]);
    }
    // Run between slices with the lock free, so reads and sends can use the table while
    // connections are being closed.
    destroy_all(taken);
  }
}

bool sip_transport_listener_t::erase_locked(sip_transport_t* transport) {
  // Found by its key. A connection that became WS is re-keyed before its
  // type changes, so for a moment its entry is under the WS key.
  const sip_transport_type_t types[] = {transport->get_type(), SIP_TRANSPORT_WS};
  for (sip_transport_type_t type : types) {
    // The pointer is compared as well as the key: another transport to the same peer may have
    // taken the key since, and it must stay.
    const auto entry = transports_.find(make_key(transport->remote_address, transport->remote_port, type));
    if (entry == transports_.end() || entry->second != transport) continue;
    transports_.erase(entry);
    return true;
  }
  return false;
}

int32_t sip_transport_listener_t::count_from_address(in_addr remote) const {
  // The result is the smaller of the real count and this cap: five connections with a cap of 3
  // give 3, which is enough to refuse another. on_read() asks before it adds the new connection,
  // so that one is not included.
  const int32_t most = manager != nullptr ? manager->get_stream_limits().max_connections_per_address : INT32_MAX;
  critical_guard_t guard(lock_, "sip_transport_listener_t::count_from_address");
  // Asked on accept only, of a connection table that the connection cap
  // bounds: one walk, stopped at the per-address cap.
  int32_t count = 0;
  for (const auto& entry : transports_) {
    // The upper half of the key is the address, so the comparison needs no access to the
    // transport.
    if ((entry.first >> 32) != remote.s_addr) continue;
    if (++count >= most) break;
  }
  return count;
}

int32_t sip_transport_listener_t::transport_count() const {
  critical_guard_t guard(lock_, "sip_transport_listener_t::transport_count");
  return static_cast<int32_t>(transports_.size());
}

// Nothing to do by default: UDP transports share the listener's socket, which the listener reads
// itself. The TCP listener overrides this to find a reader for the new connection.
void sip_transport_listener_t::transport_connected(sip_transport_t*) {}

bool sip_transport_listener_t::create_socket(net_socket_kind_t socket_kind, in_addr bind_address, uint16_t bind_port) {
  if (hal_trace(HAL_TRACE_TRANSPORT)) {
    const address_text_t text(bind_address);
    sip_core_log().log(u"net-l", u"listener %S : create on %S:%u...", get_name(), text.text, bind_port);
  }
  if (!socket.open(socket_kind)) {
    sip_core_log().log_error_message(u"net-l", net_t::get_last_error(), u"listener %S : socket() function failed",
                                     get_name());
    return false;
  }
  address = bind_address;
  port = bind_port;
  // A restarted server must get its port back while old connections linger
  // in TIME_WAIT; TCP only, since on UDP it would let two sockets share it.
  if (socket_kind == NET_SOCKET_TCP) socket.set_reuse_address(true);
  if (!socket.bind(bind_address, bind_port)) {
    // Saved before anything else runs, since the calls below could overwrite the system's last
    // error.
    const int error = net_t::get_last_error();
    const address_text_t text(bind_address);
    sip_core_log().log_error_message(u"net-l", error, u"listener %S : bind() function failed -- if:%S:%u", get_name(),
                                     text.text, bind_port);
    socket.close();
    return false;
  }
  // Port 0 asks the system for one: record what it gave.
  if (bind_port == 0) socket.get_local_address(&address, &port);
  socket.owner = static_cast<sip_transport_object_t*>(this);
  HAL_LOG_IF(HAL_TRACE_TRANSPORT, sip_core_log().log(u"net-l", u"listener %S : created", get_name()));
  return true;
}

// ---------------------------------------------------------------- UDP

sip_transport_udp_listener_t::sip_transport_udp_listener_t(sip_transport_manager_t* manager_)
    : sip_transport_listener_t(manager_, kind_udp, "UDP-L") {}

sip_transport_udp_listener_t::~sip_transport_udp_listener_t() = default;

bool sip_transport_udp_listener_t::create(in_addr bind_address, uint16_t bind_port) {
  if (!create_socket(NET_SOCKET_UDP, bind_address, bind_port)) return false;
  // Not fatal: the socket still works with the system's buffer size, it only holds fewer datagrams
  // during a burst.
  if (!socket.set_receive_buffer_size(receive_buffer_size))
    HAL_LOG_IF(HAL_TRACE_TRANSPORT, sip_core_log().log(u"net-udp", u"listener %S : receive buffer size not set", get_name()));
  return true;
}

void sip_transport_udp_listener_t::close() {
  // First the reader and the table, then the socket. Transports made here were given a pointer to
  // this socket, and one that a sender still references outlives the table, so the socket is
  // closed under socket_guard.
  sip_transport_listener_t::close();
  if (!socket.is_valid()) return;
  HAL_LOG_IF(HAL_TRACE_TRANSPORT, sip_core_log().log(u"net-udp", u"listener %S : closing socket...", get_name()));
  {
    std::unique_lock guard(socket_guard);
    socket.close();
  }
  HAL_LOG_IF(HAL_TRACE_TRANSPORT, sip_core_log().log(u"net-udp", u"listener %S : socket closed", get_name()));
}

// UDP has no listening state; a bound socket receives at once.
bool sip_transport_udp_listener_t::listen() { return true; }

sip_transport_t* sip_transport_udp_listener_t::create_transport(in_addr remote, uint16_t remote_port,
                                                                sip_transport_type_t) {
  auto* transport = new sip_transport_udp_t(manager, this, &socket);
  // A new transport starts without a reference. This one goes to the caller on success; on failure
  // the release below drops it again and the object with it.
  transport->add_ref();
  if (!transport->connect(remote, remote_port)) {
    transport->release_ref();
    return nullptr;
  }
  return transport;
}

void sip_transport_udp_listener_t::on_read() {
  HAL_LOG_IF(HAL_TRACE_TRANSPORT, sip_core_log().log(u"net-udp", u"listener %S : READING PACKET...", get_name()));
  in_addr source{};
  uint16_t source_port = 0;
  // One datagram per call, into a buffer that belongs to the listener and is overwritten by the
  // next read. on_read() must therefore not run on two threads at once for the same listener.
  const int length = socket.recv_from(datagram_, static_cast<int>(sizeof(datagram_)), &source, &source_port);
  if (length < 0) {
    const int error = net_t::get_last_error();
    sip_ref_t<sip_transport_t> transport;
    // An error can come without a peer address; it is then only logged. With one, the peer's
    // transport is told, and made first if it was not in the table.
    if (source.s_addr != 0) transport = get_or_create_transport(source, source_port, SIP_TRANSPORT_UDP);
    if (transport) {
      static_cast<sip_transport_udp_t*>(transport.get())->receive_error(error);
    } else {
      const address_text_t text(source);
      sip_core_log().log_error(u"net-udp",
                               u"listener %S : cant find or create udp transport for net error(%d) hanling %S:%u",
                               get_name(), error, text.text, source_port);
    }
    return;
  }
  // An empty datagram is legal in UDP and does not mean the peer has closed, so it is passed over
  // in silence. All the tests from here to the ban come before the transport look-up, so what they
  // drop takes no room in the table.
  if (length == 0 || source.s_addr == 0) return;
  if (length < 4) {
    if (hal_trace(kWarn)) {
      const address_text_t text(source);
      sip_core_log().log_warning(u"net-udp", u"listener %S : Packet(len:%d) less than 4 bytes! received from %S:%u",
                                 get_name(), length, text.text, source_port);
    }
    return;
  }
  // Exactly the two line ends SIP clients send as a keep-alive. No answer goes out and no
  // transport is touched; a longer datagram that merely starts with them goes on to the transport.
  if (length == 4 && std::memcmp(datagram_, "\r\n\r\n", 4) == 0) {
    if (hal_trace(HAL_TRACE_TRANSPORT)) {
      const address_text_t text(source);
      sip_core_log().log(u"net-udp", u"listener %S : PING received from %S:%u", get_name(), text.text, source_port);
    }
    return;
  }
  // Works for a listener bound to one address. On address 0 it cannot match, because a source of 0
  // has already been dropped above.
  if (source.s_addr == address.s_addr && source_port == port) {
    if (hal_trace(kWarn)) {
      const address_text_t text(source);
      sip_core_log().log_warning(
          u"net-udp", u"listener %S : Send loop detected: packet has same send and receive addresses %S:%u",
          get_name(), text.text, source_port);
    }
    return;
  }
  // Asked before the transport is looked up, so a banned source neither gets an entry nor keeps an
  // old one busy.
  if (manager != nullptr && manager->is_address_banned(source)) {
    if (hal_trace(kRefusedPackets)) {
      const address_bytes_t from(source);
      const address_bytes_t iface(address);
      sip_packet_log().log(u"RECV", u"%S %d Bytes FROM %d.%d.%d.%d:%u IFACE %d.%d.%d.%d:%u ---- BANNED BY IP!", "UDP",
                           length, from.b[0], from.b[1], from.b[2], from.b[3], source_port, iface.b[0], iface.b[1],
                           iface.b[2], iface.b[3], port);
    }
    if (hal_trace(kWarn)) {
      const address_text_t text(source);
      sip_core_log().log_warning_limited(u"net-udp", u"listener %S : PACKET NOT PROCESSED -- ADDRESS %S BANNED!", get_name(),
                                 text.text);
    }
    return;
  }
  sip_ref_t<sip_transport_t> transport = get_or_create_transport(source, source_port, SIP_TRANSPORT_UDP);
  if (!transport) {
    const address_text_t text(source);
    sip_core_log().log_error(u"net-udp", u"listener %S : cant find or create udp transport for incoming packet %S:%u",
                             get_name(), text.text, source_port);
    return;
  }
  auto* udp = static_cast<sip_transport_udp_t*>(transport.get());
  // Past the backlog a datagram costs no more than its read: the peer
  // sends it again, and the stack answers what it has taken.
  const int32_t from_source = udp->count_datagram(hal::timer_t::get_ticks());
  if (manager != nullptr && !manager->admit_datagram(get_name(), source, source_port, from_source)) return;
  udp->receive_datagram(datagram_, length, source, source_port);
}

// ---------------------------------------------------------------- TCP

sip_transport_tcp_listener_t::sip_transport_tcp_listener_t(sip_transport_manager_t* manager_)
    : sip_transport_listener_t(manager_, kind_tcp, "TCP-L") {}

sip_transport_tcp_listener_t::~sip_transport_tcp_listener_t() = default;

bool sip_transport_tcp_listener_t::create(in_addr bind_address, uint16_t bind_port) {
  if (!create_socket(NET_SOCKET_TCP, bind_address, bind_port)) return false;
  // Non-blocking from the start, before the listener joins its reader: a
  // connection can leave the queue between the reader's wait and the accept,
  // and a wait can report the socket before it listens; a blocking accept
  // would then hold the reader (and a stop that joins it) until some other
  // client connects.
  if (!socket.set_non_blocking(true)) {
    sip_core_log().log_error_message(u"net-tcp", net_t::get_last_error(), u"listener %S : create() failed!",
                                     get_name());
    // A failed create() leaves no open socket behind. The error is logged first, as closing may
    // change it.
    socket.close();
    return false;
  }
  return true;
}

void sip_transport_tcp_listener_t::close() {
  // Leaves the reader and destroys the accepted connections, which have sockets of their own; what
  // remains to close is the listening socket.
  sip_transport_listener_t::close();
  if (!socket.is_valid()) return;
  HAL_LOG_IF(HAL_TRACE_TRANSPORT, sip_core_log().log(u"net-tcp", u"listener %S : closing socket", get_name()));
  socket.close();
  HAL_LOG_IF(HAL_TRACE_TRANSPORT, sip_core_log().log(u"net-tcp", u"listener %S : socket closed", get_name()));
}

bool sip_transport_tcp_listener_t::listen() {
  HAL_LOG_IF(HAL_TRACE_TRANSPORT,
             sip_core_log().log(u"net-tcp", u"listener %S : start listen New connections...", get_name()));
  // Asks for the longest possible queue of waiting connections; the system cuts the figure down to
  // its own limit.
  if (!socket.listen(0x7fffffff)) {
    sip_core_log().log_error_message(u"net-tcp", net_t::get_last_error(), u"listener %S : listen() function failed!",
                                     get_name());
    return false;
  }
  return true;
}

void sip_transport_tcp_listener_t::upkeep() {
  sip_transport_listener_t::upkeep();
  // The exchange resumes a pause once. A detached listener stays off, as it has no reader to
  // return to.
  if (accept_paused_.exchange(false, std::memory_order_acq_rel) && !detached_.load(std::memory_order_acquire)) {
    HAL_LOG_IF(HAL_TRACE_TRANSPORT, sip_core_log().log(u"net-tcp", u"listener %S : accept resumed", get_name()));
    // Set before the wake, so that the reader finds the listener active when it builds its next
    // wait.
    active.store(true, std::memory_order_release);
    if (sip_transport_reader_t* serving = reader.load(std::memory_order_acquire)) serving->wake();
  }
}

sip_transport_t* sip_transport_tcp_listener_t::create_transport(in_addr remote, uint16_t remote_port,
                                                                sip_transport_type_t type) {
  if (type != SIP_TRANSPORT_TCP) {
    // Without a client handshake a TLS or WebSocket peer cannot be spoken
    // to over a connection of our own: plain TCP there would be garbage.
    if (hal_trace(kWarn)) {
      const address_text_t text(remote);
      sip_core_log().log_warning(u"net-tcp", u"listener %S : no %S connection from %S:%u to send on", get_name(),
                                 sip_transport_type_name(type), text.text, remote_port);
    }
    return nullptr;
  }
  auto* transport = new sip_transport_tcp_t(manager, this, type);
  transport->add_ref();
  // Has to be in place before connect() is called. The value is copied, so a later change of the
  // listener's setting affects only connects made after it.
  transport->connect_timeout = connect_timeout.load(std::memory_order_relaxed);
  if (!transport->connect(remote, remote_port)) {
    transport->release_ref();
    return nullptr;
  }
  return transport;
}

// Reached for outgoing connections once they are in the table, from get_or_create_transport() and
// from the connector's completed(). The caller must hold a reference of its own, because
// remove_transport() drops the table's.
void sip_transport_tcp_listener_t::transport_connected(sip_transport_t* transport) {
  // Nothing would read the peer's answers on a connection no reader serves.
  if (manager == nullptr || !manager->add_to_reader(transport)) {
    sip_core_log().log_error(u"net-tcp", u"listener %S : transport %S : no reader for outgoing connection", get_name(),
                             transport->get_name());
    remove_transport(transport);
    return;
  }
  // Removed while it was handed over: make sure the reader lets go.
  if (transport->is_destroyed()) transport->destroy();
}

void sip_transport_tcp_listener_t::on_read() {
  // Takes one connection per call; others stay queued and keep the socket readable. Until detach()
  // below, client owns the new socket and closes it on each early return.
  net_socket_t client;
  in_addr remote{};
  uint16_t remote_port = 0;
  if (!socket.accept(client, &remote, &remote_port)) {
    const int error = net_t::get_last_error();
    // The connection left the queue between the reader's wait and this call, for instance because
    // the client gave up. Nothing is wrong, so no error is logged.
    if (error == EAGAIN || error == EWOULDBLOCK) {
      HAL_LOG_IF(HAL_TRACE_TRANSPORT,
                 sip_core_log().log(u"net-tcp", u"listener %S : no connection left to accept", get_name()));
      return;
    }
    sip_core_log().log_error_message(u"net-tcp", error, u"listener %S : accept() failed for New connection!",
                                     get_name());
    if (is_resource_shortage(error)) {
      // The connection stays queued and the socket readable: leave the
      // reader's passes until the next upkeep rather than spin.
      accept_paused_.store(true, std::memory_order_release);
      // An inactive listener is left out of the reader's wait. Connections already in the table
      // are read as before, and upkeep() switches accepting on again.
      active.store(false, std::memory_order_release);
      sip_core_log().log_warning(u"net-tcp", u"listener %S : accept paused -- out of descriptors", get_name());
    }
    return;
  }
  int socket_type = 0;
  if (!client.get_type(&socket_type)) {
    sip_core_log().log_error_message(u"net-tcp", net_t::get_last_error(), u"transport %S : getsockopt failed",
                                     get_name());
    return;
  }
  if (socket_type != SOCK_STREAM) {
    sip_core_log().log_error(u"net-tcp", u"transport %S : socket handle type is not TCP/IP", get_name());
    return;
  }
  if (manager != nullptr && manager->is_address_banned(remote)) {
    if (hal_trace(kWarn)) {
      const address_text_t text(remote);
      sip_core_log().log_warning_limited(u"net-tcp", u"listener %S : PACKET NOT READ -- ADDRESS %S:%u BANNED!", get_name(),
                                 text.text, remote_port);
    }
    return;
  }
  // Refused connections are closed at once (client goes with this call).
  if (manager != nullptr && !manager->admit_connection(remote, count_from_address(remote), client.get_handle()))
    return;
  if (hal_trace(HAL_TRACE_TRANSPORT)) {
    const address_text_t text(remote);
    sip_core_log().log_event(u"net-tcp", u"listener %S : NEW CONNECTION for %S:%u", get_name(), text.text,
                             remote_port);
  }
  sip_ref_t<sip_transport_t> transport(new sip_transport_tcp_t(manager, this, SIP_TRANSPORT_TCP));
  // detach() takes the handle out of client, so the end of this method no longer closes it; from
  // here on the transport has charge of the socket.
  if (!transport->attach_socket(client.detach(), remote, remote_port)) return;
  transport->count_connection();
  // The table comes before the reader: as soon as a reader serves the connection, a read may want
  // to re-key or remove its entry, and that entry must exist. On refusal a plain discard is
  // enough, since the table took no reference.
  if (!add_transport(transport.get())) {
    transport->discard();
    return;
  }
  if (manager == nullptr || !manager->accept_connection(this, transport.get())) {
    // Now in the table, so it has to leave through remove_transport(), which also drops the
    // table's reference.
    remove_transport(transport.get());
    return;
  }
  // Another thread's upkeep() or detach() may have destroyed the transport before the reader had
  // it. Destroying it again makes the reader let go as well.
  if (transport->is_destroyed()) transport->destroy();
}
