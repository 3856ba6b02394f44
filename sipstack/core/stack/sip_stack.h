// SIPStack: joins the transport manager to the transaction layer and both
// to the user agent.
//
// It is the transaction layer (through SIPFiniteStateMachine) and the
// transport manager's one event handler, and owns the transport manager.
// Whatever the transactions and transports must tell the layers above
// becomes a stack event in the stack's ring, drained by the user agent's
// workers. On the way in it applies the service's admission rules: nothing
// before accepting is set, banned addresses and User-Agent prefixes are
// refused, and a REGISTER passes only for an allowed user and domain.
//
// Locks: an arrival takes no stack lock (the transaction manager orders
// finds and creations under its pool lock); "sip-stack" is held only while
// a send error's event is pushed. The ring has its own lock, taken last
// with nothing called under it. The ban lock and the filter lock are taken
// alone.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "arraytemplate"
#include "critical_watch.h"
#include "hal_keyed_hash.h"
#include "hal_sync.h"
#include "sip_fsm.h"
#include "sip_stack_event.h"
#include "sip_transport_manager.h"

class SIPUserAgent;

class SIPStack : public SIPFiniteStateMachine, public sip_transport_manager_event_handler_t {
 public:
  // Starts the transaction layer and a transport manager with this stack as
  // its handler; no socket is open yet.
  explicit SIPStack(SIPUserAgent* owner);
  // Ends every transaction, stops and destroys the transport manager and
  // deletes the events still in the ring.
  ~SIPStack() override;
  SIPStack(const SIPStack&) = delete;
  SIPStack& operator=(const SIPStack&) = delete;

  // Sets terminating, queues one final event per worker (none below 1),
  // ends every transaction and stops the transports.
  void Terminate(int workers);
  // Opens a binding (0 UDP, 1 TCP) on that interface address and port.
  bool StartTransport(sip_transport_type_t type, in_addr address, unsigned short port);

  // ------------------------------------------------------------ flags

  // Set by the service when it starts (1) and stops (0); while 0 every
  // incoming request is refused.
  void set_accepting(bool accepting) { SetAccepting(accepting); }
  bool is_accepting() const { return IsAccepting(); }
  bool is_terminating() const { return IsTerminating(); }

  // ------------------------------------------------------- event ring

  // The ring owns the event from here on; a null event is queued as well.
  void PushEvent(sip_stack_event_t* event);
  // Blocks until an event is queued and takes the oldest (possibly null);
  // the caller owns it.
  sip_stack_event_t* ReadEvent();
  // Like ReadEvent, but false when nothing arrives within timeout_ms.
  bool TryReadEvent(sip_stack_event_t*& event, uint32_t timeout_ms);
  // For the user agent's workers: the events of one Call-ID are handed out
  // one at a time, in the order they were queued. An event whose Call-ID
  // another reader holds stays with that reader, who gets it from
  // FinishCallId, and this one waits for the next; events without a Call-ID
  // (the final ones) are never held back. A reader given an event with a
  // Call-ID calls FinishCallId with it once done.
  sip_stack_event_t* ReadOrderedEvent();
  // The next event of the Call-ID, or null when none waits (the Call-ID is
  // then free).
  sip_stack_event_t* FinishCallId(const std::string& call_id);
  int32_t GetQueuedEventCount();
  int32_t GetRingCapacity();

  // "message" ... "final" for 0..9, "unknown" above.
  static const char* event_kind_name(int32_t kind) { return sip_stack_event_kind_name(kind); }

  // ---------------------------------------------------------- sending

  // Without a transaction and as the message stands; nothing while
  // terminating.
  void SendRaw(const SIPMessage& message);
  void send_message_to_transport(const SIPMessage& message, SIPTransaction& transaction) override;
  void send_text_to_transport(const SIPMessage& message, const PString& text, SIPTransaction& transaction) override;
  void capture_transport(const SIPMessage& message) override;
  void release_transport(const SIPMessage& message) override;
  void send_stateless_response(const SIPMessage& response) override;
  void capture_transport_by_address(in_addr local_address, unsigned short local_port, in_addr remote_address,
                                    unsigned short remote_port, sip_transport_type_t type);
  void release_transport_by_address(in_addr local_address, unsigned short local_port, in_addr remote_address,
                                    unsigned short remote_port, sip_transport_type_t type);

  // ------------------------------------------------------------- bans

  // "ua:" (any case) and a User-Agent prefix, or a dotted IPv4 address;
  // null or empty texts are ignored.
  void ban(const char* text);
  void unban(const char* text);
  void ban_address(in_addr address);
  void unban_address(in_addr address);
  void ban_user_agent(const char* prefix);
  void unban_user_agent(const char* prefix);
  bool is_address_banned(in_addr address);
  // True when a banned entry is a prefix of user_agent, ignoring case.
  bool is_user_agent_banned(const char* user_agent);
  int32_t get_banned_address_count();
  int32_t get_banned_user_agent_count();

  // -------------------------------------------------- REGISTER filter

  // Null, empty and (ignoring case) repeated texts are not added.
  void add_filter_domain(const char* domain);
  void add_filter_user(const char* user);
  // True refuses the REGISTER; reason tells why (0 when no list names
  // anything or the message lacks the parts to check).
  bool filter_account(const SIPMessage& message, sip_event_rx_error_t::rx_error_t& reason);

  // -------------------------------------- transaction-layer overrides

  void OnReceivedMessage(const SIPMessage& message, SIPTransaction& transaction) override;
  void OnDNSFailOver(const SIPMessage& message, SIPTransaction& transaction) override;
  void OnTimerExpire(SIP_TIMER_TYPE type, SIPTransaction& transaction) override;
  void OnUnknownTransaction(const SIPMessage& message, int from_network) override;

  // ---------------------------------------- transport-manager handler

  void sip_transport_man_packet_arrival(sip_transport_manager_t* manager, SIPMessage* message) override;
  void sip_transport_man_packet_sent(sip_transport_manager_t* manager, const SIPMessage* message) override;
  void sip_transport_man_send_error(sip_transport_manager_t* manager, const SIPMessage* message,
                                    int error) override;
  void sip_transport_man_connection_closed(sip_transport_manager_t* manager, sip_transport_type_t type,
                                           in_addr local_address, unsigned short local_port,
                                           in_addr remote_address, unsigned short remote_port) override;
  bool sip_transport_man_accept_message(sip_transport_manager_t* manager, in_addr remote_address,
                                        unsigned short remote_port, SIPMessage* message) override;
  bool sip_transport_man_is_address_banned(sip_transport_manager_t* manager, in_addr remote_address) override;
  bool sip_transport_man_is_user_agent_banned(sip_transport_manager_t* manager, const char* user_agent) override;
  // Work received and not yet handled: the stage's entries and the events
  // waiting in the ring for the user agent's workers. The stage counts
  // too, since a flood the stage cannot keep up with piles up there.
  int64_t sip_transport_man_backlog(sip_transport_manager_t*) override;

  SIPUserAgent* get_owner() const { return owner_; }
  sip_transport_manager_t* get_transport_manager() const { return transportManager_; }

 private:
  // Takes the oldest entry under the ring lock after a semaphore unit.
  sip_stack_event_t* TakeEvent();
  sip_stack_event_t* TakeEventLocked();
  // Both transaction sends; printed: the message's bytes when made already.
  void send_to_transport(const SIPMessage& message, const PString* printed, SIPTransaction& transaction);
  static void free_texts(array_t<char*>& list);
  // Appends a copy unless an entry equals text ignoring case; false when
  // present.
  static bool add_text(array_t<char*>& list, const char* text);
  // The same for an allow list, whose lower-cased keys answer the lookups.
  static bool add_text(array_t<char*>& list, std::unordered_set<std::string>& keys, const char* text);

  sip_transport_manager_t* transportManager_ = nullptr;
  SIPUserAgent* const owner_;
  ring_array_t<sip_stack_event_t*> ring_;
  critical_watch_t stackLock_;  // "sip-stack": around a send error's push
  std::mutex ringLock_;         // the ring alone, taken last and briefly
  // Under ringLock_: the Call-IDs a reader of ReadOrderedEvent holds, with
  // their events taken meanwhile, oldest first.
  std::unordered_map<std::string, std::deque<sip_stack_event_t*>, hal_keyed_text_hash_t> heldCallIds_;
  semaphore_t eventSemaphore_;
  std::atomic<int32_t> queued_{0};
  // The readers ask for the backlog until the transport stops, after the
  // stage is gone: the stage is read only between these two.
  std::atomic<bool> stageGone_{false};
  std::atomic<int32_t> backlogReaders_{0};
  void LetGoOfStage();
  std::mutex banLock_;
  array_t<in_addr> bannedAddresses_;
  array_t<char*> bannedAgents_;
  std::mutex filterLock_;
  array_t<char*> allowedDomains_;
  array_t<char*> allowedUsers_;
  std::unordered_set<std::string> allowedDomainKeys_;
  std::unordered_set<std::string> allowedUserKeys_;
};
