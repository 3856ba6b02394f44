#include "sip_user_agent.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "hal_exception.h"
#include "hal_log.h"
#include "hal_trace.h"
#include "stack_logs.h"

namespace {

const char16_t* const TAG = u"UA";
constexpr const char* DEFAULT_NAME = "Quorva";
constexpr const char* SOURCE = "SIPUserAgent";
constexpr const char* PROCESS_SIGNATURE = "void SIPUserAgent::WorkThread::Process()";

}  // namespace

// ------------------------------------------------------------ WorkThread

SIPUserAgent::WorkThread::WorkThread(SIPUserAgent* owner) : owner_(owner) {}

SIPUserAgent::WorkThread::~WorkThread() { Stop(); }

bool SIPUserAgent::WorkThread::Start() {
  if (started_) return true;
  if (!thread_.start(this)) {
    sip_core_log().log_error(TAG, u"SIPUserAgent::WorkThread::Start() failed. CreateThread returns %d", errno);
    return false;
  }
  started_ = true;
  return true;
}

void SIPUserAgent::WorkThread::Stop() {
  HAL_LOG_IF(HAL_TRACE_GENERAL, sip_core_log().log(TAG, u"Stopping work thread..."));
  if (started_) {
    stop_.store(1, std::memory_order_release);
    if (thread_.is_running()) HAL_LOG_IF(HAL_TRACE_GENERAL, sip_core_log().log(TAG, u"Waiting work thread..."));
    // The body blocks in ReadEvent and returns at its final event, not at
    // the thread's own stop request.
    thread_.stop();
    started_ = false;
  }
  HAL_LOG_IF(HAL_TRACE_GENERAL, sip_core_log().log(TAG, u"Work thread stopped"));
}

// thread_t runs the body inside the platform's exception handling.
void SIPUserAgent::WorkThread::thread_run(thread_t*) { Process(); }

bool SIPUserAgent::WorkThread::HandleEvent(sip_stack_event_t* event) {
  if (event == nullptr) {
    sip_core_log().log_warning(TAG, u"=====> Dequeue NULL event...");
    return true;
  }
  // Freed on every way out, an exception of the handler included.
  std::unique_ptr<sip_stack_event_t> owned(event);
  if (owned->get_kind() == SIP_STACK_EVENT_FINAL) {
    HAL_LOG_IF(HAL_TRACE_GENERAL, sip_core_log().log(TAG, u"=====> Dequeue Final event"));
    return false;
  }
  // Once the stop flag is up the worker still processes what it takes: the
  // events ahead of its final event were queued before Terminate.
  owner_->ProcessEvent(owned.get());
  return true;
}

void SIPUserAgent::WorkThread::Process() {
  const uint32_t id = hal_current_thread_id();
  HAL_LOG_IF(HAL_TRACE_GENERAL, sip_core_log().log(TAG, u"Thread [%d] Started", static_cast<int>(id)));
  stop_.store(0, std::memory_order_release);
  for (;;) {
    // The events of one Call-ID go through one worker at a time, in their
    // order: the worker that holds the Call-ID also runs those that came for
    // it meanwhile, a throwing handler included.
    sip_stack_event_t* event = owner_->stack_.ReadOrderedEvent();
    if (event == nullptr) {
      HandleEvent(nullptr);
      continue;
    }
    bool go_on = true;
    while (event != nullptr) {
      const std::string call_id = event->get_transaction_id().GetCallId().str();
      try {
        go_on = HandleEvent(event);
      } catch (const std::exception& e) {
        sip_core_log().log_error(TAG, u"UA Thread [%d] catches exception: %S", static_cast<int>(id), e.what());
        Exception::Notify(SOURCE, PROCESS_SIGNATURE, e);
      } catch (...) {
        sip_core_log().log_error(TAG, u"UA Thread [%d] catches exception: %S", static_cast<int>(id), "unknown");
        Exception::Notify(SOURCE, PROCESS_SIGNATURE);
      }
      event = call_id.empty() ? nullptr : owner_->stack_.FinishCallId(call_id);
    }
    if (!go_on) break;
  }
  HAL_LOG_IF(HAL_TRACE_GENERAL, sip_core_log().log(TAG, u"Thread [%d] Terminated", static_cast<int>(id)));
}

// ---------------------------------------------------------- SIPUserAgent

SIPUserAgent::SIPUserAgent() : stack_(this), registrar_(this) { SetUserAgentName(DEFAULT_NAME); }

SIPUserAgent::~SIPUserAgent() {
  Terminate();
  workers_.set_size(0);
  // The registrar member then goes before the stack.
}

void SIPUserAgent::StartRegistrar(sip_registrar_serializer_t* serializer) {
  registrar_.setup(serializer);
  registrar_.start();
}

bool SIPUserAgent::Start(int threads, in_addr address, unsigned short port, bool tcp) {
  if (started_) return true;
  HAL_LOG_IF(HAL_TRACE_TRANSACTIONS, sip_core_log().log(TAG, u"initializing SIP User Agent %d threads...", threads));
  started_ = true;
  if (workers_.count == 0) {
    const int32_t n = threads < MIN_WORKERS ? MIN_WORKERS : threads > MAX_WORKERS ? MAX_WORKERS : threads;
    for (int32_t i = 0; i < n; ++i) {
      auto* worker = new WorkThread(this);
      if (worker->Start()) {
        workers_.append(worker);
      } else {
        delete worker;
      }
    }
  }
  if (!stack_.StartTransport(SIP_TRANSPORT_UDP, address, port)) return false;
  if (tcp) stack_.StartTransport(SIP_TRANSPORT_TCP, address, port);
  return true;
}

bool SIPUserAgent::StartTransport(sip_transport_type_t type, in_addr address, unsigned short port) {
  return stack_.StartTransport(type, address, port);
}

void SIPUserAgent::Terminate() {
  HAL_LOG_IF(HAL_TRACE_GENERAL, sip_core_log().log(TAG, u"terminating SIP User Agent..."));
  stack_.Terminate(workers_.count);
  for (int32_t i = 0; i < workers_.count; ++i) {
    workers_.data[i]->Stop();
    delete workers_.data[i];
  }
  workers_.set_size(0);
  HAL_LOG_IF(HAL_TRACE_GENERAL, sip_core_log().log(TAG, u"SIP User Agent terminated."));
}

int SIPUserAgent::SendMessage(const SIPMessage& message, TransactionId& id) {
  // The transaction keeps this copy as it is.
  auto copy = std::make_unique<SIPMessage>(message);
  return stack_.FindTransactionAndAddEvent(copy, id, 0);
}

int SIPUserAgent::SendMessage(SIPMessage&& message, TransactionId& id) {
  auto owned = std::make_unique<SIPMessage>(std::move(message));
  return stack_.FindTransactionAndAddEvent(owned, id, 0);
}

void SIPUserAgent::SendRaw(const SIPMessage& message) { stack_.SendRaw(message); }

sip_stack_event_t* SIPUserAgent::ReadEvent() { return stack_.ReadEvent(); }

void SIPUserAgent::SetUserAgentName(const char* name) {
  if (name == nullptr) {
    name_[0] = '\0';
    return;
  }
  const size_t length = strnlen(name, NAME_SIZE - 1);
  std::memcpy(name_, name, length);
  name_[length] = '\0';
}

void SIPUserAgent::ProcessEvent(sip_stack_event_t*) {
  sip_core_log().log_error(TAG, u"Called abstract SIPUserAgent::ProcessEvent.");
}
