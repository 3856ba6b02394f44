// The platform network layer: IPv4 addresses, the interface table and the
// socket wrapper the transports and their reader threads use.
//
// Conventions:
// - Addresses are IPv4 `in_addr` values in network order; 0.0.0.0 is "any"
//   and 255.255.255.255 (INADDR_NONE) is "not an address".
// - Ports are 16-bit numbers in host order.
// - A failing operation returns false or a negative number and leaves the
//   system error number in a per-thread slot read by net_t::get_last_error
//   (what the transports log as "the socket error"); later library calls on
//   the same thread cannot overwrite it.
// - No send raises SIGPIPE: every send passes MSG_NOSIGNAL, so nothing relies
//   on the host ignoring the signal.
// - Waiting is done with poll(), which takes any descriptor number (select()
//   cannot go above 1023 here) and any number of sockets.
// - Host names are resolved only by net_t::get_host_by_name and the functions
//   built on it, which may block on a name server: never call them on a worker
//   or on the deferred-call thread with a name a peer supplied. net_parse never
//   resolves anything.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "arraytemplate"

using net_handle_t = int;

// "All bits set", as the transports expect of a socket that is not open.
constexpr net_handle_t NET_INVALID_HANDLE = -1;

// Room for the longest dotted quad and its NUL.
constexpr size_t NET_ADDRESS_TEXT_SIZE = 16;

// Connect time-out when the caller gives none.
constexpr int NET_CONNECT_TIMEOUT_MS = 3000;

enum net_socket_kind_t : int {
  NET_SOCKET_UDP = 0,  // IPv4 datagram socket
  NET_SOCKET_TCP = 1,  // IPv4 stream socket
};

// Shutdown modes, as the transports record them.
// What net_socket_t::wait waits for on each socket.
enum net_wait_t : uint8_t {
  NET_WAIT_READ = 1,
  NET_WAIT_WRITE = 2,
};

enum net_shutdown_t : int {
  NET_SHUTDOWN_RECEIVE = 0,
  NET_SHUTDOWN_SEND = 1,
  NET_SHUTDOWN_BOTH = 2,
};

// Parses a dotted quad: exactly four parts of 1 to 3 decimal digits, each
// 0..255 and without a leading zero ("010" means 8 to inet_addr and 10 to
// others, so it is refused), separated by single dots, nothing before or
// after. Anything else (null, empty, spaces, names, three or five parts)
// gives INADDR_NONE, which is also what "255.255.255.255" itself gives.
in_addr net_parse(const char* text);

// Parses "a.b.c.d" or "a.b.c.d:port". False for an invalid address or a port
// that is not 1 to 5 digits in 0..65535; the address is then INADDR_NONE and
// the port 0. Without a port part the port is 0.
bool net_parse(const char* text, in_addr* address, uint16_t* port);

class net_t {
 public:
  // The machine's up IPv4 interface addresses, loopback included, without
  // 0.0.0.0 and without duplicates, in the system's interface order. The
  // table belongs to the caller and is emptied first. False when the system
  // table cannot be read (the table is then left empty).
  static bool get_interface_table(array_t<in_addr>& table);

  // Test hook: makes get_interface_table return these addresses as given (a
  // negative count makes it fail) until clear_interface_table_for_test.
  static void set_interface_table_for_test(const in_addr* addresses, int32_t count);
  static void clear_interface_table_for_test();

  // A dotted quad is parsed without a lookup; any other text is resolved to
  // its first IPv4 address (a blocking lookup). INADDR_NONE for null, empty
  // or unknown.
  static in_addr get_host_by_name(const char* name);

  // As above with a bounded wait, for host threads that must not hang on a
  // name server: the lookup runs on a thread of its own and INADDR_NONE is
  // returned when it has not answered within timeout_ms (the thread finishes
  // on its own). A dotted quad is parsed at once. At most
  // NET_LOOKUPS_MAX lookups are out at a time; beyond that the name does not
  // resolve.
  static in_addr get_host_by_name_within(const char* name, uint32_t timeout_ms);
  static constexpr int NET_LOOKUPS_MAX = 8;

  // Test hook: get_host_by_name_within asks this in place of the system
  // (on its lookup thread) until cleared with a null function.
  using lookup_for_test_t = in_addr (*)(const char* name);
  static void set_lookup_for_test(lookup_for_test_t lookup);

  // Resolves as above and finds the local interface that reaches the result.
  // False when the name does not resolve; both outputs are then INADDR_NONE.
  // When the address resolves but no route leads there, the interface is
  // INADDR_NONE and the result is still true.
  static bool get_host_by_name(const char* name, in_addr* address, in_addr* interface_address);

  // The local address the routing table picks for reaching destination
  // (found by connecting a datagram socket, which sends nothing). False for
  // 0.0.0.0, INADDR_NONE or an unreachable destination.
  static bool get_best_interface(in_addr destination, in_addr* interface_address);

  // The first interface of the table that is not loopback; 127.0.0.1 when
  // loopback is all there is; 0.0.0.0 when the table cannot be read or is
  // empty.
  static in_addr get_default_interface();

  // Dotted text of an address into buffer (at least NET_ADDRESS_TEXT_SIZE
  // bytes; a shorter one gets the empty text). Returns buffer. Thread-safe,
  // unlike inet_ntoa.
  static const char* address_text(in_addr address, char* buffer, size_t size);
  static std::string address_string(in_addr address);

  // System error number of this thread's last failed network operation.
  static int get_last_error();

  // How many descriptors the process may hold open (its soft limit); a
  // descriptor number at or above it cannot exist.
  static int get_descriptor_limit();
};

// One socket. The object is embedded in the transports and listeners, which
// hand pointers to it to their reader thread; owner is the object that the
// reader calls when the socket is readable. Not copyable: a handle has one
// owner. The destructor closes a socket that is still open.
//
// Sockets stay in blocking mode unless set_non_blocking says otherwise;
// connect() waits with a time-out and restores the mode it found.
//
// Threads: several threads may send on one socket while its reader thread
// reads it; close() may come from any thread and is idempotent. Closing a
// socket that another thread is still using can hand its number to the next
// socket the process opens, so owners close only once their readers and
// senders have let go (which the transports' reference counts ensure).
class net_socket_t {
 public:
  net_socket_t() = default;
  explicit net_socket_t(net_handle_t handle) : handle_(handle) {}
  ~net_socket_t() { close(); }

  net_socket_t(const net_socket_t&) = delete;
  net_socket_t& operator=(const net_socket_t&) = delete;

  // The object served when the socket is readable; set by its owner.
  void* owner = nullptr;

  net_handle_t get_handle() const { return handle_.load(std::memory_order_acquire); }
  bool is_valid() const { return get_handle() != NET_INVALID_HANDLE; }

  // Last mode given to shutdown(): -1 until then.
  int get_shutdown_mode() const { return shutdown_mode_.load(std::memory_order_relaxed); }

  // Closes any socket held and opens a new IPv4 one (close-on-exec).
  bool open(net_socket_kind_t kind);

  // Closes any socket held and takes handle (an accepted connection).
  bool attach(net_handle_t handle);

  // Gives the handle up without closing it; the object is then invalid.
  net_handle_t detach();

  // Idempotent; safe to call from several threads.
  void close();

  bool bind(in_addr address, uint16_t port);
  bool listen(int backlog);

  // Accepts one connection into client (closing whatever client held); the
  // peer's address and port go to the outputs that are not null.
  bool accept(net_socket_t& client, in_addr* remote_address, uint16_t* remote_port);

  // Connects with a time-out (negative: wait as long as the system does).
  // On ETIMEDOUT or any other failure the socket should be closed: its
  // connection attempt may still be pending.
  bool connect(in_addr address, uint16_t port, int timeout_ms = NET_CONNECT_TIMEOUT_MS);

  // Starts a connect without waiting: true when it completed or goes on in
  // the background. The socket stays non-blocking until connect_finish
  // sees the outcome.
  bool connect_start(in_addr address, uint16_t port);
  // The outcome of connect_start, without waiting: 1 connected (the socket
  // blocks again), 0 still under way, -1 failed (the socket should then be
  // closed).
  int connect_finish();
  // As select, for writable sockets: a connect under way that completed or
  // failed makes its socket writable.
  static int select_writable(array_t<net_socket_t*>& sockets, int timeout_ms);
  // One send call: the bytes sent or -1. A blocking stream socket normally
  // takes everything, but may return a short count.
  int send(const void* data, int length);

  // Sends every byte, waiting for room at most timeout_ms in all (negative:
  // no limit): length, or -1 (ETIMEDOUT when the time ran out, even if part
  // of the data went).
  int send_all(const void* data, int length, int timeout_ms);

  // One send that never waits, whatever the socket's mode: the bytes sent,
  // 0 when the socket has no room now, or -1.
  int send_now(const void* data, int length);

  // One datagram: the bytes sent or -1.
  int send_to(const void* data, int length, in_addr address, uint16_t port);

  // The bytes read, 0 when the peer closed, -1 on error.
  int recv(void* buffer, int length);

  // One datagram with its source. A datagram longer than length counts as a
  // read error (-1, EMSGSIZE; its first length bytes are in the buffer and
  // its source in the outputs); 0 for an empty datagram.
  int recv_from(void* buffer, int length, in_addr* source_address, uint16_t* source_port);

  // Records the mode (see get_shutdown_mode) and shuts that side down.
  bool shutdown(net_shutdown_t how);

  bool set_reuse_address(bool on);
  bool set_receive_buffer_size(int bytes);
  bool set_send_buffer_size(int bytes);
  bool get_receive_buffer_size(int* bytes) const;
  bool get_send_buffer_size(int* bytes) const;
  bool set_non_blocking(bool on);

  // SOCK_STREAM or SOCK_DGRAM.
  bool get_type(int* type) const;

  // Bytes that can be read without blocking (FIONREAD).
  bool get_bytes_available(int* bytes) const;

  bool get_local_address(in_addr* address, uint16_t* port) const;
  bool get_peer_address(in_addr* address, uint16_t* port) const;

  static int get_last_error() { return net_t::get_last_error(); }

  // Waits at most timeout_ms (negative: no limit) until one of the sockets
  // is readable. Returns the number of readable sockets, 0 on time-out, or
  // -1 on error, and leaves in the array exactly the readable sockets, in
  // their order (none after a time-out or an error). A socket whose peer
  // closed or that has an error pending counts as readable, so that its
  // owner reads 0 or the error and closes it. Null entries and sockets that
  // are not open, or that were closed during the wait, are dropped.
  static int select(array_t<net_socket_t*>& sockets, int timeout_ms);

  // As select, with what to wait for per socket: wanted[i] is a set of
  // net_wait_t (0 leaves the socket out), and ready[i] gets what socket i is
  // ready for, in place (0 after a time-out or an error). A peer close or a
  // pending error makes a socket ready for all it was asked for.
  static int wait(net_socket_t* const* sockets, const uint8_t* wanted, uint8_t* ready, int32_t count,
                  int timeout_ms);

 private:
  std::atomic<net_handle_t> handle_{NET_INVALID_HANDLE};
  std::atomic<int> shutdown_mode_{-1};
};

// Notices of interface changes for the transport manager. Nothing in the
// platform delivers them yet: the manager follows the interfaces by reading
// net_t::get_interface_table in its upkeep.
class net_transport_monitor_t {
 public:
  virtual void net_monitor_restart() = 0;
  virtual void net_monitor_interfaces_added(const array_t<in_addr>& addresses) = 0;
  virtual void net_monitor_interfaces_removed(const array_t<in_addr>& addresses) = 0;
  virtual ~net_transport_monitor_t() = default;
};
