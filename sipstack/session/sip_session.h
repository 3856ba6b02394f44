// The dialog base of the session kinds: one dialog (Call-ID, tags, URIs,
// remote target, route set, CSeqs), the last message in each direction, the
// session's own profile, one send path, timers kept by the manager, and a
// two-step end through the manager's purgatory.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>

#include "critical_watch.h"
#include "sip_contact.h"
#include "sip_message.h"
#include "sip_profile.h"
#include "sip_route_set_header.h"
#include "sip_stack_event.h"
#include "sip_via.h"

class SIPSessionManager;
struct SIPSessionEvent;

class SIPSession {
 public:
  static constexpr size_t ID_SIZE = 64;

  // Timer ids the session keeps in its manager.
  static constexpr int TIMER_KEEP_ALIVE = 1;
  static constexpr int TIMER_AUTO_DESTRUCT = 2;
  static constexpr int TIMER_EXPIRES = 3;
  static constexpr uint32_t AUTO_DESTRUCT_SECONDS = 30;

  enum DialogType : int32_t { DIALOG_NONE = 0, DIALOG_CLIENT = 1, DIALOG_SERVER = 2 };

  // Server side: made from the request that opens the dialog.
  SIPSession(SIPSessionManager* manager, const SIPMessage& request);
  // Client side: made by this side with its profile and a Call-ID.
  SIPSession(SIPSessionManager* manager, const sip_profile_t& profile, const char* call_id);
  virtual ~SIPSession();
  SIPSession(const SIPSession&) = delete;
  SIPSession& operator=(const SIPSession&) = delete;

  virtual bool OnIncomingSIPMessage(const sip_event_message_t& event);
  virtual void OnSessionEvent(int event, const SIPMessage& message);
  virtual void OnMessageSent(const sip_event_tx_t& event);
  virtual void OnSessionTimer();
  virtual void OnTransactionTimeout(const sip_event_timer_expires_t& event);
  virtual void OnTransportError(int code);
  virtual void OnDNSFailOver(const sip_stack_event_t& event);
  virtual void OnDestroySession();
  // Whether keep-alive packets are wanted now; a kind whose settings change
  // on other threads reads them under its own lock.
  virtual bool KeepAliveByPacket() const { return profile_.keep_alive_type == 1; }

  bool InitializeDialogAsUAC(const SIPMessage& request, const SIPMessage& response);
  bool InitializeDialogAsUAS(const SIPMessage& request, const SIPMessage& response);
  bool CreateRequestWithinDialog(SIPMessage::Methods method, SIPMessage& out);
  bool RejectRequest(const SIPMessage& request, int code, const PString& reason, const PString& warning);

  bool SendMessage(const SIPMessage& message);
  void UpdateResponseAddress(const SIPMessage& request);
  // A first Route without "lr" becomes the request URI and the next hop;
  // the former request URI goes last in the Route set.
  void FollowStrictRouter(SIPMessage& message, const char16_t* log_format) const;

  PString GetCurrentUACResponse_GetStartLine() const;
  SIPMessage::StatusCodes GetCurrentUACResponse_GetStatusCode() const;
  bool GetCurrentUACResponse_IsValid() const;
  SIPMessage GetCurrentUACRequestCopy() const;
  void SetCurrentUACRequest(const SIPMessage& request);
  SIPMessage GetCurrentUASRequestCopy() const;
  SIPMessage GetCurrentUASResponseCopy() const;

  void EnqueueEvent(SIPSessionEvent* event);
  void StartAutoDestructTimer(uint32_t seconds);
  void StopAutoDestructTimer();
  void SetKeepAliveTimer(uint32_t seconds);
  void StopKeepAliveTimer();
  void SetExpiresTimer(uint32_t seconds, bool single);
  void StopExpiresTimer();
  void OnManagerTimer(int id);

  void Destroy(bool wait_answer);

  // The manager holds one reference from creation and lets go of it when the
  // purgatory is done with the session; a holder that keeps the pointer past
  // the session's end (a call leg) takes its own. The last Release deletes
  // the session. A reference keeps the object, not its manager.
  void AddRef();
  void Release();
  int32_t GetRefCount() const { return refs_.load(std::memory_order_acquire); }

  const char* GetId() const { return id_; }
  const char* GetCallId() const { return call_id_ != nullptr ? call_id_ : ""; }
  bool IsServer() const { return server_role_ != 0; }
  bool IsAlive() const { return alive_.load(std::memory_order_acquire) != 0; }
  bool IsDestroyed() const { return destroyed_.load(std::memory_order_acquire) != 0; }
  SIPSessionManager* GetManager() const { return manager_; }
  sip_profile_t& GetProfile() { return profile_; }
  const sip_profile_t& GetProfile() const { return profile_; }

  // Dialog state, read under the dialog lock.
  int32_t GetDialogType() const;
  uint32_t GetLocalCSeq() const;
  uint32_t GetRemoteCSeq() const;
  PString GetLocalTag() const;
  PString GetRemoteTag() const;
  SIPURI GetLocalURI() const;
  SIPURI GetRemoteURI() const;
  SIPURI GetRemoteTarget() const;
  RouteList GetRouteSet() const;
  Via GetViaTemplate() const;
  in_addr GetResponseAddress() const;
  uint16_t GetResponsePort() const;

  uint8_t initial = 1;

  // Purgatory bookkeeping of the manager, under its lock.
  uint8_t ready_to_destroy = 0;
  uint32_t queued_tick = 0;
  uint32_t ready_tick = 0;

 protected:
  const char16_t* log_tag_ = u"SESSION";
  sip_profile_t profile_;
  SIPSessionManager* const manager_;

 private:
  static uint32_t NextNumber();
  void SetCallId(const char* call_id);
  void CaptureTransport();
  void ReleaseTransport();
  void SetRemoteTargetFrom(const SIPMessage& message);

  char id_[ID_SIZE] = {};
  char* call_id_ = nullptr;
  int32_t server_role_ = 0;
  std::atomic<uint8_t> alive_{1};

  mutable critical_watch_t dialog_lock_{"sip-sess-dialog"};
  int32_t dialog_type_ = DIALOG_NONE;
  RouteList route_set_;
  PString local_tag_;
  PString remote_tag_;
  ContactList local_contacts_;
  ContactList remote_contacts_;
  Via via_template_;
  uint32_t local_cseq_ = 1;
  uint32_t remote_cseq_ = 0;
  SIPURI local_uri_;
  SIPURI remote_uri_;
  SIPURI remote_target_;
  in_addr response_address_{};
  uint16_t response_port_ = 0;

  SIPMessage uac_request_;
  SIPMessage uac_response_;
  mutable critical_watch_t uac_request_lock_{"sip-sess-uac-req"};
  mutable critical_watch_t uac_response_lock_{"sip-sess-uac-res"};
  SIPMessage uas_request_;
  SIPMessage uas_response_;
  mutable critical_watch_t uas_request_lock_{"sip-sess-uas-req"};
  mutable critical_watch_t uas_response_lock_{"sip-sess-uas-res"};

  std::atomic<uint8_t> transport_held_{0};
  critical_watch_t destroy_lock_{"sip-sess-destroy"};
  std::atomic<uint8_t> destroyed_{0};
  std::atomic<int32_t> refs_{1};
};
