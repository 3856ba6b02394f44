/*
 * Checks the class-name chain, comparison, cloning and assertion reports of PObject, then the
 * process object, the lock and signal types, and the arena that carves objects out of shared
 * blocks. ObjectTest installs a handler that stores reports in g_reports, where tests read back
 * the class and message. The arena tests compare live allocation counts before and after a scope,
 * to see that a block goes back with its last piece. The death tests are built only with the
 * address sanitizer.
 */
#include "ptlib.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "live_counters.h"

namespace {

class Base : public PObject {
  PCLASSINFO(Base, PObject);

 public:
  Base(int a = 0, int b = 0) : a(a), b(b) {}
  int a;
  int b;
};

class Derived : public Base {
  PCLASSINFO_WITH_CLONE(Derived, Base);

 public:
  using Base::Base;
  void PrintOn(std::ostream& strm) const override { strm << "Derived(" << a << "," << b << ")"; }
};

class Leaf : public Derived {
  PCLASSINFO(Leaf, Derived);
};

// Declares no class information of its own, as the list holders that only
// rename their parent do.
class Unnamed : public Derived {};

struct Report {
  std::string file;
  int line;
  std::string className;
  std::string message;
};
std::vector<Report> g_reports;
// className may be null, and building a std::string from null is undefined, so it becomes an empty
// text. message goes in as it is and must not be null.
void Record(const char* file, int line, const char* className, const char* message) {
  g_reports.push_back({file, line, className ? className : "", message});
}

class ObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_reports.clear();
    previous_ = PSetAssertHandler(Record);
  }
  void TearDown() override { PSetAssertHandler(previous_); }

 private:
  PAssertHandler previous_ = nullptr;
};

TEST_F(ObjectTest, GetClassWalksTheParentChain) {
  struct Row {
    const PObject* object;
    std::vector<std::string> ancestors;  // GetClass(0), GetClass(1), ...
  };
  Leaf leaf;
  Unnamed unnamed;
  PCaselessString caseless;
  PStringStream stream;
  PStringArray strings;
  PSortedStringList sorted;
  PDictionary<PCaselessString, PString> dict;
  // Leaf lists PObject twice because asking beyond the root keeps answering with the root. Unnamed
  // starts at Derived, since the name comes from the nearest class that declares one.
  const Row rows[] = {
      {&leaf, {"Leaf", "Derived", "Base", "PObject", "PObject"}},
      {&unnamed, {"Derived", "Base", "PObject"}},
      {&caseless, {"PCaselessString", "PString", "PObject"}},
      {&stream, {"PStringStream", "PString", "PObject"}},
      {&strings, {"PStringArray", "PArray", "PArrayObjects", "PObject"}},
      {&sorted, {"PSortedStringList", "PObject"}},
      {&dict, {"PDictionary", "PObject"}},
  };
  for (const Row& row : rows)
    for (unsigned i = 0; i < row.ancestors.size(); ++i)
      EXPECT_EQ(row.object->GetClass(i), row.ancestors[i]) << row.ancestors[0] << " ancestor " << i;
  EXPECT_STREQ(Leaf::Class(), "Leaf");
}

TEST_F(ObjectTest, DescendantTests) {
  Leaf leaf;
  Unnamed unnamed;
  struct Row {
    const PObject* object;
    const char* name;
    bool descendant;
    bool isClass;
  } rows[] = {
      {&leaf, "Leaf", true, true},
      {&leaf, "Derived", true, false},
      {&leaf, "Base", true, false},
      {&leaf, "PObject", true, false},
      {&leaf, "PString", false, false},
      {&leaf, "leaf", false, false},
      {&leaf, "", false, false},
      {&leaf, nullptr, false, false},
      {&unnamed, "Unnamed", false, false},
      {&unnamed, "Derived", true, true},
  };
  // IsDescendant accepts a name anywhere on the chain, IsClass just the nearest one. Both match
  // case exactly, and null or an empty name matches nothing.
  for (const Row& row : rows) {
    const char* name = row.name ? row.name : "(null)";
    EXPECT_EQ(row.object->IsDescendant(row.name), row.descendant) << row.object->GetClass() << " / " << name;
    EXPECT_EQ(row.object->IsClass(row.name), row.isClass) << row.object->GetClass() << " / " << name;
  }
  EXPECT_TRUE(PIsDescendant(&leaf, Base));
  EXPECT_FALSE(PIsDescendant(static_cast<const PObject*>(&leaf), PString));
}

TEST_F(ObjectTest, DefaultCompareIsBytewiseOverTheClass) {
  Base x(1, 2);
  Base same(1, 2);
  Base other(1, 3);
  EXPECT_EQ(x.Compare(same), PObject::EqualTo);
  EXPECT_TRUE(x == same);
  EXPECT_NE(x.Compare(other), PObject::EqualTo);
  EXPECT_EQ(x.Compare(other), other.Compare(x) == PObject::LessThan ? PObject::GreaterThan : PObject::LessThan);
  EXPECT_EQ(x.Compare(PString("text")), PObject::GreaterThan) << "an unrelated class";
  EXPECT_NE(Derived(1, 2).Compare(Base(1, 2)), PObject::EqualTo) << "no Derived part to compare with";
}

TEST_F(ObjectTest, PrintingAndCloning) {
  std::ostringstream out;
  out << Base(1, 2) << ' ' << Derived(3, 4);
  EXPECT_EQ(out.str(), "Base Derived(3,4)") << "the default print is the class name";

  Derived original(5, 6);
  PObject* copy = original.Clone();
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy->GetClass(), "Derived");
  EXPECT_EQ(dynamic_cast<Derived*>(copy)->b, 6);
  delete copy;
  EXPECT_TRUE(g_reports.empty());

  Base base;
  EXPECT_EQ(base.Clone(), nullptr);
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(g_reports[0].message, "Unimplemented function");
  EXPECT_EQ(g_reports[0].className, "Base");

  // The temporary is gone after this statement, so the clone must hold its own text. It keeps the
  // caseless class too, which is why "Via" equals "VIA" below.
  PObject* text = PCaselessString("Via").Clone();
  EXPECT_STREQ(text->GetClass(), "PCaselessString");
  EXPECT_TRUE(*dynamic_cast<PString*>(text) == "VIA");
  delete text;
  EXPECT_EQ(base.HashFunction(), 0);
}

TEST_F(ObjectTest, AssertionsReportAndGoOn) {
  int value = 3;
  EXPECT_TRUE(PAssert(value == 3, "not reported"));
  EXPECT_TRUE(g_reports.empty());
  EXPECT_FALSE(PAssert(value == 4, "value is not 4"));
  EXPECT_FALSE(PAssertAlways(PInvalidParameter));
  int* ptr = nullptr;
  EXPECT_EQ(PAssertNULL(ptr), nullptr);
  EXPECT_EQ(PAssertNULL(&value), &value);
  ASSERT_EQ(g_reports.size(), 3u);
  EXPECT_EQ(g_reports[0].message, "value is not 4");
  EXPECT_NE(g_reports[0].file.find("pobject_test.cpp"), std::string::npos);
  EXPECT_GT(g_reports[0].line, 0);
  EXPECT_EQ(g_reports[1].message, "Invalid parameter");
  EXPECT_EQ(g_reports[2].message, "Null pointer reference");
}

TEST(AssertionDefault, WritesOneLineToStderr) {
  // A null handler selects the default output to stderr. The previous handler is put back before
  // the checks, so later tests report as before.
  PAssertHandler previous = PSetAssertHandler(nullptr);
  testing::internal::CaptureStderr();
  PAssertAlways("something odd");
  std::string written = testing::internal::GetCapturedStderr();
  PSetAssertHandler(previous);
  EXPECT_NE(written.find("something odd"), std::string::npos) << written;
  EXPECT_EQ(written.back(), '\n');
}

class TestProcess : public PProcess {
  PCLASSINFO(TestProcess, PProcess);

 public:
  TestProcess(const char* name, CodeStatus status) : PProcess("ZODEdarov", name, 2, 16, status, 181) {}
  void Main() override {}
};

TEST_F(ObjectTest, ProcessObject) {
  PProcess& before = PProcess::Current();
  EXPECT_TRUE(before.GetName().IsEmpty()) << "an unnamed stand-in while the module has none";
  {
    TestProcess process("ZODEdarov", PProcess::ReleaseCode);
    EXPECT_EQ(&PProcess::Current(), &process);
    EXPECT_EQ(process.GetManufacturer(), "ZODEdarov");
    // The parts 2, 16 and 181 come from the TestProcess constructor. Release code joins the last
    // with a dot, beta code writes "beta" in its place, and false leaves that last part off.
    EXPECT_EQ(process.GetVersion(), "2.16.181");
    EXPECT_EQ(process.GetVersion(false), "2.16");
    EXPECT_EQ(process.GetStatus(), 2);
    EXPECT_TRUE(process.IsDescendant("PProcess"));
    EXPECT_TRUE(process.IsDescendant("PThread"));
    EXPECT_STREQ(process.GetClass(1), "PProcess");

    EXPECT_TRUE(g_reports.empty());
    {
      TestProcess second("second", PProcess::BetaCode);
      EXPECT_EQ(second.GetVersion(), "2.16beta181");
      EXPECT_EQ(&PProcess::Current(), &process) << "the first one stays current";
    }
    EXPECT_EQ(g_reports.size(), 1u);
    EXPECT_EQ(&PProcess::Current(), &process);
  }
  EXPECT_EQ(&PProcess::Current(), &before);
}

TEST(CriticalSection, IsReentrantForItsOwner) {
  PCriticalSection section;
  section.Wait();
  section.Wait();
  EXPECT_TRUE(section.Try());
  // The two Waits and the successful Try each took the lock once, so three Signals are needed to
  // release it.
  section.Signal();
  section.Signal();
  section.Signal();
  {
    PWaitAndSignal outer(section);
    PWaitAndSignal inner(section);
  }
  PCriticalSection copy(section);
  std::scoped_lock both(section, copy);
}

TEST(SyncPoint, ASignalIsKeptForTheNextWaitAndDoesNotAddUp) {
  PSyncPoint point;
  EXPECT_TRUE(point.WillBlock());
  EXPECT_FALSE(point.Wait(0));
  point.Signal();
  point.Signal();
  // Two Signals leave just one pending: the first Wait(0) uses it up, and Wait(-5) then finds
  // nothing and fails.
  EXPECT_FALSE(point.WillBlock());
  EXPECT_TRUE(point.Wait(0));
  EXPECT_FALSE(point.Wait(-5));
  point.Signal();
  // Has no timeout, so the Signal must come first or the test would hang on its single thread.
  point.Wait();
  EXPECT_TRUE(point.WillBlock());
}

// ---- carving from an arena -------------------------------------------------

using ArenaTest = LiveCountersTest;

class Big : public PObject {
  PCLASSINFO(Big, PObject);

 public:
  // Fills the largest piece by itself, so together with the PObject part a Big exceeds it and
  // cannot be carved.
  char bytes[PObjectArena::LargestPiece] = {};
};

TEST_F(ArenaTest, ObjectsMadeInAScopeAreCarvedAndTheBlocksGoBackWithTheirLastPiece) {
  auto outside = std::make_unique<Derived>(1, 2);
  EXPECT_FALSE(PObjectArena::IsCarved(outside.get()));
  std::vector<std::unique_ptr<Derived>> inside;
  std::unique_ptr<Big> big;
  const int64_t blocks = RC_GetAllocationCount(RC_ALLOC_OBJECT);
  {
    PObjectArena::Scope scope;
    // Enough for several blocks; a second scope on the thread carves on.
    for (int i = 0; i < 200; ++i) inside.push_back(std::make_unique<Derived>(i, -i));
    {
      PObjectArena::Scope nested;
      inside.push_back(std::make_unique<Derived>(7, 7));
    }
    big = std::make_unique<Big>();
  }
  for (const auto& object : inside) EXPECT_TRUE(PObjectArena::IsCarved(object.get()));
  EXPECT_FALSE(PObjectArena::IsCarved(big.get())) << "a large piece is a block of its own";
  const int64_t held = RC_GetAllocationCount(RC_ALLOC_OBJECT) - blocks;
  // held includes the block of big, so more than 2 means at least two shared blocks for the 201
  // Derived objects.
  EXPECT_GT(held, 2);
  EXPECT_LT(held, 20) << "pieces share blocks";
  EXPECT_FALSE(PObjectArena::IsCarved(std::make_unique<Derived>().get())) << "the scope has ended";

  // Freed in any order; whatever stays keeps its block and its values.
  for (size_t i = 0; i < inside.size(); i += 2) inside[i].reset();
  // Odd places up to 199 were made as (i, -i), hence b == -a. The nested (7, 7) would break this,
  // but it sits at 200 and was freed with the even places.
  for (size_t i = 1; i < inside.size(); i += 2) ASSERT_EQ(inside[i]->b, -inside[i]->a);
  inside.clear();
  big.reset();
  EXPECT_EQ(RC_GetAllocationCount(RC_ALLOC_OBJECT), blocks);
}

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the sanitizer with __SANITIZE_ADDRESS__, Clang through __has_feature. That query
// sits in a nested #if because a preprocessor without it cannot parse the call.
#define ARENA_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ARENA_TEST_ASAN 1
#endif
#endif

#ifdef ARENA_TEST_ASAN
// The fuzz targets rely on the sanitizer seeing carved pieces as it sees
// pieces of their own.
TEST(ArenaDeathTest, TheSanitizerSeesACarvedPieceUsedAfterItsFree) {
  PObjectArena::Scope scope;
  // Another live piece keeps the block allocated after the delete below, so the read hits poisoned
  // memory inside a live block and not freed heap.
  auto keep = std::make_unique<Derived>(1, 1);
  auto* freed = new Derived(2, 2);
  delete freed;
  EXPECT_DEATH(std::printf("%d\n", static_cast<volatile Derived*>(freed)->a), "use-after-poison");
}

TEST(ArenaDeathTest, TheSanitizerSeesAnOverrunPastACarvedPiece) {
  PObjectArena::Scope scope;
  auto first = std::make_unique<Derived>(1, 1);
  auto second = std::make_unique<Derived>(2, 2);
  volatile char* bytes = reinterpret_cast<char*>(first.get());
  // sizeof(Derived) is the offset of the first byte past the object, so the allocator must leave
  // poisoned space before the next piece.
  EXPECT_DEATH(bytes[sizeof(Derived)] = 1, "use-after-poison");
}
#endif

TEST_F(ArenaTest, AScopeTakesABoundedNumberOfBlocksAndMakesTheRestOnTheirOwn) {
  const int64_t before = RC_GetAllocationCount(RC_ALLOC_OBJECT);
  std::vector<std::unique_ptr<Derived>> made;
  {
    PObjectArena::Scope scope;
    // More pieces than the blocks can hold (a piece takes 32 bytes or more).
    const size_t pieces = (PObjectArena::MaxBlocksPerScope + 2) * (PObjectArena::BlockSize / 32);
    // At 32 bytes a piece this fills two blocks more than the scope may take, and larger pieces
    // run out sooner, so the last ones must be allocated singly.
    for (size_t i = 0; i < pieces; ++i) made.push_back(std::make_unique<Derived>());
  }
  EXPECT_TRUE(PObjectArena::IsCarved(made.front().get()));
  EXPECT_FALSE(PObjectArena::IsCarved(made.back().get()));
  int64_t own = 0;
  for (const auto& object : made) own += PObjectArena::IsCarved(object.get()) ? 0 : 1;
  // Objects outside the arena are one allocation each; what remains after taking them off is the
  // number of shared blocks.
  EXPECT_EQ(RC_GetAllocationCount(RC_ALLOC_OBJECT) - before - own,
            static_cast<int64_t>(PObjectArena::MaxBlocksPerScope));
  made.clear();
  EXPECT_EQ(RC_GetAllocationCount(RC_ALLOC_OBJECT), before);
}

TEST_F(ArenaTest, AnArrayCarvedInAScopeOutlivesItsOriginalThroughACopy) {
  PArray<Derived> kept;
  {
    PObjectArena::Scope scope;
    PArray<Derived> made;
    for (int i = 0; i < 40; ++i) made.Append(new Derived(i, i * 2));
    // made is destroyed before the scope ends, being declared after it, while kept goes on owning
    // the list and its 40 carved objects.
    kept = made;
    auto* scratch = new Derived(0, 0);
    delete scratch;
  }
  ASSERT_EQ(kept.GetSize(), 40);
  for (PINDEX i = 0; i < kept.GetSize(); ++i) EXPECT_EQ(kept[i].b, 2 * i);
  kept.Append(new Derived(40, 80));
  EXPECT_FALSE(PObjectArena::IsCarved(kept.GetAt(40)));
  kept.RemoveAt(0);
  EXPECT_EQ(kept[0].a, 1);
}

}  // namespace
