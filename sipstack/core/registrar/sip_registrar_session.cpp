/*
 * Holds one phone's registration: where its REGISTER came from, the contact it asked for and how
 * long that lasts. On a request, update checks it without touching state, then takes the source,
 * then the contacts, and lastly has the account send the 200. Expiry works from one start time per
 * session plus a duration per contact, which check_expired, write and read share. The session
 * tells the account to hold the transport it arrived on and to release it by the same stored
 * addresses, so those fields must not change while a hold stands. No lock is taken here.
 */
#include "sip_registrar_session.h"

#include <strings.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "hal_net.h"
#include "hal_text.h"
#include "hal_timer.h"
#include "hal_trace.h"
#include "hal_xml.h"
#include "sip_contact.h"
#include "sip_message.h"
#include "sip_via.h"
#include "stack_logs.h"

namespace {

constexpr const char16_t* kTag = u"reg-sess";

// INADDR_NONE has the same bits as the broadcast address, so that address counts as unset just
// like zero.
bool address_set(in_addr address) { return address.s_addr != 0 && address.s_addr != INADDR_NONE; }

std::string dotted(in_addr address) { return net_t::address_string(address); }

// "a.b.c.d:port".
std::string address_form(in_addr address, uint16_t port) {
  return dotted(address) + ":" + std::to_string(port);
}

// Leading decimal digits, saturating at limit; false without a digit.
bool parse_decimal(const char* text, uint64_t limit, uint64_t& value) {
  // Set before the first return, so a caller that ignores the result reads null or digitless text
  // as 0. Text after the digits is ignored.
  value = 0;
  if (text == nullptr) return false;
  const char* p = text;
  while (*p == ' ' || *p == '\t') ++p;
  if (*p < '0' || *p > '9') return false;
  for (; *p >= '0' && *p <= '9'; ++p) {
    // With limit 65536, "700000" reaches 70000 at its fifth digit and is cut to 65536; the sixth
    // digit is then passed over and the result stays at the limit.
    if (value < limit) value = value * 10 + static_cast<uint64_t>(*p - '0');
    if (value > limit) value = limit;
  }
  return true;
}

// Unlike parse_decimal, a failure leaves value untouched, so read keeps the start time set by the
// constructor when the record's text holds no number. The magnitude is capped at INT64_MAX, which
// keeps the negation in range.
bool parse_int64(const char* text, int64_t& value) {
  if (text == nullptr) return false;
  while (*text == ' ' || *text == '\t') ++text;
  const bool negative = *text == '-';
  if (negative) ++text;
  uint64_t magnitude = 0;
  if (!parse_decimal(text, static_cast<uint64_t>(INT64_MAX), magnitude)) return false;
  value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

// A copy of at most limit bytes, cut before an incomplete UTF-8 sequence.
char* bounded_copy(const char* text, size_t limit) {
  size_t length = strlen(text);
  if (length > limit) {
    // text[length] is the first byte left out. While it is a continuation byte the cut would split
    // a character, so it moves back to the lead byte: with limit 5, four letters and a two-byte
    // character give just the four letters.
    length = limit;
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
  }
  std::string copy(text, length);
  return hal_strdup(copy.c_str());
}

// The display name without its double quotes, bounded; null when empty.
char* display_name_copy(const char* text) {
  // Quotes are dropped wherever they stand, so a name made of nothing but quotes also gives null.
  // The result is a heap copy that its holder frees with hal_free_text.
  std::string name;
  for (const char* p = text; p != nullptr && *p != '\0'; ++p)
    if (*p != '"') name.push_back(*p);
  if (name.empty()) return nullptr;
  return bounded_copy(name.c_str(), SIP_REGISTRAR_MAX_DISPLAY_NAME);
}

}  // namespace

// seconds is -1 both for a missing header (true) and for a malformed one (false), so the caller
// must look at the result to tell them apart. "3600", " 3600 " and "3600;x=y" are accepted; "-1",
// "3600 x" and an empty value are not.
bool sip_registrar_expires_header(const SIPMessage& request, int32_t& seconds) {
  seconds = -1;
  Expires header;
  if (!request.GetExpires(header)) return true;
  const std::string& value = header.GetValue().str();
  size_t at = 0;
  while (at < value.size() && (value[at] == ' ' || value[at] == '\t')) ++at;
  const size_t digits = at;
  uint64_t number = 0;
  // The number stops growing once it reaches the maximum, but the loop still consumes the
  // remaining digits, so the check after it sees what really follows the number.
  for (; at < value.size() && value[at] >= '0' && value[at] <= '9'; ++at)
    if (number < SIP_REGISTRAR_MAX_CONTACT_EXPIRES) number = number * 10 + static_cast<uint64_t>(value[at] - '0');
  if (at == digits) return false;
  while (at < value.size() && (value[at] == ' ' || value[at] == '\t')) ++at;
  if (at != value.size() && value[at] != ';') return false;
  seconds = static_cast<int32_t>(number < SIP_REGISTRAR_MAX_CONTACT_EXPIRES ? number
                                                                            : SIP_REGISTRAR_MAX_CONTACT_EXPIRES);
  return true;
}

// The account must outlive the session, because the destructor still calls it to release a held
// transport.
sip_registrar_session_t::sip_registrar_session_t(sip_registrar_session_owner_t* account)
    : account_(account), start_time_(hal_time_seconds()) {}

sip_registrar_session_t::~sip_registrar_session_t() {
  // Must come before the Call-ID is freed, since the release logs it.
  release_transport();
  clear_contacts();
  hal_free_text(call_id_);
}

// The Call-ID is null until the first request or record has been taken; log calls and the record
// writer use this to avoid a null text.
const char* sip_registrar_session_t::log_id() const { return call_id_ != nullptr ? call_id_ : ""; }

void sip_registrar_session_t::clear_contacts() {
  // The display names are owned by the entries and must be freed by hand before the entries are
  // dropped.
  for (int32_t i = 0; i < contacts_.count; ++i) hal_free_text(contacts_[i].display_name);
  contacts_.set_size(0);
}

// Relies on take_source having stored the Via, the remote address and the transport of this
// request. On true, the caller owns contact.display_name; on false it has already been freed.
// expires_parameter stays -1 when the contact has no such parameter, which differs from an
// explicit 0.
bool sip_registrar_session_t::parse_contact(const ContactURI& entry, sip_registrar_contact_t& contact,
                                            int32_t& expires_parameter) const {
  contact = {};
  contact.display_name = display_name_copy(entry.GetDisplayName());

  // Clamped, never wrapped: a large value must not turn into a short or
  // zero registration.
  expires_parameter = -1;
  PString value;
  if (entry.GetParameter("expires", value)) {
    uint64_t number = 0;
    parse_decimal(value, SIP_REGISTRAR_MAX_CONTACT_EXPIRES, number);
    expires_parameter = static_cast<int32_t>(number);
  }

  const SIPURI& uri = entry.GetURI();
  PString transport;
  // A contact without a transport parameter counts as UDP.
  contact.transport_type = uri.GetParameter("transport", transport) ? sip_transport_type_from_text(transport)
                                                                    : SIP_TRANSPORT_UDP;
  if (uri.GetHost().IsEmpty()) {
    hal_free_text(contact.display_name);
    contact.display_name = nullptr;
    return false;
  }
  // Numeric hosts only: a name from the network is never looked up.
  contact.address = net_parse(uri.GetHost());
  uint64_t port = 0;
  // The limit is one above the highest port, so an oversized number still fails the range test:
  // "99999" saturates to 65536, becomes 0 and ends up as 5060.
  if (!parse_decimal(uri.GetPort(), 65536, port) || port > 65535) port = 0;
  contact.port = port != 0 ? static_cast<uint16_t>(port) : 5060;

  // A WebSocket client is reached only on its connection, never at its
  // Contact (whose host is often made up).
  const bool websocket = transport_type_ == SIP_TRANSPORT_WS || transport_type_ == SIP_TRANSPORT_WSS;
  // A Via that differs from the packet's source points to address translation on the way. If the
  // Contact repeats exactly that Via address and port, it is the phone's inside address and cannot
  // be reached from here. For a Via port of 5060 and a source port of 40000, a Contact on 5060 is
  // replaced by the source with port 40000, while one on port 5070 is kept.
  const bool via_differs = via_address_.s_addr != remote_address_.s_addr;
  if (websocket || !address_set(contact.address) ||
      (via_differs && contact.address.s_addr == via_address_.s_addr && contact.port == via_port_)) {
    // Transport, address and port are replaced together, so the contact describes the one path the
    // REGISTER arrived on rather than a mix of two.
    contact.transport_type = transport_type_;
    contact.address = remote_address_;
    contact.port = remote_port_;
  }
  return true;
}

// False means the request was refused and nothing changed. True covers two outcomes: the request
// was taken and answered, or it was old, in which case nothing changed and no answer was sent.
bool sip_registrar_session_t::update(const SIPMessage& request, bool over_nat) {
  // Everything that can refuse the request is checked before any state
  // changes: an old, reordered REGISTER must leave a live binding and its
  // transport hold alone.
  const Via* via = nullptr;
  switch (check_request(request, via)) {
    case request_check_t::refused:
      return false;
    case request_check_t::old:
      return true;
    case request_check_t::taken:
      break;
  }
  // The source goes first because parse_contact compares each contact with the Via and remote
  // address stored here.
  take_source(request, *via, over_nat);
  take_contacts(request);
  sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"%S : %d contacts added...", call_id_,
                       static_cast<int>(contacts_.count));
  // Called once the new contacts are in place, also when the list is now empty because the phone
  // asked for zero seconds.
  account_->send_ok(*this, request);
  return true;
}

sip_registrar_session_t::request_check_t sip_registrar_session_t::check_request(const SIPMessage& request,
                                                                                const Via*& via) const {
  if (!request.HasCallId()) {
    sip_core_log().log_warning_limited(kTag, u"%S : failed : request has no Call-Id header", log_id());
    return request_check_t::refused;
  }
  const PString call_id = request.GetCallId();
  if (static_cast<size_t>(call_id.GetLength()) > SIP_REGISTRAR_MAX_CALL_ID) {
    sip_core_log().log_warning_limited(kTag, u"%S : failed : Call-Id longer than %u bytes", log_id(),
                               static_cast<unsigned>(SIP_REGISTRAR_MAX_CALL_ID));
    return request_check_t::refused;
  }
  // A new session has no Call-ID of its own yet, so its log lines borrow the request's. The local
  // copy must therefore live until the end of the method.
  const char* id = call_id_ != nullptr ? call_id_ : static_cast<const char*>(call_id);

  const bool has_cseq = request.HasCSeq();
  const int cseq_number = has_cseq ? static_cast<int>(request.GetCSeqNumber()) : -1;
  const PString method = request.GetCSeqMethod();
  sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"%S : processing request CSeq:%d %S Call-Id:%S...", id,
                       cseq_number, static_cast<const char*>(method), static_cast<const char*>(call_id));
  if (!has_cseq || method.IsEmpty()) {
    sip_core_log().log_warning_limited(kTag, u"%S : failed : request has no CSeq header", id);
    return request_check_t::refused;
  }
  const uint32_t cseq = request.GetCSeqNumber();
  // A lower number is a late or reordered request. An equal one passes, so a retransmission is
  // processed and answered again: with 7 stored, 6 is old while 7 and 8 are taken. A new session
  // has nothing to compare with and skips the test.
  if (call_id_ != nullptr && cseq < cseq_) {
    sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"%S : packet with CSeq:%d olfder than current CSeq:%d", id,
                         static_cast<int>(cseq), static_cast<int>(cseq_));
    return request_check_t::old;
  }
  // via is set only after the other checks, so it is non-null exactly when the result is taken;
  // update dereferences it in that case alone.
  via = request.GetViaAt(0);
  if (via == nullptr) {
    sip_core_log().log_warning_limited(kTag, u"%S : failed : request has no Via headers", id);
    return request_check_t::refused;
  }
  return request_check_t::taken;
}

void sip_registrar_session_t::take_source(const SIPMessage& request, const Via& via, bool over_nat) {
  over_nat_ = over_nat;
  // The Call-ID is fixed by the first request; a later one does not change it.
  if (call_id_ == nullptr) call_id_ = hal_strdup(request.GetCallId());
  // The release names the old transport by the stored addresses, so it must run before they are
  // overwritten below.
  release_transport();

  cseq_ = request.GetCSeqNumber();
  remote_address_ = request.GetRemoteAddress();
  remote_port_ = request.GetRemotePort();
  interface_address_ = request.GetLocalAddress();
  interface_port_ = request.GetLocalPort();
  transport_type_ = static_cast<sip_transport_type_t>(request.GetTransportType());

  via_address_ = net_parse(via.GetHost());
  via_port_ = via.GetPort();
  via_transport_type_ = sip_transport_type_from_text(static_cast<const char*>(via.GetTransport()));

  // Restarts the clock for the whole session: contact expiries are durations counted from this
  // moment.
  start_time_ = hal_time_seconds();
  // Follows the new addresses because a later release will use them to find this hold.
  capture_transport(request);
}

void sip_registrar_session_t::take_contacts(const SIPMessage& request) {
  // Each accepted REGISTER replaces the contact list as a whole; nothing from the previous one is
  // merged in.
  clear_contacts();
  // The registrar refused a malformed Expires before the session saw it.
  if (!sip_registrar_expires_header(request, expires_)) expires_ = -1;

  sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"%S : set contacts...", call_id_);
  bool walk_done = false;
  for (PINDEX line_index = 0; !walk_done && line_index < request.GetContactLineCount(); ++line_index) {
    Contact line;
    if (!request.GetContactLine(line, line_index)) continue;
    sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"%S : contact[%d] %S...", call_id_,
                         static_cast<int>(line_index), static_cast<const char*>(line.GetValue()));
    for (PINDEX entry_index = 0; !walk_done && entry_index < line.GetEntryCount(); ++entry_index) {
      const PString entry_text = line.GetEntry(entry_index);
      sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"%S : add contact URI[%d] %S...", call_id_,
                           static_cast<int>(entry_index), static_cast<const char*>(entry_text));
      ContactURI entry;
      if (!line.GetURI(entry, entry_index)) continue;
      // Entries with another scheme are passed over, so a "tel" entry ahead of a "sip" one does
      // not end the search.
      if (strcasecmp(entry.GetURI().GetScheme(), "sip") != 0) continue;
      // Set before parsing, so the first "sip" entry ends the walk even if it turns out to be
      // unusable. Of two "sip" contacts, just the first is registered.
      walk_done = true;

      sip_registrar_contact_t contact;
      int32_t expires_parameter = -1;
      if (!parse_contact(entry, contact, expires_parameter)) break;
      contact.expires = contact_expires(expires_parameter);
      // Still needed after parse_contact, which may have copied a remote port of 0 into the
      // contact.
      if (contact.port == 0) contact.port = 5060;
      sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"%S : add contact[%d,%d] %S %S:%u exp:%u", call_id_,
                           static_cast<int>(line_index), static_cast<int>(entry_index),
                           sip_transport_type_name(contact.transport_type), dotted(contact.address).c_str(),
                           static_cast<unsigned>(contact.port), static_cast<unsigned>(contact.expires));
      // Zero seconds removes the registration, so the contact is not stored and its name is freed
      // here. Otherwise append passes ownership of the name to the list.
      if (contact.expires == 0)
        hal_free_text(contact.display_name);
      else
        contacts_.append(contact);
    }
  }
}

// The contact's own parameter wins over the header, and the default applies when both are missing.
// Parameter 60 with header 3600 gives 60; -1 with 3600 gives 3600. Zero is a real value, hence the
// tests for >= 0.
uint32_t sip_registrar_session_t::contact_expires(int32_t expires_parameter) const {
  if (expires_parameter >= 0) return static_cast<uint32_t>(expires_parameter);
  if (expires_ >= 0) return static_cast<uint32_t>(expires_);
  return SIP_REGISTRAR_DEFAULT_EXPIRES;
}

// True while at least one contact remains; false tells the caller that the session is empty.
bool sip_registrar_session_t::check_expired(int64_t now) {
  const int64_t elapsed = now - start_time_;
  // Walks backwards because remove shifts the later entries down, which would make a forward walk
  // skip one.
  for (int32_t i = contacts_.count - 1; i >= 0; --i) {
    const sip_registrar_contact_t& contact = contacts_[i];
    const std::string address = dotted(contact.address);
    const int64_t expires = contact.expires;
    bool expired = false;
    // Zero comes from mark_ended or from a record, and drops the contact at once, without the
    // grace time.
    if (expires == 0) {
      sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"contact %S:%u set expires by zero", address.c_str(),
                           static_cast<unsigned>(contact.port));
      // With 60 seconds granted, a contact is kept up to 59 elapsed. From 60 it is kept and logged
      // as overtime for the length of the grace, and it is removed when the overtime reaches
      // SIP_REGISTRAR_EXPIRY_GRACE.
      expired = true;
    } else if (elapsed < expires) {
    } else if (elapsed - expires < SIP_REGISTRAR_EXPIRY_GRACE) {
      sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"contact %S:%u add expires %u overtime", address.c_str(),
                           static_cast<unsigned>(contact.port), static_cast<unsigned>(elapsed - expires));
    } else {
      sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"contact %S:%u set expires by timer", address.c_str(),
                           static_cast<unsigned>(contact.port));
      expired = true;
    }
    if (expired) {
      sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"%S : contact %S:%u expired", log_id(), address.c_str(),
                           static_cast<unsigned>(contact.port));
      // contact refers to the slot in the array, so the name must be freed before remove gives
      // that slot up.
      hal_free_text(contact.display_name);
      contacts_.remove(i);
    }
  }
  return contacts_.count > 0;
}

// Appends without clearing out, so one array can gather several sessions. The result counts this
// session's contacts, not the size of out, and expires is the granted duration, not the time left.
int sip_registrar_session_t::get_contacts(array_t<sip_registrar_contact_info_t>& out) const {
  for (int32_t i = 0; i < contacts_.count; ++i) {
    const sip_registrar_contact_t& contact = contacts_[i];
    sip_registrar_contact_info_t info{};
    info.transport_type = contact.transport_type;
    info.address = contact.address;
    info.port = contact.port;
    info.expires = contact.expires;
    info.over_nat = over_nat_ ? 1 : 0;
    out.append(info);
  }
  return contacts_.count;
}

// Address, port and transport must all match. A match fills in over_nat and leaves the other
// fields alone; without a match info is unchanged.
bool sip_registrar_session_t::has_contact(sip_registrar_contact_info_t& info) const {
  for (int32_t i = 0; i < contacts_.count; ++i) {
    const sip_registrar_contact_t& contact = contacts_[i];
    if (contact.address.s_addr == info.address.s_addr && contact.port == info.port &&
        contact.transport_type == info.transport_type) {
      info.over_nat = over_nat_ ? 1 : 0;
      return true;
    }
  }
  return false;
}

// The connection is recognised by its transport type and remote end; the local address and port
// take no part.
bool sip_registrar_session_t::matches_connection(sip_transport_type_t type, in_addr, uint16_t,
                                                 in_addr remote_address, uint16_t remote_port) const {
  return transport_type_ == type && remote_address_.s_addr == remote_address.s_addr && remote_port_ == remote_port;
}

// Gives the Call-ID, a line break and a SIP address for the first contact, or an empty text when
// there is none. The result is the length in UTF-16 units without the terminator. A buffer that is
// null or has no capacity is left alone.
size_t sip_registrar_session_t::contacts_text(char16_t* buffer, size_t capacity) const {
  if (buffer == nullptr || capacity == 0) return 0;
  std::string text;
  if (contacts_.count > 0) {
    const sip_registrar_contact_t& contact = contacts_[0];
    // Over UDP the phone is addressed at its contact; over other transports the remote end of the
    // connection is shown instead.
    const bool udp = contact.transport_type == SIP_TRANSPORT_UDP;
    const in_addr address = udp ? contact.address : remote_address_;
    const uint16_t port = udp ? contact.port : remote_port_;
    text = log_id();
    text += "\r\nsip:";
    text += account_->get_session_user();
    text += "@";
    text += dotted(address);
    if (port != 0 && port != 5060) text += ":" + std::to_string(port);
  }
  std::u16string wide = hal_utf8_to_utf16(text);
  size_t length = wide.size();
  if (length > SIP_REGISTRAR_MAX_CONTACT_TEXT) length = SIP_REGISTRAR_MAX_CONTACT_TEXT;
  // Keeps one unit free for the terminating zero.
  if (length > capacity - 1) length = capacity - 1;
  // Never leave half a surrogate pair at the cut.
  if (length > 0 && length < wide.size() && wide[length - 1] >= 0xD800 && wide[length - 1] <= 0xDBFF) --length;
  memcpy(buffer, wide.data(), length * sizeof(char16_t));
  buffer[length] = 0;
  return length;
}

// The contacts stay in the list with zero expiry, so a record written afterwards still names them,
// now as ended, and the next check_expired drops them whatever the time.
void sip_registrar_session_t::mark_ended() {
  expires_ = 0;
  for (int32_t i = 0; i < contacts_.count; ++i) contacts_[i].expires = 0;
}

void sip_registrar_session_t::capture_transport(const SIPMessage& request) {
  transport_held_ = true;
  account_->capture_session_transport(request);
}

// Used after reading a record, when there is no request to take the transport from and the stored
// addresses must identify it.
void sip_registrar_session_t::capture_transport_by_address() {
  transport_held_ = true;
  account_->capture_session_transport_by_address(interface_address_, interface_port_, remote_address_,
                                                 remote_port_, transport_type_);
}

void sip_registrar_session_t::release_transport() {
  // Makes repeated calls harmless: the destructor and take_source both call this without knowing
  // whether a hold exists.
  if (!transport_held_) return;
  const std::string interface_text = dotted(interface_address_);
  // s_addr is in network byte order, so its bytes in memory are the dotted numbers from left to
  // right on any host.
  const uint8_t* r = reinterpret_cast<const uint8_t*>(&remote_address_.s_addr);
  // The account is given both ends of the transport, so each needs an address and a port; a remote
  // port of 0, for instance, leads to the warning instead.
  if (address_set(interface_address_) && address_set(remote_address_) && interface_port_ != 0 &&
      remote_port_ != 0) {
    account_->release_session_transport_by_address(interface_address_, interface_port_, remote_address_,
                                                   remote_port_, transport_type_);
    transport_held_ = false;
    sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"%S : transport released -- iface:%S:%u r_addr:%u.%u.%u.%u:%u",
                         log_id(), interface_text.c_str(), static_cast<unsigned>(interface_port_),
                         static_cast<unsigned>(r[0]), static_cast<unsigned>(r[1]), static_cast<unsigned>(r[2]),
                         static_cast<unsigned>(r[3]), static_cast<unsigned>(remote_port_));
  } else {
    sip_core_log().log_warning(kTag, u"%S : releasing empty transport iface:%S:%u r_addr:%2u.%2u.%2u.%2u:%u",
                               log_id(), interface_text.c_str(), static_cast<unsigned>(interface_port_),
                               static_cast<unsigned>(r[0]), static_cast<unsigned>(r[1]),
                               static_cast<unsigned>(r[2]), static_cast<unsigned>(r[3]),
                               static_cast<unsigned>(remote_port_));
  }
}

void sip_registrar_session_t::write(xml_writer_t& writer) const {
  // The writer escapes every text, and the Call-ID and display names are
  // bounded when taken, so no value from the network can break a record.
  writer.node("sess");
  // The attribute names and address forms must stay in step with read, which rejects a record
  // lacking "recv", "iface", "via", "starttime" or "cseq".
  writer.attr("cid", log_id());
  writer.attr("acc", account_->get_session_user());
  writer.attr("recv", address_form(remote_address_, remote_port_).c_str());
  writer.attr("iface", address_form(interface_address_, interface_port_).c_str());
  writer.attr("via", address_form(via_address_, via_port_).c_str());
  writer.attr("onat", over_nat_ ? "true" : "false");
  writer.attr("cseq", std::to_string(cseq_).c_str());
  // The nonce belongs to the account and is looked up by Call-ID; when the account has none, the
  // attribute is left out.
  const char* nonce = call_id_ != nullptr ? account_->get_session_nonce(call_id_) : nullptr;
  if (nonce != nullptr) writer.attr("nonce", nonce);
  // The start is absolute and the contact expiries are durations, so a reader can work out the
  // time left however long the record was stored.
  writer.attr("starttime", std::to_string(start_time_).c_str());
  for (int32_t i = 0; i < contacts_.count; ++i) {
    const sip_registrar_contact_t& contact = contacts_[i];
    writer.node("cont");
    writer.attr("addr", address_form(contact.address, contact.port).c_str());
    writer.attr("type", sip_transport_type_name(contact.transport_type));
    writer.attr("expires", std::to_string(contact.expires).c_str());
    if (contact.display_name != nullptr && contact.display_name[0] != '\0')
      writer.attr("dn", contact.display_name);
    writer.end();
  }
  writer.end();
}

bool sip_registrar_session_t::read_contact(xml_reader_t& reader, uint32_t& expires) {
  sip_registrar_contact_t contact{};
  uint16_t port = 0;
  net_parse(reader.get_attribute_utf8("addr"), &contact.address, &port);
  contact.port = port;
  contact.transport_type = sip_transport_type_from_text(reader.get_attribute_utf8("type"));
  uint64_t number = 0;
  // The cap at UINT32_MAX keeps the cast below exact; a missing attribute gives 0.
  parse_decimal(reader.get_attribute_utf8("expires"), UINT32_MAX, number);
  contact.expires = static_cast<uint32_t>(number);
  const char* display_name = reader.get_attribute_utf8("dn");
  // Goes through the same quote removal and length limit as a name from a request, so a record
  // cannot bring in a longer one.
  contact.display_name = display_name != nullptr ? display_name_copy(display_name) : nullptr;
  // Appended whatever its expiry, even 0; read judges the session afterwards by the longest one.
  contacts_.append(contact);
  expires = contact.expires;
  return true;
}

// False means the record is malformed, has run out or holds no contact. Fields may already be
// partly filled by then, but no transport has been captured.
bool sip_registrar_session_t::read(xml_reader_t& reader, int64_t now) {
  clear_contacts();
  const char* cid = reader.get_attribute_utf8("cid");
  // A Call-ID the session already has is kept, and a record without one is not refused here.
  if (cid != nullptr && cid[0] != '\0' && call_id_ == nullptr) {
    if (strlen(cid) > SIP_REGISTRAR_MAX_CALL_ID) {
      sip_core_log().log_warning(kTag, u"read : record has a Call-Id longer than %u bytes",
                                 static_cast<unsigned>(SIP_REGISTRAR_MAX_CALL_ID));
      return false;
    }
    call_id_ = hal_strdup(cid);
  }

  struct required_t {
    const char* name;
    const char16_t* message;
  };
  static const required_t required[] = {
      {"recv", u"read : record has no 'recv' attribute"},
      {"iface", u"read : record has no 'iface' attribute"},
      {"via", u"read : record has no 'via' attribute"},
      {"starttime", u"read : record has no 'starttime' attribute"},
      {"cseq", u"read : record has no 'cseq' attribute"},
  };
  for (const required_t& attribute : required) {
    // "onat" is optional and so is not in the table; it is read just before "cseq", and its
    // absence means false.
    if (strcmp(attribute.name, "cseq") == 0) {
      const char* onat = reader.get_attribute_utf8("onat");
      over_nat_ = onat != nullptr && strcasecmp(onat, "true") == 0;
    }
    const char* value = reader.get_attribute_utf8(attribute.name);
    if (value == nullptr || value[0] == '\0') {
      sip_core_log().trace(HAL_TRACE_GENERAL, kTag, attribute.message);
      return false;
    }
    if (strcmp(attribute.name, "recv") == 0) {
      net_parse(value, &remote_address_, &remote_port_);
    } else if (strcmp(attribute.name, "iface") == 0) {
      net_parse(value, &interface_address_, &interface_port_);
    } else if (strcmp(attribute.name, "via") == 0) {
      net_parse(value, &via_address_, &via_port_);
    } else if (strcmp(attribute.name, "starttime") == 0) {
      parse_int64(value, start_time_);
    } else {
      uint64_t number = 0;
      parse_decimal(value, UINT32_MAX, number);
      cseq_ = static_cast<uint32_t>(number);
    }
  }

  // The session lasts as long as its longest contact, so expiries of 60 and 300 seconds are judged
  // as 300.
  uint32_t largest = 0;
  // An empty "sess" element is followed by its made-up end.
  while (reader.read()) {
    // Leaves the reader on the end of this "sess", while the refusals above return with it still
    // on the start element.
    if (reader.is_end_element("sess")) break;
    if (reader.is_start_element("cont")) {
      uint32_t expires = 0;
      read_contact(reader, expires);
      if (expires > largest) largest = expires;
    }
  }

  // Negative once the time has run out: a start of 1000, 60 seconds granted and a present time of
  // 1065 give -5.
  const int64_t remaining = start_time_ + static_cast<int64_t>(largest) - now;
  sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"read : record read expires %I64d contact count %d", remaining,
                       static_cast<int>(contacts_.count));
  // The same edge as in check_expired: a record is kept while its overtime is below the grace and
  // refused when it reaches it.
  if (remaining < -(SIP_REGISTRAR_EXPIRY_GRACE - 1) || contacts_.count == 0) return false;
  // Comes last, so the hold is taken only for a record that is accepted and with all addresses
  // read.
  capture_transport_by_address();
  return true;
}
