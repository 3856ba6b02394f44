// The service under several threads at once: workers routing events and
// searching accounts while the host changes domains and NAT bindings and
// the tick runs.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "accounts/sip_account.h"
#include "gates/sip_gate.h"
#include "hal_net.h"
#include "server_fixture.h"
#include "sip_packet.h"
#include "sip_stack_event.h"

namespace {

// Puts a started service under four worker threads, which route INVITEs, search accounts and read
// the NAT binding and domains, while a host thread keeps changing those settings and asks for the
// periodic checks. Each INVITE gets its own branch and Call-ID from its number. The call manager
// counts the events that reach it and the gate offers its account for any request, so after the
// threads have joined both counts must equal the number of requests.
SIPMessage invite(int n) {
  const std::string text = "INVITE sip:101@127.0.0.1 SIP/2.0\r\n"
                           "Via: SIP/2.0/UDP 127.0.0.1:5999;branch=z9hG4bK-c" + std::to_string(n) + "\r\n"
                           "From: <sip:102@127.0.0.1>;tag=c\r\n"
                           "To: <sip:101@127.0.0.1>\r\n"
                           "Call-ID: conc-" + std::to_string(n) + "@test\r\n"
                           "CSeq: 1 INVITE\r\n"
                           "Content-Length: 0\r\n\r\n";
  sip_packet_t packet(true);
  EXPECT_TRUE(packet.parse_datagram_copy(text.data(), static_cast<int>(text.size())));
  return SIPMessage(packet);
}

class counting_manager_t : public SIPSessionManager {
 public:
  explicit counting_manager_t(SIPUserAgent* owner) : SIPSessionManager(owner, 1, "call") {}
  void OnIncomingSIPMessage(const sip_event_message_t&, SIPSession*) override { ++seen; }
  // Atomic, because ProcessEvent is called from several threads at once.
  std::atomic<int> seen{0};
};

class call_only_t : public sip_session_managers_t {
 public:
  SIPSessionManager* create_call_manager(sip_server_t& server) override { return call = new counting_manager_t(&server); }
  counting_manager_t* call = nullptr;
};

class claiming_gate_t : public sip_gate_t {
 public:
  claiming_gate_t() : sip_gate_t(GUID{1, 0, 0, {}}, u"inner", INNER_POINT, 0) {
    add_account(new sip_account_t(GUID{100, 0, 0, {}}, u"acc"));
  }
  // Ignores the request, so a search that comes back empty can't be blamed on the message.
  sip_account_t* find_account(const SIPMessage&) override { return get_first_account(); }
};

TEST_F(ServerTest, WorkersHostAndTickTogether) {
  call_only_t managers;
  server_ = std::make_unique<sip_server_t>(managers);
  port_ = free_port();
  ASSERT_EQ(server_->initialize_service(u"sip", interface_of("127.0.0.1", port_).c_str()), HAL_OK);
  ASSERT_EQ(server_->start_service(), HAL_OK);
  server_->adopt_gate(new claiming_gate_t);
  constexpr int WORKERS = 4;
  constexpr int ROUNDS = 300;
  std::atomic<int> found{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < WORKERS; ++w) {
    // w is captured by value because the loop changes it while the threads already run; the rest
    // is shared by reference.
    threads.emplace_back([&, w] {
      for (int i = 0; i < ROUNDS; ++i) {
        // The numbers never repeat across workers: worker 2 in round 5 sends 2 * 300 + 5 = 605,
        // and the whole range is 0 to 1199.
        const SIPMessage request = invite(w * ROUNDS + i);
        sip_event_message_t event(request, TransactionId(request));
        server_->ProcessEvent(&event);
        if (server_->find_account(request) != nullptr) ++found;
        sip_nat_info_t binding{};
        server_->get_nat_binding(net_parse("10.0.0.5"), &binding);
        server_->check_domain("two.example");
      }
    });
  }
  std::thread host([&] {
    for (int i = 0; !done.load(); ++i) {
      // The domain list changes with every round and the binding text with i % 3, so the
      // combinations repeat after six rounds.
      server_->set_domain_list(i % 2 ? u"one.example two.example" : u"two.example");
      server_->update_nat_binding(net_parse("10.0.0.5"), i % 3 ? u"address:203.0.113.9 port:5090" : u"");
      server_->write_config_properties();
      server_->async_call_check_times();
    }
  });
  // The workers are joined first, so the host keeps changing settings for as long as they run.
  // Joining the host before done is set would wait forever.
  for (std::thread& t : threads) t.join();
  done.store(true);
  host.join();
  EXPECT_EQ(found.load(), WORKERS * ROUNDS);
  EXPECT_EQ(managers.call->seen.load(), WORKERS * ROUNDS);
  std::printf("events routed %d, accounts found %d\n", managers.call->seen.load(), found.load());
}

}  // namespace
