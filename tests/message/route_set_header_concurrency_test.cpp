// The "sip-hdr-f" and "sip-hdr-c" locks under threads: pops from one route
// list never hand out an entry twice, and readers and writers of one list
// or one comma-list line run side by side (also under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "live_counters.h"
#include "sip_comma_list_header.h"
#include "sip_route_set_header.h"
#include "sip_uri.h"

namespace {

class RouteSetHeaderConcurrencyTest : public LiveCountersTest {};

constexpr int kLines = 8;
constexpr int kEntriesPerLine = 60;
constexpr int kThreads = 4;

// Gives each pair of line and entry its own text, so a popped entry can be traced to its place:
// HopText(2, 5) is "<sip:hop2-5.example.com;lr>". It must match what RouteURI prints, because the
// pop test compares the two.
std::string HopText(int line, int entry) {
  return "<sip:hop" + std::to_string(line) + "-" + std::to_string(entry) + ".example.com;lr>";
}

SIPHeaderFList FilledList() {
  SIPHeaderFList list;
  for (int l = 0; l < kLines; ++l) {
    SIPHeaderF line("Route");
    for (int e = 0; e < kEntriesPerLine; ++e) line.AddEntry(HopText(l, e));
    list.AddHeader(line);
  }
  return list;
}

TEST_F(RouteSetHeaderConcurrencyTest, PopsFromOneListHandOutEveryEntryOnce) {
  SIPHeaderFList list = FilledList();
  // One vector for each thread, sized before any thread starts, so the threads record their pops
  // without a lock of their own.
  std::vector<std::vector<std::string>> popped(kThreads);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (;;) {
        // Even threads take from the front and odd ones from the back, so both kinds of pop
        // compete until they meet.
        RouteURI hop = (t % 2 == 0) ? list.PopTopURI() : list.PopLastURI();
        // An empty list gives a default RouteURI with no host, which is the sign to stop.
        if (hop.GetURI().GetHost().IsEmpty()) break;
        popped[static_cast<size_t>(t)].push_back(hop.AsString().str());
      }
    });
  }
  go = true;
  for (std::thread& thread : threads) thread.join();

  // A multiset keeps duplicates, so an entry handed out twice shows up in the total and in its own
  // count; a set would hide it.
  std::multiset<std::string> all;
  for (const auto& mine : popped) all.insert(mine.begin(), mine.end());
  ASSERT_EQ(all.size(), static_cast<size_t>(kLines * kEntriesPerLine));
  for (int l = 0; l < kLines; ++l)
    for (int e = 0; e < kEntriesPerLine; ++e) EXPECT_EQ(all.count(HopText(l, e)), 1u);
  EXPECT_EQ(list.GetSize(), 0);
}

TEST_F(RouteSetHeaderConcurrencyTest, ReadersAndWritersShareOneList) {
  SIPHeaderFList list = FilledList();
  std::atomic<bool> stop{false};
  std::atomic<int> prints{0};

  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    while (!stop.load()) {
      std::ostringstream out;
      list.PrintOn(out);
      SIPHeaderFList copy(list);
      RouteURI hop = list.GetAt(0, 0);
      (void)hop;
      prints.fetch_add(1);
    }
  });
  // The writers start once the reader has made a round: on a busy machine
  // they could otherwise be done before it ran at all.
  auto reader_running = [&] {
    while (prints.load() == 0) std::this_thread::yield();
  };
  threads.emplace_back([&] {
    reader_running();
    for (int i = 0; i < 200; ++i) {
      list.PrependURI(RouteURI(SIPURI("sip:front.example.com"), TRUE), 0);
      // Even rounds append the line and odd rounds put it in front, so the pops meet new lines
      // too.
      list.AddHeader(SIPHeaderF("Route", PString("<sip:late.example.com;lr>")), i % 2 == 0);
    }
  });
  threads.emplace_back([&] {
    reader_running();
    for (int i = 0; i < 400; ++i) list.PopTopURI();
  });
  // The writers are joined before stop is set, so the reader keeps running beside them to the end.
  threads[1].join();
  threads[2].join();
  stop = true;
  threads[0].join();
  EXPECT_GT(prints.load(), 0);

  // 480 filled + 200 prepended + 200 lines of one entry, less 400 popped.
  int left = 0;
  while (!list.PopLastURI().GetURI().GetHost().IsEmpty()) ++left;
  EXPECT_EQ(left, kLines * kEntriesPerLine + 200 + 200 - 400);
}

TEST_F(RouteSetHeaderConcurrencyTest, EntryOperationsOnOneLineAreSerialised) {
  SIPHeaderC allow("Allow");
  std::atomic<bool> stop{false};
  std::thread printer([&] {
    while (!stop.load()) {
      std::ostringstream out;
      allow.PrintOn(out);
      std::unique_ptr<PObject> clone(allow.Clone());
      (void)allow.GetEntry(0);
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 250; ++i) {
        allow.AddEntry("METHOD" + std::to_string(t));
        // True for i = 0, 5, up to 245, which is 50 times in each thread. The final count is
        // therefore 4 * (250 + 50) = 1200, and one lost update would lower it.
        if (i % 5 == 0) allow.PrependEntry("FIRST");
      }
    });
  for (std::thread& writer : writers) writer.join();
  stop = true;
  printer.join();
  EXPECT_EQ(allow.GetEntryCount(), kThreads * (250 + 50));
}

}  // namespace
