// SIPUserAgent: the top of the SIP stack. It contains the stack, keeps the
// name the system gives itself in User-Agent and Server headers, and runs a
// pool of worker threads that drain the stack's event ring and hand every
// event to ProcessEvent, which a derived class implements.
//
// A worker leaves only at a final event; Terminate queues exactly one per
// worker behind whatever is already queued, so every event a worker takes is
// processed and freed, and no final event stays behind in the ring.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>

#include "arraytemplate"
#include "hal_thread.h"
#include "sip_message.h"
#include "sip_registrar.h"
#include "sip_registrar_interfaces.h"
#include "sip_stack.h"
#include "sip_stack_event.h"
#include "sip_transaction_id.h"
#include "sip_transport.h"

class SIPUserAgent {
 public:
  static constexpr int32_t MIN_WORKERS = 2;
  static constexpr int32_t MAX_WORKERS = 16;
  static constexpr size_t NAME_SIZE = 64;

  // One worker of the pool.
  class WorkThread : private thread_interface_t {
   public:
    explicit WorkThread(SIPUserAgent* owner);
    // Stops the worker (see Stop).
    ~WorkThread() override;
    WorkThread(const WorkThread&) = delete;
    WorkThread& operator=(const WorkThread&) = delete;

    // Starts the thread unless one exists; true when a thread exists.
    bool Start();
    // Raises the stop flag and waits for the thread to end. The thread ends
    // at the final event it takes, so the caller queues one first.
    void Stop();
    // The worker loop.
    void Process();

    bool IsStopping() const { return stop_.load(std::memory_order_acquire) != 0; }
    bool IsRunning() const { return thread_.is_running(); }

   private:
    void thread_run(thread_t* thread) override;
    // One event taken from the ring: processes and frees it. False when it
    // was the final event.
    bool HandleEvent(sip_stack_event_t* event);

    SIPUserAgent* owner_;
    std::atomic<int32_t> stop_{1};
    bool started_ = false;
    thread_t thread_{"ua-worker"};
  };

  SIPUserAgent();
  virtual ~SIPUserAgent();
  SIPUserAgent(const SIPUserAgent&) = delete;
  SIPUserAgent& operator=(const SIPUserAgent&) = delete;

  // Starts threads workers (clamped to 2..16) and opens UDP, and TCP when
  // asked, on address and port. Only the first call does anything; false
  // when the UDP binding fails.
  bool Start(int threads, in_addr address, unsigned short port, bool tcp);
  bool StartTransport(sip_transport_type_t type, in_addr address, unsigned short port);
  // Stops the stack, then every worker; a second call only repeats the
  // stack's stop.
  void Terminate();

  // Sends through the transaction layer; id receives the transaction's key.
  int SendMessage(const SIPMessage& message, TransactionId& id);
  // The same for a message the caller gives up: the transaction takes it.
  int SendMessage(SIPMessage&& message, TransactionId& id);
  // Sends without a transaction.
  void SendRaw(const SIPMessage& message);
  sip_stack_event_t* ReadEvent();

  // Keeps at most 63 characters; null gives an empty name.
  void SetUserAgentName(const char* name);
  const char* GetUserAgentName() const { return name_; }

  // Sets the registrar up with the serializer, then starts it.
  void StartRegistrar(sip_registrar_serializer_t* serializer);

  SIPStack& GetStack() { return stack_; }
  sip_registrar_t& GetRegistrar() { return registrar_; }
  int32_t GetWorkerCount() const { return workers_.count; }
  // The worker at that index of the pool, null outside it.
  const WorkThread* GetWorker(int32_t index) const {
    return index >= 0 && index < workers_.count ? workers_.data[index] : nullptr;
  }

  // Called by the workers, several at once, never with a final event. The
  // implementation only reads the event.
  virtual void ProcessEvent(sip_stack_event_t* event);

 private:
  // The registrar is destroyed before the stack it sends through.
  SIPStack stack_;
  sip_registrar_t registrar_;
  char name_[NAME_SIZE];
  array_t<WorkThread*> workers_;
  bool started_ = false;
};
