// The call leg's outgoing start: the destination and the caller's profile
// taken into the leg, a client call session made through the service's call
// manager and started with our offer, and what the leg adds to the INVITE.
#include <string>

#include "accounts/sip_account.h"
#include "gates/sip_gate.h"
#include "hal_exception.h"
#include "hal_net.h"
#include "hal_text.h"
#include "hal_trace.h"
#include "host_profile.h"
#include "service/sip_server.h"
#include "sip_call_session.h"
#include "sip_packet.h"
#include "sip_text.h"
#include "trunks/sip_trunk.h"
#include "trunks/sip_trunk_leg.h"

// Claims an idle leg for an outgoing call, starts a client session for it and dresses the INVITE
// that session sends. make_call_to fills profile_ under the leg lock, then creates the session
// from a copy with the lock free, publishes it in session_ and calls make_call, again without the
// lock. When no session comes up, the publishing is undone and the leg is sent through
// process_disconnect_event. call_session__prepare_invite takes the session's finished INVITE and
// adds headers chosen by the owner trunk and the account's gate.
#define LEG_LOG(...) HAL_LOG_IF(HAL_TRACE_GENERAL, get_log().log(get_log_tag(), __VA_ARGS__))
#define LEG_WARN(...) get_log().log_warning(get_log_tag(), __VA_ARGS__)

namespace {

// The Call-Info value of an intercom call, at most this long.
constexpr size_t CALL_INFO_MAX = 63;

}  // namespace

// HAL_OK says only that make_call returned true. HAL_ERR_BUSY is returned before anything in the
// leg has changed, so a call already under way keeps its contact and profile.
HAL_RESULT sip_call_session_t::make_call_to(const sip_registrar_contact_info_t& contact,
                                            const sip_profile_t& profile) {
  const std::string address = net_t::address_string(contact.address);
  LEG_LOG(u"calling to %S:%u...", address.c_str(), static_cast<unsigned>(contact.port));
  HAL_RESULT result = HAL_OK;
  try {
    // Filled as the last step under the lock, so session creation below works from a steady copy
    // while profile_ stays open to others.
    sip_profile_t call_profile;
    {
      critical_guard_t hold(get_lock(), "sip_call_session_t::make_call_to");
      // The test and the store of STATE_CALLING share one lock hold, so two callers of this method
      // cannot both find the leg idle.
      const uint32_t state = ip_trunk_get_trunk_state();
      if (state != STATE_IDLE) {
        LEG_WARN(u"Calling failed : Invalid state %s", HAL_GetTrunkStateText(static_cast<int32_t>(state)));
        return HAL_ERR_BUSY;
      }
      trunk_state_.store(STATE_CALLING, std::memory_order_release);
      remote_contact_ = contact;
      LEG_LOG(u"sending call %S to %S:%S:%u...", contact.over_nat != 0 ? "over nat" : "direct",
              sip_transport_type_name(contact.transport_type), address.c_str(), static_cast<unsigned>(contact.port));
      // The whole profile goes in first and the contact's address, port and transport are written
      // over it; the other order would lose them.
      profile_ = profile;
      webrtc = contact.transport_type == 3 || contact.transport_type == 4;
      profile_.address = contact.address.s_addr;
      profile_.port = contact.port;
      profile_.transport = static_cast<uint32_t>(contact.transport_type);
      if (account_ != nullptr && account_->get_point_type() == INNER_POINT) {
        // A phone registered here: the request goes to its contact.
        const std::string request_host =
            contact.port == 0 || contact.port == 5060 ? address : address + ":" + std::to_string(contact.port);
        // The port is left out when it is 0 or SIP's default: port 5060 gives the bare address,
        // port 5070 gives the address followed by ":5070".
        sip_profile_t::set_string(profile_.request_host, request_host.c_str());
        if (contact.over_nat != 0) {
          sip_profile_t::set_string(profile_.domain, net_t::address_string(in_addr{profile_.public_address}).c_str());
        } else {
          sip_profile_t::set_string(profile_.domain, net_t::address_string(in_addr{profile_.local_address}).c_str());
          profile_.clear_public_address();
        }
      }
      if (account_ != nullptr) local_payload_set().assign(account_->get_payload_set());
      remote_sdp.cleanup();
      local_sdp.cleanup();
      disconnect_side_ = SIDE_NONE;
      hold_direction_ = NOT_HELD;
      call_profile = profile_;
    }

    const PString call_id = GenerateCallId(this);
    // Each link of this chain may be null, and so may the result of the cast. Any of them leaves
    // session null and ends in the same failure path as a refused creation.
    sip_gate_t* gate = account_ != nullptr ? account_->get_gate() : nullptr;
    sip_server_t* server = gate != nullptr ? gate->get_server() : nullptr;
    SIPSessionManager* manager = server != nullptr ? server->get_call_manager() : nullptr;
    CallSession* session =
        manager != nullptr ? dynamic_cast<CallSession*>(manager->CreateClientSession(call_profile, static_cast<const char*>(call_id)))
                           : nullptr;
    if (session == nullptr) {
      LEG_LOG(u"creating call session failed");
    } else {
      LEG_LOG(u"starting call...");
      {
        critical_guard_t hold(get_lock(), "sip_call_session_t::make_call_to");
        // The member's own reference is taken before the pointer is published, and the old session
        // is released only once session_ no longer names it.
        session->AddRef();
        CallSession* old = session_;
        session_ = session;
        if (old != nullptr) old->Release();
        session->set_custom_headers(custom_headers_);
      }
      // The session takes its own lock and asks us for the offer: without
      // ours.
      if (!session->make_call(this)) {
        // The lock was free during make_call, so session_ may name another session by now. The
        // member's reference is taken back only if it is still ours; otherwise mine stays null and
        // nothing is released twice.
        CallSession* mine = nullptr;
        {
          critical_guard_t hold(get_lock(), "sip_call_session_t::make_call_to");
          if (session_ == session) {
            mine = session_;
            session_ = nullptr;
          }
        }
        session->DetachTrunk();
        session->Destroy(false);
        // Released last, so the reference taken back from session_ covers both calls above.
        if (mine != nullptr) mine->Release();
        session = nullptr;
      }
    }
    if (session == nullptr) {
      process_disconnect_event("make call error");
      result = HAL_ERR_CALL_NOT_PLACED;
    }
  } catch (const Exception& e) {
    get_log().log_error(get_log_tag(), u"Calling failed with exception : %s", e.text());
    Exception::Notify("sip_call_session",
                      "HAL_RESULT sip_call_session_t::make_call_to(const sip_registrar_contact_info_t&, const sip_profile_t&)",
                      e);
    result = HAL_ERR_CALL_EXCEPTION;
  }
  LEG_LOG(u"Calling result : %s", HAL_GetResultName(result));
  return result;
}

void sip_call_session_t::call_session__prepare_invite(CallSession&, SIPMessage& invite) {
  LEG_LOG(u"call session prepare invite...");
  if (owner_trunk_->is_intercom()) {
    SIPHeader existing;
    std::string value;
    if (invite.GetCallInfo(existing) && !existing.GetValue().IsEmpty()) {
      // A value already in the INVITE is kept and extended, not replaced.
      value = std::string(static_cast<const char*>(existing.GetValue())) + ";answer-after=0";
    } else {
      const sip_profile_t own = account_ != nullptr ? account_->get_profile() : sip_profile_t();
      value = own.domain != nullptr ? "<sip:" + std::string(own.domain) + ">;answer-after=0" : "answer-after=0";
    }
    // The limit counts bytes: the suffix ";answer-after=0" takes 15, so an existing value of 48
    // bytes just fills the 63.
    if (value.size() > CALL_INFO_MAX) value.resize(CALL_INFO_MAX);
    invite.SetCallInfo(SIPHeader(PString("Call-Info"), PString(value.c_str())));
  }
  sip_gate_t* gate = account_ != nullptr ? account_->get_gate() : nullptr;
  if (gate != nullptr && gate->is_exchange()) {
    const std::string& domain = gate->get_domain();
    invite.AddExtensionHeader("Quorva-xid", domain.empty() ? "default" : domain.c_str());
  }
  LEG_LOG(u"call session prepare invite : done");
}
