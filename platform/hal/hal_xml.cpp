/*
 * Writes XML into a UTF-16 buffer and reads XML through libxml2's pull reader, converting between
 * UTF-8 and UTF-16 one code point at a time. On the writing side, names and values are cleaned
 * first, then appended, while a stack of element names and an open-start-tag flag decide how each
 * tag is closed. On the reading side, the input becomes one UTF-8 string that is checked before
 * the parser gets it, and each read copies the current node into the impl fields that the getters
 * return. The first error is kept, and a failure or the end of the document closes the reader for
 * good.
 */
#include "hal_xml.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>

#include <bit>
#include <climits>
#include <cstring>
#include <deque>
#include <mutex>
#include <string_view>
#include <utility>

#include "hal_memory.h"
#include "hal_utf.h"

namespace {

// ---- UTF-8 and UTF-16 -------------------------------------------------------

using hal_utf::append_utf16;
using hal_utf::append_utf8;
using hal_utf::kReplacement;
using hal_utf::next_utf16;
using hal_utf::next_utf8;

// Calls f with every code point of a NUL-terminated text (null is empty).
template <typename F>
void for_each_code_point(const char* s, F f) {
  if (!s) return;
  auto* p = reinterpret_cast<const unsigned char*>(s);
  auto* end = p + std::strlen(s);
  while (p != end) f(next_utf8(p, end));
}

template <typename F>
void for_each_code_point(const char16_t* s, F f) {
  if (!s) return;
  const char16_t* end = s + std::char_traits<char16_t>::length(s);
  while (s != end) f(next_utf16(s, end));
}

std::u16string utf8_to_utf16(std::string_view s) {
  std::u16string out;
  // One unit per byte is always enough, since no UTF-8 sequence yields more UTF-16 units than it
  // has bytes.
  out.reserve(s.size());
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  auto* end = p + s.size();
  while (p != end) append_utf16(out, next_utf8(p, end));
  return out;
}

std::string utf16_to_utf8(const char16_t* s, size_t length) {
  std::string out;
  // Only a first guess: a unit can need up to three bytes, and the string grows when the text is
  // not ASCII.
  out.reserve(length);
  const char16_t* end = s + length;
  while (s != end) append_utf8(out, next_utf16(s, end));
  return out;
}

// ---- Writing ----------------------------------------------------------------

bool allowed_in_xml(char32_t c) {
  // Leaves out the other control characters, the surrogates, U+FFFE and U+FFFF, which XML 1.0
  // cannot hold even as references.
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// Markup characters become references; in attributes the white space that
// normalisation would turn into blanks does too, in text the CR that line-end
// handling would drop. Characters XML cannot carry become U+FFFD.
void append_escaped(std::u16string& out, char32_t c, bool attribute) {
  switch (c) {
    case '&': out += u"&amp;"; return;
    case '<': out += u"&lt;"; return;
    case '>': out += u"&gt;"; return;
    case '"': out += u"&quot;"; return;
    case '\'': out += u"&apos;"; return;
    case '\r': out += u"&#13;"; return;
    case '\n':
      if (attribute) out += u"&#10;"; else out += u'\n';
      return;
    case '\t':
      if (attribute) out += u"&#9;"; else out += u'\t';
      return;
    default:
      append_utf16(out, allowed_in_xml(c) ? c : kReplacement);
  }
}

template <typename Char>
std::u16string escaped(const Char* s, bool attribute) {
  // A null value gives an empty string, so an attribute with a null value is still written, as
  // name="".
  std::u16string out;
  for_each_code_point(s, [&](char32_t c) { append_escaped(out, c, attribute); });
  return out;
}

bool name_start_char(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (c >= 0xC0 && c <= 0xD6) ||
         (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) ||
         (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
         (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
         (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

bool name_char(char32_t c) {
  return name_start_char(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
         (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

// A valid XML name without a namespace prefix: the colon would need a
// declaration the writer does not make.
template <typename Char>
std::u16string xml_name(const Char* s) {
  // Bad characters turn into underscores rather than failing the call: "1a:b" becomes "_a_b", as a
  // digit cannot come first and the colon is not accepted. Different inputs can therefore end up
  // as the same name.
  std::u16string out;
  for_each_code_point(s, [&](char32_t c) {
    bool ok = out.empty() ? name_start_char(c) : name_char(c);
    append_utf16(out, ok ? c : U'_');
  });
  if (out.empty()) out = u"_";
  return out;
}

// ---- Reading ----------------------------------------------------------------

std::once_flag g_parser_once;

// Whether the prolog holds a document type declaration (or anything else
// that is not a declaration, comment or processing instruction before the
// root element). The reader refuses such a document before the parser sees
// it, so no internal subset is ever parsed.
bool refused_prolog(std::string_view s, const char** why) {
  size_t i = 0;
  // Skips a UTF-8 byte order mark, which would otherwise fail the test for a leading '<'.
  if (s.substr(0, 3) == "\xEF\xBB\xBF") i = 3;
  // Each pass skips white space and one declaration, comment or processing instruction. For "<?xml
  // version='1.0'?><!-- a --><r/>" it passes over two items, then stops at "<r" and accepts.
  for (;;) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
    std::string_view rest = s.substr(i);
    if (rest.substr(0, 2) == "<?") {
      size_t e = rest.find("?>", 2);
      // An unterminated item is left for the parser, which reports it as malformed with a line
      // number.
      if (e == std::string_view::npos) return false;
      i += e + 2;
    } else if (rest.substr(0, 4) == "<!--") {
      // Comments must be tested before the plain "<!" below, which would match them too. The
      // search starts after the opening four characters so that "<!-->" does not count as closed.
      size_t e = rest.find("-->", 4);
      if (e == std::string_view::npos) return false;
      i += e + 3;
    } else if (rest.substr(0, 2) == "<!") {
      *why = "document type declarations are refused";
      return true;
    } else if (rest.empty()) {
      *why = "empty document";
      return true;
    } else if (rest[0] != '<') {
      // Also keeps the parser from guessing another encoding from the first bytes.
      *why = "not an XML document";
      return true;
    } else {
      // A '<' followed by anything else is taken as the start of the root element; whether it is
      // well formed is for the parser to decide.
      return false;
    }
  }
}

#if LIBXML_VERSION >= 21200
using xml_error_arg_t = const xmlError*;
#else
using xml_error_arg_t = xmlErrorPtr;
#endif

}  // namespace

// ---- xml_writer_t -----------------------------------------------------------

// The document is kept in the machine's order and handed out as UTF-16LE.
static_assert(std::endian::native == std::endian::little, "xml_writer_t needs a little-endian machine");

xml_writer_t::xml_writer_t() = default;

xml_writer_t::~xml_writer_t() { reset(); }

// Frees the names of elements still open, because the stack holds plain pointers and shrinking it
// releases only the slots. Text handed out from the buffer earlier must not be used afterwards.
void xml_writer_t::reset() {
  for (int32_t i = 0; i < elements_.count; ++i) RC_Free(elements_.data[i], RC_FREE_OBJECT_ARRAY);
  elements_.set_size(0);
  text_.clear();
  start_tag_open_ = false;
  open_tag_attributes_.clear();
}

void xml_writer_t::node(const char* name) { open(xml_name(name)); }
void xml_writer_t::node(const char16_t* name) { open(xml_name(name)); }

void xml_writer_t::open(std::u16string name) {
  // Includes the terminating NUL, since end appends the name as a C string: a three-letter name
  // takes 8 bytes.
  size_t bytes = (name.size() + 1) * sizeof(char16_t);
  auto* copy = static_cast<char16_t*>(RC_Malloc(bytes, __FILE__, __LINE__, RC_ALLOC_OBJECT_ARRAY));
  std::memcpy(copy, name.c_str(), bytes);
  try {
    // The stack is extended before any text is written, so a failed append leaves the document as
    // it was, and the copy is freed here because nothing owns it yet.
    elements_.append(copy);
  } catch (...) {
    RC_Free(copy, RC_FREE_OBJECT_ARRAY);
    throw;
  }
  // The start tag still open belongs to the parent, which now has content and can no longer take
  // attributes.
  close_start_tag();
  text_ += u'<';
  text_ += name;
  start_tag_open_ = true;
  open_tag_attributes_.clear();
}

// The '>' is held back until content arrives, so attributes can still be added and an element
// without content can end as "/>".
void xml_writer_t::close_start_tag() {
  if (!start_tag_open_) return;
  text_ += u'>';
  start_tag_open_ = false;
  open_tag_attributes_.clear();
}

bool xml_writer_t::attr(const char* name, const char* value) {
  return add_attribute(xml_name(name), escaped(value, true));
}
bool xml_writer_t::attr(const char* name, const char16_t* value) {
  return add_attribute(xml_name(name), escaped(value, true));
}
bool xml_writer_t::attr(const char16_t* name, const char* value) {
  return add_attribute(xml_name(name), escaped(value, true));
}
bool xml_writer_t::attr(const char16_t* name, const char16_t* value) {
  return add_attribute(xml_name(name), escaped(value, true));
}

bool xml_writer_t::add_attribute(std::u16string name, const std::u16string& escaped_value) {
  // Attributes are accepted only between node and the first content or end; later calls change
  // nothing and return false.
  if (!start_tag_open_) return false;
  // Compares cleaned names, because a repeated attribute makes the document malformed: after "a
  // b", the name "a_b" is refused as well.
  for (const auto& present : open_tag_attributes_)
    if (present == name) return false;
  text_ += u' ';
  text_ += name;
  text_ += u"=\"";
  text_ += escaped_value;
  text_ += u'"';
  open_tag_attributes_.push_back(std::move(name));
  return true;
}

bool xml_writer_t::text(const char* value) { return add_text(escaped(value, false)); }
bool xml_writer_t::text(const char16_t* value) { return add_text(escaped(value, false)); }

bool xml_writer_t::add_text(const std::u16string& escaped_text) {
  if (elements_.count == 0) return false;  // no character data outside the root
  // Returns before the start tag is closed, so an element given only empty text is still written
  // in the short form.
  if (escaped_text.empty()) return true;
  close_start_tag();
  text_ += escaped_text;
  return true;
}

void xml_writer_t::end() {
  // A surplus call is ignored, so unbalanced calls cannot write a stray end tag.
  if (elements_.count == 0) return;
  int32_t last = elements_.count - 1;
  char16_t* name = elements_.data[last];
  if (start_tag_open_) {
    text_ += u"/>";
    start_tag_open_ = false;
    open_tag_attributes_.clear();
  } else {
    text_ += u"</";
    text_ += name;
    text_ += u'>';
  }
  // Freed only after its last use in the end tag; remove then drops the slot that held the
  // pointer.
  RC_Free(name, RC_FREE_OBJECT_ARRAY);
  elements_.remove(last);
}

void xml_writer_t::end_all() {
  while (elements_.count > 0) end();
}

// ---- xml_reader_t -----------------------------------------------------------

struct xml_reader_t::impl {
  std::string data;  // the UTF-8 text the parser reads; it must outlive the reader
  xmlTextReaderPtr reader = nullptr;
  bool done = false;
  bool pending_end = false;  // the current node is the start of an empty element
  xml_node_type_t type = xml_node_type_t::none;
  bool empty = false;
  int depth = 0;
  std::u16string name16;
  std::string name8;
  std::u16string value16;
  // Attribute values handed out since the last read; a deque keeps them in place.
  std::deque<std::u16string> attributes16;
  std::deque<std::string> attributes8;
  std::string error;

  explicit impl(std::string text) : data(std::move(text)) { start(); }

  ~impl() {
    if (reader) xmlFreeTextReader(reader);
  }

  // Runs the checks in order and leaves either a live reader or a recorded error. After a failure
  // done is set, so the first read returns false and the constructor never has to throw for bad
  // input.
  void start() {
    // libxml2's global set-up must run once before use from several threads, so the first reader
    // does it for all.
    std::call_once(g_parser_once, xmlInitParser);
    const char* why = nullptr;
    if (std::memchr(data.data(), 0, data.size())) {
      fail("NUL character in document");
    } else if (refused_prolog(data, &why)) {
      fail(why);
    } else if (data.size() > static_cast<size_t>(INT_MAX)) {
      fail("document too large");
    } else {
      // No network, no DTD loading, no entity substitution, no recovery.
      int options = XML_PARSE_NONET | XML_PARSE_NOCDATA | XML_PARSE_IGNORE_ENC;
      // The encoding is fixed to UTF-8 and the one declared in the document is ignored, because
      // UTF-16 input has already been converted and its declaration would no longer match the
      // bytes.
      reader = xmlReaderForMemory(data.data(), static_cast<int>(data.size()), nullptr, "UTF-8", options);
      if (!reader)
        fail("cannot create the XML reader");
      else
        xmlTextReaderSetStructuredErrorHandler(reader, on_error, this);
    }
  }

  static void on_error(void* arg, xml_error_arg_t e) {
    auto* self = static_cast<impl*>(arg);
    // Warnings are dropped and the first error wins, as later ones are often consequences of it.
    // Recording does not stop the reader; that is decided by the result of the read.
    if (!e || e->level < XML_ERR_ERROR || !self->error.empty()) return;
    std::string message = e->message ? e->message : "XML error";
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
    // Inner line breaks become blanks so that the message fits on one log line.
    for (char& c : message)
      if (c == '\n' || c == '\r') c = ' ';
    self->error = "line " + std::to_string(e->line) + ": " + message;
  }

  void fail(const char* why) {
    // Keeps a more precise message already stored by on_error during the same read.
    if (error.empty()) error = why;
    stop();
  }

  // Puts every getter back to its empty state and frees the reader. It may run twice, as it does
  // after a failed read, because the pointer is cleared.
  void stop() {
    done = true;
    pending_end = false;
    type = xml_node_type_t::none;
    empty = false;
    depth = 0;
    name16.clear();
    name8.clear();
    value16.clear();
    if (reader) {
      xmlFreeTextReader(reader);
      reader = nullptr;
    }
  }

  bool read() {
    // Pointers returned by the attribute getters end here, even when this read finds nothing more.
    attributes16.clear();
    attributes8.clear();
    if (done) return false;
    // The parser reports "<a/>" as one node, but callers get a start and an end for it. Name and
    // depth are left as they were, so the end matches its start without moving the parser.
    if (pending_end) {
      pending_end = false;
      type = xml_node_type_t::end_element;
      empty = false;
      return true;
    }
    int r = xmlTextReaderRead(reader);
    // Zero is the normal end and leaves the error empty; a negative result is a failure. Both
    // return false, so callers tell them apart with has_error.
    if (r != 1) {
      if (r < 0) fail("malformed document");
      stop();
      return false;
    }
    switch (xmlTextReaderNodeType(reader)) {
      case XML_READER_TYPE_ELEMENT:
        type = xml_node_type_t::start_element;
        empty = xmlTextReaderIsEmptyElement(reader) == 1;
        pending_end = empty;
        break;
      case XML_READER_TYPE_END_ELEMENT:
        type = xml_node_type_t::end_element;
        empty = false;
        break;
      case XML_READER_TYPE_TEXT:
      case XML_READER_TYPE_CDATA:
      case XML_READER_TYPE_WHITESPACE:
      case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
        type = xml_node_type_t::text;
        empty = false;
        break;
      case XML_READER_TYPE_DOCUMENT_TYPE:
      // Entity references are not substituted, so one met in the content ends the reading instead
      // of silently losing text.
      case XML_READER_TYPE_ENTITY_REFERENCE:
      case XML_READER_TYPE_ENTITY:
      case XML_READER_TYPE_NOTATION:
        fail("document type declarations are refused");
        return false;
      // Comments and processing instructions land here; they are passed on as other, so callers
      // can skip them.
      default:
        type = xml_node_type_t::other;
        empty = false;
        break;
    }
    // The root element has depth 0, and a child or text directly inside it has depth 1.
    depth = xmlTextReaderDepth(reader);
    name8.clear();
    value16.clear();
    if (type == xml_node_type_t::start_element || type == xml_node_type_t::end_element) {
      const xmlChar* n = xmlTextReaderConstName(reader);
      if (n) name8 = reinterpret_cast<const char*>(n);
    } else {
      const xmlChar* v = xmlTextReaderConstValue(reader);
      if (v) value16 = utf8_to_utf16(reinterpret_cast<const char*>(v));
    }
    name16 = utf8_to_utf16(name8);
    return true;
  }

  // The attribute as libxml2 gives it (UTF-8), or nothing.
  bool attribute(const char* name, std::string& value) {
    // The type test also covers the made-up end of an empty element, where the parser still stands
    // on the start tag and would go on giving out its attributes.
    if (type != xml_node_type_t::start_element || !reader || !name) return false;
    xmlChar* v = xmlTextReaderGetAttribute(reader, reinterpret_cast<const xmlChar*>(name));
    if (!v) return false;
    value = reinterpret_cast<const char*>(v);
    // libxml2 returns a copy that the caller owns, and it must go back through its own free
    // function.
    xmlFree(v);
    return true;
  }
};

// Null data counts as an empty document whatever the length, so it ends up as an error from the
// prolog check. The text is copied, and the caller may release its buffer at once.
xml_reader_t::xml_reader_t(const char* data, size_t length)
    : impl_(std::make_unique<impl>(std::string(data ? data : "", data ? length : 0))) {}

xml_reader_t::xml_reader_t(const char* text) : xml_reader_t(text, text ? std::strlen(text) : 0) {}

xml_reader_t::xml_reader_t(const std::string& data) : impl_(std::make_unique<impl>(data)) {}

xml_reader_t::xml_reader_t(const char16_t* text, size_t length)
    : impl_(std::make_unique<impl>(text ? utf16_to_utf8(text, length) : std::string())) {}

xml_reader_t::xml_reader_t(const char16_t* text)
    : xml_reader_t(text, text ? std::char_traits<char16_t>::length(text) : 0) {}

xml_reader_t::xml_reader_t(const std::u16string& text) : xml_reader_t(text.data(), text.size()) {}

xml_reader_t::~xml_reader_t() = default;

bool xml_reader_t::read() { return impl_->read(); }

xml_node_type_t xml_reader_t::get_node_type() const { return impl_->type; }

// Compares the full name as written, prefix included, and case matters.
bool xml_reader_t::is_start_element(const char* name) const {
  return impl_->type == xml_node_type_t::start_element && name && impl_->name8 == name;
}

bool xml_reader_t::is_end_element(const char* name) const {
  return impl_->type == xml_node_type_t::end_element && name && impl_->name8 == name;
}

bool xml_reader_t::is_empty_element() const { return impl_->empty; }

const char16_t* xml_reader_t::get_name() const { return impl_->name16.c_str(); }

const char* xml_reader_t::get_name_utf8() const { return impl_->name8.c_str(); }

int xml_reader_t::get_depth() const { return impl_->depth; }

const char16_t* xml_reader_t::get_value() const { return impl_->value16.c_str(); }

const char16_t* xml_reader_t::get_attribute(const char* name) {
  std::string value;
  if (!impl_->attribute(name, value)) return nullptr;
  // The deque matters here: short strings keep their characters inside the object, so a container
  // that moved its elements would break pointers returned earlier. Null means the attribute is
  // absent, while an empty value gives an empty string.
  return impl_->attributes16.emplace_back(utf8_to_utf16(value)).c_str();
}

const char16_t* xml_reader_t::get_attribute(const char16_t* name) {
  if (!name) return nullptr;
  return get_attribute(utf16_to_utf8(name, std::char_traits<char16_t>::length(name)).c_str());
}

const char* xml_reader_t::get_attribute_utf8(const char* name) {
  std::string value;
  if (!impl_->attribute(name, value)) return nullptr;
  return impl_->attributes8.emplace_back(std::move(value)).c_str();
}

// Worth asking after read returns false, since the end of the document and a failure look the same
// there.
bool xml_reader_t::has_error() const { return !impl_->error.empty(); }

const char* xml_reader_t::get_error() const { return impl_->error.c_str(); }
