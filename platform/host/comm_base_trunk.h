// The host's base of a trunk: one line the host sees, with its events.
//
// raise_event_async posts the event to the deferred-call thread, which
// delivers it through the virtual raise_event; the base's raise_event hands
// it to the host as one event line. check_reference tells whether a trunk
// handle names a trunk that still lives.
#pragma once

#include <cstdint>
#include <string>

#include "hal_async.h"
#include "hal_result.h"
#include "host_object.h"

class comm_base_service_t;

using HAL_EVENT = int32_t;
using HAL_TYPE = int32_t;

class comm_base_trunk_t : public object_base_t, public async_call_target_t {
 public:
  // Deferred-call code of raise_event_async.
  static constexpr uint16_t ASYNC_RAISE_EVENT = 0xFF00;

  comm_base_trunk_t(comm_base_service_t* service, uint32_t trunk_id, HAL_TYPE type, const char16_t* name);
  ~comm_base_trunk_t() override;

  virtual void raise_event(HAL_EVENT event, const char16_t* text);
  bool raise_event_async(HAL_EVENT event, const char16_t* text);
  bool async_call(uint16_t code, uintptr_t param, void* data);

  const char16_t* async_get_name() override { return name_.c_str(); }
  // The base's codes; every handled call releases the posting's reference.
  void async_handle_call(uint16_t code, uintptr_t param, void* data) override;

  // Data a public channel bound to this trunk hands on; the base takes none.
  virtual bool process_data_rx(const char* text, uint32_t number, bool flag, const uint8_t* data, int32_t length);

  virtual HAL_RESULT start_trunk();
  virtual HAL_RESULT stop_trunk();
  virtual HAL_RESULT destroy_trunk();

  static bool check_reference(const comm_base_trunk_t* trunk);

  comm_base_service_t* get_service() const { return service_; }
  uint32_t get_trunk_id() const { return trunk_id_; }
  HAL_TYPE get_type() const { return type_; }

 private:
  comm_base_service_t* const service_;
  const uint32_t trunk_id_;
  const HAL_TYPE type_;
  const std::u16string name_;
};
