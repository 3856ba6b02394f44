// Calls the host program answers itself, to the numbers its settings name
// (SERVED_CALLS): "echo" sends the caller's audio back to it, "tone" plays
// a dial tone. The trunk events drive them: an offered call (103) to a
// served number is answered, a connected one (102) gets its media, a
// disconnected one (101) lets it go. The work runs on a thread of its own,
// never on the thread that raised the event.
#pragma once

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

class host_served_calls_t {
 public:
  // numbers: the served numbers ("echo", "tone"); none: nothing is served.
  explicit host_served_calls_t(std::set<std::string> numbers);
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
  void drop_echo(comm_base_trunk_t* trunk);

  const std::set<std::string> numbers_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<job_t> jobs_;
  bool stopping_ = false;
  // The number each served trunk's call went to, and the loops of echo calls.
  std::map<comm_base_trunk_t*, std::string> served_;
  std::map<comm_base_trunk_t*, std::unique_ptr<host_echo_stream_t>> echoes_;
  std::thread thread_;
};
