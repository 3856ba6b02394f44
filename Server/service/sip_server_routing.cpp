// Stack event routing, the account searches, the per-stream host
// operations, bans and the registrar's two callbacks.
#include <arpa/inet.h>

#include <string>

#include "accounts/sip_account.h"
#include "gates/sip_gate.h"
#include "hal_exception.h"
#include "hal_net.h"
#include "hal_text.h"
#include "hal_trace.h"
#include "host_events.h"
#include "service/sip_product_label.h"
#include "service/sip_server.h"
#include "sip_header.h"
#include "sip_message.h"
#include "sip_stack_event.h"
#include "sip_text.h"
#include "sip_uri.h"

namespace {

constexpr const char16_t* TAG = u"server";

const char* text_of(const PString& text) { return static_cast<const char*>(text); }

}  // namespace

// ------------------------------------------------------------ stack events

void sip_server_t::ProcessEvent(sip_stack_event_t* event) {
  if (!is_initialised() || event == nullptr) return;
  try {
    const PString method = event->get_transaction_id().GetMethod().ToUpper();
    HAL_LOG_IF(HAL_TRACE_EVENT, log_.log_event(TAG, u"process SIP event %S", text_of(event->describe())));
    if (event->get_kind() == SIP_STACK_EVENT_RX_ERROR) {
      const auto& refused = static_cast<const sip_event_rx_error_t&>(*event);
      const SIPMessage& message = refused.get_message();
      SIPURI request_uri;
      message.GetRequestURI(request_uri);
      HAL_RaiseTransportError(net_t::address_string(refused.get_remote_address()).c_str(),
                              refused.get_remote_port(), text_of(message.GetToURI().GetUser()),
                              text_of(request_uri.GetHost()), static_cast<int32_t>(refused.get_reason()));
      return;
    }
    SIPSessionManager* target = call_manager_;
    if (method == "REGISTER") {
      if (event->get_kind() == SIP_STACK_EVENT_MESSAGE &&
          static_cast<const sip_event_message_t&>(*event).get_message().IsRequest()) {
        GetRegistrar().process_register(event);
        return;
      }
      target = register_manager_;
    } else if (method == "SUBSCRIBE" || method == "NOTIFY") {
      target = subscribe_manager_;
    }
    if (target != nullptr) target->DispatchStackEvent(event);
  } catch (const Exception& e) {
    log_.log_error(TAG, u"Processing SIP Event failed with exception %s", e.text());
    Exception::Notify("SIP_Server", "void sip_server_t::ProcessEvent(sip_stack_event_t*)", e);
  }
}

// ------------------------------------------------------------ account searches

sip_account_t* sip_server_t::find_exchange_account(const SIPMessage& request, bool& decided) {
  decided = false;
  SIPHeader xid;
  if (!request.FindExtensionHeader("Quorva-xid", xid, 0)) return nullptr;
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(TAG, u"find account : incoming quorva-xid request reseived!"));
  const PString value = xid.GetValue();
  sip_gate_t* first = nullptr;
  sip_gate_t* matched = nullptr;
  for (int32_t i = 0; i < gates_.count && matched == nullptr; ++i) {
    sip_gate_t* gate = gates_.data[i];
    if (!gate->has_flag(sip_gate_t::EXCHANGE_POINT)) continue;
    if (first == nullptr) first = gate;
    if (EqualsNoCase(gate->get_exchange_id(), text_of(value))) matched = gate;
  }
  if (first == nullptr) return nullptr;
  // The header alone proves nothing: only the gate's own side (its proxy or
  // an alias) may hand a call to the gate this way.
  sip_gate_t* gate = matched != nullptr ? matched : first;
  if (!gate->is_own_address(request.GetRemoteAddress(), request.GetRemotePort())) {
    log_.log_warning(TAG, u"find account : quorva-xid request from %S:%u is not from gate %s",
                     net_t::address_string(request.GetRemoteAddress()).c_str(),
                     static_cast<unsigned>(request.GetRemotePort()), gate->get_name());
    return nullptr;
  }
  decided = true;
  sip_account_t* account = gate->get_first_account();
  if (matched != nullptr) {
    HAL_LOG_IF(HAL_TRACE_GENERAL,
               log_.log(TAG, u"find account : incoming quorva-xid request passed to gate %s", gate->get_name()));
  } else {
    HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(TAG, u"find account : incoming quorva-xid request passed to first gate %s account %p",
                                           gate->get_name(), static_cast<void*>(account)));
  }
  return account;
}

sip_account_t* sip_server_t::find_account(const SIPMessage& request) {
  if (!is_initialised() || !request.IsRequest()) return nullptr;
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(TAG, u"find account : request:%S to:%S from:%S",
                                         text_of(request.GetStartLineText()), text_of(request.GetToURI().AsString()),
                                         text_of(request.GetFromURI().AsString())));
  sip_account_t* account = nullptr;
  try {
    critical_guard_t hold(lock_, "sip_server_t::find_account");
    bool decided = false;
    SIPHeader label;
    if (request.FindExtensionHeader("Quorva-Guid", label, 0)) {
      GUID guid{};
      if (!hal_string_to_guid(text_of(label.GetValue().Trim()), &guid) || guid != SIP_PRODUCT_LABEL) {
        log_.log_warning(TAG, u"find account : request ignored. Invalid public key.");
        log_.log_warning(TAG, u"find account : not found.");
        return nullptr;
      }
      for (int32_t i = 0; i < gates_.count && account == nullptr; ++i)
        if (gates_.data[i]->get_point_type() == PUBLIC_POINT) account = gates_.data[i]->find_account(request);
      if (account == nullptr) {
        for (int32_t i = 0; i < gates_.count; ++i) {
          sip_gate_t* gate = gates_.data[i];
          if (gate->get_point_type() == PUBLIC_POINT && gate->has_flag(sip_gate_t::FREE_GATE)) {
            account = gate->get_public_account(request);
            decided = true;
            break;
          }
        }
      } else {
        decided = true;
      }
    } else {
      account = find_exchange_account(request, decided);
    }
    if (!decided && account == nullptr) {
      for (int32_t i = 0; i < gates_.count && account == nullptr; ++i) {
        sip_gate_t* gate = gates_.data[i];
        const sip_point_type_t type = gate->get_point_type();
        if (type != PUBLIC_POINT &&
            (type == OUTER_POINT || type == INNER_POINT || gate->has_flag(sip_gate_t::LOCAL_GATE)))
          account = gate->find_account(request);
      }
      for (int32_t i = 0; i < gates_.count && account == nullptr; ++i) {
        sip_gate_t* gate = gates_.data[i];
        if (gate->get_point_type() == DIRECT_POINT || gate->has_flag(sip_gate_t::LOCAL_GATE))
          account = gate->find_account(request);
      }
      if (account == nullptr) {
        log_.log_warning(TAG, u"find account : request (%S) not found --> trying to search gate for unknown senders",
                         text_of(request.GetStartLineText()));
        if (!request.IsMethod("REGISTER") && !request.IsMethod("SUBSCRIBE")) {
          for (int32_t i = 0; i < gates_.count && account == nullptr; ++i) {
            sip_gate_t* gate = gates_.data[i];
            if (gate->get_point_type() != PUBLIC_POINT && gate->has_flag(sip_gate_t::FREE_GATE))
              account = gate->get_free_account(request);
          }
        }
      }
    }
  } catch (const Exception& e) {
    log_.log_error(TAG, u"FindStream exited with fatal error: %s", e.text());
    Exception::Notify("SIP_Server", "sip_account_t* sip_server_t::find_account(const SIPMessage&)", e);
    account = nullptr;
  }
  if (account != nullptr) {
    HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(TAG, u"find account : %s found", account->get_name()));
  } else {
    log_.log_warning(TAG, u"find account : not found.");
  }
  return account;
}

sip_account_t* sip_server_t::find_reg_account(const SIPMessage& request) {
  if (!is_initialised() || !request.IsRequest()) return nullptr;
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(TAG, u"find reg account for to:%S from:%S",
                                         text_of(request.GetToURI().AsString()),
                                         text_of(request.GetFromURI().AsString())));
  sip_account_t* account = nullptr;
  try {
    critical_guard_t hold(lock_, "sip_server_t::find_reg_account");
    for (int32_t i = 0; i < gates_.count && account == nullptr; ++i) {
      sip_gate_t* gate = gates_.data[i];
      if (gate->get_point_type() == INNER_POINT || gate->has_flag(sip_gate_t::LOCAL_GATE))
        account = gate->find_reg_account(request);
    }
  } catch (const Exception& e) {
    log_.log_error(TAG, u"find reg account : failed with error\n%s", e.text());
    return nullptr;
  }
  if (account == nullptr) {
    log_.log_warning(TAG, u"find reg account : not found");
  } else {
    HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(TAG, u"find reg account : %s found", account->get_name()));
  }
  return account;
}

// ------------------------------------------------------------ per-stream operations

bool sip_server_t::stream_is_valid(const GUID& guid) {
  critical_guard_t hold(lock_, "sip_server_t::stream_is_valid");
  for (int32_t i = 0; i < gates_.count; ++i)
    if (gates_.data[i]->check_account(guid)) return true;
  return false;
}

bool sip_server_t::reregister_stream(const GUID& guid) {
  critical_guard_t hold(lock_, "sip_server_t::reregister_stream");
  for (int32_t i = 0; i < gates_.count; ++i) {
    if (sip_account_t* account = gates_.data[i]->get_account(guid)) {
      account->reregister();
      return true;
    }
  }
  return false;
}

uintptr_t sip_server_t::stream_add_trunk(const GUID& guid) {
  critical_guard_t hold(lock_, "sip_server_t::stream_add_trunk");
  for (int32_t i = 0; i < gates_.count; ++i)
    if (sip_account_t* account = gates_.data[i]->get_account(guid)) return account->add_dynamic_trunk();
  return 0;
}

HAL_RESULT sip_server_t::stream_subscribe(const GUID& guid, HAL_SIPEVENTS_INFO* info) {
  critical_guard_t hold(lock_, "sip_server_t::stream_subscribe");
  for (int32_t i = 0; i < gates_.count; ++i)
    if (sip_account_t* account = gates_.data[i]->get_account(guid)) return account->subscribe(info);
  return HAL_ERR_NO_STREAM;
}

HAL_RESULT sip_server_t::stream_send_notify(const GUID& guid, HAL_SIPEVENTS_INFO* info) {
  critical_guard_t hold(lock_, "sip_server_t::stream_send_notify");
  for (int32_t i = 0; i < gates_.count; ++i)
    if (sip_account_t* account = gates_.data[i]->get_account(guid)) return account->send_notify(info);
  return HAL_ERR_NO_STREAM;
}

HAL_RESULT sip_server_t::stream_unsubscribe(const GUID& guid, const char16_t* name) {
  critical_guard_t hold(lock_, "sip_server_t::stream_unsubscribe");
  for (int32_t i = 0; i < gates_.count; ++i)
    if (sip_account_t* account = gates_.data[i]->get_account(guid)) return account->unsubscribe(name);
  return HAL_ERR_NO_STREAM;
}

HAL_RESULT sip_server_t::stream_get_remote_address(const GUID& guid, uint32_t* address) {
  critical_guard_t hold(lock_, "sip_server_t::stream_get_remote_address");
  for (int32_t i = 0; i < gates_.count; ++i) {
    if (sip_account_t* account = gates_.data[i]->get_account(guid)) {
      if (address != nullptr) *address = account->get_remote_address().s_addr;
      return HAL_OK;
    }
  }
  return HAL_ERR_NO_STREAM;
}

bool sip_server_t::dynamic_stream_is_valid(const GUID& guid) {
  critical_guard_t hold(lock_, "sip_server_t::dynamic_stream_is_valid");
  for (int32_t i = 0; i < gates_.count; ++i)
    if (gates_.data[i]->has_flag(sip_gate_t::DYNAMIC_POINT) && gates_.data[i]->find_dynamic_account(guid) != nullptr)
      return true;
  return false;
}

HAL_RESULT sip_server_t::dynamic_stream_register(const GUID& guid, const char16_t* user, const char16_t* password,
                                                 bool flag) {
  critical_guard_t hold(lock_, "sip_server_t::dynamic_stream_register");
  for (int32_t i = 0; i < gates_.count; ++i) {
    if (!gates_.data[i]->has_flag(sip_gate_t::DYNAMIC_POINT)) continue;
    if (sip_account_t* account = gates_.data[i]->find_dynamic_account(guid))
      return account->dynamic_register(user, password, flag);
  }
  return HAL_ERR_NO_STREAM;
}

HAL_RESULT sip_server_t::dynamic_stream_unregister(const GUID& guid) {
  critical_guard_t hold(lock_, "sip_server_t::dynamic_stream_unregister");
  for (int32_t i = 0; i < gates_.count; ++i) {
    if (!gates_.data[i]->has_flag(sip_gate_t::DYNAMIC_POINT)) continue;
    if (sip_account_t* account = gates_.data[i]->find_dynamic_account(guid)) {
      account->dynamic_unregister();
      return HAL_OK;
    }
  }
  return HAL_ERR_NO_STREAM;
}

void sip_server_t::set_banned(const char16_t* text, bool ban) {
  const std::string value = text != nullptr ? hal_utf16_to_utf8(text) : std::string();
  if (ban) {
    GetStack().ban(value.c_str());
  } else {
    GetStack().unban(value.c_str());
  }
}

// ------------------------------------------------------------ registrar callbacks

void sip_server_t::save_record(const char16_t* record) { HAL_RaiseSystemEvent(u"registrar", record); }

bool sip_server_t::is_public_address(const char* host, in_addr interface_address) {
  sip_nat_info_t binding{};
  if (host == nullptr || !get_nat_binding(interface_address, &binding)) return false;
  if (binding.domain[0] != '\0' && EqualsNoCase(binding.domain, host)) return true;
  return EqualsNoCase(net_t::address_string(binding.public_address), host);
}
