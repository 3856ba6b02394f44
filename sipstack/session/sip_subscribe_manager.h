// The subscribe session manager: a server subscribe session for every
// SUBSCRIBE that opens a subscription with an account, un-SUBSCRIBE answered
// here, and the responses to the sessions' NOTIFY requests handed to them.
// It keeps the nonce keys of the sessions' digest challenges.
#pragma once

#include "sip_server_digest.h"
#include "sip_session_manager.h"
#include "sip_subscribe_session.h"

class SubscribeSessionManager : public SIPSessionManager {
 public:
  explicit SubscribeSessionManager(SIPUserAgent* owner, int processors = 1);
  ~SubscribeSessionManager() override;

  void Stop() override;
  SIPSession* OnCreateClientSession(const sip_profile_t& profile, const char* call_id) override;
  SIPSession* OnCreateServerSession(SIPMessage& request) override;
  void OnIncomingSIPMessage(const sip_event_message_t& event, SIPSession* session) override;
  void OnOrphanedMessage(const SIPMessage& message, int code) override;

  // The account a new subscription reports to; null refuses it.
  virtual ISubscribeSessionEvents* GetSessionEvents(const SIPMessage& request) = 0;

  SubscribeSession* FindSubscribeSession(const char* call_id);
  const sip_server_digest_t& GetServerDigest() const { return digest_; }

 private:
  // An answer outside any session, through the transaction layer.
  void Answer(const SIPMessage& request, int code);

  sip_server_digest_t digest_;
};
