// sip_public_channels_t: the service's public-channel listener and its
// channel records.
//
// Callers of a public gate keep a TCP connection to the service beside their
// SIP traffic. The accept thread takes the connections; each becomes a
// public_channel_t with a record (accepted -> connected -> taken by a call ->
// disconnected). A disconnect only marks the record, through the service's
// deferred call; the one-second tick removes marked records and destroys
// their channels.
//
// Lock: "pc-server" guards the records, the listener socket and the
// stopping flag; it is taken last (also inside account locks). Channel
// threads take it in every event, so channels are stopped and destroyed, and
// the accept thread is joined, only once it is let go. The host events of a
// bound trunk and its process_data_rx run inside it.
//
// Bounds: at most max_channels records (a connection past them is closed at
// once) and max_request_bytes per frame; a channel whose frame breaks the
// framing is dropped.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "arraytemplate"
#include "channels/pc_record.h"
#include "comm_base_service.h"
#include "critical_watch.h"
#include "hal_net.h"
#include "hal_sync.h"
#include "hal_thread.h"
#include "public_channel.h"

class comm_base_trunk_t;

class sip_public_channels_t : public public_channel_events_handler_t, private thread_interface_t {
 public:
  static constexpr uint32_t DEFAULT_MAX_CHANNELS = 256;
  static constexpr uint32_t DEFAULT_MAX_REQUEST_BYTES = PC_DEFAULT_MAX_FRAME;
  static constexpr int32_t EVENT_MESSAGE = 108;

  // Disconnects are posted to the service under disconnect_code, with the
  // channel's serial as parameter and the channel as pointer; the service
  // hands them back to async_public_channel_disconnected.
  sip_public_channels_t(comm_base_service_t& service, uint16_t disconnect_code);
  ~sip_public_channels_t() override;
  sip_public_channels_t(const sip_public_channels_t&) = delete;
  sip_public_channels_t& operator=(const sip_public_channels_t&) = delete;

  // Zero keeps the default.
  void set_limits(uint32_t max_channels, uint32_t max_request_bytes);
  uint32_t get_max_channels() const { return max_channels_; }
  uint32_t get_max_request_bytes() const { return max_request_bytes_; }

  // Starts the listener unless its thread already runs.
  void start(in_addr address, uint16_t port);
  // A restart: every channel is dropped first. True when it listens.
  bool start_listener(in_addr address, uint16_t port);
  void stop_listener();
  bool is_listening() const { return !stopping_.load(std::memory_order_acquire); }

  // The information of the channel with this GUID, copied, when it is
  // connected; it is taken then and no later call gets it.
  std::optional<std::u16string> get_info_xml(const GUID& guid);
  // Binds the trunk (taking a reference) to the channel with this GUID.
  void set_comm_channel(const GUID& guid, comm_base_trunk_t* trunk);
  // The tick's step: records of disconnected channels go.
  void check_channels();
  void async_public_channel_disconnected(public_channel_t* channel, uint64_t serial);

  // ---- read-outs
  int32_t get_record_count();
  // The state of the record whose channel has this GUID; false without one.
  bool get_record_state(const GUID& guid, uint32_t* state);

  // ---- channel events
  bool public_channel_connected(public_channel_t* channel, PC_REQUEST* request) override;
  void public_channel_disconnected(public_channel_t* channel) override;
  bool public_channel_request_received(public_channel_t* channel, PC_REQUEST* request) override;
  void public_channel_response_received(public_channel_t* channel, PC_RESPONSE* response) override;

 private:
  void thread_run(thread_t* thread) override;
  void accept_channel(net_socket_t& socket);
  // Under the lock.
  int32_t find(const public_channel_t* channel) const;
  int32_t find(const GUID& guid) const;
  // Frees what a record holds but its channel.
  static void end_record(pc_record_t& record);
  // Moves every record out under the lock, then stops and destroys their
  // channels.
  void drop_all_channels();
  // The service's tag, read when used: the service sets it after its members.
  const char16_t* tag() const { return service_.get_log_tag(); }

  comm_base_service_t& service_;
  log_utf8_t& log_;
  const uint16_t disconnect_code_;
  uint32_t max_channels_ = DEFAULT_MAX_CHANNELS;
  uint32_t max_request_bytes_ = DEFAULT_MAX_REQUEST_BYTES;

  critical_watch_t lock_{"pc-server"};
  array_t<pc_record_t> records_;
  net_socket_t listener_;
  thread_t accept_thread_{"pc-accept"};
  event_t started_{event_t::MANUAL_RESET, false};
  std::atomic<bool> stopping_{true};
};
