// Loopback addresses and ports for tests that open real sockets.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "hal_net.h"

inline in_addr loopback() {
  in_addr address{};
  address.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A port nothing uses on loopback right now, for UDP and TCP alike.
inline uint16_t free_port() {
  for (;;) {
    net_socket_t udp;
    net_socket_t tcp;
    uint16_t port = 0;
    if (!udp.open(NET_SOCKET_UDP) || !udp.bind(loopback(), 0) || !udp.get_local_address(nullptr, &port)) return 0;
    if (tcp.open(NET_SOCKET_TCP) && tcp.bind(loopback(), port)) return port;
  }
}
