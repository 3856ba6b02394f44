/*
 * Runs the IPv4 helpers and the socket wrapper against the real system, over loopback: address
 * parsing and text, name lookup, the interface list, then socket ownership, options, UDP, select
 * and TCP. Small helpers bind sockets to ports the system picks and read the port back, so no test
 * needs a fixed one. select() works on an array of socket pointers and cuts it down to the ready
 * ones, which is why the array is refilled between calls. Where an error code is checked, it is
 * read before a later socket call can replace it.
 */
#include "hal_net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "live_counters.h"

namespace {

using NetTest = LiveCountersTest;
using Clock = std::chrono::steady_clock;

in_addr addr(const char* text) {
  in_addr a;
  EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
  return a;
}

in_addr loopback() { return addr("127.0.0.1"); }

std::string text(in_addr a) { return net_t::address_string(a); }

long elapsed_ms(Clock::time_point since) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Opens a UDP socket on 127.0.0.1 with a port the system picks.
uint16_t open_udp(net_socket_t& s) {
  EXPECT_TRUE(s.open(NET_SOCKET_UDP));
  EXPECT_TRUE(s.bind(loopback(), 0));
  uint16_t port = 0;
  EXPECT_TRUE(s.get_local_address(nullptr, &port));
  return port;
}

uint16_t open_listener(net_socket_t& s, int backlog) {
  EXPECT_TRUE(s.open(NET_SOCKET_TCP));
  // Has to come before bind(), which is the call it influences.
  EXPECT_TRUE(s.set_reuse_address(true));
  EXPECT_TRUE(s.bind(loopback(), 0));
  EXPECT_TRUE(s.listen(backlog));
  uint16_t port = 0;
  EXPECT_TRUE(s.get_local_address(nullptr, &port));
  return port;
}

// A connected pair over loopback: client and the server side accepted.
void connect_pair(net_socket_t& client, net_socket_t& server) {
  net_socket_t listener;
  uint16_t port = open_listener(listener, 16);
  // A caller may open the client beforehand to set options that should be in place before the
  // connection is made, such as a small send buffer.
  if (!client.is_valid()) {
    ASSERT_TRUE(client.open(NET_SOCKET_TCP));
  }
  // The system completes the handshake and queues the connection by itself, so connect() returns
  // before accept() is called and one thread can play both ends.
  ASSERT_TRUE(client.connect(loopback(), port, 1000)) << net_t::get_last_error();
  ASSERT_TRUE(listener.accept(server, nullptr, nullptr)) << net_t::get_last_error();
}

std::vector<net_socket_t*> contents(const array_t<net_socket_t*>& a) {
  return std::vector<net_socket_t*>(a.data, a.data + a.count);
}

// A new pass over sockets, as a reader builds one.
void fill_pass(array_t<net_socket_t*>& pass, std::initializer_list<net_socket_t*> sockets) {
  pass.set_size(0);
  for (net_socket_t* s : sockets) pass.append(s);
}

void fill_pass(array_t<net_socket_t*>& pass, const std::vector<std::unique_ptr<net_socket_t>>& sockets) {
  pass.set_size(0);
  for (const auto& s : sockets) pass.append(s.get());
}

// Asks the system for the descriptor's flags, so it shows the mode really in force and not one the
// wrapper remembers.
bool is_blocking(const net_socket_t& s) { return !(fcntl(s.get_handle(), F_GETFL) & O_NONBLOCK); }

// ---------------------------------------------------------------- addresses

TEST_F(NetTest, NetParseAcceptsOnlyPlainDottedQuads) {
  struct {
    const char* text;
    const char* expected;  // null: INADDR_NONE
  } rows[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"192.168.10.254", "192.168.10.254"},
      {"1.2.3.4", "1.2.3.4"},
      {"255.255.255.254", "255.255.255.254"},
      {"255.255.255.255", nullptr},  // the all-ones address is the invalid value itself
      {"256.1.1.1", nullptr},
      {"1.2.3.256", nullptr},
      {"1.2.3", nullptr},
      {"1.2.3.4.5", nullptr},
      {"1.2.3.", nullptr},
      {".1.2.3", nullptr},
      {"1..2.3", nullptr},
      {" 1.2.3.4", nullptr},
      {"1.2.3.4 ", nullptr},
      {"1.2.3.4:5060", nullptr},
      {"1.2.3.0x4", nullptr},
      {"1.2.3.-4", nullptr},
      {"1.2.3.1000", nullptr},
      {"010.1.1.1", nullptr},  // octal to inet_addr, decimal to others: refused
      {"3com-gw.example.net", nullptr},
      {"localhost", nullptr},
      {"", nullptr},
  };
  for (const auto& row : rows) {
    in_addr got = net_parse(row.text);
    if (row.expected)
      EXPECT_EQ(text(got), row.expected) << row.text;
    else
      EXPECT_EQ(got.s_addr, INADDR_NONE) << row.text;
  }
  EXPECT_EQ(net_parse(nullptr).s_addr, INADDR_NONE);
}

TEST_F(NetTest, NetParseWithPort) {
  // A missing port is accepted and reads as 0, but a colon must be followed by a number no higher
  // than 65535. 000005060 is refused although its value would be 5060.
  struct {
    const char* text;
    bool ok;
    const char* address;
    uint16_t port;
  } rows[] = {
      {"10.0.0.1", true, "10.0.0.1", 0},
      {"10.0.0.1:5060", true, "10.0.0.1", 5060},
      {"10.0.0.1:65535", true, "10.0.0.1", 65535},
      {"10.0.0.1:0", true, "10.0.0.1", 0},
      {"10.0.0.1:65536", false, nullptr, 0},
      {"10.0.0.1:", false, nullptr, 0},
      {"10.0.0.1:50x", false, nullptr, 0},
      {"10.0.0.1:000005060", false, nullptr, 0},
      {"10.0.0:5060", false, nullptr, 0},
      {"host.example.net:5060", false, nullptr, 0},
      {"", false, nullptr, 0},
  };
  for (const auto& row : rows) {
    in_addr a = addr("1.1.1.1");
    uint16_t port = 7;
    EXPECT_EQ(net_parse(row.text, &a, &port), row.ok) << row.text;
    if (row.address)
      EXPECT_EQ(text(a), row.address) << row.text;
    else
      EXPECT_EQ(a.s_addr, INADDR_NONE) << row.text;
    EXPECT_EQ(port, row.port) << row.text;
  }
  // Null outputs must be accepted as well as null text: the call fails without writing through
  // them.
  EXPECT_FALSE(net_parse(nullptr, nullptr, nullptr));
}

TEST_F(NetTest, AddressTextIntoCallerBuffer) {
  char buffer[NET_ADDRESS_TEXT_SIZE];
  EXPECT_STREQ(net_t::address_text(addr("255.255.255.255"), buffer, sizeof buffer), "255.255.255.255");
  EXPECT_STREQ(net_t::address_text(addr("0.0.0.0"), buffer, sizeof buffer), "0.0.0.0");
  char small[8] = "xxxxxxx";
  EXPECT_STREQ(net_t::address_text(addr("10.1.2.3"), small, sizeof small), "");
  EXPECT_EQ(net_t::address_string(addr("192.0.2.17")), "192.0.2.17");
}

TEST_F(NetTest, GetHostByNameParsesNumbersWithoutLookup) {
  EXPECT_EQ(text(net_t::get_host_by_name("127.0.0.1")), "127.0.0.1");
  EXPECT_EQ(text(net_t::get_host_by_name("192.0.2.1")), "192.0.2.1");
  // Malformed numbers are not names: refused rather than handed to a resolver.
  for (const char* bad : {"1.2.3", "256.1.1.1", "1.2.3.4.5", "", "255.255.255.255"})
    EXPECT_EQ(net_t::get_host_by_name(bad).s_addr, INADDR_NONE) << bad;
  EXPECT_EQ(net_t::get_host_by_name(nullptr).s_addr, INADDR_NONE);

  in_addr address, local;
  // The last argument receives the local address to use towards the host, which for loopback is
  // loopback itself.
  EXPECT_TRUE(net_t::get_host_by_name("127.0.0.1", &address, &local));
  EXPECT_EQ(text(address), "127.0.0.1");
  EXPECT_EQ(text(local), "127.0.0.1");
  EXPECT_FALSE(net_t::get_host_by_name("", &address, &local));
  EXPECT_EQ(address.s_addr, INADDR_NONE);
  EXPECT_EQ(local.s_addr, INADDR_NONE);
}

TEST_F(NetTest, GetHostByNameResolvesLocalhostFromHostsFile) {
  // Only a name the hosts file answers: a name server query would leave the machine.
  std::ifstream hosts("/etc/hosts");
  std::string line;
  bool listed = false;
  // rfind() with position 0 only looks at the start of the line, so an entry behind a comment sign
  // does not count.
  while (std::getline(hosts, line))
    if (line.rfind("127.0.0.1", 0) == 0 && line.find("localhost") != std::string::npos) listed = true;
  if (!listed) GTEST_SKIP() << "/etc/hosts does not list localhost";
  EXPECT_EQ(text(net_t::get_host_by_name("localhost")), "127.0.0.1");
}

TEST_F(NetTest, BestInterfaceTowardsLoopback) {
  in_addr local;
  EXPECT_TRUE(net_t::get_best_interface(loopback(), &local));
  EXPECT_EQ(text(local), "127.0.0.1");
  EXPECT_FALSE(net_t::get_best_interface(addr("0.0.0.0"), &local));
  EXPECT_FALSE(net_t::get_best_interface(addr("255.255.255.255"), &local));
  EXPECT_EQ(local.s_addr, INADDR_NONE);
}

// ---------------------------------------------------------------- interfaces

TEST_F(NetTest, InterfaceTableHasLoopbackNoAnyAndNoDuplicates) {
  array_t<in_addr> table;
  table.append(addr("9.9.9.9"));  // emptied first
  ASSERT_TRUE(net_t::get_interface_table(table));
  std::vector<std::string> seen;
  for (int32_t i = 0; i < table.count; ++i) {
    std::string t = text(table.data[i]);
    EXPECT_NE(t, "0.0.0.0");
    EXPECT_NE(t, "9.9.9.9");
    for (const std::string& earlier : seen) EXPECT_NE(t, earlier) << "duplicate";
    seen.push_back(t);
  }
  EXPECT_NE(std::find(seen.begin(), seen.end(), "127.0.0.1"), seen.end());

  // A second reading must give the same addresses in the same order. Comparing raw bytes will do,
  // since an in_addr holds nothing but the 4-byte address.
  array_t<in_addr> again;
  ASSERT_TRUE(net_t::get_interface_table(again));
  ASSERT_EQ(again.count, table.count);
  EXPECT_EQ(std::memcmp(again.data, table.data, sizeof(in_addr) * table.count), 0) << "order changed";
}

TEST_F(NetTest, SuppliedInterfaceTableReplacesTheSystemOne) {
  const in_addr supplied[] = {addr("127.0.0.1"), addr("10.1.0.7"), addr("192.168.5.5")};
  net_t::set_interface_table_for_test(supplied, 3);
  array_t<in_addr> table;
  ASSERT_TRUE(net_t::get_interface_table(table));
  ASSERT_EQ(table.count, 3);
  EXPECT_EQ(text(table[0]), "127.0.0.1");
  EXPECT_EQ(text(table[1]), "10.1.0.7");
  EXPECT_EQ(text(table[2]), "192.168.5.5");
  EXPECT_EQ(text(net_t::get_default_interface()), "10.1.0.7");

  // A count of 1 leaves loopback as the only entry, and then it does become the default.
  net_t::set_interface_table_for_test(supplied, 1);
  EXPECT_EQ(text(net_t::get_default_interface()), "127.0.0.1");

  // A count of 0 is a valid, empty table: reading it succeeds, and the default interface is
  // 0.0.0.0.
  net_t::set_interface_table_for_test(nullptr, 0);
  EXPECT_TRUE(net_t::get_interface_table(table));
  EXPECT_EQ(table.count, 0);
  EXPECT_EQ(text(net_t::get_default_interface()), "0.0.0.0");

  // A negative count makes the read itself fail, unlike the empty table above.
  net_t::set_interface_table_for_test(nullptr, -1);
  // The entry put in here shows that the array is emptied even when the read fails.
  table.append(addr("1.2.3.4"));
  EXPECT_FALSE(net_t::get_interface_table(table));
  EXPECT_EQ(table.count, 0);
  EXPECT_EQ(text(net_t::get_default_interface()), "0.0.0.0");

  // The supplied table holds for the whole process, so without this call later tests would go on
  // seeing it.
  net_t::clear_interface_table_for_test();
  ASSERT_TRUE(net_t::get_interface_table(table));
  bool has_loopback = false;
  for (int32_t i = 0; i < table.count; ++i) has_loopback |= table.data[i].s_addr == loopback().s_addr;
  EXPECT_TRUE(has_loopback);
}

// ---------------------------------------------------------------- sockets

TEST_F(NetTest, SocketLifecycle) {
  net_socket_t s;
  EXPECT_FALSE(s.is_valid());
  EXPECT_EQ(s.get_handle(), NET_INVALID_HANDLE);
  EXPECT_EQ(s.get_shutdown_mode(), -1);
  EXPECT_EQ(s.owner, nullptr);

  // Everything on a socket that is not open fails with EBADF.
  char byte = 0;
  EXPECT_EQ(s.send(&byte, 1), -1);
  EXPECT_EQ(net_socket_t::get_last_error(), EBADF);
  EXPECT_EQ(s.send_to(&byte, 1, loopback(), 9), -1);
  EXPECT_EQ(s.recv(&byte, 1), -1);
  EXPECT_FALSE(s.bind(loopback(), 0));
  EXPECT_FALSE(s.connect(loopback(), 9, 10));
  EXPECT_FALSE(s.get_local_address(nullptr, nullptr));
  EXPECT_EQ(net_t::get_last_error(), EBADF);
  EXPECT_FALSE(s.attach(NET_INVALID_HANDLE));

  ASSERT_TRUE(s.open(NET_SOCKET_UDP));
  EXPECT_TRUE(s.is_valid());
  // Close-on-exec keeps the descriptor from being passed on to programs this process starts.
  EXPECT_TRUE(fcntl(s.get_handle(), F_GETFD) & FD_CLOEXEC);
  int type = 0;
  EXPECT_TRUE(s.get_type(&type));
  EXPECT_EQ(type, SOCK_DGRAM);
  EXPECT_FALSE(s.open(static_cast<net_socket_kind_t>(7)));
  EXPECT_FALSE(s.is_valid()) << "open closes the earlier socket first";

  ASSERT_TRUE(s.open(NET_SOCKET_TCP));
  // From here until attach() the test owns the descriptor, and nothing else would close it.
  net_handle_t fd = s.detach();
  EXPECT_FALSE(s.is_valid());
  ASSERT_GE(fcntl(fd, F_GETFD), 0) << "detach must not close";
  ASSERT_TRUE(s.attach(fd));
  EXPECT_EQ(s.get_handle(), fd);
  s.close();
  // The second close must do nothing, since the number may by then have been given to another
  // descriptor.
  s.close();
  EXPECT_FALSE(s.is_valid());
  // fcntl() fails on a number that is not open, which shows that the descriptor was really
  // released.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);

  {
    net_socket_t scoped;
    ASSERT_TRUE(scoped.open(NET_SOCKET_UDP));
    fd = scoped.get_handle();
  }
  EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the destructor closes an open socket";
}

TEST_F(NetTest, SocketOptions) {
  net_socket_t s;
  ASSERT_TRUE(s.open(NET_SOCKET_UDP));
  EXPECT_TRUE(s.set_reuse_address(true));
  int value = 0;
  socklen_t len = sizeof value;
  ASSERT_EQ(getsockopt(s.get_handle(), SOL_SOCKET, SO_REUSEADDR, &value, &len), 0);
  EXPECT_NE(value, 0);

  // The system may round, double or cap the size asked for, so the checks only ask that the buffer
  // grew, or is not below a modest minimum, never for an exact value.
  int before = 0, after = 0;
  ASSERT_TRUE(s.get_receive_buffer_size(&before));
  EXPECT_TRUE(s.set_receive_buffer_size(before + 65536));
  ASSERT_TRUE(s.get_receive_buffer_size(&after));
  EXPECT_GT(after, before);
  EXPECT_TRUE(s.set_send_buffer_size(8192));
  EXPECT_TRUE(s.get_send_buffer_size(&after));
  EXPECT_GE(after, 4096);

  EXPECT_TRUE(is_blocking(s));
  EXPECT_TRUE(s.set_non_blocking(true));
  EXPECT_FALSE(is_blocking(s));
  char byte;
  // Nothing has been sent to this socket, so in blocking mode the read would wait. Returning at
  // once shows that the flag works and is not merely set.
  EXPECT_EQ(s.recv(&byte, 1), -1);
  EXPECT_TRUE(net_t::get_last_error() == EAGAIN || net_t::get_last_error() == EWOULDBLOCK);
  EXPECT_TRUE(s.set_non_blocking(false));
  EXPECT_TRUE(is_blocking(s));
}

TEST_F(NetTest, UdpLoopbackSendToAndRecvFrom) {
  net_socket_t a, b;
  uint16_t port_a = open_udp(a);
  uint16_t port_b = open_udp(b);
  ASSERT_NE(port_b, 0);

  const char message[] = "OPTIONS sip:x SIP/2.0\r\n\r\n";
  const int length = static_cast<int>(sizeof message - 1);
  EXPECT_EQ(a.send_to(message, length, loopback(), port_b), length);

  char buffer[2048];
  in_addr from{};
  uint16_t from_port = 0;
  EXPECT_EQ(b.recv_from(buffer, sizeof buffer, &from, &from_port), length);
  EXPECT_EQ(std::string(buffer, length), message);
  EXPECT_EQ(text(from), "127.0.0.1");
  EXPECT_EQ(from_port, port_a);

  // A datagram longer than the buffer is a read error that still names its source.
  std::string big(3000, 'x');
  EXPECT_EQ(a.send_to(big.data(), static_cast<int>(big.size()), loopback(), port_b), 3000);
  // Cleared so that the port left over from the last read cannot pass for the one reported along
  // with the error.
  from_port = 0;
  EXPECT_EQ(b.recv_from(buffer, sizeof buffer, &from, &from_port), -1);
  EXPECT_EQ(net_t::get_last_error(), EMSGSIZE);
  EXPECT_EQ(from_port, port_a);
  EXPECT_EQ(text(from), "127.0.0.1");

  // An empty datagram reads as 0 bytes, and the next one is not lost behind it.
  EXPECT_EQ(a.send_to(message, 0, loopback(), port_b), 0);
  EXPECT_EQ(a.send_to("\r\n\r\n", 4, loopback(), port_b), 4);
  // On UDP a result of 0 is an empty datagram, not the end of a stream as on TCP, so a reader has
  // to carry on.
  EXPECT_EQ(b.recv_from(buffer, sizeof buffer, &from, &from_port), 0);
  EXPECT_EQ(b.recv_from(buffer, sizeof buffer, &from, &from_port), 4);
}

TEST_F(NetTest, SelectKeepsOnlyTheReadySocketsOfAMix) {
  // More than the 64 a Winsock select set took.
  constexpr int kSockets = 70;
  std::vector<std::unique_ptr<net_socket_t>> sockets;
  std::vector<uint16_t> ports;
  for (int i = 0; i < kSockets; ++i) {
    sockets.push_back(std::make_unique<net_socket_t>());
    ports.push_back(open_udp(*sockets.back()));
  }
  net_socket_t sender;
  open_udp(sender);

  array_t<net_socket_t*> pass;
  fill_pass(pass, sockets);
  auto t0 = Clock::now();
  EXPECT_EQ(net_socket_t::select(pass, 30), 0);
  // Allows 5 ms less than the 30 asked for, to make room for rounding in the clocks.
  EXPECT_GE(elapsed_ms(t0), 25);
  EXPECT_EQ(pass.count, 0) << "a time-out leaves nothing in the array";

  // Spread over the array on purpose of order: the kept sockets must come back in the sequence
  // they went in, and 69 is the very last entry.
  const int ready[] = {3, 41, 69};
  for (int i : ready) ASSERT_EQ(sender.send_to("ping", 4, loopback(), ports[i]), 4);
  fill_pass(pass, sockets);
  // A null entry and a socket that is not open are passed over: they neither fail the call nor
  // count as ready. Entries 41 and 69 move up two places through the inserts, which must not
  // confuse the result.
  pass.insert(10, nullptr);
  net_socket_t closed;
  pass.insert(20, &closed);
  EXPECT_EQ(net_socket_t::select(pass, 1000), 3);
  EXPECT_EQ(contents(pass),
            (std::vector<net_socket_t*>{sockets[3].get(), sockets[41].get(), sockets[69].get()}));
  EXPECT_EQ(pass[3], nullptr) << "slots past the count are cleared";

  // Still readable until read.
  fill_pass(pass, sockets);
  // A wait of 0 only looks and returns at once. It reports the same three sockets, since select()
  // itself reads nothing from them.
  EXPECT_EQ(net_socket_t::select(pass, 0), 3);
  char buffer[16];
  EXPECT_EQ(sockets[41]->recv_from(buffer, sizeof buffer, nullptr, nullptr), 4);
  fill_pass(pass, sockets);
  EXPECT_EQ(net_socket_t::select(pass, 0), 2);
  EXPECT_EQ(contents(pass), (std::vector<net_socket_t*>{sockets[3].get(), sockets[69].get()}));

  array_t<net_socket_t*> nothing;
  EXPECT_EQ(net_socket_t::select(nothing, 0), 0);
}

TEST_F(NetTest, SelectTakesDescriptorsAbove1024) {
  rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  // The C library's fd_set ends at 1024 descriptors, so numbers 1500 and 1503 can only be waited
  // for by other means.
  constexpr int kHigh = 1500;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max <= kHigh + 10)
    GTEST_SKIP() << "descriptor limit " << limit.rlim_max << " too low";
  // A process may raise its soft limit as far as the hard one, which was checked just above to be
  // high enough.
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur <= kHigh + 10) {
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  }

  net_socket_t low, high_source, sender;
  uint16_t low_port = open_udp(low);
  uint16_t high_port = open_udp(high_source);
  open_udp(sender);
  ASSERT_LT(low.get_handle(), 1024);
  // Puts the same socket under number 1500 as well. Closing the first descriptor then leaves it
  // open under that number alone, and attach() hands it over to high.
  ASSERT_EQ(dup2(high_source.get_handle(), kHigh), kHigh);
  high_source.close();
  net_socket_t high;
  ASSERT_TRUE(high.attach(kHigh));
  net_socket_t higher;
  ASSERT_EQ(dup2(low.get_handle(), kHigh + 3), kHigh + 3);
  ASSERT_TRUE(higher.attach(kHigh + 3));  // same socket as low, idle too

  array_t<net_socket_t*> pass;
  fill_pass(pass, {&low, &higher, &high});
  EXPECT_EQ(net_socket_t::select(pass, 10), 0);

  ASSERT_EQ(sender.send_to("x", 1, loopback(), high_port), 1);
  fill_pass(pass, {&low, &higher, &high});
  EXPECT_EQ(net_socket_t::select(pass, 1000), 1);
  EXPECT_EQ(contents(pass), (std::vector<net_socket_t*>{&high}));

  // The datagram makes low and higher readable together, because they are two descriptors of one
  // socket. With high, whose datagram was never read, that makes 3.
  ASSERT_EQ(sender.send_to("y", 1, loopback(), low_port), 1);
  fill_pass(pass, {&low, &higher, &high});
  EXPECT_EQ(net_socket_t::select(pass, 1000), 3);
}

TEST_F(NetTest, TcpConnectAcceptAndTalk) {
  net_socket_t listener, client, server;
  // The largest backlog an int can hold: the system cuts it down to its own limit and does not
  // refuse it.
  uint16_t port = open_listener(listener, 0x7fffffff);
  ASSERT_TRUE(client.open(NET_SOCKET_TCP));
  ASSERT_TRUE(client.connect(loopback(), port));
  EXPECT_TRUE(is_blocking(client)) << "connect restores blocking mode";

  array_t<net_socket_t*> pass;
  fill_pass(pass, {&listener});
  EXPECT_EQ(net_socket_t::select(pass, 1000), 1) << "a pending connection makes a listener readable";

  in_addr remote{};
  uint16_t remote_port = 0;
  // Gives the target something open to hold. Closing this copy in accept() leaves the client's own
  // descriptor, and so the connection, untouched.
  server.attach(dup(client.get_handle()));  // accept replaces what the target held
  ASSERT_TRUE(listener.accept(server, &remote, &remote_port));
  // On Linux an accepted descriptor does not inherit this flag from the listener, so it has to be
  // set again for each connection.
  EXPECT_TRUE(fcntl(server.get_handle(), F_GETFD) & FD_CLOEXEC);
  int type = 0;
  ASSERT_TRUE(server.get_type(&type));
  EXPECT_EQ(type, SOCK_STREAM);

  in_addr client_local{}, client_peer{}, server_local{};
  uint16_t client_local_port = 0, client_peer_port = 0, server_local_port = 0;
  ASSERT_TRUE(client.get_local_address(&client_local, &client_local_port));
  ASSERT_TRUE(client.get_peer_address(&client_peer, &client_peer_port));
  ASSERT_TRUE(server.get_local_address(&server_local, &server_local_port));
  // What the server sees as the remote end must be the client's local end, and the client's peer
  // port must be the listener's.
  EXPECT_EQ(text(remote), text(client_local));
  EXPECT_EQ(remote_port, client_local_port);
  EXPECT_EQ(client_peer_port, port);
  EXPECT_EQ(server_local_port, port);
  EXPECT_EQ(text(server_local), "127.0.0.1");

  EXPECT_EQ(client.send("hello", 5), 5);
  EXPECT_EQ(client.send_all(" world", 6, 1000), 6);
  fill_pass(pass, {&server});
  ASSERT_EQ(net_socket_t::select(pass, 1000), 1);
  int available = 0;
  // TCP may deliver the two sends separately, and a read too early could return just "hello". This
  // waits up to 100 * 5 ms for all 11 bytes; poll() without descriptors serves as a sleep.
  for (int i = 0; i < 100 && available < 11; ++i) {
    ASSERT_TRUE(server.get_bytes_available(&available));
    if (available < 11) poll(nullptr, 0, 5);
  }
  EXPECT_EQ(available, 11);
  char buffer[32];
  EXPECT_EQ(server.recv(buffer, sizeof buffer), 11);
  EXPECT_EQ(std::string(buffer, 11), "hello world");

  // The peer's close makes the socket readable; the read then gives 0.
  EXPECT_TRUE(client.shutdown(NET_SHUTDOWN_SEND));
  EXPECT_EQ(client.get_shutdown_mode(), NET_SHUTDOWN_SEND);
  fill_pass(pass, {&server});
  EXPECT_EQ(net_socket_t::select(pass, 1000), 1);
  EXPECT_TRUE(server.get_bytes_available(&available));
  // Readable with nothing available is how the end of the stream shows before the read.
  EXPECT_EQ(available, 0);
  EXPECT_EQ(server.recv(buffer, sizeof buffer), 0);
  EXPECT_TRUE(server.shutdown(NET_SHUTDOWN_BOTH));
  EXPECT_EQ(server.get_shutdown_mode(), NET_SHUTDOWN_BOTH);
}

TEST_F(NetTest, SendToAClosedPeerFailsWithoutSigpipe) {
  // The default action of SIGPIPE ends the program: this test only passes
  // when no send can raise it.
  struct sigaction default_action;
  std::memset(&default_action, 0, sizeof default_action);
  default_action.sa_handler = SIG_DFL;
  struct sigaction old_action;
  // The action of a signal holds for the whole process, so the old one is kept here and put back
  // at the end.
  ASSERT_EQ(sigaction(SIGPIPE, &default_action, &old_action), 0);

  net_socket_t client, server;
  connect_pair(client, server);
  server.close();

  // The first write after the peer's close is still taken; the peer answers
  // it with a reset, after which every write fails.
  EXPECT_EQ(client.send("a", 1), 1);
  // Waits up to 100 * 10 ms for the reset to arrive. Without that the next send could still be
  // accepted and the checks below would fail by chance.
  pollfd pfd{client.get_handle(), POLLERR | POLLHUP, 0};
  for (int i = 0; i < 100 && !(pfd.revents & (POLLERR | POLLHUP)); ++i) poll(&pfd, 1, 10);
  ASSERT_TRUE(pfd.revents & (POLLERR | POLLHUP));

  int results[3] = {client.send("b", 1), 0, 0};
  // Each error is fetched directly after its send, before the next one can replace it.
  int errors[3] = {net_t::get_last_error(), 0, 0};
  results[1] = client.send_all("cc", 2, 200);
  errors[1] = net_t::get_last_error();
  results[2] = client.send_to("d", 1, loopback(), 9);
  errors[2] = net_t::get_last_error();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(results[i], -1) << i;
    // A broken connection may be reported with either code, depending on what the system has
    // already told the caller.
    EXPECT_TRUE(errors[i] == EPIPE || errors[i] == ECONNRESET) << i << ": " << std::strerror(errors[i]);
  }
  sigaction(SIGPIPE, &old_action, nullptr);
}

TEST_F(NetTest, SendAllGivesUpWhenThePeerStopsReading) {
  net_socket_t client, server;
  ASSERT_TRUE(client.open(NET_SOCKET_TCP));
  // The client is opened here, so connect_pair() uses it as it is and the buffer size is set
  // before the connection is made.
  client.set_send_buffer_size(4096);
  connect_pair(client, server);
  server.set_receive_buffer_size(4096);

  // 8 MiB is far more than the two reduced buffers can take, so the send has to stall as long as
  // the server reads nothing.
  std::string data(8 << 20, 'z');
  auto t0 = Clock::now();
  EXPECT_EQ(client.send_all(data.data(), static_cast<int>(data.size()), 100), -1);
  long took = elapsed_ms(t0);
  EXPECT_EQ(net_t::get_last_error(), ETIMEDOUT);
  // The call may give up only once its 100 ms have passed, less 10 ms for rounding.
  EXPECT_GE(took, 90);
  EXPECT_LT(took, 1000);
  // The socket must be back in blocking mode after a failure too, or the owner's next read would
  // return at once.
  EXPECT_TRUE(is_blocking(client));
}

TEST_F(NetTest, ConnectToAClosedPortIsRefused) {
  // A bound socket that does not listen answers a connection with a reset.
  net_socket_t bound;
  ASSERT_TRUE(bound.open(NET_SOCKET_TCP));
  ASSERT_TRUE(bound.bind(loopback(), 0));
  uint16_t port = 0;
  ASSERT_TRUE(bound.get_local_address(nullptr, &port));

  net_socket_t client;
  ASSERT_TRUE(client.open(NET_SOCKET_TCP));
  auto t0 = Clock::now();
  EXPECT_FALSE(client.connect(loopback(), port, 2000));
  EXPECT_EQ(net_t::get_last_error(), ECONNREFUSED);
  // The refusal has to be reported when it arrives, not when the 2000 ms run out.
  EXPECT_LT(elapsed_ms(t0), 1000);
  EXPECT_TRUE(is_blocking(client));
}

// A listener whose accept queue is full drops new connection requests, so a
// connect to it is never answered. Returns the sockets holding the queue.
std::vector<std::unique_ptr<net_socket_t>> fill_backlog(net_socket_t& listener, uint16_t* port) {
  *port = open_listener(listener, 0);
  std::vector<std::unique_ptr<net_socket_t>> held;
  // The limit of 16 keeps this from running on where the queue never fills; the caller then finds
  // 16 sockets held and fails.
  for (int i = 0; i < 16; ++i) {
    auto s = std::make_unique<net_socket_t>();
    EXPECT_TRUE(s->open(NET_SOCKET_TCP));
    bool connected = s->connect(loopback(), *port, 250);
    // The first connect without an answer is taken as the sign of a full queue. Its socket is
    // closed as s goes out of scope, and only connected ones are returned.
    if (!connected) break;
    held.push_back(std::move(s));
  }
  return held;
}

TEST_F(NetTest, ConnectThatIsNeverAnsweredReturnsWithinItsTimeout) {
  net_socket_t listener;
  uint16_t port = 0;
  auto held = fill_backlog(listener, &port);
  ASSERT_LT(held.size(), 16u) << "the accept queue never filled";
  ASSERT_GE(held.size(), 1u) << "the listener answered nothing at all";

  // A time-out of 0 means giving up at once, not waiting without limit.
  for (int timeout : {0, 150}) {
    // Each round takes a new socket, because one whose connect has failed cannot be relied on for
    // another try.
    net_socket_t client;
    ASSERT_TRUE(client.open(NET_SOCKET_TCP));
    auto t0 = Clock::now();
    EXPECT_FALSE(client.connect(loopback(), port, timeout));
    long took = elapsed_ms(t0);
    int err = net_t::get_last_error();
    // A system set to reset on a full queue refuses at once instead.
    EXPECT_TRUE(err == ETIMEDOUT || err == ECONNREFUSED) << std::strerror(err);
    // A refusal may come at any moment, so the lower bound applies to a time-out only. For 0 it is
    // -5 and holds in any case.
    if (err == ETIMEDOUT) {
      EXPECT_GE(took, timeout - 5);
    }
    EXPECT_LT(took, timeout + 500);
    EXPECT_TRUE(is_blocking(client));
  }
}

}  // namespace
