// The header base and the MIME parameter values.
//
// SIPHeader: one header of a message, its name and value text; the header
// families derive from it and rebuild the value from their parts in
// PrepareBody. MimeHeader: one header line split into name and value.
// MimeParam: one name "=" value parameter. StringParam: one entry of a
// comma-list header with its line-fold flags. MimeHeaderList: a list of
// header lines.
//
// All are plain values: copied freely, used by one thread at a time.
#pragma once

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>

#include "ptlib.h"

// One header line split into name and value. The name is never a compact
// form: every constructor and assignment expands it.
class MimeHeader : public PObject {
  PCLASSINFO(MimeHeader, PObject);

 public:
  MimeHeader();
  // A header line, cut by SplitHeaderLine.
  MimeHeader(const PString& line);
  // The name expanded, the value as given.
  MimeHeader(const PString& name, const PString& value);
  MimeHeader(const MimeHeader& other);
  ~MimeHeader() override;

  // Parses a line: SplitHeaderLine, then the name expanded; neither part
  // trimmed.
  virtual MimeHeader& operator=(const PString& line);
  // The other's name expanded, its value copied.
  virtual MimeHeader& operator=(const MimeHeader& other);

  const PString& GetName() const { return name_; }
  const PString& GetValue() const { return value_; }
  void SetName(const PString& name);
  void SetValue(const PString& value) { value_ = value; }

  // name ": " value, also when the name is empty.
  void PrintOn(std::ostream& strm) const override;
  PObject* Clone() const override;
  PString AsString() const;

  // A text that may be a header line or a bare value (a URI, a Via value):
  // a leading name is taken off only as SIPHeader::StripHeaderName takes
  // it (ownName's or, without one, a known name), so a value holding ": "
  // stays whole. The name is expanded; empty when none was taken.
  static MimeHeader FromText(const PString& text, std::string_view ownName = {});

 private:
  PString name_;
  PString value_;
};

// The base of every header class: a name and a value text.
class SIPHeader : public PObject {
  PCLASSINFO(SIPHeader, PObject);

 public:
  SIPHeader();
  // The name stays as given. The text is the value; a leading header name
  // and ":" are dropped only when that name stands for this header (full
  // or compact form, any case; blanks before the ":" allowed), or, for a
  // header without a name, when it is a known header name. So
  // SIPHeader("Subject", "Subject: Re: lunch") holds "Re: lunch", while
  // "Re: lunch", "\"Sales: EU\" <sip:a@b>" and "*" stay whole. One blank
  // after the ":" goes with the name.
  SIPHeader(const PString& name, const PString& text);
  SIPHeader(const SIPHeader& other);
  SIPHeader(const MimeHeader& header);
  ~SIPHeader() override;

  SIPHeader& operator=(const SIPHeader& other);
  SIPHeader& operator=(const MimeHeader& header);
  // A new value, read as the constructor reads its text. A leading known
  // name is taken as the header's name when it has none yet; otherwise the
  // name is kept.
  SIPHeader& operator=(const PString& text);

  const PString& GetName() const { return name_; }
  // Runs PrepareBody first, so the value reflects the family's parts.
  const PString& GetValue() const;
  // The value as stored, without the rebuild.
  const PString& GetStoredValue() const { return value_; }

  // The header printed by its PrintOn.
  PString AsString() const;
  PString AsStringCopy() const { return AsString(); }

  // name ": " stored value; the name and ": " are left out when the name is
  // empty. Does not run PrepareBody.
  void PrintOn(std::ostream& strm) const override;
  // The text PrintOn writes, appended to out: a message prints into one text
  // through these, without a stream. Each family that prints its own line
  // builds it here, and its PrintOn writes what this builds.
  virtual void AppendLineTo(std::string& out) const;
  // A plain SIPHeader with this name and (rebuilt) value, whatever the
  // class of this object.
  PObject* Clone() const override;

  // Rebuilds the value text from a family's parts (through SetValue). The
  // value is a cache of the parts, hence const. The base has nothing to do.
  virtual void PrepareBody() const;

  // Strips a leading "name:" from text as the name-and-text constructor
  // does, for a header named ownName (empty: any known name). Returns the
  // value part (a view into text) and, when a name was dropped, sets
  // *strippedName to the name as written.
  static std::string_view StripHeaderName(std::string_view text, std::string_view ownName,
                                          std::string_view* strippedName = nullptr);

 protected:
  void SetName(const PString& name) { name_ = name; }
  void SetValue(const PString& value) const { value_ = value; }
  void SetValue(PString&& value) const { value_ = std::move(value); }

 private:
  PString name_;
  mutable PString value_;
};

// One parameter: name "=" value, with the line-fold flags it was printed
// with.
class MimeParam : public PObject {
  PCLASSINFO(MimeParam, PObject);

 public:
  MimeParam();
  // Both fold flags clear.
  MimeParam(const PString& name, const PString& value);
  // MimeParam::Parse of the text.
  explicit MimeParam(const PString& text);
  explicit MimeParam(const char* text);
  MimeParam(const MimeParam& other);
  ~MimeParam() override;
  MimeParam& operator=(const MimeParam& other);

  // CR LF pairs removed; cut at the first "=": name and value trimmed. A
  // text without "=" gives an empty name and the text (untrimmed) as value.
  // Both fold flags cleared.
  void Parse(const PString& text);
  void ParseView(std::string_view text);

  const PString& GetName() const { return name_; }
  const PString& GetValue() const { return value_; }
  void SetName(const PString& name) { name_ = name; }
  void SetValue(const PString& value) { value_ = value; }
  uint32_t GetFoldBefore() const { return foldBefore_; }
  uint32_t GetFoldAfter() const { return foldAfter_; }
  void SetFoldBefore(uint32_t fold) { foldBefore_ = fold; }
  void SetFoldAfter(uint32_t fold) { foldAfter_ = fold; }

  // ["\r\n\t"] name ["=" value when the value is not empty] ["\r\n\t"].
  void PrintOn(std::ostream& strm) const override;
  // The same text appended to out, for printers that write a line at once.
  void AppendTo(std::string& out) const;
  PObject* Clone() const override { return new MimeParam(*this); }
  PString AsString() const;

  // Longest piece ParseList takes; the rest of a longer piece is dropped.
  static constexpr size_t MaxPieceLength = 2047;

  // Empties params, then cuts the header's value at the separator outside
  // double quotes and "<" ">". Empty pieces and pieces without "=" are
  // dropped; a quote or bracket left open ends the list, dropping its
  // piece and everything after it.
  static void ParseList(const MimeHeader& header, PArray<MimeParam>& params, char separator);
  // The same over a text. A leading known header name and ":" are dropped
  // first (as SIPHeader's name-and-text constructor does), so a header line
  // and a bare parameter list both work.
  static void ParseList(const PString& text, PArray<MimeParam>& params, char separator);
  static void ParseList(const char* text, PArray<MimeParam>& params, char separator);
  // The value cut as ParseList does it, without any name stripping.
  static void ParseListValue(std::string_view value, PArray<MimeParam>& params, char separator);

  // The scan behind ParseList, shared with the comma-list split: the first
  // separator at or after from that stands outside double quotes and "<"
  // ">"; value.size() when the value ends first; npos when a quote or
  // bracket opened before it is never closed. With quotedPairs a backslash
  // inside a quoted string escapes the next byte (RFC 3261 quoted-pair).
  static size_t FindSeparator(std::string_view value, size_t from, char separator, bool quotedPairs = false);
  // Whether a value holds no double quote and no "<": then every separator
  // in it counts, and the walks over a whole value cut it with
  // FindPlainSeparator, which reads many bytes at a time.
  static bool IsPlainList(std::string_view value) {
    return value.find('"') == std::string_view::npos && value.find('<') == std::string_view::npos;
  }
  // FindSeparator for a value IsPlainList holds true of.
  static size_t FindPlainSeparator(std::string_view value, size_t from, char separator) {
    const size_t at = value.find(separator, from);
    return at == std::string_view::npos ? value.size() : at;
  }

  // The same cutting into a dictionary keyed by name without regard to
  // case; a later parameter of a name replaces the earlier one.
  static void ParseDictionary(const MimeHeader& header, PDictionary<PCaselessString, MimeParam>& params,
                              char separator);
  static void ParseDictionary(const PString& text, PDictionary<PCaselessString, MimeParam>& params,
                              char separator);

 private:
  PString name_;
  PString value_;
  uint32_t foldBefore_ = 0;
  uint32_t foldAfter_ = 0;
};

// One entry of a comma-list header, trimmed, with flags telling whether its
// text began or ended with a line break.
class StringParam : public PObject {
  PCLASSINFO(StringParam, PObject);

 public:
  StringParam();
  // StringParam::Parse of the text.
  StringParam(const PString& text);
  StringParam(const char* text);
  StringParam(const StringParam& other);
  ~StringParam() override;
  StringParam& operator=(const StringParam& other);

  // fold-before: the text begins with "\r\n"; fold-after: it ends with
  // "\r\n"; the text kept trimmed.
  void Parse(const PString& text);
  void ParseView(std::string_view text);

  PString GetText() const { return text_; }
  const PString& GetTextRef() const { return text_; }
  void SetText(const PString& text) { text_ = text; }
  uint32_t GetFoldBefore() const { return foldBefore_; }
  uint32_t GetFoldAfter() const { return foldAfter_; }
  void SetFoldBefore(uint32_t fold) { foldBefore_ = fold; }
  void SetFoldAfter(uint32_t fold) { foldAfter_ = fold; }

  // ["\r\n\t"] text ["\r\n\t"].
  void PrintOn(std::ostream& strm) const override;
  PObject* Clone() const override { return new StringParam(*this); }
  PString AsString() const;

 private:
  PString text_;
  uint32_t foldBefore_ = 0;
  uint32_t foldAfter_ = 0;
};

// A list of header lines with lookups by name.
class MimeHeaderList : public PObject {
  PCLASSINFO(MimeHeaderList, PObject);

 public:
  MimeHeaderList();
  // Shares the other's lines (PTLib array assignment).
  MimeHeaderList(const MimeHeaderList& other);
  explicit MimeHeaderList(std::istream& strm);
  ~MimeHeaderList() override;
  MimeHeaderList& operator=(const MimeHeaderList& other);

  // Empties the list and reads lines up to an empty line or the end of the
  // stream; a line beginning with a blank or tab continues the one before.
  void ReadFrom(std::istream& strm) override;
  // Every line ended with "\r\n".
  void PrintOn(std::ostream& strm) const override;

  // A copy of the header; a line is parsed (an empty line adds nothing).
  void AddHeader(const MimeHeader& header);
  void AddHeader(const PString& line);

  PINDEX GetSize() const { return headers_.GetSize(); }
  // The n-th header whose name equals name without regard to case; null
  // when there is none.
  MimeHeader* GetHeader(const PString& name, PINDEX n = 0) const;
  // Null past the end.
  MimeHeader* GetHeaderAt(PINDEX index) const { return headers_.GetAt(index); }
  // The n-th value of a name as a base-10 integer or as a text, the default
  // when absent.
  int32_t GetInteger(const PString& name, int32_t defaultValue = 0, PINDEX n = 0) const;
  PString GetString(const PString& name, const PString& defaultValue = PString(), PINDEX n = 0) const;

  const PArray<MimeHeader>& GetHeaders() const { return headers_; }

 private:
  PArray<MimeHeader> headers_;
};
