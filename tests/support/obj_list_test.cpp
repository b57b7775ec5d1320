/*
 * Exercises a list of Object pointers in which each entry is added with its own ownership mode,
 * and the case-blind String comparison that its searches rely on. Ownership is checked from
 * outside: Probe bumps a counter in the test when it dies, and ref_count shows how many shared
 * entries hold an element. String elements serve the tests of search, order, printing and
 * comparison. Each test builds its own lists, so the tests can run in any order.
 */
#include "support/obj_list.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/text.h"

namespace {

// Counts its own destruction.
class Probe : public Object {
public:
    explicit Probe(int* destroyed) : destroyed_(destroyed) {}
    ~Probe() override { ++*destroyed_; }

private:
    // Borrowed from the test, which reads the count after the probe itself is gone.
    int* destroyed_;
};

TEST(ObjList, SharedElementLivesUntilTheLastListLetsGo) {
    int destroyed = 0;
    auto* probe = new Probe(&destroyed);
    ObjList first;
    ObjList second;
    first.add(probe, OWN_SHARED);
    second.add(probe, OWN_SHARED);
    // A new object starts at 0 and each shared add takes one reference, so two lists make 2.
    EXPECT_EQ(probe->ref_count, 2);
    first.flush();
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(probe->ref_count, 1);
    second.flush();
    EXPECT_EQ(destroyed, 1);
}

TEST(ObjList, NoneModeNeverDestroysDeleteModeAlwaysDoes) {
    int destroyed = 0;
    // Lives on the stack, so a delete by the list would be invalid.
    Probe kept(&destroyed);
    auto* owned = new Probe(&destroyed);
    owned->ref_count = 5;  // ignored in delete mode
    {
        ObjList list;
        list.add(&kept, OWN_NONE);
        list.add(owned, OWN_DELETE);
        // Elements are appended, so index 1 is the delete-mode one; it dies at once despite its
        // count of 5.
        list.remove_at(1);
        EXPECT_EQ(destroyed, 1);
    }
    EXPECT_EQ(destroyed, 1);  // the none-mode element outlived the list
}

TEST(ObjList, AddUniqueIgnoresCaseAndLeavesTheDuplicateToTheCaller) {
    ObjList list;
    list.add(new String("Fido.Chat"), OWN_SHARED);
    String duplicate("FIDO.CHAT");
    EXPECT_FALSE(list.add_unique(&duplicate, OWN_NONE));
    EXPECT_EQ(list.count(), 1);
    // The refused add took no reference.
    EXPECT_EQ(duplicate.ref_count, 0);
    EXPECT_TRUE(list.add_unique(new String("other"), OWN_SHARED));
    EXPECT_EQ(list.count(), 2);
}

TEST(ObjList, FindComparesAndSkipsWhatCannotBeCompared) {
    ObjList list;
    String needle("b");
    EXPECT_EQ(list.find(needle), -1);
    int destroyed = 0;
    list.add(new Probe(&destroyed), OWN_SHARED);
    list.add(new String("a"), OWN_SHARED);
    list.add(new String("B"), OWN_SHARED);
    // The Probe at index 0 has no text to compare and must be passed over, not end the search; "b"
    // then matches "B" at index 2.
    EXPECT_EQ(list.find(needle), 2);
    Probe probe(&destroyed);
    EXPECT_EQ(list.find(probe), -1);
    // index_of goes by identity: the needle equals "B" in content but is not itself in the list.
    EXPECT_EQ(list.index_of(&needle), -1);
    EXPECT_EQ(list.index_of(list.at(1)), 1);
}

TEST(ObjList, AppendsCorrectlyAfterRemovingTheLastNodeAndAfterFlush) {
    ObjList list;
    list.add(new String("a"), OWN_SHARED);
    auto* b = new String("b");
    list.add(b, OWN_SHARED);
    // Removes the tail, so the next add must link behind "a" and not behind the removed node.
    list.remove(b);
    list.add(new String("c"), OWN_SHARED);
    std::ostringstream out;
    list.print_on(out);
    EXPECT_EQ(out.str(), "a\nc");
    list.remove_at(7);  // beyond the end: nothing happens
    EXPECT_EQ(list.count(), 2);

    list.flush();
    EXPECT_EQ(list.count(), 0);
    EXPECT_EQ(list.first(), nullptr);
    list.add(new String("d"), OWN_SHARED);
    ASSERT_NE(list.first(), nullptr);
    EXPECT_EQ(static_cast<String*>(list.at(0))->c_str(), std::string("d"));
}

TEST(ObjList, CompareWalksElementsThenCounts) {
    ObjList two;
    two.add(new String("a"), OWN_SHARED);
    two.add(new String("b"), OWN_SHARED);
    ObjList three;
    three.add(new String("A"), OWN_SHARED);
    three.add(new String("B"), OWN_SHARED);
    three.add(new String("c"), OWN_SHARED);
    // The first two pairs are equal when folded, so the counts decide: 2 against 3 gives -1.
    EXPECT_EQ(two.compare(three), -1);
    EXPECT_EQ(three.compare(two), 1);

    ObjList other;
    other.add(new String("a"), OWN_SHARED);
    other.add(new String("d"), OWN_SHARED);
    // The first unequal pair decides and its byte difference is handed through: 66 - 68 = -2.
    EXPECT_EQ(two.compare(other), 'B' - 'D');
}

TEST(ObjList, AppendAllSharesElementsAndIgnoresItself) {
    ObjList source;
    auto* a = new String("a");
    source.add(a, OWN_SHARED);
    source.add(new String("b"), OWN_SHARED);
    source.append_all(source);
    EXPECT_EQ(source.count(), 2);

    ObjList copy;
    copy.append_all(source);
    EXPECT_EQ(copy.count(), 2);
    // One reference from source and one from copy.
    EXPECT_EQ(a->ref_count, 2);
    source.flush();
    EXPECT_STREQ(static_cast<String*>(copy.at(0))->c_str(), "a");
}

TEST(String, ComparesFoldedBytesAsUnsigned) {
    String empty;
    String blank("");
    EXPECT_EQ(empty.compare(blank), 0);
    EXPECT_EQ(String("abc").compare(String("ABC")), 0);
    EXPECT_LT(String("abc").compare(String("abd")), 0);
    EXPECT_GT(String("\xe4").compare(String("z")), 0);  // 0xE4 is above 'Z' as unsigned
    EXPECT_EQ(String("[").compare(String("{")), '[' - '{');  // only letters fold
}

}  // namespace
