#include "sip_reader.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hal_thread.h"
#include "live_counters.h"
#include "sip_transport.h"
#include "sip_transport_manager.h"
#include "loopback.h"

namespace {

using Clock = std::chrono::steady_clock;

long elapsed_ms(Clock::time_point since) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

template <typename Predicate>
bool eventually(Predicate predicate, int timeout_ms = 5000) {
  auto start = Clock::now();
  while (!predicate()) {
    if (elapsed_ms(start) > timeout_ms) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A reader object over a UDP socket on loopback: a datagram sent to it makes
// it readable, and on_read takes the datagram and runs the test's hook.
class probe_t : public sip_transport_object_t {
 public:
  explicit probe_t(std::atomic<int>* deleted = nullptr) : sip_transport_object_t("PROBE"), deleted_(deleted) {
    EXPECT_TRUE(socket.open(NET_SOCKET_UDP));
    EXPECT_TRUE(socket.bind(loopback(), 0));
    EXPECT_TRUE(socket.get_local_address(nullptr, &port));
    socket.owner = this;
  }
  ~probe_t() override {
    if (deleted_ != nullptr) deleted_->fetch_add(1);
  }

  void on_read() override {
    char buffer[64];
    socket.recv_from(buffer, sizeof buffer, nullptr, nullptr);
    thread_name = get_thread_name();
    reads.fetch_add(1);
    if (hook) hook(this);
  }

  // Makes the socket readable.
  void poke() {
    net_socket_t sender;
    ASSERT_TRUE(sender.open(NET_SOCKET_UDP));
    ASSERT_EQ(sender.send_to("x", 1, loopback(), port), 1);
  }

  uint16_t port = 0;
  std::atomic<int> reads{0};
  std::string thread_name;
  std::function<void(probe_t*)> hook;

 private:
  std::atomic<int>* deleted_;
};

// Holds the test's own reference on a probe.
using probe_ref = sip_ref_t<probe_t>;

using ReaderTest = LiveCountersTest;

TEST_F(ReaderTest, ReadableObjectIsCalledOnItsReaderThread) {
  sip_transport_reader_t reader;
  probe_ref probe(new probe_t);
  ASSERT_TRUE(reader.add(probe.get()));
  EXPECT_EQ(reader.get_count(), 1);
  EXPECT_EQ(probe->reader.load(), &reader);
  // The test's and the reader's, and a third while a pass holds it (a pass
  // lasts as long as its wait).
  const int32_t held = probe->get_reference_count();
  EXPECT_TRUE(held == 2 || held == 3) << held;

  probe->poke();
  ASSERT_TRUE(eventually([&] { return probe->reads.load() == 1; }));
  EXPECT_EQ(probe->thread_name, "net-listen");

  reader.remove(probe.get());
  EXPECT_EQ(reader.get_count(), 0);
  EXPECT_EQ(probe->reader.load(), nullptr);
  EXPECT_FALSE(probe->is_active());
  // The reader's reference is gone; a pass may hold its own a moment longer.
  EXPECT_TRUE(eventually([&] { return probe->get_reference_count() == 1; }));
  reader.stop();
}

TEST_F(ReaderTest, SixtyFifthObjectIsRefused) {
  sip_transport_reader_t reader;
  std::vector<probe_ref> probes;
  for (int i = 0; i < sip_transport_reader_t::max_objects; ++i) {
    probes.emplace_back(new probe_t);
    ASSERT_TRUE(reader.add(probes.back().get())) << i;
  }
  probe_ref extra(new probe_t);
  EXPECT_FALSE(reader.add(extra.get()));
  EXPECT_EQ(reader.get_count(), 64);
  EXPECT_EQ(extra->reader.load(), nullptr);
  EXPECT_EQ(extra->get_reference_count(), 1);

  // Every one of the 64 is still served.
  probes.back()->poke();
  probes.front()->poke();
  EXPECT_TRUE(eventually([&] { return probes.back()->reads.load() == 1 && probes.front()->reads.load() == 1; }));
  reader.stop();
  EXPECT_EQ(reader.get_count(), 0);
  for (auto& probe : probes) EXPECT_EQ(probe->get_reference_count(), 1);
}

TEST_F(ReaderTest, StopEndsAReaderThatHasNoObjects) {
  auto reader = std::make_unique<sip_transport_reader_t>();
  {
    probe_ref probe(new probe_t);
    ASSERT_TRUE(reader->add(probe.get()));
    reader->remove(probe.get());
  }
  // The thread now waits for objects without a time limit.
  ASSERT_TRUE(eventually([&] { return reader->is_running(); }));
  auto start = Clock::now();
  auto stopped = std::async(std::launch::async, [&] { reader->stop(); });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "stop never ended the thread";
  EXPECT_LT(elapsed_ms(start), 1000);
  EXPECT_FALSE(reader->is_running());
  reader.reset();
}

TEST_F(ReaderTest, RemovalFromWithinOnReadDoesNotStallTheReader) {
  sip_transport_reader_t reader;
  probe_ref closing(new probe_t);
  probe_ref neighbour(new probe_t);
  std::atomic<long> remove_ms{-1};
  closing->hook = [&](probe_t* self) {
    auto start = Clock::now();
    reader.remove(self);  // a connection closing on its own reader thread
    remove_ms.store(elapsed_ms(start));
  };
  ASSERT_TRUE(reader.add(closing.get()));
  ASSERT_TRUE(reader.add(neighbour.get()));

  closing->poke();
  ASSERT_TRUE(eventually([&] { return remove_ms.load() >= 0; }));
  EXPECT_LT(remove_ms.load(), 100);
  EXPECT_EQ(reader.get_count(), 1);

  // The other socket of the reader is served at once.
  auto start = Clock::now();
  neighbour->poke();
  ASSERT_TRUE(eventually([&] { return neighbour->reads.load() == 1; }));
  EXPECT_LT(elapsed_ms(start), 500);
  reader.stop();
}

TEST_F(ReaderTest, RemovalFromAnotherThreadWaitsForTheRunningRead) {
  sip_transport_reader_t reader;
  probe_ref probe(new probe_t);
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> read_done{false};
  probe->hook = [&](probe_t*) {
    entered.set_value();
    released.wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    read_done.store(true);
  };
  ASSERT_TRUE(reader.add(probe.get()));
  probe->poke();
  entered.get_future().wait();

  std::atomic<bool> removed{false};
  std::thread remover([&] {
    reader.remove(probe.get());
    removed.store(true);
    // Once remove has returned the read is over.
    EXPECT_TRUE(read_done.load());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(removed.load());
  release.set_value();
  remover.join();
  EXPECT_TRUE(removed.load());

  // Removed: no further read reaches it.
  probe->hook = nullptr;
  probe->poke();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(probe->reads.load(), 1);
  reader.stop();
}

TEST_F(ReaderTest, PassKeepsARemovedObjectAliveUntilItsReadEnds) {
  std::atomic<int> deleted{0};
  sip_transport_reader_t reader;
  auto* probe = new probe_t(&deleted);
  probe->add_ref();  // the test's
  std::atomic<bool> removed_in_read{false};
  probe->hook = [&](probe_t* self) {
    // Drop every other reference while the pass still holds one.
    reader.remove(self);
    self->release_ref();
    removed_in_read.store(true);
    EXPECT_EQ(deleted.load(), 0);
  };
  ASSERT_TRUE(reader.add(probe));
  probe->poke();
  ASSERT_TRUE(eventually([&] { return deleted.load() == 1; }));
  EXPECT_TRUE(removed_in_read.load());
  reader.stop();
}

TEST_F(ReaderTest, ManyThreadsAddAndRemoveWhileTheReaderReads) {
  sip_transport_reader_t reader;
  constexpr int kThreads = 4;
  constexpr int kRounds = 40;
  std::atomic<int> deleted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        probe_ref probe(new probe_t(&deleted));
        if (!reader.add(probe.get())) continue;
        probe->poke();
        if (i % 2 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        reader.remove(probe.get());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(reader.get_count(), 0);
  reader.stop();
  EXPECT_EQ(deleted.load(), kThreads * kRounds);
}

TEST_F(ReaderTest, StopLetsGoOfEveryObject) {
  std::atomic<int> deleted{0};
  {
    sip_transport_reader_t reader;
    for (int i = 0; i < 3; ++i) {
      probe_ref probe(new probe_t(&deleted));
      ASSERT_TRUE(reader.add(probe.get()));
    }
    EXPECT_EQ(deleted.load(), 0);  // held by the reader alone
    reader.stop();
    EXPECT_EQ(deleted.load(), 3);
    EXPECT_FALSE(reader.is_running());
    // A stopped reader starts again with its next object.
    probe_ref again(new probe_t(&deleted));
    ASSERT_TRUE(reader.add(again.get()));
    again->poke();
    EXPECT_TRUE(eventually([&] { return again->reads.load() == 1; }));
  }
  EXPECT_EQ(deleted.load(), 4);
}

// The pool reaps readers that serve nothing. A remove that waits for the
// object's running read still uses its reader: the reader must outlive it.
TEST_F(ReaderTest, ReaderIsNotReapedWhileARemoveWaitsForTheRunningRead) {
  sip_transport_manager_t manager;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    probe_ref probe(new probe_t);
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    probe->hook = [&](probe_t*) {
      entered.set_value();
      released.wait();
    };
    ASSERT_TRUE(manager.add_to_reader(probe.get()));
    sip_transport_reader_t* reader = probe->reader.load();
    probe->poke();
    entered.get_future().wait();

    std::thread remover([&] { reader->remove(probe.get()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Reaping would stop the reader, which waits for the read to end.
    auto upkeep = std::async(std::launch::async, [&] { manager.upkeep(); });
    const bool upkeep_returned = upkeep.wait_for(std::chrono::milliseconds(300)) == std::future_status::ready;
    EXPECT_TRUE(upkeep_returned) << "the reader was reaped under a running remove";
    EXPECT_EQ(manager.get_reader_count(), 1);
    release.set_value();
    remover.join();
    upkeep.wait();
    // Once the remove is over the reader goes with the next upkeep.
    manager.upkeep();
    EXPECT_EQ(manager.get_reader_count(), 0);
  }
  manager.stop();
}

}  // namespace
