// InviteServerTransaction: an INVITE received from the network.
//
// Checks the top Via, hands the INVITE up, sends the responses the user
// gives it, answers a repeated INVITE with the last response, repeats a final
// response of 300 or more on unreliable transports until its ACK comes, and
// absorbs that ACK. Unlike the RFC 3261 machine, a 2xx on an unreliable
// transport leads to Confirmed for 5 s, and the 100 Trying is prepared when
// the INVITE arrives but sent only when the INVITE is repeated. The ACK of a
// 2xx never reaches this transaction. Every handler runs on a stage worker
// under "trans".
//
//   from        event                 to                      effect
//   Idle        INVITE, bad Via host  Terminated              warning
//   Idle        INVITE                Proceeding              hand up; 100 prepared
//   Proceeding  INVITE again          Proceeding              last response again
//   Proceeding  1xx from the user     Proceeding              send
//   Proceeding  2xx from the user     Confirmed (unreliable)  send; I 5000
//                                     Terminated (reliable)
//   Proceeding  >= 300 from the user  Completed               send; H 32000; G 500 (unreliable); ACK pool
//   Completed   ACK                   Confirmed (unreliable)  stop G, H; I 5000
//                                     Terminated (reliable)
//   Completed   INVITE again          Completed               last response again
//   Completed   TIMER_G               Completed               last response again; G doubled up to 4000
//   Completed   TIMER_H               Terminated              "timer" up
//   Confirmed   TIMER_I               Terminated
//   any         LIFE_SPAN             Terminated              "timer" up
#pragma once

#include <cstdint>

#include "ptlib.h"
#include "sip_message.h"
#include "sip_timer.h"
#include "sip_transaction.h"
#include "sip_via.h"

class SIPTransactionManager;

class InviteServerTransaction : public SIPTransaction {
 public:
  enum State : int32_t {
    Idle = 0,
    Trying = 1,  // not entered by this kind
    Proceeding = 2,
    Completed = 3,
    Confirmed = 4,
    Terminated = 5,
  };

  // Timer intervals in ms.
  static constexpr uint32_t T1 = 500;                  // first repeat of a final response (TIMER_G)
  static constexpr uint32_t T2 = 4000;                 // longest gap between repeats
  static constexpr uint32_t TIMER_H_INTERVAL = 32000;  // wait for the ACK
  static constexpr uint32_t TIMER_I_INTERVAL = 5000;   // wait in Confirmed

  // What the top Via of an INVITE allows.
  enum ViaCheck : int32_t {
    ViaUsable = 0,
    ViaInvalidHeader = 1,   // no host, or 0.0.0.0
    ViaInvalidAddress = 2,  // all digits and dots, and not a usable IPv4 address
  };

  // "Idle" ... "Terminated"; "Unknown" for any other value.
  static const char* GetStateName(int32_t state);

  // The check of the sent-by host; via may be null (no Via). Over WS and WSS
  // the host is not checked: browsers put made-up names there. A host counts
  // as an IPv4 literal only when it is all digits and dots, so a name that
  // starts with a digit passes; a literal must parse as a dotted quad other
  // than 0.0.0.0 and 255.255.255.255. Nothing is resolved.
  static ViaCheck CheckTopVia(const Via* via, int32_t transport_type);

  // key: the transaction's key text, "IST|..." (its id is built from it).
  InviteServerTransaction(const PString& key, SIPTransactionManager* manager);
  ~InviteServerTransaction() override;

  // The response a repeated INVITE and TIMER_G send again.
  const SIPMessage& GetLastResponse() const { return lastResponse_; }

  void sip_timer_event(SIP_TIMER_TYPE type, uint32_t interval_ms) override;
  void OnSIPEvent(const SIPMessage& message) override;
  // Answers the INVITE with 487 and waits for its ACK, while no final
  // response has been sent.
  void OnCancelEvent() override;

 private:
  void OnIdle(const SIPMessage& invite);
  void OnProceeding(const SIPMessage& message);
  void OnCompleted(const SIPMessage& message);

  void OnTimerG(uint32_t interval_ms);
  void OnTimerH();
  void OnTimerI();
  void OnLifeSpan();

  // A final response of 300 or more: Completed, H, G and the ACK pool.
  void SendFinalFailure(const SIPMessage& response, bool retransmit);
  void RemoveFromAckPool();
  // State Terminated, then the Final event.
  void TerminateTransaction();

  SIPMessage lastResponse_;
};
