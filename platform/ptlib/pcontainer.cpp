/*
 * Implements a list of object pointers held in a reference-counted block. Copies share the block,
 * so a change made through one copy shows in the others until MakeUnique gives an array a block of
 * clones. The block is made only when something has to be stored or shared, and readers take a
 * null block for an empty list. Whichever array drops the last reference deletes the block,
 * together with the elements if the block owns them.
 */
#include "ptlib/pcontainer.h"

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>

// The list and its storage are carved as the objects are, so a message's
// lists come from its arena too.
struct PArrayObjects::Block {
  static void* operator new(size_t size) { return PObjectAllocate(size); }
  static void operator delete(void* ptr) { PObjectFree(ptr); }

  std::atomic<int> refs{1};
  // Kept in the block, not the array, so changing it through one array changes it for all that
  // share the list.
  bool deleteObjects = true;
  std::vector<PObject*, PObjectAllocator<PObject*>> objects;
};

void PContainerMissingElement(const char* className, PINDEX index) {
  // The assert handler may return, so the throw is what stops the caller from going on without an
  // element.
  PAssertFunc(__FILE__, __LINE__, className, PInvalidArrayIndex);
  throw std::out_of_range(std::string(className ? className : "container") + ": no element at index " +
                          std::to_string(index));
}

PArrayObjects::PArrayObjects(PINDEX initialSize) : block_(nullptr) {
  // This sets a size, not a capacity: 3 gives three null elements. Zero or less makes no block.
  if (initialSize > 0) Ensure()->objects.resize(static_cast<size_t>(initialSize), nullptr);
}

// Gives the source a block if it has none, so that even copies of an empty array share what is
// appended later.
PArrayObjects::PArrayObjects(const PArrayObjects& other) : PObject(other), block_(other.Ensure()) {
  Get()->refs.fetch_add(1, std::memory_order_relaxed);
}

// The new block gains its reference before the old one is released, because Release may delete
// elements, and with them the last other holder of the new block. Arrays that already share a
// block, self-assignment included, are left as they are.
PArrayObjects& PArrayObjects::operator=(const PArrayObjects& other) {
  Block* theirs = other.Ensure();
  if (Get() != theirs) {
    theirs->refs.fetch_add(1, std::memory_order_relaxed);
    Release();
    block_.store(theirs, std::memory_order_release);
  }
  return *this;
}

PArrayObjects::~PArrayObjects() { Release(); }

// Const because copying from a const array may have to make the block. When two threads race, a
// failed exchange loads the winner's block, so both return the same one. Only this step is settled
// between threads: changes to the list itself take no lock.
PArrayObjects::Block* PArrayObjects::Ensure() const {
  Block* block = Get();
  if (block != nullptr) return block;
  auto* made = new Block;
  if (block_.compare_exchange_strong(block, made, std::memory_order_acq_rel, std::memory_order_acquire)) return made;
  delete made;  // another thread made it first; block holds its list
  return block;
}

void PArrayObjects::Release() {
  Block* block = Get();
  // fetch_sub returns the count before the drop, so 1 means this was the last holder.
  if (block != nullptr && block->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    if (block->deleteObjects)
      for (PObject* obj : block->objects) delete obj;
    delete block;
  }
  block_.store(nullptr, std::memory_order_release);
}

PINDEX PArrayObjects::GetSize() const {
  const Block* block = Get();
  return block != nullptr ? static_cast<PINDEX>(block->objects.size()) : 0;
}

// Shrinking deletes the cut elements if the block owns them, and growing pads with nulls.
// SetSize(2) on five elements drops those at 2, 3 and 4.
bool PArrayObjects::SetSize(PINDEX newSize) {
  if (newSize < 0) return false;
  if (newSize == 0 && Get() == nullptr) return true;
  Block* block = Ensure();
  auto& objects = block->objects;
  auto size = static_cast<size_t>(newSize);
  if (size < objects.size()) {
    // Taken out of the list before they are deleted: a destructor may look
    // at the array.
    std::vector<PObject*> dropped(objects.begin() + newSize, objects.end());
    objects.resize(size);
    if (block->deleteObjects)
      for (PObject* obj : dropped) delete obj;
  } else {
    objects.resize(size, nullptr);
  }
  return true;
}

bool PArrayObjects::IsUnique() const {
  const Block* block = Get();
  return block == nullptr || block->refs.load(std::memory_order_acquire) == 1;
}

// Returns true if the array was already alone, false if it had to copy. The new block owns its
// clones whatever the old block's flag said. Where Clone returns null, as PObject's own does, the
// slot in the copy is null.
bool PArrayObjects::MakeUnique() {
  if (IsUnique()) return true;
  const Block* shared = Get();
  auto* copy = new Block;
  copy->objects.reserve(shared->objects.size());
  for (PObject* obj : shared->objects) copy->objects.push_back(obj ? obj->Clone() : nullptr);
  // Released only after the cloning: this array's reference keeps the originals alive even if the
  // other holders let go meanwhile.
  Release();
  block_.store(copy, std::memory_order_release);
  return false;
}

void PArrayObjects::AllowDeleteObjects(bool yes) { Ensure()->deleteObjects = yes; }

// The first unequal pair decides, and if there is none the shorter list is less: {A} comes before
// {A, B}. A null element sorts before an object, and identical pointers count as equal without a
// call to Compare.
PObject::Comparison PArrayObjects::Compare(const PObject& obj) const {
  const auto* other = dynamic_cast<const PArrayObjects*>(&obj);
  if (other == nullptr) return PObject::Compare(obj);
  static const std::vector<PObject*, PObjectAllocator<PObject*>> kNone;
  const Block* mineBlock = Get();
  const Block* theirBlock = other->Get();
  const auto& mine = mineBlock != nullptr ? mineBlock->objects : kNone;
  const auto& theirs = theirBlock != nullptr ? theirBlock->objects : kNone;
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

// A null element prints nothing but keeps its separator, so {a, null, b} has two spaces between a
// and b.
void PArrayObjects::PrintOn(std::ostream& strm) const {
  const Block* block = Get();
  if (block == nullptr) return;
  bool first = true;
  for (PObject* obj : block->objects) {
    if (!first) strm << ' ';
    first = false;
    if (obj != nullptr) obj->PrintOn(strm);
  }
}

PObject* PArrayObjects::GetObjectAt(PINDEX index) const {
  if (index < 0 || index >= GetSize()) return nullptr;
  return Get()->objects[static_cast<size_t>(index)];
}

// Grows the list to reach the index: setting 4 in a list of two makes the size 5, with nulls at 2
// and 3.
bool PArrayObjects::SetObjectAt(PINDEX index, PObject* obj) {
  if (index < 0) return PAssert(false, PInvalidArrayIndex);
  Block* block = Ensure();
  auto& objects = block->objects;
  if (static_cast<size_t>(index) >= objects.size()) objects.resize(static_cast<size_t>(index) + 1, nullptr);
  PObject* old = objects[static_cast<size_t>(index)];
  objects[static_cast<size_t>(index)] = obj;
  // Putting the same object back must not delete it.
  if (old != obj && block->deleteObjects) delete old;
  return true;
}

namespace {

// Most lists (parameters, entries, lines) hold a few elements: room for four
// at the first insert saves the regrowths at one and two.
void ReserveFirst(std::vector<PObject*, PObjectAllocator<PObject*>>& objects) {
  if (objects.capacity() == 0) objects.reserve(4);
}

}  // namespace

PINDEX PArrayObjects::AppendObject(PObject* obj) {
  auto& objects = Ensure()->objects;
  ReserveFirst(objects);
  objects.push_back(obj);
  return static_cast<PINDEX>(objects.size()) - 1;
}

// An index out of range is clamped, not refused: in a list of three, -1 inserts at 0 and 10 at 3.
// The result is the place used.
PINDEX PArrayObjects::InsertObjectAt(PINDEX index, PObject* obj) {
  auto& objects = Ensure()->objects;
  ReserveFirst(objects);
  size_t at = index < 0 ? 0 : std::min(static_cast<size_t>(index), objects.size());
  objects.insert(objects.begin() + static_cast<std::ptrdiff_t>(at), obj);
  return static_cast<PINDEX>(at);
}

// Hands the element back only when the block does not own it. After a delete the result is null,
// just as for an index out of range.
PObject* PArrayObjects::RemoveObjectAt(PINDEX index) {
  if (index < 0 || index >= GetSize()) return nullptr;
  Block* block = Get();
  auto& objects = block->objects;
  PObject* obj = objects[static_cast<size_t>(index)];
  objects.erase(objects.begin() + index);
  if (block->deleteObjects) {
    delete obj;
    return nullptr;
  }
  return obj;
}

// Searches by pointer, so null finds the first empty slot; GetValueIndex goes by Compare and skips
// nulls.
PINDEX PArrayObjects::GetObjectIndex(const PObject* obj) const {
  const Block* block = Get();
  if (block == nullptr) return P_MAX_INDEX;
  const auto& objects = block->objects;
  for (size_t i = 0; i < objects.size(); ++i)
    if (objects[i] == obj) return static_cast<PINDEX>(i);
  return P_MAX_INDEX;
}

PINDEX PArrayObjects::GetValueIndex(const PObject& obj) const {
  const Block* block = Get();
  if (block == nullptr) return P_MAX_INDEX;
  const auto& objects = block->objects;
  for (size_t i = 0; i < objects.size(); ++i)
    if (objects[i] != nullptr && objects[i]->Compare(obj) == EqualTo) return static_cast<PINDEX>(i);
  return P_MAX_INDEX;
}
