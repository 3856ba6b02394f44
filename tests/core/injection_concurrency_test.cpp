// Header injection against a running stack on loopback: a bare LF or CR in
// a header value of each family, over UDP and TCP. The answer is a 400 that
// carries no injected line, or nothing at all; no log line starts with the
// injected text. The stack runs its workers and timers, hence this file.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "answering_agent.h"
#include "core_log_capture.h"
#include "hal_trace.h"
#include "sip_stack_event.h"
#include "sip_transaction_id.h"
#include "sip_user_agent.h"
#include "stack_logs.h"
#include "transport_fixture.h"

namespace {

using transport_test::peer_t;

struct family_t {
  const char* name;
  // The request's header lines with `bad` inside one value.
  std::string (*lines)(const std::string& bad);
  bool answered;  // the answer echoes no value of this family: always a 400
};

std::string Lines(const std::string& via, const std::string& from, const std::string& to, const std::string& call_id,
                  const std::string& cseq, const std::string& extra = "") {
  return "Via: " + via + "\r\nMax-Forwards: 70\r\nFrom: " + from + "\r\nTo: " + to + "\r\nCall-ID: " + call_id +
         "\r\nCSeq: " + cseq + "\r\n" + extra + "Content-Length: 0\r\n\r\n";
}

const char* const kVia = "SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK-inj";
const char* const kFrom = "<sip:alice@127.0.0.1>;tag=1928301774";
const char* const kTo = "<sip:service@127.0.0.1>";
const char* const kCallId = "inj-call";
const char* const kCSeq = "1 OPTIONS";

const family_t kFamilies[] = {
    {"Call-ID", [](const std::string& bad) { return Lines(kVia, kFrom, kTo, kCallId + bad, kCSeq); }, false},
    {"From", [](const std::string& bad) { return Lines(kVia, kFrom + bad, kTo, kCallId, kCSeq); }, false},
    {"To", [](const std::string& bad) { return Lines(kVia, kFrom, kTo + bad, kCallId, kCSeq); }, false},
    {"Via", [](const std::string& bad) { return Lines(kVia + bad, kFrom, kTo, kCallId, kCSeq); }, false},
    {"CSeq", [](const std::string& bad) { return Lines(kVia, kFrom, kTo, kCallId, kCSeq + bad); }, false},
    {"Contact",
     [](const std::string& bad) { return Lines(kVia, kFrom, kTo, kCallId, kCSeq, "Contact: <sip:a@127.0.0.1>" + bad + "\r\n"); },
     true},
    {"Subject", [](const std::string& bad) { return Lines(kVia, kFrom, kTo, kCallId, kCSeq, "Subject: hi" + bad + "\r\n"); },
     true},
    {"Route",
     [](const std::string& bad) {
       return Lines(kVia, kFrom, kTo, kCallId, kCSeq, "Route: <sip:p1.example.com;lr>" + bad + "\r\n");
     },
     true},
    {"extension", [](const std::string& bad) { return Lines(kVia, kFrom, kTo, kCallId, kCSeq, "X-Mine: a" + bad + "\r\n"); },
     true},
    {"compact Call-ID",
     [](const std::string& bad) {
       std::string text = Lines(kVia, kFrom, kTo, kCallId, kCSeq);
       text.replace(text.find("Call-ID: "), 9, "i: ");
       text.insert(text.find("inj-call") + 8, bad);
       return text;
     },
     false},
};

// A well-formed OPTIONS: its 200 marks the end of what the request before
// it drew.
std::string Probe(int n) {
  const std::string id = "probe-" + std::to_string(n);
  return "OPTIONS sip:service@127.0.0.1 SIP/2.0\r\n" +
         Lines("SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK-" + id, kFrom, kTo, id, kCSeq);
}

class InjectionTest : public LiveCountersTest {
 protected:
  void SetUp() override {
    LiveCountersTest::SetUp();
    char pattern[] = "/tmp/injection-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    sip_packet_log().create(folder_.c_str(), SIP_PACKET_LOG_NAME);
    saved_flags_ = hal_get_trace_flags();
    // Every trace, the stream transport's dump of what it reads among them.
    hal_set_trace_flags(0xFFFFFFFFu);
  }
  void TearDown() override {
    hal_set_trace_flags(saved_flags_);
    sip_packet_log().close();
    std::filesystem::remove_all(folder_);
    LiveCountersTest::TearDown();
  }

  std::vector<std::string> packet_log_lines() const {
    std::ifstream in(folder_ + "/" + SIP_PACKET_LOG_NAME + ".log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::string folder_;
  uint32_t saved_flags_ = 0;
  core_log_capture_t core_log_;
};

// Everything received up to and with the probe's 200, or "" on time-out.
std::string ReceiveUntilProbeAnswer(peer_t& peer, int n) {
  const std::string marker = "Call-ID: probe-" + std::to_string(n);
  std::string all;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (all.find(marker) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return "";
    all += peer.receive(200);
  }
  return all;
}

TEST_F(InjectionTest, BareLineBreaksNeverComeBackOrReachALogLine) {
  const uint16_t port = free_port();
  answering_agent_t agent;
  agent.GetStack().set_accepting(true);
  ASSERT_TRUE(agent.Start(2, loopback(), port, true));

  int n = 0;
  int framed = 0;  // requests the stack saw
  for (const char* transport : {"UDP", "TCP"}) {
    for (const family_t& family : kFamilies) {
      for (const char* bad : {"\nX-Evil: 1", "\rX-Evil: 1"}) {
        SCOPED_TRACE(std::string(transport) + " " + family.name + (bad[0] == '\n' ? " LF" : " CR"));
        const std::string request = "OPTIONS sip:service@127.0.0.1 SIP/2.0\r\n" + family.lines(bad);
        ++n;
        ++framed;
        peer_t peer(transport[0] == 'U' ? NET_SOCKET_UDP : NET_SOCKET_TCP);
        std::string received;
        if (transport[0] == 'U') {
          ASSERT_GT(peer.send_to(request, port), 0);
          ASSERT_GT(peer.send_to(Probe(n), port), 0);
          received = ReceiveUntilProbeAnswer(peer, n);
        } else {
          // A bare CR does not hold the framer up: the probe follows on the
          // same connection.
          ASSERT_TRUE(peer.connect(port));
          ASSERT_GT(peer.send(request + Probe(n)), 0);
          received = ReceiveUntilProbeAnswer(peer, n);
        }
        ASSERT_FALSE(received.empty()) << "the probe after the request was not answered";

        const std::string before_probe = received.substr(0, received.find("SIP/2.0 200 OK\r\n"));
        EXPECT_EQ(received.find("X-Evil"), std::string::npos) << received;
        EXPECT_EQ(received.find("Call-ID: inj-call"), received.rfind("Call-ID: inj-call")) << "one answer at most";
        // A 400, or nothing where the answer would have to echo a broken line.
        if (family.answered || !before_probe.empty()) {
          EXPECT_EQ(before_probe.rfind("SIP/2.0 400 Bad Request\r\n", 0), 0u) << received;
        }
        // The 200 is the probe's alone.
        EXPECT_EQ(received.find("SIP/2.0 200"), received.rfind("SIP/2.0 200"));
      }
    }
  }
  agent.Terminate();

  std::vector<std::string> lines = packet_log_lines();
  const std::vector<std::string> core = core_log_.lines_with("");
  lines.insert(lines.end(), core.begin(), core.end());
  size_t refused = 0;
  for (const std::string& line : lines) {
    std::string trimmed = line;
    if (!trimmed.empty() && trimmed.back() == '\r') trimmed.pop_back();
    EXPECT_NE(trimmed.rfind("X-Evil", 0), 0u) << "a log line of its own: " << line;
    if (line.find("malformed request") != std::string::npos) ++refused;
  }
  std::printf("log lines: %zu, malformed requests logged: %zu\n", lines.size(), refused);
  EXPECT_EQ(refused, static_cast<size_t>(framed));
}

}  // namespace
