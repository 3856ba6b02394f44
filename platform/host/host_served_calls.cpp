/*
 * Answers calls to the served numbers on a worker thread and gives them their media.
 * on_trunk_event only queues a job that holds a trunk reference; run takes the jobs in order,
 * passes each to handle, and ends calls whose time is up. lock_ guards the queue and the stop flag
 * alone. The maps of served calls, echoes and hang-up times belong to the worker, and stop touches
 * them only after joining it. Each reference taken, whether for a job, a hang-up time or an echo,
 * has to be released once on every path.
 */
#include "host_served_calls.h"

#include <algorithm>
#include <cstdio>

#include "comm_base_trunk.h"
#include "hal_log.h"
#include "hal_text.h"
#include "media_stream.h"
#include "media_stream_rtp.h"

// What the caller sends comes back to it: the call's stream hands what it
// takes in to this loop, which takes it in again for the stream to send.
class host_echo_stream_t : public media_stream_t {
 public:
  explicit host_echo_stream_t(log_utf8_t& log) : media_stream_t(log) {}
  // Closing here, not in the base destructor, means the stream is closed while deliver still
  // resolves to this class.
  ~host_echo_stream_t() override { close(); }
  void deliver(const media_frame_t& frame) override { take_in(frame); }
};

namespace {

// The loops write nothing of their own.
log_utf8_t& quiet_log() {
  // Never deleted, so a loop that ends during static destruction can still use it.
  static log_utf8_t* log = new log_utf8_t;
  return *log;
}

// The same number that HAL_GetSignalName calls "dial tone".
constexpr int32_t DIAL_TONE = 3;

}  // namespace

host_served_calls_t::host_served_calls_t(std::set<std::string> numbers, uint32_t hangup_seconds)
    : numbers_(std::move(numbers)), hangup_after_(hangup_seconds) {
  // With no numbers there is no thread, and on_trunk_event returns early so that nothing is queued
  // that no one would take.
  if (!numbers_.empty()) thread_ = std::thread([this] { run(); });
}

host_served_calls_t::~host_served_calls_t() { stop(); }

void host_served_calls_t::on_trunk_event(comm_base_trunk_t* trunk, uint32_t event) {
  if (numbers_.empty() || trunk == nullptr) return;
  if (event != HAL_EVENT_INCOMING_CALL && event != HAL_EVENT_CONNECTED && event != HAL_EVENT_DISCONNECTED) return;
  comm_base_trunk_t* held = comm_base_trunk_t::check_reference(reinterpret_cast<uintptr_t>(trunk));
  if (held == nullptr) return;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!stopping_) {
      jobs_.push_back({held, event});
      // The queue owns the reference now. If stopping had begun, held is still set and the
      // reference is given back below, outside the lock.
      held = nullptr;
    }
  }
  if (held != nullptr) held->release_reference();
  wake_.notify_one();
}

// Can be called again, as the destructor does after an explicit stop: the thread is then no longer
// joinable and the containers are empty.
void host_served_calls_t::stop() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
  for (auto& [trunk, echo] : echoes_) end_echo(echo);
  echoes_.clear();
  for (auto& [trunk, when] : hangups_) trunk->release_reference();
  hangups_.clear();
  served_.clear();
  // run leaves as soon as it sees the stop flag, without working off the queue, so the references
  // of the remaining jobs are released here.
  std::deque<job_t> left;
  {
    std::lock_guard<std::mutex> guard(lock_);
    left.swap(jobs_);
  }
  for (const job_t& job : left) job.trunk->release_reference();
}

void host_served_calls_t::run() {
  for (;;) {
    job_t job{};
    {
      std::unique_lock<std::mutex> guard(lock_);
      const auto ready = [this] { return stopping_ || !jobs_.empty(); };
      if (hangups_.empty()) {
        wake_.wait(guard, ready);
      } else {
        auto first = hangups_.begin()->second;
        // The wait lasts until the earliest hang-up: with calls due in 5 and 2 seconds it ends
        // after 2, or sooner when a job or a stop arrives.
        for (const auto& [trunk, when] : hangups_) first = std::min(first, when);
        wake_.wait_until(guard, first, ready);
      }
      if (stopping_) return;
      if (!jobs_.empty()) {
        job = jobs_.front();
        jobs_.pop_front();
      }
    }
    // After a timeout there is no job and trunk is null; only the hang-ups below are looked at
    // then.
    if (job.trunk != nullptr) {
      handle(job);
      job.trunk->release_reference();
    }
    hang_up_due();
  }
}

void host_served_calls_t::handle(const job_t& job) {
  comm_base_trunk_t* trunk = job.trunk;
  if (job.event == HAL_EVENT_INCOMING_CALL) {
    char16_t dialed[64] = {};
    trunk->get_dialed_number(dialed, sizeof dialed / sizeof dialed[0]);
    const std::string number = hal_utf16_to_utf8(dialed);
    // A call to another number is left untouched for others to handle, and its later events find
    // no entry in served_.
    if (numbers_.count(number) == 0) return;
    served_[trunk] = number;
    // The call is answered inside the argument list, so the printed line carries the result.
    // Taking the line out would stop calls from being answered.
    std::printf("served-call trunk=%u number=%s answer=%d\n", static_cast<unsigned>(trunk->get_trunk_id()),
                number.c_str(), static_cast<int>(trunk->ip_trunk_answer_call(false)));
    std::fflush(stdout);
    return;
  }
  const auto served = served_.find(trunk);
  if (served == served_.end()) return;
  if (job.event == HAL_EVENT_DISCONNECTED) {
    // The hang-up time goes with the call, so that it cannot end a later call on the same trunk.
    drop_hangup(trunk);
    drop_echo(trunk);
    served_.erase(served);
    return;
  }
  // Connected: the program's own end of the call, then the call's media.
  if (hangup_after_.count() > 0 && hangups_.count(trunk) == 0) {
    // The hang-up entry takes a reference of its own, because the job's is released as soon as
    // handle returns. A repeated connected event keeps the first time.
    comm_base_trunk_t* held = comm_base_trunk_t::check_reference(reinterpret_cast<uintptr_t>(trunk));
    if (held != nullptr) hangups_[held] = std::chrono::steady_clock::now() + hangup_after_;
  }
  if (served->second == "tone") {
    trunk->trunk_generate_signal(DIAL_TONE);
    return;
  }
  if (echoes_.count(trunk) != 0) return;
  // The stream is the one of the trunk that owns the call's audio (a call
  // leg), held so that it outlives the loop even when the call ends and its
  // leg is let go before the loop is bound.
  echo_t echo;
  echo.trunk_id = trunk->get_trunk_id();
  echo.audio = trunk->hold_audio_trunk();
  if (echo.audio == nullptr) return;
  if (!trunk->open_audio_stream()) {
    echo.audio->release_reference();
    return;
  }
  {
    // The stream pointer is read under the owning trunk's lock; the reference in echo.audio is
    // what keeps it usable after the lock is let go.
    critical_guard_t hold(echo.audio->get_lock(), "host_served_calls_t::handle");
    echo.stream = echo.audio->get_current_audio_stream();
  }
  if (echo.stream == nullptr) {
    echo.audio->release_reference();
    return;
  }
  trunk->terminator_disconnect();
  echo.loop = std::make_unique<host_echo_stream_t>(quiet_log());
  echo.loop->set_tx_format(echo.stream->get_tx_format(), echo.stream->get_tx_packet_ms());
  // Both directions are needed: the stream delivers the caller's frames to the loop, and the loop
  // hands them back to the stream.
  if (!echo.stream->bind_peer(echo.loop.get()) || !echo.loop->bind_peer(echo.stream)) {
    echo.loop->close();
    echo.audio->release_reference();
    return;
  }
  echo.loop->start_stream();
  echo.stream->start_stream();
  std::printf("served-call trunk=%u number=echo media=looped\n", static_cast<unsigned>(echo.trunk_id));
  std::fflush(stdout);
  // Only a fully bound echo is stored, which is why each failure above releases the audio trunk
  // itself instead of relying on end_echo.
  echoes_[trunk] = std::move(echo);
}

void host_served_calls_t::drop_echo(comm_base_trunk_t* trunk) {
  const auto echo = echoes_.find(trunk);
  if (echo == echoes_.end()) return;
  end_echo(echo->second);
  echoes_.erase(echo);
}

void host_served_calls_t::end_echo(echo_t& echo) {
  // The order matters: the loop is closed first, the counters are read while the stream's trunk is
  // still held, and the reference goes last.
  echo.loop->close();
  // An RTP stream counts what it took in and sent: the echo went both ways.
  if (const auto* rtp = dynamic_cast<const media_stream_rtp_t*>(echo.stream)) {
    const media_stream_counters_t counters = rtp->get_counters();
    std::printf("served-call trunk=%u number=echo ended received=%llu sent=%llu refused=%llu\n",
                static_cast<unsigned>(echo.trunk_id), static_cast<unsigned long long>(counters.received),
                static_cast<unsigned long long>(counters.sent), static_cast<unsigned long long>(counters.refused));
  } else {
    std::printf("served-call trunk=%u number=echo ended\n", static_cast<unsigned>(echo.trunk_id));
  }
  std::fflush(stdout);
  echo.loop.reset();
  echo.stream = nullptr;
  echo.audio->release_reference();
  echo.audio = nullptr;
}

void host_served_calls_t::drop_hangup(comm_base_trunk_t* trunk) {
  const auto hangup = hangups_.find(trunk);
  if (hangup == hangups_.end()) return;
  hangup->first->release_reference();
  hangups_.erase(hangup);
}

void host_served_calls_t::hang_up_due() {
  const auto now = std::chrono::steady_clock::now();
  for (auto hangup = hangups_.begin(); hangup != hangups_.end();) {
    if (hangup->second > now) {
      ++hangup;
      continue;
    }
    comm_base_trunk_t* trunk = hangup->first;
    // Erased before the call is ended, with the iterator moved on. The entry's reference now rests
    // with this function, which releases it after the last use of trunk.
    hangup = hangups_.erase(hangup);
    const auto served = served_.find(trunk);
    // Here too the work is in the argument list: the call is disconnected while the line is built.
    // The served_ entry stays until the disconnected event arrives.
    std::printf("served-call trunk=%u number=%s hangup=%d\n", static_cast<unsigned>(trunk->get_trunk_id()),
                served != served_.end() ? served->second.c_str() : "-",
                static_cast<int>(trunk->ip_trunk_disconnect_call()));
    std::fflush(stdout);
    trunk->release_reference();
  }
}
