/*
 * Wraps IPv4 sockets, address parsing, interface listing and name lookup over the Linux calls.
 * Failures come back as false, -1 or INADDR_NONE, and the error number goes into a per-thread
 * variable that get_last_error reads. A net_socket_t holds one descriptor in an atomic, so one
 * thread can close it while another waits. Socket calls therefore copy the handle once and work on
 * the copy, and the functions that poll several sockets compare it again afterwards. Waits go
 * through poll_for, which keeps to the caller's time limit across signals.
 */
#include "hal_net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// A success does not reset this, so the value means something only right after a call that failed
// on the same thread.
thread_local int t_last_error = 0;

// Records err as this thread's network error; returns fallback for chaining.
template <typename T>
T fail(int err, T fallback) {
  t_last_error = err;
  return fallback;
}

bool fail_errno() { return fail(errno, false); }

in_addr make_addr(uint32_t network_order) {
  in_addr a;
  a.s_addr = network_order;
  return a;
}

in_addr none_addr() { return make_addr(INADDR_NONE); }

sockaddr_in make_sockaddr(in_addr address, uint16_t port) {
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_addr = address;
  sa.sin_port = htons(port);
  return sa;
}

// Either output may be null when the caller does not need it.
void split_sockaddr(const sockaddr_in& sa, in_addr* address, uint16_t* port) {
  if (address) *address = sa.sin_addr;
  if (port) *port = ntohs(sa.sin_port);
}

// Parses one 1..3 digit decimal part without a leading zero (as inet_pton
// does: "010" would be octal to inet_addr, so it is refused rather than
// guessed). Advances p past the digits.
bool parse_octet(const char*& p, uint32_t* value) {
  if (*p < '0' || *p > '9') return false;
  // Looks for a second digit, so a lone "0" is accepted while "00" and "010" are not.
  if (*p == '0' && p[1] >= '0' && p[1] <= '9') return false;
  uint32_t v = 0;
  int digits = 0;
  while (*p >= '0' && *p <= '9') {
    // Checked before the multiplication, so v stays at 999 or below and cannot overflow.
    if (++digits > 3) return false;
    v = v * 10 + static_cast<uint32_t>(*p - '0');
    ++p;
  }
  if (v > 255) return false;
  *value = v;
  return true;
}

// Parses a dotted quad that ends at end (or at the NUL when end is null).
bool parse_quad(const char* text, const char* end, in_addr* out) {
  const char* p = text;
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      // Also stops short input: "1.2.3" has its NUL here on the fourth pass, so nothing past the
      // end is read.
      if (*p != '.') return false;
      ++p;
    }
    uint32_t part = 0;
    if (!parse_octet(p, &part)) return false;
    value = (value << 8) | part;
  }
  if (end ? p != end : *p != '\0') return false;
  *out = make_addr(htonl(value));
  return true;
}

// True for an empty string as well; the callers refuse empty names before they ask.
bool is_numeric_text(const char* text) {
  for (const char* p = text; *p; ++p)
    if ((*p < '0' || *p > '9') && *p != '.') return false;
  return true;
}

void empty_table(array_t<in_addr>& table) {
  while (table.count > 0) table.remove(table.count - 1);
}

bool table_has(const array_t<in_addr>& table, in_addr address) {
  for (int32_t i = 0; i < table.count; ++i)
    if (table.data[i].s_addr == address.s_addr) return true;
  return false;
}

// Stands in for the system's interface list while active is set. The lock is needed because tests
// may change it while other threads read it.
struct test_interface_table_t {
  std::mutex lock;
  bool active = false;
  bool fails = false;
  std::vector<in_addr> addresses;
};

test_interface_table_t& test_table() {
  static test_interface_table_t table;
  return table;
}

using steady = std::chrono::steady_clock;

// Milliseconds left until deadline, rounded up so a wait never ends early.
int remaining_ms(steady::time_point deadline) {
  auto left = deadline - steady::now();
  if (left <= steady::duration::zero()) return 0;
  // Rounding down would turn the last fraction of a millisecond into 0, and a caller would take
  // that for a timeout too soon.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
}

// poll() that resumes after signals with what is left of timeout_ms.
int poll_for(pollfd* fds, nfds_t count, int timeout_ms) {
  const steady::time_point deadline = steady::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  // A negative timeout goes to poll unchanged and waits without limit; the deadline is then not
  // used. When a signal arrives at the very end, the wait becomes 0 and poll looks once more
  // without blocking.
  int wait = timeout_ms;
  for (;;) {
    int rc = ::poll(fds, count, wait);
    if (rc >= 0 || errno != EINTR) return rc;
    if (timeout_ms >= 0) wait = remaining_ms(deadline);
  }
}

// Waits for a non-blocking connect to finish: 0 when connected, else the
// error number (ETIMEDOUT when the time ran out).
int wait_connected(int fd, int timeout_ms) {
  pollfd pfd{fd, POLLOUT, 0};
  int rc = poll_for(&pfd, 1, timeout_ms);
  if (rc < 0) return errno;
  if (rc == 0) return ETIMEDOUT;
  int so_error = 0;
  socklen_t len = sizeof so_error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) return errno;
  // A failed connect also makes the socket writable, so poll alone cannot tell success. SO_ERROR
  // holds the outcome, and reading it clears it.
  return so_error;
}

bool set_int_option(net_handle_t fd, int level, int name, int value) {
  if (fd == NET_INVALID_HANDLE) return fail(EBADF, false);
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) return fail_errno();
  return true;
}

bool get_int_option(net_handle_t fd, int level, int name, int* value) {
  if (fd == NET_INVALID_HANDLE) return fail(EBADF, false);
  int v = 0;
  socklen_t len = sizeof v;
  if (::getsockopt(fd, level, name, &v, &len) != 0) return fail_errno();
  if (value) *value = v;
  return true;
}

}  // namespace

// ---------------------------------------------------------------- addresses

in_addr net_parse(const char* text) {
  in_addr address = none_addr();
  if (!text || !parse_quad(text, nullptr, &address)) return none_addr();
  return address;
}

bool net_parse(const char* text, in_addr* address, uint16_t* port) {
  in_addr parsed = none_addr();
  uint32_t number = 0;
  bool ok = false;
  if (text) {
    const char* colon = std::strchr(text, ':');
    if (!colon) {
      ok = parse_quad(text, nullptr, &parsed);
    } else if (parse_quad(text, colon, &parsed)) {
      const char* p = colon + 1;
      int digits = 0;
      // Takes at most six digits, so number cannot overflow; the sixth is read just to be refused
      // below. 70000 has five digits and fails on its value instead.
      while (*p >= '0' && *p <= '9' && digits <= 5) {
        number = number * 10 + static_cast<uint32_t>(*p - '0');
        ++digits;
        ++p;
      }
      ok = digits >= 1 && digits <= 5 && *p == '\0' && number <= 65535;
    }
  }
  if (!ok) {
    parsed = none_addr();
    number = 0;
  }
  if (address) *address = parsed;
  if (port) *port = static_cast<uint16_t>(number);
  return ok;
}

// ---------------------------------------------------------------- net_t

bool net_t::get_interface_table(array_t<in_addr>& table) {
  // Emptied before anything can fail, so entries from an earlier call are not mistaken for current
  // ones.
  empty_table(table);
  {
    test_interface_table_t& hook = test_table();
    std::lock_guard<std::mutex> guard(hook.lock);
    if (hook.active) {
      if (hook.fails) return fail(ENETDOWN, false);
      for (const in_addr& a : hook.addresses) table.append(a);
      return true;
    }
  }
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return fail_errno();
  for (const ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    // An interface without an address is listed with a null pointer, so that test must come first.
    if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET) continue;
    if (!(ifa->ifa_flags & IFF_UP)) continue;
    sockaddr_in sa;
    std::memcpy(&sa, ifa->ifa_addr, sizeof sa);
    // An address found on more than one entry is added once.
    if (sa.sin_addr.s_addr == INADDR_ANY || table_has(table, sa.sin_addr)) continue;
    table.append(sa.sin_addr);
  }
  ::freeifaddrs(list);
  return true;
}

// A negative count makes get_interface_table fail with ENETDOWN, while zero makes it succeed with
// an empty table. The override lasts until clear_interface_table_for_test is called.
void net_t::set_interface_table_for_test(const in_addr* addresses, int32_t count) {
  test_interface_table_t& hook = test_table();
  std::lock_guard<std::mutex> guard(hook.lock);
  hook.active = true;
  hook.fails = count < 0;
  hook.addresses.clear();
  if (addresses && count > 0) hook.addresses.assign(addresses, addresses + count);
}

void net_t::clear_interface_table_for_test() {
  test_interface_table_t& hook = test_table();
  std::lock_guard<std::mutex> guard(hook.lock);
  hook.active = false;
  hook.fails = false;
  hook.addresses.clear();
}

in_addr net_t::get_host_by_name(const char* name) {
  if (!name || !*name) return fail(EINVAL, none_addr());
  in_addr address = net_parse(name);
  if (address.s_addr != INADDR_NONE) return address;
  // A malformed number ("1.2.3", "256.1.1.1") is not a name to look up.
  if (is_numeric_text(name)) return fail(EINVAL, none_addr());

  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  // Naming one socket type keeps getaddrinfo from listing the same address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  // getaddrinfo has its own error codes, which are not errno values, so they are reported as one
  // errno value here.
  if (::getaddrinfo(name, nullptr, &hints, &found) != 0 || !found) return fail(EHOSTUNREACH, none_addr());
  sockaddr_in sa;
  // Takes the first result, and copies it before the list is freed.
  std::memcpy(&sa, found->ai_addr, sizeof sa);
  ::freeaddrinfo(found);
  return sa.sin_addr;
}

namespace {

// One lookup's result, shared by the waiting caller and the lookup thread,
// whichever lets go last.
struct bounded_lookup_t {
  // Guards done and result, which the lookup thread writes and the caller reads.
  std::mutex lock;
  std::condition_variable done_signal;
  bool done = false;
  in_addr result{};
};

// Counts lookups still running, including those whose caller has stopped waiting. This bounds the
// number of detached threads when the resolver is slow.
std::atomic<int> g_lookups_out{0};
std::atomic<net_t::lookup_for_test_t> g_lookup_for_test{nullptr};

}  // namespace

void net_t::set_lookup_for_test(lookup_for_test_t lookup) { g_lookup_for_test.store(lookup); }

// getaddrinfo has no time limit, so the lookup runs on a detached thread and the caller waits for
// timeout_ms at most. Plain addresses and malformed numbers are settled first and cost no thread.
// A late result is stored in the shared state and dropped with it.
in_addr net_t::get_host_by_name_within(const char* name, uint32_t timeout_ms) {
  if (!name || !*name) return fail(EINVAL, none_addr());
  const in_addr address = net_parse(name);
  if (address.s_addr != INADDR_NONE) return address;
  if (is_numeric_text(name)) return fail(EINVAL, none_addr());
  // Takes a place first and gives it back if there was none. Testing and then adding in two steps
  // would let two callers share the last place.
  if (g_lookups_out.fetch_add(1) >= NET_LOOKUPS_MAX) {
    g_lookups_out.fetch_sub(1);
    return fail(EAGAIN, none_addr());
  }
  auto state = std::make_shared<bounded_lookup_t>();
  try {
    // The thread owns a copy of the name and a share of the state, because the caller may time out
    // and return while the lookup still runs.
    std::thread([state, text = std::string(name)] {
      const lookup_for_test_t hook = g_lookup_for_test.load();
      const in_addr found = hook != nullptr ? hook(text.c_str()) : get_host_by_name(text.c_str());
      {
        std::lock_guard<std::mutex> guard(state->lock);
        state->result = found;
        state->done = true;
      }
      state->done_signal.notify_all();
      // The place is given back when the lookup ends, not when the caller gives up.
      g_lookups_out.fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    // The thread could not be started, so its own decrement will not run and the place is returned
    // here.
    g_lookups_out.fetch_sub(1);
    return fail(EAGAIN, none_addr());
  }
  std::unique_lock<std::mutex> hold(state->lock);
  // The predicate covers a result that arrived before the wait began as well as wake-ups without
  // cause.
  if (!state->done_signal.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] { return state->done; }))
    return fail(ETIMEDOUT, none_addr());
  // The lookup recorded its error number on its own thread, where this caller cannot see it, so
  // one is set again here.
  if (state->result.s_addr == INADDR_NONE) return fail(EHOSTUNREACH, none_addr());
  return state->result;
}

// Finding no local interface does not fail the call: it returns true with the resolved address,
// and interface_address gets INADDR_NONE. The thread's error number may then be set despite the
// success.
bool net_t::get_host_by_name(const char* name, in_addr* address, in_addr* interface_address) {
  in_addr resolved = get_host_by_name(name);
  in_addr local = none_addr();
  bool ok = resolved.s_addr != INADDR_NONE;
  if (ok && !get_best_interface(resolved, &local)) local = none_addr();
  if (address) *address = resolved;
  if (interface_address) *interface_address = local;
  return ok;
}

bool net_t::get_best_interface(in_addr destination, in_addr* interface_address) {
  if (interface_address) *interface_address = none_addr();
  if (destination.s_addr == INADDR_ANY || destination.s_addr == INADDR_NONE) return fail(EINVAL, false);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail_errno();
  // A datagram connect only picks the route; nothing goes on the wire.
  sockaddr_in sa = make_sockaddr(destination, 9);
  sockaddr_in local;
  socklen_t len = sizeof local;
  // After the connect the socket's own address is the source address the kernel chose for that
  // route.
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0;
  // Saved before close, which may change errno.
  if (!ok) t_last_error = errno;
  ::close(fd);
  // When a system call failed its number is already recorded; ENETUNREACH is for the case where
  // the calls worked but gave no address.
  if (!ok || local.sin_addr.s_addr == INADDR_ANY) return ok ? fail(ENETUNREACH, false) : false;
  if (interface_address) *interface_address = local.sin_addr;
  return true;
}

in_addr net_t::get_default_interface() {
  array_t<in_addr> table;
  if (!get_interface_table(table)) return make_addr(INADDR_ANY);
  in_addr loopback = make_addr(INADDR_ANY);
  for (int32_t i = 0; i < table.count; ++i) {
    in_addr a = table.data[i];
    if ((ntohl(a.s_addr) >> 24) != 127) return a;
    if (loopback.s_addr == INADDR_ANY) loopback = a;
  }
  return loopback;
}

const char* net_t::address_text(in_addr address, char* buffer, size_t size) {
  if (!buffer) return buffer;
  // A buffer that is too small gets an empty string rather than a cut address; with size 0 it is
  // not touched.
  if (size < NET_ADDRESS_TEXT_SIZE || !::inet_ntop(AF_INET, &address, buffer, static_cast<socklen_t>(size))) {
    if (size > 0) buffer[0] = '\0';
  }
  return buffer;
}

std::string net_t::address_string(in_addr address) {
  char text[NET_ADDRESS_TEXT_SIZE];
  return address_text(address, text, sizeof text);
}

int net_t::get_last_error() { return t_last_error; }

int net_t::get_descriptor_limit() {
  rlimit limit{};
  // An unlimited, unreadable or very large limit becomes the largest int, so the cast below cannot
  // overflow.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > 0x7fffffff)
    return 0x7fffffff;
  return static_cast<int>(limit.rlim_cur);
}

// ---------------------------------------------------------------- net_socket_t

bool net_socket_t::open(net_socket_kind_t kind) {
  // The old socket goes first, so it is closed even when the new one cannot be made.
  close();
  int type;
  switch (kind) {
    case NET_SOCKET_UDP:
      type = SOCK_DGRAM;
      break;
    case NET_SOCKET_TCP:
      type = SOCK_STREAM;
      break;
    default:
      return fail(EINVAL, false);
  }
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail_errno();
  shutdown_mode_.store(-1, std::memory_order_relaxed);
  handle_.store(fd, std::memory_order_release);
  return true;
}

// Takes ownership: close will close the handle. A negative handle is refused before the current
// socket is touched. The handle must not be the one already held, since close runs before it is
// stored.
bool net_socket_t::attach(net_handle_t handle) {
  if (handle < 0) return fail(EBADF, false);
  close();
  shutdown_mode_.store(-1, std::memory_order_relaxed);
  handle_.store(handle, std::memory_order_release);
  return true;
}

// The caller becomes the owner and must close the descriptor.
net_handle_t net_socket_t::detach() { return handle_.exchange(NET_INVALID_HANDLE, std::memory_order_acq_rel); }

void net_socket_t::close() {
  // The exchange hands the descriptor to one caller only, so two threads closing at once cannot
  // close the same number twice.
  net_handle_t fd = handle_.exchange(NET_INVALID_HANDLE, std::memory_order_acq_rel);
  // Linux releases the descriptor even when close() reports EINTR, so a
  // retry could close a descriptor another thread has just been given.
  if (fd != NET_INVALID_HANDLE) ::close(fd);
}

bool net_socket_t::bind(in_addr address, uint16_t port) {
  net_handle_t fd = get_handle();
  if (fd == NET_INVALID_HANDLE) return fail(EBADF, false);
  sockaddr_in sa = make_sockaddr(address, port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return fail_errno();
  return true;
}

bool net_socket_t::listen(int backlog) {
  net_handle_t fd = get_handle();
  if (fd == NET_INVALID_HANDLE) return fail(EBADF, false);
  if (::listen(fd, backlog) != 0) return fail_errno();
  return true;
}

bool net_socket_t::accept(net_socket_t& client, in_addr* remote_address, uint16_t* remote_port) {
  net_handle_t fd = get_handle();
  if (fd == NET_INVALID_HANDLE) return fail(EBADF, false);
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  int accepted;
  do {
    // accept4 overwrites the length, so it is set again for each try.
    socklen_t len = sizeof sa;
    accepted = ::accept4(fd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
  } while (accepted < 0 && errno == EINTR);
  if (accepted < 0) return fail_errno();
  // Closes whatever client held before. On Linux the new socket does not inherit O_NONBLOCK from
  // the listener, so it starts out blocking.
  client.attach(accepted);
  split_sockaddr(sa, remote_address, remote_port);
  return true;
}

// Switches the socket to non-blocking for the attempt, so that timeout_ms applies and not the
// kernel's own limit, and puts the old mode back whatever the outcome. The socket stays open after
// a failure; a negative timeout waits without limit.
bool net_socket_t::connect(in_addr address, uint16_t port, int timeout_ms) {
  net_handle_t fd = get_handle();
  if (fd == NET_INVALID_HANDLE) return fail(EBADF, false);
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return fail_errno();
  const bool was_blocking = !(flags & O_NONBLOCK);
  if (was_blocking && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail_errno();

  sockaddr_in sa = make_sockaddr(address, port);
  int err = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    err = errno;
    // After EINTR the attempt goes on in the background, as after EINPROGRESS.
    if (err == EINPROGRESS || err == EINTR) err = wait_connected(fd, timeout_ms);
  }
  // A failure to restore the mode is reported only after a good connect, so it does not hide the
  // connect's own error.
  if (was_blocking && ::fcntl(fd, F_SETFL, flags) != 0 && err == 0) err = errno;
  if (err != 0) return fail(err, false);
  return true;
}

// Starts a connect without waiting; true means it is under way or already done. The socket is left
// non-blocking, and the outcome is to be asked of connect_finish.
bool net_socket_t::connect_start(in_addr address, uint16_t port) {
  net_handle_t fd = get_handle();
  if (fd == NET_INVALID_HANDLE) return fail(EBADF, false);
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return fail_errno();
  if (!(flags & O_NONBLOCK) && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail_errno();
  sockaddr_in sa = make_sockaddr(address, port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS &&
      errno != EINTR)
    return fail_errno();
  return true;
}

// Returns 1 when connected, 0 while still pending and -1 on failure, without waiting, so it can be
// called repeatedly or after select_writable.
int net_socket_t::connect_finish() {
  net_handle_t fd = get_handle();
  if (fd == NET_INVALID_HANDLE) return fail(EBADF, -1);
  pollfd pfd{fd, POLLOUT, 0};
  int rc = poll_for(&pfd, 1, 0);
  if (rc < 0) return fail(errno, -1);
  if (rc == 0) return 0;
  int so_error = 0;
  socklen_t len = sizeof so_error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) return fail(errno, -1);
  if (so_error != 0) return fail(so_error, -1);
  // Connected, so the socket is made blocking, even if it was non-blocking before connect_start,
  // which keeps no record of that. After 0 or a failed connect it stays non-blocking.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(errno, -1);
  return 1;
}

// Shortens the caller's array to the sockets that are ready, in their old order. If only C of A,
// B, C is ready, the array becomes C with count 1 and the other two slots are null. After a
// timeout or an error the count is 0, so a caller who polls in a loop must fill the array again.
int net_socket_t::select_writable(array_t<net_socket_t*>& sockets, int timeout_ms) {
  std::vector<pollfd> fds(static_cast<size_t>(sockets.count));
  for (int32_t i = 0; i < sockets.count; ++i) {
    net_socket_t* s = sockets.data[i];
    fds[static_cast<size_t>(i)] = pollfd{s ? s->get_handle() : NET_INVALID_HANDLE, POLLOUT, 0};
  }
  int rc = poll_for(fds.data(), static_cast<nfds_t>(sockets.count), timeout_ms);
  // Kept at once, because later calls may change errno.
  int err = errno;
  int32_t kept = 0;
  if (rc > 0) {
    for (int32_t i = 0; i < sockets.count; ++i) {
      net_socket_t* s = sockets.data[i];
      const pollfd& p = fds[static_cast<size_t>(i)];
      // Error and hang-up bits count as ready too, so a failed connect is handed back and
      // connect_finish can read its error. A socket whose handle changed during the wait is left
      // out, since the event belongs to the old descriptor.
      if (!s || p.fd < 0 || p.revents == 0 || s->get_handle() != p.fd) continue;
      // kept cannot run ahead of i, so no entry is overwritten before it has been read.
      sockets.data[kept++] = s;
    }
  }
  for (int32_t i = kept; i < sockets.count; ++i) sockets.data[i] = nullptr;
  sockets.count = kept;
  if (rc < 0) return fail(err, -1);
  return kept;
}

// May send less than length; send_all is the one that goes on until everything is out.
// MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE that would end the process.
int net_socket_t::send(const void* data, int length) {
  net_handle_t fd = get_handle();
  if (fd == NET_INVALID_HANDLE) return fail(EBADF, -1);
  if (length < 0 || (!data && length > 0)) return fail(EINVAL, -1);
  ssize_t rc;
  do {
    rc = ::send(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return fail(errno, -1);
  return static_cast<int>(rc);
}

// Returns length or -1, with no count in between: after a failure part of the data may have been
// sent, so a stream cannot simply be resumed with the same buffer. The time limit covers the whole
// transfer, not each wait, and a negative one means no limit.
int net_socket_t::send_all(const void* data, int length, int timeout_ms) {
  net_handle_t fd = get_handle();
  if (fd == NET_INVALID_HANDLE) return fail(EBADF, -1);
  if (length < 0 || (!data && length > 0)) return fail(EINVAL, -1);
  const steady::time_point deadline = steady::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  const char* p = static_cast<const char*>(data);
  int sent = 0;
  while (sent < length) {
    // MSG_DONTWAIT keeps the socket's own mode and lets the deadline rule.
    ssize_t rc = ::send(fd, p + sent, static_cast<size_t>(length - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
    // A partial send moves the start on: after 1000 of 3000 bytes the next try sends 2000 from
    // offset 1000.
    if (rc > 0) {
      sent += static_cast<int>(rc);
      continue;
    }
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return fail(errno, -1);
    pollfd pfd{fd, POLLOUT, 0};
    int wait = timeout_ms < 0 ? -1 : remaining_ms(deadline);
    // With a timeout of 0 the data gets one try, and a full send buffer then fails at once with
    // ETIMEDOUT.
    if (wait == 0) return fail(ETIMEDOUT, -1);
    int ready = poll_for(&pfd, 1, wait);
    if (ready < 0) return fail(errno, -1);
    if (ready == 0) return fail(ETIMEDOUT, -1);
  }
  return length;
}

// One try without waiting, whatever the socket's mode. A full send buffer gives 0 and not an
// error, so the caller can keep the data and try again once the socket is writable. A short count
// is possible too.
int net_socket_t::send_now(const void* data, int length) {
  net_handle_t fd = get_handle();
  if (fd == NET_INVALID_HANDLE) return fail(EBADF, -1);
  if (length < 0 || (!data && length > 0)) return fail(EINVAL, -1);
  ssize_t rc;
  do {
    rc = ::send(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  if (rc < 0) return fail(errno, -1);
  return static_cast<int>(rc);
}

int net_socket_t::send_to(const void* data, int length, in_addr address, uint16_t port) {
  net_handle_t fd = get_handle();
  if (fd == NET_INVALID_HANDLE) return fail(EBADF, -1);
  if (length < 0 || (!data && length > 0)) return fail(EINVAL, -1);
  sockaddr_in sa = make_sockaddr(address, port);
  ssize_t rc;
  do {
    rc = ::sendto(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&sa),
                  sizeof sa);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return fail(errno, -1);
  return static_cast<int>(rc);
}

// On a stream socket, 0 for a non-zero length means the peer has finished sending. The call waits
// for data if the socket is blocking.
int net_socket_t::recv(void* buffer, int length) {
  net_handle_t fd = get_handle();
  if (fd == NET_INVALID_HANDLE) return fail(EBADF, -1);
  if (length < 0 || (!buffer && length > 0)) return fail(EINVAL, -1);
  ssize_t rc;
  do {
    rc = ::recv(fd, buffer, static_cast<size_t>(length), 0);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return fail(errno, -1);
  return static_cast<int>(rc);
}

int net_socket_t::recv_from(void* buffer, int length, in_addr* source_address, uint16_t* source_port) {
  split_sockaddr(make_sockaddr(make_addr(INADDR_ANY), 0), source_address, source_port);
  net_handle_t fd = get_handle();
  if (fd == NET_INVALID_HANDLE) return fail(EBADF, -1);
  if (length < 0 || (!buffer && length > 0)) return fail(EINVAL, -1);
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  iovec iov{buffer, static_cast<size_t>(length)};
  msghdr msg;
  std::memset(&msg, 0, sizeof msg);
  msg.msg_name = &sa;
  msg.msg_namelen = sizeof sa;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  ssize_t rc;
  do {
    // recvmsg is used because its msg_flags tell whether the datagram was cut, which a plain byte
    // count does not show.
    rc = ::recvmsg(fd, &msg, 0);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return fail(errno, -1);
  // Filled in before the truncation test, so the caller learns who sent an oversized datagram even
  // though the call fails. That datagram is used up and cannot be read again.
  split_sockaddr(sa, source_address, source_port);
  if (msg.msg_flags & MSG_TRUNC) return fail(EMSGSIZE, -1);
  return static_cast<int>(rc);
}

bool net_socket_t::shutdown(net_shutdown_t how) {
  // Recorded before the handle is looked at, so the mode is kept even when the call fails; open
  // and attach reset it to -1.
  shutdown_mode_.store(how, std::memory_order_relaxed);
  net_handle_t fd = get_handle();
  if (fd == NET_INVALID_HANDLE) return fail(EBADF, false);
  if (::shutdown(fd, how) != 0) return fail_errno();
  return true;
}

bool net_socket_t::set_reuse_address(bool on) { return set_int_option(get_handle(), SOL_SOCKET, SO_REUSEADDR, on ? 1 : 0); }

// Linux doubles the requested size for its own bookkeeping, within a system limit, so the getter
// can report another number: 65536 may read back as 131072.
bool net_socket_t::set_receive_buffer_size(int bytes) { return set_int_option(get_handle(), SOL_SOCKET, SO_RCVBUF, bytes); }

bool net_socket_t::set_send_buffer_size(int bytes) { return set_int_option(get_handle(), SOL_SOCKET, SO_SNDBUF, bytes); }

bool net_socket_t::get_receive_buffer_size(int* bytes) const {
  return get_int_option(get_handle(), SOL_SOCKET, SO_RCVBUF, bytes);
}

bool net_socket_t::get_send_buffer_size(int* bytes) const {
  return get_int_option(get_handle(), SOL_SOCKET, SO_SNDBUF, bytes);
}

bool net_socket_t::set_non_blocking(bool on) {
  net_handle_t fd = get_handle();
  if (fd == NET_INVALID_HANDLE) return fail(EBADF, false);
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return fail_errno();
  // Changes the one bit and keeps the other status flags as they are.
  int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) != 0) return fail_errno();
  return true;
}

bool net_socket_t::get_type(int* type) const { return get_int_option(get_handle(), SOL_SOCKET, SO_TYPE, type); }

// On a stream this is the number of bytes waiting; on a datagram socket Linux gives the size of
// the next datagram, not the sum of those queued.
bool net_socket_t::get_bytes_available(int* bytes) const {
  net_handle_t fd = get_handle();
  if (fd == NET_INVALID_HANDLE) return fail(EBADF, false);
  int n = 0;
  if (::ioctl(fd, FIONREAD, &n) != 0) return fail_errno();
  if (bytes) *bytes = n;
  return true;
}

// After a bind to port 0 this is how to learn the port the system picked.
bool net_socket_t::get_local_address(in_addr* address, uint16_t* port) const {
  net_handle_t fd = get_handle();
  if (fd == NET_INVALID_HANDLE) return fail(EBADF, false);
  sockaddr_in sa;
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return fail_errno();
  split_sockaddr(sa, address, port);
  return true;
}

// Fails with ENOTCONN while the socket has no peer.
bool net_socket_t::get_peer_address(in_addr* address, uint16_t* port) const {
  net_handle_t fd = get_handle();
  if (fd == NET_INVALID_HANDLE) return fail(EBADF, false);
  sockaddr_in sa;
  socklen_t len = sizeof sa;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return fail_errno();
  split_sockaddr(sa, address, port);
  return true;
}

// The reading counterpart of select_writable, with the same in-place shortening of the caller's
// array and the same empty array after a timeout or an error.
int net_socket_t::select(array_t<net_socket_t*>& sockets, int timeout_ms) {
  // The readers wait on at most 64 sockets: keep those passes off the heap.
  constexpr int32_t kInline = 64;
  pollfd inline_fds[kInline];
  std::vector<pollfd> heap_fds;
  pollfd* fds = inline_fds;
  if (sockets.count > kInline) {
    heap_fds.resize(static_cast<size_t>(sockets.count));
    fds = heap_fds.data();
  }

  for (int32_t i = 0; i < sockets.count; ++i) {
    net_socket_t* s = sockets.data[i];
    net_handle_t fd = s ? s->get_handle() : NET_INVALID_HANDLE;
    // An entry that is skipped polls as a negative descriptor, which poll()
    // ignores, so fds stays index-aligned with the array.
    fds[i] = pollfd{fd, POLLIN, 0};
  }

  int rc = poll_for(fds, static_cast<nfds_t>(sockets.count), timeout_ms);
  int err = errno;
  int32_t kept = 0;
  if (rc > 0) {
    for (int32_t i = 0; i < sockets.count; ++i) {
      net_socket_t* s = sockets.data[i];
      // A hang-up or error also sets revents, so such a socket is returned and the next recv shows
      // the caller what happened.
      if (!s || fds[i].fd < 0 || fds[i].revents == 0) continue;
      // Closed (or closed and reopened) while we waited: not this socket any more.
      if (s->get_handle() != fds[i].fd) continue;
      sockets.data[kept++] = s;
    }
  }
  for (int32_t i = kept; i < sockets.count; ++i) sockets.data[i] = nullptr;
  sockets.count = kept;
  if (rc < 0) return fail(err, -1);
  return kept;
}

// Waits for reading and writing together. Unlike select it leaves the socket array alone and
// writes its answer to ready at the same index, so the caller can reuse its arrays. The three
// arrays must hold count entries; the result is the number of sockets with something ready, 0 on
// timeout or -1.
int net_socket_t::wait(net_socket_t* const* sockets, const uint8_t* wanted, uint8_t* ready, int32_t count,
                       int timeout_ms) {
  constexpr int32_t kInline = 65;
  pollfd inline_fds[kInline];
  std::vector<pollfd> heap_fds;
  pollfd* fds = inline_fds;
  if (count > kInline) {
    heap_fds.resize(static_cast<size_t>(count));
    fds = heap_fds.data();
  }
  for (int32_t i = 0; i < count; ++i) {
    net_socket_t* s = sockets[i];
    const uint8_t want = wanted[i];
    // An entry that is null or wants nothing gets a negative descriptor, which poll skips, so
    // indexes still match. Without this, a hang-up would wake the wait for a socket nobody asked
    // about.
    net_handle_t fd = s != nullptr && want != 0 ? s->get_handle() : NET_INVALID_HANDLE;
    short events = 0;
    if (want & NET_WAIT_READ) events |= POLLIN;
    if (want & NET_WAIT_WRITE) events |= POLLOUT;
    fds[i] = pollfd{fd, events, 0};
    // Cleared before the poll, so ready holds no old answers after a timeout or an error.
    ready[i] = 0;
  }
  int rc = poll_for(fds, static_cast<nfds_t>(count), timeout_ms);
  int err = errno;
  if (rc < 0) return fail(err, -1);
  int32_t kept = 0;
  for (int32_t i = 0; rc > 0 && i < count; ++i) {
    const pollfd& p = fds[i];
    if (p.fd < 0 || p.revents == 0) continue;
    // Closed (or closed and reopened) while we waited: not this socket any more.
    if (sockets[i]->get_handle() != p.fd) continue;
    // poll reports these conditions without being asked. They are passed on as the kinds of
    // readiness the caller wanted: a hang-up on a socket waiting only to write gives
    // NET_WAIT_WRITE, and the next send meets the error.
    const bool broken = (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    uint8_t got = 0;
    if ((p.revents & POLLIN) != 0 || broken) got |= wanted[i] & NET_WAIT_READ;
    if ((p.revents & POLLOUT) != 0 || broken) got |= wanted[i] & NET_WAIT_WRITE;
    ready[i] = got;
    if (got != 0) ++kept;
  }
  return kept;
}
