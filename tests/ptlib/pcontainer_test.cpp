/*
 * Checks ownership, sharing, lookup and growth in the array, string list and dictionary
 * containers. A test hands new Items to a container, changes it or a copy, and reads the result
 * back, often through Values(). Copies share one element list until MakeUnique splits them, so
 * many checks change one object and look at the other. The fixture counts assertion reports in
 * g_reports between SetUp and TearDown, so a test can tell a quiet failure from a reported one.
 */
#include "ptlib.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "live_counters.h"

namespace {

// An element allocated through the platform allocator, so that the live
// counters see every element the containers fail to delete.
class Item : public PObject {
  PCLASSINFO_WITH_CLONE(Item, PObject);

 public:
  explicit Item(int value) : value(value) {}

  // Counts the element under RC_ALLOC_OBJECT, which the tests read through RC_GetAllocationCount.
  // operator delete must stay paired with it, because RC_Malloc memory has to be released through
  // RC_Free.
  static void* operator new(size_t size) { return RC_Malloc(size, __FILE__, __LINE__, RC_ALLOC_OBJECT); }
  static void operator delete(void* ptr) { RC_Free(ptr, RC_FREE_OBJECT); }

  // Orders by value, so two different Items holding 6 are equal. The reference form of
  // dynamic_cast throws std::bad_cast when obj is not an Item.
  Comparison Compare(const PObject& obj) const override {
    const auto& other = dynamic_cast<const Item&>(obj);
    return value < other.value ? LessThan : value > other.value ? GreaterThan : EqualTo;
  }
  void PrintOn(std::ostream& strm) const override { strm << value; }

  int value;
};

// An element without a Clone of its own.
class Uncloneable : public PObject {
  PCLASSINFO(Uncloneable, PObject);
};

int g_reports = 0;
void CountReport(const char*, int, const char*, const char*) { ++g_reports; }

class ContainerTest : public LiveCountersTest {
 protected:
  void SetUp() override {
    LiveCountersTest::SetUp();
    g_reports = 0;
    previous_ = PSetAssertHandler(CountReport);
  }
  void TearDown() override {
    // Puts the former handler back before the base teardown, so that a report raised there no
    // longer reaches this counter.
    PSetAssertHandler(previous_);
    LiveCountersTest::TearDown();
  }

  // Maps a null slot to -1, so an Item that itself holds -1 would look like an empty slot.
  static std::vector<int> Values(const PArray<Item>& array) {
    std::vector<int> out;
    for (PINDEX i = 0; i < array.GetSize(); ++i) out.push_back(array.GetAt(i) ? array.GetAt(i)->value : -1);
    return out;
  }

 private:
  PAssertHandler previous_ = nullptr;
};

TEST_F(ContainerTest, CopiesAndAssignmentsShareOneElementList) {
  PArray<Item> a;
  // Copied before a holds any element, so the two must already agree on one list for the append
  // below to show in both.
  PArray<Item> empty_copy(a);
  a.Append(new Item(1));
  EXPECT_EQ(empty_copy.GetSize(), 1) << "a copy of an empty array shares it too";

  PArray<Item> b = a;
  b.Append(new Item(2));
  EXPECT_EQ(Values(a), (std::vector<int>{1, 2}));
  EXPECT_EQ(a.GetAt(1), b.GetAt(1));
  EXPECT_FALSE(a.IsUnique());

  PArray<Item> c;
  c.Append(new Item(9));
  c = a;  // c's own list, now unowned, is deleted
  EXPECT_EQ(Values(c), (std::vector<int>{1, 2}));
  // Self-assignment: dropping the old list before taking hold of the new one would delete the very
  // elements being kept.
  const PArray<Item>& same = c;
  c = same;
  EXPECT_EQ(Values(c), (std::vector<int>{1, 2}));
}

TEST_F(ContainerTest, TheLastOwnerDeletesTheElements) {
  PArray<Item> a;
  a.Append(new Item(1));
  a.Append(new Item(2));
  int64_t live = RC_GetAllocationCount(RC_ALLOC_OBJECT);
  { PArray<Item> b(a); }
  EXPECT_EQ(RC_GetAllocationCount(RC_ALLOC_OBJECT), live) << "a dropped copy deletes nothing";
  EXPECT_EQ(Values(a), (std::vector<int>{1, 2}));
}

TEST_F(ContainerTest, MakeUniqueCopiesDeeply) {
  PArray<Item> a;
  a.Append(new Item(1));
  a.Append(nullptr);
  a.Append(new Item(3));
  PArray<Item> b = a;
  // The first call clones the two Items for b and keeps the null slot null. That also leaves a as
  // the only owner of the old list, which is why a.IsUnique() then holds.
  EXPECT_FALSE(b.MakeUnique()) << "false: it had to copy";
  EXPECT_TRUE(b.MakeUnique()) << "true: unique already";
  EXPECT_TRUE(a.IsUnique());
  EXPECT_NE(a.GetAt(0), b.GetAt(0));
  EXPECT_EQ(Values(b), (std::vector<int>{1, -1, 3}));
  b.SetAt(0, new Item(7));
  EXPECT_EQ(Values(a), (std::vector<int>{1, -1, 3}));
  EXPECT_EQ(Values(b), (std::vector<int>{7, -1, 3}));

  PObject* clone = a.Clone();
  ASSERT_NE(clone, nullptr);
  auto* cloned = dynamic_cast<PArray<Item>*>(clone);
  ASSERT_NE(cloned, nullptr);
  EXPECT_NE(cloned->GetAt(0), a.GetAt(0));
  EXPECT_EQ(cloned->Compare(a), PObject::EqualTo);
  delete clone;
}

TEST_F(ContainerTest, ElementsWithoutCloneBecomeEmptySlotsAndAreReported) {
  PArray<Uncloneable> a;
  a.Append(new Uncloneable);
  PArray<Uncloneable> b = a;
  // Uncloneable falls back on the PObject Clone, which reports and returns null, so the one slot
  // stays but is empty, with one report.
  b.MakeUnique();
  EXPECT_EQ(b.GetSize(), 1);
  EXPECT_EQ(b.GetAt(0), nullptr);
  EXPECT_EQ(g_reports, 1);
}

TEST_F(ContainerTest, ElementAccessOutsideTheArray) {
  PArray<Item> a;
  a.Append(new Item(1));
  EXPECT_EQ(a.GetAt(1), nullptr);
  EXPECT_EQ(a.GetAt(-1), nullptr);
  EXPECT_EQ(a.GetAt(P_MAX_INDEX), nullptr);
  EXPECT_EQ(a[0].value, 1);
  EXPECT_EQ(g_reports, 0);
  // operator[] reports each bad index and then throws, while GetAt above answered null quietly, so
  // the count goes from 0 to 2.
  EXPECT_THROW(a[1], std::out_of_range);
  EXPECT_THROW(a[-1], std::out_of_range);
  EXPECT_EQ(g_reports, 2);
  EXPECT_FALSE(a.SetAt(-1, nullptr));
  EXPECT_EQ(a.RemoveAt(5), nullptr);
}

TEST_F(ContainerTest, ChangesDeleteWhatTheArrayOwns) {
  PArray<Item> a(2);
  EXPECT_EQ(Values(a), (std::vector<int>{-1, -1}));
  a.SetAt(0, new Item(1));
  a.SetAt(0, new Item(2));  // the replaced element is deleted
  a.SetAt(4, new Item(5));  // grows with empty slots
  EXPECT_EQ(Values(a), (std::vector<int>{2, -1, -1, -1, 5}));
  EXPECT_EQ(a.InsertAt(1, new Item(9)), 1);
  // An index past the end is cut to the size: six elements are present by now, so the new one
  // lands at 6.
  EXPECT_EQ(a.InsertAt(100, new Item(8)), 6);
  EXPECT_EQ(Values(a), (std::vector<int>{2, 9, -1, -1, -1, 5, 8}));
  EXPECT_EQ(a.RemoveAt(1), nullptr) << "deleted, so no pointer comes back";
  EXPECT_TRUE(a.SetSize(2));
  EXPECT_EQ(Values(a), (std::vector<int>{2, -1}));
  EXPECT_FALSE(a.SetSize(-1));
  Item* kept = a.GetAt(0);
  EXPECT_TRUE(a.Remove(kept));
  EXPECT_FALSE(a.Remove(kept));
  a.RemoveAll();
  EXPECT_TRUE(a.IsEmpty());
}

TEST_F(ContainerTest, DisallowDeleteObjectsLeavesTheElementsToTheCaller) {
  Item first(1);
  Item second(2);
  {
    PArray<Item> a;
    a.DisallowDeleteObjects();
    a.Append(&first);
    a.Append(&second);
    PArray<Item> shared = a;
    // The no-delete setting travels with the shared list. With it lost, this call and the SetAt
    // below would free Items that live on the stack.
    EXPECT_EQ(shared.RemoveAt(0), &first) << "not owned, so it comes back";
    shared.SetAt(0, nullptr);
  }
  EXPECT_EQ(first.value + second.value, 3);
}

TEST_F(ContainerTest, IndexLookups) {
  PArray<Item> a;
  a.Append(new Item(4));
  a.Append(new Item(6));
  Item six(6);
  EXPECT_EQ(a.GetValuesIndex(six), 1);
  EXPECT_EQ(a.GetValuesIndex(Item(5)), P_MAX_INDEX);
  EXPECT_EQ(a.GetObjectsIndex(a.GetAt(1)), 1);
  EXPECT_EQ(a.GetObjectsIndex(&six), P_MAX_INDEX);
  std::ostringstream out;
  out << a;
  EXPECT_EQ(out.str(), "4 6");
}

TEST_F(ContainerTest, StringArrays) {
  PStringArray a{"x", "y"};
  EXPECT_EQ(a.AppendString("z"), 2);
  a += "w";
  EXPECT_EQ(a.GetSize(), 4);
  EXPECT_EQ(a.GetStringsIndex("z"), 2);
  EXPECT_EQ(a.GetStringsIndex("Z"), P_MAX_INDEX);
  EXPECT_EQ(a.GetStringsIndex(PCaselessString("Z")), 2);

  a[6] = "far";  // writing past the end grows with empty strings
  EXPECT_EQ(a.GetSize(), 7);
  EXPECT_EQ(a[5], "");
  EXPECT_EQ(a[6], "far");
  EXPECT_THROW(a[-1], std::out_of_range);

  const PStringArray& view = a;
  EXPECT_EQ(view[100], "");
  EXPECT_EQ(view.GetSize(), 7) << "reading does not grow";

  PStringArray shared = a;
  shared[0] = "changed";
  EXPECT_EQ(a[0], "changed") << "copies share like every PArray";
  shared.MakeUnique();
  shared[0] = "mine";
  EXPECT_EQ(a[0], "changed");

  PStringArray sized(3);
  EXPECT_EQ(sized.GetSize(), 3);
  // Slots made by sizing or growing hold empty strings, not the null slots of a plain PArray.
  EXPECT_NE(sized.GetAt(2), nullptr);
  sized.SetSize(5);
  EXPECT_NE(sized.GetAt(4), nullptr);

  // The count sets the length, so the null entry becomes an empty string instead of ending the
  // list.
  const char* const list[] = {"a", nullptr, "c"};
  PStringArray from_c(3, list);
  EXPECT_EQ(from_c[1], "");
  EXPECT_EQ(from_c[2], "c");
  EXPECT_EQ(std::string(from_c.GetClass()), "PStringArray");
  EXPECT_TRUE(from_c.IsDescendant("PArray"));
  EXPECT_EQ(PStringArray(PString("one")).GetSize(), 1);
}

TEST_F(ContainerTest, SortedStringListKeepsOrderAndFindsByBinarySearch) {
  PSortedStringList list;
  for (const char* name : {"via", "from", "to", "call-id", "cseq", "contact", "to"}) list.AppendString(name);
  ASSERT_EQ(list.GetSize(), 7);
  std::vector<std::string> order;
  for (PINDEX i = 0; i < list.GetSize(); ++i) order.push_back(list[i].str());
  EXPECT_EQ(order, (std::vector<std::string>{"call-id", "contact", "cseq", "from", "to", "to", "via"}));
  EXPECT_EQ(list.GetStringsIndex("call-id"), 0);
  // The two equal strings sit at 4 and 5, and a plain binary search may stop at either, so the
  // lookup has to settle on the first.
  EXPECT_EQ(list.GetStringsIndex("to"), 4) << "the first of equal strings";
  EXPECT_EQ(list.GetStringsIndex("via"), 6);
  EXPECT_EQ(list.GetStringsIndex("Via"), P_MAX_INDEX);
  EXPECT_EQ(list.GetStringsIndex("path"), P_MAX_INDEX);
  EXPECT_EQ(list.GetStringsIndex(""), P_MAX_INDEX);
  EXPECT_EQ(list.AppendString("a"), 0);
  // AppendString returns the sorted position: "a" went in at 0 and made eight entries, so "zz"
  // goes to 8.
  EXPECT_EQ(list.AppendString("zz"), 8);
  EXPECT_EQ(list[100], "");
  EXPECT_TRUE(list.RemoveAt(0));
  EXPECT_FALSE(list.RemoveAt(100));
  EXPECT_EQ(list.GetStringsIndex("call-id"), 0);
  EXPECT_EQ(PSortedStringList().GetStringsIndex("x"), P_MAX_INDEX);
}

TEST_F(ContainerTest, CaselessDictionary) {
  PDictionary<PCaselessString, Item> dict;
  dict.SetAt("Tag", new Item(1));
  dict.SetAt("branch", new Item(2));
  ASSERT_NE(dict.GetAt("TAG"), nullptr);
  EXPECT_EQ(dict.GetAt("tag")->value, 1);
  EXPECT_TRUE(dict.Contains(PString("BRANCH")));
  EXPECT_FALSE(dict.Contains("lr"));
  EXPECT_EQ(dict.GetAt("lr"), nullptr);

  dict.SetAt("TAG", new Item(3));  // a later one replaces the earlier one
  EXPECT_EQ(dict.GetSize(), 2);
  EXPECT_EQ(dict["tag"].value, 3);
  EXPECT_EQ(dict.GetKeyAt(0).str(), "Tag") << "the key keeps its first text and place";
  EXPECT_EQ(dict.GetDataAt(1).value, 2);
  EXPECT_THROW(dict.GetKeyAt(2), std::out_of_range);
  EXPECT_THROW(dict["lr"], std::out_of_range);

  PDictionary<PCaselessString, Item> shared = dict;
  shared.SetAt("expires", new Item(60));
  EXPECT_EQ(dict.GetSize(), 3);
  shared.MakeUnique();
  shared.SetAt("q", new Item(1));
  EXPECT_EQ(dict.GetSize(), 3);
  EXPECT_NE(shared.GetAt("tag"), dict.GetAt("tag"));

  EXPECT_EQ(dict.RemoveAt("BRANCH"), nullptr);
  // Null comes back both for a deleted item and for an absent key; the size dropping from 3 to 2
  // shows that one removal took place.
  EXPECT_EQ(dict.RemoveAt("BRANCH"), nullptr);
  EXPECT_EQ(dict.GetSize(), 2);
  dict.SetAt("tag", nullptr);
  EXPECT_FALSE(dict.Contains("tag"));
}

TEST_F(ContainerTest, DictionaryOfStrings) {
  PDictionary<PString, PString> dict;
  dict.SetAt("a", new PString("1"));
  dict.SetAt("A", new PString("2"));
  EXPECT_EQ(dict.GetSize(), 2) << "a PString key keeps case";
  std::ostringstream out;
  out << dict;
  // Entries print in insertion order; sorting by bytes would put A before a.
  EXPECT_EQ(out.str(), "a=1\nA=2\n");
  dict.RemoveAll();
  EXPECT_TRUE(dict.IsEmpty());
}

}  // namespace
