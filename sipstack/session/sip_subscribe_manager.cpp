/*
 * Turns incoming SUBSCRIBE requests into server sessions and sorts the SIP traffic that follows. A
 * new request gets a session once the account lookup yields an event target. Later requests are
 * filtered by method, un-SUBSCRIBEs are matched against the session with the same Call-ID, and
 * what passes goes on to the base manager. Responses do not take that path: they go straight to
 * the session's HandleResponse. Once the manager is stopped, new sessions, messages and orphans
 * are turned away at the top of each handler.
 */
#include "sip_subscribe_manager.h"

#include "hal_exception.h"
#include "hal_trace.h"
#include "sip_transaction_id.h"
#include "sip_user_agent.h"
#include "stack_logs.h"

namespace {

const char* text_of(const PString& text) { return static_cast<const char*>(text); }

}  // namespace

SubscribeSessionManager::SubscribeSessionManager(SIPUserAgent* owner, int processors)
    : SIPSessionManager(owner, processors, "Subscribe") {
  log_tag_ = u"SUBM";
}

// Stops while digest_ still exists, because sessions reach it through their manager. The base
// destructor runs after this class's members are gone, which would be too late.
SubscribeSessionManager::~SubscribeSessionManager() { SubscribeSessionManager::Stop(); }

void SubscribeSessionManager::Stop() {
  HAL_LOG_IF(HAL_TRACE_ARRIVAL, sip_core_log().log(log_tag_, u"SubscribeSessionManager::Stop"));
  SIPSessionManager::Stop();
}

// This system never subscribes to other parties.
SIPSession* SubscribeSessionManager::OnCreateClientSession(const sip_profile_t&, const char* call_id) {
  HAL_LOG_IF(HAL_TRACE_ARRIVAL,
             sip_core_log().log(log_tag_, u"Create Client Subscribe Session ID %S", call_id != nullptr ? call_id : ""));
  return nullptr;
}

// Null means no session: the manager is stopped, the request is no SUBSCRIBE, no account wants it,
// or building the session threw an Exception.
SIPSession* SubscribeSessionManager::OnCreateServerSession(SIPMessage& request) {
  try {
    HAL_LOG_IF(HAL_TRACE_ARRIVAL, sip_core_log().log(log_tag_, u"Create Server Subscribe Session %S",
                                                     text_of(request.GetStartLineText())));
    if (IsStopped() || !request.IsSubscribe()) return nullptr;
    // The account is looked up before the session is built, so a refused request neither allocates
    // a session nor starts its accept timer.
    ISubscribeSessionEvents* events = GetSessionEvents(request);
    if (events == nullptr) return nullptr;
    auto* session = new SubscribeSession(this, request);
    // Must happen before the session is handed out: a session without a target refuses its first
    // SUBSCRIBE with 403.
    session->SetEventTarget(events);
    return session;
  } catch (const Exception& e) {
    sip_core_log().log_error(log_tag_, u"Create Server Subscribe Session failed with exception %s", e.text());
    return nullptr;
  }
}

// The cast also gives null when the Call-ID belongs to another kind of session, so one null check
// covers both cases.
SubscribeSession* SubscribeSessionManager::FindSubscribeSession(const char* call_id) {
  return dynamic_cast<SubscribeSession*>(FindByCallId(call_id));
}

void SubscribeSessionManager::Answer(const SIPMessage& request, int code) {
  SIPMessage response;
  if (GetOwner() == nullptr || !request.CreateResponse(response, static_cast<unsigned short>(code), PString())) return;
  TransactionId id;
  GetOwner()->SendMessage(response, id);
}

// For responses the session argument is not used; the session is looked up again by Call-ID.
void SubscribeSessionManager::OnIncomingSIPMessage(const sip_event_message_t& event, SIPSession* session) {
  if (IsStopped()) return;
  try {
    const SIPMessage& message = event.get_message();
    if (message.IsRequest()) {
      if (!message.IsMethod("SUBSCRIBE") && !message.IsMethod("NOTIFY")) {
        sip_core_log().log_warning(log_tag_, u"Subscribe manager received non subscribe request! %S",
                                   text_of(message.GetStartLineText()));
        SIPMessage response;
        if (message.CreateResponse(response, 400, PString()) && GetOwner() != nullptr) GetOwner()->SendRaw(response);
        return;
      }
      if (message.IsSubscribe() && message.IsUnsubscribe()) {
        HAL_LOG_IF(HAL_TRACE_ARRIVAL, sip_core_log().log(log_tag_, u"OnIncomingSIPMessage UNSUBSCRIBE %S",
                                                         text_of(message.GetStartLineText())));
        SubscribeSession* found = FindSubscribeSession(text_of(message.GetCallId()));
        if (found != nullptr) {
          // The Call-ID alone is no proof: the subscriber's From tag must match.
          if (!(message.GetFromTag() == found->GetSubscriberTag())) {
            sip_core_log().log_warning(log_tag_, u"Unsubscribe with a foreign From tag %S",
                                       text_of(message.GetStartLineText()));
            // The return keeps the request from the base manager, so the subscription it names
            // goes on unchanged.
            Answer(message, 481);
            return;
          }
          SIPMessage response;
          message.CreateResponse(response, 200, PString());
          response.SetExpires(Expires(0));
          response.SetContactList(message.GetContactList());
          found->SendMessage(response);
          found->OnUnsubscription(message);
        } else {
          sip_core_log().log_warning(log_tag_, u"Unsubscribe without a session present %S",
                                     text_of(message.GetStartLineText()));
          Answer(message, 404);
        }
      }
      SIPSessionManager::OnIncomingSIPMessage(event, session);
      return;
    }
    HAL_LOG_IF(HAL_TRACE_ARRIVAL,
               sip_core_log().log(log_tag_, u"OnIncomingSIPMessage %S", text_of(message.GetStartLineText())));
    // A response whose Call-ID matches no subscribe session is dropped without an answer, as SIP
    // has no reply to a response.
    if (SubscribeSession* found = FindSubscribeSession(text_of(message.GetCallId()))) found->HandleResponse(message);
  } catch (const Exception& e) {
    sip_core_log().log_error(log_tag_, u"Incoming SIP Message failed with exception %s", e.text());
    Exception::Notify("SubscribeSessionManager",
                      "void SubscribeSessionManager::OnIncomingSIPMessage(const sip_event_message_t&, SIPSession*)", e);
  }
}

// Only a request can be answered, and SIP never answers an ACK, so both other cases end after the
// warning. The reply is sent with a null session because an orphan belongs to none.
void SubscribeSessionManager::OnOrphanedMessage(const SIPMessage& message, int code) {
  if (IsStopped()) return;
  sip_core_log().log_warning(log_tag_, u"ON ORPHANED %S", text_of(message.GetStartLineText()));
  if (!message.IsRequest() || message.IsMethod("ACK")) return;
  SIPMessage response;
  message.CreateResponse(response, static_cast<unsigned short>(code), PString());
  SendMessage(response, nullptr);
}
