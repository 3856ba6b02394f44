// The host's configuration tree: groups of named properties and sub-groups.
//
// Groups are handed out as shared handles. A group taken out of the tree
// (remove, remove_all) lives on, detached, for as long as someone holds its
// handle, so an object that keeps the handle of its own sub-group never holds
// a dangling pointer; it asks set_group again to be written back into the
// tree.
//
// A parameter pointer from get or set_property stays valid until its
// property is removed or its group goes. Every group has its own lock and
// calls nothing under it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hal_xml.h"

class config_group_t;

// What the host gets back from a configuration operation: "group" nodes with
// their properties, for display. Secret properties are written as "***".
class config_writer_t : public xml_writer_t {};

class config_parameter_t {
 public:
  enum kind_t { TEXT, INTEGER, ENUMERATION };
  // The host's kind word, as a plug-in marks a property: 0 as made, 1 text,
  // 3 a group, 4 a secret (never shown in clear), 5 an information line.
  enum word_t : int32_t { WORD_NONE = 0, WORD_TEXT = 1, WORD_GROUP = 3, WORD_SECRET = 4, WORD_INFO = 5 };

  config_parameter_t(std::u16string key, std::u16string title);

  const char16_t* get_key() const { return key_.c_str(); }
  const char16_t* get_title() const { return title_.c_str(); }
  // The value as text (an integer or enumeration value in decimal).
  const char16_t* get_value() const { return value_.c_str(); }
  bool has_default() const { return has_default_; }
  const char16_t* get_default() const { return default_.c_str(); }
  kind_t get_kind() const { return kind_; }
  int32_t get_min() const { return min_; }
  int32_t get_max() const { return max_; }
  const std::vector<std::u16string>& get_items() const { return items_; }

  void set_string(const char16_t* value);
  void set_string(const char* value);
  // An integer or enumeration value; a text that is no number gives 0.
  int32_t get_int() const;
  void set_int(int32_t value);

  word_t get_word() const { return word_; }
  void set_word(word_t word) { word_ = word; }
  bool is_secret() const { return word_ == WORD_SECRET; }
  // The value as it may be shown: "***" for a secret with a value.
  std::u16string shown_value() const;
  // The child group of a group property, null for others.
  const std::shared_ptr<config_group_t>& get_group() const { return group_; }

 private:
  friend class config_group_t;
  std::u16string key_;
  std::u16string title_;
  std::u16string value_;
  std::u16string default_;
  bool has_default_ = false;
  kind_t kind_ = TEXT;
  int32_t min_ = 0;
  int32_t max_ = 0;
  std::vector<std::u16string> items_;
  word_t word_ = WORD_NONE;
  std::shared_ptr<config_group_t> group_;
};

class config_group_t {
 public:
  config_group_t(const char16_t* name, const char16_t* title);
  ~config_group_t();
  config_group_t(const config_group_t&) = delete;
  config_group_t& operator=(const config_group_t&) = delete;

  const char16_t* get_name() const { return name_.c_str(); }
  const char16_t* get_title() const { return title_.c_str(); }

  // The property of that key, null when none.
  config_parameter_t* get(const char16_t* key);

  // Creates or updates a property; a null default leaves it without one.
  config_parameter_t* set_property(const char16_t* key, const char16_t* title, const char16_t* value,
                                   const char16_t* default_value = nullptr);
  // The same with UTF-8 texts.
  config_parameter_t* set_property(const char16_t* key, const char16_t* title, const char* value,
                                   const char* default_value);
  // An integer in [min, max].
  config_parameter_t* set_property(const char16_t* key, const char16_t* title, int32_t value, int32_t min,
                                   int32_t max, int32_t default_value);
  // One of the item texts, by index.
  config_parameter_t* set_property(const char16_t* key, const char16_t* title, int32_t value,
                                   const std::vector<std::u16string>& items, int32_t default_value);

  // The sub-group of that name, made when there is none (its title updated
  // when there is).
  std::shared_ptr<config_group_t> set_group(const char16_t* name, const char16_t* title);
  // A property of kind word 3 whose child group (named after the key, made
  // when there is none) holds further properties.
  config_parameter_t* set_group_property(const char16_t* key, const char16_t* title);

  // The property of that key in this group or below (sub-groups and the
  // groups of group properties), null when none.
  config_parameter_t* find_property(const char16_t* key);

  // The sub-group of that name, null when none.
  std::shared_ptr<config_group_t> find_group(const char16_t* name);

  // Removes the property or sub-group of that name; false when neither.
  bool remove(const char16_t* key);
  // Removes every property and sub-group.
  void remove_all();

  // This group as a "group" node (name, title) holding "property" nodes
  // (key, title, value) and the sub-groups, in order.
  void write_to(config_writer_t& writer) const;
  // Every property of this group and below as "key = value" lines, in
  // order; secrets as "***".
  void list_to(std::u16string& out) const;

  int32_t property_count() const;
  int32_t group_count() const;
  // False once the group was taken out of its parent.
  bool is_attached() const;

 private:
  config_parameter_t* upsert(const char16_t* key, const char16_t* title);

  std::u16string name_;
  std::u16string title_;
  mutable std::mutex lock_;
  std::vector<std::unique_ptr<config_parameter_t>> properties_;
  std::vector<std::shared_ptr<config_group_t>> groups_;
  bool attached_ = true;
};
