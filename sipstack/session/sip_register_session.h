// The client registration of one identity at a remote registrar: the
// REGISTER built once from the profile, digest answers, the granted interval,
// refreshes before it runs out, NAT keep-alives or frequent re-registrations,
// and the un-REGISTER. Outcomes go up through IRegisterSessionEvents.
//
// Threads: the account's (create, send, settings, un-register), user-agent
// workers (responses, transaction time-outs) and the deferred-call thread
// (refresh, keep-alive and auto-destruct timers). The registration state
// (stored REGISTER, flags, counters, granted interval, the profile's
// interval and keep-alive) is guarded by "sip-reg-state"; nothing is sent,
// no timer set and no event target called while it is held.
#pragma once

#include <atomic>
#include <cstdint>

#include "critical_watch.h"
#include "sip_digest_answer.h"
#include "sip_session.h"

class RegisterSession;
class SIPURI;

// What a register session reports to the account that owns it.
class IRegisterSessionEvents {
 public:
  virtual ~IRegisterSessionEvents() = default;
  // Server role only (never created by this system).
  virtual bool Register_RequestA1Hash(RegisterSession& session, const SIPURI& address_of_record,
                                      const PString& user_name, PString& ha1) = 0;
  virtual bool Register_CheckRequest(RegisterSession& session, const SIPURI& address_of_record) = 0;
  virtual int Register_GetAuthMode(RegisterSession& session, const SIPMessage& request) = 0;
  // A 2xx to a REGISTER that was not an un-registration.
  virtual void Register_Accepted(RegisterSession& session, const SIPMessage& request) = 0;
  // A final failure: a third challenge in a row, a challenge that cannot be
  // answered, a 423 that gives no interval, any other final non-2xx.
  virtual void Register_Rejected(RegisterSession& session, const SIPMessage& response) = 0;
  // A REGISTER transaction timed out; the session is destroyed right after.
  virtual void Register_Timeout(RegisterSession& session) = 0;
  // A 2xx to an un-REGISTER.
  virtual void Register_Unregistration(RegisterSession& session, const SIPMessage& request) = 0;
  // Fills the SDP part of an OPTIONS answer; session is null for an OPTIONS
  // outside any register session.
  virtual void options_set_sdp_info(RegisterSession* session, const SIPMessage& request, SIPMessage& response) = 0;
  virtual void Register_Options(RegisterSession& session, const SIPMessage& request) = 0;
  // The session is being destroyed; the account forgets it.
  virtual void Register_Destroyed(RegisterSession& session) = 0;
};

class RegisterSession : public SIPSession {
 public:
  static constexpr uint32_t MIN_EXPIRES = 30;       // a profile interval below this is raised to it
  static constexpr int32_t REFRESH_LEAD = 20;       // refresh this long before the granted interval ends
  static constexpr int32_t MIN_REFRESH = 10;        // never refresh sooner than this
  static constexpr int32_t MAX_CHALLENGES = 2;      // challenges in a row that are answered
  static constexpr uint32_t UNREGISTER_DESTRUCT = 10;  // seconds from SendUnregister to the end

  static constexpr int KEEP_ALIVE_NONE = 0;
  static constexpr int KEEP_ALIVE_PACKET = 1;    // CR LF CR LF to the registrar
  static constexpr int KEEP_ALIVE_REGISTER = 2;  // frequent re-registrations

  RegisterSession(SIPSessionManager* manager, const sip_profile_t& profile, const char* call_id);
  ~RegisterSession() override;

  static void* operator new(size_t size);
  static void operator delete(void* ptr);

  bool OnIncomingSIPMessage(const sip_event_message_t& event) override;
  void OnSessionEvent(int event, const SIPMessage& message) override;
  void OnSessionTimer() override;
  void OnTransactionTimeout(const sip_event_timer_expires_t& event) override;
  void OnDestroySession() override;
  bool KeepAliveByPacket() const override;

  void SetEventTarget(IRegisterSessionEvents* target) { events_.store(target, std::memory_order_release); }
  IRegisterSessionEvents* GetEventTarget() const { return events_.load(std::memory_order_acquire); }

  bool SendRegister();
  void SetExpires(int seconds);
  void SetNatKeepAlive(int type, int seconds);
  void SendUnregister();
  // A response to one of our REGISTER requests, from the manager.
  void HandleResponse(const SIPMessage& response);
  // A 200 already answered an un-REGISTER request for this session (server role).
  void OnUnregisterRequest(const SIPMessage& request);

  bool MakeWWWAuthorization(const SIPMessage& request, const SIPMessage& response, SIPMessage& retry);
  bool MakeProxyAuthorization(const SIPMessage& request, const SIPMessage& response, SIPMessage& retry);

  // State, read under the state lock.
  int32_t GetGrantedInterval() const;
  bool IsRegistered() const;
  bool IsUnregistering() const;
  int32_t GetChallengeCount() const;
  uint32_t GetExpires() const;
  SIPMessage GetStoredRegisterCopy() const;

 private:
  void CreateRegisterRequest();
  void OnSuccess(const SIPMessage& response);
  void OnAuthentication(const SIPMessage& response);
  void OnIntervalTooBrief(const SIPMessage& response);
  void OnFailure(const SIPMessage& response);
  // The granted interval of our binding in a 2xx; false when it names none.
  bool ReadGrantedInterval(const SIPMessage& response, int32_t& granted) const;
  void StartExpiresTimer(int32_t delta);
  void Reject(const SIPMessage& response);
  // Every REGISTER leaves with a branch of its own, so no registrar takes a
  // refresh or a retry for a retransmission of the one before.
  bool SendToRegistrar(SIPMessage& request);

  std::atomic<IRegisterSessionEvents*> events_{nullptr};

  mutable critical_watch_t state_lock_{"sip-reg-state"};
  int32_t granted_ = 0;
  uint8_t registered_ = 0;
  uint8_t unregistering_ = 0;
  int32_t challenges_ = 0;
  sip_digest_state_t digest_;
  SIPMessage stored_register_;
};
