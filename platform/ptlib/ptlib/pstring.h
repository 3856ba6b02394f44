// Texts: PString, PCaselessString, PStringStream, and the string
// collections PStringArray and PSortedStringList.
//
// PString is a plain value over std::string: copies are independent, no
// locks, and the text may hold NUL bytes (its length is the byte count;
// operator const char* gives the NUL-terminated view a C function sees).
// Indexes are PINDEX; searches yield P_MAX_INDEX when nothing is found, and
// substring operations clip their ranges to the text instead of failing.
// Letter case means ASCII only: bytes of 128 and above are never letters.
#pragma once

#include <concepts>
#include <cstdarg>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <istream>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <type_traits>

#include "ptlib/pcontainer.h"
#include "ptlib/pobject.h"

class PStringArray;

// Exactly char: an integer must never turn into a one-byte text by accident
// (text += count), so the char overloads take nothing else.
template <class C>
concept PCharType = std::same_as<C, char>;

class PString : public PObject {
  PCLASSINFO(PString, PObject);

 public:
  enum ConversionType { Pascal, Basic, Literal, Signed, Unsigned, Decimal, Exponent, Printf, NumConversionTypes };

  PString() = default;
  PString(const PString&) = default;
  PString(PString&&) noexcept = default;
  PString& operator=(const PString&) = default;
  PString& operator=(PString&&) noexcept = default;
  ~PString() override = default;

  // A null pointer gives the empty text.
  PString(const char* cstr) : text_(cstr ? cstr : "") {}
  // len bytes, NUL bytes included; a null pointer or len <= 0 give "".
  PString(const char* cstr, PINDEX len);
  PString(const std::string& text) : text_(text) {}
  PString(std::string&& text) noexcept : text_(std::move(text)) {}
  PString(std::string_view text) : text_(text) {}
  template <PCharType C>
  PString(C c) : text_(1, c) {}
  // The decimal text of an integer.
  template <std::integral T>
    requires(!std::same_as<T, char> && !std::same_as<T, bool>)
  explicit PString(T value) {
    if constexpr (std::is_signed_v<T>)
      AssignSigned(static_cast<PInt64>(value), 10);
    else
      AssignUnsigned(static_cast<PUInt64>(value), 10);
  }
  // Signed or Unsigned: an integer in base 2..36 (Unsigned takes a negative
  // value modulo its type's range); Decimal or Exponent: as the double
  // constructor with base as the places.
  template <std::integral T>
  PString(ConversionType type, T value, unsigned base = 10) {
    if (type == Decimal || type == Exponent)
      AssignReal(type, static_cast<double>(value), base);
    else if (type == Unsigned)
      AssignUnsigned(static_cast<PUInt64>(static_cast<std::make_unsigned_t<T>>(value)), base);
    else
      AssignSigned(static_cast<PInt64>(value), base);
  }
  // Decimal: fixed point with places decimals; Exponent: exponent form.
  PString(ConversionType type, double value, unsigned places);
  // Printf: the formatted text. Other types take the format as plain text.
  PString(ConversionType type, const char* format, ...) __attribute__((format(printf, 3, 4)));

  PString& operator=(const char* cstr) {
    text_.assign(cstr ? cstr : "");
    return *this;
  }
  PString& operator=(const std::string& text) {
    text_ = text;
    return *this;
  }

  // The text up to its first NUL byte, for C functions; valid until the
  // string changes.
  operator const char*() const { return text_.c_str(); }
  const std::string& str() const { return text_; }
  std::string& str() { return text_; }

  PINDEX GetLength() const { return static_cast<PINDEX>(text_.size()); }
  bool IsEmpty() const { return text_.empty(); }
  PString& MakeEmpty() {
    text_.clear();
    return *this;
  }
  // A value is always unique.
  bool MakeUnique() { return true; }
  // The byte at index; '\0' outside the text.
  char operator[](PINDEX index) const {
    return index >= 0 && index < GetLength() ? text_[static_cast<size_t>(index)] : '\0';
  }

  // A writable buffer of at least minSize bytes (the text padded with NUL
  // bytes when shorter); after writing a C string into it, MakeMinimumSize
  // cuts the text at its first NUL.
  char* GetPointer(PINDEX minSize = 1);
  PString& MakeMinimumSize();

  // Comparisons are byte-wise (unsigned), then by length; a PCaselessString
  // on the left compares without regard to case.
  Comparison Compare(const PObject& obj) const override;
  bool operator==(const PString& other) const { return InternalCompare(other.text_) == EqualTo; }
  bool operator==(const char* cstr) const { return InternalCompare(View(cstr)) == EqualTo; }
  bool operator<(const PString& other) const { return InternalCompare(other.text_) == LessThan; }
  bool operator<(const char* cstr) const { return InternalCompare(View(cstr)) == LessThan; }
  bool operator>(const PString& other) const { return InternalCompare(other.text_) == GreaterThan; }
  bool operator>(const char* cstr) const { return InternalCompare(View(cstr)) == GreaterThan; }
  bool operator<=(const PString& other) const { return InternalCompare(other.text_) != GreaterThan; }
  bool operator<=(const char* cstr) const { return InternalCompare(View(cstr)) != GreaterThan; }
  bool operator>=(const PString& other) const { return InternalCompare(other.text_) != LessThan; }
  bool operator>=(const char* cstr) const { return InternalCompare(View(cstr)) != LessThan; }
  // Equality without regard to case, whatever the string's own kind.
  bool operator*=(const PString& other) const;
  bool operator*=(const char* cstr) const;
  // Compares at most count bytes of this text from offset with the first
  // count bytes of str (a shorter side compares LessThan).
  Comparison NumCompare(const PString& str, PINDEX count = P_MAX_INDEX, PINDEX offset = 0) const;
  Comparison NumCompare(const char* cstr, PINDEX count = P_MAX_INDEX, PINDEX offset = 0) const;

  PString operator+(const PString& other) const;
  PString operator+(const char* cstr) const;
  template <PCharType C>
  PString operator+(C c) const {
    PString result(*this);
    result.text_.push_back(c);
    return result;
  }
  friend PString operator+(const char* cstr, const PString& str);
  template <PCharType C>
  friend PString operator+(C c, const PString& str) {
    PString result(c);
    result.text_ += str.text_;
    return result;
  }
  PString& operator+=(const PString& other);
  PString& operator+=(const char* cstr);
  template <PCharType C>
  PString& operator+=(C c) {
    text_.push_back(c);
    return *this;
  }
  // Joins with one blank between the two texts when both are non-empty.
  PString operator&(const PString& other) const;
  PString operator&(const char* cstr) const;
  PString& operator&=(const PString& other);
  PString& operator&=(const char* cstr);

  // Searches from offset (negative counts as 0); P_MAX_INDEX when nothing
  // is found, when offset is past the end and for an empty search text.
  // A PCaselessString searches without regard to case.
  PINDEX Find(char ch, PINDEX offset = 0) const;
  PINDEX Find(const char* cstr, PINDEX offset = 0) const;
  PINDEX Find(const PString& str, PINDEX offset = 0) const;
  // The last occurrence that starts at or before offset.
  PINDEX FindLast(char ch, PINDEX offset = P_MAX_INDEX) const;
  PINDEX FindLast(const char* cstr, PINDEX offset = P_MAX_INDEX) const;
  PINDEX FindLast(const PString& str, PINDEX offset = P_MAX_INDEX) const;
  // The first byte from offset that is one of the set.
  PINDEX FindOneOf(const char* set, PINDEX offset = 0) const;

  // Substrings, clipped to the text: a negative or zero length gives "",
  // P_MAX_INDEX means "to the end".
  PString Left(PINDEX len) const;
  PString Right(PINDEX len) const;
  // A negative start shortens the range by as much.
  PString Mid(PINDEX start, PINDEX len = P_MAX_INDEX) const;
  // From start to end inclusive; "" when end < start.
  PString operator()(PINDEX start, PINDEX end) const;

  // White space: blank, tab, LF, VT, FF, CR.
  PString Trim() const;
  PString LeftTrim() const;
  PString RightTrim() const;
  PString ToLower() const;
  PString ToUpper() const;

  // Cuts the text at each byte that is one of the separators.
  // onePerSeparator true: every separator ends a token, so adjacent
  // separators give an empty token, a leading one an empty first token and
  // a trailing one an empty last token. false: runs of separators count as
  // one and no token is empty. An empty text gives no tokens in both modes.
  PStringArray Tokenise(const char* separators, bool onePerSeparator = true) const;
  PStringArray Tokenise(const PString& separators, bool onePerSeparator = true) const;

  // strtol/strtoul reading of the text up to its first NUL: leading white
  // space, an optional sign, an optional 0x for base 16 (base 0 picks 16, 8
  // or 10 from the prefix), digits up to the first non-digit; no digits or
  // an invalid base give 0. AsInteger clamps to the signed 32-bit range;
  // AsUnsigned gives 4294967295 above the 32-bit range and takes a minus
  // sign modulo 2^32. The 64-bit forms do the same over 64 bits.
  int32_t AsInteger(unsigned base = 10) const;
  uint32_t AsUnsigned(unsigned base = 10) const;
  PInt64 AsInt64(unsigned base = 10) const;
  PUInt64 AsUnsigned64(unsigned base = 10) const;
  double AsReal() const;

  // Replaces the first (all: every) occurrence of target from offset;
  // nothing for an empty target.
  PString& Replace(const PString& target, const PString& subs, bool all = false, PINDEX offset = 0);
  // Replaces len bytes at pos (both clipped to the text) by str.
  PString& Splice(const PString& str, PINDEX pos, PINDEX len = 0);
  PString& Delete(PINDEX start, PINDEX len);
  // Appends the formatted text (C printf meanings).
  PString& sprintf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  PString& vsprintf(const char* format, va_list args) __attribute__((format(printf, 2, 0)));

  // Writes every byte (the stream's width and fill apply).
  void PrintOn(std::ostream& strm) const override;
  // Reads one line; its LF or CR LF is dropped.
  void ReadFrom(std::istream& strm) override;
  PObject* Clone() const override { return new PString(*this); }
  PINDEX HashFunction() const override;

  static const PString& Empty();

 protected:
  // Whether comparisons and searches ignore case.
  virtual bool IsCaseless() const { return false; }
  Comparison InternalCompare(std::string_view other) const;
  static std::string_view View(const char* cstr) { return cstr ? std::string_view(cstr) : std::string_view(); }

  std::string text_;

 private:
  void AssignSigned(PInt64 value, unsigned base);
  void AssignUnsigned(PUInt64 value, unsigned base);
  void AssignReal(ConversionType type, double value, unsigned places);
  PINDEX FindText(std::string_view needle, PINDEX offset) const;
  PINDEX FindLastText(std::string_view needle, PINDEX offset) const;
};

// A PString that compares, searches and hashes without regard to case. The
// results of its text operations (Mid, Trim, ...) are plain PStrings.
class PCaselessString : public PString {
  PCLASSINFO(PCaselessString, PString);

 public:
  PCaselessString() = default;
  PCaselessString(const char* cstr) : PString(cstr) {}
  PCaselessString(const char* cstr, PINDEX len) : PString(cstr, len) {}
  PCaselessString(const PString& str) : PString(str) {}
  PCaselessString(const std::string& text) : PString(text) {}

  PCaselessString& operator=(const PString& str) {
    text_ = str.str();
    return *this;
  }
  PCaselessString& operator=(const char* cstr) {
    PString::operator=(cstr);
    return *this;
  }
  PCaselessString& operator=(const std::string& text) {
    text_ = text;
    return *this;
  }

  PObject* Clone() const override { return new PCaselessString(*this); }
  PINDEX HashFunction() const override;

 protected:
  bool IsCaseless() const override { return true; }
};

// A PString that is also an output stream: what is written with << is
// appended to the text at once, so the object reads as the text written so
// far. Assigning a text replaces what was written.
class PStringStream : public PString, public std::ostream {
  PCLASSINFO(PStringStream, PString);

 public:
  PStringStream();
  explicit PStringStream(const PString& text);
  explicit PStringStream(const char* text);
  // Copies the text (not the stream state).
  PStringStream(const PStringStream& other);
  ~PStringStream() override;

  PStringStream& operator=(const PStringStream& other);
  PStringStream& operator=(const PString& text);
  PStringStream& operator=(const char* text);

  PObject* Clone() const override { return new PStringStream(*this); }

 private:
  class Buffer : public std::streambuf {
   public:
    explicit Buffer(std::string& text) : text_(text) {}

   protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;

   private:
    std::string& text_;
  };

  Buffer buffer_;
};

// A PArray of PString (shared on copy like every PArray) with string
// helpers.
class PStringArray : public PArray<PString> {
  PCLASSINFO(PStringArray, PArray<PString>);

 public:
  // initialSize empty strings.
  explicit PStringArray(PINDEX initialSize = 0);
  // count strings of a C array (null entries give empty strings).
  PStringArray(PINDEX count, char const* const* strarr);
  PStringArray(std::initializer_list<PString> strings);
  // One element.
  explicit PStringArray(const PString& str);

  // Appends a copy; yields its index.
  PINDEX AppendString(const PString& str);
  PStringArray& operator+=(const PString& str) {
    AppendString(str);
    return *this;
  }
  // Index of the first element equal to str by str's own comparison (pass
  // a PCaselessString to ignore case), or P_MAX_INDEX.
  PINDEX GetStringsIndex(const PString& str) const;

  // Writing past the end grows the array with empty strings; an empty slot
  // gets an empty string. A negative index is reported and throws
  // std::out_of_range.
  PString& operator[](PINDEX index);
  // Outside the array or at an empty slot: reported, and the empty text.
  const PString& operator[](PINDEX index) const;

  // New slots hold empty strings.
  bool SetSize(PINDEX newSize);

  PObject* Clone() const override;
};

// Strings kept in ascending order (PString comparison, duplicates allowed,
// a new string after its equals), found by binary search. Shared on copy.
class PSortedStringList : public PObject {
  PCLASSINFO(PSortedStringList, PObject);

 public:
  PSortedStringList() = default;
  PSortedStringList(PINDEX count, char const* const* strarr);

  // Inserts a copy in order; yields the index it took.
  PINDEX AppendString(const PString& str);
  // Index of the first element equal to str, or P_MAX_INDEX.
  PINDEX GetStringsIndex(const PString& str) const;

  PINDEX GetSize() const { return strings_.GetSize(); }
  bool IsEmpty() const { return strings_.IsEmpty(); }
  // Outside the list: reported, and the empty text.
  const PString& operator[](PINDEX index) const;
  bool RemoveAt(PINDEX index);
  void RemoveAll() { strings_.RemoveAll(); }
  bool MakeUnique() { return strings_.MakeUnique(); }

  // Element by element, then by size.
  Comparison Compare(const PObject& obj) const override;
  void PrintOn(std::ostream& strm) const override { strings_.PrintOn(strm); }
  PObject* Clone() const override;

 private:
  // First index whose element is not less than str.
  PINDEX LowerBound(const PString& str) const;
  PINDEX UpperBound(const PString& str) const;

  PArray<PString> strings_;
};

// A new text formatted with C printf meanings.
PString psprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
PString pvsprintf(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

template <>
struct std::hash<PString> {
  size_t operator()(const PString& str) const noexcept { return std::hash<std::string>()(str.str()); }
};

template <>
struct std::hash<PCaselessString> {
  size_t operator()(const PCaselessString& str) const noexcept { return std::hash<std::string>()(str.ToLower().str()); }
};
