#include "sip_call_session_manager.h"

#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "hal_exception.h"
#include "hal_memory.h"
#include "hal_timer.h"
#include "hal_trace.h"
#include "sip_call_session.h"
#include "sip_user_agent.h"
#include "stack_logs.h"

namespace {

const char16_t* const RETRANSMIT_TAG = u"CALLM";

const char* text_of(const PString& text) { return static_cast<const char*>(text); }

char* copy_text(const char* text) {
  const size_t n = std::strlen(text);
  char* copy = static_cast<char*>(RC_Malloc(n + 1, "CallSessionManager", __LINE__, RC_ALLOC_OBJECT_ARRAY));
  std::memcpy(copy, text, n + 1);
  return copy;
}

}  // namespace

// ------------------------------------------------------------ record

retransmit_record_t::retransmit_record_t(CallSessionManager* manager, const char* call_id, const SIPMessage& ok)
    : manager_(manager), call_id_(copy_text(call_id != nullptr ? call_id : "")),
      start_tick_(hal::timer_t::get_ticks()), ok_(ok) {}

retransmit_record_t::~retransmit_record_t() { RC_Free(call_id_, RC_FREE_OBJECT_ARRAY); }

bool retransmit_record_t::retransmit(uint32_t now, bool& expired) {
  expired = false;
  if (stopped_) return false;
  if (now - start_tick_ < interval_) return true;
  ++count_;
  if (count_ >= GIVE_UP) {
    expired = true;
    return false;
  }
  HAL_LOG_IF(HAL_TRACE_GENERAL, sip_core_log().log(RETRANSMIT_TAG, u"RETRANSMIT(%d):  200 Ok - %S",
                                                   static_cast<int>(count_), call_id_));
  try {
    if (manager_ != nullptr && manager_->GetOwner() != nullptr) manager_->GetOwner()->SendRaw(ok_);
  } catch (const Exception& e) {
    sip_core_log().log_error(RETRANSMIT_TAG, u"RETRANSMIN: failed with exception %s", e.text());
    Exception::Notify("CallSessionManager", "bool retransmit_record_t::retransmit(uint32_t, bool&)", e);
  }
  start_tick_ = now;
  interval_ = count_ == LAST_REPEAT ? FIRST_INTERVAL_MS : std::min(interval_ * 2, MAX_INTERVAL_MS);
  return true;
}

// ------------------------------------------------------------ record list

retransmit_record_list_t::retransmit_record_list_t() : entries_(512) {}

retransmit_record_list_t::~retransmit_record_list_t() { clear(); }

int32_t retransmit_record_list_t::lower_bound(const char* key) const {
  int32_t low = 0;
  int32_t high = entries_.count;
  while (low < high) {
    const int32_t mid = low + (high - low) / 2;
    if (::strcasecmp(entries_[mid].key, key) < 0)
      low = mid + 1;
    else
      high = mid;
  }
  return low;
}

bool retransmit_record_list_t::add(const char* call_id, retransmit_record_t* record) {
  if (call_id == nullptr || *call_id == '\0' || record == nullptr) return false;
  entries_.insert(lower_bound(call_id), SESS_KEY{copy_text(call_id), record});
  return true;
}

retransmit_record_t* retransmit_record_list_t::find(const char* call_id) const {
  if (call_id == nullptr) return nullptr;
  const int32_t at = lower_bound(call_id);
  if (at >= entries_.count || ::strcasecmp(entries_[at].key, call_id) != 0) return nullptr;
  return entries_[at].record;
}

void retransmit_record_list_t::remove_at(int32_t index) {
  if (index < 0 || index >= entries_.count) return;
  RC_Free(entries_[index].key, RC_FREE_OBJECT_ARRAY);
  delete entries_[index].record;
  entries_.remove(index);
}

void retransmit_record_list_t::clear() {
  while (entries_.count > 0) remove_at(entries_.count - 1);
}

// ------------------------------------------------------------ thread

retransmit_thread_t::retransmit_thread_t(CallSessionManager* manager) : manager_(manager) {
  thread_.set_wake_event(&wake_);
  thread_.start(this);
}

retransmit_thread_t::~retransmit_thread_t() { shutdown(); }

void retransmit_thread_t::shutdown() {
  wake_.set();
  thread_.stop();
  critical_watch_t::scoped hold(lock_, "retransmit_thread_t::shutdown");
  shut_down_ = true;
  records_.clear();
}

void retransmit_thread_t::thread_run(thread_t* thread) {
  while (!thread->is_stopping()) {
    wake_.wait(PASS_WAIT_MS);
    if (thread->is_stopping()) break;
    try {
      handle_retransmission();
    } catch (const Exception& e) {
      sip_core_log().log_error(RETRANSMIT_TAG, u"CallSessionManager::retransmit_thread_t catches exception: %s",
                               e.text());
      Exception::Notify("CallSessionManager", "void retransmit_thread_t::thread_run(thread_t*)", e);
    }
  }
}

void retransmit_thread_t::start_retransmission(const char* call_id, const SIPMessage& ok) {
  if (call_id == nullptr || *call_id == '\0') return;
  auto* record = new retransmit_record_t(manager_, call_id, ok);
  {
    critical_watch_t::scoped hold(lock_, "retransmit_thread_t::start_retransmission");
    if (shut_down_) {
      delete record;
      return;
    }
    HAL_LOG_IF(HAL_TRACE_GENERAL, sip_core_log().log(RETRANSMIT_TAG,
                                                     u"Retransmitt thread : start 200 OK retransmission for %S", call_id));
    // One record per Call-ID: the 200 of a later INVITE replaces the earlier.
    for (int32_t i = 0; i < records_.count(); ++i) {
      if (::strcasecmp(records_.at(i)->call_id(), call_id) == 0) {
        records_.remove_at(i);
        break;
      }
    }
    records_.add(call_id, record);
  }
  wake_.set();
}

void retransmit_thread_t::stop_retransmission(const char* call_id) {
  try {
    critical_watch_t::scoped hold(lock_, "retransmit_thread_t::stop_retransmission");
    HAL_LOG_IF(HAL_TRACE_GENERAL, sip_core_log().log(RETRANSMIT_TAG,
                                                     u"Retransmitt thread : stop 200 OK retransmission for %S",
                                                     call_id != nullptr ? call_id : ""));
    if (retransmit_record_t* record = records_.find(call_id)) record->stop();
  } catch (const Exception& e) {
    sip_core_log().log_error(RETRANSMIT_TAG, u"Retransmitt thread : expire failed with exception %s", e.text());
    Exception::Notify("CallSessionManager", "void retransmit_thread_t::stop_retransmission(const char*)", e);
  }
  wake_.set();
}

int32_t retransmit_thread_t::get_record_count() const {
  critical_watch_t::scoped hold(lock_, "retransmit_thread_t::get_record_count");
  return records_.count();
}

void retransmit_thread_t::handle_retransmission() {
  std::vector<std::string> expired;
  try {
    critical_watch_t::scoped hold(lock_, "retransmit_thread_t::handle_retransmission");
    const uint32_t now = hal::timer_t::get_ticks();
    for (int32_t i = records_.count() - 1; i >= 0; --i) {
      retransmit_record_t* record = records_.at(i);
      bool gone_by_expiry = false;
      if (record->retransmit(now, gone_by_expiry)) continue;
      if (gone_by_expiry) expired.emplace_back(record->call_id());
      HAL_LOG_IF(HAL_TRACE_GENERAL, sip_core_log().log(RETRANSMIT_TAG,
                                                       u"Retransmitt thread : start remove retransmission for %S",
                                                       record->call_id()));
      records_.remove_at(i);
    }
  } catch (const Exception& e) {
    sip_core_log().log_error(RETRANSMIT_TAG, u"Retransmit 200 Ok thread failed with exception %s", e.text());
    Exception::Notify("CallSessionManager", "void retransmit_thread_t::handle_retransmission()", e);
  }
  // Without the record lock: the session takes it inside its own.
  for (const std::string& call_id : expired) {
    try {
      SIPSession* found = manager_ != nullptr ? manager_->HoldByCallId(call_id.c_str()) : nullptr;
      auto* session = dynamic_cast<CallSession*>(found);
      HAL_LOG_IF(HAL_TRACE_GENERAL,
                 sip_core_log().log(RETRANSMIT_TAG, u"RETRANSMIT(%d)  200 Ok - %S : time expired for session %S",
                                    static_cast<int>(retransmit_record_t::GIVE_UP), call_id.c_str(),
                                    session != nullptr ? session->GetId() : "(null)"));
      if (session != nullptr) session->OnAckFor200OkExpire();
      if (found != nullptr) found->Release();
    } catch (const Exception& e) {
      sip_core_log().log_error(RETRANSMIT_TAG, u"RETRANSMIN: failed with exception %s", e.text());
      Exception::Notify("CallSessionManager", "void retransmit_thread_t::handle_retransmission()", e);
    }
  }
}

// ------------------------------------------------------------ manager

CallSessionManager::CallSessionManager(SIPUserAgent* owner, int processors)
    : SIPSessionManager(owner, processors, "Call Manager"), retransmit_(this) {
  log_tag_ = u"CALLM";
}

CallSessionManager::~CallSessionManager() { CallSessionManager::Stop(); }

void CallSessionManager::Stop() {
  retransmit_.shutdown();
  SIPSessionManager::Stop();
}

SIPSession* CallSessionManager::OnCreateClientSession(const sip_profile_t& profile, const char* call_id) {
  if (IsStopped()) return nullptr;
  return new CallSession(this, profile, call_id);
}

SIPSession* CallSessionManager::OnCreateServerSession(SIPMessage& request) {
  if (IsStopped()) return nullptr;
  try {
    if (!request.IsInvite()) {
      sip_core_log().log_warning(log_tag_, u"Server Session got a None-INVITE request");
      return nullptr;
    }
    return new CallSession(this, request);
  } catch (const Exception& e) {
    sip_core_log().log_error(log_tag_, u"Create Server Session failed with exception %s", e.text());
    Exception::Notify("CallSessionManager", "SIPSession* CallSessionManager::OnCreateServerSession(SIPMessage&)", e);
    return nullptr;
  }
}

call_session_event_handler_t* CallSessionManager::OnIncomingConnection(SIPMessage&, CallSession*) { return nullptr; }

bool CallSessionManager::OnOptionsAnswer(const SIPMessage&, SIPMessage&) { return false; }

void CallSessionManager::OnUnknownTransaction(const sip_stack_event_t& event) {
  if (IsStopped()) return;
  const char* call_id = text_of(event.get_transaction_id().GetCallId());
  sip_core_log().log_warning(log_tag_, u"Unknown transaction received CallId: %S!", call_id);
  const auto* unknown = dynamic_cast<const sip_event_unknown_transaction_t*>(&event);
  if (unknown == nullptr) return;
  const SIPMessage& message = unknown->get_message();
  SIPSession* found = HoldByCallId(text_of(message.GetCallId()));
  auto* session = dynamic_cast<CallSession*>(found);
  if (session == nullptr) {
    HAL_LOG_IF(HAL_TRACE_GENERAL,
               sip_core_log().log(log_tag_, u"No Session found for Unknown transaction CallId: %S!", call_id));
  } else if (message.IsRequest()) {
    if (message.IsMethod("ACK")) session->IST_OnReceivedAck(message);
  } else if (message.IsStatusClass(200) && ::strcasecmp(text_of(message.GetCSeqMethod()), "INVITE") == 0) {
    session->ICT_OnReceived2xx(message);
  }
  if (found != nullptr) found->Release();
}

void CallSessionManager::OnOrphanedMessage(const SIPMessage& message, int code) {
  if (IsStopped()) return;
  HAL_LOG_IF(HAL_TRACE_GENERAL,
             sip_core_log().log(log_tag_, u"On Orphaned Message... %S", text_of(message.GetStartLineText())));
  if (!message.IsRequest()) return;
  if (message.IsMethod("OPTIONS")) {
    AnswerOptions(message);
    return;
  }
  // Nobody waits for an answer to an ACK; an INVITE no session took is left
  // to its transaction.
  if (message.IsMethod("INVITE") || message.IsMethod("ACK")) return;
  SIPMessage response;
  message.CreateResponse(response, static_cast<unsigned short>(code), PString());
  SendMessage(response, nullptr);
}

void CallSessionManager::AnswerOptions(const SIPMessage& request) {
  SIPMessage response;
  request.CreateResponse(response, 200, PString());
  SIPHeaderC allow("Allow");
  for (const char* method : {"INVITE", "ACK", "CANCEL", "OPTIONS", "INFO", "MESSAGE", "BYE", "REFER", "NOTIFY"})
    allow.AddEntry(PString(method));
  response.AppendAllow(allow);
  response.SetRemoteAddress(request.GetRemoteAddress(), request.GetRemotePort(), request.GetTransportType());
  bool asked = false;
  for (PINDEX line = 0; !asked && line < request.GetAcceptLineCount(); ++line) {
    const SIPHeaderC* accept = request.GetAcceptLine(line);
    if (accept == nullptr) continue;
    for (PINDEX entry = 0; entry < accept->GetEntryCount(); ++entry) {
      PString value;
      request.GetAcceptEntry(value, line, entry);
      if (::strcasecmp(text_of(value.Trim()), "application/sdp") == 0) {
        OnOptionsAnswer(request, response);
        asked = true;
        break;
      }
    }
  }
  SendMessage(response, nullptr);
}
