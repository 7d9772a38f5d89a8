// Queue library: the free list and its order, descriptors and their names,
// first-in first-out and sorted queues, cursors, and the refusals.
#include "../../runtime/EXC_qm_queue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../runtime/EXC_RuntimeState.h"
#include "../support/EXC_MachineTest.h"

namespace {

// A user record with a 4-byte big-endian key at offset 4.
struct Rec {
    // Zero in all records from MakeRec, so a comparison that ignored the key offset would find
    // them all equal.
    u8 pad[4];
    u8 key[4];
    int id;
};
// Must stay equal to the offset of Rec::key, because the queues find the key by adding this to the
// record's address.
constexpr u32 kKeyOff = 4;

Rec MakeRec(u32 key, int id) {
    Rec r{};
    // The most significant byte comes first, so comparing byte by byte gives numeric order.
    r.key[0] = static_cast<u8>(key >> 24);
    r.key[1] = static_cast<u8>(key >> 16);
    r.key[2] = static_cast<u8>(key >> 8);
    r.key[3] = static_cast<u8>(key);
    r.id = id;
    return r;
}

class QueueTest : public EXC_MachineTest {
protected:
    EXC_QueueTables& T() { return EXC_RuntimeSlot().qmTables; }
    q_entry& Q(int q) { return T().a_q[q]; }

    // Element indexes of queue q from the head; checks the back links.
    std::vector<u32> Elements(int q) {
        std::vector<u32> v;
        u32 prev = EXC_QM_NONE;
        for (u32 i = Q(q).q_head; i != EXC_QM_NONE; i = T().a_ptr[i].p_next) {
            // EXPECT is used because the ASSERT macros need a function that returns void, and this
            // one returns the list.
            EXPECT_EQ(T().a_ptr[i].p_prev, prev);
            v.push_back(i);
            prev = i;
            // Ends the walk if damaged links form a loop, since a queue cannot hold more elements
            // than exist.
            if (v.size() > static_cast<std::size_t>(EXC_QM_ELEMENTS)) break;
        }
        // The tail must be the last element reached, or EXC_QM_NONE for an empty queue, and the
        // stored count must agree with the walk.
        EXPECT_EQ(Q(q).q_tail, prev);
        EXPECT_EQ(Q(q).q_count, v.size());
        return v;
    }

    std::vector<int> Ids(int q) {
        std::vector<int> v;
        for (u32 i : Elements(q)) {
            const void* p = T().a_ptr[i].p_data;
            // An element without a user record carries its data in the inline buffer and is shown
            // as -1. Other data pointers are taken to be Rec, so queues holding anything else must
            // not be passed in.
            v.push_back(p == nullptr ? -1 : static_cast<const Rec*>(p)->id);
        }
        return v;
    }

    // Built with an explicit length because a 16-character name fills the field and leaves no
    // terminator.
    std::string Name(int q) { return std::string(Q(q).q_name, EXC_QM_NAME_SIZE); }
};

TEST_F(QueueTest, InitChainsEveryElementIntoTheFreeQueue) {
    EXPECT_EQ(f_countQ(0), 6000u);
    // The free queue's name is padded with zero bytes, unlike the blanks used for created queues.
    static const char kName[16] = {'F', 'R', 'E', 'E', '_', 'P', 'O', 'I', 'N', 'T', 'E', 'R', 'S', 0, 0, 0};
    EXPECT_EQ(std::memcmp(Q(0).q_name, kName, sizeof kName), 0);
    const std::vector<u32> v = Elements(0);
    ASSERT_EQ(v.size(), 6000u);
    // The free queue starts in index order. Later tests rely on this when they expect the first
    // element taken to be number 0. ASSERT stops at the first mismatch, which avoids thousands of
    // failure messages.
    for (u32 i = 0; i < v.size(); ++i) ASSERT_EQ(v[i], i);
    for (int q = 1; q < EXC_QM_QUEUES; ++q) {
        // An empty first name byte marks a free descriptor, and deletion brings it back to this
        // state.
        EXPECT_EQ(Q(q).q_name[0], 0) << q;
        EXPECT_EQ(Q(q).q_head, EXC_QM_NONE) << q;
        EXPECT_EQ(Q(q).q_tail, EXC_QM_NONE) << q;
        EXPECT_EQ(Q(q).q_count, 0u) << q;
    }
    // Descriptor 0 is taken by the free queue, so the first queue created gets number 1.
    EXPECT_EQ(f_createQ("haqueue", 0, 12, 0), 1);
}

TEST_F(QueueTest, CreateStoresABlankPaddedName) {
    struct Case {
        const char* name;
        const char* stored;  // exactly 16 bytes
    } const cases[] = {
        {"haqueue", "haqueue         "},
        {"requeue", "requeue         "},
        {"exactly16chars!!", "exactly16chars!!"},
        {"longer than sixteen", "longer than sixt"},
        {"", "Q00001          "},
        {nullptr, "Q00001          "},
    };
    // No queue is deleted between the cases, so the empty and the null name land on descriptors 5
    // and 6, yet both are stored as Q00001. The generated name thus neither follows the descriptor
    // number nor is unique.
    for (const Case& c : cases) {
        const int q = f_createQ(c.name, 8, 12, 1);
        ASSERT_GE(q, 1);
        EXPECT_EQ(Name(q), std::string(c.stored, 16)) << (c.name ? c.name : "(null)");
        EXPECT_EQ(Q(q).q_keyoff, 8u);
        EXPECT_EQ(Q(q).q_keylen, 12u);
        EXPECT_EQ(Q(q).q_type, 1u);
        EXPECT_EQ(Q(q).q_head, EXC_QM_NONE);
        EXPECT_EQ(Q(q).q_tail, EXC_QM_NONE);
        EXPECT_EQ(f_countQ(q), 0u);
    }
}

TEST_F(QueueTest, CreateRefusesBadKeysAndRunsOutAt255) {
    EXPECT_EQ(f_createQ("a", 0, 0, 0), 0);  // key length 0
    EXPECT_EQ(f_createQ("a", 0, 4, 2), 0);  // type above 1
    // Descriptors are handed out in ascending order. That the first is still 1 shows that the two
    // refused calls above used none up.
    for (int q = 1; q < EXC_QM_QUEUES; ++q) ASSERT_EQ(f_createQ("q", 0, 4, 0), q);
    EXPECT_EQ(f_createQ("q", 0, 4, 0), -5);
    // Descriptor 77 is now the one free entry, so the next create must find it.
    EXPECT_EQ(f_deleteQ(77), 0);
    EXPECT_EQ(f_createQ("again", 0, 4, 0), 77);
}

TEST_F(QueueTest, DeleteResults) {
    const int q = f_createQ("haqueue", 0, 12, 0);
    // A null data pointer still takes an element from the free queue, which makes q non-empty and
    // leaves 5999 free.
    ASSERT_NE(f_putQ(q, nullptr), nullptr);
    struct Case {
        int q;
        int rc;
    } const cases[] = {
        {256, -1}, {-1, -1}, {300, -1},
        {0, -1},    // the free queue is never deleted
        {q, -3},    // still holds an element
        {200, -8},  // free descriptor
    };
    for (const Case& c : cases) EXPECT_EQ(f_deleteQ(c.q), c.rc) << c.q;
    EXPECT_EQ(f_countQ(0), 5999u);

    // Once its last element is gone the queue can be deleted. A second delete then finds a free
    // descriptor and returns -8, and the next create reuses the number.
    ASSERT_NE(f_getQ(q), nullptr);
    EXPECT_EQ(f_deleteQ(q), 0);
    EXPECT_EQ(Q(q).q_name[0], 0);
    EXPECT_EQ(f_deleteQ(q), -8);
    EXPECT_EQ(f_createQ("requeue", 0, 12, 0), q);
}

TEST_F(QueueTest, InvalidQueuesCountZeroAndFreeQueueRefusesChanges) {
    const int q = f_createQ("haqueue", 0, 12, 0);
    // 300, 256 and -1 are out of range, while 9 is in range but was not created. f_countQ returns
    // 0 for all of them, as it does for an empty queue; f_printQ tells the cases apart with -1
    // against 0.
    for (int bad : {300, 256, -1, 9}) {
        EXPECT_EQ(f_countQ(bad), 0u) << bad;
        EXPECT_EQ(f_printQ(bad), -1) << bad;
        EXPECT_EQ(f_putQ(bad, nullptr), nullptr) << bad;
        EXPECT_EQ(f_getQ(bad), nullptr) << bad;
        EXPECT_EQ(f_queryQ(bad, nullptr, 0), nullptr) << bad;
    }
    EXPECT_EQ(f_printQ(q), 0);
    EXPECT_EQ(f_printQ(0), 0);

    Rec r = MakeRec(1, 1);
    ASSERT_NE(f_putQ(q, &r), nullptr);
    EXPECT_EQ(f_putQ(0, &r), nullptr);
    EXPECT_EQ(f_getQ(0), nullptr);
    EXPECT_EQ(f_insertQ(0, &r), nullptr);
    EXPECT_EQ(f_insertQptr(0, &r, nullptr), nullptr);
    EXPECT_EQ(f_insertQptr(0, &r, &r), nullptr);
    EXPECT_EQ(f_removeQptr(0, &r), nullptr);
    EXPECT_EQ(f_removeQ(0, &r), nullptr);
    EXPECT_EQ(f_deleteQ(0), -1);
    EXPECT_EQ(f_countQ(0), 5999u);
    // Walks the links too, since a refused call could damage the chain and leave the count right.
    // One element is in use for r, hence 5999.
    EXPECT_EQ(Elements(0).size(), 5999u);
    EXPECT_EQ(f_countQ(q), 1u);
}

TEST_F(QueueTest, FreeElementsTakenAtHeadGivenBackAtTail) {
    const int q = f_createQ("haqueue", 0, 12, 0);
    u8* b0 = static_cast<u8*>(f_putQ(q, nullptr));
    u8* b1 = static_cast<u8*>(f_putQ(q, nullptr));
    EXPECT_EQ(b0, T().a_ptr[0].p_buf);
    EXPECT_EQ(b1, T().a_ptr[1].p_buf);
    std::memset(b0, 0xAB, 44);

    // The inline buffer comes back; its element is already free again.
    u8* got = static_cast<u8*>(f_getQ(q));
    // f_getQ returns a pointer into an element that is already on the free queue. Released
    // elements go to the tail, so here the bytes last until the 5998 elements ahead of it have
    // been taken. A caller has to be done with them by then.
    EXPECT_EQ(got, b0);
    EXPECT_EQ(got[43], 0xAB);
    EXPECT_EQ(Q(0).q_tail, 0u);
    EXPECT_EQ(Q(0).q_head, 2u);
    EXPECT_EQ(f_countQ(0), 5999u);
    EXPECT_EQ(f_putQ(q, nullptr), T().a_ptr[2].p_buf);  // a released element is reused last
    EXPECT_EQ(Elements(q), (std::vector<u32>{1, 2}));
}

TEST_F(QueueTest, ExhaustingTheFreeQueue) {
    const int q = f_createQ("haqueue", 0, 12, 0);
    // Uses up all 6000 elements in index order, so element 0 is at the head of q and 5999 at its
    // tail.
    for (int i = 0; i < EXC_QM_ELEMENTS; ++i) ASSERT_NE(f_putQ(q, nullptr), nullptr) << i;
    EXPECT_EQ(Q(0).q_head, EXC_QM_NONE);
    EXPECT_EQ(Q(0).q_tail, EXC_QM_NONE);
    EXPECT_EQ(f_countQ(0), 0u);
    EXPECT_EQ(f_countQ(q), 6000u);

    Rec r = MakeRec(1, 1);
    // With no free element both calls return null and must leave the count of q unchanged.
    EXPECT_EQ(f_putQ(q, nullptr), nullptr);
    EXPECT_EQ(f_insertQptr(q, &r, T().a_ptr[0].p_buf), nullptr);
    EXPECT_EQ(f_countQ(q), 6000u);

    void* back = f_getQ(q);
    EXPECT_EQ(back, T().a_ptr[0].p_buf);
    // The released element is alone on the free queue, so it is head and tail at once. Taking it
    // again must reset both ends.
    EXPECT_EQ(Q(0).q_head, 0u);
    EXPECT_EQ(Q(0).q_tail, 0u);
    EXPECT_EQ(f_countQ(0), 1u);
    EXPECT_EQ(f_putQ(q, nullptr), back);
    EXPECT_EQ(f_countQ(0), 0u);
    EXPECT_EQ(Elements(q).back(), 0u);
}

TEST_F(QueueTest, FifoGetReturnsDataOrInlineBufferInOrder) {
    const int q = f_createQ("fifo", kKeyOff, 4, 0);
    Rec a = MakeRec(1, 1), b = MakeRec(2, 2);
    void* bufA = f_putQ(q, &a);
    EXPECT_EQ(bufA, T().a_ptr[0].p_buf);  // the buffer even when data was given
    void* bufInline = f_putQ(q, nullptr);
    ASSERT_NE(f_insertQ(q, &b), nullptr);  // first-in first-out: appends
    EXPECT_EQ(Ids(q), (std::vector<int>{1, -1, 2}));
    // Whoever stored a record gets that same pointer back; an element without one yields its
    // inline buffer. Null therefore means that there was nothing to get.
    EXPECT_EQ(f_getQ(q), &a);
    EXPECT_EQ(f_getQ(q), bufInline);
    EXPECT_EQ(f_getQ(q), &b);
    EXPECT_EQ(f_getQ(q), nullptr);
    EXPECT_EQ(f_countQ(0), 6000u);
    // Release clears the data pointer, so the element's next user does not inherit the old record.
    EXPECT_EQ(T().a_ptr[0].p_data, nullptr);
}

TEST_F(QueueTest, SortedInsertPutsEqualKeysInFront) {
    const int q = f_createQ("sorted", kKeyOff, 4, 1);
    Rec r1 = MakeRec(1, 10), r3a = MakeRec(3, 30), r3b = MakeRec(3, 31);
    // A new record goes in front of the first one whose key is not smaller. 30 enters first, 10
    // goes before it, and 31 with the same key 3 goes between them. On a sorted queue the insert
    // returns the record itself.
    for (Rec* r : {&r3a, &r1, &r3b}) ASSERT_EQ(f_insertQ(q, r), r);
    EXPECT_EQ(Ids(q), (std::vector<int>{10, 31, 30}));

    Rec r3c = MakeRec(3, 32), r5 = MakeRec(5, 50), r0 = MakeRec(0, 0);
    Rec rHigh = MakeRec(0x80000000u, 99);  // keys compare as unsigned bytes
    ASSERT_EQ(f_insertQ(q, &r3c), &r3c);
    ASSERT_EQ(f_insertQ(q, &r5), &r5);
    ASSERT_EQ(f_insertQ(q, &rHigh), &rHigh);
    ASSERT_EQ(f_insertQ(q, &r0), &r0);
    EXPECT_EQ(Ids(q), (std::vector<int>{0, 10, 32, 31, 30, 50, 99}));
    EXPECT_EQ(f_insertQ(q, nullptr), nullptr);

    struct Case {
        u32 key;
        int id;  // -1: not found
    } const cases[] = {{2, -1}, {3, 32}, {1, 10}, {5, 50}, {6, -1}, {0x80000000u, 99}, {0xFFFFFFFFu, -1}};
    // Search returns the first match from the head. Among the three records with key 3 that is 32,
    // the latest inserted.
    for (const Case& c : cases) {
        const Rec k = MakeRec(c.key, 0);
        const Rec* found = static_cast<const Rec*>(f_searchQ(q, k.key));
        EXPECT_EQ(found == nullptr ? -1 : found->id, c.id) << c.key;
    }
}

TEST_F(QueueTest, RemoveByKeyTakesTheRecordSearchTakesTheKey) {
    const int q = f_createQ("fifo", kKeyOff, 4, 0);
    Rec a = MakeRec(7, 1), b = MakeRec(7, 2), c = MakeRec(9, 3);
    for (Rec* r : {&a, &b, &c}) ASSERT_NE(f_putQ(q, r), nullptr);
    const Rec probe = MakeRec(7, 0);
    EXPECT_EQ(f_searchQ(q, probe.key), &a);
    // f_removeQ adds the key offset to the pointer it gets, so it needs a whole record; probe.key
    // would make it read past the key. Each call removes one match, the one nearest the head, by
    // key and not by address.
    EXPECT_EQ(f_removeQ(q, &probe), &a);
    EXPECT_EQ(f_removeQ(q, &probe), &b);
    EXPECT_EQ(f_removeQ(q, &probe), nullptr);
    EXPECT_EQ(f_searchQ(q, nullptr), nullptr);
    EXPECT_EQ(f_removeQ(q, nullptr), nullptr);
    EXPECT_EQ(Ids(q), (std::vector<int>{3}));
    EXPECT_EQ(f_countQ(0), 5999u);
}

TEST_F(QueueTest, KeyedOperationsPassOverInlineSlots) {
    // Runs for both queue types, because sorted insertion compares keys as well and also meets
    // elements without a record.
    for (u32 type : {0u, 1u}) {
        const int q = f_createQ("mixed", kKeyOff, 4, type);
        Rec a = MakeRec(4, 1), b = MakeRec(2, 2);
        ASSERT_NE(f_putQ(q, nullptr), nullptr);
        ASSERT_NE(f_insertQ(q, &a), nullptr);
        ASSERT_NE(f_putQ(q, nullptr), nullptr);
        ASSERT_NE(f_insertQ(q, &b), nullptr);
        const Rec probe = MakeRec(2, 0);
        EXPECT_EQ(f_searchQ(q, probe.key), &b) << type;
        EXPECT_EQ(f_removeQ(q, &probe), &b) << type;
        EXPECT_EQ(f_searchQ(q, probe.key), nullptr) << type;
        EXPECT_EQ(f_countQ(q), 3u) << type;
        // The queue has to be emptied first, since f_deleteQ refuses one that still holds
        // elements.
        while (f_getQ(q) != nullptr) {
        }
        EXPECT_EQ(f_deleteQ(q), 0);
    }
}

TEST_F(QueueTest, InsertBeforeRemoveAndReplaceByPointer) {
    const int q = f_createQ("ptr", kKeyOff, 4, 0);
    // All keys are 0, so the pointers alone tell these records apart.
    Rec a = MakeRec(0, 1), b = MakeRec(0, 2), c = MakeRec(0, 3), x = MakeRec(0, 9), y = MakeRec(0, 8);
    ASSERT_NE(f_putQ(q, &a), nullptr);
    ASSERT_NE(f_putQ(q, &b), nullptr);

    EXPECT_EQ(f_insertQptr(q, &c, &a), &c);  // before the head: new head
    EXPECT_EQ(f_insertQptr(q, &x, &b), &x);
    // The anchor is looked up before anything changes, so a missing one costs no element: a, b, c
    // and x use four, and 6000 - 4 = 5996.
    EXPECT_EQ(f_insertQptr(q, &y, &y), nullptr);  // not on the queue
    EXPECT_EQ(f_countQ(0), 5996u);                // the failure took nothing
    void* buf = f_insertQptr(q, &y, nullptr);     // no anchor: appended, buffer returned
    EXPECT_EQ(buf, T().a_ptr[Q(q).q_tail].p_buf);
    EXPECT_EQ(Ids(q), (std::vector<int>{3, 1, 9, 2, 8}));

    EXPECT_EQ(f_removeQptr(q, &x), &x);
    EXPECT_EQ(f_removeQptr(q, &x), nullptr);
    EXPECT_EQ(f_removeQptr(q, nullptr), nullptr);
    // The new record comes first and the one to be replaced second. x takes the place of a, so a
    // repeat fails because a is no longer queued.
    EXPECT_EQ(f_replaceQptr(q, &x, &a), &x);
    EXPECT_EQ(f_replaceQptr(q, &x, &a), nullptr);
    EXPECT_EQ(f_replaceQptr(q, &a, nullptr), nullptr);
    EXPECT_EQ(f_replaceQptr(q, nullptr, &x), nullptr);
    EXPECT_EQ(Ids(q), (std::vector<int>{3, 9, 2, 8}));
}

TEST_F(QueueTest, QueryWalksFromTheCursor) {
    const int q = f_createQ("walk", kKeyOff, 4, 0);
    EXPECT_EQ(f_queryQ(q, nullptr, 0), nullptr);  // empty
    EXPECT_EQ(f_queryQ(q, nullptr, 1), nullptr);
    Rec a = MakeRec(0, 1), b = MakeRec(0, 2), c = MakeRec(0, 3), z = MakeRec(0, 26);
    for (Rec* r : {&a, &b, &c}) ASSERT_NE(f_putQ(q, r), nullptr);
    // Modes 2 and 3 start from the cursor that mode 0 or 1 sets, so a record that is on the queue
    // is still not found.
    EXPECT_EQ(f_queryQ(q, &a, 2), nullptr);  // no cursor yet

    struct Step {
        Rec* data;
        // 0 goes to the first record and 1 to the last; 2 returns the successor of data and 3 its
        // predecessor. Other values return null.
        int mode;
        Rec* result;
    } const steps[] = {
        {nullptr, 0, &a}, {&a, 2, &b},       {&b, 2, &c},       {&c, 2, nullptr},  // no successor
        {&c, 3, &b},      {&b, 3, &a},       {&a, 3, nullptr},                     // no predecessor
        {&c, 3, nullptr},                                                          // behind the cursor
        {&c, 2, nullptr}, {&b, 2, &c},                                             // found on the way
        {&z, 2, nullptr}, {nullptr, 2, nullptr}, {nullptr, 3, nullptr},
        {nullptr, 1, &c}, {&a, 3, nullptr},  {&b, 3, &a},
        {&a, 4, nullptr}, {&a, -1, nullptr},
    };
    int n = 0;
    for (const Step& s : steps) {
        EXPECT_EQ(f_queryQ(q, s.data, s.mode), s.result) << "step " << n;
        ++n;
    }
}

// The cursor's element, once released and reused by another queue, must not
// lead the walk into that queue.
TEST_F(QueueTest, CursorDoesNotFollowAReleasedElement) {
    const int filler = f_createQ("filler", 0, 4, 0);
    const int q = f_createQ("walk", kKeyOff, 4, 0);
    const int q2 = f_createQ("other", kKeyOff, 4, 0);
    // Takes elements 0 to 5998, so the put of a must use 5999, the last one free.
    for (int i = 0; i < EXC_QM_ELEMENTS - 1; ++i) ASSERT_NE(f_putQ(filler, nullptr), nullptr);
    Rec a = MakeRec(0, 1), b = MakeRec(0, 2), d = MakeRec(0, 4), e = MakeRec(0, 5);
    ASSERT_NE(f_putQ(q, &a), nullptr);
    ASSERT_EQ(f_queryQ(q, nullptr, 0), &a);
    const u32 cursor = Q(q).q_head;
    ASSERT_EQ(f_getQ(q), &a);
    // Puts element 0 on the free queue behind 5999, so d takes 5999, where the cursor of q was
    // set, and e takes 0.
    ASSERT_NE(f_getQ(filler), nullptr);
    ASSERT_NE(f_putQ(q2, &d), nullptr);
    ASSERT_NE(f_putQ(q2, &e), nullptr);
    ASSERT_EQ(Q(q2).q_head, cursor);  // the same element now carries d
    ASSERT_NE(f_getQ(filler), nullptr);
    // q holds a record again, so the null results below do not come merely from an empty queue.
    // Following the old cursor would find d in q2 and return e.
    ASSERT_NE(f_putQ(q, &b), nullptr);
    EXPECT_EQ(f_queryQ(q, &d, 2), nullptr);
    EXPECT_EQ(f_queryQ(q, &e, 3), nullptr);
}

}  // namespace
