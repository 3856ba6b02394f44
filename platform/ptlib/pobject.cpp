#include "ptlib/pobject.h"

#include <atomic>
#include <cstdio>

const char* PObject::GetClass(unsigned) const { return Class(); }

bool PObject::IsClass(const char* className) const { return ClassNameIs(className, GetClass()); }

bool PObject::InternalIsDescendant(const char* className) const { return ClassNameIs(className, Class()); }

PObject::Comparison PObject::Compare(const PObject& obj) const { return CompareObjectMemoryDirect(obj); }

PObject::Comparison PObject::CompareObjectMemoryDirect(const PObject& obj) const {
  return InternalCompareObjectMemoryDirect(this, &obj, sizeof(PObject));
}

PObject::Comparison PObject::InternalCompareObjectMemoryDirect(const void* obj1, const void* obj2, size_t size) {
  if (obj2 == nullptr) return GreaterThan;
  int result = std::memcmp(obj1, obj2, size);
  if (result < 0) return LessThan;
  return result > 0 ? GreaterThan : EqualTo;
}

void PObject::PrintOn(std::ostream& strm) const { strm << GetClass(); }

void PObject::ReadFrom(std::istream&) {}

PObject* PObject::Clone() const {
  PAssertFunc(__FILE__, __LINE__, GetClass(), PUnimplementedFunction);
  return nullptr;
}

PINDEX PObject::HashFunction() const { return 0; }

// ---- assertions ------------------------------------------------------------

namespace {

void DefaultAssertHandler(const char* file, int line, const char* className, const char* message) {
  if (className != nullptr)
    std::fprintf(stderr, "Assertion fail: %s, class %s, file %s, line %d\n", message, className, file, line);
  else
    std::fprintf(stderr, "Assertion fail: %s, file %s, line %d\n", message, file, line);
}

std::atomic<PAssertHandler> g_assert_handler{nullptr};

}  // namespace

PAssertHandler PSetAssertHandler(PAssertHandler handler) { return g_assert_handler.exchange(handler); }

const char* PAssertMessageText(PStandardAssertMessage message) {
  static const char* const texts[PMaxStandardAssertMessage] = {
      "Logic error",
      "Out of memory",
      "Null pointer reference",
      "Invalid cast to non-descendant class",
      "Invalid array index",
      "Invalid array element",
      "Stack empty",
      "Unimplemented function",
      "Invalid parameter",
      "Operating system error",
      "Channel not open",
      "Feature not supported",
      "Invalid window",
  };
  return message >= 0 && message < PMaxStandardAssertMessage ? texts[message] : "Unknown assertion";
}

bool PAssertFunc(const char* file, int line, const char* className, const char* message) {
  PAssertHandler handler = g_assert_handler.load();
  (handler ? handler : DefaultAssertHandler)(file ? file : "", line, className, message ? message : "");
  return false;
}

bool PAssertFunc(const char* file, int line, const char* className, PStandardAssertMessage message) {
  return PAssertFunc(file, line, className, PAssertMessageText(message));
}
