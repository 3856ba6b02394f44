// The identity and call-target record: who we are, where the peer is, which
// local and public address we show, how registrations are kept alive. A value:
// every copy owns its texts.
#pragma once

#include <cstdint>
#include <string_view>

#include "arraytemplate"

class sip_profile_t {
 public:
  using text_list_t = array_t<char*>;

  char* domain = nullptr;
  char* host = nullptr;
  uint32_t address = 0;  // network byte order
  uint16_t port = 0;     // 0 means 5060
  uint32_t transport = 0;
  uint32_t local_address = 0;
  uint16_t local_port = 0;  // 0 means 5060
  uint8_t has_public_address = 0;
  uint32_t public_address = 0;
  uint16_t public_port = 0;  // shown as is
  char* public_host = nullptr;
  uint8_t tel_uri = 0;
  char* request_host = nullptr;
  char* request_user = nullptr;
  char* to_user = nullptr;
  char* from_host = nullptr;
  char* caller_id = nullptr;
  char* user_name = nullptr;
  char* display_name = nullptr;
  text_list_t numbers;
  char* login = nullptr;
  char* password = nullptr;
  text_list_t contacts;
  uint32_t expires = 3600;
  uint32_t keep_alive_type = 1;
  uint32_t keep_alive_interval = 10;

  sip_profile_t() = default;
  sip_profile_t(const sip_profile_t& other);
  sip_profile_t& operator=(const sip_profile_t& other);
  ~sip_profile_t();

  // A null or empty text leaves the field absent; the old buffer is freed
  // only after the copy, so a field may be re-set from its own text.
  static char* set_string(char*& field, const char* text);
  static char* set_string_w(char*& field, const char16_t* text);

  int32_t add_number(const char* text);
  int32_t add_number_w(const char16_t* text);
  int32_t add_contact(const char* text);
  int32_t add_contact_w(const char16_t* text);
  void clear_numbers();
  void clear_contacts();

  void set_public_address(uint32_t address, uint16_t port, const char* host);
  void clear_public_address();

  const char* get_auth_name() const;
  const char* get_caller_id() const;
  const char* get_request_user() const;
  const char* get_to_user() const;
  const char* get_request_host() const;
  const char* get_from_host() const;
  bool is_tel_uri() const { return tel_uri != 0; }

 private:
  static int32_t append_text(text_list_t& list, const char* text);
  static void clear_list(text_list_t& list);
};
