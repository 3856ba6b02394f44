// Bindings: one transport kind (UDP, or TCP for every stream type) on one
// port, bound to one interface address or to all of them. A binding owns one
// listener per interface address, follows the machine's interfaces and routes
// the transport manager's sends, captures, releases and upkeep to the
// listener of the right interface.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>

#include "arraytemplate"
#include "critical_watch.h"
#include "hal_async.h"
#include "sip_packet.h"
#include "sip_transport.h"

class sip_transport_manager_t;
class sip_transport_listener_t;

class sip_transport_binding_t : public async_call_target_t {
 public:
  // Deferred command: destroy one detached listener (argument), or every
  // listener (null).
  static constexpr uint16_t CMD_DESTROY_LISTENER = 1;

  sip_transport_binding_t(sip_transport_manager_t* manager, sip_transport_type_t kind);
  // Destroys every listener.
  ~sip_transport_binding_t() override;
  sip_transport_binding_t(const sip_transport_binding_t&) = delete;
  sip_transport_binding_t& operator=(const sip_transport_binding_t&) = delete;

  const char16_t* async_get_name() override;
  void async_handle_call(uint16_t code, uintptr_t param, void* data) override;

  // Counted: the manager's table holds one reference and every send,
  // capture and release under way one more, so a stop never deletes a
  // binding under them. Made with the table's reference; the last release
  // deletes it.
  int32_t add_ref() { return references_.fetch_add(1, std::memory_order_acq_rel) + 1; }
  int32_t release_ref();

  // Port 0 or 255.255.255.255: false. Address 0 makes a listener on every
  // interface of the table, any other address one listener. True when at
  // least one listener was made.
  bool bind(in_addr address, unsigned short port);
  // Sets every listener listening; true when at least one listens.
  bool open();
  // Makes, records and hands to a reader one listener on address; null when
  // the socket cannot be made or bound.
  sip_transport_listener_t* create_listener(in_addr address);

  // The send path: the transport of (remote, port, type) on the listener of
  // local, made when missing (and the listener too). The transport comes
  // with a reference the caller drops; empty when none.
  sip_ref_t<sip_transport_t> get_or_create_transport(in_addr local, in_addr remote, unsigned short port,
                                                     sip_transport_type_t type);
  // The listener of local with a reference, made when missing (not set
  // listening); empty when none can be made or the binding is closed.
  sip_ref_t<sip_transport_listener_t> hold_listener(in_addr local);
  void capture_transport(in_addr local, in_addr remote, unsigned short port, sip_transport_type_t type);
  void release_transport(in_addr local, in_addr remote, unsigned short port, sip_transport_type_t type);

  // Listener upkeep (idle transports).
  void upkeep();
  // Follows the interface table (bindings to all interfaces only): new
  // addresses get a listening listener, listeners of vanished addresses are
  // detached now and destroyed on the deferred-call thread.
  void check_interfaces(const array_t<in_addr>& table);
  // Closes and lets go of every listener now (shutdown); from then on the
  // binding makes no listener and no transport.
  void destroy_listeners();
  bool is_closed() const { return closed_.load(std::memory_order_acquire); }

  // Interface notices forwarded by the manager.
  void interfaces_added(const array_t<in_addr>& addresses);
  void interfaces_removed(const array_t<in_addr>& addresses);
  void restart();

  // Same kind class (UDP, or any stream type), same port, and address 0 or
  // the same address.
  bool matches(sip_transport_type_t type, in_addr address, unsigned short port) const;
  static bool is_stream_type(int32_t type) { return type >= SIP_TRANSPORT_TCP && type <= SIP_TRANSPORT_WSS; }

  sip_transport_manager_t* get_manager() const { return manager_; }
  bool is_all_interfaces() const { return all_interfaces_ != 0; }
  in_addr get_address() const { return address_; }
  unsigned short get_port() const { return port_; }
  sip_transport_type_t get_kind() const { return kind_; }
  // Listeners in service (detached ones awaiting destruction not counted).
  int32_t get_listener_count();
  // The listener in service on address, or null; no reference is taken.
  sip_transport_listener_t* find_listener(in_addr address);

 private:
  int32_t find_index(in_addr address) const;
  void detach_listener_at(int32_t index);
  void destroy_detached(sip_transport_listener_t* listener);

  sip_transport_manager_t* const manager_;
  std::atomic<int32_t> references_{1};
  std::atomic<bool> closed_{false};
  uint8_t all_interfaces_ = 0;
  in_addr address_{};
  unsigned short port_ = 0;
  const sip_transport_type_t kind_;
  critical_watch_t lock_;  // guards the arrays and every walk over the listeners
  array_t<sip_transport_listener_t*> listeners_;
  array_t<in_addr> addresses_;
  // Listeners detached after their interface vanished, each with the
  // binding's reference, until the deferred destroy closes them.
  array_t<sip_transport_listener_t*> detached_;
};
