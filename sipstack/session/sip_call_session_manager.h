// The session manager of INVITE dialogs: creates client and server call
// sessions, answers OPTIONS outside a dialog, hands an ACK or a 2xx that
// matched no transaction straight to its call session, and owns the thread
// that repeats our 200 OK to an INVITE until its ACK comes.
//
// Lock: "call-man-ret-thr" guards the retransmission records. No session is
// called under it: a call session takes it inside its "event-call-lock", so
// the expiry of a record is handled after the pass has let go of it.
#pragma once

#include <cstdint>

#include "arraytemplate"
#include "critical_watch.h"
#include "hal_sync.h"
#include "hal_thread.h"
#include "sip_call_leg.h"
#include "sip_message.h"
#include "sip_session_manager.h"

class CallSession;
class CallSessionManager;

// One 200 OK being repeated until its ACK.
class retransmit_record_t {
 public:
  // Repeats after 0.5, 1, 2, 4, 4 and 4 s, then the give-up 0.5 s later:
  // about 0.5, 1.5, 3.5, 7.5, 11.5 and 15.5 s after the first send, and 16 s.
  static constexpr uint32_t FIRST_INTERVAL_MS = 500;
  static constexpr uint32_t MAX_INTERVAL_MS = 4000;
  static constexpr int32_t LAST_REPEAT = 6;
  static constexpr int32_t GIVE_UP = 7;

  retransmit_record_t(CallSessionManager* manager, const char* call_id, const SIPMessage& ok);
  ~retransmit_record_t();
  retransmit_record_t(const retransmit_record_t&) = delete;
  retransmit_record_t& operator=(const retransmit_record_t&) = delete;

  // One due check at now; false when the record goes (stopped or expired,
  // expired set for the latter).
  bool retransmit(uint32_t now, bool& expired);

  const char* call_id() const { return call_id_; }
  void stop() { stopped_ = 1; }

 private:
  CallSessionManager* const manager_;
  char* call_id_ = nullptr;
  uint8_t stopped_ = 0;
  uint32_t start_tick_;
  uint32_t interval_ = FIRST_INTERVAL_MS;
  int32_t count_ = 0;
  SIPMessage ok_;
};

// Records by Call-ID, sorted without regard to case.
class retransmit_record_list_t {
 public:
  retransmit_record_list_t();
  ~retransmit_record_list_t();
  retransmit_record_list_t(const retransmit_record_list_t&) = delete;
  retransmit_record_list_t& operator=(const retransmit_record_list_t&) = delete;

  struct SESS_KEY {
    char* key;
    retransmit_record_t* record;
  };

  // Takes the record; false (and the record left to the caller) without a
  // Call-ID or a record.
  bool add(const char* call_id, retransmit_record_t* record);
  retransmit_record_t* find(const char* call_id) const;
  // Frees the entry and its record.
  void remove_at(int32_t index);
  void clear();
  int32_t count() const { return entries_.count; }
  retransmit_record_t* at(int32_t index) const { return entries_[index].record; }

 private:
  int32_t lower_bound(const char* key) const;
  array_t<SESS_KEY> entries_;
};

class retransmit_thread_t : private thread_interface_t {
 public:
  static constexpr uint32_t PASS_WAIT_MS = 250;

  explicit retransmit_thread_t(CallSessionManager* manager);
  ~retransmit_thread_t() override;
  retransmit_thread_t(const retransmit_thread_t&) = delete;
  retransmit_thread_t& operator=(const retransmit_thread_t&) = delete;

  // A second start for a Call-ID that still has a record replaces it; after
  // shutdown nothing starts.
  void start_retransmission(const char* call_id, const SIPMessage& ok);
  void stop_retransmission(const char* call_id);
  // One pass over the records at the platform's tick count; the thread runs
  // one every 250 ms or when woken.
  void handle_retransmission();
  int32_t get_record_count() const;
  // Stops the thread and frees every record; the object stays for late
  // callers until the manager goes.
  void shutdown();

 private:
  void thread_run(thread_t* thread) override;

  CallSessionManager* const manager_;
  mutable critical_watch_t lock_{"call-man-ret-thr"};
  thread_t thread_{"call-retransmit"};
  event_t wake_{event_t::AUTO_RESET, false};
  retransmit_record_list_t records_;
  bool shut_down_ = false;
};

class CallSessionManager : public SIPSessionManager {
 public:
  CallSessionManager(SIPUserAgent* owner, int processors);
  ~CallSessionManager() override;

  void Stop() override;
  SIPSession* OnCreateClientSession(const sip_profile_t& profile, const char* call_id) override;
  SIPSession* OnCreateServerSession(SIPMessage& request) override;
  void OnUnknownTransaction(const sip_stack_event_t& event) override;
  void OnOrphanedMessage(const SIPMessage& message, int code) override;
  // The admission of an incoming call: the leg that takes it, null for none.
  virtual call_session_event_handler_t* OnIncomingConnection(SIPMessage& invite, CallSession* session);
  // Adds the SDP part of an OPTIONS answer; false when there is none.
  virtual bool OnOptionsAnswer(const SIPMessage& request, SIPMessage& answer);

  void AnswerOptions(const SIPMessage& request);
  retransmit_thread_t& GetRetransmitThread() { return retransmit_; }

 private:
  retransmit_thread_t retransmit_;
};
