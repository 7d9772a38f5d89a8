// Return addresses and their ephemeral ports: reference counts, the 64
// records, the cyclic port cursor, the ARP owner rule and the listing.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "../../include/EXC_Bytes.h"
#include "../../model/EXC_ReturnAddressTable.h"
#include "../../runtime/EXC_Log.h"
#include "../support/EXC_MachineTest.h"

namespace {

// Checks the table that counts references to return addresses and gives out ephemeral ports for
// them. The fixture works on the one table behind pratTheVXReturnAddressTable; a test reaches a
// record by address through Rec or by index in rar. Port calls through the table need a registered
// address, so those tests insert one first, while the cursor and bitmap tests use port tables on
// the stack. Log tests call Level after their set-up, so that the expected text starts at entry
// [1].
constexpr u32 kAddrA = EXC_IpAddr(10, 0, 0, 1);
constexpr u32 kAddrB = EXC_IpAddr(10, 0, 0, 2);
constexpr u32 kOwnerX = EXC_IpAddr(192, 0, 2, 7);
constexpr u32 kOwnerY = EXC_IpAddr(192, 0, 2, 8);

// Spreads the index over the two low bytes, so indexes below 65536 give distinct addresses:
// Nth(10) is 10.1.0.10. The 10.1 prefix keeps them apart from kAddrA and kAddrB.
u32 Nth(u32 i) { return EXC_IpAddr(10, 1, static_cast<u8>(i >> 8), static_cast<u8>(i)); }

class ReturnAddressTableTest : public EXC_MachineTest {
protected:
    EXC_ReturnAddressTable* T() { return pratTheVXReturnAddressTable; }
    // The return code is dropped because the out pointer says enough: it is null when no record
    // holds the address.
    EXC_ReturnAddressRecord* Rec(u32 ulAddress) {
        EXC_ReturnAddressRecord* prar = nullptr;
        (void)EXC_RATSelectRecord(T(), ulAddress, &prar);
        return prar;
    }
    // Starts from 0xBEEF, so a failing call that leaves its out value alone cannot be mistaken for
    // one that writes 0.
    u16 GetPort(u32 ulAddress, int iExpectRC = 0) {
        u16 usPort = 0xBEEF;
        EXPECT_EQ(EXC_RATGetPort(T(), ulAddress, &usPort), iExpectRC);
        return usPort;
    }
    // Discards what was logged so far and restarts the numbering, so expected texts can spell out
    // [1], [2] and so on. Anything logged between this call and the check becomes part of the
    // compared text.
    void Level(i32 iLevel, u32 ulMask = EXC_DEFAULT_DEBUG_MASK) {
        tm_->E().iDebugLevel = iLevel;
        tm_->E().ulDebugMask = ulMask;
        tm_->ClearLog();
        plogTheVXLog->ulSequence = 1;
    }
};

TEST_F(ReturnAddressTableTest, StartsWithEveryRecordFreeAndEveryCursorAtTheFirstPort) {
    // Twelve bytes for each of the 64 records, enough for a full listing, although none is
    // expected here.
    std::array<u8, 12 * EXC_RAT_NUM_RECORDS> aucOut{};
    EXPECT_EQ(EXC_RATUserDebug(T(), aucOut.data()), 0);
    for (const EXC_ReturnAddressRecord& rar : T()->rar) {
        EXPECT_EQ(rar.addr.load(), 0u);
        EXPECT_EQ(rar.refcnt.load(), 0u);
        EXPECT_EQ(rar.eiaFsmAddr.load(), 0u);
        EXPECT_EQ(rar.ept.usNextPort, EXC_EPT_FIRST_PORT);
    }
    // A non-null start value, never dereferenced, so the null check below proves that a miss
    // clears the out pointer.
    EXC_ReturnAddressRecord* prar = reinterpret_cast<EXC_ReturnAddressRecord*>(1);
    EXPECT_EQ(EXC_RATSelectRecord(T(), 0, &prar), EXC_RAT_NOT_FOUND);  // a free record holds address 0
    EXPECT_EQ(prar, nullptr);
}

// A repeated insert raises the count of the existing record and replaces its owner. The count runs
// 1, 2, 1, 0, and at 0 the address and owner fields are zeroed, so the address can no longer be
// found.
TEST_F(ReturnAddressTableTest, ReferencesAreCountedAndTheLastRegistrationOwnsTheAddress) {
    ASSERT_EQ(EXC_RATInsertReturnAddress(T(), kOwnerX, kAddrA), 0);
    ASSERT_EQ(EXC_RATInsertReturnAddress(T(), kOwnerY, kAddrA), 0);
    // ASSERT, because the next lines dereference the result.
    ASSERT_NE(Rec(kAddrA), nullptr);
    EXPECT_EQ(Rec(kAddrA), &T()->rar[0]);
    EXPECT_EQ(Rec(kAddrA)->refcnt.load(), 2u);
    EXPECT_EQ(Rec(kAddrA)->eiaFsmAddr.load(), kOwnerY);

    EXPECT_EQ(EXC_RATDeleteReturnAddress(T(), kAddrA), 0);
    ASSERT_NE(Rec(kAddrA), nullptr);
    EXPECT_EQ(Rec(kAddrA)->refcnt.load(), 1u);
    EXPECT_EQ(EXC_RATDeleteReturnAddress(T(), kAddrA), 0);
    EXPECT_EQ(Rec(kAddrA), nullptr);
    EXPECT_EQ(T()->rar[0].addr.load(), 0u);
    EXPECT_EQ(T()->rar[0].eiaFsmAddr.load(), 0u);
    // One delete too many is reported as not found; the count does not wrap below zero.
    EXPECT_EQ(EXC_RATDeleteReturnAddress(T(), kAddrA), EXC_RAT_NOT_FOUND);
}

// The inserts take the records in index order, so Nth(i) sits in rar[i]. The last check relies on
// this when it expects slot 9.
TEST_F(ReturnAddressTableTest, SixtyFourAddressesAtMostAndAFreedRecordIsTakenFirst) {
    for (u32 i = 0; i < EXC_RAT_NUM_RECORDS; ++i) ASSERT_EQ(EXC_RATInsertReturnAddress(T(), kOwnerX, Nth(i)), 0) << i;
    EXPECT_EQ(EXC_RATInsertReturnAddress(T(), kOwnerX, kAddrA), EXC_RAT_FULL);
    // A known address still gains a reference in a full table.
    EXPECT_EQ(EXC_RATInsertReturnAddress(T(), kOwnerX, Nth(5)), 0);
    EXPECT_EQ(Rec(Nth(5))->refcnt.load(), 2u);

    // Makes record 9 the single free one, so the address refused a moment ago must land there.
    ASSERT_EQ(EXC_RATDeleteReturnAddress(T(), Nth(9)), 0);
    EXPECT_EQ(EXC_RATInsertReturnAddress(T(), kOwnerX, kAddrA), 0);
    EXPECT_EQ(Rec(kAddrA), &T()->rar[9]);
}

TEST_F(ReturnAddressTableTest, NullTableIsRefusedOnInsert) {
    Level(5);
    EXPECT_EQ(EXC_RATInsertReturnAddress(nullptr, kOwnerX, kAddrA), EXC_RAT_NULL_TABLE);
    // The comparison covers the whole log, so the refusal must write this one entry and nothing
    // else.
    EXPECT_EQ(tm_->LogText(), "[1]RATIRA(): exiting because of null pointer(s)\n");
}

// The cursor moves past each port it gives out and freeing does not pull it back: after 1025, 1026
// and 1027 the freed 1025 is passed over and 1028 follows.
TEST_F(ReturnAddressTableTest, PortsGoOutInSequenceAndAFreedOneWaitsForTheCursor) {
    ASSERT_EQ(EXC_RATInsertReturnAddress(T(), kOwnerX, kAddrA), 0);
    EXPECT_EQ(GetPort(kAddrA), 1025);
    EXPECT_EQ(GetPort(kAddrA), 1026);
    EXPECT_EQ(GetPort(kAddrA), 1027);
    EXPECT_EQ(EXC_RATFreePort(T(), kAddrA, 1025), 0);
    EXPECT_EQ(GetPort(kAddrA), 1028);
    // Kept unconverted: the first port is 0x0401, which leaves as 260.
    EXPECT_EQ(EXC_ntohs(1025), 260);

    // A port the partner reports is skipped by the cursor.
    EXPECT_EQ(EXC_RATMarkPort(T(), kAddrA, 1029), 0);
    EXPECT_EQ(GetPort(kAddrA), 1030);
}

// kAddrA is registered so that the table is not empty and a lookup matching the wrong record would
// show.
TEST_F(ReturnAddressTableTest, EveryPerAddressOperationOnAnUnknownAddressGivesMinus65) {
    ASSERT_EQ(EXC_RATInsertReturnAddress(T(), kOwnerX, kAddrA), 0);
    // A failed request sets the port to 0 instead of leaving 0xBEEF.
    EXPECT_EQ(GetPort(kAddrB, EXC_RAT_NOT_FOUND), 0);
    EXPECT_EQ(EXC_RATMarkPort(T(), kAddrB, 2000), EXC_RAT_NOT_FOUND);
    EXPECT_EQ(EXC_RATFreePort(T(), kAddrB, 2000), EXC_RAT_NOT_FOUND);
    EXPECT_EQ(EXC_RATDeleteReturnAddress(T(), kAddrB), EXC_RAT_NOT_FOUND);
    EXC_ReturnAddressRecord* prar = nullptr;
    EXPECT_EQ(EXC_RATSelectRecord(T(), kAddrB, &prar), EXC_RAT_NOT_FOUND);
    EXPECT_EQ(EXC_EPTQueryPort(&Rec(kAddrA)->ept, 2000), 0);  // A was not touched
}

// Uses a bare port table so the cursor can be put anywhere. After 65535 it goes to 1025, not to 0,
// and when no port is free it stays where it was, as with 4242.
TEST_F(ReturnAddressTableTest, CursorEdges) {
    struct Case {
        const char* name;
        u16 usCursor;
        bool bAllMarked;
        int iRC;
        u16 usPort;
        u16 usCursorAfter;
    };
    const Case cases[] = {
        {"last port taken, cursor wraps to the first", 65535, false, 0, 65535, 1025},
        {"every ephemeral port marked", 4242, true, EXC_EPT_NO_PORT, 0, 4242},
        {"every ephemeral port marked, cursor at the first", 1025, true, EXC_EPT_NO_PORT, 0, 1025},
        {"cursor in the middle", 30000, false, 0, 30000, 30001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXC_EphemeralPortTable ept;
        ASSERT_EQ(EXC_EPTInit(&ept), 0);
        if (c.bAllMarked) {
            // The counter is wider than a port on purpose: a 16-bit one could never exceed 65535
            // and the loop would not end.
            for (u32 p = EXC_EPT_FIRST_PORT; p <= EXC_EPT_LAST_PORT; ++p) (void)EXC_EPTMarkPort(&ept, static_cast<u16>(p));
        }
        // Set after the marking, so the case's cursor holds whatever the marking did to the table.
        ept.usNextPort = c.usCursor;
        u16 usPort = 0xBEEF;
        EXPECT_EQ(EXC_EPTGetPort(&ept, &usPort), c.iRC);
        EXPECT_EQ(usPort, c.usPort);
        EXPECT_EQ(ept.usNextPort, c.usCursorAfter);
    }
}

TEST_F(ReturnAddressTableTest, PortsBelowTheEphemeralRangeAreNeverHandedOutButCanBeMarked) {
    EXC_EphemeralPortTable ept;
    ASSERT_EQ(EXC_EPTInit(&ept), 0);
    // Everything free except 1025..65535: nothing to hand out.
    for (u32 p = EXC_EPT_FIRST_PORT; p <= EXC_EPT_LAST_PORT; ++p) (void)EXC_EPTMarkPort(&ept, static_cast<u16>(p));
    // A copy to show that a search without result changes no bit.
    EXC_EphemeralPortTable eptBefore = ept;
    u16 usPort = 1;
    EXPECT_EQ(EXC_EPTGetPort(&ept, &usPort), EXC_EPT_NO_PORT);
    EXPECT_EQ(usPort, 0);
    EXPECT_EQ(std::memcmp(ept.aucPortBitmap, eptBefore.aucPortBitmap, sizeof ept.aucPortBitmap), 0);

    // Mark, query and free accept these low ports too; 1024 is the last one before the range the
    // cursor walks.
    for (u16 p : {u16{0}, u16{80}, u16{1024}}) {
        EXPECT_EQ(EXC_EPTMarkPort(&ept, p), 0);
        EXPECT_EQ(EXC_EPTQueryPort(&ept, p), 1) << p;
        EXPECT_EQ(EXC_EPTFreePort(&ept, p), 0);
        EXPECT_EQ(EXC_EPTQueryPort(&ept, p), 0) << p;
    }
    // Bit (port & 7) of byte (port >> 3).
    EXC_EphemeralPortTable eptBit;
    ASSERT_EQ(EXC_EPTInit(&eptBit), 0);
    (void)EXC_EPTMarkPort(&eptBit, 0x1234);
    // 0x1234 is 4660, so byte 582 holds bit 4, value 16, and the other bytes must stay 0.
    for (std::size_t i = 0; i < EXC_EPT_BITMAP_SIZE; ++i) {
        EXPECT_EQ(eptBit.aucPortBitmap[i], i == (0x1234 >> 3) ? (1u << (0x1234 & 7)) : 0u) << i;
    }
}

// Deleting leaves the port bitmap and the cursor alone; they are reset when an insert takes the
// record again. A late free must therefore go by address and fail, not reach into the old record.
TEST_F(ReturnAddressTableTest, AFreedRecordKeepsItsPortsUntilItIsTakenAgain) {
    ASSERT_EQ(EXC_RATInsertReturnAddress(T(), kOwnerX, kAddrA), 0);
    EXPECT_EQ(GetPort(kAddrA), 1025);
    EXPECT_EQ(GetPort(kAddrA), 1026);
    ASSERT_EQ(EXC_RATDeleteReturnAddress(T(), kAddrA), 0);
    // An open connection of the freed address gives its port back: ignored.
    EXPECT_EQ(EXC_RATFreePort(T(), kAddrA, 1025), EXC_RAT_NOT_FOUND);
    EXPECT_EQ(EXC_EPTQueryPort(&T()->rar[0].ept, 1025), 1);
    EXPECT_EQ(EXC_EPTQueryPort(&T()->rar[0].ept, 1026), 1);
    EXPECT_EQ(T()->rar[0].ept.usNextPort, 1027);

    // The new address takes record 0, whose old marks would otherwise make its first port 1027.
    ASSERT_EQ(EXC_RATInsertReturnAddress(T(), kOwnerX, kAddrB), 0);
    ASSERT_EQ(Rec(kAddrB), &T()->rar[0]);
    EXPECT_EQ(EXC_EPTQueryPort(&T()->rar[0].ept, 1025), 0);
    EXPECT_EQ(EXC_EPTQueryPort(&T()->rar[0].ept, 1026), 0);
    EXPECT_EQ(GetPort(kAddrB), 1025);
}

// The answer joins the record's owner with the state of the machine that has this address. An
// owner matching neither machine gives 1 even with both on standby, and idle counts as not active.
TEST_F(ReturnAddressTableTest, IsIPActiveFollowsTheOwningMachine) {
    EXC_Executor& e = tm_->E();
    e.fsmPri.addr = kOwnerX;
    e.fsmBkp.addr = kOwnerY;
    constexpr u32 kStranger = EXC_IpAddr(192, 0, 2, 99);
    struct Case {
        const char* name;
        u32 ulOwner;
        HaState pri;
        HaState bkp;
        int iActive;
    };
    const Case cases[] = {
        {"owner is neither machine", kStranger, VX_STANDBY, VX_STANDBY, 1},
        {"primary active", kOwnerX, VX_ACTIVE, VX_STANDBY, 1},
        {"primary standby", kOwnerX, VX_STANDBY, VX_ACTIVE, 0},
        {"primary idle", kOwnerX, VX_IDLE, VX_ACTIVE, 0},
        {"backup active", kOwnerY, VX_STANDBY, VX_ACTIVE, 1},
        {"backup standby", kOwnerY, VX_ACTIVE, VX_STANDBY, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts the table afresh, so each case works on a new record with a single reference.
        ASSERT_EQ(EXC_RATInit(T()), 0);
        ASSERT_EQ(EXC_RATInsertReturnAddress(T(), c.ulOwner, kAddrA), 0);
        e.fsmPri.settings.state = static_cast<u8>(c.pri);
        e.fsmBkp.settings.state = static_cast<u8>(c.bkp);
        EXPECT_EQ(EXC_RATisIPActive(T(), kAddrA), c.iActive);
        EXPECT_EQ(EXC_RATisIPActive(T(), kAddrB), 0);  // not a return address
    }
}

TEST_F(ReturnAddressTableTest, UserDebugListsUsedRecordsInTableOrder) {
    for (u32 i = 0; i < 11; ++i) ASSERT_EQ(EXC_RATInsertReturnAddress(T(), kOwnerX, Nth(i)), 0);
    // Raises the count of record 10 to 2 and moves it to the other owner, so the two listed
    // entries differ in each field.
    ASSERT_EQ(EXC_RATInsertReturnAddress(T(), kOwnerY, Nth(10)), 0);
    for (u32 i = 0; i < 10; ++i) {
        if (i == 3) continue;
        ASSERT_EQ(EXC_RATDeleteReturnAddress(T(), Nth(i)), 0);
    }
    // Room for three entries where two are written; the filler shows where the listing stops.
    std::array<u8, 36> aucOut;
    aucOut.fill(0xEE);
    ASSERT_EQ(EXC_RATUserDebug(T(), aucOut.data()), 2);
    // Native words; the addresses keep their network byte order.
    const std::array<u8, 36> aucGolden = {
        10,   1,    0,    3,    1,    0,    0,    0,    192,  0,    2,    7,     // record 3
        10,   1,    0,    10,   2,    0,    0,    0,    192,  0,    2,    8,     // record 10
        0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE,  // untouched
    };
    // An entry is address, count and owner, four bytes each. The count bytes 1, 0, 0, 0 hold on a
    // little-endian host.
    EXPECT_EQ(aucOut, aucGolden);
}

TEST_F(ReturnAddressTableTest, PortTracesAndTheExhaustionMessage) {
    ASSERT_EQ(EXC_RATInsertReturnAddress(T(), kOwnerX, kAddrA), 0);
    EXC_EphemeralPortTable* pept = &Rec(kAddrA)->ept;
    Level(5, EXC_DBG_EPT);
    (void)GetPort(kAddrA);
    (void)EXC_RATFreePort(T(), kAddrA, 1025);
    (void)EXC_RATMarkPort(T(), kAddrA, 7);
    char szExpect[512];
    // The trace prints 32 bits of the pointer, so the expected text needs the same cut on a 64-bit
    // host.
    const u32 ulPept = static_cast<u32>(reinterpret_cast<std::uintptr_t>(pept));
    std::snprintf(szExpect, sizeof szExpect,
                  "[1]EPTGP() entry.  pept=0x%X \n"
                  "[2]EPTGP() exit.  iRC=0 port=1025 \n"
                  "[3]EPTFP() entry.  pept=0x%X usPort=1025\n"
                  "[4]EPTMP() entry.  pept=0x%X usPort=7\n",
                  ulPept, ulPept, ulPept);
    // Getting a port logs entry and exit, while freeing and marking log their entry alone.
    EXPECT_EQ(tm_->LogText(), szExpect);

    // Without the port bit nothing is traced; the exhaustion message needs
    // only level 1 and that bit.
    for (u32 p = EXC_EPT_FIRST_PORT; p <= EXC_EPT_LAST_PORT; ++p) (void)EXC_EPTMarkPort(pept, static_cast<u16>(p));
    // Level 5 with the other mask bits set shows that the port bit itself decides, not the level.
    Level(5, ~EXC_DBG_EPT);
    EXPECT_EQ(GetPort(kAddrA, EXC_EPT_NO_PORT), 0);
    EXPECT_EQ(tm_->LogText(), "");
    Level(1, EXC_DBG_EPT);
    EXPECT_EQ(GetPort(kAddrA, EXC_EPT_NO_PORT), 0);
    EXPECT_EQ(tm_->LogText(), "[1]EPTGP() Error.  No ports available. \n");
}

}  // namespace
