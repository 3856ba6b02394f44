// PJSIP's receive and print path: a pool from the caching pool per message
// (as its transport layer gives each received packet), the datagram copied
// into a NUL-terminated buffer from that pool, pjsip_parse_msg; printed with
// pjsip_msg_print into a buffer made once, as a transmit buffer is.
#include <pjlib.h>
#include <pjsip.h>

#include <cstring>
#include <vector>

#include "message_peers.h"

namespace bench {
namespace {

// Large enough for every message of the workloads (the big-body cases too).
constexpr size_t kPrintBuffer = 256 * 1024;

struct pjsip_state_t {
  pj_caching_pool pool_factory;
  pjsip_endpoint* endpoint = nullptr;
  std::vector<char> print_buffer = std::vector<char>(kPrintBuffer);
  bool ready = false;

  pjsip_state_t() {
    pj_log_set_level(0);
    if (pj_init() != PJ_SUCCESS) return;
    pj_caching_pool_init(&pool_factory, &pj_pool_factory_default_policy, 0);
    // The endpoint sets up the header parsers.
    ready = pjsip_endpt_create(&pool_factory.factory, "bench", &endpoint) == PJ_SUCCESS;
  }
};

pjsip_state_t& state() {
  static pjsip_state_t instance;
  return instance;
}

struct received_t {
  pj_pool_t* pool;
  pjsip_msg* msg;
};

received_t* receive(const char* data, size_t length, std::string* error) {
  pjsip_state_t& s = state();
  if (!s.ready) {
    if (error != nullptr) *error = "PJSIP did not initialise";
    return nullptr;
  }
  pj_pool_t* pool = pj_pool_create(&s.pool_factory.factory, "rx", PJSIP_POOL_RDATA_LEN, PJSIP_POOL_RDATA_INC,
                                   nullptr);
  if (pool == nullptr) {
    if (error != nullptr) *error = "pj_pool_create failed";
    return nullptr;
  }
  char* buffer = static_cast<char*>(pj_pool_alloc(pool, length + 1));
  std::memcpy(buffer, data, length);
  buffer[length] = '\0';
  pjsip_parser_err_report errors;
  pj_list_init(&errors);
  pjsip_msg* msg = pjsip_parse_msg(pool, buffer, length, &errors);
  if (msg == nullptr || (error != nullptr && !pj_list_empty(&errors))) {
    if (error != nullptr) {
      *error = msg == nullptr ? "pjsip_parse_msg failed" : "pjsip_parse_msg reported errors";
      for (pjsip_parser_err_report* e = errors.next; e != &errors; e = e->next)
        *error += " [" + std::string(e->hname.ptr, e->hname.slen) + " line " + std::to_string(e->line) + "]";
    }
    pj_pool_release(pool);
    return nullptr;
  }
  received_t* received = static_cast<received_t*>(pj_pool_alloc(pool, sizeof(received_t)));
  received->pool = pool;
  received->msg = msg;
  return received;
}

void* parse(const char* data, size_t length) { return receive(data, length, nullptr); }

size_t print(void* message) {
  pjsip_state_t& s = state();
  const pj_ssize_t length =
      pjsip_msg_print(static_cast<received_t*>(message)->msg, s.print_buffer.data(), s.print_buffer.size());
  return length > 0 ? static_cast<size_t>(length) : 0;
}

void release(void* message) { pj_pool_release(static_cast<received_t*>(message)->pool); }

bool check(const std::string& bytes, std::string& printed, std::string& error) {
  received_t* received = receive(bytes.data(), bytes.size(), &error);
  if (received == nullptr) return false;
  const size_t length = print(received);
  bool ok = length > 0;
  if (ok)
    printed.assign(state().print_buffer.data(), length);
  else
    error = "pjsip_msg_print gave nothing";
  release(received);
  return ok;
}

}  // namespace

const message_library_t& pjsip_library() {
  static const message_library_t library{"pjsip", check, parse, print, release};
  return library;
}

}  // namespace bench
