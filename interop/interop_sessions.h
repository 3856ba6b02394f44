// The session side of sip_interop_ua: a router that hands stack events to
// session managers by method, as the service does, and a dialog probe, a
// client dialog of the session layer that calls a peer, acknowledges its 2xx
// and hangs up.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "sip_session.h"
#include "sip_session_manager.h"
#include "sip_stack_event.h"

class SIPUserAgent;

// REGISTER responses and the REGISTER transactions' other events go to the
// register manager; SUBSCRIBE and NOTIFY to the subscribe manager; every
// other method to the call manager. A REGISTER request is never taken (the
// program hands it to the built-in registrar), nor an event whose manager
// slot is empty: route() then returns false and the program's own handler
// answers.
class session_router_t {
 public:
  void set_call_manager(SIPSessionManager* manager) { call_ = manager; }
  void set_register_manager(SIPSessionManager* manager) { register_ = manager; }
  void set_subscribe_manager(SIPSessionManager* manager) { subscribe_ = manager; }

  bool route(sip_stack_event_t* event) const;

 private:
  SIPSessionManager* call_ = nullptr;
  SIPSessionManager* register_ = nullptr;
  SIPSessionManager* subscribe_ = nullptr;
};

// Writes "DIALOG <step> ..." lines on standard output:
//   DIALOG invite-sent call-id=<id>
//   DIALOG answered status=<code>                 (each response to the INVITE)
//   DIALOG established remote-target=<uri> route=<uri>[,<uri>...] remote-tag=<tag>
//   DIALOG ack-sent / DIALOG bye-sent
//   DIALOG ended status=<code of the BYE's answer>
//   DIALOG failed reason=<text>
class dialog_probe_manager_t : public SIPSessionManager {
 public:
  explicit dialog_probe_manager_t(SIPUserAgent* owner);
  ~dialog_probe_manager_t() override;

  SIPSession* OnCreateClientSession(const sip_profile_t& profile, const char* call_id) override;
  // The probe answers nothing it did not ask for: no server sessions.
  SIPSession* OnCreateServerSession(SIPMessage& request) override;

  // Sends an INVITE from local to peer over UDP; false when it cannot.
  bool Call(in_addr local, uint16_t local_port, in_addr peer, uint16_t peer_port);

  bool ended() const { return ended_.load() != 0; }

 private:
  friend class dialog_probe_t;
  std::atomic<int> ended_{0};
};
