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

class PObject {
 public:
  enum Comparison { LessThan = -1, EqualTo = 0, GreaterThan = 1 };

  virtual ~PObject() = default;

  // Objects live in the platform allocator, so its live counters see every
  // header, message and list the stack creates.
  static void* operator new(size_t size) { return RC_Malloc(size, "pobject", 0, RC_ALLOC_OBJECT); }
  static void* operator new[](size_t size) { return RC_Malloc(size, "pobject", 0, RC_ALLOC_OBJECT_ARRAY); }
  static void operator delete(void* ptr) { RC_Free(ptr, RC_FREE_OBJECT); }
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
