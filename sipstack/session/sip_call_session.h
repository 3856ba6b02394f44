// The INVITE dialog of one call leg. Received and sent messages become
// numbered session events, run one at a time under "event-call-lock" on the
// call manager's queue processors, each through one handler per transaction
// event. Upward the session reports to its call leg; while none is bound the
// null leg stands in.
//
// The handlers live in four files of the one class: the core and BYE here,
// the incoming call in sip_call_session_incoming.cpp, the outgoing call and
// the other in-dialog requests beside them.
//
// The leg is reached only through a PinnedLeg: the pin is taken under
// leg_lock_, which DetachTrunk and SetLeg take too, so no call starts on a
// leg once its detach has returned, and a call under way keeps the leg
// alive until it returns. No leg is ever called with leg_lock_ held.
//
// Locks, in order: "event-call-lock" first; inside it "answer-call-lock",
// "call-auth-lock", "call-reinvite-lock", "sess-cust-hdr",
// "call-incoming-invite", the SIPSession locks and "call-man-ret-thr". The
// leg takes its own lock inside the callbacks.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "arraytemplate"
#include "critical_watch.h"
#include "sip_call_leg.h"
#include "sip_message.h"
#include "sip_session.h"

class CallSessionManager;

class CallSession : public SIPSession {
 public:
  enum CallState : int32_t {
    Idle = 0,
    NewCall = 1,
    Proceeding = 2,
    Alerting = 3,
    Queued = 4,
    MaxAnswerCall = 5,
    Cancelling = 6,
    Connected = 7,
    Disconnected = 8,
  };

  enum SessionEvents : int {
    ICT_Recv1xx = 0, ICT_Recv2xx, ICT_Recv3xx, ICT_Recv4xx, ICT_Recv5xx, ICT_Recv6xx, ICT_RecvUnknown,
    ICT_InviteSent, ICT_AckSent, ICT_UnknownSent,
    NICT_Recv1xx, NICT_Recv2xx, NICT_Recv3xx, NICT_Recv4xx, NICT_Recv5xx, NICT_Recv6xx, NICT_RecvUnknown,
    NICT_ByeSent, NICT_OptionsSent, NICT_InfoSent, NICT_CancelSent, NICT_NotifySent, NICT_SubscribeSent,
    NICT_UnknownSent,
    IST_RecvInvite, IST_RecvMoreInvite, IST_RecvAck, IST_RecvUnknown,
    IST_1xxSent, IST_2xxSent, IST_3xxSent, IST_4xxSent, IST_5xxSent, IST_6xxSent, IST_UnknownSent,
    NIST_RecvBye, NIST_RecvOptions, NIST_RecvInfo, NIST_RecvCancel, NIST_RecvNotify, NIST_RecvSubscribe,
    NIST_RecvRefer, NIST_RecvMessage, NIST_RecvUpdate, NIST_RecvUnknown,
    NIST_1xxSent, NIST_2xxSent, NIST_3xxSent, NIST_4xxSent, NIST_5xxSent, NIST_6xxSent, NIST_UnknownSent,
    IST_AnswerNow, IST_AnswerDeferred, IST_AnswerDeferredWithMedia, IST_AnswerQueued, IST_AnswerDenied,
    ICT_DisconnectCall = 59,
  };

  enum AnswerCallResponse : int {
    AnswerCallNow = 0,
    AnswerCallDeferred = 1,
    AnswerCallDeferredWithMedia = 2,
    AnswerCallQueued = 3,
    AnswerCallDenied = 4,
  };

  // Server side, from the INVITE that opens the dialog.
  CallSession(CallSessionManager* manager, const SIPMessage& invite);
  // Client side, for a call this side places.
  CallSession(CallSessionManager* manager, const sip_profile_t& profile, const char* call_id);
  ~CallSession() override;

  static void* operator new(size_t size);
  static void operator delete(void* ptr);

  static const char16_t* state_name(int32_t state);
  static const char16_t* event_name(int event);
  static const char16_t* answer_name(int mode);

  // ----- from the stack (user-agent workers) and the queue processors
  bool OnIncomingSIPMessage(const sip_event_message_t& event) override;
  void OnSessionEvent(int event, const SIPMessage& message) override;
  void OnMessageSent(const sip_event_tx_t& event) override;
  void OnSessionTimer() override;
  void OnTransactionTimeout(const sip_event_timer_expires_t& event) override;
  void OnTransportError(int code) override;
  void OnDNSFailOver(const sip_stack_event_t& event) override;
  void OnDestroySession() override;

  // INVITE server transaction.
  virtual void IST_OnReceivedInvite(const SIPMessage& invite);
  virtual void IST_OnReceivedReinvite(const SIPMessage& invite);
  virtual void IST_OnReceivedAck(const SIPMessage& ack);
  virtual void IST_On1xxSent(const SIPMessage& response);
  virtual void IST_On2xxSent(const SIPMessage& response);
  virtual void IST_On3xxSent(const SIPMessage& response);
  virtual void IST_On4xxSent(const SIPMessage& response);
  virtual void IST_On5xxSent(const SIPMessage& response);
  virtual void IST_On6xxSent(const SIPMessage& response);
  virtual void IST_OnUnknownSent(const SIPMessage& response);
  virtual void IST_OnReceivedUnknown(const SIPMessage& request);
  // Non-INVITE server transaction.
  virtual void NIST_OnReceivedRegister(const SIPMessage& request);
  virtual void NIST_OnReceivedBye(const SIPMessage& request);
  virtual void NIST_OnReceivedOptions(const SIPMessage& request);
  virtual void NIST_OnReceivedInfo(const SIPMessage& request);
  virtual void NIST_OnReceivedCancel(const SIPMessage& request);
  virtual void NIST_OnReceivedNotify(const SIPMessage& request);
  virtual void NIST_OnReceivedSubscribe(const SIPMessage& request);
  virtual void NIST_OnReceivedRefer(const SIPMessage& request);
  virtual void NIST_OnReceivedMessage(const SIPMessage& request);
  virtual void NIST_OnReceivedUpdate(const SIPMessage& request);
  virtual void NIST_OnReceivedUnknown(const SIPMessage& request);
  virtual void NIST_On1xxSent(const SIPMessage& response);
  virtual void NIST_On2xxSent(const SIPMessage& response);
  virtual void NIST_On3xxSent(const SIPMessage& response);
  virtual void NIST_On4xxSent(const SIPMessage& response);
  virtual void NIST_On5xxSent(const SIPMessage& response);
  virtual void NIST_On6xxSent(const SIPMessage& response);
  virtual void NIST_OnUnknownSent(const SIPMessage& response);
  // Non-INVITE client transaction.
  virtual void NICT_OnRegisterSent(const SIPMessage& request);
  virtual void NICT_OnByeSent(const SIPMessage& request);
  virtual void NICT_OnOptionsSent(const SIPMessage& request);
  virtual void NICT_OnInfoSent(const SIPMessage& request);
  virtual void NICT_OnCancelSent(const SIPMessage& request);
  virtual void NICT_OnNotifySent(const SIPMessage& request);
  virtual void NICT_OnSubscribeSent(const SIPMessage& request);
  virtual void NICT_OnUnknownSent(const SIPMessage& request);
  virtual void NICT_OnReceived1xx(const SIPMessage& response);
  virtual void NICT_OnReceived2xx(const SIPMessage& response);
  virtual void NICT_OnReceived3xx(const SIPMessage& response);
  virtual void NICT_OnReceived4xx(const SIPMessage& response);
  virtual void NICT_OnReceived5xx(const SIPMessage& response);
  virtual void NICT_OnReceived6xx(const SIPMessage& response);
  virtual void NICT_OnReceivedUnknown(const SIPMessage& response);
  // INVITE client transaction.
  virtual void ICT_OnInviteSent(const SIPMessage& request);
  virtual void ICT_OnAckSent(const SIPMessage& request);
  virtual void ICT_OnUnknownSent(const SIPMessage& request);
  virtual void ICT_OnReceived1xx(const SIPMessage& response);
  virtual void ICT_OnReceived2xx(const SIPMessage& response);
  virtual void ICT_OnReceived3xx(const SIPMessage& response);
  virtual void ICT_OnReceived4xx(const SIPMessage& response);
  virtual void ICT_OnReceived5xx(const SIPMessage& response);
  virtual void ICT_OnReceived6xx(const SIPMessage& response);
  virtual void ICT_OnReceivedUnknown(const SIPMessage& response);

  // ----- the call leg's operations (host threads)
  int AnswerCall(int mode);
  int DisconnectCall(uint8_t elsewhere, int code, const char* reason);
  void DetachTrunk();
  // As DetachTrunk, once no handler of ours is running on the leg (under
  // the event lock): after it the leg may go. Never called under a lock a
  // handler takes.
  void DetachTrunkAndWait();
  void set_custom_headers(const array_t<SIPHeader*>& headers);
  void clear_custom_headers();
  void set_public_address(bool set, uint32_t address, uint16_t port);
  void set_reject_answer(int code, const PString& reason);
  void PostSessionEvent(int event, const SIPMessage& message);

  // ----- incoming call
  void SendTrying();
  int InternalAnswerCall(int mode, const SIPMessage& invite);
  bool SendConnect(const SIPMessage& invite);
  bool SendRinging(const SIPMessage& invite);
  bool SendQueued(const SIPMessage& invite);
  bool SendProgress(const SIPMessage& invite);
  bool SendReject(const SIPMessage& request, int code, const PString& reason, const PString& warning);
  bool SendAcceptByRejection(int code, const PString& reason, const PString& warning);
  bool RedirectCall(uint16_t code, const char* contact, int expires);
  void OnAckFor200OkExpire();

  // ----- in the dialog
  bool SendBye();

  // ----- outgoing call
  bool make_call(call_session_event_handler_t* leg);
  bool SendAck(const SIPMessage& response);
  bool SendCancel(uint8_t elsewhere);
  int OnProxyAuthentication(const SIPMessage& response);
  int OnWWWAuthentication(const SIPMessage& response);

  // ----- other in-dialog requests
  int ProcessReinvite(const SIPMessage& invite);
  int AnswerReinvite(bool accept);
  int SendReinvite();
  bool SendHold(bool hold);
  bool SendDtmf(char digit, int duration_ms);

  // The bound leg, pinned for the handle's scope; the null leg when none is
  // bound or the bound one is on its way out.
  class PinnedLeg {
   public:
    explicit PinnedLeg(const CallSession& session);
    ~PinnedLeg();
    PinnedLeg(const PinnedLeg&) = delete;
    PinnedLeg& operator=(const PinnedLeg&) = delete;

    call_session_event_handler_t* operator->() const { return leg_; }
    call_session_event_handler_t* get() const { return leg_; }
    explicit operator bool() const { return leg_ != &sip_null_trunk_t::instance(); }

   private:
    call_session_event_handler_t* leg_;
  };
  PinnedLeg PinLeg() const { return PinnedLeg(*this); }

  int32_t GetState() const { return state_.load(std::memory_order_acquire); }
  bool HasLeg() const { return leg_.load(std::memory_order_acquire) != &sip_null_trunk_t::instance(); }
  SIPMessage GetIncomingInvite() const;
  CallSessionManager* GetCallManager() const { return call_manager_; }

  // Read and written by the call leg and the account.
  std::atomic<int32_t> last_event{0};
  std::atomic<int32_t> end_code{0};
  std::atomic<uint8_t> wait_for_ack{0};

 private:
  // What the 200 being acknowledged carried as ours: the answer, or an offer
  // whose answer the ACK brings.
  enum : int32_t { OFFER_NONE = 0, OFFER_INITIAL = 1, OFFER_REOFFER = 2 };

  void SetState(int32_t state);
  void SetIncomingInvite(const SIPMessage& invite);
  void SetLeg(call_session_event_handler_t* leg);
  // For the log lines only: never called through.
  void* LegAddress() const { return leg_.load(std::memory_order_acquire); }
  void AppendCustomHeaders(SIPMessage& message);
  // The Contact of our answers: our user, the public or interface address.
  SIPURI OwnContactURI(const SIPMessage& invite) const;
  bool SendOfferOrAnswerFailed(const SIPMessage& invite, SIPMessage& response, int code, const char16_t* text);
  void OnDisconnectCall();
  void AddDialogCredentials(SIPMessage& request);
  void MakeProxyAuthorization(SIPMessage& request);
  void MakeWWWAuthorization(SIPMessage& request);
  // In the dialog: the re-INVITE pending mark, and our re-INVITE with an
  // offer that holds or not ("what" names it in warnings).
  void SetReinvitePending(int32_t mark);
  bool SendReoffer(bool hold, const char* what);

  std::atomic<call_session_event_handler_t*> leg_;
  mutable std::mutex leg_lock_;
  CallSessionManager* const call_manager_;
  critical_watch_t event_lock_{"event-call-lock"};
  critical_watch_t answer_lock_{"answer-call-lock"};
  std::atomic<int32_t> state_{Idle};
  mutable critical_watch_t custom_lock_{"sess-cust-hdr"};
  array_t<SIPHeader*> custom_headers_;
  PString end_reason_;
  uint8_t elsewhere_ = 0;
  int32_t requested_code_ = 0;
  PString requested_reason_;
  std::atomic<uint32_t> invite_cseq_{0};  // read and set by the user-agent workers
  uint32_t answer_cseq_ = 0;
  SIPMessage outgoing_invite_;
  mutable critical_watch_t incoming_lock_{"call-incoming-invite"};
  SIPMessage incoming_invite_;
  uint8_t provisional_seen_ = 0;
  uint8_t cancel_deferred_ = 0;
  uint8_t deferred_elsewhere_ = 0;
  critical_watch_t auth_lock_{"call-auth-lock"};
  uint8_t invite_authorised_ = 0;
  uint8_t proxy_credentials_ = 0;
  ProxyAuthenticate proxy_challenge_;
  uint8_t www_credentials_ = 0;
  WWWAuthenticate www_challenge_;
  uint32_t nonce_count_ = 0;
  std::atomic<uint8_t> ack_received_{0};
  critical_watch_t reinvite_lock_{"call-reinvite-lock"};
  int32_t reinvite_pending_ = 0;
  std::atomic<int32_t> offer_in_2xx_{OFFER_NONE};
  // The 200 to the first INVITE is on its way out: a CANCEL that comes
  // before its send report is too late (guarded by answer_lock_).
  bool invite_answered_ = false;
  // A CANCEL taken before the answer: the INVITE's 487 waits for the send
  // of the CANCEL's 200, so the peer sees them in that order.
  uint8_t cancel_487_pending_ = 0;
  SIPMessage cancel_;

  // ----- outgoing call
  // Set when a challenge to the INVITE was answered by sending it again, so
  // that answer does not end the call; the dispatch reads and clears it.
  uint8_t invite_resent_ = 0;
  int AnswerChallenge(const SIPMessage& response, bool proxy);
  bool SendInvite(const SIPMessage& invite);
  // A final failure to our re-INVITE while the call is up.
  void OnReinviteFailed(const SIPMessage& response);
  // The challenged INVITE has its final answer.
  void EndChallenge();
  // The 2xx whose SDP the leg refused: the call ends with a BYE after the ACK.
  void EndRefusedAnswer();
};
