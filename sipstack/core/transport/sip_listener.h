// Listeners: one socket bound to one interface address and port, UDP or
// TCP, and the table of the transports that talk to peers through it.
//
// The UDP listener reads every datagram of its socket and hands it to the
// transport of its source; the TCP listener accepts connections and makes a
// transport for each. Both make transports for the send path, hold and
// release them for their holders and destroy those idle too long.
//
// Locks: the table lock is never held while a transport connects, is
// destroyed or leaves its reader, nor while the manager is called.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <shared_mutex>
#include <unordered_map>

#include "arraytemplate"
#include "critical_watch.h"
#include "hal_keyed_hash.h"
#include "sip_transport.h"

class sip_transport_listener_t : public sip_transport_object_t {
 public:
  enum kind_t : int32_t { kind_udp = 0, kind_tcp = 1 };

  // The table's key: remote address (its 32-bit value) in bits 63..32,
  // remote port in bits 31..16, transport type in bits 15..0. The table
  // holds one reference on each transport.
  static uint64_t make_key(in_addr remote_address, uint16_t remote_port, sip_transport_type_t type);

  sip_transport_listener_t(sip_transport_manager_t* manager, kind_t kind, const char* name_prefix);
  ~sip_transport_listener_t() override;

  // The socket's descriptor is shared by the UDP transports' sends, which
  // hold this shared; the close holds it alone, so a descriptor is never
  // closed (and perhaps reused) under a send.
  std::shared_mutex socket_guard;

  // Opens and binds the socket.
  virtual bool create(in_addr address, uint16_t port) = 0;
  // Releases every transport, then closes the socket.
  virtual void close();
  virtual bool listen() = 0;
  // Leaves the reader and destroys every transport.
  virtual void detach();
  // A new transport toward the peer, connected, with one reference for the
  // caller; null when it cannot be made. May block for a connect time-out.
  virtual sip_transport_t* create_transport(in_addr remote_address, uint16_t remote_port, sip_transport_type_t type) = 0;

  // The send path, the UDP read and capture. The transport comes with a
  // reference the caller releases (the ref does). A missing transport is
  // made and connected outside the table lock.
  sip_ref_t<sip_transport_t> get_or_create_transport(in_addr remote_address, uint16_t remote_port,
                                                     sip_transport_type_t type);
  // Never makes one.
  sip_ref_t<sip_transport_t> find_transport(in_addr remote_address, uint16_t remote_port, sip_transport_type_t type);
  // Records an accepted connection; false when its key is taken.
  bool add_transport(sip_transport_t* transport);
  bool capture_transport(in_addr remote_address, uint16_t remote_port, sip_transport_type_t type);
  bool release_transport(in_addr remote_address, uint16_t remote_port, sip_transport_type_t type);
  // Takes the transport out of the table, destroys it and drops the table's
  // reference; false when the table does not hold it.
  bool remove_transport(sip_transport_t* transport);
  // Re-keys one entry (a TCP connection that became WS).
  bool replace_transport_type(in_addr remote_address, uint16_t remote_port, sip_transport_type_t old_type,
                              sip_transport_type_t new_type);
  // Destroys the transports held by nobody and idle too long, and those
  // whose peer left a message incomplete past the deadline. Every 1000 ms,
  // on the deferred-call thread. The table is walked in slices of
  // upkeep_slice buckets, each under the lock once, so a reap of many
  // transports never keeps the receive path waiting long.
  virtual void upkeep();
  static constexpr size_t upkeep_slice = 1024;

  int32_t transport_count() const;
  // Entries for that remote address, counted up to the per-address cap.
  int32_t count_from_address(in_addr remote_address) const;

  // Hands a newly connected transport on (the TCP listener gives it to a
  // reader); runs outside the table lock.
  virtual void transport_connected(sip_transport_t* transport);

  sip_transport_manager_t* get_manager() const { return manager; }
  in_addr get_address() const { return address; }
  uint16_t get_port() const { return port; }
  kind_t get_kind() const { return kind; }

  sip_transport_manager_t* const manager;
  in_addr address = {};
  uint16_t port = 0;
  const kind_t kind;

 protected:
  // Shared part of both create()s.
  bool create_socket(net_socket_kind_t socket_kind, in_addr address, uint16_t port);

  // Peers choose the keys (a forged source is a new one), hence the keyed
  // hash; finds, inserts and removals cost the same at any size.
  struct key_hash_t {
    size_t operator()(uint64_t key) const { return static_cast<size_t>(hal_keyed_hash(&key, sizeof key)); }
  };
  using table_t = std::unordered_map<uint64_t, sip_transport_t*, key_hash_t>;

  // Takes the entry out of the table; false when the table has it not.
  bool erase_locked(sip_transport_t* transport);

  mutable critical_watch_t lock_;
  table_t transports_;
  // Set by detach: the table takes no transport any more, since each one
  // would keep the listener alive through its reference.
  std::atomic<bool> detached_{false};
};

class sip_transport_udp_listener_t : public sip_transport_listener_t {
 public:
  // Largest datagram taken (RFC 3261 section 18 allows up to 65535 bytes).
  static constexpr int max_datagram_size = 65535;
  // Asked for on the socket, so bursts wait in the kernel rather than being
  // dropped while the reader is busy (the system caps it at its maximum).
  static constexpr int receive_buffer_size = 4 * 1024 * 1024;

  explicit sip_transport_udp_listener_t(sip_transport_manager_t* manager);
  ~sip_transport_udp_listener_t() override;

  // Reads one datagram.
  void on_read() override;
  bool create(in_addr address, uint16_t port) override;
  void close() override;
  bool listen() override;
  sip_transport_t* create_transport(in_addr remote_address, uint16_t remote_port, sip_transport_type_t type) override;

 private:
  // Read only on the reader thread; the extra byte tells an oversized
  // datagram from one that fits.
  char datagram_[max_datagram_size + 1];
};

class sip_transport_tcp_listener_t : public sip_transport_listener_t {
 public:
  explicit sip_transport_tcp_listener_t(sip_transport_manager_t* manager);
  ~sip_transport_tcp_listener_t() override;

  // Accepts one connection.
  void on_read() override;
  bool create(in_addr address, uint16_t port) override;
  void close() override;
  bool listen() override;
  // Also resumes an accept paused for lack of descriptors.
  void upkeep() override;
  // Plain TCP only: a TLS, WS or WSS peer is reached only over a connection
  // it opened, so those give null.
  sip_transport_t* create_transport(in_addr remote_address, uint16_t remote_port, sip_transport_type_t type) override;

  // True while accept is paused after running out of descriptors.
  bool is_accept_paused() const { return accept_paused_.load(std::memory_order_acquire); }

  // Given to every outgoing connection this listener makes.
  std::atomic<int> connect_timeout{sip_transport_tcp_t::connect_timeout_ms};

 protected:
  void transport_connected(sip_transport_t* transport) override;

 private:
  std::atomic<bool> accept_paused_{false};
};
