// Trunks and their call legs: the trunk without a leg, the leg's call
// references under peer binding, and incoming calls over loopback through
// the service's call manager to an account with a trunk pool: each refusal
// of the account with its status code, and an admitted call driven through
// the trunk states offered, answering, connected and idle again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "accounts/sip_account.h"
#include "gates/sip_gate.h"
#include "hal_digest.h"
#include "hal_net.h"
#include "hal_xml.h"
#include "incoming_call_fixture.h"
#include "media_stream_rtp.h"
#include "host_events.h"
#include "ipconfig_fixture.h"
#include "outgoing_call_fixture.h"
#include "server_fixture.h"
#include "service/sip_product_label.h"
#include "sip_packet.h"
#include "trunks/sip_trunk.h"
#include "trunks/sip_trunk_leg.h"

namespace {

using call_fixture::give_g711;
using call_fixture::has_leg;
using call_fixture::OFFER;
using call_fixture::user_gate_t;
using call_fixture::wait_for;

SIPMessage parse(const std::string& text) {
  // A text that does not parse marks the test as failed but does not stop it, since EXPECT inside
  // a helper that returns a value cannot leave the test.
  sip_packet_t packet(true);
  EXPECT_TRUE(packet.parse_datagram_copy(text.data(), static_cast<int>(text.size())));
  return SIPMessage(packet);
}

// ------------------------------------------------------------ the trunk alone

class TrunkTest : public ServerTest {};

TEST_F(TrunkTest, WithoutALegTheTrunkAnswersAsATrunkWithoutACall) {
  // The trunk has no account and no call leg. Its number 3 comes back in the full title below.
  auto* trunk = new sip_trunk_t(nullptr, 3, u"line-3");
  EXPECT_EQ(trunk->ip_trunk_answer_call(false), HAL_ERR_NOT_PROVIDED);
  EXPECT_EQ(trunk->ip_trunk_backring_call(), HAL_ERR_NOT_PROVIDED);
  EXPECT_EQ(trunk->ip_trunk_get_trunk_state(), 0u);
  EXPECT_TRUE(trunk->open_audio_stream());
  ASSERT_NE(trunk->get_current_audio_stream(), nullptr);
  EXPECT_EQ(trunk->get_current_audio_stream()->get_name(), "audio-null");
  // The first check wants all bits of the mask set, not just one of them, which is why the result
  // is compared with the mask again. The second wants its bit clear.
  EXPECT_EQ(trunk->get_flags() & 0x3160u, 0x3160u);
  EXPECT_EQ(trunk->get_flags() & 0x80u, 0u);

  char16_t title[10];
  // The size is given in characters, not in bytes. The full title needs 13 with its terminator;
  // the 10 given here hold the 9 characters of \"SIP Trunk\" and the terminator, so the title is
  // cut where the caller id below would be left empty.
  trunk->get_title(title, sizeof title / sizeof title[0]);
  EXPECT_EQ(std::u16string(title), u"SIP Trunk") << "cut to the buffer, terminated";
  char16_t full[32];
  EXPECT_EQ(std::u16string(trunk->get_title(full, 32)), u"SIP Trunk #3");

  // Texts the host reads: a text that does not fit with its terminator is
  // empty, never cut.
  trunk->set_caller_id("12345");
  // Filled with x first, so that a zero in front proves the call wrote to the buffer. The five
  // digits need six characters with the terminator: size 5 gives the empty text, size 6 the whole
  // number.
  char16_t small[5] = {u'x'};
  trunk->get_caller_id(small, 5);
  EXPECT_EQ(small[0], 0);
  char16_t big[6];
  trunk->get_caller_id(big, 6);
  EXPECT_EQ(std::u16string(big), u"12345");
  trunk->release_reference();
}

TEST_F(TrunkTest, BindingAPeerTwiceKeepsTheLegUntilTheSecondUnbind) {
  auto* trunk = new sip_trunk_t(nullptr, 1, u"line-1");
  auto* peer = new sip_trunk_t(nullptr, 2, u"line-2");
  // The first bind creates the leg with one call reference and the second adds another to the same
  // leg, hence the 2 below. The reference that hold_main_session gives is of another kind: it
  // keeps the object alive, is not part of get_call_refs, and has to be released separately.
  ASSERT_TRUE(trunk->bind_peer(peer, false));
  ASSERT_TRUE(trunk->bind_peer(peer, false));
  sip_call_session_t* leg = trunk->hold_main_session();
  ASSERT_NE(leg, nullptr);
  EXPECT_EQ(leg->get_call_refs(), 2);
  leg->release_reference();

  trunk->unbind_peer(peer);
  leg = trunk->hold_main_session();
  ASSERT_NE(leg, nullptr) << "one unbind of two leaves the leg";
  EXPECT_EQ(leg->get_call_refs(), 1);
  leg->release_reference();

  // Raises the count from 1 to 2 again, so the two unbinds that follow take it to 0. Only then
  // does the leg go and the trunk fall back to its audio-null stream.
  trunk->bind_peer(peer, false);
  trunk->unbind_peer(peer);
  trunk->unbind_peer(peer);
  EXPECT_FALSE(has_leg(trunk));
  ASSERT_NE(trunk->get_current_audio_stream(), nullptr);
  EXPECT_EQ(trunk->get_current_audio_stream()->get_name(), "audio-null");
  trunk->release_reference();
  peer->release_reference();
}

TEST_F(TrunkTest, AHandleNamesALiveTrunkOnlyWhileItLives) {
  auto* trunk = new sip_trunk_t(nullptr, 4, u"line-4");
  const uintptr_t handle = reinterpret_cast<uintptr_t>(trunk);
  // A successful check adds a reference, seen as the count of 2, and the caller must release it.
  // After the last release only the number is passed in, and the result is null, as it is for 0.
  comm_base_trunk_t* held = comm_base_trunk_t::check_reference(handle);
  ASSERT_EQ(held, trunk);
  EXPECT_EQ(trunk->obj_count(), 2);
  held->release_reference();
  EXPECT_EQ(comm_base_trunk_t::check_reference(uintptr_t{0}), nullptr);
  trunk->release_reference();
  EXPECT_EQ(comm_base_trunk_t::check_reference(handle), nullptr);
}

TEST_F(TrunkTest, AReasonLongerThanAnEventTextReachesTheHostEmpty) {
  auto* trunk = new sip_trunk_t(nullptr, 5, u"line-5");
  // The 300 characters do not fit an event's text, so the host gets the event with an empty text,
  // recorded as a dash. The event itself is still raised; the second call shows that a short
  // reason arrives whole.
  trunk->raise_disconnected_event(nullptr, std::string(300, 'r').c_str());
  trunk->raise_disconnected_event(nullptr, "Normal Disconnect");
  const std::vector<std::string> lines = events();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("event=101 text=-"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("event=101 text=Normal Disconnect"), std::string::npos) << lines[1];
  trunk->release_reference();
}

// ------------------------------------------------------------ the account's pool

TEST_F(TrunkTest, ThePoolLocksEachTrunkOnce) {
  // The gate stands on the stack and no service runs: the pool can be tested through the account
  // alone.
  user_gate_t gate;
  auto* account = new sip_account_t(&gate, GUID{0x31, 0, 0, {}}, nullptr);
  gate.add_account(account);
  account->set_trunk_count(2);
  sip_trunk_t* first = account->lock_trunk();
  // Two trunks, two locks: each call gives another trunk and the third gives null. Asking for a
  // given trunk follows the same lock, so it fails while the trunk is taken and succeeds after
  // unlock_trunk.
  sip_trunk_t* second = account->lock_trunk();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(account->lock_trunk(), nullptr) << "all busy";
  EXPECT_FALSE(account->lock_trunk(first)) << "already locked";
  account->unlock_trunk(first);
  EXPECT_TRUE(account->lock_trunk(first));
  EXPECT_EQ(first->get_type(), 0x2008) << "a direct gate's trunks";
  // Both trunks are locked at this point, and the pool is emptied all the same.
  account->set_trunk_count(0);
  EXPECT_EQ(account->get_pool_size(), 0);

  // A trunk the host asks for joins the pool and leaves it by its own
  // dynamic destroy; one not in the pool is left alone.
  const uintptr_t handle = account->add_dynamic_trunk();
  ASSERT_NE(handle, 0u);
  EXPECT_EQ(account->get_pool_size(), 1);
  // The handle is the trunk's address and brings no reference for the test. That is why this
  // pointer, unlike the stranger's, is not released and must not be used after dynamic_destroy.
  auto* dynamic = reinterpret_cast<sip_trunk_t*>(handle);
  EXPECT_TRUE(dynamic->get_flags() & sip_trunk_t::FLAG_REINVITE) << "re-INVITE is on by default";
  auto* stranger = new sip_trunk_t(nullptr, 9, u"stranger");
  account->destroy_dynamic_trunk(stranger);
  EXPECT_EQ(account->get_pool_size(), 1);
  stranger->release_reference();
  EXPECT_EQ(dynamic->dynamic_destroy(), HAL_OK);
  EXPECT_EQ(account->get_pool_size(), 0);
  EXPECT_EQ(comm_base_trunk_t::check_reference(handle), nullptr) << "its last reference went with the pool's";
}

// ------------------------------------------------------------ incoming calls

class IncomingCallTest : public IncomingCallFixture {};

TEST_F(IncomingCallTest, EachRefusalOfTheAccountIsAnsweredWithItsCode) {
  Start(1);
  sip_trunk_t* trunk = account_->hold_trunk_at(0);
  ASSERT_NE(trunk, nullptr);
  // One way to be refused. take and named_trunk_ steer what the host's handler answers, lock_first
  // and disable prepare the trunk and the account, asked is how often the host is consulted, and
  // status is the start of the expected answer.
  struct refusal_t {
    const char* name;
    bool take;
    bool named;
    bool lock_first;
    bool disable;
    int asked;
    const char* status;
  };
  // A disabled account is refused before the host is asked, hence its 0. A busy trunk shows only
  // after the host has taken the call, hence the 1 in those rows. Of these four, only the row with
  // a named trunk is also checked for an event 33.
  const refusal_t cases[] = {
      {"the host declines", false, false, false, false, 1, "SIP/2.0 486"},
      {"no free trunk", true, false, true, false, 1, "SIP/2.0 500"},
      {"the named trunk is busy", true, true, true, false, 1, "SIP/2.0 500"},
      {"the account is disabled", true, false, false, true, 0, "SIP/2.0 503"},
  };
  int n = 0;
  for (const refusal_t& c : cases) {
    SCOPED_TRACE(c.name);
    take_ = c.take;
    named_trunk_ = c.named ? reinterpret_cast<uintptr_t>(trunk) : 0;
    if (c.lock_first) {
      ASSERT_TRUE(account_->lock_trunk(trunk));
    }
    if (c.disable) account_->set_enabled(false);
    // The counters run through all cases, so each case compares with the value it found. The case
    // number in the Call-ID keeps each INVITE a call of its own.
    const int asked_before = asked_.load();
    const size_t refused_before = EventCount("event=33");
    Send(Invite("101", "refused-" + std::to_string(++n)));
    const std::vector<std::string> answers = Answers();
    ASSERT_FALSE(answers.empty());
    // rfind with position 0 looks only at the start of the text, so the reason phrase after the
    // code may be anything. Several answers may arrive; the last one is the final one.
    EXPECT_EQ(StartLine(answers.back()).rfind(c.status, 0), 0u) << StartLine(answers.back());
    EXPECT_EQ(asked_.load() - asked_before, c.asked);
    if (c.named) {
      EXPECT_TRUE(wait_for([&] { return EventCount("event=33") == refused_before + 1; }));
      EXPECT_TRUE(trunk->is_locked()) << "stays its earlier owner's";
    }
    // Puts the trunk and the account back as they were, since the next case uses the same service.
    if (c.lock_first) account_->unlock_trunk(trunk);
    if (c.disable) account_->set_enabled(true);
  }
  // A handle the host made up names no trunk.
  take_ = true;
  // A valid address that is not a trunk's. It must be refused like a busy trunk, with 500, and the
  // free trunk of the pool must not be taken in its place.
  named_trunk_ = reinterpret_cast<uintptr_t>(&phone_);
  Send(Invite("101", "refused-handle"));
  const std::vector<std::string> answers = Answers();
  ASSERT_FALSE(answers.empty());
  EXPECT_EQ(StartLine(answers.back()).rfind("SIP/2.0 500", 0), 0u);
  EXPECT_FALSE(trunk->is_locked());
  trunk->release_reference();
}

// Follows one call from INVITE to BYE. The trunk is locked from the offer on, reports offered,
// answering and connected in turn, and is unlocked with state 0 and no leg at the end.
TEST_F(IncomingCallTest, AnAdmittedCallMovesThroughTheTrunkStates) {
  Start(1);
  sip_trunk_t* trunk = account_->hold_trunk_at(0);
  ASSERT_NE(trunk, nullptr);
  Send(Invite("101", "admitted"));
  const std::vector<std::string> trying = Answers(500);
  ASSERT_FALSE(trying.empty());
  EXPECT_EQ(StartLine(trying.front()), "SIP/2.0 100 Trying");
  // Events reach the host from other threads, so the test polls for them. Once 103 is there, the
  // lock, the state and the numbers can be read directly.
  EXPECT_TRUE(wait_for([&] { return EventCount("event=103") == 1; }));
  EXPECT_TRUE(trunk->is_locked());
  EXPECT_EQ(trunk->ip_trunk_get_trunk_state(), sip_call_session_t::STATE_OFFERED);
  EXPECT_EQ(last_caller_, u"102@127.0.0.1");
  char16_t called[16];
  trunk->get_dialed_number(called, 16);
  EXPECT_EQ(std::u16string(called), u"101");
  char16_t call_id[16];
  trunk->ip_trunk_get_call_id(call_id, 16);
  EXPECT_EQ(std::u16string(call_id), u"admitted");

  ASSERT_EQ(trunk->ip_trunk_answer_call(false), HAL_OK);
  EXPECT_EQ(trunk->ip_trunk_get_trunk_state(), sip_call_session_t::STATE_ANSWERING);
  // The first answer has moved the state on to answering, and that state no longer accepts an
  // answer. The phone thus gets a single 200 with a single description.
  EXPECT_EQ(trunk->ip_trunk_answer_call(false), HAL_ERR_INVALID_STATE) << "answered once";
  const std::vector<std::string> ok = Answers();
  ASSERT_FALSE(ok.empty());
  ASSERT_EQ(StartLine(ok.back()).rfind("SIP/2.0 200", 0), 0u) << StartLine(ok.back());
  EXPECT_NE(ok.back().find("m=audio "), std::string::npos) << "our answer";
  EXPECT_NE(ok.back().find("PCMU"), std::string::npos);
  // The To line of the 200 carries the tag chosen by the service. The ACK and the BYE below repeat
  // the line, which ties them to this call.
  const std::string to = HeaderLine(ok.back(), "To");
  ASSERT_NE(to.find("tag="), std::string::npos);
  EXPECT_EQ(EventCount("event=102"), 0u) << "connected waits for the ACK";

  // The 200 alone does not connect the call: state and event 102 change only when this ACK
  // arrives.
  Send(InDialog("ACK", "admitted", to, 1, "ack"));
  EXPECT_TRUE(wait_for([&] { return trunk->ip_trunk_get_trunk_state() == sip_call_session_t::STATE_CONNECTED; }));
  EXPECT_TRUE(wait_for([&] { return EventCount("event=102") == 1; }));

  Send(InDialog("BYE", "admitted", to, 2, "bye"));
  const std::vector<std::string> bye = Answers();
  ASSERT_FALSE(bye.empty());
  EXPECT_EQ(StartLine(bye.back()).rfind("SIP/2.0 200", 0), 0u);
  EXPECT_TRUE(wait_for([&] { return EventCount("event=101") == 1; }));
  EXPECT_TRUE(wait_for([&] { return !trunk->is_locked(); })) << "the trunk is free again";
  EXPECT_EQ(trunk->ip_trunk_get_trunk_state(), 0u);
  // The leg may outlive the trunk's lock for a moment, so its end is awaited separately.
  EXPECT_TRUE(wait_for([&] { return !has_leg(trunk); }));
  trunk->release_reference();
}

// The trunk's and the leg's call references are counted whatever the trace:
// a call bound to a peer and let go of it still ends with the host's
// disconnect, BYE, 101 and a free trunk when nothing is traced.
TEST_F(IncomingCallTest, ABoundCallEndsOnTheHostsDisconnectWithTracingOff) {
  // The number of 101 events expected so far. The recorded events are not cleared between the two
  // passes, so the first waits for 1 and the second for 2.
  size_t ended = 0;
  for (const uint32_t trace : {static_cast<uint32_t>(HAL_TRACE_GENERAL), 0u}) {
    SCOPED_TRACE(trace);
    ++ended;
    hal_set_trace_flags(trace);
    Start(1);
    sip_trunk_t* trunk = account_->hold_trunk_at(0);
    ASSERT_NE(trunk, nullptr);
    const std::string call_id = "traced-" + std::to_string(trace);
    const std::string to = Connect(trunk, call_id);
    ASSERT_FALSE(to.empty());
    auto* peer = new sip_trunk_t(nullptr, 9, u"peer");
    ASSERT_TRUE(trunk->bind_peer(peer, false));
    // Binding and unbinding leave the count where the call put it. The call has a reference of its
    // own, so the leg stays; were it lost here, the disconnect below would have no leg to end.
    EXPECT_TRUE(trunk->unbind_peer(peer));
    EXPECT_TRUE(has_leg(trunk)) << "the call keeps its leg once unbound";
    ASSERT_EQ(trunk->ip_trunk_disconnect_call(), HAL_OK);
    EXPECT_EQ(StartLine(NextRequest()).rfind("BYE ", 0), 0u);
    EXPECT_TRUE(wait_for([&] { return EventCount("event=101") == ended; }));
    EXPECT_TRUE(wait_for([&] { return !trunk->is_locked(); })) << "the trunk is free again";
    trunk->release_reference();
    peer->release_reference();
    // Start runs again in the next pass, so the phone's socket and the service are closed first.
    // The drain then runs what is still queued for the host, so that nothing of this pass appears
    // in the next.
    phone_.close();
    server_.reset();
    g_async_caller.drain();
  }
}

TEST_F(IncomingCallTest, TheHostsDisconnectBeforeTheAnswerRefusesWithTheGatesAnswer) {
  Start(1);
  sip_trunk_t* trunk = account_->hold_trunk_at(0);
  ASSERT_NE(trunk, nullptr);
  Send(Invite("101", "host-ends"));
  Answers(300);
  ASSERT_TRUE(wait_for([&] { return trunk->ip_trunk_get_trunk_state() == sip_call_session_t::STATE_OFFERED; }));
  const char16_t* busy = u"Busy Here";
  // The host's own code and text go out as the final answer to the INVITE: 486 with \"Busy Here\"
  // becomes the start line checked below. No BYE is involved, because the call was not answered.
  ASSERT_EQ(trunk->ip_trunk_disconnect_callex(486, busy, nullptr, 0), HAL_OK);
  const std::vector<std::string> answers = Answers();
  ASSERT_FALSE(answers.empty());
  EXPECT_EQ(StartLine(answers.back()), "SIP/2.0 486 Busy Here");
  EXPECT_TRUE(wait_for([&] { return EventCount("event=101") == 1; }));
  EXPECT_FALSE(trunk->is_locked());
  trunk->release_reference();
}

TEST_F(IncomingCallTest, AHandleOfAnotherAccountsTrunkIsRefused) {
  Start(1);
  // A second account of the same gate, with a free trunk of its own.
  auto* other = new sip_account_t(gate_, GUID{0x34, 0, 0, {}}, nullptr);
  gate_->add_account(other);
  // The second account can speak the offered format and has a free trunk. The only thing left to
  // refuse is that the trunk belongs to an account the call was not for.
  give_g711(*other);
  other->set_trunk_count(1);
  sip_trunk_t* foreign = other->hold_trunk_at(0);
  ASSERT_NE(foreign, nullptr);
  named_trunk_ = reinterpret_cast<uintptr_t>(foreign);
  Send(Invite("101", "foreign-trunk"));
  const std::vector<std::string> answers = Answers();
  ASSERT_FALSE(answers.empty());
  EXPECT_EQ(StartLine(answers.back()).rfind("SIP/2.0 500", 0), 0u) << StartLine(answers.back());
  // The refusal must leave no trace on the other account: its trunk is neither locked nor given a
  // leg.
  EXPECT_FALSE(foreign->is_locked()) << "another account's trunk is not taken";
  EXPECT_FALSE(has_leg(foreign));
  foreign->release_reference();
}

// Runs through what the host may do between offer and answer. Ring-back and progress each send a
// provisional answer and leave the state at offered, so the call can still be answered afterwards.
TEST_F(IncomingCallTest, RingBackAndProgressKeepTheCallOfferedUntilTheAnswer) {
  Start(1);
  sip_trunk_t* trunk = account_->hold_trunk_at(0);
  ASSERT_NE(trunk, nullptr);
  Send(Invite("101", "ringing", "X-Custom: hello\r\n"));
  Answers(300);
  ASSERT_TRUE(wait_for([&] { return trunk->ip_trunk_get_trunk_state() == sip_call_session_t::STATE_OFFERED; }));

  // The received INVITE's extension headers, by name ignoring case; an empty
  // name gives the INVITE's text, cut to the buffer.
  char16_t value[16];
  EXPECT_EQ(trunk->ip_trunk_get_ext_header(u"x-custom", value, 16), HAL_OK);
  EXPECT_EQ(std::u16string(value), u"hello");
  // Room for six characters and the terminator, just the length of INVITE. Unlike a caller id, the
  // message text is cut to fit and not left empty.
  char16_t head[7];
  trunk->ip_trunk_get_ext_header(u"", head, 7);
  EXPECT_EQ(std::u16string(head), u"INVITE");

  // The ring-back returns once its 180 is reported sent, well before the
  // 3 s the wait allows.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(trunk->ip_trunk_backring_call(), HAL_OK);
  // The limit of 2500 ms lies below the 3 s of the wait, so the check fails if the call returns
  // only because its time ran out.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(2500));
  std::vector<std::string> ringing = Answers(500);
  ASSERT_FALSE(ringing.empty());
  EXPECT_EQ(StartLine(ringing.front()).rfind("SIP/2.0 180", 0), 0u) << StartLine(ringing.front());
  EXPECT_EQ(trunk->ip_trunk_get_trunk_state(), sip_call_session_t::STATE_OFFERED);

  EXPECT_EQ(trunk->ip_trunk_progress_call(), HAL_OK);
  std::vector<std::string> progress = Answers(500);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(StartLine(progress.front()).rfind("SIP/2.0 183", 0), 0u) << StartLine(progress.front());
  // The 183 carries an audio description, which lets the caller hear media before the call is
  // answered; the 180 is checked for its status only.
  EXPECT_NE(progress.front().find("m=audio "), std::string::npos) << "early media is offered";
  EXPECT_EQ(trunk->ip_trunk_get_trunk_state(), sip_call_session_t::STATE_OFFERED);

  // The host's header lines go with the answer: blanks after the colon
  // dropped, a line without a colon and an overlong name skipped.
  const std::u16string long_name = std::u16string(128, u'N') + u": x";
  // The count of 4 includes the null entry. It is passed over like the two unusable lines, and the
  // answer goes out with the one good header.
  const char16_t* lines[] = {u"X-Answer:   yes", u"no colon here", long_name.c_str(), nullptr};
  EXPECT_EQ(trunk->ip_trunk_answer_callex(lines, 4, false), HAL_OK);
  const std::vector<std::string> ok = Answers();
  ASSERT_FALSE(ok.empty());
  ASSERT_EQ(StartLine(ok.back()).rfind("SIP/2.0 200", 0), 0u);
  EXPECT_NE(ok.back().find("\r\nX-Answer: yes\r\n"), std::string::npos) << ok.back();
  EXPECT_EQ(ok.back().find("no colon"), std::string::npos);
  EXPECT_EQ(ok.back().find("NNNN"), std::string::npos);

  Send(InDialog("ACK", "ringing", HeaderLine(ok.back(), "To"), 1, "ack"));
  EXPECT_TRUE(wait_for([&] { return trunk->ip_trunk_get_trunk_state() == sip_call_session_t::STATE_CONNECTED; }));
  // The host ends the connected call, so the phone gets a BYE. The trunk is free once 101 is
  // raised, and a second disconnect finds no leg to end.
  EXPECT_EQ(trunk->ip_trunk_disconnect_call(), HAL_OK);
  const std::vector<std::string> bye = Answers(1000);
  ASSERT_FALSE(bye.empty());
  EXPECT_EQ(StartLine(bye.front()).rfind("BYE ", 0), 0u) << StartLine(bye.front());
  EXPECT_TRUE(wait_for([&] { return EventCount("event=101") == 1; }));
  EXPECT_FALSE(trunk->is_locked());
  EXPECT_EQ(trunk->ip_trunk_disconnect_call(), HAL_ERR_NOT_PROVIDED) << "no leg is left";
  trunk->release_reference();
}

TEST_F(IncomingCallTest, AnOfferWithoutACommonFormatIsRefusedAndFreesTheTrunk) {
  Start(1);
  sip_trunk_t* trunk = account_->hold_trunk_at(0);
  ASSERT_NE(trunk, nullptr);
  // The only format is one the account does not have, under a payload type the offer itself
  // defines. With nothing in common the call is refused with 415, and both the lock and the leg
  // must go without any step by the host.
  const char* foreign =
      "v=0\r\no=phone 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
      "m=audio 40000 RTP/AVP 99\r\na=rtpmap:99 NOSUCH/8000\r\n";
  Send(Invite("101", "no-common", "", foreign));
  const std::vector<std::string> answers = Answers();
  ASSERT_FALSE(answers.empty());
  EXPECT_EQ(StartLine(answers.back()).rfind("SIP/2.0 415", 0), 0u) << StartLine(answers.back());
  EXPECT_TRUE(wait_for([&] { return !trunk->is_locked(); }));
  EXPECT_TRUE(wait_for([&] { return !has_leg(trunk); }));
  trunk->release_reference();
}

TEST_F(IncomingCallTest, APublicCallNeedsTheLabelAndALiveSession) {
  Start(1, PUBLIC_POINT);
  sip_trunk_t* trunk = account_->hold_trunk_at(0);
  ASSERT_NE(trunk, nullptr);
  // The header that lets a request through to the public gate. All three cases carry it, so what
  // gets refused is the session id: missing, malformed, or well formed but unknown.
  const std::string label = "Quorva-Guid: " + hal_guid_to_utf8(SIP_PRODUCT_LABEL) + "\r\n";
  struct public_case_t {
    const char* name;
    std::string headers;
  };
  // Requests without the label (or with another) do not reach a public
  // gate: the service's search drops them before.
  const public_case_t cases[] = {
      {"no session id", label},
      {"a session id that is no GUID", label + "sess-guid: 42\r\n"},
      {"a session id no channel holds", label + "sess-guid: 6f1d2c3b-4a59-4e68-9b7a-8c9d0e1f2a3b\r\n"},
  };
  // Each refusal raises one event 33, and the events add up over the cases: 1, 2, then 3.
  size_t refused = 0;
  int n = 0;
  for (const public_case_t& c : cases) {
    SCOPED_TRACE(c.name);
    Send(Invite("101", "public-" + std::to_string(++n), c.headers));
    const std::vector<std::string> answers = Answers();
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(StartLine(answers.back()).rfind("SIP/2.0 403", 0), 0u) << StartLine(answers.back());
    ++refused;
    EXPECT_TRUE(wait_for([&] { return EventCount("event=33") == refused; })) << "the host hears of it";
    EXPECT_FALSE(trunk->is_locked());
  }
  trunk->release_reference();
}

TEST_F(IncomingCallTest, ARedirectEndsTheCallWithItsAnswerAlone) {
  Start(1);
  sip_trunk_t* trunk = account_->hold_trunk_at(0);
  ASSERT_NE(trunk, nullptr);
  Send(Invite("101", "redirected"));
  Answers(300);
  ASSERT_TRUE(wait_for([&] { return trunk->ip_trunk_get_trunk_state() == sip_call_session_t::STATE_OFFERED; }));
  // No send report ends the redirect's wait: it returns after its 3 s.
  EXPECT_EQ(trunk->ip_trunk_redirect_call(302, u"sip:200@192.0.2.5", 60), HAL_OK);
  std::vector<std::string> answers;
  // The 302 is repeated until it is acknowledged, and the redirect call above took its 3 s, so
  // several copies may be waiting. The loop collects until 100 ms pass without an answer.
  for (std::vector<std::string> more = Answers(100); !more.empty(); more = Answers(100))
    answers.insert(answers.end(), more.begin(), more.end());
  ASSERT_FALSE(answers.empty());
  for (const std::string& answer : answers) {
    EXPECT_EQ(StartLine(answer).rfind("SIP/2.0 302", 0), 0u) << "the 302 and its repeats only: " << StartLine(answer);
  }
  EXPECT_NE(answers.front().find("sip:200@192.0.2.5"), std::string::npos);
  EXPECT_NE(answers.front().find("\r\nExpires: 60\r\n"), std::string::npos);
  // By the rules of SIP the ACK of a 3xx belongs to the INVITE's own transaction, while the ACK of
  // a 2xx stands alone. It ends the repeats of the 302, so the 1.5 s of silence checked next also
  // shows that no BYE follows.
  Send(InDialog("ACK", "redirected", HeaderLine(answers.front(), "To"), 1, "1"));
  const std::vector<std::string> after = Answers(1500);
  EXPECT_TRUE(after.empty()) << "nothing after the ACK: " << (after.empty() ? "" : StartLine(after.front()));
  EXPECT_TRUE(wait_for([&] { return EventCount("event=101") == 1; }));
  EXPECT_FALSE(trunk->is_locked());
  trunk->release_reference();
}

// An audio description of the phone's re-offer: direction and connection
// address as given ("" leaves them out).
std::string Reoffer(const std::string& direction, const std::string& address = "127.0.0.1") {
  std::string text = "v=0\r\no=phone 1 2 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 " + address +
                     "\r\nt=0 0\r\nm=audio 40000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
  if (!direction.empty()) text += "a=" + direction + "\r\n";
  return text;
}

TEST_F(IncomingCallTest, EachStepOfAnIncomingCallReachesTheHostInOrder) {
  Start(1);
  sip_trunk_t* trunk = account_->hold_trunk_at(0);
  ASSERT_NE(trunk, nullptr);
  const std::string to = Connect(trunk, "steps");
  ASSERT_FALSE(to.empty());
  ASSERT_TRUE(wait_for([&] { return EventCount("event=102") == 1; }));

  // One request of the phone inside the connected call. A null event is a claim too: the request
  // is answered and the host hears nothing.
  struct step_t {
    const char* name;
    const char* method;
    const char* content_type;
    std::string body;
    std::string extra;
    const char* status;  // the answer's start
    const char* event;   // the host event it raises, or null
  };
  // The rows depend on their order, as hold is a state of the call. The event is raised on a
  // change only: the first send-only row gives 106 1, its repeat nothing, and the receive-only row
  // leaves the call held until send-and-receive gives 106 0.
  const step_t steps[] = {
      {"inactive holds", "INVITE", "application/sdp", Reoffer("inactive"), "", "SIP/2.0 200", "106 1"},
      {"no direction resumes", "INVITE", "application/sdp", Reoffer(""), "", "SIP/2.0 200", "106 0"},
      {"send-only holds", "INVITE", "application/sdp", Reoffer("sendonly"), "", "SIP/2.0 200", "106 1"},
      {"held again: no event", "INVITE", "application/sdp", Reoffer("sendonly"), "", "SIP/2.0 200", nullptr},
      {"receive-only is no hold or resume", "INVITE", "application/sdp", Reoffer("recvonly"), "", "SIP/2.0 200",
       nullptr},
      {"send-and-receive resumes", "INVITE", "application/sdp", Reoffer("sendrecv"), "", "SIP/2.0 200", "106 0"},
      {"a zero address holds", "INVITE", "application/sdp", Reoffer("", "0.0.0.0"), "", "SIP/2.0 200", "106 1"},
      {"a real address resumes", "INVITE", "application/sdp", Reoffer(""), "", "SIP/2.0 200", "106 0"},
      {"DTMF by INFO", "INFO", "application/dtmf-relay", "Signal=5\r\nDuration=160\r\n", "", "SIP/2.0 200", "7 5"},
      {"MESSAGE", "MESSAGE", "text/plain", "hello", "", "SIP/2.0 200", "108 hello"},
      {"a MESSAGE longer than the host's text", "MESSAGE", "text/plain", std::string(2000, 'm'), "", "SIP/2.0 200",
       "108 -"},
      {"REFER", "REFER", "", "", "Refer-To: <sip:300@192.0.2.9>\r\n", "SIP/2.0 202", "107 sip:300@192.0.2.9"},
      {"OPTIONS", "OPTIONS", "", "", "", "SIP/2.0 200", nullptr},
  };
  int cseq = 1;
  for (const step_t& step : steps) {
    SCOPED_TRACE(step.name);
    const size_t before = TrunkEvents().size();
    // Each request in a dialog needs a higher number than the last. The INVITE had 1, so the 13
    // steps use 2 to 14 and the BYE gets 15.
    ++cseq;
    Send(InDialogWith(step.method, "steps", to, cseq, step.content_type, step.body, step.extra));
    const std::vector<std::string> answers = Answers();
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(StartLine(answers.back()).rfind(step.status, 0), 0u) << StartLine(answers.back());
    if (std::string(step.method) == "OPTIONS") {
      // Inside the call OPTIONS is answered with the account's formats under port 0, so the answer
      // describes what is possible and opens no stream.
      EXPECT_NE(answers.back().find("m=audio 0 RTP/AVP 0 8"), std::string::npos) << answers.back();
      EXPECT_NE(answers.back().find("Accept: application/sdp"), std::string::npos) << answers.back();
    }
    // The ACK repeats the sequence number of its INVITE, and its branch text is made different for
    // each step. The other methods have no ACK.
    if (std::string(step.method) == "INVITE") Send(InDialog("ACK", "steps", to, cseq, "ack" + std::to_string(cseq)));
    if (step.event != nullptr) {
      ASSERT_TRUE(wait_for([&] { return TrunkEvents().size() == before + 1; }));
      EXPECT_EQ(TrunkEvents().back(), step.event);
    } else {
      // That no event comes cannot be awaited, so the test gives it 200 ms to appear and then
      // counts.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_EQ(TrunkEvents().size(), before);
    }
  }

  Send(InDialog("BYE", "steps", to, ++cseq, "bye"));
  Answers();
  ASSERT_TRUE(wait_for([&] { return EventCount("event=101") == 1; }));
  std::vector<std::string> order;
  // Keeps the number and drops the text: \"106 1\" becomes 106. An event without a blank is kept
  // whole, because find then gives npos.
  for (const std::string& event : TrunkEvents()) order.push_back(event.substr(0, event.find(' ')));
  // Thirteen events: offer and connect, six changes between hold and resume, the digit, the two
  // messages, the transfer request and the end. The three silent steps do not appear.
  const std::vector<std::string> expected = {"103", "102", "106", "106", "106", "106", "106", "106",
                                             "7",   "108", "108", "107", "101"};
  EXPECT_EQ(order, expected);
  EXPECT_TRUE(wait_for([&] { return !trunk->is_locked(); }));
  trunk->release_reference();
}

TEST_F(IncomingCallTest, AFlashReoffersTheFormatInUseAndKeepsItOnceAnswered) {
  Start(1);
  sip_trunk_t* trunk = account_->hold_trunk_at(0);
  ASSERT_NE(trunk, nullptr);
  const std::string to = Connect(trunk, "flash");
  ASSERT_FALSE(to.empty());
  // The format agreed in the first offer. It is the reference for the loop below, which checks
  // after each re-offer that the call still uses it.
  ASSERT_EQ(trunk->get_audio_format().name(), "PCMU");

  // The first flash resumes, the second holds.
  for (const bool hold : {false, true}) {
    SCOPED_TRACE(hold ? "hold" : "resume");
    EXPECT_EQ(trunk->trunk_flash(0), HAL_OK);
    const std::string reinvite = NextRequest();
    ASSERT_EQ(reinvite.rfind("INVITE ", 0), 0u) << reinvite;
    EXPECT_NE(reinvite.find("m=audio "), std::string::npos);
    EXPECT_NE(reinvite.find("a=rtpmap:0 PCMU/8000"), std::string::npos) << reinvite;
    // Both sides are truth values: a=sendonly must be there when the flash holds and must be
    // missing when it resumes.
    EXPECT_EQ(reinvite.find("a=sendonly") != std::string::npos, hold) << reinvite;
    // The phone answers a hold with receive-only, the counterpart of send-only, and a resume
    // without a direction. The ACK must follow before the next flash, since only one INVITE may be
    // open in a dialog at a time.
    Reply200(reinvite, Reoffer(hold ? "recvonly" : ""));
    ASSERT_EQ(NextRequest().rfind("ACK ", 0), 0u);
    EXPECT_EQ(trunk->get_audio_format().name(), "PCMU") << "the call keeps its format";
  }
  EXPECT_EQ(trunk->ip_trunk_disconnect_call(), HAL_OK);
  EXPECT_EQ(NextRequest().rfind("BYE ", 0), 0u);
  EXPECT_TRUE(wait_for([&] { return EventCount("event=101") == 1; }));
  trunk->release_reference();
}

TEST_F(IncomingCallTest, DtmfByInfoGoesOutOnlyOnAConnectedCall) {
  Start(1);
  // Selects digits by INFO requests. It is set before the call is set up, so the call has this
  // mode from its start.
  account_->set_property(u"dtmftype", u"1");
  sip_trunk_t* trunk = account_->hold_trunk_at(0);
  ASSERT_NE(trunk, nullptr);
  const std::string to = Connect(trunk, "dtmf-info");
  ASSERT_FALSE(to.empty());
  EXPECT_EQ(trunk->ip_trunk_send_dtmf(u"7"), HAL_OK);
  const std::string info = NextRequest();
  ASSERT_EQ(info.rfind("INFO ", 0), 0u) << info;
  EXPECT_NE(info.find("Signal=7"), std::string::npos) << info;
  EXPECT_NE(info.find("Duration=240"), std::string::npos) << info;
  // The INFO is a transaction of its own and would be repeated without this answer; a repeat could
  // then be taken for a new request by the checks below.
  Reply200(info, "");
  Send(InDialog("BYE", "dtmf-info", to, 2, "bye"));
  Answers();
  ASSERT_TRUE(wait_for([&] { return EventCount("event=101") == 1; }));
  EXPECT_EQ(trunk->ip_trunk_send_dtmf(u"8"), HAL_ERR_NOT_PROVIDED) << "no leg is left";
  // The digit was refused with an error, and this shows that it was not sent either: 300 ms pass
  // without a request.
  EXPECT_TRUE(NextRequest(300).empty());
  trunk->release_reference();
}

TEST_F(IncomingCallTest, DtmfByRtpEventsGoesOutOnTheCallsStream) {
  Start(1);
  sip_trunk_t* trunk = account_->hold_trunk_at(0);
  ASSERT_NE(trunk, nullptr);
  // A real socket for the media, as this test reads the RTP packets. The port comes from the
  // system, so it has to be read back before the offer can name it.
  net_socket_t media;
  ASSERT_TRUE(media.open(NET_SOCKET_UDP) && media.bind(loopback(), 0));
  uint16_t media_port = 0;
  ASSERT_TRUE(media.get_local_address(nullptr, &media_port));
  // Offers payload type 101 for telephone events beside PCMU. The number is chosen by the offer,
  // and the check on the received packets below relies on it.
  const std::string offer = "v=0\r\no=phone 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                            "m=audio " + std::to_string(media_port) + " RTP/AVP 0 101\r\n"
                            "a=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\n";
  const std::string to = Connect(trunk, "dtmf-rtp", offer.c_str());
  ASSERT_FALSE(to.empty());
  EXPECT_EQ(trunk->ip_trunk_send_dtmf(u"5"), HAL_OK);
  // The digit's RTP events among the stream's packets.
  int events = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (events == 0 && std::chrono::steady_clock::now() < end) {
    array_t<net_socket_t*> wait;
    wait.append(&media);
    if (net_socket_t::select(wait, 50) != 1) continue;
    unsigned char packet[2048];
    const int n = media.recv_from(reinterpret_cast<char*>(packet), sizeof packet, nullptr, nullptr);
    // An RTP header takes 12 bytes and a telephone event 4, hence at least 16. Masking with 0x7f
    // removes the marker bit from the payload type, and byte 12, the first of the payload, is the
    // event code: 5 for the digit 5. Ordinary audio packets carry type 0 and are skipped.
    if (n >= 16 && (packet[1] & 0x7f) == 101 && packet[12] == 5) ++events;
  }
  EXPECT_GT(events, 0) << "no telephone-event for 5";
  EXPECT_EQ(trunk->ip_trunk_disconnect_call(), HAL_OK);
  EXPECT_EQ(NextRequest().rfind("BYE ", 0), 0u);
  EXPECT_TRUE(wait_for([&] { return EventCount("event=101") == 1; }));
  media.close();
  trunk->release_reference();
}

TEST_F(TrunkTest, AnOptionsAnswerOffersTheAccountsFormats) {
  // The account has no gate, no trunk and no running service; the answer is built from its formats
  // and its DTMF mode alone.
  sip_account_t account(GUID{0x35, 0, 0, {}}, u"options");
  give_g711(account);
  const SIPMessage request = parse(
      "OPTIONS sip:101@192.0.2.1 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.9;branch=z9hG4bK-o\r\n"
      "From: <sip:9@x>;tag=1\r\nTo: <sip:101@x>\r\nCall-ID: o\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n");
  for (const char* mode : {"0", "1"}) {
    SCOPED_TRACE(mode);
    account.set_property(u"dtmftype", hal_utf8_to_utf16(mode).c_str());
    SIPMessage answer;
    request.CreateResponse(answer, 200, PString());
    account.options_set_sdp_info(nullptr, request, answer);
    const std::string text = static_cast<const char*>(answer.AsString());
    EXPECT_NE(text.find("Content-Type: application/sdp"), std::string::npos) << text;
    EXPECT_NE(text.find("m=audio 0 RTP/AVP"), std::string::npos) << text;
    EXPECT_NE(text.find("PCMU/8000"), std::string::npos);
    EXPECT_NE(text.find("m=video 0 "), std::string::npos);
    EXPECT_NE(text.find("a=inactive"), std::string::npos);
    // Compares two truth values, so both directions are tested: mode 0 must list telephone-event
    // and mode 1 must not.
    EXPECT_EQ(text.find("telephone-event/8000") != std::string::npos, std::string(mode) == "0")
        << "RFC 2833 events only in that DTMF mode";
    EXPECT_NE(text.find("Accept: application/sdp"), std::string::npos);
    EXPECT_NE(text.find("Accept-Encoding: gzip"), std::string::npos);
    EXPECT_NE(text.find("Accept-Language: en"), std::string::npos);
  }
}

// ------------------------------------------------------------ the caller's contact

TEST_F(TrunkTest, TheContactOfAnInnerCallerTakesOnlyNumericAddresses) {
  struct contact_case_t {
    const char* name;
    const char* contact;
    const char* via;
    const char* expected;
  };
  // The packet comes from 198.51.100.7:4000.
  const contact_case_t cases[] = {
      {"the advertised address", "<sip:201@203.0.113.5:5070>", "10.0.0.9:5062", "sip:201@203.0.113.5:5070"},
      {"a private address equal to the Via", "<sip:201@10.0.0.9:5062>", "10.0.0.9:5062",
       "sip:201@198.51.100.7:4000"},
      {"a name is not looked up", "<sip:201@phone.example.com:5070>", "10.0.0.9:5062",
       "sip:201@198.51.100.7:4000"},
      {"a port above 65535", "<sip:201@203.0.113.5:70000>", "10.0.0.9:5062", "sip:201@198.51.100.7:4000"},
  };
  sip_account_t account(GUID{0x33, 0, 0, {}}, u"inner");
  for (const contact_case_t& c : cases) {
    SCOPED_TRACE(c.name);
    SIPMessage invite = parse(std::string("INVITE sip:101@192.0.2.1 SIP/2.0\r\n") + "Via: SIP/2.0/UDP " + c.via +
                              ";branch=z9hG4bK-c\r\nFrom: <sip:201@x>;tag=1\r\nTo: <sip:101@x>\r\nCall-ID: c\r\n"
                              "CSeq: 1 INVITE\r\nContact: " + c.contact + "\r\nContent-Length: 0\r\n\r\n");
    // Stands in for the receipt from the network, since a parsed text has no sender. The three
    // cases that cannot use their Contact fall back to this address.
    invite.SetRemoteAddress(net_parse("198.51.100.7"), 4000, 0);
    char16_t text[260];
    // The port 70000 must be rejected and not cut: reduced to 16 bits it would become 4464 and
    // look valid.
    ASSERT_TRUE(account.get_incoming_contact(invite, text, 260));
    EXPECT_EQ(hal_utf16_to_utf8(text), c.expected);
  }
}

// ------------------------------------------------------------ outgoing calls

using outgoing::OutgoingCallTest;
using outgoing::phone_t;

TEST_F(OutgoingCallTest, ACallToARegisteredPhoneRingsConnectsAndTheHostEndsItWithBye) {
  sip_trunk_t* trunk = StartInner(1);
  ASSERT_NE(trunk, nullptr);
  // Returns as soon as the call is under way. Lock and state can be checked at once, before the
  // phone has read its INVITE.
  ASSERT_EQ(trunk->ip_trunk_make_call(u"101", u"200", u"Desk", false), HAL_OK);
  EXPECT_TRUE(trunk->is_locked());
  EXPECT_FALSE(trunk->is_forking()) << "one contact does not fork";
  EXPECT_EQ(trunk->ip_trunk_get_trunk_state(), sip_call_session_t::STATE_CALLING);
  phone_t& phone = Phone(0);
  const std::string invite = phone.Expect("INVITE");
  ASSERT_FALSE(invite.empty());
  // The request goes to the phone's registered contact, with its port, while To and From carry the
  // dialled number and the caller given by the host.
  EXPECT_EQ(invite.substr(0, invite.find("\r\n")), "INVITE sip:101@127.0.0.1:" + std::to_string(phone.port) + " SIP/2.0");
  EXPECT_NE(phone_t::Line(invite, "To").find("sip:101@"), std::string::npos) << invite;
  EXPECT_NE(phone_t::Line(invite, "From").find("sip:200@"), std::string::npos) << invite;
  EXPECT_NE(phone_t::Line(invite, "From").find("Desk"), std::string::npos) << invite;
  EXPECT_NE(invite.find("m=audio "), std::string::npos) << "our offer";

  phone.Reply(port_, 180);
  EXPECT_TRUE(wait_for([&] { return trunk->ip_trunk_get_trunk_state() == sip_call_session_t::STATE_RINGING; }));
  EXPECT_TRUE(wait_for([&] { return Raised(105) == 1; }));
  phone.Reply(port_, 200);
  EXPECT_FALSE(phone.Expect("ACK").empty());
  EXPECT_TRUE(wait_for([&] { return trunk->ip_trunk_get_trunk_state() == sip_call_session_t::STATE_CONNECTED; }));
  EXPECT_TRUE(wait_for([&] { return Raised(102) == 1; }));
  char16_t call_id[128];
  trunk->ip_trunk_get_call_id(call_id, 128);
  // Skips the nine characters of \"Call-ID: \", so only the value is compared with what the trunk
  // reports.
  EXPECT_EQ(hal_utf16_to_utf8(call_id), phone_t::Line(invite, "Call-ID").substr(9));

  EXPECT_EQ(trunk->ip_trunk_disconnect_call(), HAL_OK);
  const std::string bye = phone.Expect("BYE");
  ASSERT_FALSE(bye.empty());
  // The BYE is passed along so that the reply answers it. The replies above give no request and
  // answer the INVITE.
  phone.Reply(port_, 200, bye);
  EXPECT_TRUE(wait_for([&] { return Raised(101) == 1; }));
  EXPECT_TRUE(wait_for([&] { return Free(trunk); }));
  trunk->release_reference();
}

TEST_F(OutgoingCallTest, TheHostsDisconnectBeforeTheAnswerCancelsTheInvite) {
  sip_trunk_t* trunk = StartInner(1);
  ASSERT_EQ(trunk->ip_trunk_make_call(u"101", nullptr, nullptr, false), HAL_OK);
  phone_t& phone = Phone(0);
  ASSERT_FALSE(phone.Expect("INVITE").empty());
  phone.Reply(port_, 180);
  EXPECT_TRUE(wait_for([&] { return Raised(105) == 1; }));
  EXPECT_EQ(trunk->ip_trunk_disconnect_call(), HAL_OK);
  const std::string cancel = phone.Expect("CANCEL");
  ASSERT_FALSE(cancel.empty());
  // Cancelling involves two transactions: the 200 answers the CANCEL, and the 487 then ends the
  // INVITE itself. The phone has to send both for the call to finish in the normal way.
  phone.Reply(port_, 200, cancel);
  phone.Reply(port_, 487);
  EXPECT_TRUE(wait_for([&] { return Raised(101) == 1; }));
  EXPECT_TRUE(wait_for([&] { return Free(trunk); }));
  trunk->release_reference();
}

// What each phone of a forking call does, in the order given: answer (2xx)
// or refuse (486).
struct fork_step_t {
  int phone;
  int code;
};

struct fork_case_t {
  const char* name;
  int contacts;
  // The final answers in the order they are sent. Phones not listed here just go on ringing, so
  // after another phone's answer they must be cancelled.
  std::vector<fork_step_t> steps;
  int winner;  // -1: every phone refused
};

TEST_F(OutgoingCallTest, AForkingCallIsWonByTheFirstAnswerOrFailsOnceWithTheLastRefusal) {
  const fork_case_t cases[] = {
      {"one contact answers", 1, {{0, 200}}, 0},
      {"one contact refuses", 1, {{0, 486}}, -1},
      {"the first of two answers", 2, {{0, 200}}, 0},
      {"the second of two answers", 2, {{1, 200}}, 1},
      {"a refusal, then the other answers", 2, {{0, 486}, {1, 200}}, 1},
      {"both refuse", 2, {{1, 486}, {0, 486}}, -1},
      {"the third of three answers", 3, {{2, 200}}, 2},
      {"two refuse, the last answers", 3, {{0, 486}, {2, 486}, {1, 200}}, 1},
      {"all three refuse in order", 3, {{0, 486}, {1, 486}, {2, 486}}, -1},
      {"all three refuse backwards", 3, {{2, 486}, {1, 486}, {0, 486}}, -1},
      {"all three refuse mixed", 3, {{1, 486}, {2, 486}, {0, 486}}, -1},
  };
  for (const fork_case_t& c : cases) {
    SCOPED_TRACE(c.name);
    sip_trunk_t* trunk = StartInner(c.contacts);
    ASSERT_NE(trunk, nullptr);
    ASSERT_EQ(trunk->ip_trunk_make_call(u"101", nullptr, nullptr, false), HAL_OK);
    // A single contact is an ordinary call; forking begins with the second. The table has both, so
    // the two paths are held to the same outcome.
    EXPECT_EQ(trunk->is_forking(), c.contacts > 1);
    EXPECT_EQ(trunk->ip_trunk_get_trunk_state(), sip_call_session_t::STATE_CALLING);
    for (int i = 0; i < c.contacts; ++i) {
      ASSERT_FALSE(Phone(i).Expect("INVITE").empty()) << "phone " << i;
      Phone(i).Reply(port_, 180);
    }
    EXPECT_TRUE(wait_for([&] { return Raised(105) == static_cast<size_t>(c.contacts); }));
    size_t refused = 0;
    for (const fork_step_t& step : c.steps) {
      Phone(step.phone).Reply(port_, step.code);
      // Each final answer is acknowledged, the refusal as well as the 200. Waiting for the ACK
      // before the next step also fixes the order in which the service sees the answers.
      EXPECT_FALSE(Phone(step.phone).Expect("ACK").empty()) << "phone " << step.phone;
      if (step.code != 486) continue;
      ++refused;
      // Holds for all refusals but the last possible one. With one contact the block is skipped;
      // with three it runs for the first and the second refusal. The trunk must stay locked and
      // calling, although phones have rung.
      if (refused < static_cast<size_t>(c.contacts)) {
        // The host hears nothing of a refusal while other phones ring.
        for (int i = 0; i < 20; ++i) g_async_caller.drain();
        EXPECT_EQ(Raised(100), 0u) << "after refusal " << refused;
        EXPECT_EQ(Raised(101), 0u) << "after refusal " << refused;
        EXPECT_TRUE(trunk->is_locked());
        EXPECT_EQ(trunk->ip_trunk_get_trunk_state(), sip_call_session_t::STATE_CALLING);
      }
    }
    if (c.winner < 0) {
      EXPECT_TRUE(wait_for([&] { return Raised(101) == 1; }));
      // The whole fork gives one 100 and one 101, however many phones refused, and no connect.
      EXPECT_EQ(Raised(100), 1u);
      EXPECT_TRUE(wait_for([&] { return Free(trunk); })) << "the trunk is free after the last refusal";
      EXPECT_EQ(Raised(102), 0u);
    } else {
      EXPECT_TRUE(wait_for([&] { return Raised(102) == 1; }));
      EXPECT_TRUE(wait_for([&] { return trunk->ip_trunk_get_trunk_state() == sip_call_session_t::STATE_CONNECTED; }));
      EXPECT_FALSE(trunk->is_forking());
      for (int i = 0; i < c.contacts; ++i) {
        if (i == c.winner) continue;
        bool refused_phone = false;
        // A phone that has already refused has no open INVITE, so no CANCEL is expected for it.
        // Only phones that were still ringing are checked.
        for (const fork_step_t& step : c.steps) refused_phone = refused_phone || (step.phone == i && step.code == 486);
        if (refused_phone) continue;
        const std::string cancel = Phone(i).Expect("CANCEL");
        EXPECT_FALSE(cancel.empty()) << "phone " << i << " loses";
        if (cancel.empty()) continue;
        Phone(i).Reply(port_, 200, cancel);
        Phone(i).Reply(port_, 487);
      }
      EXPECT_EQ(Raised(100), 0u);
      EXPECT_EQ(Raised(101), 0u);
      // Cancelling the losers must not touch the winner, so nothing may reach it until the host
      // hangs up and the BYE goes out.
      EXPECT_TRUE(Phone(c.winner).Quiet(200)) << "the winner keeps its call";
      EXPECT_EQ(trunk->ip_trunk_disconnect_call(), HAL_OK);
      const std::string bye = Phone(c.winner).Expect("BYE");
      EXPECT_FALSE(bye.empty());
      Phone(c.winner).Reply(port_, 200, bye);
      EXPECT_TRUE(wait_for([&] { return Raised(101) == 1; }));
      EXPECT_TRUE(wait_for([&] { return Free(trunk); }));
    }
    trunk->release_reference();
    TearDown();
    SetUp();
    // The lock covers the clearing, as events may be added from other threads. It comes after
    // SetUp, so the next case counts its events from zero.
    std::lock_guard<std::mutex> guard(events_lock_);
    events_.clear();
  }
}

TEST_F(OutgoingCallTest, TheHostsDisconnectWhileForkingCancelsEveryLegAndRaisesOneDisconnect) {
  sip_trunk_t* trunk = StartInner(3);
  ASSERT_NE(trunk, nullptr);
  ASSERT_EQ(trunk->ip_trunk_make_call(u"101", nullptr, nullptr, false), HAL_OK);
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(Phone(i).Expect("INVITE").empty()) << "phone " << i;
    Phone(i).Reply(port_, 180);
  }
  EXPECT_TRUE(wait_for([&] { return Raised(105) == 3; }));
  EXPECT_EQ(trunk->ip_trunk_disconnect_call(), HAL_OK);
  // The fork is given up within the disconnect itself, before any phone has answered its CANCEL.
  EXPECT_FALSE(trunk->is_forking());
  for (int i = 0; i < 3; ++i) {
    const std::string cancel = Phone(i).Expect("CANCEL");
    EXPECT_FALSE(cancel.empty()) << "phone " << i;
    if (cancel.empty()) continue;
    Phone(i).Reply(port_, 200, cancel);
    Phone(i).Reply(port_, 487);
  }
  EXPECT_TRUE(wait_for([&] { return Free(trunk); }));
  // Three legs end here, and each could raise its own 101. Queued events are run first, so the
  // count of one is final and not just early.
  for (int i = 0; i < 20; ++i) g_async_caller.drain();
  EXPECT_EQ(Raised(101), 1u) << "one disconnect for the whole fork";
  EXPECT_EQ(Raised(100), 0u);
  trunk->release_reference();
}

TEST_F(OutgoingCallTest, ARefusedCallSendsNothingAndLeavesTheTrunkAsItWas) {
  // The trunk taken by another call of the account.
  {
    sip_trunk_t* trunk = StartInner(1);
    ASSERT_NE(trunk, nullptr);
    // Plays another call that owns the trunk. The new call must fail as busy, send no INVITE,
    // create no leg and leave the lock alone; the test releases it itself below.
    ASSERT_TRUE(account_->lock_trunk(trunk));
    EXPECT_EQ(trunk->ip_trunk_make_call(u"101", nullptr, nullptr, false), HAL_ERR_BUSY);
    EXPECT_TRUE(Phone(0).Quiet(300));
    EXPECT_TRUE(trunk->is_locked()) << "still the other call's";
    EXPECT_FALSE(has_leg(trunk));
    account_->unlock_trunk(trunk);
    trunk->release_reference();
  }
  TearDown();
  SetUp();
  // No registered contact.
  {
    sip_trunk_t* trunk = StartInner(0);
    ASSERT_NE(trunk, nullptr);
    // With no contact there is nobody to call. The trunk must come out of the failed attempt
    // unlocked, or it would be lost to later calls.
    EXPECT_EQ(trunk->ip_trunk_make_call(u"101", nullptr, nullptr, false), HAL_ERR_CALL_NOT_PLACED);
    EXPECT_TRUE(Free(trunk));
    trunk->release_reference();
  }
}

TEST_F(OutgoingCallTest, DialledDigitsGoOutOnlyOnAConnectedCall) {
  sip_trunk_t* trunk = StartInner(1);
  ASSERT_NE(trunk, nullptr);
  // With this mode a digit arrives as an INFO that the phone can see, so both sending and not
  // sending can be checked.
  account_->set_property(u"dtmftype", u"1");
  ASSERT_EQ(trunk->ip_trunk_make_call(u"101", nullptr, nullptr, false), HAL_OK);
  phone_t& phone = Phone(0);
  ASSERT_FALSE(phone.Expect("INVITE").empty());
  EXPECT_EQ(trunk->ip_trunk_make_call(u"5", nullptr, nullptr, false), HAL_ERR_BUSY) << "calling";
  phone.Reply(port_, 180);
  EXPECT_TRUE(wait_for([&] { return trunk->ip_trunk_get_trunk_state() == sip_call_session_t::STATE_RINGING; }));
  EXPECT_EQ(trunk->ip_trunk_make_call(u"5", nullptr, nullptr, false), HAL_ERR_BUSY) << "ringing";
  EXPECT_TRUE(phone.Quiet(300)) << "no second INVITE, no INFO";
  phone.Reply(port_, 200);
  ASSERT_FALSE(phone.Expect("ACK").empty());
  EXPECT_TRUE(wait_for([&] { return trunk->ip_trunk_get_trunk_state() == sip_call_session_t::STATE_CONNECTED; }));
  // On a connected call make_call does not place a call but sends a digit. Of \"59\" only the 5
  // goes out, and the silence after the first INFO shows that no second one follows for the 9.
  EXPECT_EQ(trunk->ip_trunk_make_call(u"59", nullptr, nullptr, false), HAL_OK);
  const std::string info = phone.Expect("INFO");
  ASSERT_FALSE(info.empty());
  EXPECT_NE(info.find("Signal=5"), std::string::npos) << info;
  phone.Reply(port_, 200, info);
  EXPECT_TRUE(phone.Quiet(300)) << "the first character only";
  EXPECT_EQ(trunk->ip_trunk_disconnect_call(), HAL_OK);
  const std::string bye = phone.Expect("BYE");
  ASSERT_FALSE(bye.empty());
  phone.Reply(port_, 200, bye);
  EXPECT_TRUE(wait_for([&] { return Free(trunk); }));
  trunk->release_reference();
}

// A name the lookup knows: the test's own, so that nothing asks a name
// server.
in_addr test_lookup(const char* name) {
  if (std::string(name) == "phone.test") return loopback();
  // Sleeps for 1500 ms, three times the 500 ms the test below allows for a lookup, and then fails
  // as well. The call has to give up by its own limit.
  if (std::string(name) == "slow.test") std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  return in_addr{INADDR_NONE};
}

TEST_F(OutgoingCallTest, ADialledTargetOfAnotherAccountGivesOneDestination) {
  ASSERT_NE(StartWith(DIRECT_GUID, DIRECT_STREAM), nullptr);
  sip_trunk_t* trunk = account_->hold_trunk_at(0);
  ASSERT_NE(trunk, nullptr);
  // Installed before the first call, so that names in the targets are answered by test_lookup.
  net_t::set_lookup_for_test(&test_lookup);
  server_->set_lookup_wait_ms(500);
  phone_t phone;
  ASSERT_TRUE(phone.Open(0));
  const std::string port = std::to_string(phone.port);

  struct target_case_t {
    const char* name;
    std::string target;
    HAL_RESULT result;
    // The expected texts end with a blank, so they also show that the request line leaves out the
    // port, although the INVITE was sent to that port.
    const char* request_line;  // what the phone receives; null: nothing
  };
  const target_case_t cases[] = {
      {"a SIP URI in upper case with its port", "SIP:300@127.0.0.1:" + port, HAL_OK, "INVITE sip:300@127.0.0.1 "},
      {"a name that resolves", "sip:301@phone.test:" + port, HAL_OK, "INVITE sip:301@phone.test "},
      {"a name that does not resolve", "sip:302@nowhere.test:" + port, HAL_ERR_CALL_NOT_PLACED, nullptr},
      {"a name that does not resolve in time", "sip:303@slow.test:" + port, HAL_ERR_CALL_NOT_PLACED, nullptr},
      {"a port above 65535", "sip:304@127.0.0.1:70000", HAL_ERR_CALL_NOT_PLACED, nullptr},
      {"a port that is no number", "sip:305@127.0.0.1:50x0", HAL_ERR_CALL_NOT_PLACED, nullptr},
  };
  for (const target_case_t& c : cases) {
    SCOPED_TRACE(c.name);
    const std::u16string target = hal_utf8_to_utf16(c.target);
    ASSERT_EQ(trunk->ip_trunk_make_call(target.c_str(), nullptr, nullptr, false), c.result);
    if (c.request_line == nullptr) {
      // A target that gives no destination must leave the trunk free for the next case, which uses
      // the same trunk, and must not send anything to the phone.
      EXPECT_TRUE(Free(trunk));
      EXPECT_TRUE(phone.Quiet(200));
      continue;
    }
    const std::string invite = phone.Expect("INVITE");
    ASSERT_FALSE(invite.empty());
    EXPECT_EQ(invite.rfind(c.request_line, 0), 0u) << invite.substr(0, invite.find("\r\n"));
    const sip_profile_t& profile = trunk->get_profile();
    EXPECT_EQ(profile.port, phone.port) << "the URI's port is the profile's";
    EXPECT_EQ(std::string(profile.request_user), std::string(profile.to_user));
    // The extra header must be present for an exchange gate and missing for any other, so the two
    // truth values are compared.
    EXPECT_EQ(account_->get_gate()->is_exchange(), invite.find("\r\nQuorva-xid:") != std::string::npos);
    EXPECT_EQ(trunk->ip_trunk_disconnect_call(), HAL_OK);
    phone.Reply(port_, 487);
    EXPECT_TRUE(wait_for([&] { return Free(trunk); }));
    // The ACK of the 487 and anything after it.
    while (!phone.Next(300).empty()) {
    }
  }

  // A telephone number keeps the account's own target.
  ASSERT_EQ(trunk->ip_trunk_make_call(u"tel:+4951234", nullptr, nullptr, false), HAL_OK);
  {
    const sip_profile_t& profile = trunk->get_profile();
    // Only the user is replaced by the number. The destination still comes from the account's
    // profile, which the leg's remote contact confirms below.
    EXPECT_STREQ(profile.request_user, "+4951234");
    EXPECT_STREQ(profile.to_user, "+4951234");
    sip_call_session_t* leg = trunk->hold_main_session();
    ASSERT_NE(leg, nullptr);
    EXPECT_EQ(leg->get_remote_contact().address.s_addr, profile.address);
    // A profile without a port (0) means the SIP default port, 5060.
    EXPECT_EQ(leg->get_remote_contact().port, profile.port != 0 ? profile.port : 5060);
    leg->release_reference();
  }
  EXPECT_EQ(trunk->ip_trunk_disconnect_call(), HAL_OK);
  EXPECT_TRUE(wait_for([&] { return Free(trunk); }));
  char16_t caller[64];
  trunk->get_caller_id(caller, 64);
  EXPECT_EQ(std::u16string(caller), u"555") << "no caller id given: the account's default";
  trunk->release_reference();
}

// An even port whose pair is free now (the test's own RTP range).
uint16_t free_port_pair(int pairs) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    // Gives even numbers from 30000 to 49998. RTP conventionally takes the even port and RTCP the
    // odd one above it, so a range must begin on an even port.
    const uint16_t base = static_cast<uint16_t>(30000 + 2 * (std::rand() % 10000));
    bool free = true;
    // Probes two ports for each pair: with 2 pairs and a base of 31000 these are 31000 to 31003.
    // One port in use rejects the base. After 50 failed attempts the result is 0, which the caller
    // must check.
    for (int i = 0; i < 2 * pairs && free; ++i) {
      net_socket_t probe;
      free = probe.open(NET_SOCKET_UDP) && probe.bind(in_addr{INADDR_ANY}, static_cast<uint16_t>(base + i));
    }
    if (free) return base;
  }
  return 0;
}

TEST_F(OutgoingCallTest, AContactWhoseLegCannotStartIsLeftOutOfTheCall) {
  // The RTP range holds as many streams as legs may start: the others
  // cannot make their offer.
  const media_rtp_settings_t saved = media_stream_rtp_t::get_settings();
  for (const int streams : {1, 2}) {
    SCOPED_TRACE(streams == 1 ? "one leg of three starts" : "two legs of three start");
    media_rtp_settings_t few = saved;
    few.port_min = free_port_pair(streams);
    ASSERT_NE(few.port_min, 0);
    // The upper limit is the last even port, not the last port used. One stream gives a maximum
    // equal to the minimum; two streams give the minimum plus 2.
    few.port_max = static_cast<uint16_t>(few.port_min + 2 * (streams - 1));
    ASSERT_TRUE(media_stream_rtp_t::set_settings(few));
    sip_trunk_t* trunk = StartInner(3);
    ASSERT_NE(trunk, nullptr);
    EXPECT_EQ(trunk->ip_trunk_make_call(u"101", nullptr, nullptr, false), HAL_OK);
    // Three contacts are registered, but the fork counts only legs that started. With one stream
    // the call goes on as an ordinary one.
    EXPECT_EQ(trunk->is_forking(), streams == 2);
    // Which phones are called is not assumed, only how many. The first gets 1000 ms to receive its
    // INVITE; by then the others have had the same time, so 200 ms more is enough for them.
    std::vector<int> called;
    for (int i = 0; i < 3; ++i)
      if (!Phone(i).Expect("INVITE", i == 0 ? 1000 : 200).empty()) called.push_back(i);
    ASSERT_EQ(called.size(), static_cast<size_t>(streams));
    for (int i = 0; i < 20; ++i) g_async_caller.drain();
    EXPECT_EQ(Raised(101), 0u) << "a leg that never started is no end of the call";
    EXPECT_TRUE(trunk->is_locked());
    EXPECT_EQ(trunk->ip_trunk_get_trunk_state(), sip_call_session_t::STATE_CALLING);
    if (streams == 1) {
      Phone(called[0]).Reply(port_, 200);
      EXPECT_FALSE(Phone(called[0]).Expect("ACK").empty());
      EXPECT_TRUE(wait_for([&] { return Raised(102) == 1; }));
      EXPECT_EQ(trunk->ip_trunk_disconnect_call(), HAL_OK);
      const std::string bye = Phone(called[0]).Expect("BYE");
      EXPECT_FALSE(bye.empty());
      Phone(called[0]).Reply(port_, 200, bye);
    } else {
      // Both started legs refuse, and the call must fail now. If the leg that could not start were
      // still counted as open, the trunk would wait for an answer that cannot come.
      for (const int i : called) {
        Phone(i).Reply(port_, 486);
        EXPECT_FALSE(Phone(i).Expect("ACK").empty());
      }
      EXPECT_TRUE(wait_for([&] { return Raised(100) == 1; }));
    }
    EXPECT_TRUE(wait_for([&] { return Raised(101) == 1; }));
    EXPECT_TRUE(wait_for([&] { return Free(trunk); }));
    trunk->release_reference();
    TearDown();
    SetUp();
    std::lock_guard<std::mutex> guard(events_lock_);
    events_.clear();
  }
  // The settings are shared by all RTP streams of the process, so the narrow range must not stay
  // for later tests.
  ASSERT_TRUE(media_stream_rtp_t::set_settings(saved));
}

TEST_F(OutgoingCallTest, TwoPhonesAnsweringAtOnceConnectTheHostOnceToTheWinner) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    sip_trunk_t* trunk = StartInner(2);
    ASSERT_NE(trunk, nullptr);
    ASSERT_EQ(trunk->ip_trunk_make_call(u"101", nullptr, nullptr, false), HAL_OK);
    for (int i = 0; i < 2; ++i) {
      ASSERT_FALSE(Phone(i).Expect("INVITE").empty()) << "phone " << i;
      Phone(i).Reply(port_, 180);
    }
    EXPECT_TRUE(wait_for([&] { return Raised(105) == 2; }));
    // The phone that answers first changes with each round, so both orders are tried. Either may
    // win; the test finds the winner from what the service does.
    Phone(round % 2).Reply(port_, 200);
    Phone(1 - round % 2).Reply(port_, 200);
    // The loser's answer is acknowledged and its call ended at once.
    std::vector<bool> ended(2, false);
    for (int i = 0; i < 2; ++i) {
      EXPECT_FALSE(Phone(i).Expect("ACK").empty()) << "phone " << i;
      // The loser gets a BYE because its 200 had already accepted the call. The winner gets none,
      // so for that phone the wait runs its full 700 ms.
      const std::string bye = Phone(i).Expect("BYE", 700);
      ended[static_cast<size_t>(i)] = !bye.empty();
      if (!bye.empty()) Phone(i).Reply(port_, 200, bye);
    }
    // Two BYEs would mean that nobody was connected, none that two phones were. The values must
    // differ for there to be one winner.
    ASSERT_NE(ended[0], ended[1]) << "one winner";
    const int winner = ended[0] ? 1 : 0;
    EXPECT_TRUE(wait_for([&] { return Raised(102) >= 1; }));
    for (int i = 0; i < 20; ++i) g_async_caller.drain();
    EXPECT_EQ(Raised(102), 1u) << "connected once";
    char16_t call_id[128];
    trunk->ip_trunk_get_call_id(call_id, 128);
    // The trunk must report the winning leg's call, not that of the leg it tried first or ended
    // last.
    EXPECT_EQ(hal_utf16_to_utf8(call_id), phone_t::Line(Phone(winner).invite, "Call-ID").substr(9)) << "the winner's";
    // The loser's end is not the end of the host's call: 101 may come only after the host
    // disconnects.
    EXPECT_EQ(Raised(101), 0u);
    EXPECT_EQ(trunk->ip_trunk_disconnect_call(), HAL_OK);
    const std::string bye = Phone(winner).Expect("BYE");
    EXPECT_FALSE(bye.empty());
    Phone(winner).Reply(port_, 200, bye);
    EXPECT_TRUE(wait_for([&] { return Free(trunk); }));
    EXPECT_EQ(Raised(101), 1u);
    trunk->release_reference();
    TearDown();
    SetUp();
    std::lock_guard<std::mutex> guard(events_lock_);
    events_.clear();
  }
}

TEST_F(OutgoingCallTest, TheDialledNumberOrTheUserOfADialledUriIsTheCalledUser) {
  sip_trunk_t* trunk = StartInner(1);
  ASSERT_NE(trunk, nullptr);
  // What a dialled text must turn into. Both rows expect the same user in the request line and in
  // To.
  struct mode_case_t {
    const char16_t* number;
    const char* to_user;       // null: the account's own
    const char* request_user;  // null: the account's own
  };
  // The configuration document's properties do not carry the mode: the
  // account's default (both) is what a call gets here.
  const mode_case_t cases[] = {
      {u"777", "777", "777"},
      {u"sip:888@example.test", "888", "888"},
  };
  phone_t& phone = Phone(0);
  for (const mode_case_t& c : cases) {
    SCOPED_TRACE(hal_utf16_to_utf8(c.number));
    // A copy taken before the call, so a null in the table could be compared with the account's
    // own values and not with those of the trunk.
    const sip_profile_t own = account_->get_profile();
    ASSERT_EQ(trunk->ip_trunk_make_call(c.number, nullptr, nullptr, false), HAL_OK);
    const sip_profile_t& profile = trunk->get_profile();
    // Building a string from a null pointer is undefined, so null is shown as a text of its own
    // and can be compared like the others.
    auto text = [](const char* value) { return std::string(value != nullptr ? value : "(none)"); };
    EXPECT_EQ(text(profile.to_user), text(c.to_user != nullptr ? c.to_user : own.to_user));
    EXPECT_EQ(text(profile.request_user), text(c.request_user != nullptr ? c.request_user : own.request_user));
    // The INVITE reaches the registered phone in both rows. From the dialled URI only the user 888
    // is used; its host does not change where the call goes.
    ASSERT_FALSE(phone.Expect("INVITE").empty());
    phone.Reply(port_, 180);
    EXPECT_TRUE(wait_for([&] { return trunk->ip_trunk_get_trunk_state() == sip_call_session_t::STATE_RINGING; }));
    EXPECT_EQ(trunk->ip_trunk_disconnect_call(), HAL_OK);
    const std::string cancel = phone.Expect("CANCEL");
    ASSERT_FALSE(cancel.empty());
    phone.Reply(port_, 200, cancel);
    phone.Reply(port_, 487);
    EXPECT_TRUE(wait_for([&] { return Free(trunk); }));
    // Empties the socket, including the ACK of the 487, so that the next row's wait begins with
    // its own INVITE.
    while (!phone.Next(200).empty()) {
    }
  }
  trunk->release_reference();
}

}  // namespace
