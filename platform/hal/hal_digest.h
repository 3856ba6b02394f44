// Digests and crypto of the platform: the RFC 2617 digest values, MD5 and
// SHA-1 contexts, HMAC-SHA1, Base64 and random bytes, all over libcrypto.
//
// Digest texts are 32 lower-case hexadecimal digits and a NUL (HASHHEX).
// Every text argument is NUL-terminated; a null pointer counts as the empty
// text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct evp_md_ctx_st;

constexpr size_t HASHLEN = 16;
constexpr size_t HASHHEXLEN = 32;
typedef unsigned char HASH[HASHLEN];
typedef char HASHHEX[HASHHEXLEN + 1];

// HA1 = MD5(user ":" realm ":" password). The algorithm is not looked at: the
// session form needs the nonces and is DigestCalcHA1_Sess.
void DigestCalcHA1(const char* alg, const char* user, const char* realm, const char* password,
                   HASHHEX ha1);

// HA1 as above; when alg is "MD5-sess" (any letter case) it becomes
// MD5(HA1-hex ":" nonce ":" cnonce).
void DigestCalcHA1_Sess(const char* alg, const char* user, const char* realm, const char* password,
                        const char* nonce, const char* cnonce, HASHHEX ha1);

// The same call in the shape of RFC 2617's reference code.
void DigestCalcHA1(const char* alg, const char* user, const char* realm, const char* password,
                   const char* nonce, const char* cnonce, HASHHEX ha1);

// HA2 = MD5(method ":" uri).
void DigestCalcHA2(const char* method, const char* uri, HASHHEX ha2);

// HA2 for a qop: with "auth-int" (any letter case) MD5(method ":" uri ":"
// hentity), where hentity is the hexadecimal MD5 of the entity body and an
// empty one stands for an empty body; any other qop gives DigestCalcHA2.
void DigestCalcHA2_Int(const char* method, const char* uri, const char* qop, const char* hentity,
                       HASHHEX ha2);

// Response without qop: MD5(HA1 ":" nonce ":" HA2).
void DigestCalcResponse(const char* ha1, const char* nonce, const char* ha2, HASHHEX response);

// Response with qop: MD5(HA1 ":" nonce ":" nc ":" cnonce ":" qop ":" HA2);
// an empty qop gives the form without qop.
void DigestCalcResponse_Qop(const char* ha1, const char* nonce, const char* nc, const char* cnonce,
                            const char* qop, const char* ha2, HASHHEX response);

// The whole response in the shape of RFC 2617's reference code: HA2 from
// method, uri, qop and hentity, then the response with or without qop.
void DigestCalcResponse(const char* ha1, const char* nonce, const char* nc, const char* cnonce,
                        const char* qop, const char* method, const char* uri, const char* hentity,
                        HASHHEX response);

// Lower-case hexadecimal text of length bytes into out (2 * length + 1 chars).
void hal_bytes_to_hex(const void* data, size_t length, char* out);

// One message digest at a time: reset, input as often as needed, result.
// result() finishes the digest and resets the context for the next one.
class md5_context_t {
 public:
  static constexpr size_t digest_size = 16;

  md5_context_t();
  ~md5_context_t();
  md5_context_t(const md5_context_t&) = delete;
  md5_context_t& operator=(const md5_context_t&) = delete;

  void reset();
  void input(const void* data, size_t length);
  void input(const char* text);
  void result(uint8_t digest[digest_size]);
  void result_hex(HASHHEX hex);

 private:
  evp_md_ctx_st* ctx_;
};

class sha1_context_t {
 public:
  static constexpr size_t digest_size = 20;

  sha1_context_t();
  ~sha1_context_t();
  sha1_context_t(const sha1_context_t&) = delete;
  sha1_context_t& operator=(const sha1_context_t&) = delete;

  void reset();
  void input(const void* data, size_t length);
  void input(const char* text);
  void result(uint8_t digest[digest_size]);
  // 40 hexadecimal digits and a NUL.
  void result_hex(char hex[2 * digest_size + 1]);

 private:
  evp_md_ctx_st* ctx_;
};

// HMAC-SHA1 (RFC 2104) of length bytes under a key of key_length bytes.
void hal_hmac_sha1(const void* key, size_t key_length, const void* data, size_t length,
                   uint8_t digest[sha1_context_t::digest_size]);

// Characters of the Base64 text of n bytes, without the NUL.
constexpr size_t Base64EncodedLength(size_t n) { return 4 * ((n + 2) / 3); }

// Base64 (RFC 4648, with padding, no line breaks) of length bytes into out,
// NUL-terminated. Returns the text length, or -1 (out left empty when it has
// room for the NUL) when capacity cannot hold the text and its NUL.
int Base64Encode(const void* data, size_t length, char* out, size_t capacity);
std::string Base64Encode(const void* data, size_t length);

// Bytes of a Base64 text (RFC 4648 alphabet, no whitespace; the padding may
// be left off) into out. Returns the byte count, or -1 for a character
// outside the alphabet, misplaced padding, a length no encoding gives, or
// more bytes than capacity.
int Base64Decode(const char* text, size_t length, void* out, size_t capacity);

// Fills length bytes from the cryptographic generator. False when the
// generator failed; the buffer is then zeroed and must not be used.
bool crypto_get_random(void* buffer, size_t length);
