// The caller side of sip_interop_ua: one call placed through a client call
// session of the program's call manager, with a leg double as the caller.
//
//   --outcall <udp|tcp> <hangup|cancel> <login|-> <password|->
//        with "call OUTCALL <peer-address> <peer-port>": the INVITE goes to
//        the peer over that transport with an SDP offer and the custom
//        header "X-Interop: outcall"; "hangup" ends the established call
//        with BYE, "cancel" cancels it once it rings; the login and password
//        ("-" for none) answer a digest challenge
//
// Lines on standard output, with the session's state then:
//   OUTCALL <step> call-id=<id> state=<state> [<first line of the message>]
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <memory>

class CallSessionManager;

class interop_outcalls_t {
 public:
  interop_outcalls_t();
  ~interop_outcalls_t();

  // The option above at argv[0]: the words it takes; 0 when it is not ours,
  // -1 when it is malformed.
  int parse_option(int argc, char** argv);
  // Once the agent listens: places the call. False when nothing was sent.
  bool place(CallSessionManager& manager, in_addr local, uint16_t local_port, in_addr peer, uint16_t peer_port);
  // Before the manager goes: the leg lets go of its session.
  void release();

 private:
  struct state_t;
  std::unique_ptr<state_t> state_;
};
