// XML of the platform: a writer that builds a UTF-16 document and a reader
// over memory.
//
// The writer escapes every text it is given, so whatever the caller passes
// (quotes, markup characters, control characters, invalid UTF-8 or lone
// surrogates) the document stays well-formed. Its text form is stable: no
// declaration, no white space between elements, attributes in double quotes,
// an element without content as "<x/>".
//
// The reader never touches the network, loads no DTD and expands no entity:
// a document with a document type declaration is refused outright.
#pragma once

#include <arraytemplate>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class xml_writer_t {
 public:
  xml_writer_t();
  ~xml_writer_t();
  xml_writer_t(const xml_writer_t&) = delete;
  xml_writer_t& operator=(const xml_writer_t&) = delete;

  // Opens an element inside the innermost open one. Characters that cannot
  // stand in an XML name are written as '_'.
  void node(const char* name);
  void node(const char16_t* name);

  // Adds an attribute to the element opened last, until content or a child
  // follows it. False (nothing written) when no start tag is open or the
  // element already has an attribute of that name. 8-bit texts are UTF-8.
  bool attr(const char* name, const char* value);
  bool attr(const char* name, const char16_t* value);
  bool attr(const char16_t* name, const char* value);
  bool attr(const char16_t* name, const char16_t* value);

  // Character content of the innermost open element.
  bool text(const char* value);
  bool text(const char16_t* value);

  // Closes the innermost open element; nothing when none is open.
  void end();
  void end_all();

  // Open elements.
  int32_t depth() const { return elements_.count; }

  // The document written so far, NUL-terminated; valid until the next change.
  // Elements still open are not closed here.
  const char16_t* get_utf16le_text() const { return text_.c_str(); }
  size_t get_length() const { return text_.size(); }

  // Drops the document and every open element.
  void reset();

 private:
  void open(std::u16string name);
  bool add_attribute(std::u16string name, const std::u16string& escaped_value);
  bool add_text(const std::u16string& escaped);
  void close_start_tag();

  // Names of the open elements, innermost last; each an RC_Malloc'd UTF-16 text.
  hal::stack_t<char16_t*> elements_;
  std::u16string text_;
  bool start_tag_open_ = false;
  std::vector<std::u16string> open_tag_attributes_;
};

enum class xml_node_type_t {
  none,           // before the first read, after the last one, on error
  start_element,
  end_element,    // also made up after the start of an empty element "<x/>"
  text,           // character data (white space included) and CDATA sections
  other,          // comments, processing instructions
};

class xml_reader_t {
 public:
  // UTF-8 bytes; an encoding named in the declaration is ignored.
  xml_reader_t(const char* data, size_t length);
  explicit xml_reader_t(const char* text);  // NUL-terminated
  explicit xml_reader_t(const std::string& data);
  // UTF-16 text in the machine's order (little-endian here), length in units.
  xml_reader_t(const char16_t* text, size_t length);
  explicit xml_reader_t(const char16_t* text);
  explicit xml_reader_t(const std::u16string& text);
  ~xml_reader_t();
  xml_reader_t(const xml_reader_t&) = delete;
  xml_reader_t& operator=(const xml_reader_t&) = delete;

  // Advances to the next node. False at the end of the document and on any
  // error (malformed text, a document type declaration); once false, always
  // false.
  bool read();

  xml_node_type_t get_node_type() const;
  bool is_start_element() const { return get_node_type() == xml_node_type_t::start_element; }
  bool is_end_element() const { return get_node_type() == xml_node_type_t::end_element; }
  // The node is that kind of element and its name is exactly name.
  bool is_start_element(const char* name) const;
  bool is_end_element(const char* name) const;
  bool is_empty_element() const;

  // Element name ("" for other nodes); valid until the next read.
  const char16_t* get_name() const;
  const char* get_name_utf8() const;
  // Depth of the node, 0 for the root element.
  int get_depth() const;
  // Text of a text node, comment or processing instruction ("" otherwise).
  const char16_t* get_value() const;

  // Attribute of the current start element, or null when it has none of that
  // name; valid until the next read.
  const char16_t* get_attribute(const char* name);
  const char16_t* get_attribute(const char16_t* name);
  const char* get_attribute_utf8(const char* name);

  // The first error the parser reported, or why the document was refused
  // ("" when none).
  bool has_error() const;
  const char* get_error() const;

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};
