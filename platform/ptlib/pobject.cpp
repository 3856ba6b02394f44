/*
 * Supplies object storage, PObject's default behaviour and assertion reporting. While a thread has
 * a scope open, pieces up to a size limit are carved one after another from shared blocks; other
 * pieces come singly from the platform allocator. A header before each piece records which way it
 * came, so PObjectFree needs only the pointer, and a piece may outlive the scope it was made in. A
 * block is given back as a whole, once its last piece is freed and no thread is carving from it.
 */
#include "ptlib/pobject.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define POBJECT_ARENA_POISON 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define POBJECT_ARENA_POISON 1
#endif
#endif
#ifdef POBJECT_ARENA_POISON
#include <sanitizer/asan_interface.h>
#endif

// ---- object storage ----------------------------------------------------------

namespace {

struct ArenaBlock;

// Before every piece: the block it was carved from, or null for a piece the
// platform allocator gave on its own. Sixteen bytes keep the piece aligned as
// malloc aligns.
struct alignas(16) PieceHead {
  ArenaBlock* block;
  size_t size;  // bytes asked for
};

// Sits at the start of the memory it manages. Its alignment makes its size a multiple of 16, so
// the first piece after it is aligned too.
struct alignas(16) ArenaBlock {
  // Pieces alive, plus one while the block is its thread's current block.
  std::atomic<int64_t> refs{1};
};

// The thread's open scopes and the block they carve from.
struct ArenaState {
  int depth = 0;
  size_t blocks = 0;  // taken since the outermost scope opened
  ArenaBlock* block = nullptr;
  char* next = nullptr;
  char* end = nullptr;
};

thread_local ArenaState t_arena;

// Pieces lie end to end, so each length must keep the next header aligned: 1 gives 16, 16 stays
// 16, 17 gives 32.
constexpr size_t RoundUp(size_t n) { return (n + 15) & ~size_t{15}; }

#ifdef POBJECT_ARENA_POISON
// Under the address sanitizer a carved piece is fenced: the bytes past it
// and a freed piece are poisoned, so overruns and uses after free show as
// they do for pieces of their own.
constexpr size_t kRedZone = 16;
#else
constexpr size_t kRedZone = 0;
#endif

void ReleaseBlock(ArenaBlock* block) {
  if (block->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
#ifdef POBJECT_ARENA_POISON
  // The poison marks must go before the memory does, or its next user would trip over them.
  ASAN_UNPOISON_MEMORY_REGION(block, PObjectArena::BlockSize);
#endif
  block->~ArenaBlock();
  RC_Free(block, RC_FREE_OBJECT);
}

// Space left at the end of the old block is given up. Releasing the old block drops only the
// thread's own reference, so it stays while pieces in it are alive.
void TakeNewBlock(ArenaState& arena) {
  void* raw = RC_Malloc(PObjectArena::BlockSize, "pobject arena", 0, RC_ALLOC_OBJECT);
  ArenaBlock* old = arena.block;
  arena.block = new (raw) ArenaBlock;
  ++arena.blocks;
  arena.next = static_cast<char*>(raw) + sizeof(ArenaBlock);
  arena.end = static_cast<char*>(raw) + PObjectArena::BlockSize;
#ifdef POBJECT_ARENA_POISON
  ASAN_POISON_MEMORY_REGION(arena.next, static_cast<size_t>(arena.end - arena.next));
#endif
  if (old != nullptr) ReleaseBlock(old);
}

// The caller must have checked that need bytes are left in the current block.
void* CarveFrom(ArenaState& arena, size_t size, size_t need) {
  auto* head = reinterpret_cast<PieceHead*>(arena.next);
  arena.next += need;
#ifdef POBJECT_ARENA_POISON
  ASAN_UNPOISON_MEMORY_REGION(head, sizeof(PieceHead) + size);
#endif
  head->block = arena.block;
  head->size = size;
  // Relaxed order is enough, as the thread's own reference keeps the block alive during the
  // increment.
  arena.block->refs.fetch_add(1, std::memory_order_relaxed);
  return head + 1;
}

[[gnu::noinline]] void* CarveFromNewBlock(ArenaState& arena, size_t size, size_t need) {
  TakeNewBlock(arena);
  return CarveFrom(arena, size, need);
}

[[gnu::noinline]] void* AllocateOnItsOwn(size_t size) {
  auto* head = static_cast<PieceHead*>(RC_Malloc(sizeof(PieceHead) + size, "pobject", 0, RC_ALLOC_OBJECT));
  head->block = nullptr;
  head->size = size;
  return head + 1;
}

}  // namespace

void* PObjectAllocate(size_t size) {
  ArenaState& arena = t_arena;
  // For 20 bytes without a red zone this is 16 for the header plus 32, so 48.
  const size_t need = sizeof(PieceHead) + RoundUp(size) + kRedZone;
  if (arena.depth == 0 || need > PObjectArena::LargestPiece) return AllocateOnItsOwn(size);
  // With no block yet, both pointers are null and the difference is 0, so the first piece of a
  // scope takes a block here.
  if (static_cast<size_t>(arena.end - arena.next) < need) {
    // At the cap, a piece that does not fit is allocated singly, while a later, smaller one may
    // still be carved from what is left.
    if (arena.blocks >= PObjectArena::MaxBlocksPerScope) return AllocateOnItsOwn(size);
    return CarveFromNewBlock(arena, size, need);
  }
  return CarveFrom(arena, size, need);
}

// Reads the header just before ptr, so ptr must be null or come from PObjectAllocate.
void PObjectFree(void* ptr) {
  if (ptr == nullptr) return;
  PieceHead* head = static_cast<PieceHead*>(ptr) - 1;
  ArenaBlock* block = head->block;
  if (block == nullptr) {
    RC_Free(head, RC_FREE_OBJECT);
    return;
  }
#ifdef POBJECT_ARENA_POISON
  // Head and piece: a second free or a late use then shows.
  ASAN_POISON_MEMORY_REGION(head, sizeof(PieceHead) + head->size);
#endif
  // Must come last, as it may give back the memory that holds the header.
  ReleaseBlock(block);
}

// Like PObjectFree, it reads the header, so it takes only null or a live pointer from
// PObjectAllocate.
bool PObjectArena::IsCarved(const void* ptr) {
  return ptr != nullptr && (static_cast<const PieceHead*>(ptr) - 1)->block != nullptr;
}

// The depth is counted per thread, so a scope must end on the thread that opened it. Nested scopes
// carve from the same block and share one count of blocks.
PObjectArena::Scope::Scope() { ++t_arena.depth; }

PObjectArena::Scope::~Scope() {
  ArenaState& arena = t_arena;
  if (--arena.depth > 0 || arena.block == nullptr) return;
  ArenaBlock* block = arena.block;
  // Clears the block count as well, so the next outermost scope starts with its full allowance.
  arena = ArenaState{};
  ReleaseBlock(block);
}

const char* PObject::GetClass(unsigned) const { return Class(); }

bool PObject::IsClass(const char* className) const { return ClassNameIs(className, GetClass()); }

bool PObject::InternalIsDescendant(const char* className) const { return ClassNameIs(className, Class()); }

PObject::Comparison PObject::Compare(const PObject& obj) const { return CompareObjectMemoryDirect(obj); }

// Covers only the PObject part: members added by a derived class play no part, so a class to be
// compared by value needs its own Compare.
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

// The same value for every object agrees with whatever Compare calls equal, but it spreads nothing
// in a hash table.
PINDEX PObject::HashFunction() const { return 0; }

// ---- assertions ------------------------------------------------------------

namespace {

void DefaultAssertHandler(const char* file, int line, const char* className, const char* message) {
  if (className != nullptr)
    std::fprintf(stderr, "Assertion fail: %s, class %s, file %s, line %d\n", message, className, file, line);
  else
    std::fprintf(stderr, "Assertion fail: %s, file %s, line %d\n", message, file, line);
}

// Null means DefaultAssertHandler, so passing null to PSetAssertHandler restores it, and a null
// result from there means it was in use.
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

// Returns false if the handler returns, so a failing caller can report and return in one
// statement. A handler never gets a null file or message, but className may be null.
bool PAssertFunc(const char* file, int line, const char* className, const char* message) {
  PAssertHandler handler = g_assert_handler.load();
  (handler ? handler : DefaultAssertHandler)(file ? file : "", line, className, message ? message : "");
  return false;
}

bool PAssertFunc(const char* file, int line, const char* className, PStandardAssertMessage message) {
  return PAssertFunc(file, line, className, PAssertMessageText(message));
}
