// The call leg's side of a call session: what a CallSession reports to the
// leg that owns the call, and asks of it (SDP offers and answers, the answer
// to a re-INVITE or REFER). The session never holds a null handler: while no
// leg is bound, the one sip_null_trunk_t instance stands in, and every call
// site compares against that instance.
//
// The session calls a leg only while it holds a pin on it: call_session__pin
// takes a reference if the leg still lives (false once it is on its way
// out), call_session__unpin lets go of it. A leg whose life its owner keeps
// some other way keeps the defaults.
#pragma once

#include "sip_message.h"

class CallSession;

enum reinvite_response_t : int {
  reinvite_response_wait_e = 0,
  reinvite_response_ok_e = 1,
  reinvite_response_not_accepted_e = 2,
  reinvite_response_error_e = 3,
};

// The name of a re-INVITE result; any value above 2 reads as the error.
const char16_t* reinvite_response_name(int value);

class call_session_event_handler_t {
 public:
  virtual void call_session__set_call_session(CallSession& session) = 0;
  virtual void call_session__prepare_invite(CallSession& session, SIPMessage& invite) = 0;
  virtual void call_session__recv_trying(CallSession& session, const SIPMessage& response) = 0;
  virtual void call_session__recv_ringing(CallSession& session, const SIPMessage& response) = 0;
  virtual void call_session__recv_progress(CallSession& session, const SIPMessage& response) = 0;
  virtual void call_session__ack_sent(CallSession& session) = 0;
  virtual void call_session__ringing_sent(CallSession& session) = 0;
  virtual void call_session__progress_sent(CallSession& session) = 0;
  virtual void call_session__reserved_a(CallSession& session, void* unused) = 0;
  virtual void call_session__recv_ack(CallSession& session, const SIPMessage& ack) = 0;
  virtual void call_session__call_established(CallSession& session, const SIPMessage& message) = 0;
  virtual bool call_session__apply_sdp_offer(CallSession& session, const SIPMessage& invite) = 0;
  virtual bool call_session__prepare_sdp_answer(CallSession& session, SIPMessage& response) = 0;
  virtual bool call_session__prepare_sdp_offer(CallSession& session, SIPMessage& message) = 0;
  virtual bool call_session__apply_sdp_answer(CallSession& session, const SIPMessage& message) = 0;
  virtual void call_session__disconnected(CallSession& session, const SIPMessage& cause) = 0;
  virtual reinvite_response_t call_session__recv_reinvite(CallSession& session, const SIPMessage& reinvite) = 0;
  virtual void call_session__reestablished(CallSession& session, const SIPMessage& message) = 0;
  virtual bool call_session__apply_sdp_reoffer(CallSession& session, const SIPMessage& reinvite) = 0;
  virtual bool call_session__prepare_sdp_reanswer(CallSession& session, SIPMessage& response) = 0;
  virtual bool call_session__prepare_sdp_reoffer(CallSession& session, SIPMessage& message, bool hold) = 0;
  virtual bool call_session__apply_sdp_reanswer(CallSession& session, const SIPMessage& message) = 0;
  virtual void call_session__recv_dtmf(CallSession& session, const PString& digit, int duration_ms) = 0;
  virtual void call_session__recv_data(CallSession& session, const PString& data) = 0;
  virtual bool call_session__recv_refer(CallSession& session, const SIPMessage& refer) = 0;
  virtual void call_session__recv_message(CallSession& session, const SIPMessage& message) = 0;
  virtual void call_session__info_sent(CallSession& session) = 0;
  virtual void call_session__options_sent(CallSession& session) = 0;
  virtual void call_session__failure(CallSession& session) = 0;
  virtual bool call_session__recv_options(CallSession& session, const SIPMessage& request, SIPMessage& response) = 0;
  virtual void call_session__reserved_b(CallSession& session, void* unused) = 0;
  virtual bool call_session__pin() { return true; }
  virtual void call_session__unpin() {}

 protected:
  ~call_session_event_handler_t() = default;
};

// Does nothing: a bool asks get false, a re-INVITE is taken as accepted.
class sip_null_trunk_t : public call_session_event_handler_t {
 public:
  // The process's one instance.
  static sip_null_trunk_t& instance();

  void call_session__set_call_session(CallSession&) override {}
  void call_session__prepare_invite(CallSession&, SIPMessage&) override {}
  void call_session__recv_trying(CallSession&, const SIPMessage&) override {}
  void call_session__recv_ringing(CallSession&, const SIPMessage&) override {}
  void call_session__recv_progress(CallSession&, const SIPMessage&) override {}
  void call_session__ack_sent(CallSession&) override {}
  void call_session__ringing_sent(CallSession&) override {}
  void call_session__progress_sent(CallSession&) override {}
  void call_session__reserved_a(CallSession&, void*) override {}
  void call_session__recv_ack(CallSession&, const SIPMessage&) override {}
  void call_session__call_established(CallSession&, const SIPMessage&) override {}
  bool call_session__apply_sdp_offer(CallSession&, const SIPMessage&) override { return false; }
  bool call_session__prepare_sdp_answer(CallSession&, SIPMessage&) override { return false; }
  bool call_session__prepare_sdp_offer(CallSession&, SIPMessage&) override { return false; }
  bool call_session__apply_sdp_answer(CallSession&, const SIPMessage&) override { return false; }
  void call_session__disconnected(CallSession&, const SIPMessage&) override {}
  reinvite_response_t call_session__recv_reinvite(CallSession&, const SIPMessage&) override {
    return reinvite_response_ok_e;
  }
  void call_session__reestablished(CallSession&, const SIPMessage&) override {}
  bool call_session__apply_sdp_reoffer(CallSession&, const SIPMessage&) override { return false; }
  bool call_session__prepare_sdp_reanswer(CallSession&, SIPMessage&) override { return false; }
  bool call_session__prepare_sdp_reoffer(CallSession&, SIPMessage&, bool) override { return false; }
  bool call_session__apply_sdp_reanswer(CallSession&, const SIPMessage&) override { return false; }
  void call_session__recv_dtmf(CallSession&, const PString&, int) override {}
  void call_session__recv_data(CallSession&, const PString&) override {}
  bool call_session__recv_refer(CallSession&, const SIPMessage&) override { return false; }
  void call_session__recv_message(CallSession&, const SIPMessage&) override {}
  void call_session__info_sent(CallSession&) override {}
  void call_session__options_sent(CallSession&) override {}
  void call_session__failure(CallSession&) override {}
  bool call_session__recv_options(CallSession&, const SIPMessage&, SIPMessage&) override { return false; }
  void call_session__reserved_b(CallSession&, void*) override {}
  virtual ~sip_null_trunk_t() = default;
};
