// DTLS-SRTP between two of our streams over loopback (either side client),
// a fingerprint that does not match, audio through SRTP made from the
// handshake's keys, a lost first flight sent again, and the ICE-lite
// responder: answers, refusals, and media from unchecked addresses dropped.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "hal_digest.h"
#include "hal_trace.h"
#include "media_test_support.h"
#include "sdp_attributes.h"
#include "stun_message.h"

using namespace media_test;

namespace {

// Checks the DTLS-SRTP handshake and the ICE-lite responder on real loopback sockets, with the
// platform timer on a clock that moves only when a test advances it. open() or open_pair() gets
// streams receiving, exchange() trades fingerprints and roles and so sets the handshake going, and
// connected() waits until both sides have SRTP running. Audio enters as plain RTP at one stream,
// passes through bound peers and the encrypted leg, and ends in a recorder that counts frames. The
// ICE tests reuse open() but send hand-built STUN requests from raw sockets to a single stream.
class MediaDtlsTest : public media_clock_test_t {
 protected:
  // A PCMU stream on loopback sending to port, its receiver running.
  static void open(media_stream_rtp_t& stream, uint16_t remote_port) {
    ASSERT_TRUE(stream.setup_stream(loopback()));
    stream.set_tx_format(pcmu(), 20);
    stream.update_remote_address(loopback(), remote_port, true);
    ASSERT_TRUE(stream.start_rtp_receiver());
    stream.start_stream();
  }
  // Both sockets are set up first, because each stream needs the other's local port as its remote
  // address.
  static void open_pair(media_stream_rtp_t& a, media_stream_rtp_t& b) {
    ASSERT_TRUE(a.setup_stream(loopback()));
    ASSERT_TRUE(b.setup_stream(loopback()));
    for (auto [s, other] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
      s->set_tx_format(pcmu(), 20);
      s->update_remote_address(loopback(), other->get_local_port(), true);
      ASSERT_TRUE(s->start_rtp_receiver());
      s->start_stream();
    }
  }
  // Returns a copy, so a test can change bits in it without touching the stream's own fingerprint.
  static std::vector<uint8_t> fingerprint_of(media_stream_rtp_t& s) {
    return std::vector<uint8_t>(s.dtls.get_fingerprint(), s.dtls.get_fingerprint() + s.dtls.get_fingerprint_length());
  }
  // The offer/answer of two descriptions: the offerer's setup role goes to
  // the answerer, the answerer's own role back. Returns the answerer's role.
  static int exchange(media_stream_rtp_t& offerer, media_stream_rtp_t& answerer, int offer_role,
                      std::vector<uint8_t> offer_fp = {}, std::vector<uint8_t> answer_fp = {}) {
    EXPECT_TRUE(offerer.dtls.prepare_fingerprint("sha-256"));
    EXPECT_TRUE(answerer.dtls.prepare_fingerprint("sha-256"));
    // An empty vector stands for the genuine fingerprint; a test passes its own bytes to mislead
    // one side. This has to follow prepare_fingerprint, as the length is 0 until then.
    if (offer_fp.empty()) offer_fp = fingerprint_of(offerer);
    if (answer_fp.empty()) answer_fp = fingerprint_of(answerer);
    // The answerer goes first because this call settles its role, which the offerer needs below.
    // If the offer was passive, the answerer is the client and may start before the offerer has
    // any fingerprint to compare with.
    answerer.set_remote_fingerprint("sha-256", offer_fp.data(), offer_fp.size(), offer_role);
    int answer_role = answerer.dtls.get_dtls_connection_role();
    offerer.set_remote_fingerprint("sha-256", answer_fp.data(), answer_fp.size(), answer_role);
    return answer_role;
  }
  static bool connected(media_stream_rtp_t& a, media_stream_rtp_t& b) {
    return wait_until([&] { return a.is_srtp_active() && b.is_srtp_active(); }, 3000);
  }
  // count 20 ms packets of a sine from a plain phone.
  static void send_sine(raw_peer_t& phone, uint16_t port, double frequency, int count) {
    // Sequence, timestamp and sine offset advance together, so the tone runs on without a break
    // between packets. Packet 3 has sequence 103, timestamp 5480 and starts at sample 480; only
    // packet 0 has the marker.
    for (int i = 0; i < count; ++i)
      phone.send(raw_peer_t::rtp(0, uint16_t(100 + i), 5000 + uint32_t(i) * 160, 0xAAAA,
                                 encode(MEDIA_CODEC_PCMU, sine(frequency, 160, size_t(i) * 160)), i == 0),
                 port);
  }
};

TEST_F(MediaDtlsTest, FingerprintIsTheProcessCertificatesSha256) {
  media_stream_rtp_t a(log_), b(log_);
  // An unsupported hash is refused and leaves no fingerprint behind, hence the length of 0 below.
  EXPECT_FALSE(a.dtls.prepare_fingerprint("md5"));
  EXPECT_EQ(a.dtls.get_fingerprint_length(), 0u);
  ASSERT_TRUE(a.dtls.prepare_fingerprint("sha-256"));
  // The hash name is accepted in upper case as well as lower case.
  ASSERT_TRUE(b.dtls.prepare_fingerprint("SHA-256"));
  EXPECT_EQ(a.dtls.get_fingerprint_length(), 32u);
  EXPECT_STREQ(a.dtls.get_fingerprint_algorithm(), "sha-256");
  EXPECT_EQ(fingerprint_of(a), fingerprint_of(b)) << "one certificate per process";
  // DTLS becomes mandatory once the peer's fingerprint is set, as the handshake test shows after
  // exchange().
  EXPECT_FALSE(a.dtls.is_required()) << "our own fingerprint alone does not make DTLS mandatory";
}

TEST_F(MediaDtlsTest, RoleFollowsThePeersSetup) {
  media_stream_rtp_t a(log_);
  // The value is arbitrary: no handshake runs here, as the stream is never set up.
  const uint8_t fp[32] = {1};
  struct row_t {
    int peer, ours;
  } rows[] = {{DTLS_ROLE_ACTPASS, DTLS_ROLE_PASSIVE},
              {DTLS_ROLE_ACTIVE, DTLS_ROLE_PASSIVE},
              {DTLS_ROLE_PASSIVE, DTLS_ROLE_ACTIVE},
              {DTLS_ROLE_NONE, DTLS_ROLE_ACTIVE}};
  // One stream and one fingerprint serve all rows, so the role has to follow each call even when
  // the fingerprint is unchanged. It turns from passive to active between the second and third
  // rows.
  for (const row_t& row : rows) {
    a.set_remote_fingerprint("sha-256", fp, sizeof fp, row.peer);
    EXPECT_EQ(a.dtls.get_dtls_connection_role(), row.ours) << "peer role " << row.peer;
  }
}

// The audio of a plain phone goes desk -> x, is encrypted by x with its
// handshake keys, decrypted by y and heard by the recorder.
TEST_F(MediaDtlsTest, HandshakeEitherWayCarriesAudioAsSrtp) {
  struct row_t {
    const char* name;
    int offer_role;
    int answer_role;  // expected
  } rows[] = {{"offer actpass: the answerer serves", DTLS_ROLE_ACTPASS, DTLS_ROLE_PASSIVE},
              {"offer active: the offerer is the client", DTLS_ROLE_ACTIVE, DTLS_ROLE_PASSIVE},
              {"offer passive: the answerer is the client, before the offerer knows its fingerprint",
               DTLS_ROLE_PASSIVE, DTLS_ROLE_ACTIVE}};
  // Streams are made anew for each row, so the counters start from zero and no association is
  // carried over.
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.name);
    raw_peer_t phone;
    media_stream_rtp_t desk(log_), x(log_), y(log_);
    capture_stream_t recorder(log_);
    open(desk, phone.port());
    open_pair(x, y);
    // What desk receives from the phone is handed to x to send; what y decrypts goes to the
    // recorder.
    ASSERT_TRUE(desk.bind_peer(&x));
    ASSERT_TRUE(y.bind_peer(&recorder));

    EXPECT_EQ(exchange(x, y, row.offer_role), row.answer_role);
    EXPECT_TRUE(x.dtls.is_required() && y.dtls.is_required());
    ASSERT_TRUE(connected(x, y));
    EXPECT_TRUE(x.dtls.is_connected());
    EXPECT_TRUE(y.dtls.is_connected());
    EXPECT_EQ(x.dtls.failures() + y.dtls.failures(), 0u);

    send_sine(phone, desk.get_local_port(), 1000, 10);
    // Ten packets must give exactly ten frames, so a lost or doubled packet on either leg shows
    // here.
    ASSERT_TRUE(wait_until([&] { return recorder.frames() == 10; })) << recorder.frames();
    // The pitch shows that the payload was really decrypted: a wrong key would give noise, even
    // with the right number of frames.
    EXPECT_NEAR(dominant_frequency(recorder.pcm()), 1000, 25);
    EXPECT_EQ(y.get_counters().received, 10u);
    EXPECT_EQ(y.get_counters().unauthenticated, 0u);

    // Plain RTP at a DTLS stream is refused, even from its peer's address.
    raw_peer_t stranger;
    y.set_use_receive_address(true);
    stranger.send(raw_peer_t::rtp(0, 1, 1, 1, std::vector<uint8_t>(160, 0xFF)), y.get_local_port());
    // Waiting for the counter proves that the packet was handled, so the frame count below is not
    // read too early.
    ASSERT_TRUE(wait_until([&] { return y.get_counters().unauthenticated == 1; }));
    EXPECT_EQ(recorder.frames(), 10u) << "nothing relayed";
  }
}

TEST_F(MediaDtlsTest, FingerprintMismatchIsRefusedAndNoMediaFlows) {
  struct row_t {
    const char* name;
    bool spoil_offer;  // which side is given a wrong fingerprint of the other
  } rows[] = {{"the server holds a wrong fingerprint of the client", true},
              {"the client holds a wrong fingerprint of the server", false}};
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.name);
    raw_peer_t phone;
    media_stream_rtp_t desk(log_), x(log_), y(log_);
    capture_stream_t recorder(log_);
    open(desk, phone.port());
    open_pair(x, y);
    ASSERT_TRUE(desk.bind_peer(&x));
    ASSERT_TRUE(y.bind_peer(&recorder));
    ASSERT_TRUE(x.dtls.prepare_fingerprint("sha-256"));
    // x's fingerprint serves for both rows, because both streams share the process certificate.
    // With one bit flipped it is wrong for y as well.
    std::vector<uint8_t> wrong = fingerprint_of(x);
    // The length stays at 32 bytes, so only the comparison with the certificate can fail.
    wrong[7] ^= 0x40;
    // x offers actpass: y serves, x is the client.
    if (row.spoil_offer)
      exchange(x, y, DTLS_ROLE_ACTPASS, wrong, {});
    else
      exchange(x, y, DTLS_ROLE_ACTPASS, {}, wrong);
    // The side that was handed the wrong value is the one that must refuse: y when the offer was
    // spoiled, x when the answer was.
    media_dtls_t& refuser = row.spoil_offer ? y.dtls : x.dtls;
    ASSERT_TRUE(wait_until([&] { return refuser.failures() == 1; }, 3000));
    EXPECT_EQ(refuser.get_state(), media_dtls_t::STATE_FAILED);
    // Neither side may have keys, including the one that was given a correct fingerprint.
    EXPECT_FALSE(x.is_srtp_active());
    EXPECT_FALSE(y.is_srtp_active());

    send_sine(phone, desk.get_local_port(), 1000, 5);
    // First make sure that the packets reached desk; otherwise a count of 0 at x would prove
    // nothing.
    ASSERT_TRUE(wait_until([&] { return desk.get_counters().received == 5; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // desk hands its frames to x
    EXPECT_EQ(x.get_counters().sent, 0u) << "nothing goes out in the clear";
    // Nor is anything taken in the clear while no keys are in.
    raw_peer_t stranger;
    y.set_use_receive_address(true);
    stranger.send(raw_peer_t::rtp(0, 1, 1, 1, std::vector<uint8_t>(160, 0xFF)), y.get_local_port());
    ASSERT_TRUE(wait_until([&] { return y.get_counters().unauthenticated == 1; }));
    EXPECT_EQ(recorder.frames(), 0u);
  }
}

// A relay between x and y that loses the first datagram x sends.
class lossy_relay_t {
 public:
  // The thread runs from construction on. Until connect() is called both ports are 0, match no
  // sender, and whatever arrives is thrown away uncounted.
  lossy_relay_t() : thread_([this] { run(); }) {}
  ~lossy_relay_t() {
    // The thread must have ended before the members go, since run() uses the socket and the ports.
    stop_ = true;
    thread_.join();
  }
  uint16_t port() const { return socket_.port(); }
  void connect(uint16_t x_port, uint16_t y_port) {
    x_ = x_port;
    y_ = y_port;
  }
  int dropped() const { return dropped_.load(); }

 private:
  struct socket_holder_t {
    socket_holder_t() {
      // Opening and binding in a constructor has the socket ready, with a port picked by the
      // system, before the relay's thread starts.
      socket.open(NET_SOCKET_UDP);
      socket.bind(loopback(), 0);
      socket.get_local_address(nullptr, &local);
    }
    uint16_t port() const { return local; }
    net_socket_t socket;
    uint16_t local = 0;
  };
  void run() {
    uint8_t buffer[2048];
    while (!stop_) {
      pollfd fd{socket_.socket.get_handle(), POLLIN, 0};
      // The wait is kept to 5 ms so that the loop soon sees stop_ when no traffic comes.
      if (poll(&fd, 1, 5) <= 0) continue;
      in_addr source{};
      uint16_t from = 0;
      int length = socket_.socket.recv_from(buffer, sizeof buffer, &source, &from);
      if (length <= 0) continue;
      // The source port alone tells the two sides apart; datagrams from any other port are
      // ignored.
      if (from == x_.load()) {
        // Only the first datagram from x is lost. The count goes to 1 and stays there, so later
        // ones pass, the repeated flight among them.
        if (dropped_.load() == 0) {
          dropped_ = 1;
          continue;
        }
        // Sent from the relay's own socket, so y sees the relay's port as the source, the same
        // port it was told to send to.
        socket_.socket.send_to(buffer, length, loopback(), y_.load());
      } else if (from == y_.load()) {
        socket_.socket.send_to(buffer, length, loopback(), x_.load());
      }
    }
  }
  socket_holder_t socket_;
  // Atomic because connect() writes them from the test's thread while run() is already reading
  // them.
  std::atomic<uint16_t> x_{0}, y_{0};
  std::atomic<int> dropped_{0};
  std::atomic<bool> stop_{false};
  // Declared last so that the socket, the ports and the flags are all built before run() starts to
  // use them.
  std::thread thread_;
};

TEST_F(MediaDtlsTest, LostFirstFlightIsSentAgainOnThePlatformTimer) {
  media_rtp_settings_t saved = media_stream_rtp_t::get_settings();
  media_rtp_settings_t quick = saved;
  quick.dtls_retransmit_ms = 60;
  ASSERT_TRUE(media_stream_rtp_t::set_settings(quick));
  {
    // The relay is declared before the streams and so outlives them: they can still send to its
    // port while they are being destroyed.
    lossy_relay_t relay;
    media_stream_rtp_t x(log_), y(log_);
    open_pair(x, y);
    // The relay must know both ports before exchange(), or x's first flight would match no port
    // and vanish without being counted.
    relay.connect(x.get_local_port(), y.get_local_port());
    // Replaces the direct addresses set by open_pair(), so that both directions pass through the
    // relay.
    x.update_remote_address(loopback(), relay.port(), true);
    y.update_remote_address(loopback(), relay.port(), true);
    exchange(x, y, DTLS_ROLE_ACTPASS);  // x is the client
    ASSERT_TRUE(wait_until([&] { return relay.dropped() == 1; }));
    // The retransmission waits for the platform timer: without the clock
    // moving, nothing more is sent however long we wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Real time has passed well beyond 60 ms, yet the count must still be 0, as the test clock has
    // not moved.
    EXPECT_EQ(x.dtls.retransmissions(), 0u);
    EXPECT_FALSE(y.dtls.is_connected());
    // OpenSSL keeps its own time as well: the clock moves in small steps
    // while real time passes (a few tens of milliseconds).
    bool done = wait_until(
        [&] {
          // Each poll moves the clock 10 ms, so it takes about six polls to reach the 60 ms
          // interval.
          hal::test_clock::advance(10);
          return x.is_srtp_active() && y.is_srtp_active();
        },
        3000);
    ASSERT_TRUE(done);
    // A lower bound only: the clock goes on moving during the handshake, so further resends may
    // happen.
    EXPECT_GE(x.dtls.retransmissions(), 1u);
  }
  ASSERT_TRUE(media_stream_rtp_t::set_settings(saved));
}

TEST_F(MediaDtlsTest, ANewFingerprintStartsANewAssociation) {
  media_stream_rtp_t x(log_), y(log_);
  open_pair(x, y);
  exchange(x, y, DTLS_ROLE_ACTPASS);
  ASSERT_TRUE(connected(x, y));
  // Kept to show that the keys for incoming media are not replaced when nothing has changed.
  uint32_t generation = y.get_srtp_inbound_generation();
  // The same fingerprint again (a re-INVITE): the association stays.
  std::vector<uint8_t> fp = fingerprint_of(x);
  y.set_remote_fingerprint("sha-256", fp.data(), fp.size(), DTLS_ROLE_ACTPASS);
  EXPECT_TRUE(y.dtls.is_connected());
  EXPECT_EQ(y.get_srtp_inbound_generation(), generation);
  // Another one: this association is dropped and the peer would have to
  // come back with a handshake under the new certificate.
  fp[0] ^= 1;
  y.set_remote_fingerprint("sha-256", fp.data(), fp.size(), DTLS_ROLE_ACTPASS);
  // Only y learns of the change. It is the passive side, so it falls back to idle and starts no
  // handshake itself.
  EXPECT_EQ(y.dtls.get_state(), media_dtls_t::STATE_IDLE);
}

// ---- ICE-lite -------------------------------------------------------------

const char* const LOCAL_UFRAG = "Lfrg";
// A check is signed with the password of the side that receives it, so requests to the stream use
// the local one. The remote one must fail.
const char* const LOCAL_PWD = "local-password-0123456789";
const char* const REMOTE_UFRAG = "Rfrg";
const char* const REMOTE_PWD = "remote-password-9876543210";

std::vector<uint8_t> binding_request(const std::string& username, const std::string& password, bool use_candidate,
                                     bool integrity = true) {
  uint8_t transaction[12];
  // Each request gets its own random transaction id, by which an answer can be matched to it.
  crypto_get_random(transaction, sizeof transaction);
  uint8_t buffer[512];
  stun_writer_t writer(buffer, sizeof buffer, STUN_BINDING_REQUEST, transaction);
  writer.add(STUN_ATTR_USERNAME, username.data(), username.size());
  writer.add_u32(STUN_ATTR_PRIORITY, 0x6e0001ff);
  writer.add_u64(STUN_ATTR_ICE_CONTROLLING, 0x1122334455667788ull);
  // The attribute has no value; its presence alone asks for nomination.
  if (use_candidate) writer.add(STUN_ATTR_USE_CANDIDATE, nullptr, 0);
  // The order is fixed by STUN: MESSAGE-INTEGRITY covers the attributes before it, and FINGERPRINT
  // comes last, over the whole message. Without integrity the request still has a valid
  // fingerprint, so only the missing signature is at fault.
  if (integrity) writer.add_integrity(password.data(), password.size());
  writer.add_fingerprint();
  return std::vector<uint8_t>(buffer, buffer + writer.length());
}

class MediaIceTest : public MediaDtlsTest {
 protected:
  void SetUp() override {
    MediaDtlsTest::SetUp();
    recorder = std::make_unique<capture_stream_t>(log_);
    stream = std::make_unique<media_stream_rtp_t>(log_);
    open(*stream, 9);  // the description's address: nobody there
    stream->set_ice_ufrag(LOCAL_UFRAG, REMOTE_UFRAG, LOCAL_PWD, REMOTE_PWD);
    ASSERT_TRUE(stream->bind_peer(recorder.get()));
  }
  void TearDown() override {
    // The stream goes first, because it is bound to the recorder by a plain pointer.
    stream.reset();
    recorder.reset();
    MediaDtlsTest::TearDown();
  }
  // Sends the request from peer and reads the answer.
  bool ask(raw_peer_t& peer, const std::vector<uint8_t>& request, std::vector<uint8_t>* answer) {
    peer.send(request, stream->get_local_port());
    packet_t packet;
    // Returns false if nothing arrives within a second, and then leaves *answer as it was.
    if (!peer.receive(&packet, 1000)) return false;
    *answer = packet.bytes;
    return true;
  }
  std::unique_ptr<capture_stream_t> recorder;
  std::unique_ptr<media_stream_rtp_t> stream;
};

TEST_F(MediaIceTest, GoodCheckIsAnsweredWithTheMappedAddress) {
  raw_peer_t browser;
  // The receiver's fragment comes first, which makes "Lfrg:Rfrg" the only name used here for a
  // good check.
  std::vector<uint8_t> request = binding_request(std::string(LOCAL_UFRAG) + ":" + REMOTE_UFRAG, LOCAL_PWD, false);
  std::vector<uint8_t> answer;
  ASSERT_TRUE(ask(browser, request, &answer));
  stun_message_t message;
  ASSERT_TRUE(stun_decode(answer.data(), answer.size(), &message));
  EXPECT_EQ(message.type, STUN_BINDING_SUCCESS);
  // The transaction id sits at bytes 8 to 19 of the header, after type, length and magic cookie.
  // The answer must repeat it.
  EXPECT_EQ(0, memcmp(message.transaction, request.data() + 8, 12));
  stun_address_t mapped;
  ASSERT_TRUE(message.get_xor_address(&mapped));
  EXPECT_EQ(mapped.port, browser.port());
  in_addr here = loopback();
  EXPECT_EQ(0, memcmp(mapped.address, &here.s_addr, 4));
  // The response is signed with the same local password as the request, which proves to the
  // browser that the stream knows it.
  EXPECT_TRUE(stun_check_integrity(message, LOCAL_PWD, strlen(LOCAL_PWD)));
  EXPECT_TRUE(stun_check_fingerprint(message));
  EXPECT_TRUE(stream->get_ice_agent().is_checked(loopback(), browser.port()));
  EXPECT_EQ(stream->get_ice_agent().checks_answered(), 1u);

  // Consent checks later on are the same requests, answered the same way.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ask(browser, request, &answer));
  // The repeats carry the same transaction id and are still counted one by one: 1 + 3 = 4.
  EXPECT_EQ(stream->get_ice_agent().checks_answered(), 4u);
}

TEST_F(MediaIceTest, BadChecksAreRefused) {
  const std::string username = std::string(LOCAL_UFRAG) + ":" + REMOTE_UFRAG;
  struct row_t {
    const char* name;
    std::vector<uint8_t> request;
    int code;  // 0: no answer at all
  } rows[] = {
      {"wrong password", binding_request(username, "not-the-password", true), 401},
      {"the peer's password", binding_request(username, REMOTE_PWD, true), 401},
      {"someone else's ufrag", binding_request(std::string("Xfrg:") + REMOTE_UFRAG, LOCAL_PWD, true), 401},
      {"no colon", binding_request(LOCAL_UFRAG, LOCAL_PWD, true), 401},
      {"no MESSAGE-INTEGRITY", binding_request(username, LOCAL_PWD, true, false), 400},
  };
  std::vector<uint8_t> broken = binding_request(username, LOCAL_PWD, true);
  // FINGERPRINT is the last attribute, so this flips a bit of its value and leaves all the rest
  // correct.
  broken[broken.size() - 1] ^= 1;
  raw_peer_t browser;
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> answer;
    ASSERT_TRUE(ask(browser, row.request, &answer));
    stun_message_t message;
    ASSERT_TRUE(stun_decode(answer.data(), answer.size(), &message));
    EXPECT_EQ(message.type, STUN_BINDING_ERROR);
    int code = 0;
    ASSERT_TRUE(message.get_error_code(&code));
    EXPECT_EQ(code, row.code);
    EXPECT_EQ(message.integrity_offset, 0u) << "an error is not signed with a key the peer did not prove";
    EXPECT_TRUE(stun_check_fingerprint(message));
  }
  // A broken FINGERPRINT is not answered at all.
  browser.send(broken, stream->get_local_port());
  packet_t packet;
  EXPECT_FALSE(browser.receive(&packet, 100));
  EXPECT_FALSE(stream->get_ice_agent().is_checked(loopback(), browser.port()));
  EXPECT_EQ(stream->get_ice_agent().checks_answered(), 0u);
  // Five rows plus the broken one: a request that gets no answer is still counted as refused.
  EXPECT_EQ(stream->get_ice_agent().checks_refused(), 6u);
  in_addr nominated{};
  uint16_t port = 0;
  // Every request here carried USE-CANDIDATE, so a nomination made before the check was verified
  // would show up.
  EXPECT_FALSE(stream->get_ice_agent().get_nominated(&nominated, &port)) << "USE-CANDIDATE of a refused check";
}

TEST_F(MediaIceTest, MediaOnlyFromCheckedAddressesAndSentToTheNominatedOne) {
  raw_peer_t browser, stranger;
  std::vector<uint8_t> audio = encode(MEDIA_CODEC_PCMU, sine(1000, 160));
  // Before any check nothing is taken, whoever sends.
  browser.send(raw_peer_t::rtp(0, 1, 160, 7, audio), stream->get_local_port());
  // One packet is counted here; the two from the stranger further down bring the total to 3.
  ASSERT_TRUE(wait_until([&] { return stream->get_counters().unchecked == 1; }));

  std::vector<uint8_t> answer;
  ASSERT_TRUE(ask(browser, binding_request(std::string(LOCAL_UFRAG) + ":" + REMOTE_UFRAG, LOCAL_PWD, true), &answer));
  in_addr address{};
  uint16_t port = 0;
  // The stream was opened towards port 9, so the browser's port can only have come from the check.
  ASSERT_TRUE(stream->get_remote_address(&address, &port));
  EXPECT_EQ(port, browser.port()) << "media goes where the nominated check came from";

  browser.send(raw_peer_t::rtp(0, 2, 320, 7, audio), stream->get_local_port());
  ASSERT_TRUE(wait_until([&] { return recorder->frames() == 1; }));
  stranger.send(raw_peer_t::rtp(0, 3, 480, 7, audio), stream->get_local_port());
  stranger.send(raw_peer_t::rtp(72, 0, 0, 7, {}, true), stream->get_local_port());  // second byte 200: RTCP
  ASSERT_TRUE(wait_until([&] { return stream->get_counters().unchecked == 3; }));
  EXPECT_EQ(recorder->frames(), 1u) << "media of an unchecked address is never relayed";
  // Only the browser's second packet counts as received; packets dropped as unchecked do not.
  EXPECT_EQ(stream->get_counters().received, 1u);
}

// Secrets stay out of the log at every trace level: a handshake, its keys
// and checks with good and bad passwords, all traced.
TEST_F(MediaDtlsTest, NoSecretInTheLogAtAnyTraceLevel) {
  // The process id in the name keeps test runs going on at the same time out of each other's
  // folder.
  std::string folder = std::filesystem::temp_directory_path() / ("dtls-log-" + std::to_string(getpid()));
  log_utf8_t log(folder.c_str(), "media");
  // The flags are shared by the whole process, so they are saved here and put back after the
  // streams have gone.
  uint32_t saved = hal_get_trace_flags();
  hal_set_trace_flags(0xFFFFFFFFu);
  {
    media_stream_rtp_t x(log), y(log), lite(log);
    open_pair(x, y);
    exchange(x, y, DTLS_ROLE_ACTPASS);
    ASSERT_TRUE(connected(x, y));

    open(lite, 9);
    lite.set_ice_ufrag(LOCAL_UFRAG, REMOTE_UFRAG, LOCAL_PWD, REMOTE_PWD);
    raw_peer_t browser;
    packet_t answer;
    // Both requests must be answered, the second with an error, so that the log covers accepting
    // as well as refusing.
    for (const char* password : {LOCAL_PWD, "wrong"}) {
      browser.send(binding_request(std::string(LOCAL_UFRAG) + ":" + REMOTE_UFRAG, password, true), lite.get_local_port());
      ASSERT_TRUE(browser.receive(&answer, 1000));
    }
  }
  hal_set_trace_flags(saved);
  std::ifstream in(log.path());
  std::stringstream text;
  text << in.rdbuf();
  std::string all = text.str();
  // The text has been read by now; the file is closed before its folder is deleted.
  log.close();
  std::error_code error;
  std::filesystem::remove_all(folder, error);
  // These two lines must be present, or the searches below would also pass on an empty log.
  EXPECT_NE(all.find("dtls : connected"), std::string::npos) << all;
  EXPECT_NE(all.find("DTLS-SRTP started"), std::string::npos);
  EXPECT_EQ(all.find(LOCAL_PWD), std::string::npos);
  EXPECT_EQ(all.find(REMOTE_PWD), std::string::npos);
  EXPECT_EQ(all.find(" BIN "), std::string::npos) << "no dump of any packet or key";
}

}  // namespace
