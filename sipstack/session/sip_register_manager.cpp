/*
 * Sorts the SIP messages that reach the registrar side and passes them to register sessions. A
 * response is matched to its session by Call-ID, while a request goes to the base manager, is
 * answered here as an un-register, or is refused with 400 when its method is not one handled here.
 * After a stop, incoming and orphaned messages are dropped. Exceptions raised while a client
 * session is created or a REGISTER message is processed are caught and logged here, so they do not
 * reach the caller.
 */
#include "sip_register_manager.h"

#include "hal_exception.h"
#include "hal_trace.h"
#include "sip_transaction_id.h"
#include "sip_user_agent.h"
#include "stack_logs.h"

namespace {

const char* text_of(const PString& text) { return static_cast<const char*>(text); }
const char* text_of(const char* text) { return text != nullptr ? text : ""; }

// A response has no method in its start line, so the method named in its CSeq is compared too: a
// 200 whose CSeq reads "2 SUBSCRIBE" counts as SUBSCRIBE.
bool is_method(const SIPMessage& message, const char* name) {
  return message.IsMethod(name) || message.GetCSeqMethod().Trim() == name;
}

}  // namespace

RegisterSessionManager::RegisterSessionManager(SIPUserAgent* owner, int processors)
    : SIPSessionManager(owner, processors, "Registrar") {
  log_tag_ = u"REGM";
}

// The call is qualified because a destructor can't reach an override in a derived class, whose
// part of the object is already gone.
RegisterSessionManager::~RegisterSessionManager() { RegisterSessionManager::Stop(); }

void RegisterSessionManager::Stop() {
  HAL_LOG_IF(HAL_TRACE_ARRIVAL, sip_core_log().log(log_tag_, u"RegisterSessionManager::Stop"));
  SIPSessionManager::Stop();
}

// Gives null when construction throws, so a caller must test the result before using it.
SIPSession* RegisterSessionManager::OnCreateClientSession(const sip_profile_t& profile, const char* call_id) {
  try {
    HAL_LOG_IF(HAL_TRACE_ARRIVAL,
               sip_core_log().log(log_tag_, u"Create Register Client Session Call-Id: %S", text_of(call_id)));
    auto* session = new RegisterSession(this, profile, call_id);
    HAL_LOG_IF(HAL_TRACE_ARRIVAL,
               sip_core_log().log(log_tag_, u"Create Client Session for %S@%S --> Call-Id: %S",
                                  text_of(profile.user_name), text_of(profile.domain), text_of(call_id)));
    return session;
  } catch (const Exception& e) {
    sip_core_log().log_error(log_tag_, u"Create Client Session failed with exception %s", e.text());
    return nullptr;
  }
}

// The server role (a session for a phone's REGISTER) is not provided: the
// built-in registrar serves every REGISTER request.
SIPSession* RegisterSessionManager::OnCreateServerSession(SIPMessage& request) {
  HAL_LOG_IF(HAL_TRACE_ARRIVAL,
             sip_core_log().log(log_tag_, u"Create Register Server Session %S", text_of(request.GetStartLineText())));
  return nullptr;
}

// Null means either that the Call-ID is unknown or that its session is of another type, since the
// cast fails in that case.
RegisterSession* RegisterSessionManager::FindRegisterSession(const char* call_id) {
  return dynamic_cast<RegisterSession*>(FindByCallId(call_id));
}

void RegisterSessionManager::HandResponse(const SIPMessage& response) {
  HAL_LOG_IF(HAL_TRACE_ARRIVAL,
             sip_core_log().log(log_tag_, u"OnIncomingSIPMessage %S", text_of(response.GetStartLineText())));
  RegisterSession* session = FindRegisterSession(text_of(response.GetCallId()));
  // A late response, whose session is gone or no longer alive, is dropped without an answer.
  if (session != nullptr && session->IsAlive()) session->HandleResponse(response);
}

void RegisterSessionManager::OnIncomingSIPMessage(const sip_event_message_t& event, SIPSession* session) {
  if (IsStopped()) return;
  const SIPMessage& message = event.get_message();
  // Only requests are filtered by method. Responses pass on and are sorted below by their CSeq
  // method or their Call-ID.
  if (message.IsRequest() && !message.IsMethod("REGISTER") && !message.IsMethod("SUBSCRIBE") &&
      !message.IsMethod("NOTIFY")) {
    sip_core_log().log_warning(log_tag_, u"Registrar received non register request! %S",
                               text_of(message.GetStartLineText()));
    SIPMessage response;
    // Nothing is sent when no response can be built from the request or when the manager has no
    // owner.
    if (message.CreateResponse(response, 400, PString()) && GetOwner() != nullptr) GetOwner()->SendRaw(response);
    return;
  }
  if (is_method(message, "SUBSCRIBE") || is_method(message, "NOTIFY")) {
    if (message.IsRequest()) {
      SIPSessionManager::OnIncomingSIPMessage(event, session);
    } else if (!is_method(message, "NOTIFY") || session != nullptr) {
      if (RegisterSession* found = FindRegisterSession(text_of(message.GetCallId()))) found->HandleResponse(message);
    }
    return;
  }
  // For responses both branches end in HandResponse, so this choice matters only for requests.
  if (message.IsUnregister())
    process_unregister_message(event, session);
  else
    process_register_message(event, session);
}

void RegisterSessionManager::process_register_message(const sip_event_message_t& event, SIPSession* session) {
  try {
    const SIPMessage& message = event.get_message();
    if (message.IsRequest())
      SIPSessionManager::OnIncomingSIPMessage(event, session);
    else
      HandResponse(message);
  } catch (const Exception& e) {
    sip_core_log().log_error(log_tag_, u"Incoming SIP Message failed with exception %s", e.text());
    Exception::Notify("RegisterSessionManager", "void RegisterSessionManager::process_register_message", e);
  }
}

void RegisterSessionManager::process_unregister_message(const sip_event_message_t& event, SIPSession* session) {
  try {
    const SIPMessage& message = event.get_message();
    HAL_LOG_IF(HAL_TRACE_ARRIVAL, sip_core_log().log(log_tag_, u"OnIncomingSIPMessage UNREGISTER %S",
                                                     text_of(message.GetStartLineText())));
    if (!message.IsRequest()) {
      HandResponse(message);
      return;
    }
    SIPMessage response;
    message.CreateResponse(response, 200, PString());
    // The cast gives null for a missing session and for one of another type; both take the path
    // without a session below.
    auto* known = dynamic_cast<RegisterSession*>(session);
    if (known != nullptr) {
      response.SetExpires(Expires(0));
      response.SetContactList(message.GetContactList());
      // The 200 goes out first, because OnUnregisterRequest destroys the session that sends it.
      known->SendMessage(response);
      known->OnUnregisterRequest(message);
      return;
    }
    sip_core_log().log_warning(log_tag_, u"Unregister without a session present %S",
                               text_of(message.GetStartLineText()));
    // With no session to send through, the 200 goes out through the user agent under a transaction
    // id of its own.
    if (GetOwner() != nullptr) {
      TransactionId id;
      GetOwner()->SendMessage(response, id);
    }
  } catch (const Exception& e) {
    sip_core_log().log_error(log_tag_, u"Incoming SIP Message failed with exception %s", e.text());
    Exception::Notify("RegisterSessionManager", "void RegisterSessionManager::process_unregister_message", e);
  }
}

void RegisterSessionManager::OnOrphanedMessage(const SIPMessage& message, int code) {
  if (IsStopped()) return;
  sip_core_log().log_warning(log_tag_, u"ON ORPHANED %S", text_of(message.GetStartLineText()));
  // SIP allows no response to a response or to an ACK, so these end here and other requests are
  // answered with the given code.
  if (!message.IsRequest() || message.IsMethod("ACK")) return;
  SIPMessage response;
  message.CreateResponse(response, static_cast<unsigned short>(code), PString());
  SendMessage(response, nullptr);
}
