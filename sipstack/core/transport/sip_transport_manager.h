// The transport manager: the single entry point of the transport layer.
//
// Upward it turns every packet a transport raises into a SIPMessage on the
// deferred-call thread, lets its handler refuse requests and hands accepted
// messages to the handler; it passes on sends, send errors and closed
// connections. Downward it opens bindings, sends messages through the
// binding and transport that match the message's endpoints (making them on
// demand) and holds or lets go of transports for their users. Every 1000 ms
// it follows the interfaces, lets the listeners reap idle transports and
// stops reader threads that serve nothing.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_set>

#include "arraytemplate"
#include "critical_watch.h"
#include "hal_async.h"
#include "hal_net.h"
#include "hal_timer.h"
#include "sip_connector.h"
#include "sip_packet.h"
#include "sip_packet_workers.h"
#include "sip_receive_budget.h"
#include "sip_transport.h"

class PString;
class SIPMessage;
class sip_transport_manager_t;
class sip_transport_binding_t;
class sip_transport_reader_t;
class sip_transport_listener_t;

// Implemented by the manager's owner (the stack). Each operation receives
// the manager first.
class sip_transport_manager_event_handler_t {
 public:
  virtual ~sip_transport_manager_event_handler_t() = default;

  // Takes ownership of the message; on the deferred-call thread.
  virtual void sip_transport_man_packet_arrival(sip_transport_manager_t* manager, SIPMessage* message) = 0;
  // A message left through a transport (never for keep-alives).
  virtual void sip_transport_man_packet_sent(sip_transport_manager_t* manager, const SIPMessage* message) = 0;
  // A send failed; message is null for a receive error of a UDP peer.
  virtual void sip_transport_man_send_error(sip_transport_manager_t* manager, const SIPMessage* message,
                                            int error) = 0;
  // A stream connection ended; on the deferred-call thread.
  virtual void sip_transport_man_connection_closed(sip_transport_manager_t* manager, sip_transport_type_t type,
                                                   in_addr local_address, unsigned short local_port,
                                                   in_addr remote_address, unsigned short remote_port) = 0;
  // True lets a received request in; false refuses it (the manager deletes
  // the message). Responses are never asked about.
  virtual bool sip_transport_man_accept_message(sip_transport_manager_t* manager, in_addr remote_address,
                                                unsigned short remote_port, SIPMessage* message) = 0;
  // True refuses datagrams and connections from that address.
  virtual bool sip_transport_man_is_address_banned(sip_transport_manager_t* manager, in_addr remote_address) = 0;
  // True refuses the packet; the text is empty when it had no User-Agent.
  virtual bool sip_transport_man_is_user_agent_banned(sip_transport_manager_t* manager, const char* user_agent) = 0;
  // Received messages already handed over and not yet handled. Past the
  // limit stream connections read nothing more, so that a flood waits in
  // its sender's window rather than in our memory. Asked by reader threads
  // under their lock, for every message: a counter read, nothing that locks.
  virtual int64_t sip_transport_man_backlog(sip_transport_manager_t* manager) {
    (void)manager;
    return 0;
  }
};

class sip_transport_manager_t : public async_call_target_t,
                                public timer_event_handler_t,
                                public net_transport_monitor_t {
 public:
  // Deferred commands on g_async_caller.
  static constexpr uint16_t CMD_PACKET = 0;             // the raised sip_packet_t
  static constexpr uint16_t CMD_CONNECTION_CLOSED = 1;  // a sip_closed_connection_t
  static constexpr uint16_t CMD_UPKEEP = 2;
  static constexpr int UPKEEP_TIMER_ID = 0;
  static constexpr uint32_t UPKEEP_PERIOD_MS = 1000;

  sip_transport_manager_t();
  // Stops, and frees whatever is still queued for it on the deferred-call
  // thread.
  ~sip_transport_manager_t() override;
  sip_transport_manager_t(const sip_transport_manager_t&) = delete;
  sip_transport_manager_t& operator=(const sip_transport_manager_t&) = delete;

  // Stores the handler and arms the 1000 ms upkeep timer.
  void start(sip_transport_manager_event_handler_t* handler);

  // Received packets are handled on the deferred-call thread, unless this
  // starts count "sip-packet" threads for them (one Call-ID always on the
  // same one, in arrival order); they run until stop(). False when the
  // manager is stopped or they run already.
  bool start_packet_workers(int32_t count);
  int32_t get_packet_workers() const { return packet_workers_.count(); }
  // Waits until the packets handed to the "sip-packet" threads so far are
  // handled (nothing to wait for without them).
  void drain_packets() { packet_workers_.drain(); }
  // Disarms the timer, drops the packets and notices still queued, stops
  // and deletes every reader, then destroys every binding.
  void stop();

  bool open_binding(sip_transport_type_t type, in_addr address, unsigned short port);
  // The bytes sent; 0 or below on failure, 0 also when the message waits
  // for a connection under way. Never waits for a connect: a stream peer
  // without a connection is connected to in the background. A response
  // over a stream goes back on the request's connection, or when that has
  // gone to the top Via's sent-by port (RFC 3261 section 18.2.2). With
  // text (the message printed already) those bytes go out as they are.
  int send_message(const SIPMessage& message, const PString* text = nullptr);
  void capture_transport(in_addr local_address, unsigned short local_port, in_addr remote_address,
                         unsigned short remote_port, sip_transport_type_t type);
  void release_transport(in_addr local_address, unsigned short local_port, in_addr remote_address,
                         unsigned short remote_port, sip_transport_type_t type);

  // ---- called by transports and listeners, each with the calling object
  // Takes the packet and posts it to the deferred-call thread (command 0),
  // or hands it to its packet thread.
  void raise_packet(sip_transport_t* transport, sip_packet_t* packet);
  void report_packet_sent(sip_transport_t* transport, const SIPMessage* message);
  void report_send_error(sip_transport_t* transport, const SIPMessage* message, int error);
  void report_parser_error(sip_transport_t* transport);
  // Posts the five endpoint values of a closed stream connection (command 1);
  // the first form reads them from the transport.
  void report_connection_closed(sip_transport_t* transport);
  void report_connection_closed(sip_transport_t* transport, sip_transport_type_t type, in_addr local_address,
                                unsigned short local_port, in_addr remote_address, unsigned short remote_port);
  // Gives an accepted connection to a reader.
  bool accept_connection(sip_transport_listener_t* listener, sip_transport_t* transport);
  // Whether a connection just accepted from remote_address may stay:
  // within the caps in all and per address (from_address counts the
  // listener's connections with that address already) and outside the
  // descriptor reserve (handle is its descriptor).
  bool admit_connection(in_addr remote_address, int32_t from_address, net_handle_t handle);
  void connection_started() { connections_.fetch_add(1, std::memory_order_acq_rel); }
  void connection_ended() { connections_.fetch_sub(1, std::memory_order_acq_rel); }
  int32_t get_connection_count() const { return connections_.load(std::memory_order_acquire); }
  bool is_address_banned(in_addr remote_address);
  bool is_user_agent_banned(const char* user_agent);

  // ---- called by bindings, listeners and transports
  // Gives a new listener to a reader of its own, an accepted or a newly
  // connected outgoing TCP transport to the first connection reader with
  // room, making a reader when all are full. Takes the readers lock, then the reader's lock; call it without
  // a listener's or transport's own lock held only if that order allows.
  bool add_to_reader(sip_transport_object_t* object);
  // Has every connection reader look at its objects again (input may go on).
  void wake_readers();
  // Wakes the reader that serves the object, if one does.
  void wake_reader_of(sip_transport_object_t* object);

  // ---- bindings; these two hold no reference: the binding stays until
  // stop, so use them only where no stop can run meanwhile (tests).
  sip_transport_binding_t* find_binding(in_addr address, unsigned short port, sip_transport_type_t type);
  sip_transport_binding_t* get_or_create_binding(in_addr address, unsigned short port, sip_transport_type_t type);
  sip_transport_binding_t* bind_listener(in_addr address, unsigned short port, sip_transport_type_t type);

  // ---- deferred work (on the deferred-call thread or a packet thread);
  // each frees what it is given
  void process_received_packet(sip_packet_t* packet);
  void process_closed_connection(sip_closed_connection_t* record);
  void upkeep();

  const char16_t* async_get_name() override;
  void async_handle_call(uint16_t code, uintptr_t param, void* data) override;
  void timer_elapsed_event(hal::timer_t* timer, int id) override;
  void net_monitor_restart() override;
  void net_monitor_interfaces_added(const array_t<in_addr>& addresses) override;
  void net_monitor_interfaces_removed(const array_t<in_addr>& addresses) override;

  // Most UDP transports a listener keeps (one per source seen); past it a
  // new source is served without being kept. At least 1.
  static constexpr int32_t default_udp_transport_cap = 65536;
  void set_udp_transport_cap(int32_t cap) { udp_transport_cap_.store(cap < 1 ? 1 : cap, std::memory_order_relaxed); }
  int32_t get_udp_transport_cap() const { return udp_transport_cap_.load(std::memory_order_relaxed); }
  // Outgoing connects under way at most, and messages waiting on each.
  void set_connect_limits(int32_t max_connects, int32_t max_queued) { connector_.set_limits(max_connects, max_queued); }
  int32_t get_connect_count() { return connector_.get_connect_count(); }

  // ---- stream settings
  void set_stream_limits(const sip_stream_limits_t& limits);
  sip_stream_limits_t get_stream_limits() const;
  // What received stream work may hold; every stream connection's share
  // counts against it.
  sip_receive_budget_t& receive_budget() { return receive_budget_; }
  int64_t send_queue_limit() const { return send_queue_bytes_.load(std::memory_order_relaxed); }
  // True while the work received and not yet handled (the handler's
  // backlog and the datagrams waiting here) has reached the backlog
  // setting: stream input stops and datagrams are dropped as they arrive.
  bool is_backlog_full();
  // Whether a datagram from a source that sent the given number in the
  // current second is taken; one refused is counted, with a rate-limited
  // warning.
  bool admit_datagram(const char* listener_name, in_addr source, uint16_t source_port, int32_t from_source);
  int64_t get_dropped_datagram_count() const { return dropped_datagrams_.load(std::memory_order_relaxed); }

  sip_transport_manager_event_handler_t* get_handler() const { return handler_.load(std::memory_order_acquire); }
  int32_t get_reader_count();
  int32_t get_binding_count();
  // The reader at index of the pool, or null; for tests.
  sip_transport_reader_t* get_reader(int32_t index);

 private:
  sip_transport_binding_t* find_binding_locked(in_addr address, unsigned short port, sip_transport_type_t type);
  // The binding with a reference held, made when create says so; empty
  // once stopping.
  sip_ref_t<sip_transport_binding_t> hold_binding(in_addr address, unsigned short port, sip_transport_type_t type,
                                                  bool create);
  // The stream part of send_message; false when no transport can be had.
  // A message that waits for a connection is printed again when it goes.
  bool send_on_stream(sip_transport_binding_t* binding, const SIPMessage& message, const PString* text,
                      int* result);
  void stop_readers();
  void destroy_bindings();
  // Drops the calls queued for the manager and frees their packets and
  // records.
  void cancel_queued();
  bool post(uint16_t code, void* data);

  critical_watch_t readers_lock_;
  array_t<sip_transport_reader_t*> readers_;
  critical_watch_t bindings_lock_;
  array_t<sip_transport_binding_t*> bindings_;
  std::atomic<sip_transport_manager_event_handler_t*> handler_{nullptr};
  std::atomic<int32_t> udp_transport_cap_{default_udp_transport_cap};

  // Refuses new posts while stopping, so nothing reaches a manager that is
  // going away.
  std::atomic<bool> stopping_{false};
  // What was posted and not yet run: a dropped call would leak its packet
  // or record otherwise.
  std::mutex pending_mutex_;
  std::unordered_set<sip_packet_t*> pending_packets_;
  std::unordered_set<sip_closed_connection_t*> pending_records_;
  // Outlives the packets the workers may still hold when they stop.
  sip_receive_budget_t receive_budget_;
  // The handler's backlog with the datagrams waiting here.
  int64_t backlog();
  std::atomic<int32_t> max_connections_{sip_stream_limits_t{}.max_connections};
  std::atomic<int32_t> max_connections_per_address_{sip_stream_limits_t{}.max_connections_per_address};
  std::atomic<int32_t> reserved_descriptors_{sip_stream_limits_t{}.reserved_descriptors};
  std::atomic<uint32_t> message_deadline_ms_{sip_stream_limits_t{}.message_deadline_ms};
  std::atomic<int64_t> max_backlog_{sip_stream_limits_t{}.max_backlog};
  std::atomic<int64_t> send_queue_bytes_{sip_stream_limits_t{}.send_queue_bytes};
  std::atomic<int32_t> quiet_source_datagrams_{sip_stream_limits_t{}.quiet_source_datagrams};
  // Datagrams raised and not yet taken by a packet thread; datagrams
  // dropped for a full backlog.
  std::atomic<int64_t> waiting_datagrams_{0};
  std::atomic<int64_t> dropped_datagrams_{0};
  // Accepted connections not yet destroyed.
  std::atomic<int32_t> connections_{0};
  // Started and fed under pending_mutex_ while stopping_ is false; stopped
  // once stopping_ is set.
  sip_packet_workers_t packet_workers_;
  sip_transport_connector_t connector_{this};
};
