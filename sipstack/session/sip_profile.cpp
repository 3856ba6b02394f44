/*
 * Copies, replaces and frees the C strings that a profile owns, and picks the fallback when an
 * optional field is absent. Texts enter through copy_text, which turns an empty text into null, so
 * the rest of the code has one form of "absent" to test. Assignment, the setters and the list
 * functions pair that copy with free_text, which keeps each buffer owned by one profile. The
 * getters at the end lend pointers into those buffers instead of copying them.
 */
#include "sip_profile.h"

#include <cstring>
#include <string>

#include "hal_memory.h"
#include "hal_text.h"

namespace {

// Returns null for an empty text as well as for a null one; otherwise the caller owns the buffer
// and must release it with free_text.
char* copy_text(const char* text) {
  if (text == nullptr || *text == '\0') return nullptr;
  const size_t n = std::strlen(text);
  char* copy = static_cast<char*>(RC_Malloc(n + 1, "Profile", __LINE__, RC_ALLOC_OBJECT_ARRAY));
  std::memcpy(copy, text, n + 1);
  return copy;
}

void free_text(char* text) {
  if (text != nullptr) RC_Free(text, RC_FREE_OBJECT_ARRAY);
}

std::string to_utf8(const char16_t* text) {
  if (text == nullptr) return {};
  return hal_utf16_to_utf8(std::u16string_view(text));
}

// Never returns null. With login absent and user_name "anna", get_auth_name gives "anna"; with
// both absent it gives "". A non-empty result is borrowed and dies when its field is set again.
const char* first_of(const char* a, const char* b) {
  if (a != nullptr && *a != '\0') return a;
  if (b != nullptr && *b != '\0') return b;
  return "";
}

}  // namespace

// The member initializers in the class run first, so the assignment finds null fields and empty
// lists and has nothing stale to free.
sip_profile_t::sip_profile_t(const sip_profile_t& other) { *this = other; }

sip_profile_t& sip_profile_t::operator=(const sip_profile_t& other) {
  // Without this test a self-assignment would empty numbers and contacts before copying them from
  // themselves.
  if (this == &other) return *this;
  set_string(domain, other.domain);
  set_string(host, other.host);
  address = other.address;
  port = other.port;
  transport = other.transport;
  local_address = other.local_address;
  local_port = other.local_port;
  has_public_address = other.has_public_address;
  public_address = other.public_address;
  public_port = other.public_port;
  set_string(public_host, other.public_host);
  tel_uri = other.tel_uri;
  set_string(request_host, other.request_host);
  set_string(request_user, other.request_user);
  set_string(to_user, other.to_user);
  set_string(from_host, other.from_host);
  set_string(caller_id, other.caller_id);
  set_string(user_name, other.user_name);
  set_string(display_name, other.display_name);
  // The lists are emptied before the appends, as append_text only adds and the old entries would
  // otherwise stay in front.
  clear_numbers();
  for (int32_t i = 0; i < other.numbers.count; ++i) append_text(numbers, other.numbers[i]);
  set_string(login, other.login);
  set_string(password, other.password);
  clear_contacts();
  for (int32_t i = 0; i < other.contacts.count; ++i) append_text(contacts, other.contacts[i]);
  expires = other.expires;
  keep_alive_type = other.keep_alive_type;
  keep_alive_interval = other.keep_alive_interval;
  return *this;
}

sip_profile_t::~sip_profile_t() {
  for (char** field : {&domain, &host, &public_host, &request_host, &request_user, &to_user, &from_host,
                       &caller_id, &user_name, &display_name, &login, &password}) {
    free_text(*field);
    *field = nullptr;
  }
  clear_numbers();
  clear_contacts();
}

char* sip_profile_t::set_string(char*& field, const char* text) {
  if (field == text) return field;
  char* old = field;
  field = copy_text(text);
  free_text(old);
  return field;
}

char* sip_profile_t::set_string_w(char*& field, const char16_t* text) {
  const std::string utf8 = to_utf8(text);
  char* old = field;
  field = copy_text(utf8.c_str());
  free_text(old);
  return field;
}

// An empty text still adds an entry, stored as null, so readers of a list must allow for null
// elements.
int32_t sip_profile_t::append_text(text_list_t& list, const char* text) { return list.append(copy_text(text)); }

void sip_profile_t::clear_list(text_list_t& list) {
  // The elements are plain pointers, so their buffers are freed here before set_size drops the
  // entries.
  for (int32_t i = 0; i < list.count; ++i) free_text(list[i]);
  list.set_size(0);
}

int32_t sip_profile_t::add_number(const char* text) { return append_text(numbers, text); }
int32_t sip_profile_t::add_number_w(const char16_t* text) { return append_text(numbers, to_utf8(text).c_str()); }
int32_t sip_profile_t::add_contact(const char* text) { return append_text(contacts, text); }
int32_t sip_profile_t::add_contact_w(const char16_t* text) { return append_text(contacts, to_utf8(text).c_str()); }
void sip_profile_t::clear_numbers() { clear_list(numbers); }
void sip_profile_t::clear_contacts() { clear_list(contacts); }

void sip_profile_t::set_public_address(uint32_t addr, uint16_t prt, const char* host_text) {
  public_address = addr;
  public_port = prt;
  // The flag, not a non-zero address or port, is what makes the register session show the public
  // values.
  has_public_address = 1;
  set_string(public_host, host_text);
}

void sip_profile_t::clear_public_address() {
  has_public_address = 0;
  public_address = 0;
  public_port = 0;
  set_string(public_host, nullptr);
}

const char* sip_profile_t::get_auth_name() const { return first_of(login, user_name); }
const char* sip_profile_t::get_caller_id() const { return first_of(caller_id, user_name); }
const char* sip_profile_t::get_request_user() const { return first_of(request_user, user_name); }
const char* sip_profile_t::get_to_user() const { return first_of(to_user, user_name); }
const char* sip_profile_t::get_request_host() const { return first_of(request_host, domain); }
const char* sip_profile_t::get_from_host() const { return first_of(from_host, domain); }
