// Calls on all of an account's trunks at once: phones call together while
// a host thread answers each call as it is offered, then every phone ends
// its call. Each trunk carries one call at a time, every call connects and
// ends, and the pool is free again; then a second round reuses the trunks.
// A forking call answered by every phone at once while the host hangs up:
// the host hears one end, at most one connect, and no phone keeps a call.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "accounts/sip_account.h"
#include "gates/sip_gate.h"
#include "hal_net.h"
#include "hal_xml.h"
#include "host_events.h"
#include "outgoing_call_fixture.h"
#include "server_fixture.h"
#include "trunks/sip_trunk.h"
#include "trunks/sip_trunk_leg.h"

namespace {

// The pool size is also the number of phones in each round, so a round needs all the trunks at
// once. One phone more and a call could find no free trunk and be refused.
constexpr int TRUNKS = 8;

// Hands whatever request arrives to the first account of the gate, so the dialled user plays no
// part in where a call lands. The account must be added before the service starts taking calls.
class any_user_gate_t : public sip_gate_t {
 public:
  any_user_gate_t() : sip_gate_t(GUID{0x40, 0, 0, {}}, u"pool", DIRECT_POINT, 0) {}
  sip_account_t* find_account(const SIPMessage&) override { return get_first_account(); }
};

// The audio port 40000 is only text here: phone_t opens no socket for it and reads no media. The
// one format, payload type 0, matches the single codec the test gives the account.
const char* const OFFER =
    "v=0\r\no=phone 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 40000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";

// One phone: a UDP socket that places one call at a time.
class phone_t {
 public:
  // Port 0 lets the system pick a free port, which is read back into port_ because the Via and
  // Contact headers must name it. Each phone gets its own port, so answers cannot land at another
  // phone.
  bool open() { return socket_.open(NET_SOCKET_UDP) && socket_.bind(loopback(), 0) && socket_.get_local_address(nullptr, &port_); }

  // INVITE, 200, ACK, a short talk, BYE and its 200; false at the first
  // step that fails.
  bool call(uint16_t server, const std::string& call_id, std::string* failure) {
    if (!send(server, "INVITE", call_id, "<sip:101@127.0.0.1>", 1, "inv", OFFER)) return fail(failure, "send");
    std::string ok;
    if (!final_answer(&ok) || ok.rfind("SIP/2.0 200", 0) != 0) return fail(failure, "no 200: " + ok.substr(0, 40));
    const size_t at = ok.find("\r\nTo:");
    // The search stops at the line break before To, so 2 is added to start at the header's name.
    // The value after the colon carries the tag the service put into its 200; ACK and BYE must
    // repeat it to belong to this dialog.
    const std::string to = ok.substr(at + 2, ok.find("\r\n", at + 2) - at - 2);
    const std::string to_value = to.substr(to.find(':') + 1);
    if (!send(server, "ACK", call_id, to_value, 1, "ack", nullptr)) return fail(failure, "ack");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The sequence number rises to 2 because BYE is a new request in the dialog, while the ACK
    // above keeps the 1 of the INVITE it confirms.
    if (!send(server, "BYE", call_id, to_value, 2, "bye", nullptr)) return fail(failure, "bye");
    std::string bye;
    if (!final_answer(&bye) || bye.rfind("SIP/2.0 200", 0) != 0) return fail(failure, "BYE not answered: " + bye.substr(0, 40));
    return true;
  }

 private:
  static bool fail(std::string* failure, const std::string& what) {
    *failure = what;
    return false;
  }

  bool send(uint16_t server, const std::string& method, const std::string& call_id, const std::string& to, int cseq,
            const std::string& branch, const char* body) {
    std::string text = method + " sip:101@127.0.0.1:" + std::to_string(server) + " SIP/2.0\r\n" +
                       "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(port_) + ";branch=z9hG4bK-" + call_id + "-" +
                       branch + "\r\nMax-Forwards: 70\r\nFrom: <sip:phone@127.0.0.1>;tag=f-" + call_id +
                       "\r\nTo: " + to + "\r\nCall-ID: " + call_id + "\r\nCSeq: " + std::to_string(cseq) + " " +
                       method + "\r\nContact: <sip:phone@127.0.0.1:" + std::to_string(port_) + ">\r\n";
    // Content-Length is taken from the body itself, and a request without a body still states 0.
    // The blank line that ends the headers is added in both branches, since the text above stops
    // after Contact.
    if (body != nullptr) {
      text += "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(std::strlen(body)) + "\r\n\r\n" + body;
    } else {
      text += "Content-Length: 0\r\n\r\n";
    }
    return socket_.send_to(text.data(), static_cast<int>(text.size()), loopback(), server) > 0;
  }

  // Waits up to 10 seconds in slices of 50 ms and passes over provisional answers, so a 100 or 180
  // does not count as the result. The buffer is filled to one byte less than its size. False means
  // that no final message came in time.
  bool final_answer(std::string* out) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      array_t<net_socket_t*> wait;
      wait.append(&socket_);
      if (net_socket_t::select(wait, 50) != 1) continue;
      char buffer[8192];
      const int n = socket_.recv_from(buffer, sizeof(buffer) - 1, nullptr, nullptr);
      if (n <= 0) continue;
      *out = std::string(buffer, static_cast<size_t>(n));
      if (out->rfind("SIP/2.0 1", 0) != 0) return true;
    }
    return false;
  }

  net_socket_t socket_;
  uint16_t port_ = 0;
};

class TrunkConcurrencyTest : public ServerTest {
 protected:
  // The order matters: the answering thread uses a raw account pointer, so it is stopped and
  // joined before the server goes. The joinable check covers a test that failed before it started
  // the thread. The host's handler is taken away once no service is left to call it.
  void TearDown() override {
    stop_ = true;
    if (answerer_.joinable()) answerer_.join();
    server_.reset();
    host_set_incoming_call_handler(nullptr);
    ServerTest::TearDown();
  }

  // Counts the event lines that contain the text, over the whole test so far. The second round
  // therefore compares with totals, not with its own share.
  size_t EventCount(const std::string& text) {
    size_t count = 0;
    for (const std::string& line : events())
      if (line.find(text) != std::string::npos) ++count;
    return count;
  }

  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  // A member and not a local, so that TearDown can join it when an ASSERT leaves the test body
  // early. Destroying a thread that is still joinable would end the whole process.
  std::thread answerer_;
};

TEST_F(TrunkConcurrencyTest, EveryTrunkOfThePoolCarriesOneCallAtATime) {
  // The host takes each call and names no trunk (0), which leaves the choice of a free trunk to
  // the account's pool.
  host_set_incoming_call_handler([](const GUID&, const std::u16string&, const std::u16string&, const std::u16string&,
                                    uintptr_t* trunk) -> int32_t {
    *trunk = 0;
    return 1;
  });
  server_ = std::make_unique<sip_server_t>();
  port_ = free_port();
  ASSERT_EQ(server_->initialize_service(u"sip", interface_of("127.0.0.1", port_).c_str()), HAL_OK);
  auto* gate = new any_user_gate_t();
  auto* account = new sip_account_t(gate, GUID{0x41, 0, 0, {}}, nullptr);
  gate->add_account(account);
  xml_reader_t reader("<stream><codecs><codec id=\"0\" q=\"1\"/></codecs></stream>");
  // Moves the reader to the stream element, from where the account reads its codecs. The loop also
  // ends when the text runs out.
  while (reader.read() && !reader.is_start_element("stream")) {
  }
  account->ip_config_read(reader);
  account->set_trunk_count(TRUNKS);
  server_->adopt_gate(gate);
  ASSERT_EQ(server_->start_service(), HAL_OK);

  // The host: answers whatever is offered, from its own thread.
  std::atomic<int>& answered = answered_;
  // Polls the pool every 2 ms. Each hold_trunk_at that gives a trunk gives a reference too, so it
  // is released on each pass. Only an answer that returned HAL_OK is counted, so one call cannot
  // add twice while its trunk is still shown as offered.
  answerer_ = std::thread([this, account] {
    std::atomic<int>& answered = answered_;
    while (!stop_) {
      for (int i = 0; i < TRUNKS; ++i) {
        sip_trunk_t* trunk = account->hold_trunk_at(i);
        if (trunk == nullptr) continue;
        if (trunk->ip_trunk_get_trunk_state() == sip_call_session_t::STATE_OFFERED &&
            trunk->ip_trunk_answer_call(false) == HAL_OK)
          answered.fetch_add(1);
        trunk->release_reference();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::unique_ptr<phone_t>> phones;
    for (int i = 0; i < TRUNKS; ++i) {
      phones.push_back(std::make_unique<phone_t>());
      ASSERT_TRUE(phones.back()->open());
    }
    // Sized before the threads start and not changed after, so each thread can write its own entry
    // without a lock. An entry that stays empty means that the call went through.
    std::vector<std::string> failures(TRUNKS);
    std::vector<std::thread> threads;
    for (int i = 0; i < TRUNKS; ++i) {
      threads.emplace_back([&, i] {
        phones[i]->call(port_, "pool-" + std::to_string(round) + "-" + std::to_string(i), &failures[i]);
      });
    }
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < TRUNKS; ++i) EXPECT_EQ(failures[i], "") << "phone " << i;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // A trunk is free when it is unlocked and its state is 0. The reference is given back before
    // the early return, otherwise a busy trunk would gain a reference on each poll.
    auto all_free = [&] {
      for (int i = 0; i < TRUNKS; ++i) {
        sip_trunk_t* trunk = account->hold_trunk_at(i);
        const bool busy = trunk->is_locked() || trunk->ip_trunk_get_trunk_state() != 0;
        trunk->release_reference();
        if (busy) return false;
      }
      return true;
    };
    while (!all_free() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(all_free());
    // The counter runs on over the rounds: 8 after the first, 16 after the second. A higher number
    // would mean a call answered twice.
    EXPECT_EQ(answered.load(), TRUNKS * (round + 1));
    const auto events_end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The end is the last event of a call, so once the expected number of 101 lines is there the
    // 102 lines can be compared as well. The wait is bounded, so a lost event fails the checks and
    // does not hang the test.
    while (EventCount("event=101") < static_cast<size_t>(TRUNKS * (round + 1)) &&
           std::chrono::steady_clock::now() < events_end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(EventCount("event=102"), static_cast<size_t>(TRUNKS * (round + 1)));
    EXPECT_EQ(EventCount("event=101"), static_cast<size_t>(TRUNKS * (round + 1)));
  }
  std::printf("calls answered: %d on %d trunks\n", answered.load(), TRUNKS);
}

class ForkConcurrencyTest : public outgoing::OutgoingCallTest {};

TEST_F(ForkConcurrencyTest, EveryPhoneAnsweringWhileTheHostHangsUpLeavesNoCallUp) {
  constexpr int PHONES = 3;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    sip_trunk_t* trunk = StartInner(PHONES);
    ASSERT_NE(trunk, nullptr);
    ASSERT_EQ(trunk->ip_trunk_make_call(u"101", nullptr, nullptr, false), HAL_OK);
    for (int i = 0; i < PHONES; ++i) {
      ASSERT_FALSE(Phone(i).Expect("INVITE").empty()) << "phone " << i;
      Phone(i).Reply(port_, 180);
    }
    EXPECT_TRUE(outgoing::wait_for([&] { return Raised(105) == PHONES; }));
    // Each phone answers from its own thread; the host hangs up meanwhile,
    // a little later each round.
    std::vector<std::thread> answers;
    for (int i = 0; i < PHONES; ++i) answers.emplace_back([&, i] { Phone(i).Reply(port_, 200); });
    // The delay is 0, 2 and 4 ms in the three rounds, which moves the hang-up from before the
    // answers towards after them.
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 2));
    EXPECT_EQ(trunk->ip_trunk_disconnect_call(), HAL_OK);
    for (std::thread& t : answers) t.join();
    // Every answered phone hears its call end: a BYE after our ACK.
    for (int i = 0; i < PHONES; ++i) {
      bool acked = false;
      bool ended = false;
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      while (!ended && std::chrono::steady_clock::now() < end) {
        const std::string text = Phone(i).Next(100);
        if (text.rfind("ACK ", 0) == 0) acked = true;
        // A CANCEL is answered but does not finish the wait: this phone has sent its 200 to the
        // INVITE, so its call is over only with a BYE.
        if (text.rfind("CANCEL ", 0) == 0) Phone(i).Reply(port_, 200, text);
        if (text.rfind("BYE ", 0) == 0) {
          Phone(i).Reply(port_, 200, text);
          ended = true;
        }
      }
      EXPECT_TRUE(acked) << "phone " << i;
      EXPECT_TRUE(ended) << "phone " << i << " keeps no call";
    }
    EXPECT_TRUE(outgoing::wait_for([&] { return Free(trunk); }));
    // Runs what is still queued for the host, so that a second 101 would be seen by the exact
    // count below. The connect has only an upper bound, as the hang-up may come before the first
    // answer is taken.
    for (int i = 0; i < 20; ++i) g_async_caller.drain();
    EXPECT_EQ(Raised(101), 1u);
    EXPECT_LE(Raised(102), 1u);
    EXPECT_EQ(Raised(100), 0u);
    trunk->release_reference();
    // Each round gets a new service and new phones. The trunk's reference is released before that,
    // and the recorded events are cleared after it, so the exact counts of the next round start
    // from zero.
    TearDown();
    SetUp();
    std::lock_guard<std::mutex> guard(events_lock_);
    events_.clear();
  }
}

}  // namespace
