// The register and subscribe side of sip_interop_ua: stand-ins for the
// accounts these sessions report to.
//
//   --register <user>:<password>@<address>:<port>
//                              a register session keeps <user> registered at
//                              that registrar; it un-registers when the
//                              program stops
//   --register-expires <s>     the interval asked for (default 3600)
//   --keep-alive <s>           keep-alive packets to the registrar at that
//                              period (default none)
//   --subscribe <mode>         SUBSCRIBE to a user of --accounts opens a
//                              subscription: mode 0 accepts, 1 challenges
//                              (the HA1 made from the account's password), 2
//                              refuses; each acceptance is followed by a
//                              NOTIFY with the text body "notify <n>"
//
// Lines on standard output:
//   REGSUB registered cseq=<n> granted=<s>   REGSUB rejected status=<code>
//   REGSUB register-timeout                  REGSUB unregistered cseq=<n>
//   REGSUB subscribed call-id=<id> cseq=<n> granted=<s>
//   REGSUB notify-sent call-id=<id> n=<n>    REGSUB notify-response call-id=<id> status=<code>
//   REGSUB subscribe-rejected call-id=<id> status=<code or 0 for a request>
//   REGSUB subscribe-timeout call-id=<id>    REGSUB unsubscribed call-id=<id> by=<request|expiry>
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class SIPUserAgent;
class session_router_t;

class interop_regsub_t {
 public:
  interop_regsub_t();
  ~interop_regsub_t();

  // One of the options above at argv[0]: the words it takes; 0 when it is
  // none of ours, -1 when it is malformed.
  int parse_option(int argc, char** argv);

  // Before the agent starts: the managers join the router. accounts are the
  // (user, password) pairs of --accounts.
  void attach(SIPUserAgent& agent, session_router_t& router, in_addr address, uint16_t port,
              const std::vector<std::pair<std::string, std::string>>& accounts);
  // Once the agent listens: the registration starts.
  bool start();
  // Before the agent terminates: un-registers (waiting a few seconds for the
  // answer) and stops the NOTIFY sender.
  void stop();
  // After the agent's workers are gone: the managers and their sessions go.
  void release();

 private:
  struct state_t;
  std::unique_ptr<state_t> state_;
};
