#include "ptlib/pcontainer.h"

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>

struct PArrayObjects::Block {
  std::atomic<int> refs{1};
  bool deleteObjects = true;
  std::vector<PObject*> objects;
};

void PContainerMissingElement(const char* className, PINDEX index) {
  PAssertFunc(__FILE__, __LINE__, className, PInvalidArrayIndex);
  throw std::out_of_range(std::string(className ? className : "container") + ": no element at index " +
                          std::to_string(index));
}

PArrayObjects::PArrayObjects(PINDEX initialSize) : block_(new Block) {
  if (initialSize > 0) block_->objects.resize(static_cast<size_t>(initialSize), nullptr);
}

PArrayObjects::PArrayObjects(const PArrayObjects& other) : PObject(other), block_(other.block_) {
  block_->refs.fetch_add(1, std::memory_order_relaxed);
}

PArrayObjects& PArrayObjects::operator=(const PArrayObjects& other) {
  if (block_ != other.block_) {
    other.block_->refs.fetch_add(1, std::memory_order_relaxed);
    Release();
    block_ = other.block_;
  }
  return *this;
}

PArrayObjects::~PArrayObjects() { Release(); }

void PArrayObjects::Release() {
  if (block_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    if (block_->deleteObjects)
      for (PObject* obj : block_->objects) delete obj;
    delete block_;
  }
  block_ = nullptr;
}

PINDEX PArrayObjects::GetSize() const { return static_cast<PINDEX>(block_->objects.size()); }

bool PArrayObjects::SetSize(PINDEX newSize) {
  if (newSize < 0) return false;
  auto& objects = block_->objects;
  auto size = static_cast<size_t>(newSize);
  if (size < objects.size()) {
    // Taken out of the list before they are deleted: a destructor may look
    // at the array.
    std::vector<PObject*> dropped(objects.begin() + newSize, objects.end());
    objects.resize(size);
    if (block_->deleteObjects)
      for (PObject* obj : dropped) delete obj;
  } else {
    objects.resize(size, nullptr);
  }
  return true;
}

bool PArrayObjects::IsUnique() const { return block_->refs.load(std::memory_order_acquire) == 1; }

bool PArrayObjects::MakeUnique() {
  if (IsUnique()) return true;
  auto* copy = new Block;
  copy->objects.reserve(block_->objects.size());
  for (PObject* obj : block_->objects) copy->objects.push_back(obj ? obj->Clone() : nullptr);
  Release();
  block_ = copy;
  return false;
}

void PArrayObjects::AllowDeleteObjects(bool yes) { block_->deleteObjects = yes; }

PObject::Comparison PArrayObjects::Compare(const PObject& obj) const {
  const auto* other = dynamic_cast<const PArrayObjects*>(&obj);
  if (other == nullptr) return PObject::Compare(obj);
  const auto& mine = block_->objects;
  const auto& theirs = other->block_->objects;
  for (size_t i = 0; i < mine.size() && i < theirs.size(); ++i) {
    if (mine[i] == theirs[i]) continue;
    if (mine[i] == nullptr) return LessThan;
    if (theirs[i] == nullptr) return GreaterThan;
    Comparison result = mine[i]->Compare(*theirs[i]);
    if (result != EqualTo) return result;
  }
  if (mine.size() == theirs.size()) return EqualTo;
  return mine.size() < theirs.size() ? LessThan : GreaterThan;
}

void PArrayObjects::PrintOn(std::ostream& strm) const {
  bool first = true;
  for (PObject* obj : block_->objects) {
    if (!first) strm << ' ';
    first = false;
    if (obj != nullptr) obj->PrintOn(strm);
  }
}

PObject* PArrayObjects::GetObjectAt(PINDEX index) const {
  if (index < 0 || index >= GetSize()) return nullptr;
  return block_->objects[static_cast<size_t>(index)];
}

bool PArrayObjects::SetObjectAt(PINDEX index, PObject* obj) {
  if (index < 0) return PAssert(false, PInvalidArrayIndex);
  auto& objects = block_->objects;
  if (static_cast<size_t>(index) >= objects.size()) objects.resize(static_cast<size_t>(index) + 1, nullptr);
  PObject* old = objects[static_cast<size_t>(index)];
  objects[static_cast<size_t>(index)] = obj;
  if (old != obj && block_->deleteObjects) delete old;
  return true;
}

PINDEX PArrayObjects::AppendObject(PObject* obj) {
  block_->objects.push_back(obj);
  return GetSize() - 1;
}

PINDEX PArrayObjects::InsertObjectAt(PINDEX index, PObject* obj) {
  auto& objects = block_->objects;
  size_t at = index < 0 ? 0 : std::min(static_cast<size_t>(index), objects.size());
  objects.insert(objects.begin() + static_cast<std::ptrdiff_t>(at), obj);
  return static_cast<PINDEX>(at);
}

PObject* PArrayObjects::RemoveObjectAt(PINDEX index) {
  if (index < 0 || index >= GetSize()) return nullptr;
  auto& objects = block_->objects;
  PObject* obj = objects[static_cast<size_t>(index)];
  objects.erase(objects.begin() + index);
  if (block_->deleteObjects) {
    delete obj;
    return nullptr;
  }
  return obj;
}

PINDEX PArrayObjects::GetObjectIndex(const PObject* obj) const {
  const auto& objects = block_->objects;
  for (size_t i = 0; i < objects.size(); ++i)
    if (objects[i] == obj) return static_cast<PINDEX>(i);
  return P_MAX_INDEX;
}

PINDEX PArrayObjects::GetValueIndex(const PObject& obj) const {
  const auto& objects = block_->objects;
  for (size_t i = 0; i < objects.size(); ++i)
    if (objects[i] != nullptr && objects[i]->Compare(obj) == EqualTo) return static_cast<PINDEX>(i);
  return P_MAX_INDEX;
}
