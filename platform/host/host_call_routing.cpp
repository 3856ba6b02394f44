/*
 * Joins telephone calls in pairs: an incoming call is matched to a stream by its dialled number, a
 * second call is placed on a free trunk of that stream, and once both sides are connected their
 * media are bound together. Trunk events are only queued by the reporting thread; one worker takes
 * them in order and makes the trunk calls. The legs table belongs to that worker, and to stop()
 * after the join, so it needs no lock, while the queue, the live set, the accounts and the streams
 * are shared under lock_. A queued job, a leg and a live entry each hold their own trunk
 * reference, given back when that entry goes.
 */
#include "host_call_routing.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "comm_base_trunk.h"
#include "hal_text.h"
#include "host_video.h"
#include "media_stream.h"

namespace {

// The same numbers as HAL_ERR_BUSY and HAL_ERR_CALL_NOT_PLACED, kept signed to match the int32_t
// results that place_on hands back.
constexpr int32_t TRUNK_BUSY = 271;
constexpr int32_t NOT_PLACED = 270;
constexpr size_t NUMBER_MAX = 128;
constexpr size_t REASON_MAX = 64;

// The getter's result is not looked at: the buffer starts zeroed, so a getter that writes nothing
// yields an empty text.
std::string text_of(comm_base_trunk_t* trunk, HAL_RESULT (comm_base_trunk_t::*get)(char16_t*, size_t)) {
  char16_t buffer[260] = {};
  (trunk->*get)(buffer, sizeof buffer / sizeof buffer[0]);
  // Ends the text even if the getter filled the whole buffer, so the conversion cannot run past
  // it.
  buffer[259] = 0;
  return hal_utf16_to_utf8(buffer);
}

}  // namespace

// The thread starts in the body, after route_ and print_ are set, because run() may need both at
// once.
host_call_routing_t::host_call_routing_t(bool route, print_t print) : route_(route), print_(std::move(print)) {
  thread_ = std::thread([this] { run(); });
}

host_call_routing_t::~host_call_routing_t() { stop(); }

// Reduces a URI or a bare number to its user part: "sip:1001@host;x=1" gives "1001", and "1001"
// stays as it is. A user longer than NUMBER_MAX gives an empty string rather than a shortened
// number, which could reach somebody else.
std::string host_call_routing_t::user_of(const std::string& uri) {
  std::string user = uri;
  for (const char* scheme : {"sip:", "sips:", "tel:"}) {
    const size_t length = std::char_traits<char>::length(scheme);
    if (user.size() >= length && strncasecmp(user.c_str(), scheme, length) == 0) {
      user.erase(0, length);
      break;
    }
  }
  // A URI's user holds no blank or control byte; one ends it here, so a
  // peer's text never carries a line break into a log line or a call.
  const auto end = std::find_if(user.begin(), user.end(), [](char c) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and the first
    // UTF-8 letter would end the user.
    return c == '@' || c == ';' || c == '>' || static_cast<unsigned char>(c) <= ' ' || c == 0x7f;
  });
  user.erase(end, user.end());
  if (user.size() > NUMBER_MAX) user.clear();
  return user;
}

// Turns a callee's failure text into the answer for the waiting caller. "486 Busy Here" gives 486
// with "Busy Here"; "486" alone gives 486 with the default reason; "4860", "200 OK" and an empty
// text all give 480.
uint16_t host_call_routing_t::failure_answer(const std::u16string& text, std::u16string& reason) {
  reason = u"Temporarily Unavailable";
  if (text.size() < 3) return 480;
  unsigned code = 0;
  for (size_t i = 0; i < 3; ++i) {
    if (text[i] < u'0' || text[i] > u'9') return 480;
    code = code * 10 + static_cast<unsigned>(text[i] - u'0');
  }
  if (text.size() > 3 && text[3] != u' ') return 480;
  // A challenge was the callee's business; a redirect is not followed.
  if (code < 400 || code > 699 || code == 401 || code == 407) return 480;
  std::u16string own;
  // Starts behind the three digits and the blank. Only printable ASCII is copied, 64 characters at
  // the most, so the peer's text brings no line break into the answer.
  for (size_t i = 4; i < text.size() && own.size() < REASON_MAX; ++i)
    if (text[i] >= 0x20 && text[i] < 0x7f) own += text[i];
  if (!own.empty()) reason = own;
  return static_cast<uint16_t>(code);
}

// Each GUID is parsed and written out again, so the text has the same form as the keys made in
// on_stream_detected; otherwise a difference in spelling would hide the stream. An entry that does
// not parse is left out. The new table replaces the old one whole.
void host_call_routing_t::set_accounts(const std::map<std::string, std::string>& accounts) {
  std::map<std::string, std::string> own;
  for (const auto& [number, guid] : accounts) {
    GUID parsed{};
    if (hal_string_to_guid(guid.c_str(), &parsed)) own[number] = hal_guid_to_utf8(parsed);
  }
  std::lock_guard<std::mutex> guard(lock_);
  accounts_ = std::move(own);
}

// Uses the same GUID form as the stream keys. A text that is no GUID leaves the outer route empty,
// which turns it off in stream_for.
void host_call_routing_t::set_outer_route(const std::string& stream) {
  GUID parsed{};
  const std::string own = hal_string_to_guid(stream.c_str(), &parsed) ? hal_guid_to_utf8(parsed) : std::string();
  std::lock_guard<std::mutex> guard(lock_);
  outer_ = own;
}

// Trunks are remembered as plain addresses without a reference, so one may be gone later: place_on
// must pass each through check_reference before using it. A repeated report replaces the stream's
// earlier list.
void host_call_routing_t::on_stream_detected(const GUID& stream, comm_base_trunk_t* const* trunks, int32_t count) {
  std::vector<uintptr_t> handles;
  for (int32_t i = 0; trunks != nullptr && i < count; ++i)
    if (trunks[i] != nullptr) handles.push_back(reinterpret_cast<uintptr_t>(trunks[i]));
  std::lock_guard<std::mutex> guard(lock_);
  streams_[hal_guid_to_utf8(stream)] = std::move(handles);
}

// Lets through only the events that handle() acts on; the rest never reach the queue.
void host_call_routing_t::on_trunk_event(comm_base_trunk_t* trunk, uint32_t event, const std::u16string& text) {
  if (trunk == nullptr) return;
  switch (event) {
    case HAL_EVENT_INCOMING_CALL:
    case HAL_EVENT_TRYING:
    case HAL_EVENT_PROGRESS:
    case HAL_EVENT_RINGING:
    case HAL_EVENT_CONNECTED:
    case HAL_EVENT_DISCONNECTED:
    case HAL_EVENT_OUTGOING_REJECTED:
    case HAL_EVENT_DTMF:
    case HAL_EVENT_HOLD:
    case HAL_EVENT_REFER: break;
    default: return;
  }
  post(trunk, event, text);
}

// Takes a reference for the queued job, so the trunk outlives the caller's use of it until run()
// or stop() releases it. An event is dropped when no reference can be had. A null trunk is the
// request to end all calls.
void host_call_routing_t::post(comm_base_trunk_t* trunk, uint32_t event, const std::u16string& text) {
  comm_base_trunk_t* held = nullptr;
  if (trunk != nullptr) {
    held = comm_base_trunk_t::check_reference(reinterpret_cast<uintptr_t>(trunk));
    if (held == nullptr) return;
  }
  bool queued = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!stopping_) {
      jobs_.push_back({held, event, text});
      queued = true;
    }
  }
  if (!queued) {
    if (held != nullptr) held->release_reference();
    return;
  }
  wake_.notify_one();
}

// Asks the worker to hang up everything, then waits for the live set to empty. Returns how many
// calls are still live, 0 when all ended in time. It must not be called on the worker, for
// instance from print_, since the worker would then be waiting for itself.
size_t host_call_routing_t::end_calls(std::chrono::milliseconds wait) {
  post(nullptr, 0, std::u16string());
  std::unique_lock<std::mutex> guard(lock_);
  // The worker takes its ending job first: until then the table may still grow.
  idle_.wait_for(guard, wait, [this] {
    for (const job_t& job : jobs_)
      if (job.trunk == nullptr) return false;
    return live_.empty();
  });
  return live_.size();
}

// Hangs up nothing: it ends the worker and gives back every reference still held, so calls to be
// ended need end_calls first. A repeated call, such as the destructor's after an explicit stop,
// returns early.
void host_call_routing_t::stop() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
  // Bound media goes first: each binding holds its trunk's call leg.
  for (auto& [trunk, leg] : legs_) unbind(trunk);
  // forget() would erase entries under the running loop, so the references are released here and
  // the table is cleared afterwards.
  for (auto& [trunk, leg] : legs_) trunk->release_reference();
  legs_.clear();
  // Both containers are emptied under the lock but released outside it, so no trunk code runs
  // while lock_ is held.
  std::deque<job_t> left;
  std::set<comm_base_trunk_t*> live;
  {
    std::lock_guard<std::mutex> guard(lock_);
    left.swap(jobs_);
    live.swap(live_);
  }
  for (const job_t& job : left)
    if (job.trunk != nullptr) job.trunk->release_reference();
  for (comm_base_trunk_t* trunk : live) trunk->release_reference();
  idle_.notify_all();
}

void host_call_routing_t::run() {
  for (;;) {
    job_t job{};
    {
      std::unique_lock<std::mutex> guard(lock_);
      wake_.wait(guard, [this] { return stopping_ || !jobs_.empty(); });
      // Stopping wins over waiting jobs; stop() releases the references of those left in the
      // queue.
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs without the lock, because the handlers take lock_ themselves and the mutex is not
    // recursive.
    handle(job);
    if (job.trunk != nullptr) job.trunk->release_reference();
    // A job may have emptied the live set, or been the ending job itself, so end_calls has to look
    // again.
    idle_.notify_all();
  }
}

// The job's reference keeps the trunk usable throughout, even after its leg and live entry have
// been released here.
void host_call_routing_t::handle(job_t& job) {
  comm_base_trunk_t* trunk = job.trunk;
  if (trunk == nullptr) {
    end_all();
    return;
  }
  const auto found = legs_.find(trunk);
  leg_t* leg = found != legs_.end() ? &found->second : nullptr;
  switch (job.event) {
    case HAL_EVENT_DISCONNECTED:
      if (leg != nullptr) end_leg(trunk, nullptr);
      drop_live(trunk);
      return;
    case HAL_EVENT_OUTGOING_REJECTED:
      // Only a call that was never connected counts as rejected. The live entry stays until the
      // disconnect event.
      if (leg != nullptr && !leg->connected) end_leg(trunk, &job.text);
      return;
    case HAL_EVENT_INCOMING_CALL:
      // Counted as live even when routing is off, so that end_calls covers it too. The leg check
      // below keeps a repeated event from placing a second call.
      keep_live(trunk);
      if (route_ && leg == nullptr) route(trunk);
      return;
    case HAL_EVENT_TRYING: keep_live(trunk); return;
    case HAL_EVENT_PROGRESS:
    case HAL_EVENT_RINGING: {
      keep_live(trunk);
      if (leg == nullptr || leg->caller || leg->peer == nullptr) return;
      leg_t& caller = legs_[leg->peer];
      if (!caller.caller || caller.ringing || caller.answered) return;
      // Progress and ringing both lead here, possibly several times for one call; the flag starts
      // ringback to the caller once.
      caller.ringing = true;
      print_("routed-call trunk=" + label(leg->peer) + " ringback=" +
             std::to_string(leg->peer->ip_trunk_backring_call()));
      return;
    }
    case HAL_EVENT_CONNECTED:
      keep_live(trunk);
      if (leg != nullptr) connected(trunk);
      return;
    default: break;
  }
  // What one side of a joined call reports goes to the other.
  if (leg == nullptr || leg->peer == nullptr || !leg->connected) return;
  comm_base_trunk_t* peer = leg->peer;
  if (job.event == HAL_EVENT_DTMF) {
    if (job.text.empty() || !legs_[peer].connected) return;
    // One digit per event: from a longer text only the first character is passed on.
    const std::u16string digit = job.text.substr(0, 1);
    print_("routed-call trunk=" + label(trunk) + " dtmf=" + hal_utf16_to_utf8(digit) + " to=" + label(peer) +
           " result=" + std::to_string(peer->ip_trunk_send_dtmf(digit.c_str())));
  } else if (job.event == HAL_EVENT_HOLD) {
    // Only the text "1" means hold; anything else takes the peer off hold.
    const uint32_t held = job.text == u"1" ? 1 : 0;
    print_("routed-call trunk=" + label(trunk) + " hold=" + std::to_string(held) + " to=" + label(peer) +
           " result=" + std::to_string(peer->ip_trunk_hold(held)));
  } else if (job.event == HAL_EVENT_REFER) {
    transfer(trunk, job.text);
  }
}

// Places the second call for an incoming one and links the two. When stream_for finds nothing, the
// call is left untouched, neither answered nor refused.
void host_call_routing_t::route(comm_base_trunk_t* trunk) {
  const std::string number = text_of(trunk, &comm_base_trunk_t::get_dialed_number);
  const std::string stream = stream_for(number, trunk);
  if (stream.empty()) return;
  const std::string caller = user_of(text_of(trunk, &comm_base_trunk_t::get_caller_id));
  int32_t result = NOT_PLACED;
  comm_base_trunk_t* callee = place_on(stream, number, caller, {trunk}, result);
  const std::string own = caller.empty() ? "-" : caller;
  if (callee == nullptr) {
    // All of the account's trunks busy: the callee is busy; no phone or no
    // trunk: it cannot be reached now.
    const bool busy = result == TRUNK_BUSY;
    // Example: place_on leaving 271 refuses the caller with 486, and leaving 270 refuses it with
    // 480.
    const uint16_t code = busy ? 486 : 480;
    const HAL_RESULT answer =
        trunk->ip_trunk_disconnect_callex(code, busy ? u"Busy Here" : u"Temporarily Unavailable", nullptr, 0);
    print_("routed-call trunk=" + own + "/" + std::to_string(trunk->get_trunk_id()) + " number=" + number +
           " placed=" + std::to_string(result) + " refused=" + std::to_string(code) +
           " result=" + std::to_string(answer));
    return;
  }
  // The caller's leg needs its own reference, as the job's ends with this event. The callee's leg
  // takes over the one place_on returned, so on failure that call is hung up and released here.
  comm_base_trunk_t* held = comm_base_trunk_t::check_reference(reinterpret_cast<uintptr_t>(trunk));
  if (held == nullptr) {
    callee->ip_trunk_disconnect_call();
    callee->release_reference();
    return;
  }
  // Both legs are entered before the worker takes its next job, so even the callee's earliest
  // event finds them.
  leg_t& from = legs_[held];
  from.peer = callee;
  from.number = own;
  from.caller = true;
  leg_t& to = legs_[callee];
  to.peer = held;
  to.number = number;
  keep_live(callee);
  print_("routed-call trunk=" + label(held) + " number=" + number + " placed=0 callee=" + label(callee));
}

// A number with an account goes to that account's stream; otherwise a dial string goes to the
// outer route. With no account for either, "+4930" yields outer_ and "alice" yields an empty
// string, which means not to route.
std::string host_call_routing_t::stream_for(const std::string& number, comm_base_trunk_t* trunk) {
  std::lock_guard<std::mutex> guard(lock_);
  const auto account = accounts_.find(number);
  if (account != accounts_.end()) return account->second;
  // Only dial strings go out: names such as the served numbers stay here.
  if (outer_.empty() || number.empty() || number.size() > NUMBER_MAX ||
      number.find_first_not_of("0123456789+*#") != std::string::npos)
    return std::string();
  // A call that came in on the outer account is not sent back out on it.
  const auto outer = streams_.find(outer_);
  if (outer != streams_.end())
    for (uintptr_t handle : outer->second)
      if (handle == reinterpret_cast<uintptr_t>(trunk)) return std::string();
  return outer_;
}

// Looks among the accounts only, so a transfer does not go out over the outer route.
comm_base_trunk_t* host_call_routing_t::place_call(const std::string& number, const std::string& caller,
                                                   const std::set<comm_base_trunk_t*>& skip, int32_t& result) {
  std::string stream;
  {
    std::lock_guard<std::mutex> guard(lock_);
    const auto account = accounts_.find(number);
    if (account != accounts_.end()) stream = account->second;
  }
  return place_on(stream, number, caller, skip, result);
}

// Tries the stream's trunks in order and returns the first that takes the call, with a reference
// the caller must release or keep in a leg. With one trunk in a call, the next answering 271 and a
// third answering 0, the third is returned. On null, result holds the last failure, or 270 when no
// trunk could be tried.
comm_base_trunk_t* host_call_routing_t::place_on(const std::string& stream, const std::string& number,
                                                 const std::string& caller, const std::set<comm_base_trunk_t*>& skip,
                                                 int32_t& result) {
  std::vector<uintptr_t> handles;
  {
    // Works on a copy, so the lock is not held while calls are placed.
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = streams_.find(stream);
    if (found != streams_.end()) handles = found->second;
  }
  result = NOT_PLACED;
  const std::u16string dialed = hal_utf8_to_utf16(number);
  const std::u16string calling = hal_utf8_to_utf16(caller);
  for (uintptr_t handle : handles) {
    comm_base_trunk_t* trunk = comm_base_trunk_t::check_reference(handle);
    if (trunk == nullptr) continue;
    // A trunk with a call of its own is not free, whatever it would answer.
    if (skip.count(trunk) != 0 || legs_.count(trunk) != 0 || trunk->ip_trunk_get_trunk_state() != 0) {
      trunk->release_reference();
      result = TRUNK_BUSY;
      continue;
    }
    const HAL_RESULT placed = trunk->ip_trunk_make_call(dialed.c_str(), calling.empty() ? nullptr : calling.c_str(),
                                                        calling.empty() ? nullptr : calling.c_str(), false);
    if (placed == HAL_OK) {
      result = HAL_OK;
      return trunk;
    }
    trunk->release_reference();
    result = placed;
    // Only a busy trunk leaves the next one worth trying.
    if (placed != TRUNK_BUSY) break;
  }
  return nullptr;
}

// Reached once per side. The callee connects first, which answers the caller; the caller's own
// connected event then finds both sides connected and bridges them. After a transfer the party is
// normally connected already, so the new callee's event bridges at once.
void host_call_routing_t::connected(comm_base_trunk_t* trunk) {
  leg_t& leg = legs_[trunk];
  leg.connected = true;
  if (leg.peer == nullptr) return;
  comm_base_trunk_t* peer = leg.peer;
  leg_t& other = legs_[peer];
  if (other.connected) {
    bridge(trunk, peer);
  } else if (other.caller && !other.answered && !leg.caller) {
    // Keeps a repeated event from answering twice, and tells end_leg to hang up from now on
    // instead of refusing with a code.
    other.answered = true;
    print_("routed-call trunk=" + label(peer) + " answer=" + std::to_string(peer->ip_trunk_answer_call(false)));
  }
}

// Both streams are opened before either side is bound, and started only after both bindings were
// tried. Video follows only when both succeeded. A repeated connected event finds the bound flags
// set and changes nothing.
void host_call_routing_t::bridge(comm_base_trunk_t* one, comm_base_trunk_t* other) {
  leg_t& first = legs_[one];
  leg_t& second = legs_[other];
  if (first.bound || second.bound) return;
  for (comm_base_trunk_t* side : {one, other}) {
    side->open_audio_stream();
    side->terminator_disconnect();
  }
  first.bound = one->bind_peer(other, true);
  second.bound = other->bind_peer(one, true);
  for (comm_base_trunk_t* side : {one, other}) {
    media_stream_t* stream = side->get_current_audio_stream();
    if (stream != nullptr) stream->start_stream();
  }
  print_("routed-call trunk=" + label(one) + " peer=" + label(other) +
         (first.bound && second.bound ? " media=bound" : " media=unbound"));
  if (first.bound && second.bound)
    print_("routed-call trunk=" + label(one) + " peer=" + label(other) +
           " video=" + host_video_start_name(host_start_bridged_video(one, other)));
}

// If B, talking to A, refers to C, then C is called with A's number as caller, B is hung up and A
// becomes C's peer. Should C then fail, end_leg hangs up A, since B is no longer there to return
// to.
void host_call_routing_t::transfer(comm_base_trunk_t* referrer, const std::u16string& target) {
  leg_t& leg = legs_[referrer];
  comm_base_trunk_t* party = leg.peer;
  const std::string number = user_of(hal_utf16_to_utf8(target));
  if (party == nullptr || number.empty()) return;
  int32_t result = NOT_PLACED;
  comm_base_trunk_t* callee = place_call(number, legs_[party].number, {referrer, party}, result);
  print_("routed-call trunk=" + label(referrer) + " refer=" + number + " party=" + label(party) +
         " placed=" + std::to_string(result) + (callee != nullptr ? " callee=" + label(callee) : std::string()));
  // Unplaced, the call stays as it is.
  if (callee == nullptr) return;
  // The referrer leaves; the party waits on its own for the new callee.
  unbind(referrer);
  unbind(party);
  // With the peer cleared, the referrer's own disconnect event no longer reaches the party, which
  // must stay up.
  leg.peer = nullptr;
  leg.ending = true;
  print_("routed-call trunk=" + label(referrer) + " ended disconnect=" +
         std::to_string(referrer->ip_trunk_disconnect_call()));
  leg_t& moved = legs_[party];
  moved.peer = callee;
  leg_t& to = legs_[callee];
  to.peer = party;
  to.number = number;
  keep_live(callee);
}

// Removes one side and ends the other. failure is the rejection text, or null for a plain
// disconnect, which a caller not yet answered sees as 480.
void host_call_routing_t::end_leg(comm_base_trunk_t* trunk, const std::u16string* failure) {
  // Read before forget(), which erases the leg that holds it.
  comm_base_trunk_t* peer = legs_[trunk].peer;
  unbind(trunk);
  forget(trunk);
  if (peer == nullptr) return;
  const auto found = legs_.find(peer);
  if (found == legs_.end()) return;
  leg_t& other = found->second;
  // Unlinked first, so the peer's later disconnect event does not come back to this side.
  other.peer = nullptr;
  unbind(peer);
  // Its hang-up was already asked for, by end_all for instance, so it is not asked again.
  if (other.ending) return;
  other.ending = true;
  HAL_RESULT result;
  std::string what;
  if (other.caller && !other.answered) {
    std::u16string reason;
    const uint16_t code = failure_answer(failure != nullptr ? *failure : std::u16string(), reason);
    result = peer->ip_trunk_disconnect_callex(code, reason.c_str(), nullptr, 0);
    what = " answer=" + std::to_string(code);
  } else {
    result = peer->ip_trunk_disconnect_call();
    what = " disconnect";
  }
  print_("routed-call trunk=" + label(peer) + " ended" + what + " result=" + std::to_string(result));
  // No call left on it: no event will come to let it go.
  if (result != HAL_OK) forget(peer);
}

// Undoes this side's binding only; the other side needs its own call. The flag makes a second call
// harmless.
void host_call_routing_t::unbind(comm_base_trunk_t* trunk) {
  const auto found = legs_.find(trunk);
  if (found == legs_.end() || !found->second.bound) return;
  found->second.bound = false;
  // The binding was made to the peer of the time; the trunk knows it.
  trunk->unbind_peer(trunk->get_peer());
}

// Gives back the leg's reference, so a caller that goes on using the trunk must hold another one.
void host_call_routing_t::forget(comm_base_trunk_t* trunk) {
  const auto found = legs_.find(trunk);
  if (found == legs_.end()) return;
  legs_.erase(found);
  trunk->release_reference();
}

// Goes through a copy, because drop_live changes the set on the way and the trunk calls must run
// without the lock. Calls that are still up leave the set later, with their disconnect events.
void host_call_routing_t::end_all() {
  std::vector<comm_base_trunk_t*> live;
  {
    std::lock_guard<std::mutex> guard(lock_);
    live.assign(live_.begin(), live_.end());
  }
  print_("routed-call end-all calls=" + std::to_string(live.size()));
  for (comm_base_trunk_t* trunk : live) {
    const auto found = legs_.find(trunk);
    // Marked before any hang-up, so that when one side's end arrives, end_leg does not hang up
    // this one a second time.
    if (found != legs_.end()) found->second.ending = true;
    if (trunk->ip_trunk_get_trunk_state() == 0) {
      // Nothing on it any more: its end was missed or never comes.
      if (found != legs_.end()) {
        unbind(trunk);
        // Comes before drop_live: the live entry's reference keeps the trunk valid while its leg
        // is released.
        forget(trunk);
      }
      drop_live(trunk);
      continue;
    }
    trunk->ip_trunk_disconnect_call();
  }
}

// Holds one reference per trunk however many events report it. A trunk that refuses the reference
// is not counted.
void host_call_routing_t::keep_live(comm_base_trunk_t* trunk) {
  std::lock_guard<std::mutex> guard(lock_);
  if (live_.count(trunk) != 0) return;
  if (!trunk->obj_addref()) return;
  live_.insert(trunk);
}

void host_call_routing_t::drop_live(comm_base_trunk_t* trunk) {
  bool held = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    held = live_.erase(trunk) != 0;
  }
  // Released outside the lock, and only if the trunk was in the set, so a repeated disconnect
  // gives back nothing twice.
  if (held) trunk->release_reference();
}

// Names a trunk in the log as number/id, such as "1001/7", or "-/7" when it has no leg or no
// number.
std::string host_call_routing_t::label(comm_base_trunk_t* trunk) const {
  const auto found = legs_.find(trunk);
  const std::string number = found != legs_.end() && !found->second.number.empty() ? found->second.number : "-";
  return number + "/" + std::to_string(trunk->get_trunk_id());
}
