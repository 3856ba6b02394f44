/*
 * Keeps one user registered at a registrar and serves incoming subscriptions, printing what
 * happens as REGSUB lines. The options are gathered in state_t, attach builds the managers they
 * ask for and puts them in the router, and start sends the first REGISTER. Session callbacks
 * report to two account objects; an accepted subscription queues an item that a separate thread
 * turns into a NOTIFY. Callbacks and waiting code share a flag or queue under the account's mutex.
 * stop needs an agent that still carries messages, release one whose workers are gone.
 */
#include "interop_regsub.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "hal_digest.h"
#include "hal_net.h"
#include "interop_sessions.h"
#include "sip_register_manager.h"
#include "sip_subscribe_manager.h"
#include "sip_text.h"
#include "sip_transport.h"
#include "sip_user_agent.h"

namespace {

// The pointer belongs to s and is good only while that PString lives; a temporary passed here
// lasts to the end of the full expression.
const char* text_of(const PString& s) { return static_cast<const char*>(s); }

void say(const std::string& line) {
  std::printf("REGSUB %s\n", line.c_str());
  // Standard output to a pipe is block buffered, so without the flush a program reading along
  // would see the steps late.
  std::fflush(stdout);
}

// Accepts text only when strtol consumes all of it and the value lies in low..high, both ends
// included. Empty text and "60s" are refused; a number too large for long is clamped by strtol and
// then fails the range test. out is written only on success, so a default held there survives a
// bad argument.
bool parse_number(const char* text, long low, long high, long& out) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < low || value > high) return false;
  out = value;
  return true;
}

// The account side of the register session: it only reports.
class register_account_t : public IRegisterSessionEvents {
 public:
  bool Register_RequestA1Hash(RegisterSession&, const SIPURI&, const PString&, PString&) override { return false; }
  bool Register_CheckRequest(RegisterSession&, const SIPURI&) override { return false; }
  int Register_GetAuthMode(RegisterSession&, const SIPMessage&) override { return 2; }
  void Register_Accepted(RegisterSession& session, const SIPMessage& request) override {
    say("registered cseq=" + std::to_string(request.GetCSeqNumber()) +
        " granted=" + std::to_string(session.GetGrantedInterval()));
  }
  void Register_Rejected(RegisterSession&, const SIPMessage& response) override {
    say("rejected status=" + std::to_string(response.GetStatusCode()));
  }
  void Register_Timeout(RegisterSession&) override { say("register-timeout"); }
  void Register_Unregistration(RegisterSession&, const SIPMessage& request) override {
    say("unregistered cseq=" + std::to_string(request.GetCSeqNumber()));
    std::lock_guard<std::mutex> hold(lock);
    // stop() waits for this flag. Setting it under the lock keeps the wake-up from falling between
    // the waiter's test and its sleep.
    unregistered = true;
    changed.notify_all();
  }
  void options_set_sdp_info(RegisterSession*, const SIPMessage&, SIPMessage&) override {}
  void Register_Options(RegisterSession&, const SIPMessage&) override {}
  void Register_Destroyed(RegisterSession&) override {}

  std::mutex lock;
  std::condition_variable changed;
  bool unregistered = false;
};

class register_manager_t : public RegisterSessionManager {
 public:
  explicit register_manager_t(SIPUserAgent* owner) : RegisterSessionManager(owner) {}
  // Stop runs while the object is still of this class; in the base destructor virtual calls would
  // no longer reach the overrides here.
  ~register_manager_t() override { Stop(); }
  IRegisterSessionEvents* GetSessionEvents(const SIPMessage&) override { return nullptr; }
};

class subscribe_manager_t;

// The account side of subscriptions: the mode, the stored A1 of each user,
// and a NOTIFY after every acceptance, sent from a thread of its own once
// the 200 has gone.
class subscribe_account_t : public ISubscribeSessionEvents {
 public:
  // Makes the hash from the stored plain password, with the host of the address of record as the
  // digest realm. A client hashes with the realm it was challenged with, so the two agree only
  // when that realm is the same host. An unknown user gives false and leaves ha1 untouched.
  bool Subscribe_RequestA1Hash(SubscribeSession&, const SIPURI& aor, PString& ha1) override {
    const auto found = passwords.find(text_of(aor.GetUser()));
    if (found == passwords.end()) return false;
    HASHHEX hash;
    DigestCalcHA1("MD5", found->first.c_str(), text_of(aor.GetHost()), found->second.c_str(), hash);
    ha1 = PString(hash);
    return true;
  }
  bool Subscribe_CheckRequest(SubscribeSession&, const SIPURI&) override { return true; }
  int Subscribe_GetAuthMode(SubscribeSession&, const SIPMessage&) override { return mode; }
  bool Subscribe_Accepted(SubscribeSession& session, const SIPMessage& request, SIPMessage& response) override {
    // The dialog has to exist before the item is queued below, because the sender thread builds
    // its NOTIFY from this session.
    session.InitializeDialogAsUAS(request, response);
    say("subscribed call-id=" + std::string(session.GetCallId()) + " cseq=" +
        std::to_string(request.GetCSeqNumber()) + " granted=" + std::to_string(session.GetGrantedInterval()));
    SIP_Event event;
    PString name = "presence";
    // A request whose Event header cannot be had counts as one for "presence", and the NOTIFY then
    // carries that name.
    if (request.GetEvent(event)) name = event.GetValue();
    {
      std::lock_guard<std::mutex> hold(lock);
      // The item holds the call id and not the session's address: the session may be gone by the
      // time the sender gets to it, and a lookup by id notices that.
      pending.push_back(notify_t{session.GetCallId(), text_of(name), session.GetGrantedInterval()});
    }
    changed.notify_all();
    return true;
  }
  void Subscribe_Rejected(SubscribeSession& session, const SIPMessage& message) override {
    say("subscribe-rejected call-id=" + std::string(session.GetCallId()) +
        " status=" + std::to_string(message.GetStatusCode()));
  }
  void Subscribe_Timeout(SubscribeSession& session) override {
    say("subscribe-timeout call-id=" + std::string(session.GetCallId()));
  }
  void Subscribe_Unsubscription(SubscribeSession& session, const SIPMessage& request) override {
    say("unsubscribed call-id=" + std::string(session.GetCallId()) +
        " by=" + (request.IsRequest() ? "request" : "expiry"));
  }
  void Subscribe_Notify(SubscribeSession&, const SIPMessage&) override {}
  void Subscribe_NotifyResponse(SubscribeSession& session, const SIPMessage& response) override {
    say("notify-response call-id=" + std::string(session.GetCallId()) +
        " status=" + std::to_string(response.GetStatusCode()));
  }
  void Subscribe_Destroying(SubscribeSession&) override {}

  void run(subscribe_manager_t* manager);
  // Ends the sender thread and may be called repeatedly: joinable() is false when the thread was
  // not started or has already been joined. The lock is let go before the join, since the sender
  // needs it to see done.
  void finish() {
    {
      std::lock_guard<std::mutex> hold(lock);
      done = true;
    }
    changed.notify_all();
    if (sender.joinable()) sender.join();
  }

  struct notify_t {
    std::string call_id;
    std::string event;
    int32_t granted;
  };
  int mode = 0;
  // Filled in attach() before the agent starts and only read afterwards, which is why the lookups
  // take no lock.
  std::map<std::string, std::string> passwords;
  std::mutex lock;
  std::condition_variable changed;
  std::deque<notify_t> pending;
  bool done = false;
  // Touched by the sender thread alone, so it needs no lock.
  int sent = 0;
  std::thread sender;
};

class subscribe_manager_t : public SubscribeSessionManager {
 public:
  subscribe_manager_t(SIPUserAgent* owner, subscribe_account_t* account)
      : SubscribeSessionManager(owner), account_(account) {}
  ~subscribe_manager_t() override { Stop(); }
  // Subscriptions are to users of the accounts file.
  ISubscribeSessionEvents* GetSessionEvents(const SIPMessage& request) override {
    // A null result means the user has no entry in passwords, so there is no account to report to.
    return account_->passwords.count(text_of(request.GetToURI().GetUser())) != 0 ? account_ : nullptr;
  }

 private:
  subscribe_account_t* const account_;
};

// Body of the sender thread: takes one item at a time, waits, finds the session again by call id
// and sends the NOTIFY. The lock covers only the queue, so a callback accepting another
// subscription is not held up by the pause or the sending.
void subscribe_account_t::run(subscribe_manager_t* manager) {
  for (;;) {
    notify_t item;
    {
      std::unique_lock<std::mutex> hold(lock);
      changed.wait(hold, [&] { return done || !pending.empty(); });
      // done is tested before the queue is used, so NOTIFYs still pending at shutdown are dropped.
      if (done) return;
      item = pending.front();
      pending.pop_front();
    }
    // The 200 leaves right after the acceptance; the NOTIFY follows it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    SubscribeSession* session = manager->FindSubscribeSession(item.call_id.c_str());
    SIPMessage notify;
    // A session that has ended meanwhile is skipped before the counter moves, so it uses up no
    // number.
    if (session == nullptr || !session->CreateNotify(notify)) continue;
    notify.SetEvent(SIP_Event(PString(item.event.c_str())));
    // The expiry is the interval granted at acceptance, not the time left now: a grant of 600
    // gives "active;expires=600".
    notify.SetSubscriptionState(
        SIPHeader("Subscription-State", PString(("active;expires=" + std::to_string(item.granted)).c_str())));
    notify.SetContentType("text/plain");
    // One count runs over all subscriptions, and it moves before the send: if the send of "notify
    // 2" fails, the next NOTIFY is still "notify 3".
    const int n = ++sent;
    notify.SetBody(PString(("notify " + std::to_string(n)).c_str()));
    if (session->SendNotify(notify)) say("notify-sent call-id=" + item.call_id + " n=" + std::to_string(n));
  }
}

}  // namespace

// The accounts are declared before the managers, so they are destroyed after them and outlast the
// sessions that report to them.
struct interop_regsub_t::state_t {
  // --register
  bool registering = false;
  std::string user, password, registrar;
  uint16_t registrar_port = 0;
  long expires = 3600;
  long keep_alive = 0;
  // --subscribe
  bool subscribing = false;
  int mode = 0;

  SIPUserAgent* agent = nullptr;
  in_addr address{};
  uint16_t port = 0;
  register_account_t register_account;
  subscribe_account_t subscribe_account;
  std::unique_ptr<register_manager_t> registers;
  std::unique_ptr<subscribe_manager_t> subscriptions;
  // Borrowed from registers, which made it; release() clears it before that manager goes.
  RegisterSession* session = nullptr;
};

interop_regsub_t::interop_regsub_t() : state_(std::make_unique<state_t>()) {}
interop_regsub_t::~interop_regsub_t() { release(); }

int interop_regsub_t::parse_option(int argc, char** argv) {
  if (argc < 2) return 0;
  const std::string option = argv[0];
  long number = 0;
  if (option == "--register") {
    // <user>:<password>@<address>:<port>
    const std::string value = argv[1];
    const size_t colon = value.find(':');
    const size_t at = value.rfind('@');
    const size_t port_colon = value.rfind(':');
    // port_colon < at catches a missing port: in "bob:pw@host" the last colon is the one after the
    // user. The npos tests come first because the later comparisons and substr calls rely on real
    // positions.
    if (colon == std::string::npos || at == std::string::npos || at < colon || port_colon < at ||
        !parse_number(value.c_str() + port_colon + 1, 1, 65535, number))
      return -1;
    state_->user = value.substr(0, colon);
    state_->password = value.substr(colon + 1, at - colon - 1);
    state_->registrar = value.substr(at + 1, port_colon - at - 1);
    state_->registrar_port = static_cast<uint16_t>(number);
    state_->registering = !state_->user.empty();
    return state_->registering ? 2 : -1;
  }
  if (option == "--register-expires") return parse_number(argv[1], 1, 86400, state_->expires) ? 2 : -1;
  if (option == "--keep-alive") return parse_number(argv[1], 0, 3600, state_->keep_alive) ? 2 : -1;
  if (option == "--subscribe") {
    if (!parse_number(argv[1], 0, 2, number)) return -1;
    state_->subscribing = true;
    state_->mode = static_cast<int>(number);
    return 2;
  }
  return 0;
}

// The router gets plain pointers to the managers, so routing must be over before release()
// destroys them. A side that was not asked for leaves its router slot as it was.
void interop_regsub_t::attach(SIPUserAgent& agent, session_router_t& router, in_addr address, uint16_t port,
                              const std::vector<std::pair<std::string, std::string>>& accounts) {
  state_->agent = &agent;
  state_->address = address;
  state_->port = port;
  if (state_->registering) {
    state_->registers = std::make_unique<register_manager_t>(&agent);
    router.set_register_manager(state_->registers.get());
  }
  if (state_->subscribing) {
    subscribe_account_t& account = state_->subscribe_account;
    account.mode = state_->mode;
    // A user listed twice keeps the last password.
    for (const auto& entry : accounts) account.passwords[entry.first] = entry.second;
    state_->subscriptions = std::make_unique<subscribe_manager_t>(&agent, &account);
    router.set_subscribe_manager(state_->subscriptions.get());
    // The thread starts last because it reads subscriptions at once, and that pointer must already
    // be set.
    account.sender = std::thread([this] { state_->subscribe_account.run(state_->subscriptions.get()); });
  }
}

// True with nothing to do when no registration was asked for. Otherwise true means that the
// REGISTER was sent, not that the registrar accepted it; the answer comes later through
// register_account.
bool interop_regsub_t::start() {
  if (!state_->registering) return true;
  sip_profile_t profile;
  sip_profile_t::set_string(profile.user_name, state_->user.c_str());
  sip_profile_t::set_string(profile.password, state_->password.c_str());
  sip_profile_t::set_string(profile.domain, state_->registrar.c_str());
  profile.address = net_parse(state_->registrar.c_str()).s_addr;
  profile.port = state_->registrar_port;
  profile.transport = SIP_TRANSPORT_UDP;
  profile.local_address = state_->address.s_addr;
  profile.local_port = state_->port;
  profile.expires = static_cast<uint32_t>(state_->expires);
  // The type follows from the interval: 0 switches keep-alive off, any positive period selects
  // type 1.
  profile.keep_alive_type = state_->keep_alive > 0 ? 1 : 0;
  profile.keep_alive_interval = static_cast<uint32_t>(state_->keep_alive);
  const PString call_id = GenerateCallId(state_.get());
  state_->session =
      static_cast<RegisterSession*>(state_->registers->CreateClientSession(profile, text_of(call_id)));
  if (state_->session == nullptr) return false;
  // Set before the REGISTER goes out, so that even a very quick answer finds its target.
  state_->session->SetEventTarget(&state_->register_account);
  return state_->session->SendRegister();
}

void interop_regsub_t::stop() {
  // A session that is not registered has nothing to withdraw, so the wait is skipped.
  if (state_->session != nullptr && state_->session->IsRegistered()) {
    state_->session->SendUnregister();
    std::unique_lock<std::mutex> hold(state_->register_account.lock);
    // The predicate covers an answer that came before the wait began. Only Register_Unregistration
    // sets the flag, so a refusal or a timeout lets the full five seconds pass and stop() then
    // goes on.
    state_->register_account.changed.wait_for(hold, std::chrono::seconds(5),
                                              [&] { return state_->register_account.unregistered; });
  }
  state_->subscribe_account.finish();
}

// Also run by the destructor, so each step must stand being repeated. The sender is joined first
// because it works on the subscribe manager that is reset last.
void interop_regsub_t::release() {
  state_->subscribe_account.finish();
  state_->session = nullptr;
  state_->registers.reset();
  state_->subscriptions.reset();
}
