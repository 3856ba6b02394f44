// One NAT binding: the public address, port and name shown for a local
// interface.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

struct sip_nat_info_t {
  static constexpr size_t DOMAIN_MAX = 260;

  in_addr interface_address;  // the key
  in_addr public_address;
  uint16_t public_port;       // 0 when none was given
  char domain[DOMAIN_MAX + 1];  // UTF-8, empty when none
};
