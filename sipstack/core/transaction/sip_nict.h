// NoneInviteClientTransaction: a request other than INVITE and ACK that the
// local stack sends, CANCEL included.
//
// Sends the request, repeats it on unreliable transports, hands every
// provisional and the first final response up to the transaction user and
// absorbs repeated final responses for a while. The RFC 3261 machine with
// timer F at 10 s. Every handler runs on a stage worker under "trans".
//
//   from                 event           to                      effect
//   Idle                 request         Trying                  send; E 500 (unreliable); F 10000
//   Trying               1xx             Proceeding              hand up
//   Trying, Proceeding   final response  Completed (unreliable)  stop E, F; hand up; K 5000
//                                        Terminated (reliable)
//   Proceeding           1xx             Proceeding              hand up
//   Trying               TIMER_E         Trying                  repeat; E doubled up to 4000
//   Proceeding           TIMER_E         Proceeding              repeat; E 4000
//   Trying, Proceeding   TIMER_F         Terminated              "timer" up
//   any                  TIMER_K         Terminated
//   any                  LIFE_SPAN       Terminated              "timer" up
#pragma once

#include <cstdint>

#include "ptlib.h"
#include "sip_message.h"
#include "sip_timer.h"
#include "sip_transaction.h"

class SIPTransactionManager;

class NoneInviteClientTransaction : public SIPTransaction {
 public:
  enum State : int32_t {
    Idle = 0,
    Trying = 1,
    Proceeding = 2,
    Completed = 3,
    Terminated = 4,
  };

  // Timer intervals in ms.
  static constexpr uint32_t T1 = 500;                  // first repeat of the request (TIMER_E)
  static constexpr uint32_t T2 = 4000;                 // longest gap between repeats
  static constexpr uint32_t TIMER_F_INTERVAL = 10000;  // time-out in Trying and Proceeding
  static constexpr uint32_t TIMER_K_INTERVAL = 5000;   // wait in Completed

  // "Idle" ... "Terminated"; "Unknown" for any other value.
  static const char* GetStateName(int32_t state);

  // key: the transaction's key text, "NICT|..." (its id is built from it).
  NoneInviteClientTransaction(const PString& key, SIPTransactionManager* manager);
  ~NoneInviteClientTransaction() override;

  bool IsRequestSent() const { return requestSent_ != 0; }

  void sip_timer_event(SIP_TIMER_TYPE type, uint32_t interval_ms) override;
  void OnSIPEvent(const SIPMessage& message) override;

 private:
  void OnIdle(const SIPMessage& request);
  void OnTrying(const SIPMessage& message);
  void OnProceeding(const SIPMessage& message);

  void OnTimerE(uint32_t interval_ms);
  void OnTimerF();
  void OnTimerK();
  void OnLifeSpan();

  void HandUp(const SIPMessage& response);
  // Stops E and F; Completed with K on an unreliable transport, else the end.
  void Complete();
  void StopRetransmissions();
  // State Terminated, then the Final event.
  void TerminateTransaction();

  int32_t requestSent_ = 0;
};
