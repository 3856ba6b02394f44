#include "channels/sip_public_channels.h"

#include <strings.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "comm_base_trunk.h"
#include "hal_exception.h"
#include "hal_text.h"
#include "hal_trace.h"

namespace {

const void* handle_of(const net_socket_t& socket) {
  return reinterpret_cast<const void*>(static_cast<intptr_t>(socket.get_handle()));
}

}  // namespace

sip_public_channels_t::sip_public_channels_t(comm_base_service_t& service, uint16_t disconnect_code)
    : service_(service), log_(service.get_log()), disconnect_code_(disconnect_code) {}

sip_public_channels_t::~sip_public_channels_t() {
  // The owner stops the listener first; this only catches what is left.
  stopping_.store(true, std::memory_order_release);
  drop_all_channels();
  listener_.shutdown(NET_SHUTDOWN_BOTH);
  accept_thread_.stop();
  listener_.close();
}

void sip_public_channels_t::set_limits(uint32_t max_channels, uint32_t max_request_bytes) {
  critical_guard_t hold(lock_, "sip_public_channels_t::set_limits");
  max_channels_ = max_channels != 0 ? max_channels : DEFAULT_MAX_CHANNELS;
  max_request_bytes_ = max_request_bytes != 0 ? max_request_bytes : DEFAULT_MAX_REQUEST_BYTES;
}

// ------------------------------------------------------------ listener

void sip_public_channels_t::start(in_addr address, uint16_t port) {
  const std::string address_text = net_t::address_string(address);
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(tag(), u"public : start tcp listener on %S:%u...", address_text.c_str(),
                                         static_cast<unsigned>(port)));
  if (accept_thread_.is_running()) {
    log_.log_warning(tag(), u"public : tcp listener already started");
    return;
  }
  const bool started = start_listener(address, port);
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(tag(), u"public : tcp listener %S", started ? "started" : "not started"));
}

bool sip_public_channels_t::start_listener(in_addr address, uint16_t port) {
  stop_listener();
  {
    critical_guard_t hold(lock_, "sip_public_channels_t::start_listener");
    listener_.close();
    if (!listener_.open(NET_SOCKET_TCP)) {
      log_.log_warning(tag(), u"public : tcp listener not opened");
      return false;
    }
    if (address.s_addr == INADDR_NONE) address.s_addr = 0;
    listener_.set_reuse_address(true);
    const std::string address_text = net_t::address_string(address);
    log_.log_warning(tag(), u"public : bind tcp listener to %S:%u", address_text.c_str(), static_cast<unsigned>(port));
    if (!listener_.bind(address, port)) {
      log_.log_warning(tag(), u"public : tcp listener not binded");
      listener_.close();
      return false;
    }
    started_.reset();
    if (!accept_thread_.start(this)) {
      log_.log_error_message(tag(), errno, u"public : tcp listener failed : CreateThread() return error");
      listener_.close();
      return false;
    }
  }
  // Outside the lock: the thread signals without it, but a caller holding
  // "pc-server" here would stall every channel until the thread is up.
  started_.wait();
  return is_listening();
}

void sip_public_channels_t::stop_listener() {
  {
    critical_guard_t hold(lock_, "sip_public_channels_t::stop_listener");
    stopping_.store(true, std::memory_order_release);
    HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(tag(), u"public : stopping tcp listener ..."));
  }
  drop_all_channels();
  {
    // Wakes the accept thread; the socket is closed once it has gone, so its
    // number cannot pass to another socket under a running accept.
    critical_guard_t hold(lock_, "sip_public_channels_t::stop_listener");
    if (listener_.is_valid()) listener_.shutdown(NET_SHUTDOWN_BOTH);
  }
  // Joined without "pc-server": the thread takes it after every accept.
  accept_thread_.stop();
  {
    critical_guard_t hold(lock_, "sip_public_channels_t::stop_listener");
    listener_.close();
  }
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(tag(), u"public : tcp listener stopped"));
}

void sip_public_channels_t::drop_all_channels() {
  array_t<public_channel_t*> channels;
  {
    critical_guard_t hold(lock_, "sip_public_channels_t::drop_all_channels");
    for (int32_t i = 0; i < records_.count; ++i) {
      end_record(records_.data[i]);
      channels.append(records_.data[i].channel);
    }
    records_.set_size(0);
  }
  // Channel threads wait for "pc-server" in their events: stopping one under
  // the lock could wait for ever.
  for (int32_t i = 0; i < channels.count; ++i) delete channels.data[i];
}

void sip_public_channels_t::thread_run(thread_t*) {
  if (!listener_.listen(SOMAXCONN)) {
    log_.log_error_message(tag(), net_t::get_last_error(),
                           u"public : tcp listener failed while accepting new connection");
    started_.set();
    return;
  }
  stopping_.store(false, std::memory_order_release);
  started_.set();
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(tag(), u"public : tcp listener %p thread started...", handle_of(listener_)));
  for (;;) {
    try {
      net_socket_t client;
      in_addr peer{};
      uint16_t peer_port = 0;
      if (!listener_.accept(client, &peer, &peer_port)) break;
      int type = 0;
      if (!client.get_type(&type)) {
        log_.log_error_message(tag(), net_t::get_last_error(), u"public : tcp listener failed : getsockopt() return error");
        continue;
      }
      if (type != SOCK_STREAM) {
        log_.log_error(tag(), u"public : tcp listener failed : socket handle type is not TCP/IP");
        continue;
      }
      if (stopping_.load(std::memory_order_acquire)) continue;
      const std::string peer_text = net_t::address_string(peer);
      HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(tag(), u"public : new channel %p from %S:%u accepted", handle_of(client),
                                             peer_text.c_str(), static_cast<unsigned>(peer_port)));
      accept_channel(client);
    } catch (const Exception& e) {
      log_.log_error(tag(), u"public : tcp listener thread catches exception: %s", e.text());
      Exception::Notify("sip_server_public", "void sip_server_t::thread_run(thread_t*)", e);
    }
  }
}

void sip_public_channels_t::accept_channel(net_socket_t& socket) {
  critical_guard_t hold(lock_, "sip_public_channels_t::accept_channel");
  // A stop between accept and here: the socket closes with the caller's.
  if (stopping_.load(std::memory_order_acquire)) return;
  if (records_.count >= static_cast<int64_t>(max_channels_)) {
    log_.log_warning_limited(tag(), u"public : channel refused: %d channels open", records_.count);
    return;
  }
  auto* channel = new public_channel_t(this, log_, tag(), max_request_bytes_);
  if (!channel->start(socket)) {
    delete channel;
    return;
  }
  records_.append(pc_record_t{channel, nullptr, pc_record_t::STATE_ACCEPTED, nullptr});
}

// ------------------------------------------------------------ records

int32_t sip_public_channels_t::find(const public_channel_t* channel) const {
  for (int32_t i = 0; i < records_.count; ++i)
    if (records_.data[i].channel == channel) return i;
  return -1;
}

int32_t sip_public_channels_t::find(const GUID& guid) const {
  for (int32_t i = 0; i < records_.count; ++i)
    if (records_.data[i].channel->get_guid() == guid) return i;
  return -1;
}

void sip_public_channels_t::end_record(pc_record_t& record) {
  hal_free_text(record.information);
  record.information = nullptr;
  if (record.trunk != nullptr) record.trunk->obj_release();
  record.trunk = nullptr;
}

std::optional<std::u16string> sip_public_channels_t::get_info_xml(const GUID& guid) {
  critical_guard_t hold(lock_, "sip_public_channels_t::get_info_xml");
  const int32_t i = find(guid);
  if (i < 0 || records_.data[i].state != pc_record_t::STATE_CONNECTED) return std::nullopt;
  pc_record_t& record = records_.data[i];
  record.state = pc_record_t::STATE_TAKEN;
  // A copy: a disconnect and the tick free the record's own text.
  if (record.information == nullptr) return std::nullopt;
  return std::u16string(record.information);
}

void sip_public_channels_t::set_comm_channel(const GUID& guid, comm_base_trunk_t* trunk) {
  critical_guard_t hold(lock_, "sip_public_channels_t::set_comm_channel");
  const int32_t i = find(guid);
  if (i < 0) {
    log_.log_warning(tag(), u"public : tcp channel for trunk %s not found!",
                     trunk != nullptr ? trunk->async_get_name() : u"");
    return;
  }
  pc_record_t& record = records_.data[i];
  // The record keeps the trunk alive until it ends.
  comm_base_trunk_t* bound = trunk != nullptr && trunk->obj_addref() ? trunk : nullptr;
  if (record.trunk != nullptr) record.trunk->obj_release();
  record.trunk = bound;
}

void sip_public_channels_t::check_channels() {
  array_t<public_channel_t*> gone;
  {
    critical_guard_t hold(lock_, "sip_public_channels_t::check_channels");
    for (int32_t i = records_.count - 1; i >= 0; --i) {
      pc_record_t& record = records_.data[i];
      if (record.state != pc_record_t::STATE_DISCONNECTED) continue;
      end_record(record);
      gone.append(record.channel);
      records_.remove(i);
    }
  }
  for (int32_t i = 0; i < gone.count; ++i) delete gone.data[i];
}

void sip_public_channels_t::async_public_channel_disconnected(public_channel_t* channel, uint64_t serial) {
  critical_guard_t hold(lock_, "sip_public_channels_t::async_public_channel_disconnected");
  // The pointer may name a channel already destroyed by a restart, and its
  // address a newer one: only a record with the same serial is marked.
  const int32_t i = find(channel);
  if (i >= 0 && records_.data[i].channel->get_serial() == serial)
    records_.data[i].state = pc_record_t::STATE_DISCONNECTED;
}

int32_t sip_public_channels_t::get_record_count() {
  critical_guard_t hold(lock_, "sip_public_channels_t::get_record_count");
  return records_.count;
}

bool sip_public_channels_t::get_record_state(const GUID& guid, uint32_t* state) {
  critical_guard_t hold(lock_, "sip_public_channels_t::get_record_state");
  const int32_t i = find(guid);
  if (i < 0) return false;
  *state = records_.data[i].state;
  return true;
}

// ------------------------------------------------------------ channel events

bool sip_public_channels_t::public_channel_connected(public_channel_t* channel, PC_REQUEST* request) {
  critical_guard_t hold(lock_, "sip_public_channels_t::public_channel_connected");
  const int32_t i = find(channel);
  if (i < 0) return false;
  pc_record_t& record = records_.data[i];
  record.state = pc_record_t::STATE_CONNECTED;
  if (request == nullptr || request->text == nullptr || request->text[0] == '\0') return false;
  hal_free_text(record.information);
  record.information = hal_wcsdup(hal_utf8_to_utf16(request->text).c_str());
  return record.information != nullptr;
}

void sip_public_channels_t::public_channel_disconnected(public_channel_t* channel) {
  service_.async_call(disconnect_code_, static_cast<uintptr_t>(channel->get_serial()), channel);
}

bool sip_public_channels_t::public_channel_request_received(public_channel_t* channel, PC_REQUEST* request) {
  critical_guard_t hold(lock_, "sip_public_channels_t::public_channel_request_received");
  const int32_t i = find(channel);
  if (i < 0) {
    log_.log_warning(tag(), u"public : channel not found");
    return false;
  }
  comm_base_trunk_t* trunk = records_.data[i].trunk;
  if (::strcasecmp(request->name, "message") == 0) {
    if (request->data == nullptr || request->length <= 0) return false;
    const std::u16string text = hal_utf8_to_utf16(
        std::string_view(reinterpret_cast<const char*>(request->data), static_cast<size_t>(request->length)));
    if (trunk != nullptr) trunk->raise_event(EVENT_MESSAGE, text.c_str());
    return true;
  }
  if (::strcasecmp(request->name, "stream") == 0) {
    if (trunk == nullptr) return false;
    return trunk->process_data_rx(request->text, request->number, request->flags != 0, request->data,
                                  request->length);
  }
  return false;
}

void sip_public_channels_t::public_channel_response_received(public_channel_t* channel, PC_RESPONSE*) {
  critical_guard_t hold(lock_, "sip_public_channels_t::public_channel_response_received");
  find(channel);
}
