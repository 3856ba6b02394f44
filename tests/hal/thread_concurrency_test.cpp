// Platform threads: start, stop and join, names, the wake event, and
// exceptions that escape a body.
#include "hal_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "hal_exception.h"
#include "hal_sync.h"

namespace {

constexpr uint32_t GUARD_MS = 5000;

// Lets a lambda serve as a thread body and records its progress. The two members are atomic
// because the test thread reads them while the body may be running. finished is set after run_
// returns normally, so it stays false when the lambda throws.
class body_t : public thread_interface_t {
 public:
  explicit body_t(std::function<void(thread_t*)> run) : run_(std::move(run)) {}
  void thread_run(thread_t* thread) override {
    ++runs;
    run_(thread);
    finished = true;
  }
  std::atomic<int> runs{0};
  std::atomic<bool> finished{false};

 private:
  std::function<void(thread_t*)> run_;
};

TEST(ThreadTest, StopJoinsTheBodyAndIsIdempotent) {
  std::atomic<uint32_t> seen_id{0};
  std::atomic<bool> seh_handling{false};
  event_t running;
  body_t body([&](thread_t* self) {
    seen_id = hal_current_thread_id();
    seh_handling = SEHException::IsHandling();
    running.set();
    // wait_stop returns false on a time-out, so the body keeps looping until a stop is requested.
    while (!self->wait_stop(1000)) {
    }
  });
  thread_t thread;
  EXPECT_EQ(thread.id(), 0u);
  thread.stop();  // never started: nothing to do
  ASSERT_TRUE(thread.start(&body));
  // Once this event is set, the body has stored its id and marker state and stays in its loop, so
  // the checks below see a running thread.
  ASSERT_TRUE(running.wait(GUARD_MS));
  EXPECT_TRUE(thread.is_running());
  EXPECT_FALSE(thread.is_stopping());
  EXPECT_FALSE(thread.start(&body)) << "already running";
  EXPECT_EQ(thread.id(), seen_id.load());
  EXPECT_NE(thread.id(), hal_current_thread_id());
  EXPECT_TRUE(seh_handling.load()) << "bodies run under the structured-exception marker";
  EXPECT_FALSE(SEHException::IsHandling());

  thread.stop();
  EXPECT_TRUE(body.finished.load()) << "stop returns after the body";
  EXPECT_FALSE(thread.is_running());
  // The stop request outlasts the join; the next successful start clears it, as checked further
  // down.
  EXPECT_TRUE(thread.is_stopping());
  thread.stop();

  // The same object runs again after a stop, and after a body that returned
  // on its own.
  running.reset();
  ASSERT_TRUE(thread.start(&body));
  ASSERT_TRUE(running.wait(GUARD_MS));
  EXPECT_FALSE(thread.is_stopping());
  thread.stop();
  EXPECT_EQ(body.runs.load(), 2);

  body_t quick([](thread_t*) {});
  ASSERT_TRUE(thread.start(&quick));
  while (thread.is_running()) hal_sleep(1);
  // No stop() in between: a body that has returned no longer counts as running, so start accepts
  // the object again.
  ASSERT_TRUE(thread.start(&quick));
  thread.stop();
  EXPECT_EQ(quick.runs.load(), 2);

  EXPECT_FALSE(thread.start(nullptr));
}

TEST(ThreadTest, StopFromInsideTheThreadOnlyRaisesTheRequest) {
  std::atomic<bool> stopping_after{false};
  body_t body([&](thread_t* self) {
    // A thread cannot join itself, so here stop() has to return with the request raised. The
    // stop() in the test thread does the joining.
    self->stop();
    stopping_after = self->is_stopping();
    EXPECT_FALSE(self->start(nullptr));
  });
  thread_t thread;
  ASSERT_TRUE(thread.start(&body));
  thread.stop();
  EXPECT_TRUE(body.finished.load());
  EXPECT_TRUE(stopping_after.load());
}

TEST(ThreadTest, DestructorStopsAndJoins) {
  body_t body([](thread_t* self) {
    while (!self->wait_stop(1000)) {
    }
  });
  {
    // The inner scope ends the thread object first, while body, which the thread uses, still
    // exists.
    thread_t thread;
    ASSERT_TRUE(thread.start(&body));
  }
  EXPECT_TRUE(body.finished.load());
}

TEST(ThreadTest, ThreadObjectDeletedByItsOwnBody) {
  event_t done;
  auto* thread = new thread_t("self-delete");
  body_t body([&](thread_t* self) {
    // After this line neither the lambda nor body_t::thread_run touches the thread object; done
    // and finished live on the test's stack.
    delete self;  // detaches; the thread ends on its own
    done.set();
  });
  ASSERT_TRUE(thread->start(&body));
  // done is set before the lambda returns and finished after it, so both are waited for before
  // body may go away.
  ASSERT_TRUE(done.wait(GUARD_MS));
  while (!body.finished.load()) hal_sleep(1);
  hal_sleep(5);  // let the detached thread leave before body goes out of scope
}

TEST(ThreadTest, StopSetsTheWakeEventOfABlockedBody) {
  event_t has_objects(event_t::MANUAL_RESET);
  std::atomic<bool> woke_stopping{false};
  event_t waiting;
  body_t body([&](thread_t* self) {
    waiting.set();
    // This wait has no time-out, so the set made by stop() is what ends it. If stop() comes before
    // the thread blocks, the manual-reset event is still set when it does.
    has_objects.wait();
    woke_stopping = self->is_stopping();
  });
  thread_t thread;
  thread.set_wake_event(&has_objects);
  ASSERT_TRUE(thread.start(&body));
  ASSERT_TRUE(waiting.wait(GUARD_MS));
  thread.stop();
  EXPECT_TRUE(woke_stopping.load());
}

TEST(ThreadTest, WaitStopTimesOutUntilStopIsRequested) {
  std::atomic<int> timeouts{0};
  event_t timed_out_once;
  body_t body([&](thread_t* self) {
    while (!self->wait_stop(2)) {
      ++timeouts;
      timed_out_once.set();
    }
  });
  thread_t thread;
  ASSERT_TRUE(thread.start(&body));
  ASSERT_TRUE(timed_out_once.wait(GUARD_MS));
  thread.stop();
  EXPECT_GE(timeouts.load(), 1);
}

TEST(ThreadTest, ExceptionEscapingTheBodyIsReported) {
  std::atomic<int> lines{0};
  // The sink lambda captures nothing, so it cannot reach the local counter; a static pointer can
  // be used without a capture.
  static std::atomic<int>* line_count = nullptr;
  line_count = &lines;
  Exception::set_report_sink([](const char*) { ++*line_count; });
  // The count belongs to the class and may not start at zero, so the test checks the difference.
  uint64_t reports = Exception::notify_count();
  body_t throwing([](thread_t*) { throw Exception(u"body failure"); });
  // A thrown int shows that reporting is not limited to the Exception type.
  body_t throwing_other([](thread_t*) { throw 7; });
  thread_t thread;
  ASSERT_TRUE(thread.start(&throwing));
  thread.stop();
  ASSERT_TRUE(thread.start(&throwing_other));
  thread.stop();
  // Removed before lines goes out of scope, as the sink would otherwise count through a dangling
  // pointer.
  Exception::set_report_sink(nullptr);
  EXPECT_EQ(Exception::notify_count() - reports, 2u);
  EXPECT_EQ(lines.load(), 2);
  EXPECT_FALSE(throwing.finished.load());
}

TEST(ThreadNameTest, NamesAreCutTo15BytesOnACharacterBoundary) {
  // The limit is in bytes, but characters stay whole. Eight two-byte letters make 16 bytes, and
  // cutting at 15 would split the last, so seven remain. Fourteen letters and a three-byte sign
  // make 17, and the sign is dropped entirely.
  struct {
    const char* name;
    const char* expected;
  } rows[] = {
      {"net-listen", "net-listen"},
      {"exactly15bytes!", "exactly15bytes!"},
      {"sixteen-bytes-xx", "sixteen-bytes-x"},
      {"\xD0\xB0\xD0\xB0\xD0\xB0\xD0\xB0\xD0\xB0\xD0\xB0\xD0\xB0\xD0\xB0",
       "\xD0\xB0\xD0\xB0\xD0\xB0\xD0\xB0\xD0\xB0\xD0\xB0\xD0\xB0"},
      {"abcdefghijklmn\xE2\x82\xAC", "abcdefghijklmn"},
      {"", ""},
  };
  // Runs in a thread of its own so that the test runner's thread keeps its name.
  std::thread worker([&] {
    for (auto row : rows) {
      EXPECT_TRUE(set_thread_name(row.name)) << row.name;
      EXPECT_EQ(get_thread_name(), row.expected) << row.name;
    }
  });
  worker.join();
}

TEST(ThreadNameTest, ThreadObjectNamesItsThreadAtStartAndWhileRunning) {
  std::string first;
  std::string second;
  event_t named;
  event_t renamed;
  // The two events fix the order: first is read before the rename and second after it. Plain
  // strings are enough, because the test reads them after stop() has joined the thread.
  body_t body([&](thread_t* self) {
    first = get_thread_name();
    named.set();
    renamed.wait(GUARD_MS);
    second = get_thread_name();
    while (!self->wait_stop(1000)) {
    }
  });
  thread_t thread("a-very-long-thread-name");
  // The name is already cut when the object is built, before any thread exists.
  EXPECT_EQ(thread.name(), "a-very-long-thr");
  ASSERT_TRUE(thread.start(&body));
  ASSERT_TRUE(named.wait(GUARD_MS));
  thread.set_name("net-listen");
  renamed.set();
  thread.stop();
  EXPECT_EQ(first, "a-very-long-thr");
  EXPECT_EQ(second, "net-listen");
}

}  // namespace
