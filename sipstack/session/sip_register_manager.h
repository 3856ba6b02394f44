// The register session manager: creates the client register sessions with
// which accounts keep themselves registered at remote registrars, and hands
// each the responses to its REGISTER requests. REGISTER requests from phones
// never come here (the built-in registrar serves them).
#pragma once

#include "sip_register_session.h"
#include "sip_session_manager.h"

class RegisterSessionManager : public SIPSessionManager {
 public:
  explicit RegisterSessionManager(SIPUserAgent* owner, int processors = 1);
  ~RegisterSessionManager() override;

  void Stop() override;
  SIPSession* OnCreateClientSession(const sip_profile_t& profile, const char* call_id) override;
  SIPSession* OnCreateServerSession(SIPMessage& request) override;
  void OnIncomingSIPMessage(const sip_event_message_t& event, SIPSession* session) override;
  void OnOrphanedMessage(const SIPMessage& message, int code) override;

  // The account a new server session reports to; null refuses it.
  virtual IRegisterSessionEvents* GetSessionEvents(const SIPMessage& request) = 0;

  RegisterSession* FindRegisterSession(const char* call_id);

 private:
  void process_register_message(const sip_event_message_t& event, SIPSession* session);
  void process_unregister_message(const sip_event_message_t& event, SIPSession* session);
  void HandResponse(const SIPMessage& response);
};
