// PObject: the root of the layer's classes, with run-time class names,
// comparison, printing and cloning.
//
// Each subclass declares its class information with PCLASSINFO(cls, parent):
//   class SIPHeader : public PObject {
//     PCLASSINFO(SIPHeader, PObject);
//    public:
//     ...
// GetClass(0) is the class's own name, GetClass(n) the name n steps up the
// parent chain ("PObject" at and beyond the top); IsDescendant(name) is true
// for the class's own name and every ancestor's. A class that does not
// declare its own class information reports its parent's.
#pragma once

#include <cstddef>
#include <cstring>
#include <istream>
#include <ostream>

#include "hal_memory.h"
#include "ptlib/passert.h"
#include "ptlib/ptypes.h"

// Storage of objects and of the containers' element lists. Each piece
// carries a small head naming the arena block it was carved from (or none:
// then it is a block of the platform allocator of its own), so a piece may be
// freed on any thread and outlive the scope that carved it.
void* PObjectAllocate(size_t size);
void PObjectFree(void* ptr);

// While a Scope lives, the objects its thread makes are carved one after the
// other from blocks of a few kB, each block taken from the platform allocator
// and given back once every piece carved from it is freed. A message built
// from received text makes some fifty small objects at once and frees them
// at once: one block instead of an allocation each. A piece that outlives
// its message (a line shared with a copy) keeps only its own block alive.
// Scopes nest; the inner one carves from the outer one's block.
class PObjectArena {
 public:
  class Scope {
   public:
    Scope();
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
  };
  // Bytes of one block, its head included; pieces above a quarter of it go
  // to the platform allocator on their own.
  static constexpr size_t BlockSize = 4096;
  static constexpr size_t LargestPiece = BlockSize / 4;
  // Blocks one scope takes at most; what a larger message makes beyond them
  // is allocated piece by piece. An ordinary message needs one to three.
  // Freed at once, many blocks would make the allocator give its heap back
  // and fault it in again for the next message, at a cost that grows faster
  // than the count of headers a peer sends.
  static constexpr size_t MaxBlocksPerScope = 16;
  // Whether the piece at ptr (from PObjectAllocate) was carved from a block.
  static bool IsCarved(const void* ptr);
};

// An allocator over PObjectAllocate for the containers' own lists.
template <class T>
struct PObjectAllocator {
  using value_type = T;
  PObjectAllocator() = default;
  template <class U>
  PObjectAllocator(const PObjectAllocator<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(PObjectAllocate(n * sizeof(T))); }
  void deallocate(T* ptr, size_t) { PObjectFree(ptr); }
  template <class U>
  bool operator==(const PObjectAllocator<U>&) const { return true; }
};

class PObject {
 public:
  enum Comparison { LessThan = -1, EqualTo = 0, GreaterThan = 1 };

  virtual ~PObject() = default;

  // Objects live in the platform allocator, so its live counters see every
  // header, message and list the stack creates; while a PObjectArena::Scope
  // is open on the thread they are carved from its blocks instead.
  static void* operator new(size_t size) { return PObjectAllocate(size); }
  static void* operator new[](size_t size) { return RC_Malloc(size, "pobject", 0, RC_ALLOC_OBJECT_ARRAY); }
  static void operator delete(void* ptr) { PObjectFree(ptr); }
  static void operator delete[](void* ptr) { RC_Free(ptr, RC_FREE_OBJECT_ARRAY); }

  static const char* Class() { return "PObject"; }
  virtual const char* GetClass(unsigned ancestor = 0) const;
  // The class's own name equals className (no ancestors).
  bool IsClass(const char* className) const;
  bool IsDescendant(const char* className) const { return InternalIsDescendant(className); }
  virtual bool InternalIsDescendant(const char* className) const;

  // The default compares the objects' bytes (CompareObjectMemoryDirect).
  virtual Comparison Compare(const PObject& obj) const;
  // Byte comparison over the class's size; an object of an unrelated class
  // compares GreaterThan.
  virtual Comparison CompareObjectMemoryDirect(const PObject& obj) const;

  // The default prints the class name.
  virtual void PrintOn(std::ostream& strm) const;
  // The default reads nothing.
  virtual void ReadFrom(std::istream& strm);
  // A class without a Clone of its own reports an unimplemented function
  // and yields null.
  virtual PObject* Clone() const;
  virtual PINDEX HashFunction() const;

  bool operator==(const PObject& obj) const { return Compare(obj) == EqualTo; }
  bool operator<(const PObject& obj) const { return Compare(obj) == LessThan; }
  bool operator>(const PObject& obj) const { return Compare(obj) == GreaterThan; }
  bool operator<=(const PObject& obj) const { return Compare(obj) != GreaterThan; }
  bool operator>=(const PObject& obj) const { return Compare(obj) != LessThan; }

  // memcmp of size bytes at obj1 and obj2; GreaterThan when obj2 is null.
  static Comparison InternalCompareObjectMemoryDirect(const void* obj1, const void* obj2, size_t size);
  // Class-name equality; a null name matches nothing.
  static bool ClassNameIs(const char* name, const char* className) {
    return name != nullptr && std::strcmp(name, className) == 0;
  }

 protected:
  PObject() = default;
  PObject(const PObject&) = default;
  PObject& operator=(const PObject&) = default;
};

inline std::ostream& operator<<(std::ostream& strm, const PObject& obj) {
  obj.PrintOn(strm);
  return strm;
}

inline std::istream& operator>>(std::istream& strm, PObject& obj) {
  obj.ReadFrom(strm);
  return strm;
}

// Class information of cls, whose parent class is par. Leaves the access
// at public; takes a trailing semicolon.
#define PCLASSINFO(cls, par)                                                                    \
 public:                                                                                        \
  using P_thisClass = cls;                                                                      \
  using P_parentClass = par;                                                                    \
  static const char* Class() { return #cls; }                                                  \
  const char* GetClass(unsigned ancestor = 0) const override {                                  \
    return ancestor > 0 ? par::GetClass(ancestor - 1) : cls::Class();                           \
  }                                                                                             \
  bool InternalIsDescendant(const char* className) const override {                             \
    return PObject::ClassNameIs(className, cls::Class()) || par::InternalIsDescendant(className); \
  }                                                                                             \
  PObject::Comparison CompareObjectMemoryDirect(const PObject& obj) const override {            \
    return PObject::InternalCompareObjectMemoryDirect(this, dynamic_cast<const cls*>(&obj),     \
                                                      sizeof(cls));                             \
  }                                                                                             \
  static_assert(true, "")

// PCLASSINFO plus a Clone that copy-constructs the class.
#define PCLASSINFO_WITH_CLONE(cls, par)                                 \
  PCLASSINFO(cls, par);                                                 \
  PObject* Clone() const override { return new cls(*this); }            \
  static_assert(true, "")

#define PIsDescendant(ptr, cls) (dynamic_cast<const cls*>(ptr) != nullptr)
