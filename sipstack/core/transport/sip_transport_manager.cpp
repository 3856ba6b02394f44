/*
 * Joins the SIP message layer to the sockets below it: outgoing messages find or make a binding
 * and leave through a transport, or through the connector for stream types. Received packets go to
 * worker threads, or to a posted call when the workers do not take them, are checked there and
 * then reach the event handler. Limits on connections and backlog guard the intake. The stopping_
 * flag, set under pending_mutex_ and checked again under the bindings and readers locks, keeps new
 * work out once stop begins. A repeating upkeep checks bindings and retires idle readers.
 */
#include "sip_transport_manager.h"

#include "hal_log.h"
#include "hal_trace.h"
#include "sip_binding.h"
#include "sip_listener.h"
#include "sip_message.h"
#include "sip_reader.h"
#include "sip_text.h"
#include "stack_logs.h"

namespace {

const char16_t* const MAN_TAG = u"net-man";
constexpr uint32_t WARN_TRANSPORT = HAL_TRACE_WARNINGS | HAL_TRACE_TRANSPORT;
constexpr uint32_t REFUSED_PACKETS = HAL_TRACE_REFUSED | HAL_TRACE_PACKETS;
// The RECV trace prints at most this much of a packet.
constexpr unsigned PRINT_LIMIT = 4092;

// s_addr is in network byte order, so byte 0 is the first number of the dotted form on every
// machine. The pointer looks into the argument itself, so that address must outlive its use: no
// temporaries.
const uint8_t* bytes(const in_addr& address) { return reinterpret_cast<const uint8_t*>(&address.s_addr); }

// Removes value from a pending set; false when it is not there.
template <typename T>
bool take_pending(std::unordered_set<T*>& pending, T* value) {
  // Being in the set means nobody has claimed the value yet, so the caller that gets true is the
  // one that owns and frees it. Only the pointer value is compared; a pointer already freed is
  // never followed here. The caller must hold pending_mutex_.
  return pending.erase(value) == 1;
}

}  // namespace

// The budget calls back into this manager through both lambdas, which capture this, so it must not
// call them once the manager is gone.
sip_transport_manager_t::sip_transport_manager_t()
    : readers_lock_("sip-readers-lock"), bindings_lock_("sip-bindings-lock") {
  // Room in the budget is of use only if the readers look again, hence the wake of the shared
  // readers. It takes readers_lock_ on whichever thread calls it.
  receive_budget_.set_waker([this] { wake_readers(); });
  receive_budget_.set_congestion_test([this] { return is_backlog_full(); });
}

// Work counts as held in two places: what the handler reports as its own, and the datagrams
// counted in raise_packet that process_received_packet has not taken. With 30 in the handler and
// 12 waiting here the result is 42. Without a handler just the waiting datagrams count.
int64_t sip_transport_manager_t::backlog() {
  sip_transport_manager_event_handler_t* handler = get_handler();
  const int64_t above = handler != nullptr ? handler->sip_transport_man_backlog(this) : 0;
  return above + waiting_datagrams_.load(std::memory_order_relaxed);
}

// Reaching the limit already counts as full, so a limit of 0 with no work held reports full.
bool sip_transport_manager_t::is_backlog_full() { return backlog() >= max_backlog_.load(std::memory_order_relaxed); }

// Past the limit, sources that send little still get through until twice the limit. With a limit
// of 100 and a quiet mark of 5: at 99 held everything enters; at 150 a source with 5 datagrams
// enters and one with 6 is dropped; at 200 everything is dropped. This keeps a flood from one
// source from shutting out the others.
bool sip_transport_manager_t::admit_datagram(const char* listener_name, in_addr source, uint16_t source_port,
                                             int32_t from_source) {
  // Read once, so that both comparisons below judge the same figure while other threads change the
  // counters.
  const int64_t held = backlog();
  const int64_t most = max_backlog_.load(std::memory_order_relaxed);
  if (held < most) return true;
  if (held < 2 * most && from_source <= quiet_source_datagrams_.load(std::memory_order_relaxed)) return true;
  // Counted whatever the trace flags are, while the warning below depends on them.
  dropped_datagrams_.fetch_add(1, std::memory_order_relaxed);
  HAL_LOG_IF(WARN_TRANSPORT, sip_core_log().log_warning_limited(
                                 MAN_TAG, u"listener %S : datagram from %S:%u dropped -- received work past the backlog",
                                 listener_name, net_t::address_string(source).c_str(),
                                 static_cast<unsigned>(source_port)));
  return false;
}

// Each limit is stored by itself, so a thread that reads during a change can see some new values
// beside old ones. No decision here may rely on two limits having been set together. New values
// apply to later checks; connections already admitted are not looked at again.
void sip_transport_manager_t::set_stream_limits(const sip_stream_limits_t& limits) {
  max_connections_.store(limits.max_connections, std::memory_order_relaxed);
  max_connections_per_address_.store(limits.max_connections_per_address, std::memory_order_relaxed);
  reserved_descriptors_.store(limits.reserved_descriptors, std::memory_order_relaxed);
  message_deadline_ms_.store(limits.message_deadline_ms, std::memory_order_relaxed);
  max_backlog_.store(limits.max_backlog, std::memory_order_relaxed);
  send_queue_bytes_.store(limits.send_queue_bytes, std::memory_order_relaxed);
  quiet_source_datagrams_.store(limits.quiet_source_datagrams, std::memory_order_relaxed);
  receive_budget_.set_limits(limits.connection_queue_bytes, limits.total_queue_bytes);
}

// The counterpart of set_stream_limits: the two queue sizes live in the receive budget, the others
// in atomics here. A limit added to the struct needs a line in both methods.
sip_stream_limits_t sip_transport_manager_t::get_stream_limits() const {
  sip_stream_limits_t limits;
  limits.connection_queue_bytes = receive_budget_.connection_limit();
  limits.total_queue_bytes = receive_budget_.total_limit();
  limits.max_connections = max_connections_.load(std::memory_order_relaxed);
  limits.max_connections_per_address = max_connections_per_address_.load(std::memory_order_relaxed);
  limits.reserved_descriptors = reserved_descriptors_.load(std::memory_order_relaxed);
  limits.message_deadline_ms = message_deadline_ms_.load(std::memory_order_relaxed);
  limits.max_backlog = max_backlog_.load(std::memory_order_relaxed);
  limits.send_queue_bytes = send_queue_bytes_.load(std::memory_order_relaxed);
  limits.quiet_source_datagrams = quiet_source_datagrams_.load(std::memory_order_relaxed);
  return limits;
}

// A stop made earlier by the owner does no harm: the second one finds the reader and binding lists
// empty. Timers that still name this object go last, so that none fires into freed memory.
sip_transport_manager_t::~sip_transport_manager_t() {
  stop();
  hal::timer_t::stop_all_timers(this);
}

const char16_t* sip_transport_manager_t::async_get_name() { return u"sip-manager"; }

// Undoes what stop set, in an order that matters: the flag is cleared first, since the intake
// refuses work while it is set, and the timer comes last, when the handler is in place. Packet
// threads are not started here; until start_packet_workers is called, packets travel as posted
// calls.
void sip_transport_manager_t::start(sip_transport_manager_event_handler_t* handler) {
  HAL_LOG_IF(HAL_TRACE_TRANSPORT, sip_core_log().log(MAN_TAG, u"Create transport manager"));
  {
    std::scoped_lock pending(pending_mutex_);
    stopping_.store(false, std::memory_order_release);
  }
  connector_.restart();
  // What a stop freed unhandled was never taken.
  waiting_datagrams_.store(0, std::memory_order_relaxed);
  // Release pairs with the reading side, so a thread that sees the handler should also see what
  // was set up before it.
  handler_.store(handler, std::memory_order_release);
  hal::timer_t::set_timer(this, UPKEEP_TIMER_ID, UPKEEP_PERIOD_MS, true);
}

// Refuses while stopping or when the workers already run. The mutex makes this exclusive with stop
// setting its flag, so threads started here are there for cancel_queued to stop. Both lambdas run
// on the worker threads and take over what they are given.
bool sip_transport_manager_t::start_packet_workers(int32_t count) {
  std::scoped_lock pending(pending_mutex_);
  if (stopping_.load(std::memory_order_acquire) || packet_workers_.is_running()) return false;
  return packet_workers_.start(
      count, [this](sip_packet_t* packet) { process_received_packet(packet); },
      [this](sip_closed_connection_t* record) { process_closed_connection(record); });
}

// The order carries the safety: the flag shuts the intake, the timer ends, queued work is dropped,
// the readers are stopped, then the connector, and the bindings go last because readers and
// connects still use what they own. A reader stopped after the bindings would read from destroyed
// listeners.
void sip_transport_manager_t::stop() {
  HAL_LOG_IF(HAL_TRACE_TRANSPORT, sip_core_log().log(MAN_TAG, u"destroying transport manager..."));
  {
    // raise_packet and report_connection_closed check the flag and queue their item within one
    // hold of this mutex. So an item is either queued before this point, and cleaned up below, or
    // refused.
    std::scoped_lock pending(pending_mutex_);
    stopping_.store(true, std::memory_order_release);
  }
  hal::timer_t::stop_timer(this, UPKEEP_TIMER_ID);
  // Nothing posted from now on; what is queued would reach a manager that
  // is going away.
  cancel_queued();
  stop_readers();
  // Its connects hold listeners: gone before the bindings close them.
  connector_.stop();
  destroy_bindings();
  HAL_LOG_IF(HAL_TRACE_TRANSPORT, sip_core_log().log(MAN_TAG, u"transport manager destroyed"));
}

// Empties all the routes by which work reaches the handler: posted calls, worker threads and the
// two pending sets. Must run after stopping_ is set, or new items could arrive behind it.
void sip_transport_manager_t::cancel_queued() {
  // Posted calls carry bare pointers and do not free them when cancelled; the pending sets still
  // list those items, and the loops at the end delete them.
  g_async_caller.cancel(this);
  // stopping_ is set, so nothing is pushed any more: the threads are joined
  // without the lock, as a handler may be running.
  packet_workers_.stop();
  array_t<sip_packet_t*> packets;
  array_t<sip_closed_connection_t*> records;
  {
    // A posted call already running competes for the same entries: if it took its item first, the
    // item is missing here and that call frees it; if not, it finds nothing and returns.
    std::scoped_lock pending(pending_mutex_);
    for (sip_packet_t* packet : pending_packets_) packets.append(packet);
    for (sip_closed_connection_t* record : pending_records_) records.append(record);
    pending_packets_.clear();
    pending_records_.clear();
  }
  // Deleted after the mutex is released, so that no destructor runs while other threads wait for
  // it.
  for (int32_t i = 0; i < packets.count; ++i) delete packets[i];
  for (int32_t i = 0; i < records.count; ++i) delete records[i];
}

// The list is emptied under the lock, but the threads are stopped outside it. A reader thread may
// be waiting for readers_lock_ in accept_connection or add_to_reader; joining it with the lock
// held would deadlock.
void sip_transport_manager_t::stop_readers() {
  array_t<sip_transport_reader_t*> taken;
  {
    critical_guard_t guard(readers_lock_, "void sip_transport_manager_t::stop(void)");
    HAL_LOG_IF(HAL_TRACE_TRANSPORT, sip_core_log().log(MAN_TAG, u"removing %d readers", readers_.count));
    for (int32_t i = 0; i < readers_.count; ++i) taken.append(readers_[i]);
    readers_.set_size(0);
  }
  HAL_LOG_IF(HAL_TRACE_TRANSPORT, sip_core_log().log(MAN_TAG, u"stopping %d readers", taken.count));
  for (int32_t i = 0; i < taken.count; ++i) {
    taken[i]->stop();
    delete taken[i];
  }
  HAL_LOG_IF(HAL_TRACE_TRANSPORT, sip_core_log().log(MAN_TAG, u"readers stopped and destroyed"));
}

// Once off the list a binding cannot be found by a lookup, and bind_listener makes no new one
// because it checks stopping_ under this same lock. What remains is to close the listeners and
// drop the list's own reference.
void sip_transport_manager_t::destroy_bindings() {
  array_t<sip_transport_binding_t*> taken;
  {
    critical_guard_t guard(bindings_lock_, "void sip_transport_manager_t::stop(void)");
    HAL_LOG_IF(HAL_TRACE_TRANSPORT, sip_core_log().log(MAN_TAG, u"destroying %d bindings", bindings_.count));
    for (int32_t i = 0; i < bindings_.count; ++i) taken.append(bindings_[i]);
    bindings_.set_size(0);
  }
  // Listeners and transports go outside the lock: their removal waits for
  // reads that may be running.
  for (int32_t i = 0; i < taken.count; ++i) {
    HAL_LOG_IF(HAL_TRACE_TRANSPORT, sip_core_log().log(MAN_TAG, u"destroy binding %S", "bind"));
    taken[i]->destroy_listeners();
    // A send or capture under way may hold it a little longer.
    taken[i]->release_ref();
  }
}

// On true the queued call carries data to async_handle_call; on false nothing will arrive, so the
// caller still owns data and has to free it.
bool sip_transport_manager_t::post(uint16_t code, void* data) { return g_async_caller.call(this, code, 0, data); }

// ---------------------------------------------------------------- bindings

sip_transport_binding_t* sip_transport_manager_t::find_binding_locked(in_addr address, unsigned short port,
                                                                     sip_transport_type_t type) {
  // The first match wins. The caller must hold bindings_lock_, and needs its own reference before
  // letting go of it if the binding is to be used afterwards.
  for (int32_t i = 0; i < bindings_.count; ++i)
    if (bindings_[i]->matches(type, address, port)) return bindings_[i];
  return nullptr;
}

sip_transport_binding_t* sip_transport_manager_t::find_binding(in_addr address, unsigned short port,
                                                               sip_transport_type_t type) {
  return hold_binding(address, port, type, false).get();
}

sip_transport_binding_t* sip_transport_manager_t::get_or_create_binding(in_addr address, unsigned short port,
                                                                        sip_transport_type_t type) {
  return hold_binding(address, port, type, true).get();
}

// Looks a binding up and returns it with a reference held, so a stop on another thread cannot free
// it in the middle of a send. With create set a missing binding is made; the result is then empty
// only when binding fails or the manager is stopping. Without it, empty simply means not found.
sip_ref_t<sip_transport_binding_t> sip_transport_manager_t::hold_binding(in_addr address, unsigned short port,
                                                                         sip_transport_type_t type, bool create) {
  if (!create) {
    HAL_LOG_IF(HAL_TRACE_TRANSPORT,
               sip_core_log().log(MAN_TAG, u"search binded listener on %S:%u %S", net_t::address_string(address).c_str(),
                                  static_cast<unsigned>(port), sip_transport_type_name(type)));
    critical_guard_t guard(bindings_lock_, "sip_transport_binding_t *sip_transport_manager_t::find_binding(...)");
    // The reference is taken before the lock is left; otherwise destroy_bindings could release the
    // last one between finding and holding.
    sip_ref_t<sip_transport_binding_t> binding(find_binding_locked(address, port, type));
    if (binding)
      HAL_LOG_IF(HAL_TRACE_TRANSPORT, sip_core_log().log(MAN_TAG, u"binded listener found %S", "bind"));
    else
      HAL_LOG_IF(HAL_TRACE_TRANSPORT, sip_core_log().log(MAN_TAG, u"binded listener not found"));
    return binding;
  }
  HAL_LOG_IF(HAL_TRACE_TRANSPORT,
             sip_core_log().log(MAN_TAG, u"get binded listener on %S:%u %S", net_t::address_string(address).c_str(),
                                static_cast<unsigned>(port), sip_transport_type_name(type)));
  // bind_listener takes this lock again on the same thread, so it has to be one that a thread may
  // enter twice. Holding it across search and creation keeps two threads from both making the same
  // binding.
  critical_guard_t guard(bindings_lock_, "sip_transport_binding_t *sip_transport_manager_t::get_or_create_binding(...)");
  if (sip_transport_binding_t* binding = find_binding_locked(address, port, type))
    return sip_ref_t<sip_transport_binding_t>(binding);
  HAL_LOG_IF(HAL_TRACE_TRANSPORT, sip_core_log().log(MAN_TAG, u"binded listener not found -- create New"));
  return sip_ref_t<sip_transport_binding_t>(bind_listener(address, port, type));
}

// Returns the existing binding or a new one, and null when stopping or when the interface cannot
// be bound. The lookup is repeated because this method can also be called without going through
// hold_binding.
sip_transport_binding_t* sip_transport_manager_t::bind_listener(in_addr address, unsigned short port,
                                                                sip_transport_type_t type) {
  HAL_LOG_IF(HAL_TRACE_TRANSPORT,
             sip_core_log().log(MAN_TAG, u"bind listener p:%S if:%S:%u...", sip_transport_type_name(type),
                                net_t::address_string(address).c_str(), static_cast<unsigned>(port)));
  critical_guard_t guard(bindings_lock_, "sip_transport_binding_t *sip_transport_manager_t::bind_listener(...)");
  if (sip_transport_binding_t* binding = find_binding_locked(address, port, type)) return binding;
  // Checked under the bindings lock that stop takes: a binding made now
  // would outlive the stop with its sockets and reader.
  if (stopping_.load(std::memory_order_acquire)) return nullptr;
  // The new object starts with one reference. On success it passes to the bindings list and is
  // released in destroy_bindings; on failure it is released right here, after the listeners are
  // closed.
  auto* binding = new sip_transport_binding_t(this, type);
  if (!binding->bind(address, port)) {
    sip_core_log().log_warning(MAN_TAG, u"binding listener to interface %S:%u failed",
                               net_t::address_string(address).c_str(), static_cast<unsigned>(port));
    binding->destroy_listeners();
    binding->release_ref();
    return nullptr;
  }
  bindings_.append(binding);
  HAL_LOG_IF(HAL_TRACE_TRANSPORT, sip_core_log().log(MAN_TAG, u"new udp listener %S binded", "bind"));
  return binding;
}

// False covers both cases: no binding could be had, or there was one and it would not open.
bool sip_transport_manager_t::open_binding(sip_transport_type_t type, in_addr address, unsigned short port) {
  HAL_LOG_IF(HAL_TRACE_TRANSPORT,
             sip_core_log().log(MAN_TAG, u"opening binding to %S interface %S:%u...", sip_transport_type_name(type),
                                net_t::address_string(address).c_str(), static_cast<unsigned>(port)));
  sip_transport_binding_t* binding = get_or_create_binding(address, port, type);
  bool opened = binding != nullptr && binding->open();
  HAL_LOG_IF(HAL_TRACE_TRANSPORT, sip_core_log().log(MAN_TAG, u"binding %S", opened ? "opened" : "not opened"));
  return opened;
}

int32_t sip_transport_manager_t::get_binding_count() {
  critical_guard_t guard(bindings_lock_, "int sip_transport_manager_t::get_binding_count(void)");
  return bindings_.count;
}

// ---------------------------------------------------------------- sending

int sip_transport_manager_t::send_message(const SIPMessage& message, const PString* text) {
  HAL_LOG_IF(HAL_TRACE_TRANSPORT, sip_core_log().log(MAN_TAG, u"sending message..."));
  const auto type = static_cast<sip_transport_type_t>(message.GetTransportType());
  const in_addr local = message.GetLocalAddress();
  const unsigned short local_port = message.GetLocalPort();
  const in_addr remote = message.GetRemoteAddress();
  const unsigned short remote_port = message.GetRemotePort();

  // Logged before the send is tried, so a SEND entry shows the intent and not that the bytes left.
  // Keep-alives are skipped.
  if (hal_trace(HAL_TRACE_PACKETS) && !message.IsMethod("KEEP-ALIVE")) {
    // Keys and ICE passwords stay out of the log, whatever the trace.
    const PString printed = text ? PString() : message.AsString();
    const PString& wire = text ? *text : printed;
    const std::string shown = TextWithoutSecrets(std::string_view(wire, static_cast<size_t>(wire.GetLength())));
    const uint8_t* r = bytes(remote);
    const uint8_t* l = bytes(local);
    sip_packet_log().log(u"SEND", u"%S %d Bytes TO %d.%d.%d.%d:%u IFACE %d.%d.%d.%d:%u\r\n%S",
                         sip_transport_type_name(type), static_cast<int>(wire.GetLength()), r[0], r[1], r[2], r[3],
                         static_cast<unsigned>(remote_port), l[0], l[1], l[2], l[3], static_cast<unsigned>(local_port),
                         shown.c_str());
  }

  // An unknown peer (0 or 255.255.255.255, or no port) cannot be reached.
  const bool remote_known = remote.s_addr != 0 && remote.s_addr != INADDR_NONE && remote_port != 0;
  // Holds the binding until the method returns, as the transport work below runs outside the
  // bindings lock.
  sip_ref_t<sip_transport_binding_t> binding;
  if (remote_known && !stopping_.load(std::memory_order_acquire)) {
    binding = hold_binding(local, local_port, type, true);
    if (!binding)
      HAL_LOG_IF(WARN_TRANSPORT,
                 sip_core_log().log_warning(MAN_TAG, u"binded listener on %S %S:%u not found. getting transport failed",
                                            sip_transport_type_name(type), net_t::address_string(local).c_str(),
                                            static_cast<unsigned>(local_port)));
  }
  // Result and sent are kept apart because a transport may be found and still report 0 or a
  // negative value; that is passed on as it is, without the warning about a missing transport.
  int result = 0;
  bool sent = false;
  if (binding && sip_transport_binding_t::is_stream_type(type)) {
    sent = send_on_stream(binding.get(), message, text, &result);
  } else if (binding) {
    if (sip_ref_t<sip_transport_t> transport = binding->get_or_create_transport(local, remote, remote_port, type)) {
      result = text ? transport->send(message, *text) : transport->send(message);
      sent = true;
    }
  }
  if (!sent) {
    sip_core_log().log_warning(MAN_TAG, u"send_message() failed : no suitable transport found");
    return 0;
  }
  HAL_LOG_IF(HAL_TRACE_TRANSPORT, sip_core_log().log(MAN_TAG, u"message sent %d bytes", result < 0 ? 0 : result));
  return result;
}

// True means a connection or the connector dealt with the message and result holds the outcome;
// false means no listener serves the local address, or the connector declined. Requests go
// straight to the connector. Responses first look for the connection their request came in on.
bool sip_transport_manager_t::send_on_stream(sip_transport_binding_t* binding, const SIPMessage& message,
                                             const PString* text, int* result) {
  const auto type = static_cast<sip_transport_type_t>(message.GetTransportType());
  const in_addr remote = message.GetRemoteAddress();
  uint16_t port = message.GetRemotePort();
  sip_ref_t<sip_transport_listener_t> listener = binding->hold_listener(message.GetLocalAddress());
  if (!listener) return false;
  if (!message.IsRequest()) {
    // The request's connection when it is still there...
    if (sip_ref_t<sip_transport_t> transport = listener->find_transport(remote, port, type)) {
      *result = text ? transport->send(message, *text) : transport->send(message);
      return true;
    }
    // ...otherwise the port the client said it listens on: its source
    // port was one it chose for that connection alone.
    const Via* via = message.GetViaAt(0);
    // Only the port changes; the remote address stays. Say a TCP request came from port 49152 with
    // 5070 in its Via: once that connection is gone, the response goes to 5070. With no Via or no
    // port in it, 5061 is used for TLS and 5060 for the other types.
    port = via != nullptr && via->GetPort() != 0 ? via->GetPort() : (type == SIP_TRANSPORT_TLS ? 5061 : 5060);
  }
  return connector_.send(listener.get(), remote, port, type, message, result);
}

// Asks for a transport to be kept for this peer, making the binding if there is none.
// release_transport finds its way back by the same addresses, ports and type, so a caller must
// pass identical values to both.
void sip_transport_manager_t::capture_transport(in_addr local_address, unsigned short local_port,
                                                in_addr remote_address, unsigned short remote_port,
                                                sip_transport_type_t type) {
  // As for a send: after a stop nothing is made any more.
  if (stopping_.load(std::memory_order_acquire)) return;
  sip_ref_t<sip_transport_binding_t> binding = hold_binding(local_address, local_port, type, true);
  if (binding && sip_transport_binding_t::is_stream_type(type)) {
    // A connection that must be made is made in the background.
    if (sip_ref_t<sip_transport_listener_t> listener = binding->hold_listener(local_address))
      connector_.capture_transport(listener.get(), remote_address, remote_port, type);
  } else if (binding) {
    binding->capture_transport(local_address, remote_address, remote_port, type);
  } else {
    HAL_LOG_IF(WARN_TRANSPORT, sip_core_log().log_warning(MAN_TAG, u"binded listener on %S %S:%u not found. capture failed",
                                                          sip_transport_type_name(type),
                                                          net_t::address_string(local_address).c_str(),
                                                          static_cast<unsigned>(local_port)));
  }
}

void sip_transport_manager_t::release_transport(in_addr local_address, unsigned short local_port,
                                                in_addr remote_address, unsigned short remote_port,
                                                sip_transport_type_t type) {
  // Looked up without creating: a binding made just to release something from it would hold
  // nothing to release.
  sip_ref_t<sip_transport_binding_t> binding = hold_binding(local_address, local_port, type, false);
  if (binding && sip_transport_binding_t::is_stream_type(type)) {
    if (sip_transport_listener_t* listener = binding->find_listener(local_address)) {
      sip_ref_t<sip_transport_listener_t> held(listener);
      connector_.release_transport(listener, remote_address, remote_port, type);
    }
  } else if (binding) {
    binding->release_transport(local_address, remote_address, remote_port, type);
  } else {
    HAL_LOG_IF(WARN_TRANSPORT, sip_core_log().log_warning(MAN_TAG, u"binded listener on %S %S:%u not found. release failed",
                                                          sip_transport_type_name(type),
                                                          net_t::address_string(local_address).c_str(),
                                                          static_cast<unsigned>(local_port)));
  }
}

// ---------------------------------------------------------------- from transports

void sip_transport_manager_t::raise_packet(sip_transport_t*, sip_packet_t* packet) {
  if (packet == nullptr) return;
  // Stream packets are charged to their connection's share; a datagram
  // counts here until a packet thread takes it.
  const bool datagram = packet->transport_type == SIP_TRANSPORT_UDP;
  // Counted before the packet is queued, because a worker may take it and count down at once;
  // counting afterwards could let the total dip below zero.
  if (datagram) waiting_datagrams_.fetch_add(1, std::memory_order_relaxed);
  {
    // Held from the check of the flag through the post, so that stop cannot slip in between, and
    // the posted call cannot look for the packet before it is in the set.
    std::scoped_lock pending(pending_mutex_);
    if (!stopping_.load(std::memory_order_acquire)) {
      if (packet_workers_.push(packet)) return;
      pending_packets_.insert(packet);
      if (post(CMD_PACKET, packet)) return;
      // The post failed, so no call will come for the packet. It leaves the set again, or
      // cancel_queued would later delete it a second time.
      take_pending(pending_packets_, packet);
    }
  }
  // Reached when stopping or when the post failed: the packet will never be processed, so its
  // count is taken back here.
  if (datagram) waiting_datagrams_.fetch_sub(1, std::memory_order_relaxed);
  delete packet;
}

// Unlike received packets, this and report_send_error call the handler directly on the sending
// thread, without a queue. The handler gets the message for the length of the call.
void sip_transport_manager_t::report_packet_sent(sip_transport_t*, const SIPMessage* message) {
  if (sip_transport_manager_event_handler_t* handler = get_handler())
    handler->sip_transport_man_packet_sent(this, message);
}

void sip_transport_manager_t::report_send_error(sip_transport_t*, const SIPMessage* message, int error) {
  if (sip_transport_manager_event_handler_t* handler = get_handler())
    handler->sip_transport_man_send_error(this, message, error);
}

// Writes a trace entry and nothing more; the connection is not closed from here. A null transport
// is allowed and logs an empty name.
void sip_transport_manager_t::report_parser_error(sip_transport_t* transport) {
  HAL_LOG_IF(HAL_TRACE_TRANSPORT, sip_core_log().log(MAN_TAG, u"transport %S parser error -- close connection",
                                                     transport != nullptr ? transport->get_name() : ""));
}

void sip_transport_manager_t::report_connection_closed(sip_transport_t* transport) {
  if (transport == nullptr) return;
  // The record copies the addresses out, so the notice given later does not depend on the
  // transport still being alive.
  sip_closed_connection_t record = transport->closed_connection_record();
  report_connection_closed(transport, static_cast<sip_transport_type_t>(record.type), record.local_address,
                           record.local_port, record.remote_address, record.remote_port);
}

void sip_transport_manager_t::report_connection_closed(sip_transport_t*, sip_transport_type_t type,
                                                       in_addr local_address, unsigned short local_port,
                                                       in_addr remote_address, unsigned short remote_port) {
  // Follows the same pattern as raise_packet: flag check, queueing and fallback under one hold of
  // the mutex. The record is made after the check, so a stop leaves nothing to free.
  std::scoped_lock pending(pending_mutex_);
  if (stopping_.load(std::memory_order_acquire)) return;
  auto* record = new sip_closed_connection_t;
  record->type = type;
  record->local_address = local_address;
  record->local_port = local_port;
  record->remote_address = remote_address;
  record->remote_port = remote_port;
  if (packet_workers_.push(record)) return;
  pending_records_.insert(record);
  if (post(CMD_CONNECTION_CLOSED, record)) return;
  take_pending(pending_records_, record);
  delete record;
}

// The return value tells whether a reader took the connection; on false nobody will read from it.
bool sip_transport_manager_t::accept_connection(sip_transport_listener_t* listener, sip_transport_t* transport) {
  if (transport == nullptr) return false;
  HAL_LOG_IF(HAL_TRACE_TRANSPORT,
             sip_core_log().log(MAN_TAG, u"accept New connection for %S address:%S:%u...",
                                listener != nullptr ? sip_transport_type_name(listener->get_kind()) : "",
                                net_t::address_string(transport->remote_address).c_str(),
                                static_cast<unsigned>(transport->remote_port)));
  return add_to_reader(transport);
}

// Three limits are tried in turn and the first that is reached gives the logged reason. With a
// descriptor limit of 1024 and a reserve of 100, handle 923 passes and 924 is refused. Reaching a
// connection limit already refuses: with at most 10 per address, a count of 10 is turned away.
bool sip_transport_manager_t::admit_connection(in_addr remote_address, int32_t from_address, net_handle_t handle) {
  const char* refused = nullptr;
  // Descriptors are handed out lowest first: one this high means the
  // reserve is being eaten into.
  const int32_t reserve = reserved_descriptors_.load(std::memory_order_relaxed);
  if (handle >= static_cast<int64_t>(net_t::get_descriptor_limit()) - reserve)
    refused = "descriptors short";
  else if (get_connection_count() >= max_connections_.load(std::memory_order_relaxed))
    refused = "too many connections";
  else if (from_address >= max_connections_per_address_.load(std::memory_order_relaxed))
    refused = "too many connections from the address";
  if (refused == nullptr) return true;
  HAL_LOG_IF(WARN_TRANSPORT, sip_core_log().log_warning(MAN_TAG, u"connection from %S refused : %S",
                                                        net_t::address_string(remote_address).c_str(), refused));
  return false;
}

// The decision belongs to the handler; without one no address counts as banned.
bool sip_transport_manager_t::is_address_banned(in_addr remote_address) {
  sip_transport_manager_event_handler_t* handler = get_handler();
  return handler != nullptr && handler->sip_transport_man_is_address_banned(this, remote_address);
}

// A missing user agent is passed on as an empty string, so the handler need not deal with null.
bool sip_transport_manager_t::is_user_agent_banned(const char* user_agent) {
  sip_transport_manager_event_handler_t* handler = get_handler();
  return handler != nullptr && handler->sip_transport_man_is_user_agent_banned(this, user_agent ? user_agent : "");
}

// ---------------------------------------------------------------- readers

bool sip_transport_manager_t::add_to_reader(sip_transport_object_t* object) {
  if (object == nullptr) return false;
  // A listener reads on a reader of its own: a connection that stalls its
  // reader must never hold up the UDP reads or the accepts.
  const bool listener = dynamic_cast<sip_transport_listener_t*>(object) != nullptr;
  // Held until the object is added: upkeep retires readers that serve nothing under this lock, and
  // could otherwise take the chosen one away before its count rises.
  critical_guard_t guard(readers_lock_, "bool sip_transport_manager_t::add_to_reader(sip_transport_object_t *)");
  // The readers are stopped once stopping is set: a new one would run on.
  if (stopping_.load(std::memory_order_acquire)) return false;
  sip_transport_reader_t* reader = nullptr;
  for (int32_t i = 0; i < readers_.count && reader == nullptr; ++i)
    if (readers_[i]->is_dedicated() == listener && readers_[i]->has_room()) reader = readers_[i];
  // Should the add below fail, the new reader stays in the pool empty; a later upkeep stops and
  // deletes it.
  if (reader == nullptr) {
    reader = new sip_transport_reader_t(listener);
    readers_.append(reader);
  }
  return reader->add(object);
}

void sip_transport_manager_t::wake_reader_of(sip_transport_object_t* object) {
  // Under the lock no reader is reaped, and one that still serves the
  // object counts it, so it is not reaped before.
  critical_guard_t guard(readers_lock_, "void sip_transport_manager_t::wake_reader_of(sip_transport_object_t *)");
  // An object that no reader serves at the moment has a null pointer here and is simply not woken.
  // The object itself must not be null.
  if (sip_transport_reader_t* reader = object->reader.load(std::memory_order_acquire)) reader->wake();
}

// Wakes just the shared readers, which serve connections; those kept for listeners are passed
// over.
void sip_transport_manager_t::wake_readers() {
  critical_guard_t guard(readers_lock_, "void sip_transport_manager_t::wake_readers(void)");
  for (int32_t i = 0; i < readers_.count; ++i)
    if (!readers_[i]->is_dedicated()) readers_[i]->wake();
}

int32_t sip_transport_manager_t::get_reader_count() {
  critical_guard_t guard(readers_lock_, "int sip_transport_manager_t::get_reader_count(void)");
  return readers_.count;
}

sip_transport_reader_t* sip_transport_manager_t::get_reader(int32_t index) {
  critical_guard_t guard(readers_lock_, "sip_transport_reader_t *sip_transport_manager_t::get_reader(int)");
  return readers_[index];
}

// ---------------------------------------------------------------- deferred work

void sip_transport_manager_t::timer_elapsed_event(hal::timer_t*, int id) {
  if (id != UPKEEP_TIMER_ID || stopping_.load(std::memory_order_acquire)) return;
  post(CMD_UPKEEP, nullptr);
}

// Receives what post queued. For packets and records the pointer serves as a key into the pending
// set until take_pending confirms it, since a stop may have deleted the object in the meantime.
void sip_transport_manager_t::async_handle_call(uint16_t code, uintptr_t, void* data) {
  switch (code) {
    case CMD_PACKET: {
      auto* packet = static_cast<sip_packet_t*>(data);
      {
        std::scoped_lock pending(pending_mutex_);
        if (!take_pending(pending_packets_, packet)) return;  // freed by a stop
      }
      // Called after the mutex is released: processing runs handler code and may send an answer,
      // and raise_packet needs the same mutex on other threads.
      process_received_packet(packet);
      break;
    }
    case CMD_CONNECTION_CLOSED: {
      auto* record = static_cast<sip_closed_connection_t*>(data);
      {
        std::scoped_lock pending(pending_mutex_);
        if (!take_pending(pending_records_, record)) return;
      }
      process_closed_connection(record);
      break;
    }
    case CMD_UPKEEP:
      upkeep();
      break;
    default:
      break;
  }
}

// Runs on a worker or from a posted call and owns the record by then, so it is deleted even when
// there is no handler to tell.
void sip_transport_manager_t::process_closed_connection(sip_closed_connection_t* record) {
  if (sip_transport_manager_event_handler_t* handler = get_handler())
    handler->sip_transport_man_connection_closed(this, static_cast<sip_transport_type_t>(record->type),
                                                 record->local_address, record->local_port, record->remote_address,
                                                 record->remote_port);
  delete record;
}

// Owns the packet and turns it into a message with one of three ends: malformed and perhaps
// answered, refused by the handler, or delivered. The packet is deleted on each path; the message
// is deleted unless the handler receives it.
void sip_transport_manager_t::process_received_packet(sip_packet_t* packet) {
  // Matches the count made in raise_packet. It drops before the processing starts, so the backlog
  // here covers waiting datagrams and not the one in hand.
  if (packet->transport_type == SIP_TRANSPORT_UDP) waiting_datagrams_.fetch_sub(1, std::memory_order_relaxed);
  auto* message = new SIPMessage(*packet);
  // The addresses come from the packet as it arrived on the socket, and send_message reads them
  // from a message to choose binding and peer.
  message->SetLocalAddress(packet->local_address, packet->local_port);
  message->SetRemoteAddress(packet->remote_address, packet->remote_port,
                            static_cast<sip_transport_type_t>(packet->transport_type));

  // A message two readers could take differently goes no further: a request
  // is answered when that is safe, a response is dropped.
  const char* header = "";
  const SIPMessage::Malformation malformed = message->CheckReceived(*packet, &header);
  if (malformed != SIPMessage::WellFormed) {
    SIPMessage answer;
    // An answer counts only when bytes went out: if none could be created, send_message is not
    // called, and a result of 0 or less is logged as dropped.
    const bool answered = message->CreateMalformedResponse(answer, malformed) && send_message(answer) > 0;
    const uint8_t* r = bytes(packet->remote_address);
    HAL_LOG_IF(HAL_TRACE_WARNINGS,
               sip_core_log().log_warning(MAN_TAG, u"malformed %S from %d.%d.%d.%d:%u (%S%S%S) %S",
                                          packet->request ? "request" : "response", r[0], r[1], r[2], r[3],
                                          static_cast<unsigned>(packet->remote_port),
                                          SIPMessage::GetMalformationText(malformed), *header ? " " : "", header,
                                          answered ? "answered" : "dropped"));
    if (hal_trace(REFUSED_PACKETS)) {
      char printed[PRINT_LIMIT + 1];
      packet->print(printed, PRINT_LIMIT);
      sip_packet_log().log(u"RECV", u"%S FROM %d.%d.%d.%d:%u ---- REFUSED : MALFORMED\r\n%S",
                           sip_transport_type_name(packet->transport_type), r[0], r[1], r[2], r[3],
                           static_cast<unsigned>(packet->remote_port), TextWithoutSecrets(printed).c_str());
    }
    // Must stay below the logging: r points into the packet, and the header name may belong to the
    // packet or the message.
    delete packet;
    delete message;
    return;
  }

  // Read once, so the handler asked to accept the message is also the one that receives it, even
  // if start sets another meanwhile.
  sip_transport_manager_event_handler_t* handler = get_handler();
  bool refused = false;
  // Just requests are put to the handler; responses are not filtered here. Without a handler
  // nothing is refused, and the message is deleted at the end.
  if (packet->request && handler != nullptr)
    refused = !handler->sip_transport_man_accept_message(this, packet->remote_address, packet->remote_port, message);

  // A refused request is printed only when the trace for refused packets is on too, and then
  // without its text.
  if (hal_trace(HAL_TRACE_PACKETS) && (!refused || hal_trace(REFUSED_PACKETS))) {
    char printed[PRINT_LIMIT + 1];
    int length = packet->print(printed, PRINT_LIMIT);
    const uint8_t* r = bytes(packet->remote_address);
    const uint8_t* l = bytes(packet->local_address);
    const char* type = sip_transport_type_name(packet->transport_type);
    if (refused)
      sip_packet_log().log(u"RECV",
                           u"%S %d Bytes FROM %d.%d.%d.%d:%u IFACE %d.%d.%d.%d:%u ---- FILTERED : WRONG USER OR DOMAIN!\r\n",
                           type, length, r[0], r[1], r[2], r[3], static_cast<unsigned>(packet->remote_port), l[0], l[1],
                           l[2], l[3], static_cast<unsigned>(packet->local_port));
    else
      sip_packet_log().log(u"RECV", u"%S %d Bytes FROM %d.%d.%d.%d:%u IFACE %d.%d.%d.%d:%u%S\r\n%S", type, length,
                           r[0], r[1], r[2], r[3], static_cast<unsigned>(packet->remote_port), l[0], l[1], l[2], l[3],
                           static_cast<unsigned>(packet->local_port), "", TextWithoutSecrets(printed).c_str());
  }
  // The message lives on after this, so it must not keep pointers into the packet.
  delete packet;

  // Delivery passes ownership of the message to the handler; in the other cases it ends here.
  if (!refused && handler != nullptr)
    handler->sip_transport_man_packet_arrival(this, message);
  else
    delete message;
}

// One round has two parts: the bindings compare themselves with the current interfaces and tidy
// up, then readers left without objects are retired. Doing the bindings first means a reader they
// have just emptied can go in the same round.
void sip_transport_manager_t::upkeep() {
  // The bindings are held and worked on outside the bindings lock: a reap of
  // many transports must not keep sends (which look their binding up under
  // that lock) waiting. A binding stopped meanwhile makes nothing new.
  array_t<sip_transport_binding_t*> held;
  {
    critical_guard_t guard(bindings_lock_, "void sip_transport_manager_t::upkeep(void)");
    for (int32_t i = 0; i < bindings_.count; ++i) {
      // The extra reference keeps the binding alive outside the lock, even if destroy_bindings
      // drops the list's own; it is given back after the binding's work is done.
      bindings_[i]->add_ref();
      held.append(bindings_[i]);
    }
  }
  array_t<in_addr> table;
  const bool have_table = net_t::get_interface_table(table);
  for (int32_t i = 0; i < held.count; ++i) {
    // Skipped when the table could not be read: an empty or partial list would look as if
    // interfaces had gone away.
    if (have_table) held[i]->check_interfaces(table);
    held[i]->upkeep();
    held[i]->release_ref();
  }

  array_t<sip_transport_reader_t*> idle;
  {
    critical_guard_t guard(readers_lock_, "void sip_transport_manager_t::upkeep(void)");
    // Runs backwards because a removal shifts the later entries down. Taking out index 2 of 4
    // moves entry 3 to place 2, and that one has already been checked.
    for (int32_t i = readers_.count - 1; i >= 0; --i) {
      // Objects are added under this same lock, so a reader found empty here cannot gain one
      // before it is removed.
      if (readers_[i]->get_count() != 0) continue;
      idle.append(readers_[i]);
      readers_.remove(i);
    }
  }
  // Out of the pool nothing can be added to them; stopping joins a thread,
  // so it happens outside the readers lock.
  for (int32_t i = 0; i < idle.count; ++i) {
    idle[i]->stop();
    delete idle[i];
  }
}

// ---------------------------------------------------------------- interface notices

void sip_transport_manager_t::net_monitor_restart() {
  // The bindings lock is held through the whole round, here and in the two notices below, unlike
  // in upkeep. Sends that need a binding wait meanwhile, so these binding methods must not wait
  // for a thread that wants this lock.
  critical_guard_t guard(bindings_lock_, "void sip_transport_manager_t::net_monitor_restart(void)");
  for (int32_t i = 0; i < bindings_.count; ++i) bindings_[i]->restart();
}

void sip_transport_manager_t::net_monitor_interfaces_added(const array_t<in_addr>& addresses) {
  // Each binding gets the full list and picks out for itself what concerns it.
  critical_guard_t guard(bindings_lock_, "void sip_transport_manager_t::net_monitor_interfaces_added(...)");
  for (int32_t i = 0; i < bindings_.count; ++i) bindings_[i]->interfaces_added(addresses);
}

void sip_transport_manager_t::net_monitor_interfaces_removed(const array_t<in_addr>& addresses) {
  critical_guard_t guard(bindings_lock_, "void sip_transport_manager_t::net_monitor_interfaces_removed(...)");
  for (int32_t i = 0; i < bindings_.count; ++i) bindings_[i]->interfaces_removed(addresses);
}
