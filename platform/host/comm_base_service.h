// The host's base of a service: what every plug-in service derives from and
// the table of operations the host drives it through.
//
// Deferred calls: async_call takes a reference on the service and posts the
// call to g_async_caller; the handler (async_handle_call) runs later on that
// thread and releases the reference, the base's handler doing so for the
// codes a service leaves to it. param is pointer-wide: callers pass
// pointers in it.
//
// The service lock ("comm-service") is re-entrant; the base's configuration
// group is a handle into the host's tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "arraytemplate"
#include "config_group.h"
#include "critical_watch.h"
#include "hal_async.h"
#include "hal_log.h"
#include "hal_result.h"
#include "hal_types.h"
#include "host_object.h"

class comm_base_trunk_t;
class xml_reader_t;
class xml_writer_t;
class config_writer_t;
struct HAL_SIPEVENTS_INFO;

class comm_base_service_t : public object_base_t, public async_call_target_t {
 public:
  static constexpr size_t NAME_SIZE = 256;

  explicit comm_base_service_t(int hardware);
  ~comm_base_service_t() override;

  void set_name(const char16_t* name);
  void set_protocol(const char16_t* protocol);
  const char16_t* get_protocol() const { return protocol_.c_str(); }

  // Takes a reference and posts; false (the reference given back) when the
  // call could not be queued.
  bool async_call(uint16_t code, uintptr_t param, void* data);

  // ---- the host's table, in its order
  const char16_t* async_get_name() override;
  // Releases the reference the posting took.
  void async_handle_call(uint16_t code, uintptr_t param, void* data) override;
  virtual HAL_RESULT initialize_service(const char16_t* name, const char16_t* interface_text) = 0;
  // The base's part: withdraws the published trunks.
  virtual HAL_RESULT destroy_service();
  virtual HAL_RESULT start_service() = 0;
  virtual HAL_RESULT stop_service() = 0;
  virtual void reserved_operation4(uint32_t, uint32_t, uint32_t, uint32_t) {}
  virtual const char16_t* get_service_title(char16_t* buffer, size_t size);
  virtual const char16_t* get_service_name(char16_t* buffer, size_t size) const;
  virtual void reserved_operation2(uint32_t, uint32_t) {}
  virtual void hw_config_property_changed_event(config_parameter_t* parameter);
  virtual bool stream_is_valid(const GUID& guid);
  virtual bool reregister_stream(const GUID& guid);
  virtual bool dynamic_stream_is_valid(const GUID& guid);
  virtual HAL_RESULT dynamic_stream_register(const GUID& guid, const char16_t* user, const char16_t* password,
                                             bool flag);
  virtual HAL_RESULT dynamic_stream_unregister(const GUID& guid);
  virtual uintptr_t stream_add_trunk(const GUID& guid);
  virtual HAL_RESULT stream_subscribe(const GUID& guid, HAL_SIPEVENTS_INFO* info);
  virtual HAL_RESULT stream_send_notify(const GUID& guid, HAL_SIPEVENTS_INFO* info);
  virtual HAL_RESULT stream_unsubscribe(const GUID& guid, const char16_t* name);
  virtual HAL_RESULT stream_get_remote_address(const GUID& guid, uint32_t* address);
  virtual void set_banned(const char16_t* text, bool ban);
  // The configuration document: a full read (prepare, one read per "gate"
  // element, apply), the write, the update operations and the stored
  // registrar records.
  virtual void ip_config_prepare_read() {}
  virtual void ip_config_read(xml_reader_t&) {}
  virtual void ip_config_async_apply_read() {}
  virtual void ip_config_write(xml_writer_t&) {}
  virtual void ip_config_update(xml_reader_t&, config_writer_t&) {}
  virtual void read_registrar_database(xml_reader_t&) {}

  // Publishes or withdraws a trunk (the host sees it while published).
  void add_trunk(comm_base_trunk_t* trunk);
  void remove_trunk(comm_base_trunk_t* trunk);
  int32_t get_trunk_count();

  log_utf8_t& get_log() { return log_; }
  const char16_t* get_log_tag() const { return log_tag_; }
  critical_watch_t& get_lock() { return lock_; }
  const std::shared_ptr<config_group_t>& get_config() const { return config_; }
  bool is_hardware() const { return hardware_ != 0; }

 protected:
  log_utf8_t log_;
  const char16_t* log_tag_ = u"service";
  critical_watch_t lock_{"comm-service"};
  std::shared_ptr<config_group_t> config_;
  uint8_t hardware_;

 private:
  std::u16string name_;
  std::u16string protocol_;
  array_t<comm_base_trunk_t*> trunks_;
};
