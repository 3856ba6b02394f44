#include "ptlib/pstring.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>

namespace {

// ASCII only, whatever the C locale says.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool SameChar(char a, char b, bool caseless) { return caseless ? LowerAscii(a) == LowerAscii(b) : a == b; }

PObject::Comparison CompareViews(std::string_view a, std::string_view b, bool caseless) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    auto ca = static_cast<unsigned char>(caseless ? LowerAscii(a[i]) : a[i]);
    auto cb = static_cast<unsigned char>(caseless ? LowerAscii(b[i]) : b[i]);
    if (ca != cb) return ca < cb ? PObject::LessThan : PObject::GreaterThan;
  }
  if (a.size() == b.size()) return PObject::EqualTo;
  return a.size() < b.size() ? PObject::LessThan : PObject::GreaterThan;
}

// A substring range [start, start + len) clipped to a text of size bytes,
// in 64-bit arithmetic so that P_MAX_INDEX lengths cannot overflow.
std::string_view Clip(const std::string& text, int64_t start, int64_t len) {
  if (len <= 0) return {};
  int64_t end = start + len;
  if (start < 0) start = 0;
  end = std::min<int64_t>(end, static_cast<int64_t>(text.size()));
  if (start >= end) return {};
  return std::string_view(text).substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

struct ParsedNumber {
  bool negative = false;
  bool overflow = false;  // the magnitude did not fit 64 bits
  PUInt64 magnitude = 0;
};

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// The strtol/strtoul grammar over a NUL-terminated text.
ParsedNumber ParseNumber(const char* p, unsigned base) {
  ParsedNumber result;
  if (base == 1 || base > 36) return result;
  while (IsSpace(*p)) ++p;
  if (*p == '+' || *p == '-') result.negative = *p++ == '-';
  if ((base == 0 || base == 16) && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && DigitValue(p[2]) < 16) {
    p += 2;
    base = 16;
  } else if (base == 0) {
    base = p[0] == '0' ? 8 : 10;
  }
  for (; DigitValue(*p) < static_cast<int>(base); ++p) {
    auto digit = static_cast<PUInt64>(DigitValue(*p));
    if (result.overflow) continue;
    if (result.magnitude > (std::numeric_limits<PUInt64>::max() - digit) / base)
      result.overflow = true;
    else
      result.magnitude = result.magnitude * base + digit;
  }
  return result;
}

void AppendFormatted(std::string& text, const char* format, va_list args) {
  if (format == nullptr) return;
  va_list probe;
  va_copy(probe, args);
  char small[256];
  int needed = std::vsnprintf(small, sizeof(small), format, probe);
  va_end(probe);
  if (needed <= 0) return;
  if (static_cast<size_t>(needed) < sizeof(small)) {
    text.append(small, static_cast<size_t>(needed));
    return;
  }
  size_t old_size = text.size();
  text.resize(old_size + static_cast<size_t>(needed) + 1);
  std::vsnprintf(text.data() + old_size, static_cast<size_t>(needed) + 1, format, args);
  text.resize(old_size + static_cast<size_t>(needed));
}

}  // namespace

// ---- construction ----------------------------------------------------------

PString::PString(const char* cstr, PINDEX len) {
  if (cstr != nullptr && len > 0) text_.assign(cstr, static_cast<size_t>(len));
}

PString::PString(ConversionType type, double value, unsigned places) { AssignReal(type, value, places); }

PString::PString(ConversionType type, const char* format, ...) {
  if (type != Printf) {
    text_.assign(format ? format : "");
    return;
  }
  va_list args;
  va_start(args, format);
  AppendFormatted(text_, format, args);
  va_end(args);
}

void PString::AssignSigned(PInt64 value, unsigned base) {
  PUInt64 magnitude = value < 0 ? 0 - static_cast<PUInt64>(value) : static_cast<PUInt64>(value);
  AssignUnsigned(magnitude, base);
  if (value < 0) text_.insert(text_.begin(), '-');
}

void PString::AssignUnsigned(PUInt64 value, unsigned base) {
  if (base < 2 || base > 36) base = 10;
  char digits[65];
  size_t n = 0;
  do {
    digits[n++] = "0123456789abcdefghijklmnopqrstuvwxyz"[value % base];
    value /= base;
  } while (value != 0);
  text_.assign(std::reverse_iterator<char*>(digits + n), std::reverse_iterator<char*>(digits));
}

void PString::AssignReal(ConversionType type, double value, unsigned places) {
  char buffer[400];
  int precision = static_cast<int>(std::min(places, 100u));
  int n = std::snprintf(buffer, sizeof(buffer), type == Exponent ? "%.*e" : "%.*f", precision, value);
  text_.assign(buffer, n > 0 ? std::min(static_cast<size_t>(n), sizeof(buffer) - 1) : 0);
}

const PString& PString::Empty() {
  static const PString empty;
  return empty;
}

// ---- access ----------------------------------------------------------------

char* PString::GetPointer(PINDEX minSize) {
  if (minSize > 1 && static_cast<size_t>(minSize - 1) > text_.size()) text_.resize(static_cast<size_t>(minSize - 1));
  return text_.data();
}

PString& PString::MakeMinimumSize() {
  text_.resize(std::strlen(text_.c_str()));
  return *this;
}

// ---- comparison ------------------------------------------------------------

PObject::Comparison PString::InternalCompare(std::string_view other) const {
  return CompareViews(text_, other, IsCaseless());
}

PObject::Comparison PString::Compare(const PObject& obj) const {
  const auto* other = dynamic_cast<const PString*>(&obj);
  if (other == nullptr) return PObject::Compare(obj);
  return InternalCompare(other->text_);
}

bool PString::operator*=(const PString& other) const { return CompareViews(text_, other.text_, true) == EqualTo; }

bool PString::operator*=(const char* cstr) const { return CompareViews(text_, View(cstr), true) == EqualTo; }

PObject::Comparison PString::NumCompare(const PString& str, PINDEX count, PINDEX offset) const {
  if (offset < 0) offset = 0;
  return CompareViews(Clip(text_, offset, count), Clip(str.text_, 0, count), IsCaseless());
}

PObject::Comparison PString::NumCompare(const char* cstr, PINDEX count, PINDEX offset) const {
  return NumCompare(PString(cstr), count, offset);
}

// ---- concatenation ---------------------------------------------------------

PString PString::operator+(const PString& other) const {
  PString result(*this);
  result.text_ += other.text_;
  return result;
}

PString PString::operator+(const char* cstr) const {
  PString result(*this);
  result.text_ += View(cstr);
  return result;
}

PString operator+(const char* cstr, const PString& str) {
  PString result(cstr);
  result.text_ += str.text_;
  return result;
}

PString& PString::operator+=(const PString& other) {
  text_ += other.text_;
  return *this;
}

PString& PString::operator+=(const char* cstr) {
  text_ += View(cstr);
  return *this;
}

PString PString::operator&(const PString& other) const {
  PString result(*this);
  result &= other;
  return result;
}

PString PString::operator&(const char* cstr) const { return *this & PString(cstr); }

PString& PString::operator&=(const PString& other) {
  if (!text_.empty() && !other.text_.empty()) text_.push_back(' ');
  text_ += other.text_;
  return *this;
}

PString& PString::operator&=(const char* cstr) { return *this &= PString(cstr); }

// ---- search ----------------------------------------------------------------

PINDEX PString::FindText(std::string_view needle, PINDEX offset) const {
  if (offset < 0) offset = 0;
  if (needle.empty() || static_cast<size_t>(offset) >= text_.size() || needle.size() > text_.size())
    return P_MAX_INDEX;
  bool caseless = IsCaseless();
  auto found = std::search(text_.begin() + offset, text_.end(), needle.begin(), needle.end(),
                           [caseless](char a, char b) { return SameChar(a, b, caseless); });
  return found == text_.end() ? P_MAX_INDEX : static_cast<PINDEX>(found - text_.begin());
}

PINDEX PString::FindLastText(std::string_view needle, PINDEX offset) const {
  if (needle.empty() || offset < 0 || needle.size() > text_.size()) return P_MAX_INDEX;
  bool caseless = IsCaseless();
  size_t start = std::min(static_cast<size_t>(offset), text_.size() - needle.size());
  for (size_t i = start + 1; i-- > 0;) {
    bool match = true;
    for (size_t j = 0; j < needle.size() && match; ++j) match = SameChar(text_[i + j], needle[j], caseless);
    if (match) return static_cast<PINDEX>(i);
  }
  return P_MAX_INDEX;
}

PINDEX PString::Find(char ch, PINDEX offset) const { return FindText(std::string_view(&ch, 1), offset); }
PINDEX PString::Find(const char* cstr, PINDEX offset) const { return FindText(View(cstr), offset); }
PINDEX PString::Find(const PString& str, PINDEX offset) const { return FindText(str.text_, offset); }
PINDEX PString::FindLast(char ch, PINDEX offset) const { return FindLastText(std::string_view(&ch, 1), offset); }
PINDEX PString::FindLast(const char* cstr, PINDEX offset) const { return FindLastText(View(cstr), offset); }
PINDEX PString::FindLast(const PString& str, PINDEX offset) const { return FindLastText(str.text_, offset); }

PINDEX PString::FindOneOf(const char* set, PINDEX offset) const {
  std::string_view chars = View(set);
  if (offset < 0) offset = 0;
  bool caseless = IsCaseless();
  for (size_t i = static_cast<size_t>(offset); i < text_.size(); ++i)
    for (char c : chars)
      if (SameChar(text_[i], c, caseless)) return static_cast<PINDEX>(i);
  return P_MAX_INDEX;
}

// ---- substrings ------------------------------------------------------------

PString PString::Left(PINDEX len) const { return PString(Clip(text_, 0, len)); }

PString PString::Right(PINDEX len) const {
  if (len <= 0) return PString();
  int64_t size = static_cast<int64_t>(text_.size());
  return PString(Clip(text_, size - len, len));
}

PString PString::Mid(PINDEX start, PINDEX len) const { return PString(Clip(text_, start, len)); }

PString PString::operator()(PINDEX start, PINDEX end) const {
  if (end < start || end < 0) return PString();
  return PString(Clip(text_, start, static_cast<int64_t>(end) - start + 1));
}

PString PString::Trim() const {
  size_t first = 0;
  size_t last = text_.size();
  while (first < last && IsSpace(text_[first])) ++first;
  while (last > first && IsSpace(text_[last - 1])) --last;
  return PString(std::string_view(text_).substr(first, last - first));
}

PString PString::LeftTrim() const {
  size_t first = 0;
  while (first < text_.size() && IsSpace(text_[first])) ++first;
  return PString(std::string_view(text_).substr(first));
}

PString PString::RightTrim() const {
  size_t last = text_.size();
  while (last > 0 && IsSpace(text_[last - 1])) --last;
  return PString(std::string_view(text_).substr(0, last));
}

PString PString::ToLower() const {
  PString result(*this);
  for (char& c : result.text_) c = LowerAscii(c);
  return result;
}

PString PString::ToUpper() const {
  PString result(*this);
  for (char& c : result.text_) c = UpperAscii(c);
  return result;
}

// ---- tokenising ------------------------------------------------------------

PStringArray PString::Tokenise(const char* separators, bool onePerSeparator) const {
  PStringArray tokens;
  if (text_.empty()) return tokens;
  std::string_view seps = View(separators);
  auto is_separator = [seps](char c) { return seps.find(c) != std::string_view::npos; };
  std::string_view text(text_);
  if (onePerSeparator) {
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      if (is_separator(text[i])) {
        tokens.AppendString(PString(text.substr(start, i - start)));
        start = i + 1;
      }
    }
    tokens.AppendString(PString(text.substr(start)));
    return tokens;
  }
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_separator(text[i])) ++i;
    if (i == text.size()) break;
    size_t start = i;
    while (i < text.size() && !is_separator(text[i])) ++i;
    tokens.AppendString(PString(text.substr(start, i - start)));
  }
  return tokens;
}

PStringArray PString::Tokenise(const PString& separators, bool onePerSeparator) const {
  return Tokenise(separators.text_.c_str(), onePerSeparator);
}

// ---- numbers ---------------------------------------------------------------

int32_t PString::AsInteger(unsigned base) const {
  ParsedNumber n = ParseNumber(text_.c_str(), base);
  constexpr PUInt64 kMax = std::numeric_limits<int32_t>::max();
  if (!n.negative) return n.overflow || n.magnitude > kMax ? std::numeric_limits<int32_t>::max()
                                                           : static_cast<int32_t>(n.magnitude);
  if (n.overflow || n.magnitude > kMax + 1) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(-static_cast<PInt64>(n.magnitude));
}

uint32_t PString::AsUnsigned(unsigned base) const {
  ParsedNumber n = ParseNumber(text_.c_str(), base);
  if (n.overflow || n.magnitude > std::numeric_limits<uint32_t>::max()) return std::numeric_limits<uint32_t>::max();
  auto value = static_cast<uint32_t>(n.magnitude);
  return n.negative ? 0u - value : value;
}

PInt64 PString::AsInt64(unsigned base) const {
  ParsedNumber n = ParseNumber(text_.c_str(), base);
  constexpr PUInt64 kMax = std::numeric_limits<PInt64>::max();
  if (!n.negative) return n.overflow || n.magnitude > kMax ? std::numeric_limits<PInt64>::max()
                                                           : static_cast<PInt64>(n.magnitude);
  if (n.overflow || n.magnitude > kMax + 1) return std::numeric_limits<PInt64>::min();
  return static_cast<PInt64>(0 - n.magnitude);
}

PUInt64 PString::AsUnsigned64(unsigned base) const {
  ParsedNumber n = ParseNumber(text_.c_str(), base);
  if (n.overflow) return std::numeric_limits<PUInt64>::max();
  return n.negative ? 0 - n.magnitude : n.magnitude;
}

double PString::AsReal() const { return std::strtod(text_.c_str(), nullptr); }

// ---- editing ---------------------------------------------------------------

PString& PString::Replace(const PString& target, const PString& subs, bool all, PINDEX offset) {
  if (target.IsEmpty()) return *this;
  PINDEX pos = Find(target, offset);
  while (pos != P_MAX_INDEX) {
    text_.replace(static_cast<size_t>(pos), target.text_.size(), subs.text_);
    if (!all) break;
    int64_t next = static_cast<int64_t>(pos) + static_cast<int64_t>(subs.text_.size());
    if (next >= static_cast<int64_t>(text_.size())) break;
    pos = Find(target, static_cast<PINDEX>(next));
  }
  return *this;
}

PString& PString::Splice(const PString& str, PINDEX pos, PINDEX len) {
  size_t size = text_.size();
  size_t start = pos < 0 ? 0 : std::min(static_cast<size_t>(pos), size);
  size_t count = len < 0 ? 0 : std::min(static_cast<size_t>(len), size - start);
  text_.replace(start, count, str.text_);
  return *this;
}

PString& PString::Delete(PINDEX start, PINDEX len) {
  std::string_view range = Clip(text_, start, len);
  if (!range.empty()) text_.erase(static_cast<size_t>(range.data() - text_.data()), range.size());
  return *this;
}

PString& PString::sprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  AppendFormatted(text_, format, args);
  va_end(args);
  return *this;
}

PString& PString::vsprintf(const char* format, va_list args) {
  AppendFormatted(text_, format, args);
  return *this;
}

PString psprintf(const char* format, ...) {
  PString result;
  va_list args;
  va_start(args, format);
  result.vsprintf(format, args);
  va_end(args);
  return result;
}

PString pvsprintf(const char* format, va_list args) {
  PString result;
  result.vsprintf(format, args);
  return result;
}

// ---- streams and hashing ---------------------------------------------------

void PString::PrintOn(std::ostream& strm) const { strm << std::string_view(text_); }

void PString::ReadFrom(std::istream& strm) {
  std::getline(strm, text_);
  if (!text_.empty() && text_.back() == '\r') text_.pop_back();
}

PINDEX PString::HashFunction() const {
  return static_cast<PINDEX>(std::hash<std::string>()(text_) & 0x7fffffff);
}

PINDEX PCaselessString::HashFunction() const {
  return static_cast<PINDEX>(std::hash<PCaselessString>()(*this) & 0x7fffffff);
}

// ---- PStringStream ---------------------------------------------------------

PStringStream::Buffer::int_type PStringStream::Buffer::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  text_.push_back(traits_type::to_char_type(c));
  return c;
}

std::streamsize PStringStream::Buffer::xsputn(const char* s, std::streamsize n) {
  if (n > 0) text_.append(s, static_cast<size_t>(n));
  return n;
}

PStringStream::PStringStream() : std::ostream(nullptr), buffer_(text_) { rdbuf(&buffer_); }

PStringStream::PStringStream(const PString& text) : PString(text), std::ostream(nullptr), buffer_(text_) {
  rdbuf(&buffer_);
}

PStringStream::PStringStream(const char* text) : PString(text), std::ostream(nullptr), buffer_(text_) {
  rdbuf(&buffer_);
}

PStringStream::PStringStream(const PStringStream& other)
    : std::basic_ios<char>(), PString(other), std::ostream(nullptr), buffer_(text_) {
  rdbuf(&buffer_);
}

PStringStream::~PStringStream() = default;

PStringStream& PStringStream::operator=(const PStringStream& other) {
  text_ = other.text_;
  return *this;
}

PStringStream& PStringStream::operator=(const PString& text) {
  text_ = text.str();
  return *this;
}

PStringStream& PStringStream::operator=(const char* text) {
  PString::operator=(text);
  return *this;
}

// ---- PStringArray ----------------------------------------------------------

PStringArray::PStringArray(PINDEX initialSize) { SetSize(initialSize); }

PStringArray::PStringArray(PINDEX count, char const* const* strarr) {
  for (PINDEX i = 0; i < count && strarr != nullptr; ++i) AppendString(PString(strarr[i]));
}

PStringArray::PStringArray(std::initializer_list<PString> strings) {
  for (const PString& str : strings) AppendString(str);
}

PStringArray::PStringArray(const PString& str) { AppendString(str); }

PINDEX PStringArray::AppendString(const PString& str) { return Append(new PString(str)); }

PINDEX PStringArray::GetStringsIndex(const PString& str) const {
  for (PINDEX i = 0; i < GetSize(); ++i) {
    const PString* element = GetAt(i);
    if (element != nullptr && str.Compare(*element) == EqualTo) return i;
  }
  return P_MAX_INDEX;
}

PString& PStringArray::operator[](PINDEX index) {
  if (index < 0) PContainerMissingElement(Class(), index);
  if (index >= GetSize()) SetSize(index + 1);
  PString* element = GetAt(index);
  if (element == nullptr) {
    element = new PString;
    SetAt(index, element);
  }
  return *element;
}

const PString& PStringArray::operator[](PINDEX index) const {
  const PString* element = GetAt(index);
  if (element == nullptr) {
    PAssertFunc(__FILE__, __LINE__, Class(), PInvalidArrayIndex);
    return PString::Empty();
  }
  return *element;
}

bool PStringArray::SetSize(PINDEX newSize) {
  PINDEX oldSize = GetSize();
  if (!PArray<PString>::SetSize(newSize)) return false;
  for (PINDEX i = oldSize; i < newSize; ++i) SetAt(i, new PString);
  return true;
}

PObject* PStringArray::Clone() const {
  auto* copy = new PStringArray(*this);
  copy->MakeUnique();
  return copy;
}

// ---- PSortedStringList -----------------------------------------------------

PSortedStringList::PSortedStringList(PINDEX count, char const* const* strarr) {
  for (PINDEX i = 0; i < count && strarr != nullptr; ++i) AppendString(PString(strarr[i]));
}

PINDEX PSortedStringList::LowerBound(const PString& str) const {
  PINDEX low = 0;
  PINDEX high = strings_.GetSize();
  while (low < high) {
    PINDEX mid = low + (high - low) / 2;
    if (strings_[mid].Compare(str) == LessThan)
      low = mid + 1;
    else
      high = mid;
  }
  return low;
}

PINDEX PSortedStringList::UpperBound(const PString& str) const {
  PINDEX low = 0;
  PINDEX high = strings_.GetSize();
  while (low < high) {
    PINDEX mid = low + (high - low) / 2;
    if (strings_[mid].Compare(str) != GreaterThan)
      low = mid + 1;
    else
      high = mid;
  }
  return low;
}

PINDEX PSortedStringList::AppendString(const PString& str) {
  return strings_.InsertAt(UpperBound(str), new PString(str));
}

PINDEX PSortedStringList::GetStringsIndex(const PString& str) const {
  PINDEX index = LowerBound(str);
  return index < strings_.GetSize() && strings_[index].Compare(str) == EqualTo ? index : P_MAX_INDEX;
}

const PString& PSortedStringList::operator[](PINDEX index) const {
  const PString* element = strings_.GetAt(index);
  if (element == nullptr) {
    PAssertFunc(__FILE__, __LINE__, Class(), PInvalidArrayIndex);
    return PString::Empty();
  }
  return *element;
}

bool PSortedStringList::RemoveAt(PINDEX index) {
  if (index < 0 || index >= strings_.GetSize()) return false;
  strings_.RemoveAt(index);
  return true;
}

PObject::Comparison PSortedStringList::Compare(const PObject& obj) const {
  const auto* other = dynamic_cast<const PSortedStringList*>(&obj);
  if (other == nullptr) return PObject::Compare(obj);
  return strings_.Compare(other->strings_);
}

PObject* PSortedStringList::Clone() const {
  auto* copy = new PSortedStringList(*this);
  copy->MakeUnique();
  return copy;
}
