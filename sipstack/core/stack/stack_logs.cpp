#include "stack_logs.h"

// Never destroyed: threads that end during static destruction may still log.
log_utf8_t& sip_core_log() {
  static log_utf8_t* log = new log_utf8_t;
  return *log;
}

log_utf8_t& sip_packet_log() {
  static log_utf8_t* log = new log_utf8_t;
  return *log;
}
