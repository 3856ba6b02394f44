// The built-in registrar under threads: REGISTERs served on workers while the
// host removes and re-adds the account they address.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hal_async.h"
#include "hal_timer.h"
#include "registrar_fixture.h"

namespace {

using namespace registrar_test;

// Fails loudly when called after its owner let it go.
class CheckedHandler : public RecordingHandler {
 public:
  ~CheckedHandler() override { alive_ = false; }
  void sip_registrar_account_registered(const sip_registrar_account_t& account, const sip_registrar_session_t& session,
                                        const char16_t* contact, int count) override {
    EXPECT_TRUE(alive_.load());
    RecordingHandler::sip_registrar_account_registered(account, session, contact, count);
  }
  void sip_registrar_account_unregistered(const sip_registrar_account_t& account, const char16_t* contact, int count,
                                          int reason) override {
    EXPECT_TRUE(alive_.load());
    RecordingHandler::sip_registrar_account_unregistered(account, contact, count, reason);
  }

 private:
  std::atomic<bool> alive_{true};
};

// Four workers send REGISTERs and a fifth thread queries the registrar while the main thread adds
// and removes the account 2000 times. The counters at the end show that the race took place: at
// least one request must have been accepted by a live account.
TEST(RegistrarConcurrencyTest, RegisterWhileTheHostRemovesTheAccount) {
  SIPUserAgent agent;
  RecordingSerializer serializer;
  {
    // Lives in an inner scope so that it is destroyed before the drain at the end, while the agent
    // and serializer still exist.
    CapturingRegistrar registrar(&agent);
    registrar.setup(&serializer);
    registrar.start();
    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    std::atomic<int> accepted{0};

    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
      workers.emplace_back([&, w] {
        for (int i = 0; !done.load(); ++i) {
          Req request = Req()
                            .CallId("w" + std::to_string(w) + "-" + std::to_string(i % 8))
                            .CSeq(i + 1)
                            .Source("10.0.1." + std::to_string(w + 1), static_cast<uint16_t>(5060 + i % 8));
          // The remainder of i by 4 picks the kind of request: 0 registers, 1 sends Expires 0, 2
          // has no Contact and 3 carries no Authorization.
          if (i % 4 == 1) request.ExpiresHeader("0");
          if (i % 4 == 2) request.Contacts({});
          // A nonce of the registrar's own making is taken while fresh.
          if (i % 4 != 3)
            request.Auth(Digest(registrar.get_nonces().make(hal_time_seconds(), request.call_id.c_str(), kUser)));
          registrar.process_register(Build(request));
          // Emptying the list now and then keeps it from growing. The list is shared, so a worker
          // may count answers to another's requests, which is why the counters are atomic.
          if (i % 16 == 0) {
            for (const Sent& sent : registrar.Take()) {
              answered.fetch_add(1);
              if (sent.code == 200) accepted.fetch_add(1);
            }
          }
        }
      });
    }
    std::thread reader([&] {
      while (!done.load()) {
        array_t<sip_registrar_contact_info_t> contacts;
        registrar.get_contacts(contacts, kUser, nullptr);
        sip_registrar_contact_info_t info{};
        // This address and port are the ones worker 0 uses when i % 8 is 0, so the query can hit a
        // live contact.
        info.address = Address("10.0.1.1");
        info.port = 5060;
        registrar.check_contact(info, kUser, nullptr);
        // The local address is the one Build sets, and the remote one belongs to worker 1 when i %
        // 8 is 1.
        registrar.connection_closed(SIP_TRANSPORT_UDP, Address("192.0.2.1"), 5060, Address("10.0.1.2"), 5061);
        registrar.async_handle_call(0, 0, nullptr);
      }
    });

    for (int round = 0; round < 2000; ++round) {
      auto handler = std::make_unique<CheckedHandler>();
      registrar.update_account(handler.get(), kUser, kAuthName, kPassword, nullptr);
      if (round % 3 == 0) registrar.disable_account(kUser, nullptr);
      if (round % 3 == 0) registrar.enable_account(kUser, nullptr);
      // Gives the workers a chance to reach the account before it is removed again.
      std::this_thread::yield();
      registrar.remove_account(kUser, nullptr);
      // The host frees its account once removal returns.
      handler.reset();
    }
    // The threads use the registrar and these locals by reference, so they are joined before the
    // registrar stops and the scope ends.
    done.store(true);
    for (std::thread& t : workers) t.join();
    reader.join();
    registrar.stop();
    EXPECT_EQ(registrar.get_account_count(), 0);
    EXPECT_GT(answered.load(), 0);
    EXPECT_GT(accepted.load(), 0) << "no REGISTER reached a live account";
    registrar.Take();
  }
  g_async_caller.drain();
}

}  // namespace
