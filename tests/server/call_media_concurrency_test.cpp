// The format change by re-INVITE across threads: the host thread changes
// the leg and waits without its lock while the session's thread builds the
// offer and applies the answer under it, as the call session does.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "call_media_fixture.h"
#include "hal_timer.h"

using namespace call_media_test;
using sdp_test::fixture;

namespace {

class CallMediaConcurrencyTest : public LiveCountersTest {
 protected:
  void SetUp() override {
    LiveCountersTest::SetUp();
    hal::test_clock::enable();
  }
  void TearDown() override {
    hal::test_clock::disable();
    LiveCountersTest::TearDown();
  }
};

TEST_F(CallMediaConcurrencyTest, ReinviteAnswerAppliedOnTheSessionThread) {
  auto leg = std::make_unique<leg_double_t>();
  ASSERT_TRUE(leg->answer(fixture("baresip_plain.sdp")));
  leg->state = 6;

  std::mutex mutex;
  std::condition_variable sent_cv;
  int sent = 0;
  std::atomic<bool> stop{false};
  std::atomic<int> applied{0};
  leg->send_reinvite = [&] {
    std::lock_guard<std::mutex> guard(mutex);
    ++sent;
    sent_cv.notify_all();
    return true;
  };
  // The session's thread: for each re-INVITE sent, the offer is built and
  // the answer applied under the leg lock, then the leg is told.
  std::thread session([&] {
    int handled = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex);
        sent_cv.wait(lock, [&] { return sent > handled || stop.load(); });
        if (sent == handled) return;
        ++handled;
      }
      critical_watch_t::scoped guard(leg->lock, "session");
      if (leg->prepare_sdp_reoffer(false)) {
        const std::string format = leg->reinvite_audio_format.name();
        const std::string answer = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                                   "m=audio 4000 RTP/AVP " +
                                   std::string(format == "PCMA" ? "8" : "0") + "\r\n";
        if (leg->remote(answer) && leg->apply_sdp_reanswer()) applied.fetch_add(1);
      }
      leg->reinvite_event.set();
    }
  });
  // The host's thread: formats back and forth; reading the leg under its lock.
  const payload_format_t pcmu("PCMU", 0, 8000), pcma("PCMA", 8, 8000);
  for (int i = 0; i < 20; ++i) {
    const payload_format_t& format = i % 2 ? pcmu : pcma;
    ASSERT_TRUE(leg->reconnect_media_streams(format, 0));
    critical_watch_t::scoped guard(leg->lock, "host");
    EXPECT_EQ(leg->current.name(), format.name());
  }
  {
    std::lock_guard<std::mutex> guard(mutex);
    stop.store(true);
    sent_cv.notify_all();
  }
  session.join();
  EXPECT_EQ(applied.load(), 20);
  leg.reset();
}

}  // namespace
