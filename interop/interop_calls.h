// The incoming calls of sip_interop_ua: a call manager whose admission
// sends the 100 Trying over UDP and gives every call a leg double that
// answers by Request-URI user, through real call sessions:
//
//   ok    rings, then answers 200
//   busy  answers 486
//   slow  rings and waits for a CANCEL
//   mute  never answers
//   late  rings at once and answers 200 one second later
//   hangup    as ok, and hangs up (BYE) one second after the ACK
//   glare     as ok, and sends a re-INVITE as soon as the ACK came; when
//             that one is answered 491 it sends it once more
//
// any other user has no leg and is answered 404. In the call every leg
// takes the peer's re-INVITE (a sendonly or inactive offer is a hold, any
// other a resume), DTMF, MESSAGE and OPTIONS. The leg writes one line per
// step on standard output, with the session's state then:
//   CALL <step> call-id=<id> state=<state> [<first line of the message>]
// with the steps offered, ringing-sent, established, ack, hold, resume,
// reestablished, dtmf, message, disconnected, failure.
// Requests that no call session takes go to the program's own handler.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "hal_thread.h"
#include "sip_call_session.h"
#include "sip_call_session_manager.h"

class interop_leg_t;

class interop_call_manager_t : public CallSessionManager, private thread_interface_t {
 public:
  using orphan_handler_t = std::function<void(const SIPMessage&)>;

  interop_call_manager_t(SIPUserAgent* owner, orphan_handler_t orphans);
  ~interop_call_manager_t() override;

  // Ends the delayed answers and lets go of every session a leg holds.
  void Stop() override;
  call_session_event_handler_t* OnIncomingConnection(SIPMessage& invite, CallSession* session) override;
  void OnOrphanedMessage(const SIPMessage& message, int code) override;

  // What the delayer does for a leg, and when.
  enum class later_kind_t { answer, hangup, reinvite };
  void Later(interop_leg_t* leg, later_kind_t kind, uint32_t delay_ms);

 private:
  struct later_t {
    uint32_t due_ms;
    interop_leg_t* leg;
    later_kind_t kind;
  };
  void thread_run(thread_t* thread) override;

  orphan_handler_t orphans_;
  std::mutex lock_;
  std::vector<std::unique_ptr<interop_leg_t>> legs_;
  std::vector<later_t> later_;
  thread_t delayer_{"call-delayer"};
};
