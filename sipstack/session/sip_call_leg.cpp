#include "sip_call_leg.h"

const char16_t* reinvite_response_name(int value) {
  switch (value) {
    case reinvite_response_wait_e:
      return u"reinvite_response_wait_e";
    case reinvite_response_ok_e:
      return u"reinvite_response_ok_e";
    case reinvite_response_not_accepted_e:
      return u"reinvite_response_not_accepted_e";
    default:
      return u"reinvite_response_error_e";
  }
}

namespace {
// Built at load, gone at unload.
sip_null_trunk_t g_null_trunk;
}  // namespace

sip_null_trunk_t& sip_null_trunk_t::instance() { return g_null_trunk; }
