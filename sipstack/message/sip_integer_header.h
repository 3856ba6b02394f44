// Integer headers: a whole number, optionally followed by ";" parameters,
// as in Expires, Max-Forwards, Min-Expires, Min-SE, Session-Expires and
// Timestamp.
//
// The value is kept as text, so it is always current: the number is read
// from the text when asked for and written into it when set. Each header
// also carries a lower limit, an upper limit and a default for its kind;
// they travel with assignment and Clone, and nothing compares a value with
// them (a received "Max-Forwards: 300" reads 300).
//
// Plain values: no locks, one thread at a time.
#pragma once

#include <cstdint>

#include "ptlib.h"
#include "sip_header.h"

class SIPHeaderE : public SIPHeader {
  PCLASSINFO(SIPHeaderE, SIPHeader);

 public:
  // The line's name (as received) and value.
  SIPHeaderE(const MimeHeader& header, int32_t lower, int32_t upper, int32_t defaultValue);
  // A whole header line or a bare value, read as SIPHeader reads it.
  SIPHeaderE(const PString& name, const PString& text, int32_t lower, int32_t upper, int32_t defaultValue);
  // The decimal text of the number.
  SIPHeaderE(const PString& name, int32_t number, int32_t lower, int32_t upper, int32_t defaultValue);
  // Empty value, limits 0.
  explicit SIPHeaderE(const PString& name);
  SIPHeaderE(const SIPHeaderE& other);
  ~SIPHeaderE() override;

  // Name, value text (parameters included) and the three limits.
  SIPHeaderE& operator=(const SIPHeaderE& other);
  // The same as SetValue with a number.
  SIPHeaderE& operator=(int32_t number);

  // The text before the first ";" read as a signed decimal (strtol
  // manner): leading white space skipped, an optional sign, digits up to
  // the first other byte; no digits read 0, and a number beyond the 32-bit
  // range reads as 2147483647 or -2147483648.
  int32_t GetNumber() const;
  // Replaces the number and keeps the parameters; on an empty value
  // nothing changes.
  void SetNumber(int32_t number);
  // The whole value becomes the decimal text of the number (parameters
  // dropped), or the text as given.
  void SetValue(int32_t number);
  void SetValue(const PString& text);

  // The number plus or minus one through SetValue (so the parameters go);
  // they stop at the ends of the 32-bit range.
  SIPHeaderE& operator++();
  SIPHeaderE& operator--();

  // The argument stands on the left: with the number 20, operator<(10) is
  // true and operator>(10) is false.
  bool operator<(int32_t n) const { return n < GetNumber(); }
  bool operator>(int32_t n) const { return n > GetNumber(); }
  using PObject::operator<;
  using PObject::operator>;

  // The value of the parameter of that name (any case); quotes and angle
  // brackets protect a ";", and of two parameters of one name the later
  // wins. Empty when absent.
  PString GetParameter(const PString& name) const;
  // Gives the first parameter of that name (any case) the new value,
  // printed as name=value or the name alone for an empty value; a name not
  // present is not added. The value is cut at every ";", quoted or not.
  void SetParameter(const PString& name, const PString& value);

  int32_t GetLowerLimit() const { return lower_; }
  int32_t GetUpperLimit() const { return upper_; }
  int32_t GetDefaultValue() const { return default_; }

  // A SIPHeaderE with the same name, value text (parameters included) and
  // limits, whatever the subclass.
  PObject* Clone() const override;

 private:
  int32_t upper_ = 0;
  int32_t lower_ = 0;
  int32_t default_ = 0;
};

// The integer headers: each fixes its header name and limits and adds
// nothing else. A header built from a received line keeps the line's name
// as written; their clones are SIPHeaderE objects.
#define SIP_INTEGER_HEADER(cls, headerName, defaultName, lower, upper, defaultValue)           \
  class cls : public SIPHeaderE {                                                                \
    PCLASSINFO(cls, SIPHeaderE);                                                                 \
                                                                                                 \
   public:                                                                                       \
    static constexpr int32_t LowerLimit = lower;                                                 \
    static constexpr int32_t UpperLimit = upper;                                                 \
    static constexpr int32_t DefaultValue = defaultValue;                                        \
                                                                                                 \
    explicit cls(const MimeHeader& header) : SIPHeaderE(header, lower, upper, defaultValue) {}   \
    explicit cls(const PString& text) : SIPHeaderE(headerName, text, lower, upper, defaultValue) {} \
    explicit cls(const char* text)                                                               \
        : SIPHeaderE(headerName, PString(text), lower, upper, defaultValue) {}                   \
    explicit cls(int32_t number) : SIPHeaderE(headerName, number, lower, upper, defaultValue) {} \
    cls() : SIPHeaderE(defaultName, PString(), lower, upper, defaultValue) {}                    \
    cls(const cls& other) : SIPHeaderE(other) {}                                                 \
    ~cls() override;                                                                             \
    cls& operator=(const cls& other) {                                                           \
      SIPHeaderE::operator=(other);                                                              \
      return *this;                                                                              \
    }                                                                                            \
    cls& operator=(const SIPHeaderE& other) {                                                    \
      SIPHeaderE::operator=(other);                                                              \
      return *this;                                                                              \
    }                                                                                            \
    cls& operator=(int32_t number) {                                                             \
      SIPHeaderE::operator=(number);                                                             \
      return *this;                                                                              \
    }                                                                                            \
  }

SIP_INTEGER_HEADER(Expires, "Expires", "Expires", 0, 86400, 3600);
SIP_INTEGER_HEADER(MaxForwards, "Max-Forwards", "Max-Forwards", 0, 255, 70);
SIP_INTEGER_HEADER(MinExpires, "Min-Expires", "Min-Expires", 0, 86400, 60);
SIP_INTEGER_HEADER(MinSE, "Min-SE", "Min-SE", 90, 86400, 90);
SIP_INTEGER_HEADER(SessionExpires, "Session-Expires", "Session-Expires", 90, 86400, 90);
// The default constructor alone spells the name "TimeStamp"; header names
// compare without regard to case, so peers read it as Timestamp.
SIP_INTEGER_HEADER(TimeStamp, "Timestamp", "TimeStamp", 0, 0, 0);

#undef SIP_INTEGER_HEADER
