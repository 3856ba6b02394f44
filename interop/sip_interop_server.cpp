// sip_interop_server: the transport manager on one address and port, with a
// handler that answers every request but ACK with 200 and logs what it
// received. Real peers (SIPp and later others) are run against it.
//
//   sip_interop_server <address> <port> <transports> <log-folder> [trace-word]
//
// transports is "udp", "tcp" or "udp,tcp". The program writes "ready" on its
// standard output once it listens, a line "readers <n>" whenever the number
// of reader threads changes, and stops cleanly on SIGINT or SIGTERM, writing
// "stopped requests=<n> responses=<n> acks=<n> send-failures=<n>" last.
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "hal_async.h"
#include "hal_log.h"
#include "hal_net.h"
#include "hal_trace.h"
#include "sip_message.h"
#include "sip_transport_manager.h"
#include "stack_logs.h"

namespace {

const char16_t* const TAG = u"interop";

// Answers requests and keeps the tallies for the final line. The counters are atomics because
// packets may arrive on several reader threads at once.
class answering_handler_t : public sip_transport_manager_event_handler_t {
 public:
  explicit answering_handler_t(log_utf8_t& log) : log_(log) {}

  // The handler owns message: every path runs down to the delete at the end, so an early return
  // added here would leak it.
  void sip_transport_man_packet_arrival(sip_transport_manager_t* manager, SIPMessage* message) override {
    const std::string peer = net_t::address_string(message->GetRemoteAddress());
    // Kept in a local because the log call is handed a pointer into it.
    PString start_line = message->GetStartLineText();
    log_.log(TAG, u"RECV %S from %S:%u : %S", sip_transport_type_name(message->GetTransportType()), peer.c_str(),
             static_cast<unsigned>(message->GetRemotePort()), static_cast<const char*>(start_line));
    // Responses are only counted, as SIP does not answer them.
    if (!message->IsRequest()) {
      responses_.fetch_add(1, std::memory_order_relaxed);
    } else if (message->IsMethod("ACK")) {
      acks_.fetch_add(1, std::memory_order_relaxed);
    } else {
      requests_.fetch_add(1, std::memory_order_relaxed);
      SIPMessage response;
      // send_message is reached only when the response could be made, and only a positive result
      // counts as sent. Either failure lands in the same counter, so requests minus send-failures
      // is the number of 200s sent.
      if (message->CreateResponse(response, 200) && manager->send_message(response) > 0) {
        log_.log(TAG, u"SENT 200 to %S:%u", peer.c_str(), static_cast<unsigned>(message->GetRemotePort()));
      } else {
        send_failures_.fetch_add(1, std::memory_order_relaxed);
        log_.log_error(TAG, u"no 200 sent to %S:%u", peer.c_str(), static_cast<unsigned>(message->GetRemotePort()));
      }
    }
    delete message;
  }

  void sip_transport_man_packet_sent(sip_transport_manager_t*, const SIPMessage*) override {}

  void sip_transport_man_send_error(sip_transport_manager_t*, const SIPMessage* message, int error) override {
    // A null message marks an error on the receiving side, where there is no message to name.
    log_.log_error_message(TAG, error, u"send error%S", message != nullptr ? "" : " (receive)");
  }

  void sip_transport_man_connection_closed(sip_transport_manager_t*, sip_transport_type_t type, in_addr,
                                           unsigned short local_port, in_addr remote,
                                           unsigned short remote_port) override {
    log_.log(TAG, u"CLOSED %S local port %u peer %S:%u", sip_transport_type_name(type),
             static_cast<unsigned>(local_port), net_t::address_string(remote).c_str(),
             static_cast<unsigned>(remote_port));
  }

  bool sip_transport_man_accept_message(sip_transport_manager_t*, in_addr, unsigned short, SIPMessage*) override {
    return true;
  }
  bool sip_transport_man_is_address_banned(sip_transport_manager_t*, in_addr) override { return false; }
  bool sip_transport_man_is_user_agent_banned(sip_transport_manager_t*, const char*) override { return false; }

  uint64_t requests() const { return requests_.load(); }
  uint64_t responses() const { return responses_.load(); }
  uint64_t acks() const { return acks_.load(); }
  uint64_t send_failures() const { return send_failures_.load(); }

 private:
  log_utf8_t& log_;
  // Relaxed increments are enough, since each counter is a plain tally and no other data is
  // published through it.
  std::atomic<uint64_t> requests_{0};
  std::atomic<uint64_t> responses_{0};
  std::atomic<uint64_t> acks_{0};
  std::atomic<uint64_t> send_failures_{0};
};

int usage() {
  std::fprintf(stderr, "usage: sip_interop_server <address> <port> <udp|tcp|udp,tcp> <log-folder> [trace-word]\n");
  return 2;
}

// Takes a whole decimal number from 1 to 65535 and writes *port only then. "5060x" is refused
// because parsing stops at the x, and "0" because a port to listen on must be named.
bool parse_port(const char* text, unsigned short* port) {
  char* end = nullptr;
  // strtoul reports overflow through errno and does not clear it on success, so an old value would
  // make a good port look bad.
  errno = 0;
  unsigned long value = std::strtoul(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value == 0 || value > 65535) return false;
  *port = static_cast<unsigned short>(value);
  return true;
}

}  // namespace

// Exits with 2 for bad arguments, 1 when the logs or a listening socket cannot be opened, and 0
// after a signal. The declaration order matters: the log outlives the handler, which holds a
// reference to it, and the handler outlives the manager that calls it.
int main(int argc, char** argv) {
  if (argc < 5 || argc > 6) return usage();
  const in_addr address = net_parse(argv[1]);
  unsigned short port = 0;
  if (address.s_addr == INADDR_NONE || !parse_port(argv[2], &port)) return usage();
  const std::string transports = argv[3];
  // Both orders of the pair are taken, but nothing looser: "udp, tcp" with a space matches neither
  // test and ends in the usage text.
  const bool udp = transports == "udp" || transports == "udp,tcp" || transports == "tcp,udp";
  const bool tcp = transports == "tcp" || transports == "udp,tcp" || transports == "tcp,udp";
  if (!udp && !tcp) return usage();
  const char* folder = argv[4];
  // Base 0 lets the word be decimal or hexadecimal, so "16" and "0x10" set the same flags; text
  // that is no number gives 0.
  if (argc == 6) hal_set_trace_flags(static_cast<uint32_t>(std::strtoul(argv[5], nullptr, 0)));

  // Signals are taken by sigtimedwait below; every thread made from here on
  // inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // This has to come before anything that may start a thread. A thread with the signals unblocked
  // could take SIGINT with its default action, which ends the process without the closing lines.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  log_utf8_t log;
  if (!log.create(folder, "interop") || !sip_core_log().create(folder, SIP_CORE_LOG_NAME) ||
      !sip_packet_log().create(folder, SIP_PACKET_LOG_NAME)) {
    std::fprintf(stderr, "cannot open the logs in %s\n", folder);
    return 1;
  }

  answering_handler_t handler(log);
  int status = 0;
  {
    // The inner block destroys the manager before the totals are written and the process is shut
    // down.
    sip_transport_manager_t manager;
    manager.start(&handler);
    // With both transports, a TCP failure after UDP has opened still takes the error branch, and
    // the stop below closes what was opened.
    if ((udp && !manager.open_binding(SIP_TRANSPORT_UDP, address, port)) ||
        (tcp && !manager.open_binding(SIP_TRANSPORT_TCP, address, port))) {
      std::fprintf(stderr, "cannot listen on %s:%u\n", argv[1], static_cast<unsigned>(port));
      status = 1;
    } else {
      log.log(TAG, u"listening on %S:%u (%S)", argv[1], static_cast<unsigned>(port), transports.c_str());
      std::printf("ready\n");
      // Flushed at once, because a script waiting for "ready" on a pipe would otherwise be kept
      // waiting.
      std::fflush(stdout);
      // No real count is -1, so the first pass always prints a "readers" line.
      int32_t readers = -1;
      // 100 million nanoseconds, a tenth of a second: the longest a change in the reader count
      // goes unnoticed between two looks.
      const timespec poll_period{0, 100 * 1000 * 1000};
      for (;;) {
        // A timeout gives -1, which matches neither signal, so the loop falls through to the
        // reader count.
        int signal = sigtimedwait(&stop_signals, nullptr, &poll_period);
        if (signal == SIGINT || signal == SIGTERM) break;
        int32_t now = manager.get_reader_count();
        if (now != readers) {
          readers = now;
          log.log(TAG, u"readers %d", readers);
          std::printf("readers %d\n", readers);
          std::fflush(stdout);
        }
      }
    }
    manager.stop();
    // Drained after the stop and while manager still exists, so that queued calls which may refer
    // to it do not run after its end.
    g_async_caller.drain();
  }
  // Read after the manager has stopped, so the log and standard output show the same totals.
  log.log(TAG, u"stopped requests=%I64u responses=%I64u acks=%I64u send-failures=%I64u", handler.requests(),
          handler.responses(), handler.acks(), handler.send_failures());
  std::printf("stopped requests=%llu responses=%llu acks=%llu send-failures=%llu\n",
              static_cast<unsigned long long>(handler.requests()), static_cast<unsigned long long>(handler.responses()),
              static_cast<unsigned long long>(handler.acks()),
              static_cast<unsigned long long>(handler.send_failures()));
  std::fflush(stdout);
  hal_shutdown();
  return status;
}
