// Calls the host program answers itself, to the numbers its settings name
// (SERVED_CALLS): "echo" sends the caller's audio back to it, "tone" plays
// a dial tone. The trunk events drive them: an offered call (103) to a
// served number is answered, a connected one (102) gets its media, a
// disconnected one (101) lets it go (an echo call prints its stream's
// packet counters then). With a hang-up time the program ends
// each connected served call itself once that time is up. The work runs on a thread of its own,
// never on the thread that raised the event.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

class comm_base_trunk_t;
class host_echo_stream_t;
class media_stream_t;

class host_served_calls_t {
 public:
  // numbers: the served numbers ("echo", "tone"); none: nothing is served.
  // hangup_seconds: how long after it is connected the program ends a
  // served call; 0: the caller ends it.
  explicit host_served_calls_t(std::set<std::string> numbers, uint32_t hangup_seconds = 0);
  ~host_served_calls_t();
  host_served_calls_t(const host_served_calls_t&) = delete;
  host_served_calls_t& operator=(const host_served_calls_t&) = delete;

  // The trunk event handler's work (host_set_trunk_event_handler).
  void on_trunk_event(comm_base_trunk_t* trunk, uint32_t event);
  // Ends the thread and every call's media; the trunks are the service's.
  void stop();

  // Whether name is a number the program can serve.
  static bool is_known(const std::string& name) { return name == "echo" || name == "tone"; }

 private:
  struct job_t {
    comm_base_trunk_t* trunk;  // holds a reference
    uint32_t event;
  };
  void run();
  void handle(const job_t& job);
  // An echo call's loop and what it is bound to: the trunk that owns the
  // call's stream, held for as long as the loop is.
  struct echo_t {
    uint32_t trunk_id = 0;
    comm_base_trunk_t* audio = nullptr;  // holds a reference
    media_stream_t* stream = nullptr;    // audio's
    std::unique_ptr<host_echo_stream_t> loop;
  };
  void drop_echo(comm_base_trunk_t* trunk);
  // Lets the loop go, with a line of the stream's packet counters.
  static void end_echo(echo_t& echo);
  void drop_hangup(comm_base_trunk_t* trunk);
  // Ends the served calls whose time is up.
  void hang_up_due();

  const std::set<std::string> numbers_;
  const std::chrono::seconds hangup_after_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<job_t> jobs_;
  bool stopping_ = false;
  // The number each served trunk's call went to, and the loops of echo calls.
  std::map<comm_base_trunk_t*, std::string> served_;
  std::map<comm_base_trunk_t*, echo_t> echoes_;
  // When the program ends each connected served call; each holds a
  // reference to its trunk.
  std::map<comm_base_trunk_t*, std::chrono::steady_clock::time_point> hangups_;
  std::thread thread_;
};
