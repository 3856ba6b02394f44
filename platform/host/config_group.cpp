/*
 * Holds a tree of configuration groups whose properties are stored as text, whatever their kind,
 * and can be written as nested nodes or listed as lines. Each group guards its own members with
 * its own mutex. Walks down the tree copy the child handles under that mutex and let it go before
 * entering a child, so two group locks are not held together. Setting an existing key or group
 * name updates the entry in place, which keeps pointers and handles given out earlier valid until
 * the entry is removed.
 */
#include "config_group.h"

#include <cstdint>
#include <string>

#include "hal_text.h"

namespace {

std::u16string text_of(const char16_t* text) { return text != nullptr ? std::u16string(text) : std::u16string(); }

std::u16string wide_of(const char* text) {
  return text != nullptr ? hal_utf8_to_utf16(text) : std::u16string();
}

std::u16string number_of(int32_t value) {
  const std::string digits = std::to_string(value);
  // The digits and the minus sign are plain ASCII, so widening each character is enough.
  return std::u16string(digits.begin(), digits.end());
}

}  // namespace

config_parameter_t::config_parameter_t(std::u16string key, std::u16string title)
    : key_(std::move(key)), title_(std::move(title)) {}

void config_parameter_t::set_string(const char16_t* value) { value_ = text_of(value); }

void config_parameter_t::set_string(const char* value) { value_ = wide_of(value); }

// Reads an optional minus and the digits after it, then stops at the first other character: "12ab"
// gives 12, while "abc", "+5" and an empty value give 0.
int32_t config_parameter_t::get_int() const {
  int64_t value = 0;
  size_t i = 0;
  const bool negative = !value_.empty() && value_[0] == u'-';
  if (negative) ++i;
  for (; i < value_.size() && value_[i] >= u'0' && value_[i] <= u'9'; ++i) {
    value = value * 10 + (value_[i] - u'0');
    // Checked after every digit, so the 64-bit sum cannot overflow however long the text is.
    // "-2147483648" also leaves here, and INT32_MIN is its exact value.
    if (value > INT32_MAX) return negative ? INT32_MIN : INT32_MAX;
  }
  return static_cast<int32_t>(negative ? -value : value);
}

void config_parameter_t::set_int(int32_t value) { value_ = number_of(value); }

std::u16string config_parameter_t::shown_value() const {
  // An empty secret is shown as empty, so a reader can tell that none is set. The mask has a fixed
  // length and does not give away the value's length.
  if (is_secret() && !value_.empty()) return u"***";
  return value_;
}

config_group_t::config_group_t(const char16_t* name, const char16_t* title)
    : name_(text_of(name)), title_(text_of(title)) {}

config_group_t::~config_group_t() = default;

// The group owns the property, and the pointer is good until remove or remove_all drops it. Adding
// other properties does not move it, because the vector holds pointers to separately allocated
// objects.
config_parameter_t* config_group_t::get(const char16_t* key) {
  if (key == nullptr) return nullptr;
  std::lock_guard<std::mutex> guard(lock_);
  for (auto& property : properties_)
    if (property->key_ == key) return property.get();
  return nullptr;
}

// The caller must hold lock_, which cannot be taken twice, and must have ruled out a null key. For
// an existing key only the title changes here; the caller then sets the fields of its kind.
config_parameter_t* config_group_t::upsert(const char16_t* key, const char16_t* title) {
  for (auto& property : properties_) {
    if (property->key_ == key) {
      property->title_ = text_of(title);
      return property.get();
    }
  }
  properties_.push_back(std::make_unique<config_parameter_t>(text_of(key), text_of(title)));
  return properties_.back().get();
}

config_parameter_t* config_group_t::set_property(const char16_t* key, const char16_t* title,
                                                 const char16_t* value, const char16_t* default_value) {
  if (key == nullptr || *key == 0) return nullptr;
  std::lock_guard<std::mutex> guard(lock_);
  config_parameter_t* property = upsert(key, title);
  property->kind_ = config_parameter_t::TEXT;
  property->value_ = text_of(value);
  // Tells a missing default (null) from a default that is an empty text, since both leave default_
  // empty.
  property->has_default_ = default_value != nullptr;
  property->default_ = text_of(default_value);
  return property;
}

config_parameter_t* config_group_t::set_property(const char16_t* key, const char16_t* title, const char* value,
                                                 const char* default_value) {
  const std::u16string wide_value = wide_of(value);
  const std::u16string wide_default = wide_of(default_value);
  // A null default is passed on as null so that it still counts as missing. The lock is left to
  // the called overload, which copies both texts before these locals go.
  return set_property(key, title, wide_value.c_str(), default_value != nullptr ? wide_default.c_str() : nullptr);
}

config_parameter_t* config_group_t::set_property(const char16_t* key, const char16_t* title, int32_t value,
                                                 int32_t min, int32_t max, int32_t default_value) {
  if (key == nullptr || *key == 0) return nullptr;
  std::lock_guard<std::mutex> guard(lock_);
  config_parameter_t* property = upsert(key, title);
  property->kind_ = config_parameter_t::INTEGER;
  property->min_ = min;
  property->max_ = max;
  property->value_ = number_of(value);
  property->has_default_ = true;
  property->default_ = number_of(default_value);
  return property;
}

config_parameter_t* config_group_t::set_property(const char16_t* key, const char16_t* title, int32_t value,
                                                 const std::vector<std::u16string>& items, int32_t default_value) {
  if (key == nullptr || *key == 0) return nullptr;
  std::lock_guard<std::mutex> guard(lock_);
  config_parameter_t* property = upsert(key, title);
  property->kind_ = config_parameter_t::ENUMERATION;
  property->items_ = items;
  property->min_ = 0;
  // The value is an index into items, so three items give the range 0 to 2. An empty list gives a
  // maximum of -1.
  property->max_ = static_cast<int32_t>(items.size()) - 1;
  property->value_ = number_of(value);
  property->has_default_ = true;
  property->default_ = number_of(default_value);
  return property;
}

std::shared_ptr<config_group_t> config_group_t::set_group(const char16_t* name, const char16_t* title) {
  if (name == nullptr || *name == 0) return nullptr;
  std::lock_guard<std::mutex> guard(lock_);
  for (auto& group : groups_) {
    if (group->name_ == name) {
      // Only the title is refreshed; the group's contents stay, and earlier holders share the same
      // object.
      group->title_ = text_of(title);
      return group;
    }
  }
  groups_.push_back(std::make_shared<config_group_t>(name, title));
  return groups_.back();
}

config_parameter_t* config_group_t::set_group_property(const char16_t* key, const char16_t* title) {
  if (key == nullptr || *key == 0) return nullptr;
  std::lock_guard<std::mutex> guard(lock_);
  config_parameter_t* property = upsert(key, title);
  property->kind_ = config_parameter_t::TEXT;
  // This mark makes list_to go into the child group and print no line for the property itself.
  property->word_ = config_parameter_t::WORD_GROUP;
  // Created only the first time, so repeating the call keeps what the child group already
  // contains.
  if (!property->group_) property->group_ = std::make_shared<config_group_t>(key, title);
  return property;
}

// Looks through this group's own properties first, then searches each child to its full depth
// before the next. Groups hanging on properties come before plain groups, so with duplicate keys
// that order decides which one is found. Group names are not matched.
config_parameter_t* config_group_t::find_property(const char16_t* key) {
  if (key == nullptr) return nullptr;
  std::vector<std::shared_ptr<config_group_t>> children;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& property : properties_) {
      if (property->key_ == key) return property.get();
      if (property->group_) children.push_back(property->group_);
    }
    for (auto& group : groups_) children.push_back(group);
  }
  for (auto& child : children)
    if (config_parameter_t* found = child->find_property(key)) return found;
  return nullptr;
}

void config_group_t::write_to(config_writer_t& writer) const {
  // Copies first: nothing is written under the lock.
  std::vector<std::u16string> rows;
  std::vector<std::shared_ptr<config_group_t>> children;
  std::u16string name;
  std::u16string title;
  {
    std::lock_guard<std::mutex> guard(lock_);
    name = name_;
    title = title_;
    for (const auto& property : properties_) {
      rows.push_back(property->key_);
      rows.push_back(property->title_);
      // Takes the masked form, so a secret's value does not reach the writer.
      rows.push_back(property->shown_value());
      if (property->group_) children.push_back(property->group_);
    }
    for (const auto& group : groups_) children.push_back(group);
  }
  writer.node("group");
  writer.attr("name", name.c_str());
  writer.attr("title", title.c_str());
  // Each property takes three entries (key, title, value): two properties make six rows, read at i
  // = 0 and i = 3.
  for (size_t i = 0; i + 2 < rows.size(); i += 3) {
    writer.node("property");
    writer.attr("key", rows[i].c_str());
    writer.attr("title", rows[i + 1].c_str());
    writer.attr("value", rows[i + 2].c_str());
    writer.end();
  }
  // Children are written before this group's end call, which nests them inside its node.
  for (const auto& child : children) child->write_to(writer);
  writer.end();
}

// Appends one "key = value" line per property, then the children's lines. In a group named "g",
// the key "/p:a" with value 1 becomes "g/p:a = 1", while the key "port" is printed without the
// group name.
void config_group_t::list_to(std::u16string& out) const {
  std::vector<std::shared_ptr<config_group_t>> children;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& property : properties_) {
      if (property->word_ == config_parameter_t::WORD_GROUP) {
        if (property->group_) children.push_back(property->group_);
        continue;
      }
      // A group property's children have keys relative to its name.
      if (property->key_.compare(0, 3, u"/p:") == 0) out += name_;
      out += property->key_;
      out += u" = ";
      out += property->shown_value();
      out += u"\n";
    }
    for (const auto& group : groups_) children.push_back(group);
  }
  for (const auto& child : children) child->list_to(out);
}

// Searches the direct plain groups only, not deeper levels or the groups that hang on properties.
std::shared_ptr<config_group_t> config_group_t::find_group(const char16_t* name) {
  if (name == nullptr) return nullptr;
  std::lock_guard<std::mutex> guard(lock_);
  for (auto& group : groups_)
    if (group->name_ == name) return group;
  return nullptr;
}

// Properties are tried before groups, so when both carry the name one call removes just the
// property. Removing a property destroys it and ends the life of pointers from get.
bool config_group_t::remove(const char16_t* key) {
  if (key == nullptr) return false;
  std::shared_ptr<config_group_t> detached;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = properties_.begin(); it != properties_.end(); ++it) {
      if ((*it)->key_ == key) {
        properties_.erase(it);
        return true;
      }
    }
    for (auto it = groups_.begin(); it != groups_.end(); ++it) {
      if ((*it)->name_ == key) {
        // This handle keeps the group alive past the erase, so its flag can be cleared below;
        // others who hold the group can then see that it was detached.
        detached = *it;
        groups_.erase(it);
        break;
      }
    }
  }
  if (!detached) return false;
  // The child's lock is taken after ours is let go: never two at once.
  std::lock_guard<std::mutex> guard(detached->lock_);
  detached->attached_ = false;
  return true;
}

void config_group_t::remove_all() {
  std::vector<std::shared_ptr<config_group_t>> detached;
  {
    std::lock_guard<std::mutex> guard(lock_);
    properties_.clear();
    // Swapping empties the list in one step and keeps the groups alive until each has been marked
    // after the lock is let go.
    detached.swap(groups_);
  }
  for (auto& group : detached) {
    std::lock_guard<std::mutex> guard(group->lock_);
    group->attached_ = false;
  }
}

int32_t config_group_t::property_count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return static_cast<int32_t>(properties_.size());
}

// Counts plain groups at this level; groups that hang on properties are part of property_count.
int32_t config_group_t::group_count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return static_cast<int32_t>(groups_.size());
}

bool config_group_t::is_attached() const {
  // The former parent clears the flag under this group's own lock, so it is read under the same
  // one. It speaks for this group alone: removing a group higher up does not change it.
  std::lock_guard<std::mutex> guard(lock_);
  return attached_;
}
