// Memory pools: chunk construction and its fall-backs, pool set-up and
// teardown, growth, and the take/return order.
#include "../../runtime/EXC_MemoryPool.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <atomic>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "../../include/EXC_Executor.h"
#include "../../platform/kernel/memory.h"
#include "../../platform/kernel/spinlock.h"
#include "../support/EXC_MachineTest.h"

namespace {

constexpr std::size_t kChunkHeader = sizeof(EXC_MemoryPoolChunk);
constexpr u32 kElem = 40;  // stride 64: no block size equals the chunk header's
constexpr std::size_t kStride = 40 + EXC_MP_HEADER_SIZE;
static_assert(EXC_MP_HEADER_SIZE % EXC_MP_DATA_ALIGN == 0);
static_assert(EXC_MP_HEADER_SIZE >= sizeof(EXC_MemoryPoolElement));
static_assert(kChunkHeader % kStride != 0);

struct KmallocCall {
    std::size_t size;
    gfp_t flags;
    int iLocksHeld;
};

// Records every kmalloc of the current machine and fails those the test
// names: fnFail sees the call's size and the number of chunk headers asked
// for so far (the header of the call itself included).
class KmallocSpy {
public:
    std::vector<KmallocCall> calls;
    std::function<bool(std::size_t size, int iHeaderNo)> fnFail;

    KmallocSpy() {
        kern::FailKmallocIf([this](std::size_t size, gfp_t flags) {
            calls.push_back({size, flags, kern::LocksHeld()});
            if (size == kChunkHeader) ++iHeaders_;
            return fnFail && fnFail(size, iHeaders_);
        });
    }
    ~KmallocSpy() { kern::ClearKmallocFaults(); }
    KmallocSpy(const KmallocSpy&) = delete;
    KmallocSpy& operator=(const KmallocSpy&) = delete;

    int Headers() const { return iHeaders_; }

private:
    int iHeaders_ = 0;
};

bool IsBlock(std::size_t size) { return size != kChunkHeader; }

// The pool's chunks in list order; checks the back links and owners on the way.
std::vector<EXC_MemoryPoolChunk*> Chunks(EXC_MemoryPool& mp) {
    std::vector<EXC_MemoryPoolChunk*> v;
    EXC_MemoryPoolChunk* prev = nullptr;
    for (EXC_MemoryPoolChunk* c = mp.pmpcFirst; c != nullptr; c = c->pmpcNext.load()) {
        EXPECT_EQ(c->pmpcPrev, prev);
        EXPECT_EQ(c->pmp, &mp);
        v.push_back(c);
        prev = c;
    }
    EXPECT_EQ(mp.pmpcLast, prev);
    return v;
}

std::vector<EXC_MemoryPoolElement*> FreeList(EXC_MemoryPoolChunk* c) {
    std::vector<EXC_MemoryPoolElement*> v;
    for (EXC_MemoryPoolElement* e = c->pmpeFree; e != nullptr; e = e->pmpeNext) v.push_back(e);
    return v;
}

EXC_MemoryPoolElement* ElementAt(EXC_MemoryPoolChunk* c, u32 i) {
    return reinterpret_cast<EXC_MemoryPoolElement*>(c->pucBlock + static_cast<std::size_t>(i) * c->ulStride);
}

class MemoryPoolTest : public EXC_MachineTest {
protected:
    void SetUp() override {
        EXC_MachineTest::SetUp();
        baseline_ = kern::LiveKmallocBlocks();
    }
    void TearDown() override {
        EXPECT_EQ(kern::LiveKmallocBlocks(), baseline_) << "pool memory left behind";
        EXC_MachineTest::TearDown();
    }
    std::size_t baseline_ = 0;
};

// ---------------------------------------------------------------------------
// Chunk construction

struct ChunkCase {
    const char* what;
    u32 ulCount;
    u8 bMaySleep;
    std::function<bool(std::size_t, int)> fnFail;
    int iRc;
    u32 ulBuilt;  // elements in the chunk when rc is 0
};

TEST_F(MemoryPoolTest, ChunkConstruction) {
    const ChunkCase cases[] = {
        {"one element per chunk", 1, 1, nullptr, 0, 1},
        {"as asked, no sleeping", 9, 0, nullptr, 0, 9},
        {"400 fails, 200 fits", 400, 1, [](std::size_t s, int) { return IsBlock(s) && s > 200 * kStride; }, 0, 200},
        {"halving skips sizes between", 10, 1, [](std::size_t s, int) { return IsBlock(s) && s > 6 * kStride; }, 0, 5},
        {"halving divides down", 7, 0, [](std::size_t s, int) { return IsBlock(s) && s > 3 * kStride; }, 0, 3},
        {"down to one element", 5, 1, [](std::size_t s, int) { return IsBlock(s) && s > kStride; }, 0, 1},
        {"header fails", 10, 1, [](std::size_t s, int) { return !IsBlock(s); }, -17, 0},
        {"no block at any size", 10, 0, [](std::size_t s, int) { return IsBlock(s); }, -16, 0},
        {"zero elements", 0, 1, nullptr, -16, 0},
    };
    for (const ChunkCase& k : cases) {
        SCOPED_TRACE(k.what);
        KmallocSpy spy;
        spy.fnFail = k.fnFail;
        EXC_MemoryPoolChunk* c = reinterpret_cast<EXC_MemoryPoolChunk*>(&spy);  // must be overwritten
        const int rc = EXC_iMPChunkNew(&c, kElem, k.ulCount, k.bMaySleep);
        EXPECT_EQ(rc, k.iRc);
        const gfp_t want = k.bMaySleep ? GFP_KERNEL : GFP_ATOMIC;
        for (const KmallocCall& call : spy.calls) EXPECT_EQ(call.flags, want);
        if (rc != 0) {
            EXPECT_EQ(c, nullptr);
            EXPECT_EQ(kern::LiveKmallocBlocks(), baseline_) << "header kept after a failure";
            continue;
        }
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->ulNumElements, k.ulBuilt);
        EXPECT_EQ(c->ulNumInUse, 0u);
        EXPECT_EQ(c->ulStride, kStride);
        EXPECT_EQ(c->pmp, nullptr);
        EXPECT_EQ(c->pmpcPrev, nullptr);
        EXPECT_EQ(c->pmpcNext.load(), nullptr);
        // Free list in address order, every element owned by the chunk, data zeroed.
        const std::vector<EXC_MemoryPoolElement*> fl = FreeList(c);
        ASSERT_EQ(fl.size(), k.ulBuilt);
        for (u32 i = 0; i < k.ulBuilt; ++i) {
            EXPECT_EQ(fl[i], ElementAt(c, i));
            EXPECT_EQ(fl[i]->pmpc, c);
            EXPECT_EQ(fl[i]->pmpePrev, nullptr);
            const u8* d = EXC_MPData<u8>(fl[i]);
            for (u32 b = 0; b < kElem; ++b) ASSERT_EQ(d[b], 0) << "element " << i << " byte " << b;
        }
        EXPECT_EQ(fl.back()->pmpeNext, nullptr);
        kfree(c->pucBlock);
        kfree(c);
    }
}

TEST_F(MemoryPoolTest, StrideKeepsDataAligned) {
    constexpr std::size_t a = EXC_MP_DATA_ALIGN;
    const u32 sizes[] = {0, 1, 15, 16, 17, 40, 100, 1000};
    for (u32 size : sizes) {
        SCOPED_TRACE(size);
        EXC_MemoryPoolChunk* c = nullptr;
        ASSERT_EQ(EXC_iMPChunkNew(&c, size, 5, 1), 0);
        EXPECT_EQ(c->ulStride, (size + a - 1) / a * a + EXC_MP_HEADER_SIZE);
        for (u32 i = 0; i < c->ulNumElements; ++i) {
            EXC_MemoryPoolElement* e = ElementAt(c, i);
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(EXC_MPData<u8>(e)) % a, 0u) << "element " << i;
            EXPECT_EQ(EXC_MPElementOf(EXC_MPData<u8>(e)), e);
        }
        kfree(c->pucBlock);
        kfree(c);
    }
    EXPECT_EQ(EXC_MPData<u8>(nullptr), nullptr);
    EXPECT_EQ(EXC_MPElementOf(nullptr), nullptr);
}

// ---------------------------------------------------------------------------
// Pool set-up and teardown

struct InitCase {
    const char* what;
    u32 ulChunks;
    std::function<bool(std::size_t, int)> fnFail;
    int iRc;
    std::size_t nChunks;
    int iHeadersAsked;
};

TEST_F(MemoryPoolTest, InitAndFree) {
    const InitCase cases[] = {
        {"two chunks", 2, nullptr, 0, 2, 2},
        {"a count below two still builds two", 0, nullptr, 0, 2, 2},
        {"five chunks", 5, nullptr, 0, 5, 5},
        {"first header fails", 5, [](std::size_t s, int h) { return !IsBlock(s) && h == 1; }, -17, 0, 1},
        {"first block fails", 5, [](std::size_t s, int h) { return IsBlock(s) && h == 1; }, -16, 0, 1},
        // The survivor is both first and last, so growth appends behind it.
        {"second header fails", 5, [](std::size_t s, int h) { return !IsBlock(s) && h == 2; }, -17, 1, 2},
        {"second block fails", 5, [](std::size_t s, int h) { return IsBlock(s) && h == 2; }, -16, 1, 2},
        {"a middle chunk fails, the last succeeds", 4, [](std::size_t s, int h) { return IsBlock(s) && h == 3; },
         0, 3, 4},
        {"the last chunk fails", 4, [](std::size_t s, int h) { return IsBlock(s) && h == 4; }, -16, 3, 4},
        {"the last header fails", 4, [](std::size_t s, int h) { return !IsBlock(s) && h == 4; }, -17, 3, 4},
    };
    for (const InitCase& k : cases) {
        SCOPED_TRACE(k.what);
        EXC_MemoryPool mp{};
        mp.pmpcFirst = mp.pmpcLast = reinterpret_cast<EXC_MemoryPoolChunk*>(&mp);  // stale values
        {
            KmallocSpy spy;
            spy.fnFail = k.fnFail;
            EXPECT_EQ(EXC_iMPInitNew(&mp, kElem, 3, k.ulChunks), k.iRc);
            EXPECT_EQ(spy.Headers(), k.iHeadersAsked);
            for (const KmallocCall& call : spy.calls) EXPECT_EQ(call.flags, GFP_KERNEL);
        }
        EXPECT_EQ(mp.ulElementSize, kElem);
        EXPECT_EQ(mp.ulElementsPerChunk, 3u);
        const std::vector<EXC_MemoryPoolChunk*> chunks = Chunks(mp);
        EXPECT_EQ(chunks.size(), k.nChunks);
        for (EXC_MemoryPoolChunk* c : chunks) EXPECT_EQ(c->ulNumElements, 3u);
        EXC_MPFree(&mp);
        EXPECT_EQ(mp.pmpcFirst, nullptr);
        EXPECT_EQ(mp.pmpcLast, nullptr);
        EXPECT_EQ(kern::LiveKmallocBlocks(), baseline_);
        EXC_MPFree(&mp);  // a second free finds nothing to free
        EXPECT_EQ(kern::LiveKmallocBlocks(), baseline_);
    }
}

TEST_F(MemoryPoolTest, PoolWithoutSecondChunkGrowsBehindTheFirst) {
    EXC_MemoryPool mp{};
    {
        KmallocSpy spy;
        spy.fnFail = [](std::size_t s, int h) { return !IsBlock(s) && h == 2; };
        ASSERT_EQ(EXC_iMPInit(&mp, kElem, 2), -17);
    }
    ASSERT_EQ(mp.pmpcLast, mp.pmpcFirst);
    EXC_MPCheckSpace(&mp, 0, EXC_MP_LOCK_EXECUTOR);
    const std::vector<EXC_MemoryPoolChunk*> chunks = Chunks(mp);
    ASSERT_EQ(chunks.size(), 2u);
    EXC_MPFree(&mp);
}

// ---------------------------------------------------------------------------
// Growth

struct GrowthCase {
    const char* what;
    u32 ulChunks;        // built at set-up, one element each
    u32 ulTaken;         // elements taken before growth (fill chunks in order)
    int iMinimum;
    int iSelector;
    bool bFailAll;       // every growth allocation fails
    std::size_t nAdded;
    int iHeadersAsked;   // chunk builds tried by the growth
};

TEST_F(MemoryPoolTest, CheckSpaceAddsUpToMinimumPlusOne) {
    const GrowthCase cases[] = {
        {"no empty chunk after the first", 3, 3, 2, EXC_MP_LOCK_EXECUTOR, false, 3, 3},
        {"same under the connection table lock", 3, 3, 2, EXC_MP_LOCK_CONNECTION_TABLE, false, 3, 3},
        {"already minimum + 1 empty", 4, 1, 2, EXC_MP_LOCK_EXECUTOR, false, 0, 0},
        {"exactly minimum empty", 4, 2, 2, EXC_MP_LOCK_EXECUTOR, false, 1, 1},
        {"an empty first chunk is not counted", 2, 0, 1, EXC_MP_LOCK_CONNECTION_TABLE, false, 1, 1},
        {"minimum 0 with one empty", 2, 1, 0, EXC_MP_LOCK_EXECUTOR, false, 0, 0},
        {"failures still count", 3, 3, 2, EXC_MP_LOCK_EXECUTOR, true, 0, 3},
    };
    for (const GrowthCase& k : cases) {
        SCOPED_TRACE(k.what);
        EXC_MemoryPool mp{};
        ASSERT_EQ(EXC_iMPInitNew(&mp, kElem, 1, k.ulChunks), 0);
        for (u32 i = 0; i < k.ulTaken; ++i) ASSERT_NE(EXC_MPTake(&mp), nullptr);
        const std::vector<EXC_MemoryPoolChunk*> before = Chunks(mp);
        {
            KmallocSpy spy;
            if (k.bFailAll) spy.fnFail = [](std::size_t, int) { return true; };
            EXC_MPCheckSpace(&mp, k.iMinimum, k.iSelector);
            EXPECT_EQ(spy.Headers(), k.iHeadersAsked);
            for (const KmallocCall& call : spy.calls) {
                EXPECT_EQ(call.flags, GFP_ATOMIC);
                EXPECT_EQ(call.iLocksHeld, 0) << "allocated under a lock";
            }
        }
        EXPECT_EQ(kern::LocksHeld(), 0);
        const std::vector<EXC_MemoryPoolChunk*> after = Chunks(mp);
        ASSERT_EQ(after.size(), before.size() + k.nAdded);
        for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(after[i], before[i]) << "chunks reordered";
        for (std::size_t i = before.size(); i < after.size(); ++i) {
            EXPECT_EQ(after[i]->ulNumElements, 1u);
            EXPECT_EQ(after[i]->ulNumInUse, 0u);
            EXPECT_EQ(FreeList(after[i]).size(), 1u);
        }
        EXC_MPFree(&mp);
    }
}

// Each selector links under its own lock: holding the executor lock, growth
// under the connection table lock proceeds (a permitted order) and growth
// under the executor lock takes that lock a second time.
TEST_F(MemoryPoolTest, CheckSpaceLinksUnderTheNamedLock) {
    EXC_MemoryPool mp{};
    ASSERT_EQ(EXC_iMPInitNew(&mp, kElem, 1, 2), 0);
    ASSERT_NE(EXC_MPTake(&mp), nullptr);
    ASSERT_NE(EXC_MPTake(&mp), nullptr);
    EXC_Executor& e = tm_->E();
    {
        EXC_LockGuard g(e.lockExecutor);
        EXC_MPCheckSpace(&mp, 0, EXC_MP_LOCK_CONNECTION_TABLE);
    }
    EXPECT_EQ(Chunks(mp).size(), 3u);
    if (!kern::kLockChecks) {
        EXC_MPFree(&mp);
        GTEST_SKIP() << "a second take aborts only with the lock checks (EXC_CHECKS=OFF)";
    }
    EXPECT_DEATH(
        {
            EXC_LockGuard g(e.lockExecutor);
            EXC_MPCheckSpace(&mp, 1, EXC_MP_LOCK_EXECUTOR);
        },
        "recursive take of lock lockExecutor");
    EXPECT_DEATH(
        {
            EXC_LockGuard g(e.lockConnectionTable);
            EXC_MPCheckSpace(&mp, 1, EXC_MP_LOCK_CONNECTION_TABLE);
        },
        "recursive take of lock lockConnectionTable");
    EXC_MPFree(&mp);
}

// ---------------------------------------------------------------------------
// Take and return

TEST_F(MemoryPoolTest, TakeInChunkOrderReturnToOwnChunkHead) {
    EXC_MemoryPool mp{};
    ASSERT_EQ(EXC_iMPInitNew(&mp, kElem, 2, 3), 0);
    const std::vector<EXC_MemoryPoolChunk*> c = Chunks(mp);
    ASSERT_EQ(c.size(), 3u);

    std::vector<EXC_MemoryPoolElement*> taken;
    for (int i = 0; i < 6; ++i) taken.push_back(EXC_MPTake(&mp));
    for (int i = 0; i < 6; ++i) EXPECT_EQ(taken[i], ElementAt(c[i / 2], i % 2)) << "take " << i;
    for (EXC_MemoryPoolChunk* ch : c) {
        EXPECT_EQ(ch->ulNumInUse, 2u);
        EXPECT_EQ(ch->pmpeFree, nullptr);
    }
    EXPECT_EQ(EXC_MPTake(&mp), nullptr);
    EXC_MemoryPoolElement* pmpe = taken[0];
    EXPECT_EQ(EXC_iMPAllocateMemoryPoolElement(&mp, &pmpe), -16);
    EXPECT_EQ(pmpe, nullptr);

    // The last element of a full chunk becomes its only free element.
    EXC_MPReturn(taken[1]);
    EXPECT_EQ(c[0]->pmpeFree, taken[1]);
    EXPECT_EQ(taken[1]->pmpeNext, nullptr);
    EXPECT_EQ(c[0]->ulNumInUse, 1u);

    // Returns go to the head of the element's own chunk.
    EXC_MPFreeMemoryPoolElement(taken[4]);
    EXC_MPFreeMemoryPoolElement(taken[5]);
    EXPECT_EQ(FreeList(c[2]), (std::vector<EXC_MemoryPoolElement*>{taken[5], taken[4]}));
    EXPECT_EQ(c[2]->ulNumInUse, 0u);
    EXC_MPReturn(taken[2]);
    EXPECT_EQ(FreeList(c[1]), (std::vector<EXC_MemoryPoolElement*>{taken[2]}));

    // The search always starts at the first chunk.
    const EXC_MemoryPoolElement* expect[] = {taken[1], taken[2], taken[5], taken[4]};
    for (const EXC_MemoryPoolElement* want : expect) {
        ASSERT_EQ(EXC_iMPAllocateMemoryPoolElement(&mp, &pmpe), 0);
        EXPECT_EQ(pmpe, want);
    }
    EXPECT_EQ(EXC_MPTake(&mp), nullptr);
    for (EXC_MemoryPoolChunk* ch : c) EXPECT_EQ(ch->ulNumInUse, 2u);
    EXC_MPFree(&mp);
    EXPECT_EQ(EXC_MPTake(&mp), nullptr);
}

TEST_F(MemoryPoolTest, TakenElementIsZeroedAndUnlinked) {
    EXC_MemoryPool mp{};
    ASSERT_EQ(EXC_iMPInitNew(&mp, 33, 1, 2), 0);  // data rounds up to 48 bytes
    EXC_MemoryPoolElement* a = EXC_MPTake(&mp);
    EXC_MemoryPoolElement* b = EXC_MPTake(&mp);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const std::size_t dataBytes = a->pmpc->ulStride - EXC_MP_HEADER_SIZE;
    std::memset(EXC_MPData<u8>(a), 0xA5, dataBytes);
    a->pmpeNext = b;  // the owner's links
    a->pmpePrev = b;
    EXC_MPReturn(a);
    EXC_MemoryPoolChunk* owner = a->pmpc;
    EXC_MemoryPoolElement* again = EXC_MPTake(&mp);
    ASSERT_EQ(again, a);
    EXPECT_EQ(again->pmpc, owner);
    EXPECT_EQ(again->pmpeNext, nullptr);
    EXPECT_EQ(again->pmpePrev, nullptr);
    const u8* d = EXC_MPData<u8>(again);
    for (std::size_t i = 0; i < dataBytes; ++i) ASSERT_EQ(d[i], 0) << "byte " << i << " kept";
    EXC_MPFree(&mp);
}

TEST_F(MemoryPoolTest, FreeReleasesGrownPools) {
    EXC_MemoryPool mp{};
    ASSERT_EQ(EXC_iMPInitNew(&mp, kElem, 50, 3), 0);
    for (int i = 0; i < 120; ++i) ASSERT_NE(EXC_MPTake(&mp), nullptr);
    EXC_MPCheckSpace(&mp, 3, EXC_MP_LOCK_EXECUTOR);
    EXPECT_EQ(Chunks(mp).size(), 7u);
    EXPECT_EQ(kern::LiveKmallocBlocks(), baseline_ + 14);
    EXC_MPFree(&mp);
}

// The element a take must hand out: the head of the free list of the first
// chunk, in list order, that has one.
EXC_MemoryPoolElement* LinearWalkTake(EXC_MemoryPool& mp) {
    for (EXC_MemoryPoolChunk* c = mp.pmpcFirst; c != nullptr; c = c->pmpcNext.load()) {
        if (c->pmpeFree != nullptr) return c->pmpeFree;
    }
    return nullptr;
}

struct ModelCase {
    const char* what;
    u32 ulPerChunk;
    u32 ulChunks;      // built at set-up
    int iOps;
    int iPhase;        // ops of a phase that leans to takes, then of one that leans to returns
    int iGrowEvery;    // ops between growth calls, 0 for none (the pool then runs dry)
    int iMinimum;      // growth minimum
    std::size_t nPeak; // live elements reached at least once
    bool bRunsDry;     // some take finds every chunk full
};

// Long random runs of takes and returns, with growth between them: every
// take gives the element that a walk over the chunks from the first would
// give. Phases fill the pool and drain it, so chunks all along the list go
// full and free again, across index words and levels. One descriptor
// serves every case, so nothing of a freed pool may carry over.
TEST_F(MemoryPoolTest, TakeChoosesAsTheLinearWalk) {
    const ModelCase cases[] = {
        {"one element per chunk, more than 4096 chunks", 1, 4200, 30000, 6000, 0, 0, 4200, true},
        {"one element per chunk, grown from two", 1, 2, 12000, 1500, 7, 3, 300, true},
        {"three per chunk, grown while in use", 3, 2, 20000, 1500, 25, 2, 300, true},
        {"connection-sized chunks", 177, 3, 40000, 4000, 200, 1, 1000, false},
        {"a small pool runs dry", 5, 70, 6000, 1000, 0, 0, 350, true},
    };
    EXC_MemoryPool mp{};
    std::mt19937 rng(20240611);
    for (const ModelCase& k : cases) {
        SCOPED_TRACE(k.what);
        ASSERT_EQ(EXC_iMPInitNew(&mp, kElem, k.ulPerChunk, k.ulChunks), 0);
        std::vector<EXC_MemoryPoolElement*> live;
        std::size_t peak = 0;
        int empties = 0;
        for (int op = 0; op < k.iOps; ++op) {
            if (k.iGrowEvery != 0 && op % k.iGrowEvery == 0) EXC_MPCheckSpace(&mp, k.iMinimum, EXC_MP_LOCK_EXECUTOR);
            const int takePercent = (op / k.iPhase) % 2 == 0 ? 90 : 30;
            if (live.empty() || static_cast<int>(rng() % 100) < takePercent) {
                EXC_MemoryPoolElement* want = LinearWalkTake(mp);
                EXC_MemoryPoolElement* got = EXC_MPTake(&mp);
                ASSERT_EQ(got, want) << "op " << op << " with " << live.size() << " live";
                if (got == nullptr) {
                    ++empties;
                    continue;
                }
                live.push_back(got);
                peak = std::max(peak, live.size());
            } else {
                const std::size_t i = rng() % live.size();
                EXC_MPReturn(live[i]);
                live[i] = live.back();
                live.pop_back();
            }
        }
        EXPECT_GE(peak, k.nPeak);
        EXPECT_EQ(empties > 0, k.bRunsDry);
        std::size_t inUse = 0;
        for (EXC_MemoryPoolChunk* c : Chunks(mp)) inUse += c->ulNumInUse;
        EXPECT_EQ(inUse, live.size());
        EXC_MPFree(&mp);
    }
}

// A taker under another lock walks onto chunks while they are being linked;
// under ThreadSanitizer this shows that a new chunk is published whole.
TEST_F(MemoryPoolTest, TakerSeesNewChunksWhole) {
    EXC_MemoryPool mp{};
    ASSERT_EQ(EXC_iMPInitNew(&mp, kElem, 1, 2), 0);
    EXC_Executor& e = tm_->E();
    kern::Machine& m = tm_->M();
    constexpr int kWanted = 200;
    std::atomic<int> taken{0};
    std::thread taker([&] {
        kern::MachineScope s(m);
        while (taken.load() < kWanted) {
            EXC_LockGuard g(e.lockFragmentTable);
            EXC_MemoryPoolElement* p = EXC_MPTake(&mp);
            if (p == nullptr) continue;
            EXPECT_EQ(p->pmpc->pmp, &mp);
            EXC_MPData<u8>(p)[0] = 1;
            ++taken;
        }
    });
    while (taken.load() < kWanted) EXC_MPCheckSpace(&mp, 2, EXC_MP_LOCK_CONNECTION_TABLE);
    taker.join();
    std::size_t inUse = 0;
    for (EXC_MemoryPoolChunk* c : Chunks(mp)) inUse += c->ulNumInUse;
    EXPECT_EQ(inUse, static_cast<std::size_t>(kWanted));
    EXC_MPFree(&mp);
}

}  // namespace
