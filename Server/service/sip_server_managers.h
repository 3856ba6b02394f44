// The service's three session managers: they answer the session layer's
// question of who owns a new dialog with the service's accounts.
#pragma once

#include "sip_call_session_manager.h"
#include "sip_register_manager.h"
#include "sip_subscribe_manager.h"

class log_utf8_t;
class sip_server_t;

// INVITE dialogs: admission through the account the INVITE is for.
class sip_server_call_manager_t : public CallSessionManager {
 public:
  static constexpr int PROCESSORS = 4;

  explicit sip_server_call_manager_t(sip_server_t& server);
  ~sip_server_call_manager_t() override;

  void OnIncomingSIPMessage(const sip_event_message_t& event, SIPSession* session) override;
  call_session_event_handler_t* OnIncomingConnection(SIPMessage& invite, CallSession* session) override;
  bool OnOptionsAnswer(const SIPMessage& request, SIPMessage& answer) override;

 private:
  sip_server_t& server_;
  log_utf8_t& log_;
};

// SUBSCRIBE dialogs of the accounts, only while the service is started.
class SIP_SubscribeManager : public SubscribeSessionManager {
 public:
  explicit SIP_SubscribeManager(sip_server_t& server);
  ~SIP_SubscribeManager() override;

  ISubscribeSessionEvents* GetSessionEvents(const SIPMessage& request) override;

 private:
  sip_server_t& server_;
  log_utf8_t& log_;
};

// REGISTER dialogs: in practice the outer accounts' own registrations, since
// every REGISTER request goes to the built-in registrar.
class SIP_Registrar : public RegisterSessionManager {
 public:
  explicit SIP_Registrar(sip_server_t& server);
  ~SIP_Registrar() override;

  IRegisterSessionEvents* GetSessionEvents(const SIPMessage& request) override;

 private:
  sip_server_t& server_;
  log_utf8_t& log_;
};
