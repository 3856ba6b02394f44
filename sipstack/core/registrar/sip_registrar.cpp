/*
 * Routes REGISTER requests to per-user accounts and sends their answers. A request passes cheap
 * checks first (started, To and From, lockout, Expires), then goes to the account of the To user,
 * which checks the digest and answers through send_response. Except in update_account, accounts
 * work on a reference with lock_ released. Wrong digest answers come back through
 * note_failed_answer, whose counters decide the lockout test of later requests. The timer set by
 * start posts the sweep that removes expired registrations and old counters. Accounts must be
 * configured before load_database, which passes over records of unknown users.
 */
#include "sip_registrar.h"

#include <cstring>
#include <string>
#include <utility>

#include "hal_net.h"
#include "hal_text.h"
#include "hal_trace.h"
#include "hal_xml.h"
#include "sip_message.h"
#include "sip_registrar_session.h"
#include "sip_stack.h"
#include "sip_stack_event.h"
#include "sip_transaction_id.h"
#include "sip_user_agent.h"
#include "sip_via.h"
#include "stack_logs.h"

namespace {

constexpr const char16_t* kTag = u"reg-man";
constexpr int kSweepTimer = 0;

const char* printable_user(const char* user) { return user != nullptr ? user : "(null)"; }
const char* printable_domain(const char* domain) {
  return domain != nullptr && domain[0] != '\0' ? domain : "localhost";
}
bool is_empty(const char* text) { return text == nullptr || text[0] == '\0'; }

// A message without a status line gives an empty phrase, so the trace in send_response needs no
// check of its own.
PString reason_phrase(const SIPMessage& response) {
  const StatusLine* line = response.GetStartLineRef().GetStatusLine();
  return line != nullptr ? line->GetReason() : PString();
}

// Holds a reference on an account for a scope.
class account_ref_t {
 public:
  // Takes over the reference that acquire_account returned and adds none. Null is allowed and
  // makes the object false, so a failed lookup needs no release. Copying is deleted because two
  // copies would release one reference twice.
  explicit account_ref_t(sip_registrar_account_t* account) : account_(account) {}
  ~account_ref_t() {
    if (account_ != nullptr) account_->release();
  }
  account_ref_t(const account_ref_t&) = delete;
  account_ref_t& operator=(const account_ref_t&) = delete;
  sip_registrar_account_t* operator->() const { return account_; }
  explicit operator bool() const { return account_ != nullptr; }

 private:
  sip_registrar_account_t* account_;
};

}  // namespace

sip_registrar_t::sip_registrar_t(SIPUserAgent* owner) : owner_(owner) {}

sip_registrar_t::~sip_registrar_t() {
  // The order matters: the timer ends first, then cancel drops a sweep that is already posted. The
  // other way round, timer_elapsed_event could post a new sweep after cancel had run.
  stop();
  // No sweep may run on a registrar being destroyed.
  hal::timer_t::stop_all_timers(this);
  g_async_caller.cancel(this);
  critical_guard_t guard(lock_, "sip_registrar_t::~sip_registrar_t");
  sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"destroying registrar...");
  // The map and the array hold the same pointers but share one reference per account, so the
  // release runs over the array alone.
  byUser_.clear();
  for (int32_t i = 0; i < accounts_.count; ++i) accounts_.data[i]->release();
  accounts_.set_size(0);
  sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"registrar destroyed");
}

void sip_registrar_t::setup(sip_registrar_serializer_t* serializer) {
  critical_guard_t guard(lock_, "sip_registrar_t::setup");
  sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"setup registrar");
  // The serializer stays the caller's object and is not deleted here. Null is accepted:
  // save_record then does nothing and is_public_address gives false.
  serializer_.store(serializer, std::memory_order_release);
  sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"setup done");
}

void sip_registrar_t::start() {
  sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"starting registrar...");
  {
    critical_guard_t guard(lock_, "sip_registrar_t::start");
    // Set before the timer starts, because a sweep that finds the flag false returns without work.
    started_.store(true, std::memory_order_release);
  }
  hal::timer_t::set_timer(this, kSweepTimer, SIP_REGISTRAR_SWEEP_PERIOD_MS, true);
  sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"registrar started");
}

void sip_registrar_t::stop() {
  sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"stopping registrar...");
  // A sweep posted before this can still arrive later; it finds started_ false and returns.
  // Accounts and their registrations stay in the table, and the periodic expiry rests until start
  // runs again.
  hal::timer_t::stop_timer(this, kSweepTimer);
  {
    critical_guard_t guard(lock_, "sip_registrar_t::stop");
    started_.store(false, std::memory_order_release);
  }
  sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"registrar stopped");
}

bool sip_registrar_t::is_started() const { return started_.load(std::memory_order_acquire); }

// Searches by string_view, which the map's std::equal_to<> allows without building a std::string.
// The pointer returned carries no reference, so it holds good only while lock_ is held.
sip_registrar_account_t* sip_registrar_t::find_account(const char* user) const {
  if (is_empty(user)) return nullptr;
  auto found = byUser_.find(std::string_view(user));
  return found != byUser_.end() ? found->second : nullptr;
}

sip_registrar_account_t* sip_registrar_t::acquire_account(const char* user) {
  critical_guard_t guard(lock_, "sip_registrar_t::acquire_account");
  sip_registrar_account_t* account = find_account(user);
  if (account == nullptr) return nullptr;
  // Taken before the guard ends. Otherwise remove_account on another thread could release the last
  // reference between the lookup and the caller's first use.
  account->add_ref();
  return account;
}

int sip_registrar_t::get_account_count() {
  critical_guard_t guard(lock_, "sip_registrar_t::get_account_count");
  return accounts_.count;
}

bool sip_registrar_t::update_account(sip_registrar_event_handler_t* handler, const char* user,
                                     const char* authentication_name, const char* password, const char* domain) {
  critical_guard_t guard(lock_, "sip_registrar_t::update_account");
  sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"updating account %S@%S...", printable_user(user),
                       printable_domain(domain));
  if (is_empty(user)) {
    sip_core_log().log_warning(kTag, u"invalid account username! not updated!");
    return true;
  }
  // The handler argument counts for a new account only; an existing one keeps the handler it was
  // made with. Both branches run setup under lock_, and changed credentials there end sessions and
  // raise their events while this lock and the account's are held, so a handler must not wait for
  // a thread that needs either.
  sip_registrar_account_t* existing = find_account(user);
  if (existing == nullptr) {
    auto* account = new sip_registrar_account_t(this, handler);
    account->setup(user, authentication_name, password, domain);
    // setup has to come first, because the key is copied from get_user(), which is empty until
    // then. The reference the account was created with belongs to the table; remove_account or the
    // destructor releases it.
    byUser_.emplace(account->get_user(), account);
    accounts_.append(account);
    sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"new account added");
  } else {
    sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"existing account updating");
    existing->setup(user, authentication_name, password, domain);
  }
  sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"account updated");
  return true;
}

void sip_registrar_t::remove_account(const char* user, const char* domain) {
  sip_registrar_account_t* removed = nullptr;
  {
    critical_guard_t guard(lock_, "sip_registrar_t::remove_account");
    sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"removing account %S@%S...", printable_user(user),
                         printable_domain(domain));
    if (is_empty(user)) sip_core_log().log_warning(kTag, u"invalid account username! not removed!");
    // An empty name gives null as well, so the warning above is followed by the normal not-found
    // exit. The domain serves the trace alone and takes no part in the search.
    removed = find_account(user);
    if (removed == nullptr) {
      sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"account not found!");
      return;
    }
    byUser_.erase(byUser_.find(std::string_view(removed->get_user())));
    // The search needs no end test: update_account adds to the map and the array together, and
    // this method removes from both under the same lock, so an account found in the map is in the
    // array too.
    int32_t index = 0;
    while (accounts_.data[index] != removed) ++index;
    accounts_.remove(index);
    if (accounts_.count == 0) accounts_.set_size(0);
  }
  // Outside the registrar lock: detaching waits for a request the account
  // may be processing, which must not hold up the other accounts.
  removed->detach();
  // Drops the table's reference. The account is deleted here unless a worker still holds a
  // reference, in which case the last release deletes it.
  removed->release();
  sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"account removed");
}

// The single-account operations hold a reference rather than the registrar
// lock while the account works, so that an account busy with a request
// holds up nobody else.

void sip_registrar_t::enable_account(const char* user, const char* domain) {
  sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"enabling account %S@%S...", printable_user(user),
                       printable_domain(domain));
  if (is_empty(user)) sip_core_log().log_warning(kTag, u"invalid account username! not enabled!");
  account_ref_t account(acquire_account(user));
  if (!account) {
    sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"account not found!");
    return;
  }
  account->set_enabled(true);
  sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"account enabled");
}

void sip_registrar_t::disable_account(const char* user, const char* domain) {
  sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"disabling account %S@%S...", printable_user(user),
                       printable_domain(domain));
  account_ref_t account(acquire_account(user));
  if (!account) {
    sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"account not found!");
    return;
  }
  account->set_enabled(false);
  sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"account disabled");
}

bool sip_registrar_t::check_contact(sip_registrar_contact_info_t& info, const char* user, const char* domain) {
  sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"checking account %S@%S contact for %S:%u", printable_user(user),
                       printable_domain(domain), net_t::address_string(info.address).c_str(),
                       static_cast<unsigned>(info.port));
  // The address and port in info pick the session and its contact. An unknown user gives false,
  // the same as a contact that does not match.
  account_ref_t account(acquire_account(user));
  return account && account->check_contact(info);
}

int sip_registrar_t::get_contacts(array_t<sip_registrar_contact_info_t>& out, const char* user, const char* domain) {
  sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"retrieving account %S@%S contacts...", printable_user(user),
                       printable_domain(domain));
  account_ref_t account(acquire_account(user));
  if (!account) {
    sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"account not found!");
    // Here out keeps what it held, so a caller goes by the returned count. An account that is
    // found clears the array before filling it.
    return 0;
  }
  const int count = account->get_contacts(out);
  sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"account have %d contacts", count);
  return count;
}

// Takes a snapshot so that callers can work without lock_. The caller must release each entry. An
// account added afterwards is missed until the next pass; one removed meanwhile is still visited,
// but it is detached and raises no events.
void sip_registrar_t::acquire_all(array_t<sip_registrar_account_t*>& out) {
  critical_guard_t guard(lock_, "sip_registrar_t::acquire_all");
  for (int32_t i = 0; i < accounts_.count; ++i) {
    accounts_.data[i]->add_ref();
    out.append(accounts_.data[i]);
  }
}

void sip_registrar_t::process_register(sip_stack_event_t* event) {
  // The kind is tested before the cast, which is valid for a message event only.
  if (event == nullptr || event->get_kind() != SIP_STACK_EVENT_MESSAGE) return;
  process_register(static_cast<sip_event_message_t*>(event)->get_message());
}

void sip_registrar_t::process_register(const SIPMessage& request) {
  // A request dropped here gets no answer at all, so the phone sees silence and not a refusal.
  if (!is_started()) {
    sip_core_log().trace(HAL_TRACE_GENERAL, kTag,
                         u"process incoming REGISTER request : packet dropped becouse service not started");
    return;
  }
  To to;
  From from;
  const bool has_to = request.GetTo(to);
  const bool has_from = request.GetFrom(from);
  sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"process incoming REGISTER request to:%S",
                       has_to ? static_cast<const char*>(to.GetURI().AsString()) : "");
  if (!has_to || !has_from) {
    send_error_response(request, 400);
    return;
  }
  // The To user names the account to change, and From must carry the same user: To 100 with From
  // 200 ends in 403.
  const PString user = to.GetURI().GetUser();
  // A phone registers itself only.
  if (user != from.GetURI().GetUser()) {
    send_error_response(request, 403);
    return;
  }
  // Refused before the digest is looked at, so a guesser learns nothing.
  if (is_locked_out(request.GetRemoteAddress(), user, hal_time_seconds())) {
    sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"REGISTER for %S from %S refused: too many failed answers",
                         static_cast<const char*>(user), net_t::address_string(request.GetRemoteAddress()).c_str());
    send_error_response(request, 403);
    return;
  }
  // A malformed Expires is neither a registration nor an un-registration.
  int32_t expires = -1;
  if (!sip_registrar_expires_header(request, expires)) {
    send_error_response(request, 400);
    return;
  }
  // The reference keeps the account alive while a host thread removes it.
  account_ref_t account(acquire_account(user));
  // Unknown and disabled accounts get the same 404. The flag can still change before the account
  // takes its own lock, so the account tests it again there.
  if (!account || !account->is_enabled()) {
    send_error_response(request, 404);
    return;
  }
  // False means the account has sent nothing, so the 400 here is the one answer. True covers a
  // request already answered and an outdated CSeq dropped on purpose; a response from here would
  // then be one too many.
  if (!account->process_register(request)) {
    send_error_response(request, 400);
    return;
  }
  sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"request handled");
}

void sip_registrar_t::connection_closed(sip_transport_type_t type, in_addr local_address, unsigned short local_port,
                                        in_addr remote_address, unsigned short remote_port) {
  array_t<sip_registrar_account_t*> accounts;
  // A connection is not tied to a user here, so every account compares its own sessions with the
  // closed one.
  acquire_all(accounts);
  for (int32_t i = 0; i < accounts.count; ++i) {
    accounts.data[i]->connection_closed(type, local_address, local_port, remote_address, remote_port);
    accounts.data[i]->release();
  }
}

void sip_registrar_t::load_database(xml_reader_t& reader) {
  sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"loading registrar database...");
  const int64_t now = hal_time_seconds();
  while (reader.read()) {
    if (reader.is_end_element("reg")) break;
    if (!reader.is_start_element("sess")) continue;
    const char* acc = reader.get_attribute_utf8("acc");
    if (is_empty(acc)) continue;
    const std::string user(acc);
    sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"read account %S...", user.c_str());
    account_ref_t account(acquire_account(user.c_str()));
    // The reader still stands on the "sess" element, and read_session takes its attributes from
    // there. Records of users without an account are passed over.
    if (account) account->read_session(reader, now);
  }
  sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"registrar database loaded");
}

void sip_registrar_t::set_records_enabled(bool enabled) {
  records_enabled_.store(enabled, std::memory_order_release);
}

bool sip_registrar_t::records_enabled() const { return records_enabled_.load(std::memory_order_acquire); }

void sip_registrar_t::send_response(SIPMessage& response) {
  SIPHeader server;
  // A Server header that is already set is kept, and a request gets none.
  if (!response.IsRequest() && !response.GetServer(server))
    response.SetServer(SIPHeader("Server", PString(owner_ != nullptr ? owner_->GetUserAgentName() : "")));
  in_addr address = response.GetRemoteAddress();
  uint16_t port = response.GetRemotePort();
  const int32_t transport = response.GetTransportType();
  if (transport == SIP_TRANSPORT_UDP) {
    // With rport (RFC 3581; the stack stamps it on every request it
    // receives) the answer goes back where the request came from, which is
    // what reaches a phone behind NAT. Without it, a numeric sent-by naming
    // the source gives the port; a name from the network is never looked
    // up, and counts as not matching the source.
    const Via* via = response.GetViaAt(0);
    // Example: a request came from port 40000 without rport. If its sent-by is the numeric source
    // address without a port, the answer goes to 5060; with port 5070 there, to 5070. If the
    // sent-by is a name or another address, 40000 stands.
    if (via != nullptr && via->GetRPort() == 0) {
      const in_addr sent_by = net_parse(via->GetHost());
      if (sent_by.s_addr != INADDR_NONE && sent_by.s_addr == address.s_addr)
        port = via->GetPort() != 0 ? via->GetPort() : 5060;
    }
    response.SetRemoteAddress(address, port, transport);
  }
  sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"send response %d %S to %S:%u",
                       static_cast<int>(response.GetStatusCode()),
                       static_cast<const char*>(reason_phrase(response)),
                       net_t::address_string(address).c_str(), static_cast<unsigned>(port));
  deliver_response(response);
}

void sip_registrar_t::deliver_response(SIPMessage& response) {
  if (owner_ == nullptr) return;
  TransactionId id;
  // The move hands the content over, so the response must not be read after this. That is why
  // send_response writes its trace before calling here.
  owner_->SendMessage(std::move(response), id);
}

void sip_registrar_t::send_error_response(const SIPMessage& request, int code) {
  SIPMessage response;
  request.CreateResponse(response, static_cast<unsigned short>(code));
  send_response(response);
}

void sip_registrar_t::set_settings(const sip_registrar_settings_t& settings) {
  critical_guard_t guard(guard_lock_, "sip_registrar_t::set_settings");
  settings_ = settings;
  // A zero would switch the counting off in odd ways: a window of 0 restarts the count at each
  // failure, so a limit of 10 is not reached; a lockout of 0 ends in the second it starts; a
  // max_tracked of 0 leaves no entry to count in.
  if (settings_.max_failures == 0) settings_.max_failures = 1;
  if (settings_.failure_window == 0) settings_.failure_window = 1;
  if (settings_.lockout == 0) settings_.lockout = 1;
  if (settings_.max_tracked == 0) settings_.max_tracked = 1;
}

sip_registrar_settings_t sip_registrar_t::get_settings() const {
  critical_guard_t guard(guard_lock_, "sip_registrar_t::get_settings");
  return settings_;
}

bool sip_registrar_t::is_locked_out(in_addr address, const char* user, int64_t now) {
  critical_guard_t guard(guard_lock_, "sip_registrar_t::is_locked_out");
  if (failed_addresses_.empty() && failed_users_.empty()) return false;
  const auto by_address = failed_addresses_.find(address.s_addr);
  // The end is exclusive: locked_until 1060 refuses at 1059 and lets through at 1060. One match is
  // enough, so a locked address is refused for every user and a locked user from every address.
  if (by_address != failed_addresses_.end() && by_address->second.locked_until > now) return true;
  const auto by_user = failed_users_.find(std::string_view(user != nullptr ? user : ""));
  return by_user != failed_users_.end() && by_user->second.locked_until > now;
}

bool sip_registrar_t::count_failure(failures_t& entry, int64_t now) const {
  // The window is fixed, not sliding; it opens with the first failure. With the defaults, a first
  // failure at second 1000 and the tenth at 1050 set locked_until to 1110. Had the tenth come at
  // 1060, it would have opened a new window with count 1.
  if (entry.count == 0 || now - entry.window_start >= settings_.failure_window) {
    entry.count = 0;
    entry.window_start = now;
  }
  // True only at the moment a lockout begins, so it is logged once. Failures counted during a
  // lockout, from requests that passed is_locked_out before it began, do not extend it.
  if (++entry.count < settings_.max_failures || entry.locked_until > now) return false;
  entry.count = 0;
  entry.locked_until = now + settings_.lockout;
  return true;
}

void sip_registrar_t::note_failed_answer(in_addr address, const char* user) {
  const int64_t now = hal_time_seconds();
  const std::string name(user != nullptr ? user : "");
  bool address_locked = false;
  bool user_locked = false;
  sip_registrar_settings_t settings;
  {
    critical_guard_t guard(guard_lock_, "sip_registrar_t::note_failed_answer");
    // Copied so that the warning can be written after the guard ends, with the figures that
    // applied to this failure.
    settings = settings_;
    auto by_address = failed_addresses_.find(address.s_addr);
    // When the map is full, entries already in it go on counting and only newcomers are left out.
    // The address and the user are counted apart, so one failure can start two lockouts.
    if (by_address == failed_addresses_.end() && failed_addresses_.size() < settings_.max_tracked)
      by_address = failed_addresses_.emplace(address.s_addr, failures_t{}).first;
    if (by_address != failed_addresses_.end()) address_locked = count_failure(by_address->second, now);
    auto by_user = failed_users_.find(std::string_view(name));
    if (by_user == failed_users_.end() && failed_users_.size() < settings_.max_tracked)
      by_user = failed_users_.emplace(name, failures_t{}).first;
    if (by_user != failed_users_.end()) user_locked = count_failure(by_user->second, now);
  }
  if (!address_locked && !user_locked) return;
  std::string who;
  if (address_locked) who = "from " + net_t::address_string(address);
  if (user_locked) who += (who.empty() ? "for " : " for ") + name;
  sip_core_log().log_warning(kTag, u"%u failed answers within %u s %S: REGISTER refused with 403 for %u s",
                             settings.max_failures, settings.failure_window, who.c_str(), settings.lockout);
}

void sip_registrar_t::sweep_failures(int64_t now) {
  critical_guard_t guard(guard_lock_, "sip_registrar_t::sweep_failures");
  // Both tests are needed. With a lockout of 300 s and a window of 60 s, an entry outlives its
  // window while still locked, and erasing it then would lift the lockout early.
  const auto spent = [&](const failures_t& entry) {
    return entry.locked_until <= now && now - entry.window_start >= settings_.failure_window;
  };
  std::erase_if(failed_addresses_, [&](const auto& item) { return spent(item.second); });
  std::erase_if(failed_users_, [&](const auto& item) { return spent(item.second); });
}

int sip_registrar_t::get_locked_out_addresses(array_t<in_addr>& out) {
  out.set_size(0);
  const int64_t now = hal_time_seconds();
  critical_guard_t guard(guard_lock_, "sip_registrar_t::get_locked_out_addresses");
  // Locked users are not reported, only addresses. The key is s_addr as it came, so no byte order
  // is changed. Lockouts that have ended but are not yet swept are skipped.
  for (const auto& [key, entry] : failed_addresses_) {
    if (entry.locked_until <= now) continue;
    in_addr address{};
    address.s_addr = key;
    out.append(address);
  }
  return out.count;
}

void sip_registrar_t::save_record(const char16_t* record) {
  // Read without lock_, because accounts call this while holding their own lock, and taking the
  // registrar lock then would turn the lock order round.
  if (sip_registrar_serializer_t* serializer = serializer_.load(std::memory_order_acquire))
    serializer->save_record(record);
}

bool sip_registrar_t::is_public_address(const char* host, in_addr interface_address) {
  sip_registrar_serializer_t* serializer = serializer_.load(std::memory_order_acquire);
  return serializer != nullptr && serializer->is_public_address(host, interface_address);
}

SIPStack* sip_registrar_t::get_stack() { return owner_ != nullptr ? &owner_->GetStack() : nullptr; }

// Posts the sweep and does not run it in the timer callback, since the sweep waits for account
// locks and calls handlers.
void sip_registrar_t::timer_elapsed_event(hal::timer_t*, int) { g_async_caller.call(this, 0); }

const char16_t* sip_registrar_t::async_get_name() { return u"sip-registrar"; }

void sip_registrar_t::async_handle_call(uint16_t, uintptr_t, void*) {
  // Needed because the call may have been posted before stop cleared the flag.
  if (!is_started()) return;
  const int64_t now = hal_time_seconds();
  sweep_failures(now);
  array_t<sip_registrar_account_t*> accounts;
  acquire_all(accounts);
  for (int32_t i = 0; i < accounts.count; ++i) {
    accounts.data[i]->remove_expired(now);
    accounts.data[i]->release();
  }
}
