// The stack: admission and the REGISTER filter, bans, the event ring, the
// end of the stack, the transaction factory and a shutdown under traffic.
// Every stack starts its stage workers and timers, hence this file.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "hal_memory.h"
#include "hal_net.h"
#include "hal_timer.h"
#include "live_counters.h"
#include "sip_ict.h"
#include "sip_ist.h"
#include "sip_nict.h"
#include "sip_nist.h"
#include "sip_stack.h"
#include "sip_stack_event.h"
#include "sip_user_agent.h"
#include "transaction_doubles.h"
#include "answering_agent.h"
#include "loopback.h"
#include "core_log_capture.h"

namespace {

using rx = sip_event_rx_error_t;
using trn_test::str;

// Polls every 2 ms on the steady clock, so the deadline passes in real time even while a test
// drives hal::test_clock. The condition is tested before the deadline, so it runs at least once.
// It runs on the caller's thread, so state it shares with workers must be readable from there. A
// timeout gives false, which the caller has to assert.
bool wait_for(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + trn_test::GUARD;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A REGISTER of the usual shape; an empty user leaves that URI without one.
std::string register_text(const std::string& domain, const std::string& to_user, const std::string& from_user,
                          const std::string& call_id = "reg-1") {
  auto uri = [&](const std::string& user) { return "<sip:" + (user.empty() ? "" : user + "@") + domain + ">"; };
  // The Via branch and the Call-ID both come from call_id, so a new call_id makes a new
  // transaction. Lines end in a bare LF, which is enough for the parser; wire() adds the CR before
  // such a text goes out on a socket.
  return "REGISTER sip:" + domain +
         " SIP/2.0\n"
         "Via: SIP/2.0/UDP 10.0.0.5:5060;branch=z9hG4bK-" +
         call_id + "\nMax-Forwards: 70\nFrom: " + uri(from_user) + ";tag=ft1\nTo: " + uri(to_user) +
         "\nCall-ID: " + call_id + "\nCSeq: 1 REGISTER\nContent-Length: 0\n\n";
}

// Takes every queued event, deleting it; returns the kinds in order.
std::vector<int32_t> drain(SIPStack& stack, std::vector<rx::rx_error_t>* reasons = nullptr) {
  std::vector<int32_t> kinds;
  sip_stack_event_t* event = nullptr;
  // With a wait of 0 the loop stops at the first read that finds the ring empty. A null entry
  // still counts as a read and is recorded as -1, so the order and number of kinds stay true.
  while (stack.TryReadEvent(event, 0)) {
    kinds.push_back(event ? event->get_kind() : -1);
    // Only receiver-error events add a reason, so reasons can be shorter than kinds and its
    // indexes need not match. The reason has to be read before the event is deleted below.
    if (reasons != nullptr)
      if (auto* refused = dynamic_cast<rx*>(event)) reasons->push_back(refused->get_reason());
    delete event;
  }
  return kinds;
}

// The live counters are compared after the test body, so each test keeps its stacks in local scope
// and frees what it reads from them.
class StackTest : public LiveCountersTest {};

TEST_F(StackTest, AdmissionAndRegisterFilter) {
  const std::string invite = trn_test::request_text("INVITE", "inv-1", "z9hG4bK-inv");
  // The To user decides. "register allowed" passes with alice in To and bob in From, though only
  // alice is listed. From is consulted when To has no user, as the two "empty To user" rows show.
  struct case_t {
    const char* name;
    bool accepting;
    std::vector<const char*> domains;
    std::vector<const char*> users;
    std::string text;
    bool accepted;
    // An int leaves room for -1 beside the enum's values. A refusal with -1 is a silent one:
    // before accepting is set, the stack refuses without queueing an event, while a refusal by the
    // filter queues exactly one.
    int reason;  // of the receiver-error event; -1 for none
  } cases[] = {
      {"invite before accepting", false, {"example.com"}, {"alice"}, invite, false, -1},
      {"register before accepting", false, {"example.com"}, {"alice"}, register_text("example.com", "alice", "alice"),
       false, -1},
      {"invite with empty lists", true, {}, {}, invite, true, -1},
      {"register with empty lists", true, {}, {}, register_text("example.com", "alice", "alice"), false, 0},
      {"register with no allowed user", true, {"example.com"}, {}, register_text("example.com", "alice", "alice"),
       false, 0},
      {"register allowed", true, {"example.com"}, {"alice"}, register_text("example.com", "alice", "bob"), true, -1},
      {"domain in other case", true, {"example.com"}, {"alice"}, register_text("EXAMPLE.Com", "alice", "alice"),
       true, -1},
      {"user in other case", true, {"example.com"}, {"alice"}, register_text("example.com", "ALICE", "x"), true, -1},
      {"empty To user falls back to From", true, {"example.com"}, {"alice"},
       register_text("example.com", "", "alice"), true, -1},
      {"empty To user, From user not allowed", true, {"example.com"}, {"alice"},
       register_text("example.com", "", "mallory"), false, 2},
      {"both users empty", true, {"example.com"}, {"alice"}, register_text("example.com", "", ""), false, 0},
      {"domain mismatch", true, {"example.com", "10.0.0.1"}, {"alice"}, register_text("example.org", "alice", "alice"),
       false, 3},
      {"user not allowed", true, {"example.com"}, {"alice", "bob"}, register_text("example.com", "carol", "alice"),
       false, 2},
  };
  const in_addr peer = net_parse("10.0.0.5");
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    // A new stack for each row, because filter entries add up and would carry over into the next
    // case.
    SIPStack stack(nullptr);
    stack.set_accepting(c.accepting);
    for (const char* domain : c.domains) stack.add_filter_domain(domain);
    for (const char* user : c.users) stack.add_filter_user(user);
    SIPMessage message = trn_test::parse(c.text);
    EXPECT_EQ(stack.sip_transport_man_accept_message(nullptr, peer, 5062, &message), c.accepted);
    std::vector<rx::rx_error_t> reasons;
    const std::vector<int32_t> kinds = drain(stack, &reasons);
    if (c.reason < 0) {
      EXPECT_TRUE(kinds.empty());
    } else {
      // This must be an ASSERT: without exactly one receiver-error event, reasons could be empty
      // and at(0) would throw.
      ASSERT_EQ(kinds, std::vector<int32_t>{SIP_STACK_EVENT_RX_ERROR});
      EXPECT_EQ(static_cast<int>(reasons.at(0)), c.reason);
    }
  }
}

TEST_F(StackTest, FilterRefusesWhatItCannotCheck) {
  SIPStack stack(nullptr);
  stack.add_filter_domain("example.com");
  stack.add_filter_user("alice");
  // Starts at a value other than the expected one, so the check below proves that filter_account
  // writes the reason itself. Its return value is true for a refusal, the opposite sense to
  // sip_transport_man_accept_message.
  rx::rx_error_t reason = rx::RX_ERROR_DOMAIN;
  // A response has no Request-URI.
  EXPECT_TRUE(stack.filter_account(trn_test::response(200, "REGISTER", "resp-1", "z9hG4bK-r"), reason));
  EXPECT_EQ(reason, rx::RX_ERROR_NONE);
  // Repeated and empty texts add nothing, so one entry each still decides.
  stack.add_filter_domain("EXAMPLE.COM");
  stack.add_filter_domain("");
  stack.add_filter_domain(nullptr);
  stack.add_filter_user(nullptr);
  // The domain and user from the start of the test still match after the repeated, empty and null
  // additions, so the request is let through.
  EXPECT_FALSE(stack.filter_account(trn_test::parse(register_text("example.com", "alice", "")), reason));
  EXPECT_EQ(reason, rx::RX_ERROR_NONE);
}

TEST_F(StackTest, FilterFindsUsersAmongManyIgnoringAsciiCase) {
  SIPStack stack(nullptr);
  stack.add_filter_domain("example.com");
  // Fills the list with User0 to User1999. The refused rows sit close to these: user2000 is one
  // past the last, User12345 extends the listed User1234, and User is a bare prefix. A lookup by
  // prefix would let some of them through.
  for (int i = 0; i < 2000; ++i) stack.add_filter_user(("User" + std::to_string(i)).c_str());
  stack.add_filter_user("USER1999");  // already there
  // These bytes are a UTF-8 e with acute accent. Its capital differs in the last byte, A9 against
  // 89, and has to stay a different user, while JOS still folds to jos.
  stack.add_filter_user("jos\xc3\xa9");
  struct {
    const char* user;
    bool refused;
  } cases[] = {
      {"user0", false},        {"USER1234", false},          {"User1999", false},
      {"user2000", true},      {"User12345", true},          {"User", true},
      {"JOS\xc3\xa9", false}, {"JOS\xc3\x89", true},  // only ASCII letters fold
  };
  for (const auto& c : cases) {
    rx::rx_error_t reason = rx::RX_ERROR_NONE;
    // From carries no user here, so the To user alone decides each row.
    EXPECT_EQ(stack.filter_account(trn_test::parse(register_text("EXAMPLE.com", c.user, "")), reason), c.refused)
        << c.user;
    EXPECT_EQ(reason, c.refused ? rx::RX_ERROR_USER : rx::RX_ERROR_NONE) << c.user;
  }
}

TEST_F(StackTest, UserAgentBanIsACaseBlindPrefix) {
  SIPStack stack(nullptr);
  // The "UA:" prefix sends the text to the user agent list instead of the address list. Case is
  // ignored in both prefix and name, so the second call finds the entry already there and the
  // count stays 1.
  stack.ban("UA:AcmePhone");
  stack.ban("ua:acmephone");
  EXPECT_EQ(stack.get_banned_user_agent_count(), 1);
  EXPECT_EQ(stack.get_banned_address_count(), 0);
  EXPECT_TRUE(stack.is_user_agent_banned("acmephone/2.1.7"));
  EXPECT_TRUE(stack.sip_transport_man_is_user_agent_banned(nullptr, "ACMEPHONE 3"));
  // The banned text must be the start of the agent's name. "Acme" is shorter than the ban, and "My
  // AcmePhone" contains it, but not at the start.
  EXPECT_FALSE(stack.is_user_agent_banned("Acme"));
  EXPECT_FALSE(stack.is_user_agent_banned("My AcmePhone"));
  EXPECT_FALSE(stack.is_user_agent_banned(nullptr));
  stack.unban("Ua:ACMEPHONE");
  EXPECT_EQ(stack.get_banned_user_agent_count(), 0);
  EXPECT_FALSE(stack.is_user_agent_banned("acmephone/2.1.7"));
}

TEST_F(StackTest, AddressBansKeepOneEntryAndIgnoreBadTexts) {
  SIPStack stack(nullptr);
  const in_addr banned = net_parse("192.0.2.7");
  stack.ban("192.0.2.7");
  stack.ban("192.0.2.7");
  // 256 does not fit in an octet, so this is no IPv4 address. Of the five ban calls only the first
  // adds an entry.
  stack.ban("192.0.2.256");
  stack.ban("");
  stack.ban(nullptr);
  EXPECT_EQ(stack.get_banned_address_count(), 1);
  EXPECT_TRUE(stack.is_address_banned(banned));
  EXPECT_TRUE(stack.sip_transport_man_is_address_banned(nullptr, banned));
  EXPECT_FALSE(stack.sip_transport_man_is_address_banned(nullptr, net_parse("192.0.2.8")));
  // Lifting a ban that was never set leaves the other entry alone.
  stack.unban("192.0.2.8");
  EXPECT_EQ(stack.get_banned_address_count(), 1);
  stack.unban("192.0.2.7");
  EXPECT_EQ(stack.get_banned_address_count(), 0);
  // Once the stack ends every peer counts as banned.
  stack.Terminate(0);
  // Both ban lists are empty by now, so a true answer can come only from the terminating state.
  EXPECT_TRUE(stack.sip_transport_man_is_address_banned(nullptr, banned));
  EXPECT_TRUE(stack.sip_transport_man_is_user_agent_banned(nullptr, "anything"));
}

TEST_F(StackTest, RingKeepsPushOrderAndGrowsBy32) {
  SIPStack stack(nullptr);
  std::vector<std::string> pushed;
  // 33 events are one more than 32 places can hold, so the ring has to grow, and the capacity
  // expected afterwards is 64, or 2 x 32.
  for (int i = 0; i < 33; ++i) {
    pushed.push_back("ring-" + std::to_string(i));
    // The transaction id serves as a label for checking the order. The ring owns the event until
    // it is read; from then on the reader deletes it.
    stack.PushEvent(new sip_event_timer_expires_t(TIMER_F, TransactionId(PString(pushed.back().c_str()))));
  }
  EXPECT_EQ(stack.GetQueuedEventCount(), 33);
  EXPECT_EQ(stack.GetRingCapacity(), 64);
  for (const std::string& expected : pushed) {
    sip_stack_event_t* event = stack.ReadEvent();
    ASSERT_NE(event, nullptr);
    // The expected text goes through TransactionId as well, so both sides get the same treatment
    // and only the order is under test.
    EXPECT_EQ(str(event->get_transaction_id().AsString()), str(TransactionId(PString(expected.c_str())).AsString()));
    delete event;
  }
  sip_stack_event_t* event = nullptr;
  // The return value, not the pointer, tells an empty ring from a queued null.
  EXPECT_FALSE(stack.TryReadEvent(event, 0));
  // A null entry is queued and read back as null.
  stack.PushEvent(nullptr);
  EXPECT_TRUE(stack.TryReadEvent(event, 0));
  EXPECT_EQ(event, nullptr);
}

TEST_F(StackTest, TerminateQueuesOneFinalEventPerWorkerAndNothingAfter) {
  SIPStack stack(nullptr);
  // With accepting on, the refusal further down can only come from the terminating state.
  stack.set_accepting(true);
  stack.Terminate(8);
  EXPECT_TRUE(stack.is_terminating());
  EXPECT_EQ(stack.GetQueuedEventCount(), 8);
  // No handler queues anything once terminating.
  const SIPMessage options = trn_test::request("OPTIONS", "late-1", "z9hG4bK-late");
  stack.sip_transport_man_packet_sent(nullptr, &options);
  stack.sip_transport_man_send_error(nullptr, &options, 3);
  stack.OnUnknownTransaction(options, 1);
  // This handler takes ownership of the message, hence the heap copy that the test never deletes.
  // The calls above only borrow the local one.
  stack.sip_transport_man_packet_arrival(nullptr, new SIPMessage(options));
  SIPMessage refused = trn_test::parse(register_text("example.com", "alice", "alice"));
  // On a running stack a REGISTER against empty lists also queues a receiver error. Here the
  // refusal has to be silent, or the drain below would find more than the 8 finals.
  EXPECT_FALSE(stack.sip_transport_man_accept_message(nullptr, loopback(), 5060, &refused));
  EXPECT_EQ(drain(stack), std::vector<int32_t>(8, SIP_STACK_EVENT_FINAL));

  SIPStack none(nullptr);
  none.Terminate(0);
  // A negative worker count queues nothing, just like 0.
  none.Terminate(-3);
  EXPECT_EQ(none.GetQueuedEventCount(), 0);
}

TEST_F(StackTest, HandlersQueueTheirEventsWhileRunning) {
  SIPStack stack(nullptr);
  const SIPMessage options = trn_test::request("OPTIONS", "run-1", "z9hG4bK-run");
  stack.sip_transport_man_packet_sent(nullptr, &options);
  stack.sip_transport_man_send_error(nullptr, &options, 3);
  // Five calls give three events: an error without a message queues nothing, and the two
  // unknown-transaction calls, which differ only in their last argument, yield one event between
  // them.
  stack.sip_transport_man_send_error(nullptr, nullptr, 3);
  stack.OnUnknownTransaction(options, 1);
  stack.OnUnknownTransaction(options, 0);
  EXPECT_EQ(drain(stack), (std::vector<int32_t>{SIP_STACK_EVENT_TX, SIP_STACK_EVENT_TX_ERROR,
                                                SIP_STACK_EVENT_UNKNOWN_TRANSACTION}));
}

TEST_F(StackTest, EventsLeftInTheRingAreDeletedWithTheStack) {
  const int64_t before = RC_GetObjectCount(RC_OBJ_STACK_EVENT);
  {
    SIPStack stack(nullptr);
    const SIPMessage options = trn_test::request("OPTIONS", "left-1", "z9hG4bK-left");
    // 40 events push the ring past 32 places, so the destructor has to clean up a ring that has
    // grown. With the 4 finals from Terminate that makes the 44 counted below.
    for (int i = 0; i < 40; ++i) stack.PushEvent(new sip_event_message_t(options, TransactionId(options)));
    stack.Terminate(4);
    EXPECT_EQ(RC_GetObjectCount(RC_OBJ_STACK_EVENT), before + 44);
  }
  EXPECT_EQ(RC_GetObjectCount(RC_OBJ_STACK_EVENT), before);
}

TEST_F(StackTest, FactoryMakesTheFourMachinesAndNoneWhileTerminating) {
  SIPStack stack(nullptr);
  const SIPMessage invite = trn_test::request("INVITE", "fac-1", "z9hG4bK-fac");
  const TransactionId id(invite);
  const SIPTransaction::Type types[] = {SIPTransaction::ICT, SIPTransaction::IST, SIPTransaction::NICT,
                                        SIPTransaction::NIST};
  for (SIPTransaction::Type type : types) {
    // The same INVITE is used for all four types, so the type argument picks the class, not the
    // request's method. The caller owns the result.
    SIPTransaction* made = stack.OnCreateTransaction(invite, id, type);
    ASSERT_NE(made, nullptr) << SIPTransaction::GetTypeName(type);
    bool right = false;
    switch (type) {
      case SIPTransaction::ICT:
        right = dynamic_cast<InviteClientTransaction*>(made) != nullptr;
        break;
      case SIPTransaction::IST:
        right = dynamic_cast<InviteServerTransaction*>(made) != nullptr;
        break;
      case SIPTransaction::NICT:
        right = dynamic_cast<NoneInviteClientTransaction*>(made) != nullptr;
        break;
      case SIPTransaction::NIST:
        right = dynamic_cast<NoneInviteServerTransaction*>(made) != nullptr;
        break;
    }
    EXPECT_TRUE(right) << SIPTransaction::GetTypeName(type);
    EXPECT_STREQ(made->GetKindName(), SIPTransaction::GetTypeName(type));
    delete made;
  }
  // 4 is none of the four types, and the factory answers it with null.
  EXPECT_EQ(stack.OnCreateTransaction(invite, id, static_cast<SIPTransaction::Type>(4)), nullptr);
  stack.SetTerminating();
  for (SIPTransaction::Type type : types) EXPECT_EQ(stack.OnCreateTransaction(invite, id, type), nullptr);
}

// Answers every request but ACK with 200; REGISTERs pass the filter only
std::string wire(const std::string& text) {
  // Turns each LF into CRLF, the line end SIP uses on the wire: "a\nb" becomes "a\r\nb". The input
  // must not contain CRs before its LFs already, or they would be doubled.
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

TEST_F(StackTest, ShutdownWithTrafficInFlightLeavesEveryCounterAtZero) {
  const uint16_t port = free_port();
  ASSERT_NE(port, 0);
  net_socket_t peer;
  ASSERT_TRUE(peer.open(NET_SOCKET_UDP));
  ASSERT_TRUE(peer.bind(loopback(), 0));
  {
    answering_agent_t agent;
    // The lists and the accepting flag are set before Start, so the first datagram already meets
    // the complete filter. The domain has to equal the host in the REGISTERs sent below.
    agent.GetStack().add_filter_domain("127.0.0.1");
    agent.GetStack().add_filter_user("alice");
    agent.GetStack().set_accepting(true);
    ASSERT_TRUE(agent.Start(8, loopback(), port, false));
    std::atomic<bool> sending{true};
    std::thread sender([&] {
      for (int n = 0; sending.load(); ++n) {
        const std::string id = "shut-" + std::to_string(n);
        // Even n sends a REGISTER and every third n picks mallory, so n = 0, 6, 12 and so on are
        // refused: one datagram in six. For odd n the user is not used, as an OPTIONS goes out.
        const std::string user = n % 3 == 0 ? "mallory" : "alice";
        const std::string text = wire(n % 2 == 0 ? register_text("127.0.0.1", user, user, id)
                                                 : trn_test::request_text("OPTIONS", id, "z9hG4bK-" + id));
        peer.send_to(text.data(), static_cast<int>(text.size()), loopback(), port);
        if (n % 16 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    // EXPECT, not ASSERT: returning here would destroy a thread that has not been joined, which
    // ends the whole process.
    EXPECT_TRUE(wait_for([&] { return agent.answered_.load() >= 200 && agent.refused_.load() >= 20; }));
    // The sender is stopped only after Terminate returns, so datagrams keep arriving throughout
    // the shutdown.
    agent.Terminate();
    sending = false;
    sender.join();
    // A handler that passed its terminating check just before Terminate
    // may still queue behind the final events; every worker must have met
    // its final.
    for (int32_t kind : drain(agent.GetStack())) EXPECT_NE(kind, SIP_STACK_EVENT_FINAL);
  }
  // The fixture checks every live counter once the agent is gone.
}

// A flood of REGISTERs the filter refuses, under the test clock: one
// warning line a second, and one line counting the rest.
TEST_F(StackTest, RefusedRegisterFloodWritesALineASecondAndACount) {
  // The clock is switched before the stack exists and back only after it is gone, so the stack
  // never sees a change of clock.
  hal::test_clock::enable();
  {
    core_log_capture_t log;
    SIPStack stack(nullptr);
    stack.set_accepting(true);
    stack.add_filter_domain("127.0.0.1");
    stack.add_filter_user("alice");
    const in_addr peer = net_parse("10.0.0.5");
    for (int second = 0; second < 3; ++second) {
      for (int n = 0; n < 500; ++n) {
        SIPMessage message =
            trn_test::parse(register_text("127.0.0.1", "mallory", "mallory", "flood-" + std::to_string(n)));
        EXPECT_FALSE(stack.sip_transport_man_accept_message(nullptr, peer, 5062, &message));
      }
      EXPECT_EQ(drain(stack).size(), 500u) << "every refusal still reaches the user agent";
      ASSERT_TRUE(hal::test_clock::advance(1000));
    }
    const size_t lines = log.count("--> FOUND INVALID REGISTER REQUEST");
    const size_t counts = log.count("499 more like \"call-id %S --> FOUND INVALID REGISTER REQUEST\" left out");
    std::printf("1500 refusals: %zu lines, %zu count lines\n", lines, counts);
    // The count line quotes the refusal text, so the first search matches it too: 3 warnings plus
    // 2 count lines make 5. Each count is 499, the 500 refusals of a second less the one written
    // out. The last second's remainder has not been reported when the log is read, hence 2 counts
    // for 3 seconds.
    EXPECT_EQ(lines, 3u + counts);
    EXPECT_EQ(counts, 2u);
  }
  hal::test_clock::disable();
}

// Says nothing to what it receives, so every INVITE keeps its transaction.
class silent_agent_t : public SIPUserAgent {
 public:
  void ProcessEvent(sip_stack_event_t*) override {}
};

// The next datagram, waiting at most a few seconds of real time.
std::string receive(net_socket_t& socket) {
  char buffer[4096];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    // The socket has to be non-blocking, or a silent peer would hold the call here and the
    // deadline would never be checked. A result of 0 or less means nothing has come yet.
    int n = socket.recv_from(buffer, sizeof buffer, nullptr, nullptr);
    if (n > 0) return std::string(buffer, static_cast<size_t>(n));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // A timeout gives an empty string, which fails the callers' checks for a status line.
  return std::string();
}

// INVITEs nobody answers, past a small cap: the rest are answered 503 with
// Retry-After on the wire, a live one still answers its retransmission, the
// count stays at the cap, and once the life spans run out new INVITEs are
// taken again. Prints what one unanswered INVITE costs.
TEST_F(StackTest, UnansweredInvitesPastTheCapAreAnswered503) {
  constexpr int kCap = 100;
  const uint16_t port = free_port();
  ASSERT_NE(port, 0);
  net_socket_t peer;
  ASSERT_TRUE(peer.open(NET_SOCKET_UDP));
  ASSERT_TRUE(peer.bind(loopback(), 0));
  ASSERT_TRUE(peer.set_non_blocking(true));
  hal::test_clock::enable();
  {
    silent_agent_t agent;
    SIPStack& stack = agent.GetStack();
    stack.SetServerTransactionCap(SIPTransaction::IST, kCap);
    stack.set_accepting(true);
    ASSERT_TRUE(agent.Start(2, loopback(), port, false));
    // The id sets both Call-ID and branch, so a new n starts a new transaction and a repeated n is
    // an exact retransmission. The ASSERT inside leaves only this lambda, not the test.
    auto send_invite = [&](int n) {
      const std::string id = "cap-" + std::to_string(n);
      const std::string text = wire(trn_test::request_text("INVITE", id, "z9hG4bK-" + id));
      ASSERT_EQ(peer.send_to(text.data(), static_cast<int>(text.size()), loopback(), port),
                static_cast<int>(text.size()));
    };
    auto live = [&] { return stack.GetServerTransactionCount(SIPTransaction::IST); };

    const size_t heap_before = mallinfo2().uordblks;
    for (int n = 0; n < kCap; ++n) send_invite(n);
    ASSERT_TRUE(wait_for([&] { return live() == kCap; }));
    // The heap is read once the stage is idle, so that work still in progress does not blur the
    // figure for each INVITE.
    ASSERT_TRUE(stack.GetStage()->WaitIdle(20000));
    const size_t heap_after = mallinfo2().uordblks;
    if (heap_after != 0)  // a sanitizer's allocator keeps no such figure
      std::printf("one unanswered INVITE holds about %zd bytes\n",
                  (static_cast<ptrdiff_t>(heap_after) - static_cast<ptrdiff_t>(heap_before)) / kCap);

    for (int n = kCap; n < kCap + 10; ++n) {
      send_invite(n);
      // The first 100 INVITEs drew no answer, so the first datagram to reach the peer must be the
      // 503 for number 100. Sending and receiving in turn keeps each answer paired with its
      // request.
      const std::string answer = receive(peer);
      EXPECT_EQ(answer.rfind("SIP/2.0 503", 0), 0u) << answer;
      EXPECT_NE(answer.find("\r\nRetry-After: 10\r\n"), std::string::npos) << answer;
      // The line end after the id makes the match exact, tying the answer to this INVITE.
      EXPECT_NE(answer.find("cap-" + std::to_string(n) + "\r\n"), std::string::npos) << answer;
    }
    EXPECT_EQ(live(), kCap);
    // Number 0 is still live, so it is matched to its transaction before the cap matters. The
    // first copy got no reply; the repeat draws the 100.
    send_invite(0);
    EXPECT_EQ(receive(peer).rfind("SIP/2.0 100", 0), 0u) << "a retransmission still reaches its transaction";

    // The life spans end, the cleaner runs: the places come back.
    ASSERT_TRUE(hal::test_clock::advance(SIPTransaction::LIFE_SPAN_MS + 1000));
    // The expiries must be worked off before the clock moves on by a cleaner period, so that the
    // cleaner finds transactions that have ended.
    ASSERT_TRUE(stack.GetStage()->WaitIdle(20000));
    ASSERT_TRUE(hal::test_clock::advance(SIPTransactionStage::CLEANER_PERIOD_MS));
    g_async_caller.drain();
    EXPECT_EQ(live(), 0);
    // Number 110 has not been sent before, as the loop above stopped at 109. The first copy takes
    // a free place, and the second is a retransmission answered with 100.
    send_invite(kCap + 10);
    ASSERT_TRUE(wait_for([&] { return live() == 1; }));
    send_invite(kCap + 10);
    EXPECT_EQ(receive(peer).rfind("SIP/2.0 100", 0), 0u);
    agent.Terminate();
  }
  hal::test_clock::disable();
}

}  // namespace
