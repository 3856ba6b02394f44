// InviteClientTransaction: the INVITE the local stack sends.
//
// Sends the INVITE, repeats it on unreliable transports, hands provisional
// and final responses up to the transaction user and acknowledges final
// responses of 300 and above itself. Unlike the RFC 3261 machine, timer B is
// 10 s, and a 2xx leads to Connected for 32 s, in which each repeated 2xx is
// handed up again; every 2xx, the first and its repeats, is acknowledged by
// the session layer. Every handler runs on a stage worker under "trans".
//
//   from                  event      to                      effect
//   Idle                  INVITE     Calling                 send; A 500 (unreliable); B 10000
//   Calling               1xx        Proceeding              stop A, B; hand up
//   Calling, Proceeding   2xx        Connected               stop A, B; hand up; D 32000
//   Calling, Proceeding   300-699    Completed (unreliable)  stop A, B; hand up; ACK; D 32000
//                                    Terminated (reliable)
//   Proceeding            1xx        Proceeding              hand up
//   Completed             response   Completed               ACK again
//   Connected             2xx        Connected               hand up
//   Calling               TIMER_A    Calling                 repeat; A doubled while below 7000
//   Calling               TIMER_B    Terminated              "timer" up
//   Completed, Connected  TIMER_D    Terminated
//   any                   LIFE_SPAN  Terminated              "timer" up
#pragma once

#include <cstdint>

#include "ptlib.h"
#include "sip_message.h"
#include "sip_timer.h"
#include "sip_transaction.h"

class SIPTransactionManager;

class InviteClientTransaction : public SIPTransaction {
 public:
  enum State : int32_t {
    Idle = 0,
    Calling = 1,
    Proceeding = 2,
    Completed = 3,
    Connected = 4,
    Terminated = 5,
  };

  // Timer intervals in ms.
  static constexpr uint32_t T1 = 500;                   // first INVITE repeat (TIMER_A)
  static constexpr uint32_t TIMER_A_CEILING = 7000;     // an interval this long is not restarted
  static constexpr uint32_t TIMER_B_INTERVAL = 10000;   // time-out in Calling
  static constexpr uint32_t TIMER_D_INTERVAL = 32000;   // wait in Completed and Connected
  static constexpr uint16_t ACK_MAX_FORWARDS = 70;
  static constexpr uint16_t CANCEL_MAX_FORWARDS = 70;
  // The Reason of a CANCEL for a call answered elsewhere.
  static constexpr const char* CANCEL_REASON = "SIP ;cause=200 ;text=\"Call completed elsewhere\"";

  // "Idle" ... "Terminated"; "Unknown" for any other value.
  static const char* GetStateName(int32_t state);

  // key: the transaction's key text, "ICT|..." (its id is built from it).
  InviteClientTransaction(const PString& key, SIPTransactionManager* manager);
  ~InviteClientTransaction() override;

  // The ACK of a final response: the INVITE without its Authorization,
  // WWW-Authenticate and Authentication-Info headers (Via with the INVITE's
  // branch, Route and the rest kept), method ACK, To, From and Call-ID of
  // the response (so the To carries its tag), the response's CSeq with
  // method ACK, Max-Forwards 70 and no body.
  static SIPMessage CreateAck(const SIPMessage& invite, const SIPMessage& response);
  // The CANCEL of an INVITE into cancel: its Request-URI, From, To, top Via
  // (so the INVITE's branch), Call-ID and Route headers, its CSeq number
  // with method CANCEL, Max-Forwards 70, an empty body with its length, the
  // "reason" of a call answered elsewhere when asked, and the INVITE's
  // extension headers. Null when built; else the log line that says which
  // part the INVITE lacks.
  static const char16_t* CreateCancel(const SIPMessage& invite, bool completed_elsewhere, SIPMessage& cancel);

  bool IsRequestSent() const { return requestSent_ != 0; }

  void sip_timer_event(SIP_TIMER_TYPE type, uint32_t interval_ms) override;
  void OnSIPEvent(const SIPMessage& message) override;
  // Stops A and B and ends the transaction without a stack event.
  void OnCancelEvent() override;

 private:
  void OnIdle(const SIPMessage& message);
  void OnCallingOrProceeding(const SIPMessage& message);
  void OnCompleted(const SIPMessage& message);
  void OnConnected(const SIPMessage& message);

  void OnTimerA(uint32_t interval_ms);
  void OnTimerB();
  void OnTimerD();
  void OnLifeSpan();

  void HandUp(const SIPMessage& response);
  void SendAck(const SIPMessage& response);
  // A has a record only on unreliable transports.
  void StopRetransmissions();
  // State Terminated, then the Final event.
  void TerminateTransaction();

  int32_t requestSent_ = 0;
};
