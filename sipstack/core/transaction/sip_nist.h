// NoneInviteServerTransaction: a request other than INVITE and ACK received
// from the network.
//
// Hands the request up, sends the responses the user gives it, answers a
// repeated request with the last provisional or final response, and keeps
// the final response for 32 s on unreliable transports. The RFC 3261 machine;
// the Via is not checked here. Every handler runs on a stage worker under
// "trans".
//
//   from                 event                  to                      effect
//   Idle                 request                Trying                  hand up
//   Trying               request again          Trying
//   Trying, Proceeding   1xx from the user      Proceeding              send
//   Trying, Proceeding   final from the user    Completed (unreliable)  send; J 32000
//                                               Terminated (reliable)
//   Proceeding           request again          Proceeding              last response again
//   Completed            request again          Completed               last response again
//   any                  TIMER_J                Terminated
//   any                  LIFE_SPAN              Terminated              "timer" up
#pragma once

#include <cstdint>

#include "ptlib.h"
#include "sip_message.h"
#include "sip_timer.h"
#include "sip_transaction.h"

class SIPTransactionManager;

class NoneInviteServerTransaction : public SIPTransaction {
 public:
  enum State : int32_t {
    Idle = 0,
    Trying = 1,
    Proceeding = 2,
    Completed = 3,
    Terminated = 4,
  };

  // Timer intervals in ms.
  static constexpr uint32_t TIMER_J_INTERVAL = 32000;  // wait in Completed (64 * T1)

  // "Idle" ... "Terminated"; "Unknown" for any other value.
  static const char* GetStateName(int32_t state);

  // key: the transaction's key text, "NIST|..." (its id is built from it).
  NoneInviteServerTransaction(const PString& key, SIPTransactionManager* manager);
  ~NoneInviteServerTransaction() override;

  // The bytes of the response a repeated request gets again, as they were
  // sent; empty until the user answers.
  const PString& GetLastResponseText() const { return lastResponseText_; }
  bool IsProvisionalSent() const { return provisionalSent_ != 0; }

  void sip_timer_event(SIP_TIMER_TYPE type, uint32_t interval_ms) override;
  void OnSIPEvent(const SIPMessage& message) override;

 private:
  void OnIdle(const SIPMessage& request);
  void OnTrying(const SIPMessage& message);
  void OnProceeding(const SIPMessage& message);
  void OnCompleted(const SIPMessage& message);

  void OnTimerJ();
  void OnLifeSpan();

  // After the final response went out: Completed with J on an unreliable
  // transport, else the end.
  void Complete();
  // State Terminated, then the Final event.
  void TerminateTransaction();

  // Prints the user's response once and keeps its bytes and endpoints: a
  // completed transaction waits 32 s, and a whole message for each of them
  // is most of the stack's memory under load.
  void KeepLastResponse(const SIPMessage& response);
  // The kept bytes again. The send path and its sent event read a message:
  // one is parsed from the bytes for this rare send.
  void SendLastResponse();

  PString lastResponseText_;
  in_addr lastLocalAddress_{};
  in_addr lastRemoteAddress_{};
  uint16_t lastLocalPort_ = 0;
  uint16_t lastRemotePort_ = 0;
  int32_t lastTransportType_ = 0;
  int32_t provisionalSent_ = 0;
};
