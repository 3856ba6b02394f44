// The stack's process-wide logs: the core log "ua" and the packet log "trn".
// Both start closed and write nothing until the owner opens them with
// create(folder, SIP_CORE_LOG_NAME) and create(folder, SIP_PACKET_LOG_NAME).
#pragma once

#include "hal_log.h"

inline constexpr const char* SIP_CORE_LOG_NAME = "ua";
inline constexpr const char* SIP_PACKET_LOG_NAME = "trn";

log_utf8_t& sip_core_log();
log_utf8_t& sip_packet_log();
