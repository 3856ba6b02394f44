// Object containers: PArray<T> and PDictionary<K, V>.
//
// Both own the objects put into them (until DisallowDeleteObjects) and have
// reference semantics: a copy or an assignment shares the one element list
// with its source, so a change through either shows in both, and the last
// owner deletes the elements. MakeUnique gives a container a deep copy of
// its own (each element cloned with its Clone). The share count is atomic, so
// copies may be made and dropped on different threads; the element list
// itself has no lock, so its users guard changes as they guard any value.
#pragma once

#include <atomic>
#include <ostream>
#include <type_traits>
#include <vector>

#include "ptlib/pobject.h"

// Reports a missing element (an index outside the container, an empty slot
// or an absent key) and throws std::out_of_range: an element reference
// cannot be made up.
[[noreturn]] void PContainerMissingElement(const char* className, PINDEX index);

// The untyped array behind PArray<T>: a shared list of PObject pointers.
class PArrayObjects : public PObject {
  PCLASSINFO(PArrayObjects, PObject);

 public:
  // initialSize empty (null) slots.
  explicit PArrayObjects(PINDEX initialSize = 0);
  PArrayObjects(const PArrayObjects& other);
  PArrayObjects& operator=(const PArrayObjects& other);
  ~PArrayObjects() override;

  PINDEX GetSize() const;
  bool IsEmpty() const { return GetSize() == 0; }
  // Grows with null slots; shrinking deletes the dropped elements when the
  // array owns them. False for a negative size.
  bool SetSize(PINDEX newSize);
  void RemoveAll() { SetSize(0); }

  // True when no other container shares the list.
  bool IsUnique() const;
  // Gives this container a deep copy of the list (elements cloned; the copy
  // owns them). True when it was unique already and nothing was copied.
  bool MakeUnique();

  // Whether the shared list deletes its elements (on removal, replacement
  // and when the last owner goes). On by default.
  void AllowDeleteObjects(bool yes = true);
  void DisallowDeleteObjects() { AllowDeleteObjects(false); }

  // Element by element with the elements' Compare, then by size.
  Comparison Compare(const PObject& obj) const override;
  // The elements separated by single blanks (null slots print nothing).
  void PrintOn(std::ostream& strm) const override;

 protected:
  // Null outside the array.
  PObject* GetObjectAt(PINDEX index) const;
  // Grows the array when index is past the end; the replaced element is
  // deleted when owned. False for a negative index.
  bool SetObjectAt(PINDEX index, PObject* obj);
  PINDEX AppendObject(PObject* obj);
  // An index past the end appends; a negative one inserts first.
  PINDEX InsertObjectAt(PINDEX index, PObject* obj);
  // Removes the slot; yields the element, or null when it was deleted (or
  // the index was outside the array).
  PObject* RemoveObjectAt(PINDEX index);
  PINDEX GetObjectIndex(const PObject* obj) const;
  PINDEX GetValueIndex(const PObject& obj) const;

 private:
  struct Block;
  void Release();
  // The element list, made on first need: most arrays of a parsed message
  // (parameters of a URI, of a header) stay empty, and an empty array then
  // costs no allocation. A copy or a flag setting makes it, so that the
  // sharing holds for arrays that were empty too. Made with a compare and
  // swap, so that copies of one const array on two threads agree.
  Block* Get() const { return block_.load(std::memory_order_acquire); }
  Block* Ensure() const;

  mutable std::atomic<Block*> block_;
};

// An array of owned T objects (T derives from PObject).
template <class T>
class PArray : public PArrayObjects {
  PCLASSINFO(PArray, PArrayObjects);

 public:
  explicit PArray(PINDEX initialSize = 0) : PArrayObjects(initialSize) {}

  // A deep copy.
  PObject* Clone() const override {
    auto* copy = new PArray(*this);
    copy->MakeUnique();
    return copy;
  }

  T* GetAt(PINDEX index) const { return Cast(GetObjectAt(index)); }
  bool SetAt(PINDEX index, T* obj) { return SetObjectAt(index, obj); }
  PINDEX Append(T* obj) { return AppendObject(obj); }
  PINDEX InsertAt(PINDEX index, T* obj) { return InsertObjectAt(index, obj); }
  T* RemoveAt(PINDEX index) { return Cast(RemoveObjectAt(index)); }
  // Removes the element at that address; false when it is not in the array.
  bool Remove(const T* obj) {
    PINDEX index = GetObjectIndex(obj);
    if (index == P_MAX_INDEX) return false;
    RemoveObjectAt(index);
    return true;
  }
  // Index of the element at that address, or P_MAX_INDEX.
  PINDEX GetObjectsIndex(const T* obj) const { return GetObjectIndex(obj); }
  // Index of the first element that compares EqualTo obj, or P_MAX_INDEX.
  PINDEX GetValuesIndex(const T& obj) const { return GetValueIndex(obj); }

  // The element; an index outside the array or an empty slot is reported
  // and throws std::out_of_range.
  T& operator[](PINDEX index) const {
    T* obj = GetAt(index);
    if (obj == nullptr) PContainerMissingElement(GetClass(), index);
    return *obj;
  }

 private:
  static T* Cast(PObject* obj) {
    static_assert(std::is_base_of_v<PObject, T>, "PArray holds PObject subclasses");
    return static_cast<T*>(obj);
  }
};

// A dictionary of owned V objects keyed by K values (K has PObject's
// Compare: a PCaselessString key makes the lookups ignore case). Entries
// keep the order in which their keys were first set; lookups are linear,
// which suits the short parameter lists it serves.
template <class K, class V>
class PDictionary : public PObject {
  PCLASSINFO(PDictionary, PObject);

 public:
  PDictionary() : block_(new Block) {}
  PDictionary(const PDictionary& other) : PObject(other), block_(other.block_) {
    block_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  PDictionary& operator=(const PDictionary& other) {
    if (block_ != other.block_) {
      other.block_->refs.fetch_add(1, std::memory_order_relaxed);
      Release();
      block_ = other.block_;
    }
    return *this;
  }
  ~PDictionary() override { Release(); }

  PINDEX GetSize() const { return static_cast<PINDEX>(block_->entries.size()); }
  bool IsEmpty() const { return block_->entries.empty(); }

  // Sets the object of a key; an existing key keeps its place and its key
  // text, and its old object is deleted when owned. A null object removes
  // the key.
  bool SetAt(const K& key, V* obj) {
    if (obj == nullptr) {
      RemoveAt(key);
      return true;
    }
    PINDEX index = Find(key);
    if (index == P_MAX_INDEX) {
      block_->entries.push_back(Entry{key, obj});
    } else {
      Entry& entry = block_->entries[static_cast<size_t>(index)];
      if (entry.value != obj && block_->deleteObjects) delete entry.value;
      entry.value = obj;
    }
    return true;
  }

  // Null when the key is absent.
  V* GetAt(const K& key) const {
    PINDEX index = Find(key);
    return index == P_MAX_INDEX ? nullptr : block_->entries[static_cast<size_t>(index)].value;
  }
  bool Contains(const K& key) const { return Find(key) != P_MAX_INDEX; }

  // Removes the key; yields its object, or null when it was deleted or the
  // key was absent.
  V* RemoveAt(const K& key) {
    PINDEX index = Find(key);
    if (index == P_MAX_INDEX) return nullptr;
    V* obj = block_->entries[static_cast<size_t>(index)].value;
    block_->entries.erase(block_->entries.begin() + index);
    if (block_->deleteObjects) {
      delete obj;
      return nullptr;
    }
    return obj;
  }

  // The object of a key; an absent key is reported and throws
  // std::out_of_range.
  V& operator[](const K& key) const {
    V* obj = GetAt(key);
    if (obj == nullptr) PContainerMissingElement(GetClass(), P_MAX_INDEX);
    return *obj;
  }

  // Entries by position (insertion order); outside the dictionary reported
  // and std::out_of_range.
  const K& GetKeyAt(PINDEX index) const { return EntryAt(index).key; }
  V& GetDataAt(PINDEX index) const { return *EntryAt(index).value; }

  void RemoveAll() {
    std::vector<Entry> entries;
    entries.swap(block_->entries);
    if (block_->deleteObjects)
      for (Entry& entry : entries) delete entry.value;
  }

  bool IsUnique() const { return block_->refs.load(std::memory_order_acquire) == 1; }
  bool MakeUnique() {
    if (IsUnique()) return true;
    auto* copy = new Block;
    copy->entries.reserve(block_->entries.size());
    for (const Entry& entry : block_->entries)
      copy->entries.push_back(Entry{entry.key, entry.value ? static_cast<V*>(entry.value->Clone()) : nullptr});
    Release();
    block_ = copy;
    return false;
  }

  void AllowDeleteObjects(bool yes = true) { block_->deleteObjects = yes; }
  void DisallowDeleteObjects() { AllowDeleteObjects(false); }

  PObject* Clone() const override {
    auto* copy = new PDictionary(*this);
    copy->MakeUnique();
    return copy;
  }

  // One "key=object" line per entry.
  void PrintOn(std::ostream& strm) const override {
    for (const Entry& entry : block_->entries) strm << entry.key << '=' << *entry.value << '\n';
  }

 private:
  struct Entry {
    K key;
    V* value;
  };
  struct Block {
    std::atomic<int> refs{1};
    bool deleteObjects = true;
    std::vector<Entry> entries;
  };

  PINDEX Find(const K& key) const {
    const auto& entries = block_->entries;
    for (size_t i = 0; i < entries.size(); ++i)
      if (entries[i].key.Compare(key) == PObject::EqualTo) return static_cast<PINDEX>(i);
    return P_MAX_INDEX;
  }

  const Entry& EntryAt(PINDEX index) const {
    if (index < 0 || index >= GetSize()) PContainerMissingElement(GetClass(), index);
    return block_->entries[static_cast<size_t>(index)];
  }

  void Release() {
    if (block_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      RemoveAll();
      delete block_;
    }
    block_ = nullptr;
  }

  Block* block_;
};
