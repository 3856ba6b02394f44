/*
 * Connects the transport manager, the transaction layer and the worker threads that read events.
 * Arriving messages go straight to the transactions; what transactions, their timers and the
 * transport report is wrapped in a heap-allocated event and pushed to ring_ with one unit of
 * eventSemaphore_, and the reader that takes an event owns it. The transport asks about bans and
 * the REGISTER filter through callbacks, and each of the two has its own lock. Shutdown has a
 * fixed order: terminating flag, wait for backlog readers, end of the transactions, stop of the
 * transport.
 */
#include "sip_stack.h"

#include <strings.h>

#include <cstring>
#include <thread>
#include <memory>
#include <utility>

#include "hal_exception.h"
#include "hal_net.h"
#include "hal_text.h"
#include "hal_trace.h"
#include "sip_uri.h"
#include "sip_user_agent.h"
#include "stack_logs.h"

namespace {

const char16_t* const TAG = u"STACK";
const char* const SOURCE_FILE = "SIPStack";
const char* const UA_PREFIX = "ua:";

// The message a transaction's send on this thread gives up, for the sent
// event to take.
thread_local SIPMessage* t_given_sent = nullptr;

// Makes the PString conversion to const char* explicit, as the %S log arguments and the C string
// functions need a plain pointer.
const char* text(const PString& s) { return s; }

bool is_empty(const char* s) { return s == nullptr || *s == '\0'; }

// Index of the entry equal to s ignoring case, or -1.
int32_t find_text(const array_t<char*>& list, const char* s) {
  for (int32_t i = 0; i < list.count; ++i)
    if (::strcasecmp(list[i], s) == 0) return i;
  return -1;
}

int32_t find_address(const array_t<in_addr>& list, in_addr address) {
  for (int32_t i = 0; i < list.count; ++i)
    if (list[i].s_addr == address.s_addr) return i;
  return -1;
}

// ASCII lower case, as strcasecmp compares.
std::string lower_key(const char* s) {
  std::string key(s);
  // Changes only A to Z and leaves other bytes alone, independent of the locale: "Example.COM"
  // becomes "example.com".
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return key;
}

// Returns a string by value; a c_str() taken from it is valid only until the end of the full
// expression, so it is used directly inside the log calls.
std::string dotted(in_addr address) { return net_t::address_string(address); }

}  // namespace

// ------------------------------------------------------------------ life

SIPStack::SIPStack(SIPUserAgent* owner)
    : owner_(owner), stackLock_("sip-stack"), eventSemaphore_(0, semaphore_t::DEFAULT_MAXIMUM) {
  // Started in the constructor body, when the locks and the semaphore already exist, because the
  // manager is given this object as its handler.
  transportManager_ = new sip_transport_manager_t();
  transportManager_->start(this);
}

SIPStack::~SIPStack() {
  // Set first, so that the hooks and transport callbacks below stop queueing events while the rest
  // is taken down. The steps may follow an earlier Terminate(), which runs the same ones.
  SetTerminating();
  LetGoOfStage();
  // The transactions still call this class's hooks while they end.
  ForceTerminateTransactions();
  if (transportManager_) {
    transportManager_->stop();
    delete transportManager_;
    transportManager_ = nullptr;
  }
  free_texts(allowedDomains_);
  free_texts(allowedUsers_);
  allowedDomainKeys_.clear();
  allowedUserKeys_.clear();
  free_texts(bannedAgents_);
  bannedAddresses_.set_size(0);
  // Whatever no worker took (none ran, or they ended first) is ours.
  std::lock_guard<std::mutex> guard(ringLock_);
  while (ring_.count > 0) {
    sip_stack_event_t* event = ring_.pop();
    delete event;
  }
  // Events parked behind a busy Call-ID are no longer in the ring, so they need a pass of their
  // own.
  for (auto& held : heldCallIds_)
    for (sip_stack_event_t* event : held.second) delete event;
  heldCallIds_.clear();
}

void SIPStack::free_texts(array_t<char*>& list) {
  // The entries come from hal_strdup and must go back through hal_free_text.
  for (int32_t i = 0; i < list.count; ++i) hal_free_text(list[i]);
  list.set_size(0);
}

void SIPStack::Terminate(int workers) {
  HAL_LOG_IF(HAL_TRACE_GENERAL, sip_core_log().log(TAG, u"Terminationg..."));
  SetTerminating();
  // PushEvent itself does not test the terminating flag, so these get through after
  // SetTerminating(). One is pushed per worker, behind the events already in the ring, so the
  // workers finish that work first.
  for (int i = 0; i < workers; ++i) PushEvent(new sip_event_final_t());
  LetGoOfStage();
  ForceTerminateTransactions();
  if (transportManager_) {
    HAL_LOG_IF(HAL_TRACE_GENERAL, sip_core_log().log(TAG, u"Stopping transport..."));
    transportManager_->stop();
    HAL_LOG_IF(HAL_TRACE_GENERAL, sip_core_log().log(TAG, u"Transport stopped..."));
  }
  HAL_LOG_IF(HAL_TRACE_GENERAL, sip_core_log().log(TAG, u"Terminated"));
}

bool SIPStack::StartTransport(sip_transport_type_t type, in_addr address, unsigned short port) {
  if (!transportManager_) return false;
  return transportManager_->open_binding(type, address, port);
}

int64_t SIPStack::sip_transport_man_backlog(sip_transport_manager_t*) {
  // Read without ringLock_, so the figure is a momentary estimate; it covers events in the ring,
  // events parked by Call-ID and, below, what the stage has pending.
  int64_t backlog = queued_.load(std::memory_order_relaxed);
  // The reader announces itself before it tests the flag. In the other order LetGoOfStage could
  // see no readers between the two steps and return while the stage is about to be used.
  backlogReaders_.fetch_add(1);
  if (!stageGone_.load())
    if (const SIPTransactionStage* stage = GetStage()) backlog += stage->GetPendingCount();
  backlogReaders_.fetch_sub(1);
  return backlog;
}

// Must come before ForceTerminateTransactions, as both callers do it. The flag is not reset here,
// so later backlog queries count queued events only.
void SIPStack::LetGoOfStage() {
  // Either a reader sees the flag or this sees the reader and waits for it.
  stageGone_.store(true);
  while (backlogReaders_.load() != 0) std::this_thread::yield();
}

// ------------------------------------------------------------ event ring

// The ring has its own short lock, so pushes and takes never wait on
// "sip-stack"; the unit is posted after the lock is left.
void SIPStack::PushEvent(sip_stack_event_t* event) {
  {
    std::lock_guard<std::mutex> guard(ringLock_);
    // queued_ is changed only under ringLock_; it is atomic because the backlog query reads it
    // without the lock.
    int32_t queued = queued_.fetch_add(1, std::memory_order_relaxed) + 1;
    HAL_LOG_IF(HAL_TRACE_GENERAL,
               sip_core_log().log(TAG, u"=====> Enqueue (i:%d c:%d h:%d t:%d) event %S call-id '%S'", queued,
                                  ring_.count, ring_.head, ring_.tail,
                                  event_kind_name(event ? event->get_kind() : -1),
                                  event ? text(event->get_transaction_id().GetCallId()) : ""));
    ring_.push(event);
  }
  eventSemaphore_.post(1);
}

sip_stack_event_t* SIPStack::TakeEvent() {
  std::lock_guard<std::mutex> guard(ringLock_);
  return TakeEventLocked();
}

// The caller holds ringLock_ and has consumed one semaphore unit. The count goes down even when
// the result is null: a pushed null was counted too and comes out here as null with a warning.
sip_stack_event_t* SIPStack::TakeEventLocked() {
  int32_t queued = queued_.fetch_sub(1, std::memory_order_relaxed) - 1;
  sip_stack_event_t* event = ring_.count > 0 ? ring_.pop() : nullptr;
  if (!event) {
    sip_core_log().log_warning(TAG, u"=====> NULL object dequeued");
  } else {
    HAL_LOG_IF(HAL_TRACE_GENERAL,
               sip_core_log().log(TAG, u"=====> Dequeue (i:%d c:%d h:%d t:%d) event %S call-id '%S'", queued,
                                  ring_.count, ring_.head, ring_.tail, event_kind_name(event->get_kind()),
                                  text(event->get_transaction_id().GetCallId())));
  }
  return event;
}

// Takes events in ring order with no regard to Call-ID, so two readers may work on one call at the
// same time; ReadOrderedEvent prevents that.
sip_stack_event_t* SIPStack::ReadEvent() {
  eventSemaphore_.wait();
  return TakeEvent();
}

bool SIPStack::TryReadEvent(sip_stack_event_t*& event, uint32_t timeout_ms) {
  event = nullptr;
  // False means the time ran out and nothing was taken. True means a unit was consumed, and event
  // may still be null.
  if (!eventSemaphore_.wait(timeout_ms)) return false;
  event = TakeEvent();
  return true;
}

// Hands out at most one event per Call-ID at a time. With A1, A2, B1 in the ring, the first reader
// gets A1; the second takes A2, parks it because A is claimed, and goes on to B1. After each event
// with a Call-ID the reader must call FinishCallId and work off what it returns until it gets
// null, or later events of that call stay parked.
sip_stack_event_t* SIPStack::ReadOrderedEvent() {
  for (;;) {
    // Waits without ringLock_, which is taken anew in each round; otherwise no event could be
    // pushed during the wait.
    eventSemaphore_.wait();
    // Taken and claimed under one hold of the lock, so two readers cannot
    // swap two events of one Call-ID between the take and the claim.
    std::lock_guard<std::mutex> guard(ringLock_);
    sip_stack_event_t* event = TakeEventLocked();
    if (event == nullptr) return nullptr;
    const PString& call_id = event->get_transaction_id().GetCallId();
    // Without a Call-ID there is nothing to keep in order, so the event is not claimed and needs
    // no FinishCallId.
    if (call_id.IsEmpty()) return event;
    // The map entry itself is the claim: a fresh one means that no other reader works on this
    // Call-ID, and its empty list is where later events are parked.
    auto [held, fresh] = heldCallIds_.try_emplace(call_id.str());
    if (fresh) return event;
    // Still queued work: it counts in the backlog until it is handed out.
    held->second.push_back(event);
    // Restores the count TakeEventLocked took off. The semaphore unit is spent and not posted
    // again, so no reader is woken for this event; only FinishCallId hands it out.
    queued_.fetch_add(1, std::memory_order_relaxed);
  }
}

sip_stack_event_t* SIPStack::FinishCallId(const std::string& call_id) {
  std::lock_guard<std::mutex> guard(ringLock_);
  auto held = heldCallIds_.find(call_id);
  if (held == heldCallIds_.end()) return nullptr;
  // The claim is released only when nothing is parked. Test and erase happen under the lock
  // ReadOrderedEvent uses, so no event can be parked in an entry that is being erased.
  if (held->second.empty()) {
    heldCallIds_.erase(held);
    return nullptr;
  }
  // The entry stays in the map, so the Call-ID remains claimed by the caller, who now owns this
  // next event.
  sip_stack_event_t* next = held->second.front();
  held->second.pop_front();
  queued_.fetch_sub(1, std::memory_order_relaxed);
  return next;
}

int32_t SIPStack::GetQueuedEventCount() {
  std::lock_guard<std::mutex> guard(ringLock_);
  // Counts the ring alone; events parked by Call-ID are missing here but are part of the backlog
  // figure.
  return ring_.count;
}

int32_t SIPStack::GetRingCapacity() {
  std::lock_guard<std::mutex> guard(ringLock_);
  return ring_.capacity;
}

// --------------------------------------------------------------- sending

void SIPStack::SendRaw(const SIPMessage& message) {
  if (IsTerminating() || !transportManager_) return;
  transportManager_->send_message(message);
}

// The transport manager only reads the message, so it is sent as it stands.
void SIPStack::send_message_to_transport(const SIPMessage& message, SIPTransaction& transaction) {
  send_to_transport(message, nullptr, transaction);
}

void SIPStack::send_text_to_transport(const SIPMessage& message, const PString& printed, SIPTransaction& transaction) {
  send_to_transport(message, &printed, transaction);
}

void SIPStack::send_to_transport(const SIPMessage& message, const PString* printed, SIPTransaction& transaction) {
  if (IsTerminating()) return;
  HAL_LOG_IF(HAL_TRACE_GENERAL,
             sip_core_log().log(TAG, u"call-id '%S' --> push message '%S' to transport queue : address'%S:%u' trn-id:%S",
                                text(message.GetCallId()), text(message.GetStartLineText()),
                                dotted(message.GetRemoteAddress()).c_str(),
                                static_cast<unsigned>(message.GetRemotePort()),
                                text(transaction.GetTransactionId().AsString())));
  // Tested again before TakeGivenMessage, so that a transaction does not give up its message for a
  // send that will not happen.
  if (IsTerminating() || !transportManager_) return;
  // A message the transaction gives up goes into the sent event as it is,
  // when the send reports on this thread.
  t_given_sent = transaction.TakeGivenMessage(message);
  transportManager_->send_message(message, printed);
  // Cleared in case the send did not report on this thread. A pointer left behind could match a
  // later message at the same address and have its contents moved out.
  t_given_sent = nullptr;
}

void SIPStack::send_stateless_response(const SIPMessage& response) { SendRaw(response); }

void SIPStack::capture_transport(const SIPMessage& message) {
  if (!transportManager_) return;
  transportManager_->capture_transport(message.GetLocalAddress(), message.GetLocalPort(),
                                       message.GetRemoteAddress(), message.GetRemotePort(),
                                       static_cast<sip_transport_type_t>(message.GetTransportType()));
}

void SIPStack::release_transport(const SIPMessage& message) {
  if (!transportManager_) return;
  // Passes the same five values as capture_transport, so the message's addresses, ports and
  // transport type must be the same at both calls for the two to name one connection.
  transportManager_->release_transport(message.GetLocalAddress(), message.GetLocalPort(),
                                       message.GetRemoteAddress(), message.GetRemotePort(),
                                       static_cast<sip_transport_type_t>(message.GetTransportType()));
}

void SIPStack::capture_transport_by_address(in_addr local_address, unsigned short local_port, in_addr remote_address,
                                            unsigned short remote_port, sip_transport_type_t type) {
  if (transportManager_)
    transportManager_->capture_transport(local_address, local_port, remote_address, remote_port, type);
}

void SIPStack::release_transport_by_address(in_addr local_address, unsigned short local_port, in_addr remote_address,
                                            unsigned short remote_port, sip_transport_type_t type) {
  if (transportManager_)
    transportManager_->release_transport(local_address, local_port, remote_address, remote_port, type);
}

// ------------------------------------------------------------------ bans

void SIPStack::ban(const char* value) {
  if (is_empty(value)) return;
  // The prefix is matched in any letter case and cut off: "UA:scan" bans user agents starting with
  // "scan", while a value without it is read as an address.
  if (::strncasecmp(value, UA_PREFIX, 3) == 0) {
    ban_user_agent(value + 3);
    return;
  }
  in_addr address = net_parse(value);
  if (address.s_addr == INADDR_NONE) {
    HAL_LOG_IF(HAL_TRACE_GENERAL,
               sip_core_log().log(TAG, u"ADDRESS %S IS NOT VALID ADDRESS -- NOT BANNED!", value));
    return;
  }
  ban_address(address);
}

void SIPStack::unban(const char* value) {
  if (is_empty(value)) return;
  if (::strncasecmp(value, UA_PREFIX, 3) == 0) {
    unban_user_agent(value + 3);
    return;
  }
  in_addr address = net_parse(value);
  if (address.s_addr == INADDR_NONE) {
    HAL_LOG_IF(HAL_TRACE_GENERAL,
               sip_core_log().log(TAG, u"ADDRESS %S IS NOT VALID ADDRESS -- NOT UNBANNED!", value));
    return;
  }
  unban_address(address);
}

void SIPStack::ban_address(in_addr address) {
  std::lock_guard<std::mutex> guard(banLock_);
  bool present = find_address(bannedAddresses_, address) >= 0;
  if (!present) bannedAddresses_.append(address);
  HAL_LOG_IF(HAL_TRACE_GENERAL, sip_core_log().log(TAG, u"ADDRESS %S %S!", dotted(address).c_str(),
                                                   present ? "ALREADY BANNED" : "BANNED"));
}

void SIPStack::unban_address(in_addr address) {
  std::lock_guard<std::mutex> guard(banLock_);
  int32_t index = find_address(bannedAddresses_, address);
  // A single removal is enough, because ban_address does not add an address twice.
  if (index >= 0) bannedAddresses_.remove(index);
  HAL_LOG_IF(HAL_TRACE_GENERAL, sip_core_log().log(TAG, u"ADDRESS %S %S!", dotted(address).c_str(),
                                                   index >= 0 ? "UNBANNED" : "NOT FOUND -- IT IS NOT BANNED!"));
}

void SIPStack::ban_user_agent(const char* prefix) {
  // An empty prefix, as from a bare "ua:", must not reach the list: a comparison over zero
  // characters always matches, so it would ban each user agent.
  if (is_empty(prefix)) return;
  std::lock_guard<std::mutex> guard(banLock_);
  bool added = add_text(bannedAgents_, prefix);
  HAL_LOG_IF(HAL_TRACE_GENERAL,
             sip_core_log().log(TAG, u"USER-AGENT '%S' %S!", prefix, added ? "BANNED" : "ALREADY BANNED"));
}

void SIPStack::unban_user_agent(const char* prefix) {
  if (is_empty(prefix)) return;
  std::lock_guard<std::mutex> guard(banLock_);
  // Looks for the whole entry, not for a prefix of it: unbanning "sca" leaves an entry "scan" in
  // place.
  int32_t index = find_text(bannedAgents_, prefix);
  if (index >= 0) {
    // The text is freed before its slot is removed, as the list holds the only pointer to it.
    hal_free_text(bannedAgents_[index]);
    bannedAgents_.remove(index);
  }
  HAL_LOG_IF(HAL_TRACE_GENERAL, sip_core_log().log(TAG, u"USER-AGENT '%S' %S!", prefix,
                                                   index >= 0 ? "UNBANNED" : "NOT FOUND -- IT IS NOT BANNED!"));
}

bool SIPStack::is_address_banned(in_addr address) {
  std::lock_guard<std::mutex> guard(banLock_);
  return find_address(bannedAddresses_, address) >= 0;
}

bool SIPStack::is_user_agent_banned(const char* user_agent) {
  // A message without a user agent cannot match a prefix and counts as not banned.
  if (user_agent == nullptr) return false;
  std::lock_guard<std::mutex> guard(banLock_);
  for (int32_t i = 0; i < bannedAgents_.count; ++i) {
    const char* prefix = bannedAgents_[i];
    // Compares over the length of the entry, ignoring case: the entry "scan" matches "Scanner/1.0"
    // but not "MyScanner".
    if (::strncasecmp(user_agent, prefix, std::strlen(prefix)) == 0) return true;
  }
  return false;
}

int32_t SIPStack::get_banned_address_count() {
  std::lock_guard<std::mutex> guard(banLock_);
  return bannedAddresses_.count;
}

int32_t SIPStack::get_banned_user_agent_count() {
  std::lock_guard<std::mutex> guard(banLock_);
  return bannedAgents_.count;
}

// -------------------------------------------------------- REGISTER filter

bool SIPStack::add_text(array_t<char*>& list, const char* value) {
  // The caller holds the lock of the list. The linear search ignores case, so "Scan" is not added
  // beside "scan".
  if (find_text(list, value) >= 0) return false;
  list.append(hal_strdup(value));
  return true;
}

bool SIPStack::add_text(array_t<char*>& list, std::unordered_set<std::string>& keys, const char* value) {
  // The key set decides about duplicates and the list keeps the text as it was given. Both must
  // grow together, since filter_account looks at the list counts and at the keys.
  if (!keys.insert(lower_key(value)).second) return false;
  list.append(hal_strdup(value));
  return true;
}

void SIPStack::add_filter_domain(const char* domain) {
  if (is_empty(domain)) return;
  std::lock_guard<std::mutex> guard(filterLock_);
  bool added = add_text(allowedDomains_, allowedDomainKeys_, domain);
  HAL_LOG_IF(HAL_TRACE_GENERAL,
             sip_core_log().log(TAG, u"CHECK DOMAIN '%S' %S!", domain, added ? "ADDED" : "ALREADY EXIST"));
}

void SIPStack::add_filter_user(const char* user) {
  if (is_empty(user)) return;
  std::lock_guard<std::mutex> guard(filterLock_);
  bool added = add_text(allowedUsers_, allowedUserKeys_, user);
  HAL_LOG_IF(HAL_TRACE_GENERAL,
             sip_core_log().log(TAG, u"CHECK USER '%S' %S", user, added ? "ADDED" : "ALREADY EXIST"));
}

// Returns true when the REGISTER is to be refused and false when it may pass. With domain
// example.com and user 1001 allowed, host Example.com with To user 1001 gives false; To user 1002
// gives true with RX_ERROR_USER. Some refusals leave the reason at RX_ERROR_NONE: no readable
// request URI, no user in To and From, or an empty list.
bool SIPStack::filter_account(const SIPMessage& message, sip_event_rx_error_t::rx_error_t& reason) {
  reason = sip_event_rx_error_t::RX_ERROR_NONE;
  try {
    SIPURI request_uri;
    if (!message.GetRequestURI(request_uri)) return true;
    SIPURI to_uri = message.GetToURI();
    SIPURI from_uri = message.GetFromURI();
    if (to_uri.GetUser().IsEmpty() && from_uri.GetUser().IsEmpty()) return true;

    std::lock_guard<std::mutex> guard(filterLock_);
    // Both lists must have entries before a request can pass; while either is empty each REGISTER
    // is refused.
    if (allowedDomains_.count == 0 || allowedUsers_.count == 0) return true;
    // The domain is checked against the host of the request URI, not against To or From. Keys are
    // stored in lower case, so the host is lowered too.
    if (allowedDomainKeys_.count(lower_key(text(request_uri.GetHost()))) == 0) {
      reason = sip_event_rx_error_t::RX_ERROR_DOMAIN;
      return true;
    }
    // The To user decides; From stands in only when To has no user.
    const PString& user = to_uri.GetUser().IsEmpty() ? from_uri.GetUser() : to_uri.GetUser();
    // Set ahead of the test so that the refusing return carries it; it goes back to RX_ERROR_NONE
    // once the user is found.
    reason = sip_event_rx_error_t::RX_ERROR_USER;
    if (user.IsEmpty() || allowedUserKeys_.count(lower_key(text(user))) == 0) return true;
    reason = sip_event_rx_error_t::RX_ERROR_NONE;
    return false;
  } catch (const Exception& e) {
    sip_core_log().log_error(TAG, u"Filter Account failed with exception %s", e.text());
    Exception::Notify(SOURCE_FILE, "bool SIPStack::filter_account(const SIPMessage&, rx_error_t&)", e);
    // A message that cannot be evaluated is refused, not let through.
    return true;
  }
}

// ------------------------------------------------ transaction overrides

void SIPStack::OnReceivedMessage(const SIPMessage& message, SIPTransaction& transaction) {
  if (IsTerminating()) return;
  // Logged before the message may be moved from: a given message lends its contents to the event,
  // and its texts cannot be relied on afterwards.
  HAL_LOG_IF(HAL_TRACE_GENERAL, sip_core_log().log(TAG, u"call-id: %S --> enqueue income message %S",
                                                   text(message.GetCallId()), text(message.GetStartLineText())));
  // A message the transaction gives up goes into the event as it is.
  SIPMessage* given = transaction.TakeGivenMessage(message);
  SIPMessage copy = given ? std::move(*given) : SIPMessage(message);
  const char* manager = transaction.GetManagerName();
  // The manager name goes on the event's own message, as the one passed in is const.
  if (!is_empty(manager)) copy.SetManagerName(PString(manager));
  PushEvent(new sip_event_message_t(std::move(copy), transaction.GetTransactionId()));
}

void SIPStack::OnDNSFailOver(const SIPMessage& message, SIPTransaction& transaction) {
  if (IsTerminating()) return;
  PushEvent(new sip_event_dns_failover_t(message, transaction.GetTransactionId()));
}

void SIPStack::OnTimerExpire(SIP_TIMER_TYPE type, SIPTransaction& transaction) {
  if (IsTerminating()) return;
  // The event carries the transaction's id and not a reference, so the transaction may end before
  // a worker takes the event.
  PushEvent(new sip_event_timer_expires_t(type, transaction.GetTransactionId()));
}

void SIPStack::OnUnknownTransaction(const SIPMessage& message, int from_network) {
  // Messages that did not come from the network raise no event.
  if (IsTerminating() || !from_network) return;
  PushEvent(new sip_event_unknown_transaction_t(message, TransactionId(message), true));
}

// ------------------------------------------------ transport-manager handler

void SIPStack::sip_transport_man_packet_arrival(sip_transport_manager_t*, SIPMessage* message) {
  HAL_LOG_IF(HAL_TRACE_EVENT, sip_core_log().log_event(TAG, u"sip_transport_man_packet_arrival"));
  if (!message) return;
  if (IsTerminating()) {
    // The message belongs to this callback from the start, so a dropped one has to be deleted
    // here.
    delete message;
    return;
  }
  // A transaction that takes the message keeps it; otherwise it is freed here.
  // No stack lock: the ring has its own and the transaction manager orders
  // finds and creations under its pool lock, so arrivals on several packet
  // threads do not wait on each other here.
  std::unique_ptr<SIPMessage> owned(message);
  TransactionId id;
  // Done before the lookup, so the transaction and the events made from this message see the
  // stamped Via. Responses are left as they are.
  if (owned->IsRequest()) owned->StampTopVia();
  HAL_LOG_IF(HAL_TRACE_ARRIVAL, sip_core_log().log(TAG, u"SIP Message arrival -- pass to transaction manager"));
  FindTransactionAndAddEvent(owned, id, 1);
}

void SIPStack::sip_transport_man_packet_sent(sip_transport_manager_t*, const SIPMessage* message) {
  if (IsTerminating() || !message) return;
  // Built before the event, because the message's contents may be moved out below.
  TransactionId id(*message);
  HAL_LOG_IF(HAL_TRACE_GENERAL, sip_core_log().log(TAG, u"SIP Packet sent %S : %S",
                                                   text(message->GetStartLineText()), text(id.AsString())));
  if (message->IsMethod("ACK"))
    HAL_LOG_IF(HAL_TRACE_GENERAL,
               sip_core_log().log(TAG, u"PACKET SENT\r\nmessage  : %S\r\nsip event:%S\r\ntrans_id :%S",
                                  text(message->GetCallId()), text(id.GetCallId()), text(id.AsString())));
  // Only the very object announced by send_to_transport may be moved from; another message
  // reported during that send, or a send from another thread, is copied.
  SIPMessage* given = t_given_sent == message ? t_given_sent : nullptr;
  // Cleared before use, so a second report within the same send copies the message and does not
  // move it twice.
  t_given_sent = nullptr;
  PushEvent(given ? new sip_event_tx_t(std::move(*given), id) : new sip_event_tx_t(*message, id));
}

void SIPStack::sip_transport_man_send_error(sip_transport_manager_t*, const SIPMessage* message, int error) {
  if (IsTerminating() || !message) return;
  critical_guard_t guard(stackLock_, "SIPStack::sip_transport_man_send_error");
  // Pushed while stackLock_ is held, so the lock order is stackLock_ before ringLock_. The event
  // gets its own copy, as the message stays with the transport.
  PushEvent(new sip_event_tx_error_t(*message, TransactionId(*message), error));
}

void SIPStack::sip_transport_man_connection_closed(sip_transport_manager_t*, sip_transport_type_t type,
                                                   in_addr local_address, unsigned short local_port,
                                                   in_addr remote_address, unsigned short remote_port) {
  // There is no test for terminating here: the registrar hears of closed connections during
  // shutdown too. The call is made directly, not through the event ring.
  if (owner_ == nullptr) return;
  owner_->GetRegistrar().connection_closed(type, local_address, local_port, remote_address, remote_port);
}

bool SIPStack::sip_transport_man_accept_message(sip_transport_manager_t*, in_addr remote_address,
                                                unsigned short remote_port, SIPMessage* message) {
  if (IsTerminating() || !IsAccepting() || !message) return false;
  // Only REGISTER requests go through the account filter; other requests and all responses are
  // accepted at this point.
  if (!message->IsRequest() || !message->IsMethod("REGISTER")) return true;
  sip_event_rx_error_t::rx_error_t reason = sip_event_rx_error_t::RX_ERROR_NONE;
  // The filter answers true for refuse, the opposite of this function, so its false becomes an
  // accept.
  if (!filter_account(*message, reason)) return true;
  // Workers learn of the refusal through an event holding the message, the sender's address and
  // port, and the reason. The message is not deleted here.
  PushEvent(new sip_event_rx_error_t(*message, remote_address, remote_port, reason));
  sip_core_log().log_warning_limited(TAG, u"call-id %S --> FOUND INVALID REGISTER REQUEST", text(message->GetCallId()));
  return false;
}

bool SIPStack::sip_transport_man_is_address_banned(sip_transport_manager_t*, in_addr remote_address) {
  // During shutdown each address is reported as banned, whatever the list says; the user agent
  // query below does the same.
  return IsTerminating() || is_address_banned(remote_address);
}

bool SIPStack::sip_transport_man_is_user_agent_banned(sip_transport_manager_t*, const char* user_agent) {
  return IsTerminating() || is_user_agent_banned(user_agent);
}
