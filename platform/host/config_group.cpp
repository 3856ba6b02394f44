#include "config_group.h"

#include <string>

#include "hal_text.h"

namespace {

std::u16string text_of(const char16_t* text) { return text != nullptr ? std::u16string(text) : std::u16string(); }

std::u16string wide_of(const char* text) {
  return text != nullptr ? hal_utf8_to_utf16(text) : std::u16string();
}

std::u16string number_of(int32_t value) {
  const std::string digits = std::to_string(value);
  return std::u16string(digits.begin(), digits.end());
}

}  // namespace

config_parameter_t::config_parameter_t(std::u16string key, std::u16string title)
    : key_(std::move(key)), title_(std::move(title)) {}

void config_parameter_t::set_string(const char16_t* value) { value_ = text_of(value); }

config_group_t::config_group_t(const char16_t* name, const char16_t* title)
    : name_(text_of(name)), title_(text_of(title)) {}

config_group_t::~config_group_t() = default;

config_parameter_t* config_group_t::get(const char16_t* key) {
  if (key == nullptr) return nullptr;
  std::lock_guard<std::mutex> guard(lock_);
  for (auto& property : properties_)
    if (property->key_ == key) return property.get();
  return nullptr;
}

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
  property->has_default_ = default_value != nullptr;
  property->default_ = text_of(default_value);
  return property;
}

config_parameter_t* config_group_t::set_property(const char16_t* key, const char16_t* title, const char* value,
                                                 const char* default_value) {
  const std::u16string wide_value = wide_of(value);
  const std::u16string wide_default = wide_of(default_value);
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
      group->title_ = text_of(title);
      return group;
    }
  }
  groups_.push_back(std::make_shared<config_group_t>(name, title));
  return groups_.back();
}

std::shared_ptr<config_group_t> config_group_t::find_group(const char16_t* name) {
  if (name == nullptr) return nullptr;
  std::lock_guard<std::mutex> guard(lock_);
  for (auto& group : groups_)
    if (group->name_ == name) return group;
  return nullptr;
}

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

int32_t config_group_t::group_count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return static_cast<int32_t>(groups_.size());
}

bool config_group_t::is_attached() const {
  std::lock_guard<std::mutex> guard(lock_);
  return attached_;
}
