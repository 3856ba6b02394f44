// One registration of one phone at one registrar account: the Call-ID it
// registers under, the last CSeq taken, where the REGISTER came from, what
// its top Via claimed, the expiry asked for and the contacts registered.
// The session keeps a stream connection held while the phone is registered
// and writes and reads itself as a "sess" element of the registrar's
// records.
//
// Every call is made with the owning account's lock held.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "arraytemplate"
#include "hal_memory.h"
#include "sip_packet.h"
#include "sip_registrar_interfaces.h"

class ContactURI;
class SIPMessage;
class Via;
class xml_reader_t;
class xml_writer_t;

// Longest Call-ID a session takes (bytes); the stored records are read
// back with this bound.
inline constexpr size_t SIP_REGISTRAR_MAX_CALL_ID = 255;
// Longest display name kept (bytes, cut on a character boundary).
inline constexpr size_t SIP_REGISTRAR_MAX_DISPLAY_NAME = 127;
// Characters of a contact text, without its terminating NUL.
inline constexpr size_t SIP_REGISTRAR_MAX_CONTACT_TEXT = 255;
// Seconds a contact outlives its expiry.
inline constexpr int64_t SIP_REGISTRAR_EXPIRY_GRACE = 10;
// Expiry of a contact when the REGISTER gives none.
inline constexpr uint32_t SIP_REGISTRAR_DEFAULT_EXPIRES = 3600;
// Largest "expires" parameter taken; larger values are clamped.
inline constexpr uint32_t SIP_REGISTRAR_MAX_CONTACT_EXPIRES = 65535;

class sip_registrar_session_t;

// The request's Expires header as the registrar takes it: true and -1 when
// there is none; true and the number, clamped like the "expires"
// parameter, when the value is digits (blanks around them and parameters
// after them allowed); false
// for anything else ("-1", "abc", empty), which the registrar refuses.
bool sip_registrar_expires_header(const SIPMessage& request, int32_t& seconds);

// What a session needs from its account: the account implements it and
// reaches the stack through its registrar.
class sip_registrar_session_owner_t {
 public:
  virtual ~sip_registrar_session_owner_t() = default;
  // The account's user name (UTF-8), never null.
  virtual const char* get_session_user() const = 0;
  // The nonce the account holds for this Call-ID, or null.
  virtual const char* get_session_nonce(const char* call_id) const = 0;
  // The 200 to a REGISTER the session has taken.
  virtual void send_ok(sip_registrar_session_t& session, const SIPMessage& request) = 0;
  virtual void capture_session_transport(const SIPMessage& request) = 0;
  virtual void capture_session_transport_by_address(in_addr local_address, uint16_t local_port,
                                                    in_addr remote_address, uint16_t remote_port,
                                                    sip_transport_type_t type) = 0;
  virtual void release_session_transport_by_address(in_addr local_address, uint16_t local_port,
                                                    in_addr remote_address, uint16_t remote_port,
                                                    sip_transport_type_t type) = 0;
};

// One registered contact.
struct sip_registrar_contact_t {
  char* display_name;     // UTF-8, owned (RC_Malloc'd), null when none
  int32_t transport_type; // sip_transport_type_t
  in_addr address;
  uint16_t port;
  uint32_t expires;       // seconds from the session's start time; 0: ended
};

class sip_registrar_session_t {
 public:
  static void* operator new(size_t size) { return RC_Malloc(size, __FILE__, __LINE__, RC_ALLOC_OBJECT); }
  static void operator delete(void* ptr) { RC_Free(ptr, RC_FREE_OBJECT); }

  // Starts now (hal_time_seconds) with an expiry of 3600 and no contacts.
  explicit sip_registrar_session_t(sip_registrar_session_owner_t* account);
  // Releases the transport held.
  ~sip_registrar_session_t();
  sip_registrar_session_t(const sip_registrar_session_t&) = delete;
  sip_registrar_session_t& operator=(const sip_registrar_session_t&) = delete;

  // Takes a REGISTER that passed the account's checks and sends its 200
  // through the account. True also for an old CSeq, which is ignored
  // without touching the session; false (nothing sent) for a request
  // without Call-ID, CSeq or Via, or with a Call-ID above the bound.
  bool update(const SIPMessage& request, bool over_nat);
  // Drops the contacts past their expiry and grace; true while one remains.
  bool check_expired(int64_t now);
  // Appends one entry per contact; the number of contacts.
  int get_contacts(array_t<sip_registrar_contact_info_t>& out) const;
  // A contact with the info's address, port and transport type; the info's
  // over-NAT flag is then set from the session.
  bool has_contact(sip_registrar_contact_info_t& info) const;
  // The transport type and remote end match (the local end is not compared).
  bool matches_connection(sip_transport_type_t type, in_addr local_address, uint16_t local_port,
                          in_addr remote_address, uint16_t remote_port) const;
  // Call-ID, CR LF, "sip:user@address[:port]" of the first contact; empty
  // without contacts; at most 255 characters and cut to the capacity.
  // Returns the length written (the buffer is always terminated when the
  // capacity is not 0).
  size_t contacts_text(char16_t* buffer, size_t capacity) const;
  // Every expiry becomes 0, so that a record written afterwards says the
  // registration is over.
  void mark_ended();
  void capture_transport(const SIPMessage& request);
  void capture_transport_by_address();
  void release_transport();
  // The "sess" element of the record.
  void write(xml_writer_t& writer) const;
  // Reads the "sess" element the reader stands on, up to its end. True
  // when it is complete and its registration has not passed its grace;
  // the transport is then held again.
  bool read(xml_reader_t& reader, int64_t now);

  sip_registrar_session_owner_t* get_account() const { return account_; }
  const char* get_call_id() const { return call_id_; }
  uint32_t get_cseq() const { return cseq_; }
  sip_transport_type_t get_via_transport_type() const { return via_transport_type_; }
  in_addr get_via_address() const { return via_address_; }
  uint16_t get_via_port() const { return via_port_; }
  bool is_transport_held() const { return transport_held_; }
  sip_transport_type_t get_transport_type() const { return transport_type_; }
  in_addr get_remote_address() const { return remote_address_; }
  uint16_t get_remote_port() const { return remote_port_; }
  in_addr get_interface_address() const { return interface_address_; }
  uint16_t get_interface_port() const { return interface_port_; }
  bool is_over_nat() const { return over_nat_; }
  int32_t get_expires() const { return expires_; }
  int64_t get_start_time() const { return start_time_; }
  int32_t get_contact_count() const { return contacts_.count; }
  const sip_registrar_contact_t& get_contact(int32_t index) const { return contacts_[index]; }

 private:
  // The Call-ID for log lines ("" before the first one).
  const char* log_id() const;
  void clear_contacts();

  // The steps of update, in their order.
  enum class request_check_t { refused, old, taken };
  // Call-ID, its bound, CSeq, the old CSeq and Via, before anything changes;
  // via is the top Via when taken.
  request_check_t check_request(const SIPMessage& request, const Via*& via) const;
  // Where the request came from, its CSeq and top Via; holds its transport.
  void take_source(const SIPMessage& request, const Via& via, bool over_nat);
  // The Expires header and the first SIP contact in place of the old ones.
  void take_contacts(const SIPMessage& request);
  // The contact's own parameter, else the Expires header, else the default.
  uint32_t contact_expires(int32_t expires_parameter) const;
  // One Contact entry; false when it yields no contact.
  bool parse_contact(const ContactURI& entry, sip_registrar_contact_t& contact, int32_t& expires_parameter) const;
  bool read_contact(xml_reader_t& reader, uint32_t& expires);

  sip_registrar_session_owner_t* const account_;
  char* call_id_ = nullptr;
  uint32_t cseq_ = 0;
  sip_transport_type_t via_transport_type_ = SIP_TRANSPORT_UDP;
  in_addr via_address_{};
  uint16_t via_port_ = 0;
  bool transport_held_ = false;
  sip_transport_type_t transport_type_ = SIP_TRANSPORT_UDP;
  in_addr remote_address_{};
  uint16_t remote_port_ = 0;
  in_addr interface_address_{};
  uint16_t interface_port_ = 0;
  bool over_nat_ = false;
  int32_t expires_ = static_cast<int32_t>(SIP_REGISTRAR_DEFAULT_EXPIRES);
  int64_t start_time_ = 0;
  array_t<sip_registrar_contact_t> contacts_;
};
