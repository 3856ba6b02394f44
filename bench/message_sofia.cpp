// Sofia-SIP's receive and print path, as its UDP transport uses it: a
// message from the default SIP class, the datagram copied into the buffer the
// message hands out, committed as complete, extracted; printed back to one
// text with msg_as_string, which encodes every header from its parsed fields.
#include <sofia-sip/msg.h>
#include <sofia-sip/msg_addr.h>
#include <sofia-sip/sip.h>
#include <sofia-sip/sip_header.h>
#include <sofia-sip/su_alloc.h>

#include <cstring>

#include "message_peers.h"

namespace bench {
namespace {

msg_t* receive(const char* data, size_t length, std::string* error) {
  msg_t* msg = msg_create(sip_default_mclass(), 0);
  if (msg == nullptr) {
    if (error != nullptr) *error = "msg_create failed";
    return nullptr;
  }
  msg_iovec_t vectors[4];
  const issize_t count = msg_recv_iovec(msg, vectors, 4, length, 1);
  if (count < 0) {
    if (error != nullptr) *error = "msg_recv_iovec failed";
    msg_destroy(msg);
    return nullptr;
  }
  size_t offset = 0;
  for (issize_t i = 0; i < count && offset < length; ++i) {
    std::memcpy(vectors[i].mv_base, data + offset, vectors[i].mv_len);
    offset += vectors[i].mv_len;
  }
  msg_recv_commit(msg, length, 1);
  if (msg_extract(msg) <= 0 || msg_has_error(msg)) {
    if (error != nullptr) *error = "msg_extract did not give a complete message";
    msg_destroy(msg);
    return nullptr;
  }
  return msg;
}

void* parse(const char* data, size_t length) { return receive(data, length, nullptr); }

size_t print(void* message) {
  msg_t* msg = static_cast<msg_t*>(message);
  size_t length = 0;
  char* text = msg_as_string(msg_home(msg), msg, nullptr, 0, &length);
  su_free(msg_home(msg), text);
  return text != nullptr ? length : 0;
}

void release(void* message) { msg_destroy(static_cast<msg_t*>(message)); }

bool check(const std::string& bytes, std::string& printed, std::string& error) {
  msg_t* msg = receive(bytes.data(), bytes.size(), &error);
  if (msg == nullptr) return false;
  const sip_t* sip = sip_object(msg);
  bool ok = true;
  if (sip == nullptr || (sip->sip_request == nullptr && sip->sip_status == nullptr)) {
    error = "no start line";
    ok = false;
  } else if (sip->sip_error != nullptr) {
    // Headers the parser could not read land in the error list.
    error = "unparsed headers:";
    for (const sip_error_t* e = sip->sip_error; e != nullptr; e = e->er_next)
      error += std::string(" ") + (e->er_name != nullptr ? e->er_name : "?");
    ok = false;
  }
  if (ok) {
    size_t length = 0;
    char* text = msg_as_string(msg_home(msg), msg, nullptr, 0, &length);
    if (text == nullptr || length == 0) {
      error = "msg_as_string gave nothing";
      ok = false;
    } else {
      printed.assign(text, length);
    }
    su_free(msg_home(msg), text);
  }
  msg_destroy(msg);
  return ok;
}

}  // namespace

const message_library_t& sofia_library() {
  static const message_library_t library{"sofia", check, parse, print, release};
  return library;
}

}  // namespace bench
