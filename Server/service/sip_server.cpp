/*
 * Runs the life of the SIP service: the constructor creates three session managers and reads the
 * listener settings, initialize_service() opens logs and transports, start_service() and
 * stop_service() switch the gates, and destroy_service() takes the service down before the
 * destructor deletes what is left. The initialised_ flag links these steps: start and stop refuse
 * without it, and timer ticks are dropped. The repeating timer only posts an async call, and the
 * periodic work is done when that call is handled. The gate lists are used under lock_. A purged
 * gate is stopped at once but deleted later.
 */
#include "service/sip_server.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "accounts/sip_account.h"
#include "gates/sip_gate.h"
#include "hal_exception.h"
#include "hal_memory.h"
#include "hal_net.h"
#include "hal_text.h"
#include "hal_trace.h"
#include "host_profile.h"
#include "service/sip_server_managers.h"
#include "sip_name_addr_header.h"
#include "stack_logs.h"

namespace {

constexpr const char16_t* TAG = u"server";
constexpr int VERSION[4] = {2, 16, 51, 181};
// Longest log folder (wide characters) the service takes.
constexpr size_t LOG_FOLDER_MAX = 259;

// Built on first use and shared by all servers that are constructed without managers of their own.
sip_session_managers_t& default_managers() {
  static sip_session_managers_t managers;
  return managers;
}

}  // namespace

// The real managers of calls, registrations and subscriptions come in here.
// Until then the slots stay empty and their events are dropped.
SIPSessionManager* sip_session_managers_t::create_register_manager(sip_server_t& server) {
  // The new manager belongs to the server that asked for it, which deletes it in
  // delete_managers(). The same holds for the two methods below.
  return new SIP_Registrar(server);
}
SIPSessionManager* sip_session_managers_t::create_call_manager(sip_server_t& server) {
  return new sip_server_call_manager_t(server);
}
SIPSessionManager* sip_session_managers_t::create_subscribe_manager(sip_server_t& server) {
  return new SIP_SubscribeManager(server);
}

// Being noexcept, this operator may return null: the new expression then skips the constructor and
// yields a null pointer instead of throwing. Callers have to test the pointer.
void* sip_server_t::operator new(size_t size) noexcept {
  return RC_Malloc(size, "Tamrisk", __LINE__, RC_ALLOC_OBJECT);
}

// Counterpart of the operator above: memory from RC_Malloc must go back through RC_Free with the
// matching object kind.
void sip_server_t::operator delete(void* ptr) { RC_Free(ptr, RC_FREE_OBJECT); }

sip_server_t::sip_server_t() : sip_server_t(default_managers()) {}

// The managers get a reference to a server still under construction: the listener address, port
// and channel limits are read only after they are created. A manager's constructor must therefore
// not depend on those values.
sip_server_t::sip_server_t(sip_session_managers_t& managers) : comm_base_service_t(1) {
  set_name(u"SIP Server");
  set_protocol(u"sip");
  register_manager_ = managers.create_register_manager(*this);
  call_manager_ = managers.create_call_manager(*this);
  subscribe_manager_ = managers.create_subscribe_manager(*this);

  char16_t wide[256] = {};
  // Asking for 255 characters leaves the last element of the zeroed buffer untouched, so the text
  // stays terminated.
  if (HAL_ReadProfileString(u"PC_LISTENER_ADDRESS", wide, 255) != 0) {
    char text[256] = {};
    hal_wcstombcs(text, sizeof(text), wide, -1, HAL_CP_ACP);
    const in_addr parsed = net_parse(text);
    // A text that is not an address leaves listener_address_ as it was.
    if (parsed.s_addr != INADDR_NONE) listener_address_ = parsed;
  }
  listener_port_ = static_cast<uint16_t>(HAL_ReadProfileInt(u"PC_LISTENER_PORT", DEFAULT_LISTENER_PORT));
  // Zero or less keeps the channels' defaults.
  const int32_t max_channels = HAL_ReadProfileInt(u"PC_MAX_CHANNELS", 0);
  const int32_t max_request = HAL_ReadProfileInt(u"PC_MAX_REQUEST_SIZE", 0);
  // The sign is tested before the cast because a setting of -1 would otherwise turn into
  // 4294967295 as an unsigned limit.
  channels_.set_limits(max_channels > 0 ? static_cast<uint32_t>(max_channels) : 0,
                       max_request > 0 ? static_cast<uint32_t>(max_request) : 0);
  tcp_enabled_ = 0;
  log_tag_ = TAG;
}

// The order matters: timers and queued calls stop first, then the service and the public listener,
// and only then are gates, bindings, domains and managers deleted. Deleting a gate earlier could
// leave a tick or a worker using it.
sip_server_t::~sip_server_t() {
  // Nothing of ours may run once the members start to go.
  hal::timer_t::stop_all_timers(this);
  g_async_caller.cancel(this);
  destroy_service();

  HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(TAG, u"Destructor : Stopping Public channels Listener..."));
  // Needed even if the service was never initialised, when destroy_service() above returns at
  // once.
  pc_stop_listener();
  // A channel that ended on its own just before may have posted its
  // disconnect since the cancel above.
  g_async_caller.cancel(this);
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(TAG, u"Destructor : Public channels listener stopped"));

  HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(TAG, u"Destructor : destroy gates %d...", gates_.count));
  {
    // Live and purged gates are deleted under the same lock that the gate methods take. Emptying
    // each list after the deletes keeps freed pointers from being met again.
    critical_guard_t hold(lock_, "sip_server_t::~sip_server_t");
    for (int32_t i = 0; i < gates_.count; ++i) delete gates_.data[i];
    gates_.set_size(0);
    HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(TAG, u"Destructor : gate destroyed, cleanup deleted gates list %d...",
                                           purged_gates_.count));
    destroy_purged_gates();
  }
  {
    critical_guard_t hold(nat_lock_, "sip_server_t::~sip_server_t");
    HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(TAG, u"Destructor : Deleted gates destroyed, cleanup nat bindings %d...",
                                           nat_bindings_.count));
    for (int32_t i = 0; i < nat_bindings_.count; ++i) delete nat_bindings_.data[i];
    nat_bindings_.set_size(0);
  }
  for (int32_t i = 0; i < local_domains_.count; ++i) hal_free_text(local_domains_.data[i]);
  local_domains_.set_size(0);
  // The managers were created with a reference to this server, so they are deleted here, while its
  // members still exist.
  delete_managers();
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(TAG, u"Destructor : done"));
}

// Any slot may be null, and each is set to null after its delete, so a second call does nothing.
// Stopping the managers is a separate, earlier step in stop_managers().
void sip_server_t::delete_managers() {
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(TAG, u"Destructor : destroying session managers..."));
  if (register_manager_ != nullptr) {
    HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(TAG, u"Destructor : Destroying registrar..."));
    delete register_manager_;
    register_manager_ = nullptr;
    HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(TAG, u"Destructor : Registrar destroyed."));
  }
  if (call_manager_ != nullptr) {
    HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(TAG, u"Destructor : Destroying call manager..."));
    delete call_manager_;
    call_manager_ = nullptr;
    HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(TAG, u"Destructor : Call manager destroyed."));
  }
  if (subscribe_manager_ != nullptr) {
    HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(TAG, u"Destructor : Destroying subscription manager."));
    delete subscribe_manager_;
    subscribe_manager_ = nullptr;
    HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(TAG, u"Destructor : Subscription manager destroyed."));
  }
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(TAG, u"Destructor : Session managers destroyed"));
}

// ------------------------------------------------------------ lifecycle

void sip_server_t::probe_port() {
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(TAG, u"Try to bind adddress %S:%u", "0.0.0.0",
                                         static_cast<unsigned>(sip_port_)));
  // Moves sip_port_ up to the first port that a UDP socket can bind: with 5060 taken and 5061 free
  // it ends at 5061. The limit itself is not probed; if no port below it is free, the loop ends
  // there and the transport start decides.
  while (sip_port_ < PORT_PROBE_LIMIT) {
    net_socket_t probe;
    if (!probe.open(NET_SOCKET_UDP)) {
      // A socket that cannot be opened uses up a port number as well, which keeps this loop finite
      // when opening fails every time.
      log_.log_error_message(TAG, net_t::get_last_error(), u"opening transport socket failed");
      ++sip_port_;
      continue;
    }
    // Any address, even when the interface names one: a port taken on any
    // address of the machine counts as taken.
    if (probe.bind(in_addr{}, sip_port_)) return;
    ++sip_port_;
  }
}

// Both outputs get their defaults first, so an empty text or one without the "sip:" prefix means
// any address and the default port. "sip:*:5070" gives any address and port 5070; "sip:*" keeps
// the default port.
void sip_server_t::parse_interface(const char16_t* interface_text, in_addr* address, uint16_t* port) {
  *port = DEFAULT_SIP_PORT;
  *address = in_addr{};
  // Zeroed, so a text that is skipped below reads as empty and fails the prefix test.
  char text[260] = {};
  // A text that does not fit counts as empty.
  if (interface_text != nullptr && *interface_text != 0 &&
      hal_wcstombcs(nullptr, 0, interface_text) < static_cast<int>(sizeof(text))) {
    hal_wcstombcs(text, sizeof(text), interface_text);
  }
  if (::strncasecmp(text, "sip:", 4) != 0) return;
  char* host = text + 4;
  // The local copy is cut at the colon, which leaves host as a terminated string of its own for
  // the address parser.
  if (char* colon = std::strchr(host, ':')) {
    *colon = '\0';
    *port = static_cast<uint16_t>(std::strtoul(colon + 1, nullptr, 10));
  }
  // A star keeps the any address set at the top.
  if (host[0] != '*') *address = net_parse(host);
}

// Steps depend on each other: the interface text gives the port to probe, the logs must exist
// before the first messages, and the transports start on the port the probe settled on. The
// service counts as initialised only once the transports are up.
HAL_RESULT sip_server_t::initialize_service(const char16_t* name, const char16_t* interface_text) {
  try {
    const std::u16string service_name = name != nullptr && *name != 0 ? name : u"sip";
    parse_interface(interface_text, &bind_address_, &sip_port_);

    // A missing or empty service name has become "sip" by now, and the name serves both as the
    // folder and as the name of the main log.
    const std::u16string folder = std::u16string(HAL_GetLogHwPath()) + u"/" + service_name;
    if (folder.size() > LOG_FOLDER_MAX) {
      log_.log_error(TAG, u"SIP Server start procedure failed: log folder longer than %u characters",
                     static_cast<unsigned>(LOG_FOLDER_MAX));
      return HAL_ERR_INIT_FAILED;
    }
    log_.create(folder.c_str(), service_name.c_str());
    const std::string address_text =
        bind_address_.s_addr != 0 ? net_t::address_string(bind_address_) : std::string("*");
    HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(TAG, u"Starting SIP Server (version %d.%d.%d.%d)...", VERSION[0],
                                           VERSION[1], VERSION[2], VERSION[3]));
    HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(TAG, u"SIP Server listener interface is %S:%u", address_text.c_str(),
                                           static_cast<unsigned>(sip_port_ != 0 ? sip_port_ : DEFAULT_SIP_PORT)));
    sip_core_log().create(folder.c_str(), u"ua");
    sip_packet_log().create(folder.c_str(), u"trn");
    HAL_LOG_IF(HAL_TRACE_GENERAL, sip_core_log().log(u"sip-srv", u"SIP Server Core log. Version %d.%d.%d.%d",
                                                     VERSION[0], VERSION[1], VERSION[2], VERSION[3]));
    HAL_LOG_IF(HAL_TRACE_GENERAL,
               sip_packet_log().log(u"sip-srv", u"SIP Server Transaction log. Version %d.%d.%d.%d", VERSION[0],
                                    VERSION[1], VERSION[2], VERSION[3]));

    // May change sip_port_, so the port used from here on can be higher than the one in the
    // interface text and in the log line above.
    probe_port();
    tcp_enabled_ = HAL_ReadProfileInt(u"SIP_ENABLE_TCP", 0) != 0 ? 1 : 0;
    const std::string bind_text = net_t::address_string(bind_address_);
    HAL_LOG_IF(HAL_TRACE_GENERAL,
               log_.log(TAG, u"start transports on interface %S port %u for udp(true) tcp(%S)", bind_text.c_str(),
                        static_cast<unsigned>(sip_port_), tcp_enabled_ ? "true" : "false"));
    if (!SIPUserAgent::Start(WORKER_COUNT, bind_address_, sip_port_, tcp_enabled_ != 0)) {
      // Without its UDP transport the service would run deaf: say so and
      // fail, with the workers stopped again.
      log_.log_error(TAG, u"SIP Server start procedure failed: cannot open the UDP transport on %S:%u",
                     bind_text.c_str(), static_cast<unsigned>(sip_port_));
      SIPUserAgent::Terminate();
      return HAL_ERR_INIT_FAILED;
    }
    // From here on start_service() and stop_service() do their work, and destroy_service() has
    // something to take down. A failure before this point leaves the flag unset.
    initialised_.store(true, std::memory_order_release);
    write_config_properties();

    char host_name[256] = {};
    // gethostname() need not terminate a name it cuts short; passing one byte less than the zeroed
    // buffer guarantees the terminator.
    if (::gethostname(host_name, sizeof(host_name) - 1) == 0 && host_name[0] != '\0') add_host_domain(host_name);

    array_t<in_addr> interfaces;
    net_t::get_interface_table(interfaces);
    // The stack is told the names this server goes by: the address of each interface here, then
    // the public address and domain of each NAT binding.
    for (int32_t i = 0; i < interfaces.count; ++i)
      GetStack().add_filter_domain(net_t::address_string(interfaces.data[i]).c_str());
    {
      // Only the walk over the bindings needs nat_lock_, so the block ends the hold before the
      // settings below are read.
      critical_guard_t hold(nat_lock_, "sip_server_t::initialize_service");
      for (int32_t i = 0; i < nat_bindings_.count; ++i) {
        GetStack().add_filter_domain(net_t::address_string(nat_bindings_.data[i]->public_address).c_str());
        // The domain is optional in a binding; an empty one is not handed to the stack as a
        // filter.
        if (nat_bindings_.data[i]->domain[0] != '\0') GetStack().add_filter_domain(nat_bindings_.data[i]->domain);
      }
    }

    SIPHeaderB::SetForceBracketsForURI(HAL_ReadProfileInt(u"FORCE_BRACKETS_FOR_URI", 0) != 0);
    char16_t agent_name[256] = {};
    // Without this setting the user agent name is left as it is.
    if (HAL_ReadProfileString(u"SIP_UA_NAME", agent_name, 255) != 0)
      SetUserAgentName(hal_utf16_to_utf8(agent_name).c_str());

    HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(TAG, u"SIP Server successfully started."));
    return HAL_OK;
  } catch (const Exception& e) {
    // The exception ends here and becomes an error code, so the host sees a result and not a C++
    // exception.
    log_.log_error(TAG, u"SIP Server start procedure failed with exception: %s", e.text());
    Exception::Notify("SIP_Server", "HAL_RESULT sip_server_t::initialize_service(const char16_t*, const char16_t*)",
                      e);
    return HAL_ERR_INIT_FAILED;
  }
}

// Needs a successful initialize_service() first. The state is set and the stack opened for
// requests before the gates start, all under lock_, so the gate list cannot change halfway
// through.
HAL_RESULT sip_server_t::start_service() {
  if (!is_initialised()) return HAL_ERR_SERVICE_NOT_INITIALIZED;
  critical_guard_t hold(lock_, "sip_server_t::start_service");
  state_.store(STATE_STARTED, std::memory_order_release);
  GetStack().set_accepting(true);
  for (int32_t i = 0; i < gates_.count; ++i) gates_.data[i]->start_work();
  // Timer 0 repeats every TICK_MS and drives timer_elapsed_event(); stop_service() stops it by the
  // same number.
  hal::timer_t::set_timer(this, 0, TICK_MS, true);
  const bool records = HAL_ReadProfileInt(u"SIP_ENABLE_REG_DATABASE", 1) != 0;
  StartRegistrar(this);
  // Applied to the registrar after it has been started. Records are on unless the setting is 0.
  GetRegistrar().set_records_enabled(records);
  return HAL_OK;
}

// Stops the timer first so that no new ticks are posted, then the registrar, then the gates, and
// last closes the stack to requests. The service stays initialised, so start_service() can be
// called again.
HAL_RESULT sip_server_t::stop_service() {
  if (!is_initialised()) return HAL_ERR_SERVICE_NOT_INITIALIZED;
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(TAG, u"EndWork : Stopping gates..."));
  hal::timer_t::stop_timer(this, 0);
  // Done before lock_ is taken, so other threads can still use the gate list while the registrar
  // stops.
  GetRegistrar().stop();
  {
    critical_guard_t hold(lock_, "sip_server_t::stop_service");
    for (int32_t i = 0; i < gates_.count; ++i) {
      HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(TAG, u"EndWork : Stopping gate %s...", gates_.data[i]->get_name()));
      gates_.data[i]->stop_work();
      HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(TAG, u"EndWork : Gate %s stopped.", gates_.data[i]->get_name()));
    }
  }
  GetStack().set_accepting(false);
  state_.store(STATE_STOPPED, std::memory_order_release);
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(TAG, u"EndWork : All gates stopped."));
  return HAL_OK;
}

// Only stops the managers; the objects stay until delete_managers() in the destructor. An empty
// slot is skipped.
void sip_server_t::stop_managers() {
  if (register_manager_ != nullptr) {
    HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(TAG, u"Stopping : Stopping Registrar service..."));
    register_manager_->Stop();
    HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(TAG, u"Stopping : Registrar service stopped."));
  }
  if (call_manager_ != nullptr) {
    HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(TAG, u"Stopping : Stopping Call manager..."));
    call_manager_->Stop();
    HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(TAG, u"Stopping : Call manager stopped."));
  }
  if (subscribe_manager_ != nullptr) {
    HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(TAG, u"Stopping : Stopping Subscription service..."));
    subscribe_manager_->Stop();
    HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(TAG, u"Stopping : Subscription service stopped."));
  }
}

// Called by the host and again by the destructor. Once a run has cleared initialised_, a further
// call returns HAL_OK at once, as does a call on a service that never started up.
HAL_RESULT sip_server_t::destroy_service() {
  if (!is_initialised()) return HAL_OK;
  try {
    HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(TAG, u"Stopping SIP Server..."));
    // Must run while initialised_ is still set, since stop_service() returns an error without it
    // and would leave timer and gates running.
    stop_service();
    HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(TAG, u"Stopping : Waiting gates..."));
    state_.store(STATE_STOPPED, std::memory_order_release);
    HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(TAG, u"Stopping : Gates stopped"));
    // The managers stop before the user agent below them is terminated, so they can still use it
    // while they finish.
    stop_managers();
    HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(TAG, u"Stopping : Terminating SIP UA..."));
    SIPUserAgent::Terminate();
    HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(TAG, u"Stopping : SIP UA Terminated."));
    {
      // Taken only now: stop_service() has released its own hold, and the managers and the user
      // agent were stopped with lock_ free.
      critical_guard_t hold(lock_, "sip_server_t::destroy_service");
      HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(TAG, u"Stopping : Stopping Base comm_base_service_t..."));
      comm_base_service_t::destroy_service();
      HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(TAG, u"Stopping : Base comm_base_service_t stopped."));
    }
    // Cleared last, because the steps above depend on it.
    initialised_.store(false, std::memory_order_release);
  } catch (const Exception& e) {
    log_.log_error(TAG, u"SIP Server stopping procedure failed with exception : %s", e.text());
    Exception::Notify("SIP_Server", "HAL_RESULT sip_server_t::destroy_service()", e);
  }
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(TAG, u"Stopping : exit"));
  return HAL_OK;
}

// The Russian text is passed as the default for the key "SIP.ServerName".
const char16_t* sip_server_t::get_service_title(char16_t* buffer, size_t size) {
  return HAL_GetLocalString(u"SIP.ServerName", buffer, size, u"Сервер ip-телефонии по протоколу SIP/2.0");
}

// ------------------------------------------------------------ the tick

void sip_server_t::timer_elapsed_event(hal::timer_t*, int) {
  // The timer thread does no work itself; it posts the check, which async_handle_call() picks up.
  if (is_initialised()) async_call(ASYNC_CHECK_TIMES, 0, nullptr);
}

// Each of the service's own codes ends with obj_release(), so a code added here must do the same
// if it is posted the same way. Unknown codes go to the base class, which then deals with the
// whole call.
void sip_server_t::async_handle_call(uint16_t code, uintptr_t param, void* data) {
  switch (code) {
    case ASYNC_CHECK_TIMES:
      async_call_check_times();
      obj_release();
      return;
    case ASYNC_PUBLIC_CHANNEL_DISCONNECTED:
      channels_.async_public_channel_disconnected(static_cast<public_channel_t*>(data), param);
      obj_release();
      return;
    default:
      comm_base_service_t::async_handle_call(code, param, data);
      return;
  }
}

void sip_server_t::async_call_check_times() {
  // Tested again because the service may have been destroyed between the post and this call.
  if (!is_initialised()) return;
  // Runs before lock_ is taken, so channel checks do not hold up users of the gate list.
  pc_check_channels();
  critical_guard_t hold(lock_, "sip_server_t::async_call_check_times");
  for (int32_t i = 0; i < gates_.count; ++i) gates_.data[i]->check_state();
  // The wait counts from the latest purge, not from each gate's own: with gates purged at seconds
  // 100 and 130, both wait from 130 and are deleted in the same tick.
  if (purged_gates_.count > 0 && hal_time_seconds() - purge_time_ > PURGATORY_SECONDS) destroy_purged_gates();
}

// The caller must hold lock_, as the tick and the destructor do. Deleting and then emptying the
// list makes a repeated call harmless.
void sip_server_t::destroy_purged_gates() {
  for (int32_t i = 0; i < purged_gates_.count; ++i) delete purged_gates_.data[i];
  purged_gates_.set_size(0);
}

// ------------------------------------------------------------ public channels

void sip_server_t::pc_start() { channels_.start(listener_address_, listener_port_); }

// ------------------------------------------------------------ gates

void sip_server_t::adopt_gate(sip_gate_t* gate) {
  // A null gate is ignored, so the loops over gates_ can use each entry without a test. From the
  // append on the server owns the gate and deletes it.
  if (gate == nullptr) return;
  critical_guard_t hold(lock_, "sip_server_t::adopt_gate");
  gates_.append(gate);
}

// Takes the gate out of service without deleting it: a pointer handed out earlier by find_gate()
// stays valid until the purge wait is over. Returns false if no gate has this GUID.
bool sip_server_t::purge_gate(const GUID& guid) {
  critical_guard_t hold(lock_, "sip_server_t::purge_gate");
  for (int32_t i = 0; i < gates_.count; ++i) {
    sip_gate_t* gate = gates_.data[i];
    if (gate->get_guid() != guid) continue;
    // The pointer was copied above, as the list slot is gone after this. Returning in the same
    // pass means the shifted indexes are never used.
    gates_.remove(i);
    gate->stop_work();
    purged_gates_.append(gate);
    // Restarts the wait for all gates already in the purged list too.
    purge_time_ = hal_time_seconds();
    return true;
  }
  return false;
}

// The lock covers only the search, not the use of the result. The gate still belongs to the server
// and must not be deleted by the caller.
sip_gate_t* sip_server_t::find_gate(const GUID& guid) {
  critical_guard_t hold(lock_, "sip_server_t::find_gate");
  for (int32_t i = 0; i < gates_.count; ++i)
    if (gates_.data[i]->get_guid() == guid) return gates_.data[i];
  return nullptr;
}

// A snapshot: the count may change as soon as the lock is released, so it is no bound for a later
// walk.
int32_t sip_server_t::get_gate_count() {
  critical_guard_t hold(lock_, "sip_server_t::get_gate_count");
  return gates_.count;
}

// Counts the gates stopped by purge_gate() and not yet deleted by the tick.
int32_t sip_server_t::get_purged_gate_count() {
  critical_guard_t hold(lock_, "sip_server_t::get_purged_gate_count");
  return purged_gates_.count;
}
