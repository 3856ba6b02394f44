#include "service/sip_server_managers.h"

#include "hal_exception.h"
#include "hal_log.h"
#include "hal_trace.h"
#include "accounts/sip_account.h"
#include "sip_call_session.h"
#include "service/sip_server.h"

namespace {

const char16_t* const CALL_TAG = u"call-man";

const char* text_of(const PString& text) { return static_cast<const char*>(text); }

}  // namespace

// ------------------------------------------------------------ calls

sip_server_call_manager_t::sip_server_call_manager_t(sip_server_t& server)
    : CallSessionManager(&server, PROCESSORS), server_(server), log_(server.get_service_log()) {}

sip_server_call_manager_t::~sip_server_call_manager_t() = default;

void sip_server_call_manager_t::OnIncomingSIPMessage(const sip_event_message_t& event, SIPSession* session) {
  const SIPMessage& message = event.get_message();
  // Subscriptions are the subscribe manager's; one that strays here is
  // answered so that its sender stops repeating it.
  if (message.IsRequest() && (message.IsMethod("NOTIFY") || message.IsMethod("SUBSCRIBE"))) {
    SIPMessage response;
    message.CreateResponse(response, 200, PString());
    SendMessage(response, nullptr);
    return;
  }
  CallSessionManager::OnIncomingSIPMessage(event, session);
}

call_session_event_handler_t* sip_server_call_manager_t::OnIncomingConnection(SIPMessage& invite,
                                                                              CallSession* session) {
  sip_account_t* account = server_.find_account(invite);
  if (account == nullptr || session == nullptr) {
    log_.log_warning(CALL_TAG, u"Incoming Connection --> Account (%S) not found",
                     text_of(invite.GetToURI().AsString()));
    return nullptr;
  }
  HAL_LOG_IF(HAL_TRACE_EVENT,
             log_.log_event(CALL_TAG, u"account - '%s' --> On Incoming Connection.", account->get_name()));
  session->SendTrying();
  return account->process_incoming_connection(invite, *session);
}

bool sip_server_call_manager_t::OnOptionsAnswer(const SIPMessage& request, SIPMessage& answer) {
  sip_account_t* account = server_.find_account(request);
  if (account == nullptr) return true;
  try {
    if (IRegisterSessionEvents* events = account->get_register_events())
      events->options_set_sdp_info(nullptr, request, answer);
  } catch (const Exception& e) {
    log_.log_error(CALL_TAG, u"options_set_sdp_info failed with exception: %s", e.text());
  }
  return true;
}

// ------------------------------------------------------------ subscriptions

SIP_SubscribeManager::SIP_SubscribeManager(sip_server_t& server)
    : SubscribeSessionManager(&server, 1), server_(server), log_(server.get_service_log()) {}

SIP_SubscribeManager::~SIP_SubscribeManager() = default;

ISubscribeSessionEvents* SIP_SubscribeManager::GetSessionEvents(const SIPMessage& request) {
  if (server_.get_state() != sip_server_t::STATE_STARTED) return nullptr;
  sip_account_t* account = server_.find_account(request);
  return account != nullptr ? account->get_subscribe_events() : nullptr;
}

// ------------------------------------------------------------ registrations

SIP_Registrar::SIP_Registrar(sip_server_t& server)
    : RegisterSessionManager(&server, 1), server_(server), log_(server.get_service_log()) {}

SIP_Registrar::~SIP_Registrar() = default;

IRegisterSessionEvents* SIP_Registrar::GetSessionEvents(const SIPMessage& request) {
  if (server_.get_state() != sip_server_t::STATE_STARTED) return nullptr;
  sip_account_t* account = server_.find_reg_account(request);
  return account != nullptr ? account->get_register_events() : nullptr;
}
