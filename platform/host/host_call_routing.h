// The host program's own exchange: a call a local phone makes to the
// number of another local account is placed by the program on a free trunk
// of that account, and the two trunks are joined once both are connected,
// as a PBX does. The callee's ringing rings back to the caller, its answer
// answers the caller, and the two trunks' media are bound both ways. A
// hang-up or failure on either side ends the other (the callee's failure
// becomes the caller's answer); DTMF and hold reported by one side go to the
// other; a REFER to another local account moves the other party to a call
// placed to that account (a blind transfer) and ends the referrer's.
//
// It also keeps every live call the program's trunks report, so that it can
// end them all with BYE before the service stops.
//
// Events come on the thread that raised them and are only queued there; the
// work runs on a thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hal_types.h"

class comm_base_trunk_t;

class host_call_routing_t {
 public:
  using print_t = std::function<void(const std::string& line)>;

  // route: whether calls between local accounts are placed; print: where
  // the "routed-call" lines go.
  host_call_routing_t(bool route, print_t print);
  ~host_call_routing_t();
  host_call_routing_t(const host_call_routing_t&) = delete;
  host_call_routing_t& operator=(const host_call_routing_t&) = delete;

  // The local accounts: the stream GUID text of each number.
  void set_accounts(const std::map<std::string, std::string>& accounts);
  // The stream (GUID text) of the outer account that takes a local phone's
  // call to a number that is no local account; empty: such calls are left.
  void set_outer_route(const std::string& stream);
  // A detected stream and its trunks (the host's stream handler).
  void on_stream_detected(const GUID& stream, comm_base_trunk_t* const* trunks, int32_t count);
  // The trunk event handler's work (host_set_trunk_event_handler).
  void on_trunk_event(comm_base_trunk_t* trunk, uint32_t event, const std::u16string& text);

  // Ends every live call through its trunk's disconnect and waits at most
  // wait for their disconnected events; the number of calls still live.
  size_t end_calls(std::chrono::milliseconds wait);
  // Ends the thread and lets every trunk go; bound media is unbound.
  void stop();

  // What the caller is answered when the callee's call failed with text
  // (the rejected event's "<code> <reason>"): a final failure code of the
  // callee's other than a challenge, else 480.
  static uint16_t failure_answer(const std::u16string& text, std::u16string& reason);
  // The user part of a "sip:", "sips:" or "tel:" URI, or the text itself.
  static std::string user_of(const std::string& uri);

 private:
  struct job_t {
    comm_base_trunk_t* trunk;  // holds a reference; null: end every call
    uint32_t event;
    std::u16string text;
  };
  // A routed trunk; each holds a reference.
  struct leg_t {
    comm_base_trunk_t* peer = nullptr;  // the other side, while paired
    std::string number;                 // this side's party
    bool caller = false;                // the incoming side
    bool connected = false;
    bool answered = false;  // caller: answered by the program
    bool ringing = false;   // caller: ring-back sent
    bool bound = false;     // media bound to peer
    bool ending = false;    // the program asked this side to end
  };

  void post(comm_base_trunk_t* trunk, uint32_t event, const std::u16string& text);
  void run();
  void handle(job_t& job);
  void route(comm_base_trunk_t* trunk);
  // Places number's call on a free trunk of its account (a reference the
  // caller keeps), or null with result set.
  comm_base_trunk_t* place_call(const std::string& number, const std::string& caller,
                                const std::set<comm_base_trunk_t*>& skip, int32_t& result);
  // The same on a free trunk of stream.
  comm_base_trunk_t* place_on(const std::string& stream, const std::string& number, const std::string& caller,
                              const std::set<comm_base_trunk_t*>& skip, int32_t& result);
  // The stream that takes number's call from trunk: its local account's, or
  // the outer route's for a dialled number no account has, or empty.
  std::string stream_for(const std::string& number, comm_base_trunk_t* trunk);
  void connected(comm_base_trunk_t* trunk);
  void bridge(comm_base_trunk_t* one, comm_base_trunk_t* other);
  void transfer(comm_base_trunk_t* referrer, const std::u16string& target);
  // The leg ended (failure: the callee's rejection text, or empty); its
  // peer is told to end.
  void end_leg(comm_base_trunk_t* trunk, const std::u16string* failure);
  void unbind(comm_base_trunk_t* trunk);
  void forget(comm_base_trunk_t* trunk);
  void end_all();
  void keep_live(comm_base_trunk_t* trunk);
  void drop_live(comm_base_trunk_t* trunk);
  std::string label(comm_base_trunk_t* trunk) const;

  const bool route_;
  const print_t print_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<job_t> jobs_;
  bool stopping_ = false;
  std::map<std::string, std::string> accounts_;               // number -> stream
  std::string outer_;                                          // the outer route's stream
  std::map<std::string, std::vector<uintptr_t>> streams_;     // stream -> trunk handles
  std::set<comm_base_trunk_t*> live_;                         // each holds a reference
  // The worker's own.
  std::map<comm_base_trunk_t*, leg_t> legs_;
  std::thread thread_;
};
