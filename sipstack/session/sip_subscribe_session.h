// One subscription a peer opens toward an account with SUBSCRIBE, this side
// the notifier: the account decides whether to challenge, the subscription
// is accepted with its granted interval and kept while the subscriber
// refreshes it, the account sends NOTIFY inside the dialog, and the
// subscription ends on un-SUBSCRIBE, on expiry or on an unanswered NOTIFY.
// Outcomes go up through ISubscribeSessionEvents.
//
// Threads: session events run on the subscribe manager's queue processor;
// responses and un-SUBSCRIBE on user-agent workers; the session timer on the
// deferred-call thread; NOTIFY from the account's threads. The subscription
// state (initial flag, granted interval, counters, digest state) is guarded
// by "sip-sub-state", which is held for no call out of the session.
#pragma once

#include <atomic>
#include <cstdint>

#include "critical_watch.h"
#include "sip_digest_answer.h"
#include "sip_session.h"

class SubscribeSession;
class SIPURI;
class sip_server_digest_t;

// What a subscribe session asks of and reports to its account.
class ISubscribeSessionEvents {
 public:
  static constexpr int AUTH_ACCEPT = 0;
  static constexpr int AUTH_CHALLENGE = 1;
  static constexpr int AUTH_REFUSE = 2;

  virtual ~ISubscribeSessionEvents() = default;
  // The stored HA1 of the address of record, 32 hex digits.
  virtual bool Subscribe_RequestA1Hash(SubscribeSession& session, const SIPURI& address_of_record, PString& ha1) = 0;
  virtual bool Subscribe_CheckRequest(SubscribeSession& session, const SIPURI& address_of_record) = 0;
  virtual int Subscribe_GetAuthMode(SubscribeSession& session, const SIPMessage& request) = 0;
  // The 200 about to be sent; the account may rewrite it and sets up the
  // dialog. False: the response still goes out and the subscription counts
  // as refused.
  virtual bool Subscribe_Accepted(SubscribeSession& session, const SIPMessage& request, SIPMessage& response) = 0;
  virtual void Subscribe_Rejected(SubscribeSession& session, const SIPMessage& message) = 0;
  virtual void Subscribe_Timeout(SubscribeSession& session) = 0;
  // The subscription ends (an empty message on expiry).
  virtual void Subscribe_Unsubscription(SubscribeSession& session, const SIPMessage& request) = 0;
  virtual void Subscribe_Notify(SubscribeSession& session, const SIPMessage& notify) = 0;
  virtual void Subscribe_NotifyResponse(SubscribeSession& session, const SIPMessage& response) = 0;
  virtual void Subscribe_Destroying(SubscribeSession& session) = 0;
};

class SubscribeSession : public SIPSession {
 public:
  enum Event : int {
    EVENT_NEW_SUBSCRIPTION = 0,
    EVENT_REFRESH = 1,
    EVENT_EXPIRES = 2,
    EVENT_UNSUBSCRIPTION = 3,
    EVENT_NOTIFY = 4,
  };
  static constexpr int32_t DEFAULT_EXPIRES = 3600;
  // A subscriber's interval is held to this range.
  static constexpr int32_t MIN_GRANTED = 1;
  static constexpr int32_t MAX_GRANTED = 86400;
  // The subscription ends this long after its interval without a refresh.
  static constexpr int32_t EXPIRY_GRACE = 10;
  // A subscriber that never completes the acceptance is dropped after this.
  static constexpr uint32_t ACCEPT_WINDOW = 120;
  static constexpr int32_t MAX_CHALLENGES = 2;

  SubscribeSession(SIPSessionManager* manager, const SIPMessage& request);
  ~SubscribeSession() override;

  static void* operator new(size_t size);
  static void operator delete(void* ptr);
  static const char* EventName(int event);

  bool OnIncomingSIPMessage(const sip_event_message_t& event) override;
  void OnSessionEvent(int event, const SIPMessage& message) override;
  void OnSessionTimer() override;
  void OnTransactionTimeout(const sip_event_timer_expires_t& event) override;
  void OnDestroySession() override;

  void SetEventTarget(ISubscribeSessionEvents* target) { events_.store(target, std::memory_order_release); }
  ISubscribeSessionEvents* GetEventTarget() const { return events_.load(std::memory_order_acquire); }

  bool CreateNotify(SIPMessage& out);
  bool SendNotify(const SIPMessage& notify);
  void HandleResponse(const SIPMessage& response);
  void OnUnsubscription(const SIPMessage& message);

  // The From tag of the SUBSCRIBE that opened the subscription.
  const PString& GetSubscriberTag() const { return subscriber_tag_; }
  int32_t GetGrantedInterval() const;
  bool IsInitial() const;

  bool OnNewSubscription(const SIPMessage& request);
  void SendAcceptByChallenge(const SIPMessage& request, bool stale);
  bool HandleRequest(const SIPMessage& request);
  bool MakeWWWAuthorization(const SIPMessage& request, const SIPMessage& response, SIPMessage& retry);
  bool MakeProxyAuthorization(const SIPMessage& request, const SIPMessage& response, SIPMessage& retry);

 private:
  void SendAcceptSubscription(const SIPMessage& request);
  bool SetExpiresFromRequest(const SIPMessage& request);
  void OnSuccess(const SIPMessage& response);
  void OnAuthentication(const SIPMessage& response);
  void OnFailure(const SIPMessage& response);
  // Refuses the request, tells the account and gives false.
  bool Refuse(const SIPMessage& request, int code, const PString& reason);
  const sip_server_digest_t& Digest() const;

  std::atomic<ISubscribeSessionEvents*> events_{nullptr};
  const PString subscriber_tag_;

  mutable critical_watch_t state_lock_{"sip-sub-state"};
  int32_t granted_ = DEFAULT_EXPIRES;
  int32_t challenges_ = 0;
  sip_digest_state_t digest_;
};
