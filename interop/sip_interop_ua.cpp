// sip_interop_ua: a user agent on the full stack (transports, transactions,
// stack events, worker pool) whose calls go through call sessions with a leg
// double that answers by Request-URI user (interop_calls.h):
//
//   ok    rings, then answers 200
//   busy  answers 486
//   slow  rings and waits for a CANCEL (200 to it, 487 to the INVITE)
//   mute  never answers
//   late  rings at once and answers 200 one second later
//
// Requests no call session takes (OPTIONS, BYE, MESSAGE) get 200; a MESSAGE is also written as
// "MESSAGE from=<From user> body=<body>" (CR and LF as spaces). Every stack
// event is written on standard output as "EVENT <kind> <method> <status>
// <transaction id>" (status 0 for a request; a timer event adds the timer's
// name), followed by "at" and the local time in seconds of the day.
//
//   sip_interop_ua [--accounts <file>] [--no-events] [--packet-threads <n>]
//                  <address> <port> <transports>
//                  <log-folder> [trace-word]
//                  [call <INVITE|OPTIONS|DIALOG|OUTCALL> <peer-address> <peer-port>]
//
// With --accounts the built-in registrar serves REGISTER: every line of the
// file that is not empty and does not start with '#' is "<user> <password>"
// and becomes an account (authentication name = user), its user and the
// domains 127.0.0.1 and <address> are let through the stack's REGISTER
// filter, and each record the registrar writes is appended as one line to
// <log-folder>/records.xml. Registrations are written as
// "REGISTERED user=<u> sessions=<n> contact=<contact text>" and
// "UNREGISTERED user=<u> sessions=<n> reason=<reason name>", with "at" as
// above. Without it the stack names no allowed user or domain, so it
// refuses every REGISTER before the handler sees it (no answer is sent).
//
// With --no-events the EVENT lines are left out (the count stays in the
// "stopped" line) and the other lines and the records are written in
// blocks, all of them by the "stopped" line: under load the per-line writes cost more than the
// stack.
//
// With --packet-threads received packets are handled on that many
// "sip-packet" threads instead of the deferred-call thread.
//
// --register, --register-expires, --keep-alive and --subscribe run register
// and subscribe sessions with stand-in accounts ("REGSUB ..." lines:
// interop_regsub.h).
//
// With "call" it also sends one request over UDP to the peer once it
// listens, through a client transaction. "call DIALOG" places the INVITE
// through a client dialog of the session layer instead, which acknowledges
// the 2xx and hangs up (its "DIALOG ..." lines: interop_sessions.h); every
// stack event but a REGISTER request then goes to that dialog's manager.
// "call OUTCALL" places a call through a client call session as --outcall
// asks (interop_outcalls.h).
// It writes "ready" once it listens and stops cleanly on SIGINT or SIGTERM,
// writing "stopped events=<n> answers=<n> send-failures=<n> live=<n>" last,
// live being the platform blocks and objects still allocated once the agent
// is destroyed (0 when nothing leaked).
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "hal_async.h"
#include "hal_memory.h"
#include "hal_net.h"
#include "hal_text.h"
#include "hal_thread.h"
#include "hal_trace.h"
#include "interop_calls.h"
#include "interop_outcalls.h"
#include "interop_regsub.h"
#include "interop_sessions.h"
#include "sip_message.h"
#include "sip_packet.h"
#include "sip_packet_workers.h"
#include "sip_registrar.h"
#include "sip_registrar_interfaces.h"
#include "sip_stack.h"
#include "sip_stack_event.h"
#include "sip_timer.h"
#include "sip_uri.h"
#include "sip_user_agent.h"
#include "stack_logs.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Off with --no-events.
bool g_event_lines = true;

// Every line but "ready" and "stopped" goes out at once unless --no-events.
void line_written() {
  if (g_event_lines) std::fflush(stdout);
}

const SIPMessage* message_of(const sip_stack_event_t* event) {
  if (auto* e = dynamic_cast<const sip_event_message_t*>(event)) return &e->get_message();
  if (auto* e = dynamic_cast<const sip_event_tx_t*>(event)) return &e->get_message();
  if (auto* e = dynamic_cast<const sip_event_unknown_transaction_t*>(event)) return &e->get_message();
  if (auto* e = dynamic_cast<const sip_event_tx_error_t*>(event)) return &e->get_message();
  if (auto* e = dynamic_cast<const sip_event_rx_error_t*>(event)) return &e->get_message();
  if (auto* e = dynamic_cast<const sip_event_dns_failover_t*>(event)) return &e->get_message();
  return nullptr;
}

// Local seconds of the day, as SIPp's message trace writes its times.
double seconds_of_day() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  return local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec + now.tv_nsec / 1e9;
}

// One output line per text: CR LF, CR and LF each become one space.
std::string one_line(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    out += (text[i] == '\r' || text[i] == '\n') ? ' ' : text[i];
  }
  return out;
}

std::string utf8_of(const char16_t* text) {
  return text != nullptr ? hal_utf16_to_utf8(std::u16string_view(text)) : std::string();
}

struct account_line_t {
  std::string user;
  std::string password;
};

// "<user> <password>" per line; empty lines and lines starting with '#' are
// skipped. False when the file cannot be read or a line is malformed.
bool read_accounts(const char* path, std::vector<account_line_t>& accounts) {
  std::ifstream file(path);
  if (!file) {
    std::fprintf(stderr, "cannot read the accounts file %s\n", path);
    return false;
  }
  std::string line;
  int number = 0;
  while (std::getline(file, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    account_line_t account;
    std::string extra;
    if (!(fields >> account.user >> account.password) || (fields >> extra)) {
      std::fprintf(stderr, "%s:%d: expected \"<user> <password>\"\n", path, number);
      return false;
    }
    accounts.push_back(std::move(account));
  }
  return true;
}

// The registrar's record store: each record, as UTF-8 on one line, appended
// to a file. No address counts as a public (NAT) one.
class record_file_t : public sip_registrar_serializer_t {
 public:
  bool open(const std::string& path) {
    file_ = std::fopen(path.c_str(), "a");
    return file_ != nullptr;
  }
  ~record_file_t() override {
    if (file_ != nullptr) std::fclose(file_);
  }

  void save_record(const char16_t* record) override {
    const std::string line = one_line(utf8_of(record));
    std::lock_guard<std::mutex> guard(lock_);
    if (file_ == nullptr) return;
    std::fprintf(file_, "%s\n", line.c_str());
    if (g_event_lines) std::fflush(file_);
  }
  bool is_public_address(const char*, in_addr) override { return false; }

 private:
  std::mutex lock_;
  FILE* file_ = nullptr;
};

class interop_agent_t : public SIPUserAgent, public sip_registrar_event_handler_t, private thread_interface_t {
 public:
  interop_agent_t() { delayer_.start(this); }
  ~interop_agent_t() override { delayer_.stop(); }

  // From here on REGISTER goes to the built-in registrar.
  void UseRegistrar() { registrar_.store(true); }

  // Set before the agent starts; the managers outlive its workers.
  session_router_t& Router() { return router_; }

  void ProcessEvent(sip_stack_event_t* event) override {
    events_.fetch_add(1, std::memory_order_relaxed);
    log_event(event);
    if (router_.route(event)) return;
    // The 487 of a cancelled INVITE follows the CANCEL's 200 once that
    // has left, so the peer sees them in that order.
    if (auto* sent = dynamic_cast<sip_event_tx_t*>(event)) {
      const SIPMessage& message = sent->get_message();
      if (!message.IsRequest() && message.GetStatusCode() == 200 && message.GetCSeqMethod() == "CANCEL")
        cancel_invite(message.GetCallId());
      return;
    }
    auto* message_event = dynamic_cast<sip_event_message_t*>(event);
    if (message_event == nullptr || !message_event->get_message().IsRequest()) return;
    const SIPMessage& request = message_event->get_message();
    if (request.IsRegister() && registrar_.load()) {
      GetRegistrar().process_register(event);
    } else if (request.IsInvite()) {
      answer_invite(request);
    } else if (!request.IsMethod("ACK")) {
      if (request.IsMethod("MESSAGE")) log_text_message(request);
      answer(request, 200);
    }
  }

  void sip_registrar_account_registered(const sip_registrar_account_t& account, const sip_registrar_session_t&,
                                        const char16_t* contact, int session_count) override {
    std::printf("REGISTERED user=%s sessions=%d contact=%s at %.6f\n", account.get_user(), session_count,
                one_line(utf8_of(contact)).c_str(), seconds_of_day());
    line_written();
  }

  void sip_registrar_account_unregistered(const sip_registrar_account_t& account, const char16_t*,
                                          int session_count, int reason) override {
    std::printf("UNREGISTERED user=%s sessions=%d reason=%s at %.6f\n", account.get_user(), session_count,
                sip_registrar_unregister_reason_name(reason), seconds_of_day());
    line_written();
  }

  // Sends a new INVITE or OPTIONS over UDP from local to peer; false when
  // the request cannot be made or no transaction takes it.
  bool Call(const std::string& method, const std::string& local, unsigned short local_port, in_addr peer,
            unsigned short peer_port) {
    const std::string from = local + ":" + std::to_string(local_port);
    const std::string to = net_t::address_string(peer) + ":" + std::to_string(peer_port);
    const std::string text = method + " sip:peer@" + to + " SIP/2.0\r\n" +
                             "Via: SIP/2.0/UDP " + from + ";branch=z9hG4bK-interop-call-1\r\n" +
                             "Max-Forwards: 70\r\n"
                             "From: <sip:interop@" + from + ">;tag=interop-1\r\n" +
                             "To: <sip:peer@" + to + ">\r\n" +
                             "Call-ID: interop-call-1@" + local + "\r\n" +
                             "CSeq: 1 " + method + "\r\n" +
                             "Contact: <sip:interop@" + from + ">\r\n" +
                             "User-Agent: " + GetUserAgentName() + "\r\n" +
                             "Content-Length: 0\r\n\r\n";
    sip_packet_t packet(true);
    if (!packet.parse_datagram_copy(text.data(), static_cast<int>(text.size()))) return false;
    SIPMessage request(packet);
    request.SetLocalAddress(net_parse(local.c_str()), local_port);
    request.SetRemoteAddress(peer, peer_port, SIP_TRANSPORT_UDP);
    TransactionId id;
    return SendMessage(request, id) > 0;
  }

  // Ends the delayed answers before the stack goes.
  void StopDelayer() { delayer_.stop(); }

  // A request no call session took: answered as without sessions.
  void AnswerOrphan(const SIPMessage& request) {
    if (request.IsMethod("MESSAGE")) log_text_message(request);
    answer(request, 200);
  }

  uint64_t events() const { return events_.load(); }
  uint64_t answers() const { return answers_.load(); }
  uint64_t send_failures() const { return sendFailures_.load(); }

 private:
  struct delayed_t {
    clock_type::time_point due;
    SIPMessage response;
  };

  static void log_event(const sip_stack_event_t* event) {
    if (!g_event_lines) return;
    const SIPMessage* message = message_of(event);
    PString method = "-";
    unsigned status = 0;
    if (message != nullptr) {
      method = message->GetCSeqMethod();
      if (!message->IsRequest()) status = message->GetStatusCode();
    }
    const TransactionId& id = event->get_transaction_id();
    const char* timer = "";
    if (auto* e = dynamic_cast<const sip_event_timer_expires_t*>(event)) {
      method = id.GetMethod();
      timer = sip_timer_type_name(e->get_timer_type());
    }
    std::printf("EVENT %s %s %u %s%s%s at %.6f\n", SIPStack::event_kind_name(event->get_kind()),
                static_cast<const char*>(method), status, static_cast<const char*>(id.AsString()),
                *timer != '\0' ? " " : "", timer, seconds_of_day());
    std::fflush(stdout);
  }

  static void log_text_message(const SIPMessage& request) {
    const std::string user = static_cast<const char*>(request.GetFromURI().GetUser());
    const std::string body = one_line(static_cast<const char*>(request.GetBody()));
    std::printf("MESSAGE from=%s body=%s at %.6f\n", user.c_str(), body.c_str(), seconds_of_day());
    line_written();
  }

  // The response with the call's To tag (the first response that made one).
  bool make_response(const SIPMessage& request, unsigned short code, SIPMessage& response) {
    if (!request.CreateResponse(response, code)) return false;
    std::lock_guard<std::mutex> guard(lock_);
    auto found = tags_.find(std::string(static_cast<const char*>(request.GetCallId())));
    if (found != tags_.end()) {
      response.SetToTag(PString(found->second.c_str()));
    } else if (code > 100) {
      tags_[std::string(static_cast<const char*>(request.GetCallId()))] =
          static_cast<const char*>(response.GetToTag());
    }
    return true;
  }

  void send(const SIPMessage& response) {
    TransactionId id;
    if (SendMessage(response, id) > 0) {
      answers_.fetch_add(1, std::memory_order_relaxed);
    } else {
      sendFailures_.fetch_add(1, std::memory_order_relaxed);
    }
  }

  void answer(const SIPMessage& request, unsigned short code) {
    SIPMessage response;
    if (make_response(request, code, response)) {
      send(response);
    } else {
      sendFailures_.fetch_add(1, std::memory_order_relaxed);
    }
  }

  void answer_invite(const SIPMessage& request) {
    SIPURI uri;
    const std::string user = request.GetRequestURI(uri) ? static_cast<const char*>(uri.GetUser()) : "";
    if (user == "ok") {
      answer(request, 180);
      answer(request, 200);
    } else if (user == "busy") {
      answer(request, 486);
    } else if (user == "slow") {
      answer(request, 180);
      std::lock_guard<std::mutex> guard(lock_);
      waiting_.emplace(std::string(static_cast<const char*>(request.GetCallId())), request);
    } else if (user == "late") {
      answer(request, 180);
      delayed_t delayed{clock_type::now() + std::chrono::seconds(1), SIPMessage()};
      if (!make_response(request, 200, delayed.response)) return;
      std::lock_guard<std::mutex> guard(lock_);
      delayed_.push_back(std::move(delayed));
    } else if (user != "mute") {
      answer(request, 404);
    }
  }

  void cancel_invite(const PString& call_id) {
    SIPMessage invite;
    {
      std::lock_guard<std::mutex> guard(lock_);
      auto found = waiting_.find(std::string(static_cast<const char*>(call_id)));
      if (found == waiting_.end()) return;
      invite = found->second;
      waiting_.erase(found);
    }
    answer(invite, 487);
  }

  void thread_run(thread_t* thread) override {
    while (!thread->wait_stop(20)) {
      std::vector<SIPMessage> due;
      {
        std::lock_guard<std::mutex> guard(lock_);
        const auto now = clock_type::now();
        for (auto it = delayed_.begin(); it != delayed_.end();) {
          if (it->due <= now) {
            due.push_back(it->response);
            it = delayed_.erase(it);
          } else {
            ++it;
          }
        }
      }
      for (const SIPMessage& response : due) send(response);
    }
  }

  std::mutex lock_;
  std::map<std::string, std::string> tags_;
  std::map<std::string, SIPMessage> waiting_;
  std::vector<delayed_t> delayed_;
  std::atomic<uint64_t> events_{0};
  std::atomic<uint64_t> answers_{0};
  std::atomic<uint64_t> sendFailures_{0};
  std::atomic<bool> registrar_{false};
  session_router_t router_;
  thread_t delayer_{"ua-delayer"};
};

int usage() {
  std::fprintf(stderr,
               "usage: sip_interop_ua [--accounts <file>] [--no-events] [--packet-threads <n>]\n"
               "                      [--register <user>:<password>@<address>:<port>] [--register-expires <s>]\n"
               "                      [--keep-alive <s>] [--subscribe <0|1|2>]\n"
               "                      [--outcall <udp|tcp> <hangup|cancel> <login|-> <password|->]\n"
               "                      <address> <port> <udp|udp,tcp> <log-folder> [trace-word]\n"
               "                      [call <INVITE|OPTIONS|DIALOG|OUTCALL> <peer-address> <peer-port>]\n");
  return 2;
}

bool parse_port(const char* text, unsigned short* port) {
  char* end = nullptr;
  errno = 0;
  unsigned long value = std::strtoul(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value == 0 || value > 65535) return false;
  *port = static_cast<unsigned short>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* accounts_path = nullptr;
  int packet_threads = 0;
  int options = 0;
  // Register and subscribe stand-ins (interop_regsub.h); outlives the agent.
  interop_regsub_t regsub;
  interop_outcalls_t outcalls;
  while (1 + options < argc && std::strncmp(argv[1 + options], "--", 2) == 0) {
    if (const int used = outcalls.parse_option(argc - 1 - options, argv + 1 + options)) {
      if (used < 0) return usage();
      options += used;
      continue;
    }
    if (const int used = regsub.parse_option(argc - 1 - options, argv + 1 + options)) {
      if (used < 0) return usage();
      options += used;
      continue;
    }
    if (std::strcmp(argv[1 + options], "--no-events") == 0) {
      g_event_lines = false;
      options += 1;
      continue;
    }
    if (std::strcmp(argv[1 + options], "--packet-threads") == 0 && 2 + options < argc) {
      packet_threads = std::atoi(argv[2 + options]);
      if (packet_threads < 1 || packet_threads > sip_packet_workers_t::max_workers) return usage();
      options += 2;
      continue;
    }
    if (std::strcmp(argv[1 + options], "--accounts") != 0 || 2 + options >= argc) return usage();
    accounts_path = argv[2 + options];
    options += 2;
  }
  // The positional arguments keep their places behind the options.
  argc -= options;
  argv += options;
  if (argc < 5 || (argc != 5 && argc != 6 && argc != 10)) return usage();
  const in_addr address = net_parse(argv[1]);
  unsigned short port = 0;
  if (address.s_addr == INADDR_NONE || !parse_port(argv[2], &port)) return usage();
  const std::string transports = argv[3];
  // The user agent always opens UDP; TCP is added on request.
  const bool tcp = transports == "udp,tcp" || transports == "tcp,udp";
  if (transports != "udp" && !tcp) return usage();
  const char* folder = argv[4];
  if (argc >= 6) hal_set_trace_flags(static_cast<uint32_t>(std::strtoul(argv[5], nullptr, 0)));
  std::string call_method;
  in_addr peer{};
  unsigned short peer_port = 0;
  if (argc == 10) {
    call_method = argv[7];
    peer = net_parse(argv[8]);
    if (std::strcmp(argv[6], "call") != 0 || (call_method != "INVITE" && call_method != "OPTIONS" && call_method != "DIALOG" &&
                                          call_method != "OUTCALL") ||
        peer.s_addr == INADDR_NONE || !parse_port(argv[9], &peer_port))
      return usage();
  }

  std::vector<account_line_t> accounts;
  if (accounts_path != nullptr && !read_accounts(accounts_path, accounts)) return usage();

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  if (!sip_core_log().create(folder, SIP_CORE_LOG_NAME) || !sip_packet_log().create(folder, SIP_PACKET_LOG_NAME)) {
    std::fprintf(stderr, "cannot open the logs in %s\n", folder);
    return 1;
  }

  // Outlives the agent: the registrar writes records until it is destroyed.
  record_file_t records;
  if (accounts_path != nullptr && !records.open(std::string(folder) + "/records.xml")) {
    std::fprintf(stderr, "cannot open %s/records.xml\n", folder);
    return 1;
  }

  int status = 0;
  uint64_t events = 0;
  uint64_t answers = 0;
  uint64_t send_failures = 0;
  // Everything the agent allocates must be freed once it is gone.
  const int64_t live_at_start = RC_GetLiveTotal();
  {
    interop_agent_t agent;
    std::unique_ptr<dialog_probe_manager_t> probe;
    std::unique_ptr<interop_call_manager_t> calls;
    if (call_method == "DIALOG") {
      probe = std::make_unique<dialog_probe_manager_t>(&agent);
      agent.Router().set_call_manager(probe.get());
    } else {
      calls = std::make_unique<interop_call_manager_t>(&agent, [&agent](const SIPMessage& m) { agent.AnswerOrphan(m); });
      agent.Router().set_call_manager(calls.get());
    }
    if (accounts_path != nullptr) {
      SIPStack& stack = agent.GetStack();
      stack.add_filter_domain("127.0.0.1");
      stack.add_filter_domain(argv[1]);
      for (const account_line_t& account : accounts) {
        stack.add_filter_user(account.user.c_str());
        agent.GetRegistrar().update_account(&agent, account.user.c_str(), account.user.c_str(),
                                            account.password.c_str(), nullptr);
      }
      agent.UseRegistrar();
    }
    std::vector<std::pair<std::string, std::string>> passwords;
    for (const account_line_t& account : accounts) passwords.emplace_back(account.user, account.password);
    regsub.attach(agent, agent.Router(), address, port, passwords);
    if (packet_threads > 0) agent.GetStack().get_transport_manager()->start_packet_workers(packet_threads);
    agent.GetStack().set_accepting(true);
    if (!agent.Start(8, address, port, tcp)) {
      std::fprintf(stderr, "cannot listen on %s:%u\n", argv[1], static_cast<unsigned>(port));
      status = 1;
    } else {
      if (accounts_path != nullptr) agent.StartRegistrar(&records);
      std::printf("ready\n");
      std::fflush(stdout);
      const bool sent = probe                       ? probe->Call(address, port, peer, peer_port)
                        : call_method == "OUTCALL" ? outcalls.place(*calls, address, port, peer, peer_port)
                                                   : call_method.empty() || agent.Call(call_method, argv[1], port, peer, peer_port);
      if (!sent) {
        std::fprintf(stderr, "cannot send the %s\n", call_method.c_str());
        status = 1;
      }
      if (!regsub.start()) {
        std::fprintf(stderr, "cannot send the REGISTER\n");
        status = 1;
      }
      int signal_number = -1;
      while (signal_number < 0) signal_number = sigwaitinfo(&stop_signals, nullptr);
    }
    regsub.stop();
    agent.GetRegistrar().stop();
    agent.GetStack().set_accepting(false);
    agent.StopDelayer();
    agent.Terminate();
    // Its sessions go with it, after the workers that fed them.
    probe.reset();
    outcalls.release();
    calls.reset();
    regsub.release();
    events = agent.events();
    answers = agent.answers();
    send_failures = agent.send_failures();
  }
  // Deferred calls posted by the stack during its stop still own blocks.
  g_async_caller.drain();
  std::printf("stopped events=%llu answers=%llu send-failures=%llu live=%lld\n",
              static_cast<unsigned long long>(events), static_cast<unsigned long long>(answers),
              static_cast<unsigned long long>(send_failures),
              static_cast<long long>(RC_GetLiveTotal() - live_at_start));
  std::fflush(stdout);
  return status;
}
