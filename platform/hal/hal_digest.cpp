/*
 * Builds the HTTP digest values, hashes, HMAC, Base64 and random bytes on libcrypto. The digest
 * functions all end in md5_joined(), which feeds its parts and the colons between them to an
 * md5_context_t and writes hexadecimal text; the full response chains HA2 into the response step.
 * Both context classes share new_context() and finish(), which leaves a context ready for the next
 * message. Hash and HMAC failures show as an all-zero digest, while Base64 and random bytes report
 * failure in their return value.
 */
#include "hal_digest.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>
#include <initializer_list>
#include <new>

namespace {

const char* text_or_empty(const char* s) { return s ? s : ""; }

// Folds ASCII letters only, so the result does not depend on the locale. The last comparison is
// true only if both texts ended together: "md5" against "md5-sess" stops at NUL against '-' and
// gives false.
bool equals_ignoring_case(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    char ca = (*a >= 'A' && *a <= 'Z') ? static_cast<char>(*a - 'A' + 'a') : *a;
    char cb = (*b >= 'A' && *b <= 'Z') ? static_cast<char>(*b - 'A' + 'a') : *b;
    if (ca != cb) return false;
  }
  return *a == *b;
}

// The caller owns the returned context. Any setup failure is thrown as bad_alloc, so a constructed
// context object never holds a null pointer.
evp_md_ctx_st* new_context(const EVP_MD* md) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) throw std::bad_alloc();
  if (EVP_DigestInit_ex(ctx, md, nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    throw std::bad_alloc();
  }
  return ctx;
}

// On failure the digest is filled with zeros, so the caller does not read uninitialised bytes. The
// context is set up again in either case, which is why result() can be followed directly by
// input().
void finish(EVP_MD_CTX* ctx, const EVP_MD* md, uint8_t* digest, size_t size) {
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx, digest, &n) != 1 || n != size) std::memset(digest, 0, size);
  EVP_DigestInit_ex(ctx, md, nullptr);
}

// MD5 over the texts joined by ':', as hex.
void md5_joined(std::initializer_list<const char*> parts, HASHHEX out) {
  md5_context_t md5;
  bool first = true;
  for (const char* part : parts) {
    // The colon is added even when a part is null or empty, so positions are kept: user "a", no
    // realm and password "b" hash as "a::b".
    if (!first) md5.input(":", 1);
    md5.input(text_or_empty(part));
    first = false;
  }
  md5.result_hex(out);
}

}  // namespace

void hal_bytes_to_hex(const void* data, size_t length, char* out) {
  static const char digits[] = "0123456789abcdef";
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < length; ++i) {
    // High half first: the byte 0xAF becomes 'a' then 'f'. With length 0 only the NUL is written.
    out[2 * i] = digits[p[i] >> 4];
    out[2 * i + 1] = digits[p[i] & 0x0f];
  }
  out[2 * length] = '\0';
}

// ---- RFC 2617 ---------------------------------------------------------------

void DigestCalcHA1(const char*, const char* user, const char* realm, const char* password,
                   HASHHEX ha1) {
  md5_joined({user, realm, password}, ha1);
}

void DigestCalcHA1_Sess(const char* alg, const char* user, const char* realm, const char* password,
                        const char* nonce, const char* cnonce, HASHHEX ha1) {
  // The plain HA1 is either the first part of the session hash or the result itself; the copy
  // below takes all 33 bytes, NUL included.
  HASHHEX plain;
  md5_joined({user, realm, password}, plain);
  // RFC 2617's sample code hashes the binary HA1 here; the grammar (and every
  // peer) uses its hexadecimal text.
  if (equals_ignoring_case(text_or_empty(alg), "md5-sess"))
    md5_joined({plain, nonce, cnonce}, ha1);
  else
    std::memcpy(ha1, plain, sizeof(HASHHEX));
}

void DigestCalcHA1(const char* alg, const char* user, const char* realm, const char* password,
                   const char* nonce, const char* cnonce, HASHHEX ha1) {
  DigestCalcHA1_Sess(alg, user, realm, password, nonce, cnonce, ha1);
}

void DigestCalcHA2(const char* method, const char* uri, HASHHEX ha2) {
  md5_joined({method, uri}, ha2);
}

void DigestCalcHA2_Int(const char* method, const char* uri, const char* qop, const char* hentity,
                       HASHHEX ha2) {
  // The whole qop text is compared, so a list such as "auth,auth-int" does not count as auth-int;
  // the caller passes the one value it chose.
  if (!equals_ignoring_case(text_or_empty(qop), "auth-int")) {
    DigestCalcHA2(method, uri, ha2);
    return;
  }
  HASHHEX empty_body;
  // An absent entity hash is replaced by the MD5 text of no bytes. The local buffer only has to
  // last until md5_joined() below returns.
  if (!hentity || !*hentity) {
    md5_joined({""}, empty_body);
    hentity = empty_body;
  }
  md5_joined({method, uri, hentity}, ha2);
}

void DigestCalcResponse(const char* ha1, const char* nonce, const char* ha2, HASHHEX response) {
  md5_joined({ha1, nonce, ha2}, response);
}

void DigestCalcResponse_Qop(const char* ha1, const char* nonce, const char* nc, const char* cnonce,
                            const char* qop, const char* ha2, HASHHEX response) {
  // Without a qop, nc and cnonce do not enter the hash at all, so they may be null here.
  if (!qop || !*qop) {
    DigestCalcResponse(ha1, nonce, ha2, response);
    return;
  }
  md5_joined({ha1, nonce, nc, cnonce, qop, ha2}, response);
}

void DigestCalcResponse(const char* ha1, const char* nonce, const char* nc, const char* cnonce,
                        const char* qop, const char* method, const char* uri, const char* hentity,
                        HASHHEX response) {
  HASHHEX ha2;
  // The same qop goes to both steps: it decides whether the body hash is part of HA2 and is then
  // hashed into the response as given.
  DigestCalcHA2_Int(method, uri, qop, hentity, ha2);
  DigestCalcResponse_Qop(ha1, nonce, nc, cnonce, qop, ha2, response);
}

// ---- MD5 and SHA-1 ----------------------------------------------------------

md5_context_t::md5_context_t() : ctx_(new_context(EVP_md5())) {}
md5_context_t::~md5_context_t() { EVP_MD_CTX_free(ctx_); }

// Throws away input not yet finished. It is not needed before the first message or after result(),
// as both leave a fresh context.
void md5_context_t::reset() { EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr); }

void md5_context_t::input(const void* data, size_t length) {
  // Skipping empty input allows a null pointer together with length 0.
  if (length) EVP_DigestUpdate(ctx_, data, length);
}

void md5_context_t::input(const char* text) {
  if (text) input(text, std::strlen(text));
}

void md5_context_t::result(uint8_t digest[digest_size]) { finish(ctx_, EVP_md5(), digest, digest_size); }

// Finishes the message just as result() does, so calling both in turn gives the digest of the
// message and then that of an empty one.
void md5_context_t::result_hex(HASHHEX hex) {
  uint8_t digest[digest_size];
  result(digest);
  hal_bytes_to_hex(digest, digest_size, hex);
}

sha1_context_t::sha1_context_t() : ctx_(new_context(EVP_sha1())) {}
sha1_context_t::~sha1_context_t() { EVP_MD_CTX_free(ctx_); }

void sha1_context_t::reset() { EVP_DigestInit_ex(ctx_, EVP_sha1(), nullptr); }

void sha1_context_t::input(const void* data, size_t length) {
  if (length) EVP_DigestUpdate(ctx_, data, length);
}

void sha1_context_t::input(const char* text) {
  if (text) input(text, std::strlen(text));
}

void sha1_context_t::result(uint8_t digest[digest_size]) {
  finish(ctx_, EVP_sha1(), digest, digest_size);
}

// The 20 digest bytes become 40 digits, so hex needs room for 41 chars.
void sha1_context_t::result_hex(char hex[2 * digest_size + 1]) {
  uint8_t digest[digest_size];
  result(digest);
  hal_bytes_to_hex(digest, digest_size, hex);
}

void hal_hmac_sha1(const void* key, size_t key_length, const void* data, size_t length,
                   uint8_t digest[sha1_context_t::digest_size]) {
  // Only its address is used, as a non-null pointer for an empty key or empty data.
  static const uint8_t empty = 0;
  unsigned int n = 0;
  // HMAC takes an int key length and wants a pointer even for no bytes.
  if (key_length > static_cast<size_t>(INT_MAX) ||
      HMAC(EVP_sha1(), key_length != 0 ? key : &empty, static_cast<int>(key_length),
           length != 0 ? static_cast<const unsigned char*>(data) : &empty, length, digest, &n) == nullptr ||
      n != sha1_context_t::digest_size)
    std::memset(digest, 0, sha1_context_t::digest_size);
}

// ---- Base64 and random bytes ------------------------------------------------

int Base64Encode(const void* data, size_t length, char* out, size_t capacity) {
  size_t needed = Base64EncodedLength(length);
  // needed excludes the NUL, hence >= rather than >. Four input bytes give 4 * ((4 + 2) / 3) = 8
  // characters, so a capacity of 8 is refused and 9 is enough.
  if (!out || needed >= capacity || needed > static_cast<size_t>(INT_MAX)) {
    if (out && capacity) out[0] = '\0';
    return -1;
  }
  // EVP_EncodeBlock takes an int length: encode in whole 3-byte groups.
  constexpr size_t chunk = 3 * (1 << 20);
  const auto* in = static_cast<const unsigned char*>(data);
  auto* dst = reinterpret_cast<unsigned char*>(out);
  size_t written = 0;
  for (size_t done = 0; done < length;) {
    // chunk is a multiple of 3, so only the last block can be short and padded; padding in the
    // middle would break the text.
    size_t n = length - done < chunk ? length - done : chunk;
    // EVP_EncodeBlock also writes a NUL that its count leaves out; the next block overwrites it.
    written += static_cast<size_t>(EVP_EncodeBlock(dst + written, in + done, static_cast<int>(n)));
    done += n;
  }
  // Also ends the text when length is 0 and the loop never ran.
  out[written] = '\0';
  return static_cast<int>(written);
}

std::string Base64Encode(const void* data, size_t length) {
  // The extra character is room for the NUL the buffer form writes; the resize below takes it off.
  // A failure gives an empty string, the same as empty input.
  std::string text(Base64EncodedLength(length) + 1, '\0');
  int n = Base64Encode(data, length, text.data(), text.size());
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return text;
}

int Base64Decode(const char* text, size_t length, void* out, size_t capacity) {
  if (!text && length) return -1;
  size_t padding = 0;
  while (padding < 2 && length > padding && text[length - 1 - padding] == '=') ++padding;
  // Padding may be left off entirely, but if present it must complete a group of four: "TQ==" and
  // "TQ" pass, "TQ=" does not.
  if (padding && length % 4 != 0) return -1;
  size_t data = length - padding;
  // A single leftover character carries 6 bits, too few for a byte.
  if (data % 4 == 1) return -1;
  // Two leftover characters give one byte and three give two. For "TQ==" data is 2, so bytes is 0
  // + 2 - 1 = 1.
  size_t bytes = data / 4 * 3 + (data % 4 == 0 ? 0 : data % 4 - 1);
  // Checked before anything is written, so the loop needs no bounds test. A bad character found
  // later still returns -1 with the earlier groups already in out.
  if (bytes > capacity) return -1;
  auto* dst = static_cast<unsigned char*>(out);
  uint32_t bits = 0;
  int count = 0;
  size_t written = 0;
  for (size_t i = 0; i < data; ++i) {
    char c = text[i];
    uint32_t v;
    if (c >= 'A' && c <= 'Z') v = static_cast<uint32_t>(c - 'A');
    else if (c >= 'a' && c <= 'z') v = static_cast<uint32_t>(c - 'a' + 26);
    else if (c >= '0' && c <= '9') v = static_cast<uint32_t>(c - '0' + 52);
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else return -1;
    bits = (bits << 6) | v;
    if (++count == 4) {
      dst[written++] = static_cast<unsigned char>(bits >> 16);
      dst[written++] = static_cast<unsigned char>(bits >> 8);
      dst[written++] = static_cast<unsigned char>(bits);
      bits = 0;
      count = 0;
    }
  }
  // The unused low bits of a short last group must be zero, so that one
  // text stands for one byte string.
  if (count == 2) {
    // Two characters hold 12 bits, of which 8 are data. "TQ" gives 19 * 64 + 16 = 1232: the low
    // four bits are zero and 1232 >> 4 is 77, 'M'. "TR" gives 1233 and is refused.
    if (bits & 0xf) return -1;
    dst[written++] = static_cast<unsigned char>(bits >> 4);
  } else if (count == 3) {
    // Three characters hold 18 bits, of which 16 are data, so two bits are left over.
    if (bits & 0x3) return -1;
    dst[written++] = static_cast<unsigned char>(bits >> 10);
    dst[written++] = static_cast<unsigned char>(bits >> 2);
  }
  return static_cast<int>(written);
}

bool crypto_get_random(void* buffer, size_t length) {
  auto* p = static_cast<unsigned char*>(buffer);
  for (size_t done = 0; done < length;) {
    // RAND_bytes takes an int count, so large buffers are filled in pieces of at most 1 MiB.
    size_t n = length - done < (1u << 20) ? length - done : (1u << 20);
    if (RAND_bytes(p + done, static_cast<int>(n)) != 1) {
      // Clears the whole buffer, including pieces already filled, so a failure never leaves a
      // partly random result.
      std::memset(buffer, 0, length);
      return false;
    }
    done += n;
  }
  return true;
}
