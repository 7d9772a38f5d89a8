/*
 * Drives the dispatcher with whole packets and checks the return code, the operations it hands
 * back, the connection records, the counters and the reports queued for the partner. A scenario
 * builds ports and servers, sends segments through Tcp, Udp or FromServer, and compares the result
 * with sequence numbers and ports chosen so that a mix-up shows. Counters are compared as
 * differences where earlier packets of the same test have already moved them. Most scenarios end
 * by checking the counters against the connection table, which catches a count that was taken and
 * not given back. A few steps call the connection code directly to see a state that a full
 * dispatch passes through within one packet; these hold the executor lock themselves.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "../../engine/EXC_ConnectionRecordInternal.h"
#include "../../engine/EXC_ConnectionStart.h"
#include "../../engine/EXC_Dispatcher.h"
#include "../../engine/EXC_PacketResult.h"
#include "../../engine/EXC_TcpStateMachine.h"
#include "../../model/EXC_Cluster.h"
#include "../../runtime/EXC_Log.h"
#include "../../runtime/EXC_Time.h"
#include "EXC_DispatchFixture.h"

namespace {

using namespace disp;

// These clients are in 198.51.101.x, apart from kClient in 198.51.100.x, so they do not meet its
// records. The number is cut to one byte: 256 would be client 0 again.
u32 ClientN(u32 n) { return EXC_IpAddr(198, 51, 101, static_cast<u8>(n)); }

class DispatcherTest : public DispatchTest {
protected:
    // The count is asserted because sprc[0] means nothing without an operation. A failed assertion
    // leaves this helper alone; the calling test goes on.
    void ExpectOnly(const Out& o, int rc, i32 iMod, i32 iDst) {
        EXPECT_EQ(o.rc, rc);
        ASSERT_EQ(o.h.iNumOperations, 1);
        EXPECT_EQ(o.h.sprc[0].iMod, iMod);
        EXPECT_EQ(o.h.sprc[0].iDst, iDst);
    }
    // Ports are passed in host order and compared in network order. The sequence number comes
    // before the acknowledgement number in the argument list, and both are those of the RST, not
    // those of the client's packet. The next hop is the client router, whichever client is reset.
    void ExpectReset(const SPRC& s, u32 ulFrom, u16 usFromPort, u32 ulTo, u16 usToPort, u32 ulSeq, u32 ulAck) {
        EXPECT_EQ(s.iMod, EXC_MOD_SENDRST);
        EXPECT_EQ(s.iDst, EXC_DST_FORWARD_LAN);
        EXPECT_EQ(s.srca, ulFrom);
        EXPECT_EQ(s.srcp, EXC_htons(usFromPort));
        EXPECT_EQ(s.dsta, ulTo);
        EXPECT_EQ(s.dstp, EXC_htons(usToPort));
        EXPECT_EQ(s.seq, ulSeq);
        EXPECT_EQ(s.ack, ulAck);
        EXPECT_EQ(s.ulNextHopAddr, kRouter);
    }
    // Clients ClientN(first + i) of a server with the reset option, each
    // established with numbers of its own; the server's weight then goes to
    // 0 and the tick queues their resets. The list as queued.
    struct Failed {
        u32 ulClient;
        u16 usClientPort, usClusterPort;
        u32 ulSeq, ulAck;  // the client's last numbers
    };
    std::vector<EXC_ResetEntry> FailedServerWithClients(u16 usPort, u32 ulServerKey, u32 ulFirst, u32 n) {
        // The reset list has to be empty on entry, because the count is compared with n alone.
        // Calls in one test also need separate ports, server keys and client numbers, since
        // earlier servers and connections stay.
        EXC_Server* ps = Server(Port(usPort, ResetOnDown), ulServerKey);
        for (u32 i = ulFirst; i < ulFirst + n; ++i) {
            // Client 0 uses port 30000, sequence number 7000 and acknowledgement number 5000,
            // client 1 uses 30001, 7001 and 5001, and so on. With numbers that differ per client,
            // an entry that mixed two connections would not match. The SYN is sent with one less,
            // 6999 for client 0, so the ACK follows on from it.
            const Failed f{ClientN(i), static_cast<u16>(30000 + i), usPort, 7000 + i, 5000 + i};
            EXPECT_EQ(Tcp(usPort, SYN, f.ulSeq - 1, 0, f.usClientPort, f.ulClient).rc, EXC_PROCESS_PKT);
            EXPECT_EQ(Tcp(usPort, ACK, f.ulSeq, f.ulAck, f.usClientPort, f.ulClient).rc, EXC_PROCESS_PKT);
            vFailed_.push_back(f);
        }
        // The weight goes through the server settings here, since it is that path which asks the
        // tick for the reset scan; without the tick the list would stay empty.
        Weight(ps, 0);
        Ticks(1);
        const EXC_ResetList& rl = peTheVXExecutor->rlResets;
        EXPECT_EQ(rl.ulCount.load(), std::min(n, EXC_RESET_LIST_SIZE));
        // A copy, as the dispatches that follow empty the list while the tests still compare with
        // it.
        return {rl.entries, rl.entries + rl.ulCount.load()};
    }
    // The RST of a queued entry: from the cluster port to the client, with
    // the client's last acknowledgement number as its sequence number and
    // its last sequence number as its acknowledgement number.
    void ExpectQueuedReset(const SPRC& s, const EXC_ResetEntry& e) {
        // The entry is matched by client address and client port, the latter held in network
        // order. For client 0 the entry holds 7000 and 5000, and the RST must then carry sequence
        // number 5000 and acknowledgement number 7000.
        const auto it = std::find_if(vFailed_.begin(), vFailed_.end(), [&](const Failed& f) {
            return f.ulClient == e.ulClientAddr && EXC_htons(f.usClientPort) == e.usClientPort;
        });
        ASSERT_NE(it, vFailed_.end()) << "an entry of no failed connection";
        EXPECT_EQ(e.ulSeq, it->ulSeq);
        EXPECT_EQ(e.ulAck, it->ulAck);
        ExpectReset(s, kCluster, it->usClusterPort, it->ulClient, it->usClientPort, it->ulAck, it->ulSeq);
    }
    // Grows with each call of FailedServerWithClients, so entries of an earlier failed server are
    // still found after a second one has failed.
    std::vector<Failed> vFailed_;
    // An established connection on the port, from the given client port.
    EXC_ConnectionRecord* Establish(u16 usPort, u16 usClientPort = kClientPort, u32 ulClient = kClient) {
        // The client's own SYN and ACK are enough to bring its record to ESTBD; no server packet
        // is sent. On a NAT port the server half has therefore not seen an answer yet. Later
        // segments of a test follow on from sequence number 101 and acknowledgement number 1. A
        // failed lookup gives null.
        EXPECT_EQ(Tcp(usPort, SYN, 100, 0, usClientPort, ulClient).rc, EXC_PROCESS_PKT);
        EXPECT_EQ(Tcp(usPort, ACK, 101, 1, usClientPort, ulClient).rc, EXC_PROCESS_PKT);
        EXC_ConnectionRecord* pcr = Client(usPort, usClientPort, ulClient);
        EXPECT_NE(pcr, nullptr);
        if (pcr != nullptr) {
            EXPECT_EQ(pcr->ucCurrentTCPState, ESTBD);
        }
        return pcr;
    }
};

// ---------------------------------------------------------------- shortcut

TEST_F(DispatcherTest, LocalAddressesGoToTheStackWithoutALock) {
    EXC_Executor* pe = peTheVXExecutor;
    for (u32 ulDst : {EXC_LOCAL_HOST, pe->ulNFA.load()}) {
        // Sampled inside the loop, as both rounds move the same counters.
        const u64 ullLocal = pe->ullLocalDelivered, ullPackets = pe->ullPackets;
        Out o;
        {
            // A dispatch that took the lock would abort here.
            EXC_LockGuard g(pe->lockExecutor);
            o = Tcp(80, SYN, 1, 0, kClientPort, kClient, ulDst);
        }
        ExpectOnly(o, EXC_PROCESS_PKT, EXC_MOD_NONE, EXC_DST_COLOCATE);
        EXPECT_EQ(pe->ullLocalDelivered - ullLocal, 1u);
        EXPECT_EQ(pe->ullPackets - ullPackets, 1u);
        // No cluster is named, because the shortcut answers before one is looked up.
        EXPECT_EQ(o.pclus, nullptr);
    }
    // 1.0.0.127 is no local address: a full dispatch finds no cluster.
    const u64 ullLocal = pe->ullLocalDelivered, ullNoCluster = pe->ullNoCluster;
    ExpectOnly(Tcp(80, SYN, 1, 0, kClientPort, kClient, EXC_IpAddr(1, 0, 0, 127)), EXC_PROCESS_PKT, EXC_MOD_NONE,
               EXC_DST_COLOCATE);
    EXPECT_EQ(pe->ullLocalDelivered, ullLocal);
    EXPECT_EQ(pe->ullNoCluster - ullNoCluster, 1u);
}

TEST_F(DispatcherTest, LocalPacketCarriesWaitingResets) {
    EXC_Executor* pe = peTheVXExecutor;
    const std::vector<EXC_ResetEntry> queued = FailedServerWithClients(443, 9, 0, 2);
    ASSERT_EQ(queued.size(), 2u);
    // Sampled after the failed server was set up, so the setup's own packets and queued resets are
    // not counted in the differences below.
    const u64 ullLocal = pe->ullLocalDelivered, ullNoCluster = pe->ullNoCluster;
    const u32 ulSent = EXC_DbgGet(EXC_DBGW_DISPATCH_RESETS), ulQueued = EXC_DbgGet(EXC_DBGW_RESETS);
    const Out o = Tcp(22, ACK, 1, 1, kClientPort, kClient, pe->ulNFA);
    EXPECT_EQ(o.rc, EXC_PROCESS_PKT);
    ASSERT_EQ(o.h.iNumOperations, 3);
    EXPECT_EQ(o.h.sprc[0].iMod, EXC_MOD_NONE);
    EXPECT_EQ(o.h.sprc[0].iDst, EXC_DST_COLOCATE);
    // The local delivery comes first and the resets behind it in list order, so operation 1
    // belongs to entry 0 and operation 2 to entry 1.
    for (u32 i = 0; i < 2; ++i) ExpectQueuedReset(o.h.sprc[1 + i], queued[i]);
    EXPECT_EQ(pe->ullLocalDelivered - ullLocal, 1u);
    // Both counters move for this one packet. With resets waiting, the shortcut is not taken and
    // the packet goes through the full dispatch, which finds no cluster for the local address.
    EXPECT_EQ(pe->ullNoCluster - ullNoCluster, 1u);
    EXPECT_EQ(pe->rlResets.ulCount.load(), 0u);
    // Once the last entry has gone, the count and the read position both return to 0, so the next
    // tick fills the list from its start.
    EXPECT_EQ(pe->rlResets.ulNext, 0u);
    EXPECT_EQ(EXC_DbgGet(EXC_DBGW_DISPATCH_RESETS) - ulSent, 2u);
    EXPECT_EQ(EXC_DbgGet(EXC_DBGW_RESETS) - ulQueued, 2u);
}

// A full list is ridden entry by entry, never past its last one, and
// empties when that one has gone; the tick queues no more than it holds.
TEST_F(DispatcherTest, AFullListIsRiddenToItsLastEntryAndEmpties) {
    EXC_Executor* pe = peTheVXExecutor;
    // Eight more clients than the list holds. The surplus shows in the size of the copy, which
    // must be the list's size and not n.
    const std::vector<EXC_ResetEntry> queued = FailedServerWithClients(443, 9, 0, EXC_RESET_LIST_SIZE + 8);
    ASSERT_EQ(queued.size(), EXC_RESET_LIST_SIZE);
    // Local packets carry two each; a packet of a failed server's own
    // client, answered with its own reset, has room for one.
    for (u32 k = 0; k < EXC_RESET_LIST_SIZE / 2 - 1; ++k)
        ASSERT_EQ(Tcp(22, ACK, 1, 1, kClientPort, kClient, pe->ulNFA).h.iNumOperations, 3);
    // The discard, the client's own reset and one queued reset make three operations. If the list
    // held 64 entries, the loop above would have sent 31 pairs, that is 62, and this packet the
    // 63rd, which leaves the read position on the last entry. The sum needs an even list size.
    ASSERT_EQ(Tcp(443, ACK | PSH, 9000, 9000, 30000, ClientN(0)).h.iNumOperations, 3);
    ASSERT_EQ(pe->rlResets.ulNext, EXC_RESET_LIST_SIZE - 1);
    // A local packet has room for two resets but one entry is left, so this is the step that would
    // run past the end of the list if the room alone were counted.
    const Out o = Tcp(22, ACK, 1, 1, kClientPort, kClient, pe->ulNFA);
    EXPECT_EQ(o.rc, EXC_PROCESS_PKT);
    ASSERT_EQ(o.h.iNumOperations, 2);
    ExpectQueuedReset(o.h.sprc[1], queued[EXC_RESET_LIST_SIZE - 1]);
    EXPECT_EQ(pe->rlResets.ulCount.load(), 0u);
    EXPECT_EQ(pe->rlResets.ulNext, 0u);
}

// Five resets wait; packets that are discarded carry them two at a time
// behind the discard operation, in the list's order.
TEST_F(DispatcherTest, ResetsRideOnDiscardedPackets) {
    Port(80);
    const std::vector<EXC_ResetEntry> queued = FailedServerWithClients(443, 9, 0, 5);
    ASSERT_EQ(queued.size(), 5u);
    // Five entries taken two at a time: after the first packet the position is 2, after the second
    // 4, and the third takes the last one and sets the position back to 0. The resets carried are
    // 2, 2 and 1.
    const u32 kExpectNext[] = {2, 4, 0};
    const u32 kExpectResets[] = {2, 2, 1};
    for (int k = 0; k < 3; ++k) {
        const Out o = Tcp(80, ACK, 1, 1);  // no record: starts nothing
        // Such an ACK alone gives EXC_DISCARD_PKT and no operations. Waiting resets need an
        // operation record to ride in, so the answer becomes EXC_PROCESS_PKT and the discard is
        // spelled out as the first operation, with the packet's buffer in it.
        EXPECT_EQ(o.rc, EXC_PROCESS_PKT);
        ASSERT_EQ(o.h.iNumOperations, 1 + static_cast<int>(kExpectResets[k]));
        EXPECT_EQ(o.h.sprc[0].iMod, EXC_MOD_NONE);
        EXPECT_EQ(o.h.sprc[0].iDst, EXC_DST_DISCARD);
        EXPECT_EQ(o.h.sprc[0].pnpsBufData, o.pnps);
        EXPECT_EQ(o.h.sprc[1].dsta, queued[static_cast<std::size_t>(2 * k)].ulClientAddr);
        for (u32 j = 0; j < kExpectResets[k]; ++j) ExpectQueuedReset(o.h.sprc[1 + j], queued[2 * k + j]);
        EXPECT_EQ(peTheVXExecutor->rlResets.ulNext, kExpectNext[k]);
    }
    EXPECT_EQ(peTheVXExecutor->rlResets.ulCount.load(), 0u);
    EXPECT_COUNTERS_MATCH_TABLE();
}

// Resets also ride on forwarded packets of other connections, filling the
// record up to three operations.
TEST_F(DispatcherTest, ResetsRideOnForwardedPackets) {
    EXC_Port* pport = Port(80);
    Server(pport, 1);
    // The connection is established before the other server fails. Done afterwards, its SYN and
    // ACK would already carry the resets away.
    Establish(80);
    const std::vector<EXC_ResetEntry> queued = FailedServerWithClients(443, 9, 0, 3);
    ASSERT_EQ(queued.size(), 3u);
    Out o = Tcp(80, ACK | PSH, 101, 1);
    EXPECT_EQ(o.rc, EXC_PROCESS_PKT);
    // The forward takes one of the three places, so two of the three resets go now and the third
    // with the next packet.
    ASSERT_EQ(o.h.iNumOperations, 3);
    EXPECT_EQ(o.h.sprc[0].iMod, EXC_MOD_NONE);
    EXPECT_EQ(o.h.sprc[0].iDst, EXC_DST_FORWARD_LAN);
    EXPECT_EQ(o.h.sprc[1].iMod, EXC_MOD_SENDRST);
    EXPECT_EQ(o.h.sprc[2].iMod, EXC_MOD_SENDRST);
    EXPECT_EQ(peTheVXExecutor->rlResets.ulNext, 2u);
    o = Tcp(80, ACK | PSH, 101, 1);
    ASSERT_EQ(o.h.iNumOperations, 2);
    ExpectQueuedReset(o.h.sprc[1], queued[2]);
    EXPECT_EQ(peTheVXExecutor->rlResets.ulCount.load(), 0u);
    // A list that is not enabled is never sent.
    ASSERT_EQ(FailedServerWithClients(444, 10, 50, 1).size(), 1u);
    // One entry is waiting at this point, so a single operation below means that the switch, and
    // not an empty list, held the reset back.
    peTheVXExecutor->rlResets.bEnabled = 0;
    EXPECT_EQ(Tcp(80, ACK | PSH, 101, 1).h.iNumOperations, 1);
    EXPECT_COUNTERS_MATCH_TABLE();
}

// ---------------------------------------------------------------- MAC

TEST_F(DispatcherTest, MacConnectionFromSynToLastAck) {
    EXC_Executor* pe = peTheVXExecutor;
    EXC_Port* pport = Port(80);
    EXC_Server* ps = Server(pport, 1);

    Out o = Tcp(80, SYN, 100);
    ExpectOnly(o, EXC_PROCESS_PKT, EXC_MOD_NONE, EXC_DST_FORWARD_LAN);
    // On a MAC port the packet goes to the server's own hardware address with its contents
    // unchanged, so the next hop is the listener itself.
    EXPECT_EQ(o.h.sprc[0].ulNextHopAddr, ps->Listeners[0].ipaListenerAddress);
    EXPECT_EQ(0, std::memcmp(o.h.sprc[0].dstmac, ps->ucPhysicalAddress, 6));
    // The operation names the connection from the cluster's side: the cluster is the source and
    // the client the destination, although the packet travels the other way.
    EXPECT_EQ(o.h.sprc[0].srca, kCluster);
    EXPECT_EQ(o.h.sprc[0].dsta, kClient);
    EXPECT_EQ(o.pclus, clus_);
    EXPECT_EQ(o.ps, ps);
    EXC_ConnectionRecord* pcr = Client(80);
    ASSERT_NE(pcr, nullptr);
    EXPECT_EQ(pcr->ucCurrentTCPState, SNRCV);
    // No bits are set for a plain connection: it is no server half, holds no affinity count and is
    // no operator record.
    EXPECT_EQ(pcr->tcpflgmsk, 0);
    EXPECT_EQ(EXC_CRValidateContents("mac", pcr), 0);
    EXPECT_EQ(ps->ulTotalConnections, 1u);
    EXPECT_EQ(ps->ulTotalTCPConnections, 1u);
    EXPECT_EQ(ps->ulActiveConnections, 1u);
    EXPECT_EQ(pport->ulActiveConnections, 1u);
    // A half-open connection is not reported; the partner hears of it when the handshake ends.
    EXPECT_TRUE(Ha().empty());
    EXPECT_COUNTERS_MATCH_TABLE();

    // The handshake's end is reported to the partner, byte by byte.
    o = Tcp(80, ACK, 101, 1);
    ExpectOnly(o, EXC_PROCESS_PKT, EXC_MOD_NONE, EXC_DST_FORWARD_LAN);
    EXPECT_EQ(pcr->ucCurrentTCPState, ESTBD);
    std::vector<HaRec> ha = Ha();
    ASSERT_EQ(ha.size(), 1u);
    // The whole record is compared, so the bytes that are not filled below must be 0. Ports are in
    // network order, and the server is named both by its listener address and by its key, 1.
    HaRec want{};
    want[HA_DBR_OFF_CMD] = HA_REC_ADD;
    EXC_St16(want.data(), HA_DBR_OFF_L_PORT, EXC_htons(80));
    EXC_St16(want.data(), HA_DBR_OFF_R_PORT, EXC_htons(kClientPort));
    EXC_St32(want.data(), HA_DBR_OFF_L_ADDR, kCluster);
    EXC_St32(want.data(), HA_DBR_OFF_R_ADDR, kClient);
    EXC_St32(want.data(), HA_DBR_OFF_NODE, ps->Listeners[0].ipaListenerAddress);
    EXC_St32(want.data(), HA_DBR_OFF_SERVER_ID_KEY, 1);
    want[HA_DBR_OFF_PREV_STATE] = SNRCV;
    want[HA_DBR_OFF_CUR_STATE] = ESTBD;
    EXPECT_EQ(ha[0], want);

    EXPECT_EQ(Tcp(80, ACK | PSH, 101, 1).h.iNumOperations, 1);
    // FIN without ACK: closing, counted so, reported.
    o = Tcp(80, FIN, 200, 1);
    EXPECT_EQ(o.h.iNumOperations, 1);
    // A FIN without ACK leads to LSTAK, where the next ACK ends the connection. With ACK it would
    // lead to TIMWT, as other tests here use it. In both the connection leaves the active count
    // and joins the finished one.
    EXPECT_EQ(pcr->ucCurrentTCPState, LSTAK);
    EXPECT_EQ(ps->ulActiveConnections, 0u);
    EXPECT_EQ(pport->ulActiveConnections, 0u);
    EXPECT_EQ(ps->ulFINishedConnections, 1u);
    EXPECT_EQ(pe->ullFinConnections.load(), 1u);
    EXPECT_EQ(HaKinds(), std::vector<u8>{HA_REC_CLOSE});
    EXPECT_COUNTERS_MATCH_TABLE();
    // The last ACK ends it and is still forwarded.
    o = Tcp(80, ACK, 201, 2);
    ExpectOnly(o, EXC_PROCESS_PKT, EXC_MOD_NONE, EXC_DST_FORWARD_LAN);
    EXPECT_EQ(Client(80), nullptr);
    // The server is still reported for the packet that removed the record, so the caller does not
    // depend on the record being there.
    EXPECT_EQ(o.ps, ps);
    EXPECT_EQ(ps->ulCompleteConnections, 1u);
    EXPECT_EQ(ps->ulFINishedConnections, 0u);
    EXPECT_EQ(pe->ullFinConnections.load(), 0u);
    EXPECT_EQ(HaKinds(), std::vector<u8>{HA_REC_DELETE_CLOSED});
    // The record's element is back in the pool, not just out of the table.
    EXPECT_EQ(EXC_ModelBuilder::InUse(pe->mpConnectionRecords), 0u);
    EXPECT_COUNTERS_MATCH_TABLE();
}

TEST_F(DispatcherTest, CollocatedServers) {
    EXC_Executor* pe = peTheVXExecutor;
    EXC_Port* pport = Port(80);
    EXC_Server* ps = Server(pport, 1);
    // A server counts as this machine's own when its listener is the machine's address, even with
    // ulCollocated 0, or when ulCollocated is set. The value 7 is treated as 1 is: it is enough
    // that it is not zero.
    struct Case {
        u32 ulListener;
        u32 ulCollocated;
    } cases[] = {{pe->ulNFA, 0}, {EXC_IpAddr(10, 0, 1, 1), 1}, {EXC_IpAddr(10, 0, 1, 1), 7}};
    u16 usClientPort = 1000;
    for (const Case& c : cases) {
        ps->Listeners[0].ipaListenerAddress = c.ulListener;
        ps->ulCollocated = c.ulCollocated;
        const u64 ullColo = pe->ullColocated, ullLan = pe->ullForwardedLan;
        // A fresh client port per case, 1001 to 1003, so that a new connection is started and no
        // earlier record answers the SYN.
        ExpectOnly(Tcp(80, SYN, 1, 0, ++usClientPort), EXC_PROCESS_PKT, EXC_MOD_NONE, EXC_DST_COLOCATE);
        EXPECT_EQ(pe->ullColocated - ullColo, 1u);
        EXPECT_EQ(pe->ullForwardedLan, ullLan);
    }
    EXPECT_COUNTERS_MATCH_TABLE();
}

// Byte accounting over the client's sequence and acknowledgement numbers.
TEST_F(DispatcherTest, BytesOfClientSegmentsAreCounted) {
    EXC_Port* pport = Port(80);
    EXC_Server* ps = Server(pport, 1);
    EXC_ConnectionRecord* pcr = Establish(80);
    // Known starting numbers, so that the first step is measured from 1000 and 5000.
    pcr->seq = 1000;
    pcr->ack = 5000;
    // The server keeps its total in two parts, thousands and a remainder below them: 71 and 250
    // stand for 71250 bytes.
    auto bytes = [&] { return ps->ulBytesTransferred * 1000 + ps->ulBytesRemainder; };
    // A step adds the growth of both numbers since the stored ones. From 1010 and 5004 to 1100 and
    // 5010 that is 90 plus 6, so 96. From 1100 to 71100 the sequence number grows by 70000, which
    // is left out, and the 20 of the acknowledgement number remain. The new numbers are stored
    // even when nothing is counted, so the second step starts from 1010, not from 1000.
    struct Step {
        u8 f;
        u32 seq, ack;
        u32 counted;
        u32 storedSeq, storedAck;
    } steps[] = {
        {ACK, 1010, 5004, 0, 1010, 5004},                                         // 14 is not above 16
        {ACK, 1100, 5010, 96, 1100, 5010},  {ACK, 71100, 5030, 20, 71100, 5030},  // a jump above 65536 counts 0
        {ACK, 71050, 5040, 0, 71050, 5040},  // backwards counts 0, and 10 alone is not above 16
        {ACK | RST, 90000, 6000, 0, 0, 0},
    };
    u32 ulTotal = 0;
    for (const Step& s : steps) {
        (void)Tcp(80, s.f, s.seq, s.ack);
        ulTotal += s.counted;
        EXPECT_EQ(bytes(), ulTotal);
        // The record is gone after the RST, so pcr must not be read any more.
        if ((s.f & RST) != 0) break;
        EXPECT_EQ(pcr->seq, s.storedSeq);
        EXPECT_EQ(pcr->ack, s.storedAck);
    }
    // The RST ended the connection without being counted.
    EXPECT_EQ(Client(80), nullptr);
    EXPECT_EQ(bytes(), ulTotal);
}

// ---------------------------------------------------------------- NAT

TEST_F(DispatcherTest, NatConnectionBothWays) {
    EXC_Executor* pe = peTheVXExecutor;
    EXC_Port* pport = Port(80, Nat);
    EXC_Server* ps = Server(pport, 1);
    const u32 kSrv = ps->Listeners[0].ipaListenerAddress;
    // With a router set, packets for this server go there and not straight to the listener, which
    // keeps the next hop apart from the destination in the checks below.
    ps->ulRouterAddress = EXC_IpAddr(10, 0, 9, 1);

    Out o = Tcp(80, SYN, 100);
    ExpectOnly(o, EXC_PROCESS_PKT, EXC_MOD_NAT, EXC_DST_FORWARD_LAN);
    EXC_ConnectionRecord* pcrC = Client(80);
    ASSERT_NE(pcrC, nullptr);
    // A NAT connection is two records that point at each other: one keyed by the cluster and the
    // client, the other by the return address and the server. Packets from either side thus find a
    // record of their own and reach the other through pcrNAT.
    EXC_ConnectionRecord* pcrS = pcrC->pcrNAT;
    ASSERT_NE(pcrS, nullptr);
    EXPECT_EQ(pcrS->pcrNAT, pcrC);
    EXPECT_EQ(pcrS->tcpflgmsk, EXC_CRF_SERVER_SIDE);
    EXPECT_EQ(pcrS->pserver, ps);
    // In the server half the cluster fields hold the return address and the ephemeral port, and
    // the client fields hold the server, because the server takes this machine for its client.
    EXPECT_EQ(pcrS->ulClusterAddr, kReturn);
    EXPECT_EQ(pcrS->clientAddr, kSrv);
    EXPECT_EQ(pcrS->usClientPort, EXC_htons(80));
    const u16 usEph = pcrS->ulClusterPort;
    EXPECT_GE(usEph, EXC_EPT_FIRST_PORT);
    EXPECT_EQ(PortsInUse(), 1u);
    EXPECT_EQ(pcrC->ucCurrentTCPState, SNRCV);
    // The two halves stand on opposite ends of a handshake: the client half has received a SYN,
    // while the server half has sent one and waits for the answer.
    EXPECT_EQ(pcrS->ucCurrentTCPState, SNSNT);
    EXPECT_EQ(EXC_CRValidateContents("nat", pcrC), 0);
    // Rewritten to come from the return address and ephemeral port.
    const SPRC& toSrv = o.h.sprc[0];
    EXPECT_EQ(toSrv.srca, kReturn);
    EXPECT_EQ(toSrv.srcp, usEph);
    EXPECT_EQ(toSrv.dsta, kSrv);
    EXPECT_EQ(toSrv.dstp, EXC_htons(80));
    // The destination is the server, but the next hop is its router.
    EXPECT_EQ(toSrv.ulNextHopAddr, EXC_IpAddr(10, 0, 9, 1));
    // A pair counts twice on its server.
    EXPECT_EQ(ps->ulActiveConnections, 2u);
    EXPECT_EQ(ps->ulTotalConnections, 2u);
    EXPECT_COUNTERS_MATCH_TABLE();

    // The server answers to the return address; it goes to the client as
    // coming from the cluster.
    o = FromServer(ps, usEph, SYN | ACK, 9000, 101);
    ExpectOnly(o, EXC_PROCESS_PKT, EXC_MOD_NAT, EXC_DST_FORWARD_LAN);
    const SPRC& toCli = o.h.sprc[0];
    EXPECT_EQ(toCli.srca, kCluster);
    EXPECT_EQ(toCli.srcp, EXC_htons(80));
    EXPECT_EQ(toCli.dsta, kClient);
    EXPECT_EQ(toCli.dstp, EXC_htons(kClientPort));
    EXPECT_EQ(toCli.ulNextHopAddr, kRouter);
    // The server's SYN-ACK completes its own half alone; the client half waits for the client's
    // ACK.
    EXPECT_EQ(pcrS->ucCurrentTCPState, ESTBD);
    (void)Ha();

    o = Tcp(80, ACK, 101, 9001);
    EXPECT_EQ(pcrC->ucCurrentTCPState, ESTBD);
    std::vector<HaRec> ha = Ha();
    // One record describes both halves, so the partner can set up the pair from a single report.
    // It is sent when the client half is established.
    ASSERT_EQ(ha.size(), 1u);
    const HaRec& r = ha[0];
    EXPECT_EQ(r[HA_DBR_OFF_CMD], HA_REC_ADD_NAT);
    EXPECT_EQ(EXC_Ld32(r.data(), HA_DBR_OFF_L_ADDR), kCluster);
    // The NAT fields mirror the server half as stored: the ephemeral port goes in unconverted,
    // while the server's port 80 is in network order.
    EXPECT_EQ(EXC_Ld16(r.data(), HA_DBR_OFF_NAT_L_PORT), usEph);
    EXPECT_EQ(EXC_Ld16(r.data(), HA_DBR_OFF_NAT_R_PORT), EXC_htons(80));
    EXPECT_EQ(EXC_Ld32(r.data(), HA_DBR_OFF_NAT_L_ADDR), kReturn);
    EXPECT_EQ(EXC_Ld32(r.data(), HA_DBR_OFF_NAT_R_ADDR), kSrv);
    EXPECT_EQ(r[HA_DBR_OFF_NAT_TCPF], EXC_CRF_SERVER_SIDE);
    EXPECT_EQ(r[HA_DBR_OFF_NAT_PREV_STATE], SNSNT);
    EXPECT_EQ(r[HA_DBR_OFF_NAT_CUR_STATE], ESTBD);
    EXPECT_EQ(r[43], 0);

    // Each half closes through its own FIN; the client's RST ends both.
    (void)Tcp(80, FIN | ACK, 200, 9001);
    // A client FIN moves the client half and leaves the server half open, so data from the server
    // could still pass.
    EXPECT_EQ(pcrC->ucCurrentTCPState, TIMWT);
    EXPECT_EQ(pcrS->ucCurrentTCPState, ESTBD);
    (void)FromServer(ps, usEph, FIN | ACK, 9001, 201);
    EXPECT_EQ(pcrS->ucCurrentTCPState, TIMWT);
    // Finished connections are counted by record, so a closed pair makes two, on the server as
    // well as on the whole machine.
    EXPECT_EQ(ps->ulFINishedConnections, 2u);
    EXPECT_EQ(pe->ullFinConnections.load(), 2u);
    EXPECT_COUNTERS_MATCH_TABLE();
    (void)Ha();
    (void)Tcp(80, RST, 201, 9002);
    // The client's RST removes the server half along with its own. The ephemeral port has to come
    // back too, otherwise the return address would run out of ports over time.
    EXPECT_TRUE(Records().empty());
    EXPECT_EQ(PortsInUse(), 0u);
    EXPECT_EQ(ps->ulCompleteConnections, 2u);
    EXPECT_EQ(ps->ulFINishedConnections, 0u);
    // Unlike the start, the end is reported once for each half.
    EXPECT_EQ(HaKinds(), (std::vector<u8>{HA_REC_DELETE_CLOSED, HA_REC_DELETE_CLOSED}));
    EXPECT_COUNTERS_MATCH_TABLE();
}

// A SYN carrying FIN on a new NAT pair closes both halves at once.
TEST_F(DispatcherTest, SynWithFinClosesANewNatPair) {
    EXC_Port* pport = Port(80, Nat);
    EXC_Server* ps = Server(pport, 1);
    (void)Tcp(80, SYN | FIN, 100);
    EXC_ConnectionRecord* pcrC = Client(80);
    ASSERT_TRUE(pcrC != nullptr && pcrC->pcrNAT != nullptr);
    EXPECT_EQ(pcrC->ucCurrentTCPState, TIMWT);
    EXPECT_EQ(pcrC->pcrNAT->ucCurrentTCPState, TIMWT);
    // Both halves are counted as started and moved to finished within one packet, so the total is
    // 2 while the active count is already back at 0. The partner gets two closes and no add, since
    // the pair was never established.
    EXPECT_EQ(ps->ulTotalConnections, 2u);
    EXPECT_EQ(ps->ulFINishedConnections, 2u);
    EXPECT_EQ(ps->ulActiveConnections, 0u);
    EXPECT_EQ(HaKinds(), (std::vector<u8>{HA_REC_CLOSE, HA_REC_CLOSE}));
    EXPECT_COUNTERS_MATCH_TABLE();
}

// ---------------------------------------------------------------- GRE

TEST_F(DispatcherTest, RemoteServerGetsEncapsulatedPackets) {
    EXC_Executor* pe = peTheVXExecutor;
    EXC_Port* pport = Port(80);
    EXC_Server* ps = Server(pport, 1, EXC_IpAddr(10, 7, 0, 1));
    // Changed through Change, so that the port's weight figures are recomputed after the server's
    // type has changed.
    Change(pport, [&] {
        ps->ucType = EXC_SERVER_REMOTE;
        ps->ulRouterAddress = EXC_IpAddr(10, 0, 9, 1);
    });
    const Out o = Tcp(80, SYN, 100);
    ExpectOnly(o, EXC_PROCESS_PKT, EXC_MOD_GRE_ENCAP, EXC_DST_FORWARD_LAN);
    // The two addresses part here: the encapsulated packet goes out through the router, and the
    // tunnel ends at the server's listener.
    EXPECT_EQ(o.h.sprc[0].ulNextHopAddr, EXC_IpAddr(10, 0, 9, 1));
    EXPECT_EQ(o.h.sprc[0].ulTunnelAddr, EXC_IpAddr(10, 7, 0, 1));
    EXPECT_EQ(o.ps, ps);

    // The server goes and another takes its element: the operation still
    // names the first listener.
    EXPECT_EQ(EXC_PDeleteServer(pport, ps), 0);
    EXC_Server* psNew = Server(pport, 2, EXC_IpAddr(10, 7, 0, 2));
    // The check that follows depends on this: unless the new server took the old one's place in
    // memory, an address read late through a server pointer could still look right.
    EXPECT_EQ(psNew, ps);
    EXPECT_EQ(o.h.sprc[0].ulTunnelAddr, EXC_IpAddr(10, 7, 0, 1));

    // A packet that came by wide-area GRE never goes to a remote server.
    Change(pport, [&] { psNew->ucType = EXC_SERVER_REMOTE; });
    const u64 ullNoServer = pe->ullNoServer;
    // The last argument marks the packet as having come by GRE. A new client port keeps it from
    // matching the first connection's record, so a server has to be chosen, and the only one is
    // remote.
    const Out g = Send(EXC_Packet().IPv4(kClient, kCluster).TCP(5555, 80, SYN), EXC_IPDP_TCP, 1);
    EXPECT_EQ(g.rc, EXC_DISCARD_PKT);
    EXPECT_EQ(g.h.iNumOperations, 0);
    EXPECT_EQ(pe->ullNoServer - ullNoServer, 1u);
    EXPECT_COUNTERS_MATCH_TABLE();
}

// ---------------------------------------------------------------- UDP

TEST_F(DispatcherTest, UdpDatagramsGoOneByOne) {
    EXC_Executor* pe = peTheVXExecutor;
    EXC_Port* pport = Port(53, Nat);  // the method plays no part for UDP
    EXC_Server* ps = Server(pport, 1);
    // Only the remote case goes through this router; a local server is reached at its listener
    // although a router is set.
    ps->ulRouterAddress = EXC_IpAddr(10, 0, 9, 1);
    struct Case {
        u8 ucType;
        u32 ulListener;
        i32 iMod;
        i32 iDst;
        u32 ulNextHop;
        u32 ulTunnel;
    } cases[] = {
        {EXC_SERVER_LOCAL, EXC_IpAddr(10, 0, 1, 1), EXC_MOD_NONE, EXC_DST_FORWARD_LAN, EXC_IpAddr(10, 0, 1, 1), 0},
        {EXC_SERVER_LOCAL, pe->ulNFA, EXC_MOD_NONE, EXC_DST_COLOCATE, pe->ulNFA, 0},
        {EXC_SERVER_REMOTE, EXC_IpAddr(10, 7, 0, 1), EXC_MOD_GRE_ENCAP, EXC_DST_FORWARD_LAN, EXC_IpAddr(10, 0, 9, 1),
         EXC_IpAddr(10, 7, 0, 1)},
    };
    u32 n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        // The same server is turned into the next case in place, which lets its totals run on from
        // one case to the next.
        Change(pport, [&] {
            ps->ucType = c.ucType;
            ps->Listeners[0].ipaListenerAddress = c.ulListener;
        });
        const u64 ullColo = pe->ullColocated, ullLan = pe->ullForwardedLan, ullPackets = pe->ullPackets;
        const Out o = Udp(53);
        ExpectOnly(o, EXC_PROCESS_PKT, c.iMod, c.iDst);
        const SPRC& s = o.h.sprc[0];
        EXPECT_EQ(s.ulNextHopAddr, c.ulNextHop);
        EXPECT_EQ(s.ulTunnelAddr, c.ulTunnel);
        EXPECT_EQ(s.srca, kCluster);
        EXPECT_EQ(s.srcp, EXC_htons(53));
        EXPECT_EQ(s.dsta, kClient);
        EXPECT_EQ(s.dstp, EXC_htons(kClientPort));
        // UDP has no such numbers, so the fields must hold 0 and not something read from the
        // datagram's payload.
        EXPECT_EQ(s.seq, 0u);
        EXPECT_EQ(s.ack, 0u);
        EXPECT_EQ(o.ps, ps);
        EXPECT_EQ(o.pclus, clus_);
        EXPECT_EQ(pe->ullPackets - ullPackets, 1u);
        EXPECT_EQ(pe->ullColocated - ullColo, c.iDst == EXC_DST_COLOCATE ? 1u : 0u);
        EXPECT_EQ(pe->ullForwardedLan - ullLan, c.iDst == EXC_DST_FORWARD_LAN ? 1u : 0u);
        ++n;
        // A datagram counts as a connection in the server's totals, yet leaves no record and no
        // active count behind, as the checks after the loop show.
        EXPECT_EQ(ps->ulTotalConnections, n);
        EXPECT_EQ(ps->ulTotalUDPConnections, n);
    }
    EXPECT_TRUE(Records().empty());
    EXPECT_EQ(ps->ulActiveConnections, 0u);
    EXPECT_TRUE(Ha().empty());  // not sticky: nothing for the partner

    // A port that carries only TCP leaves the datagram to the stack.
    EXC_Port* pportTcp = Port(54, Protocols(EXC_PORT_TCP));
    Server(pportTcp, 2);
    const u64 ullPackets = pe->ullPackets, ullColo = pe->ullColocated;
    ExpectOnly(Udp(54), EXC_PROCESS_PKT, EXC_MOD_NONE, EXC_DST_COLOCATE);
    EXPECT_EQ(pe->ullPackets - ullPackets, 1u);
    // Left to the stack because the port does not carry the protocol, which is not the same as
    // having a server on this machine: the destination is EXC_DST_COLOCATE, but the counter for
    // collocated servers stays.
    EXPECT_EQ(pe->ullColocated, ullColo);
    // And a UDP-only port refuses TCP.
    EXC_Port* pportUdp = Port(55, Protocols(EXC_PORT_UDP));
    Server(pportUdp, 3);
    ExpectOnly(Tcp(55, SYN), EXC_PROCESS_PKT, EXC_MOD_NONE, EXC_DST_COLOCATE);
    EXPECT_TRUE(Records().empty());
    EXPECT_COUNTERS_MATCH_TABLE();
}

// A sticky datagram tells the partner and leaves the client's record
// aging from the last datagram.
TEST_F(DispatcherTest, StickyDatagramsReportAndReleaseAffinity) {
    EXC_Port* pport = Port(53, Sticky(30));
    EXC_Server* ps = Server(pport, 1);
    for (int i = 0; i < 3; ++i) {
        ExpectOnly(Udp(53), EXC_PROCESS_PKT, EXC_MOD_NONE, EXC_DST_FORWARD_LAN);
        clock_.AdvanceSeconds(2);
    }
    // The three datagrams go out at 0, 2 and 4 seconds and the clock then stands at 6, so the last
    // one was 2 seconds ago.
    const u32 ulLast = getVxTime() - 2;
    std::vector<HaRec> ha = Ha();
    ASSERT_EQ(ha.size(), 3u);
    EXPECT_EQ(ha[0][HA_DBR_OFF_CMD], HA_REC_ADD);
    // The flags tell the partner that this is a datagram's affinity and not a TCP connection to
    // take over.
    EXPECT_EQ(ha[0][HA_DBR_OFF_TCPFLGMSK], EXC_CRF_UDP | EXC_CRF_AFFINITY);
    EXPECT_EQ(EXC_Ld32(ha[0].data(), HA_DBR_OFF_NODE), ps->Listeners[0].ipaListenerAddress);
    EXPECT_EQ(EXC_Ld16(ha[0].data(), HA_DBR_OFF_L_PORT), EXC_htons(53));
    EXC_AffinityRecord* par = Affinity(pport);
    ASSERT_NE(par, nullptr);
    EXPECT_EQ(par->srv, ps);
    // No datagram holds a count on the record. A count that stayed would keep the record from
    // aging out.
    EXPECT_EQ(par->num, 0u);
    EXPECT_EQ(par->age, ulLast);
    // Collected once the sticky time has passed in silence.
    clock_.AdvanceSeconds(30);
    {
        // The last datagram is now 32 seconds old against a sticky time of 30, and no connection
        // holds the record, so the collection may take it.
        EXC_LockGuard g(peTheVXExecutor->lockAffinity);
        ASSERT_EQ(EXC_ATGarbageCollect(pport->pat), EXC_AT_OK);
    }
    EXPECT_EQ(Affinity(pport), nullptr);

    // No report unless the owner is active and synchronised, or for a
    // content-routing port.
    peTheVXExecutor->fsmPri.settings.substate = VX_NOT_SYNCHRONIZED;
    (void)Udp(53);
    EXPECT_TRUE(Ha().empty());
}

// The cluster's owner is found as the cluster's forwarding test finds it:
// in single mode the primary machine, whatever the cluster's owner address.
TEST_F(DispatcherTest, HaOwnerOfAClusterInSingleMode) {
    EXC_Port* pport = Port(53, Sticky(30));
    Server(pport, 1);
    // An owner address that belongs to no machine here. Single mode does not look at it, so the
    // report is still sent.
    clus_->ulFsmAddr = EXC_IpAddr(10, 99, 99, 99);
    (void)Udp(53);
    EXPECT_EQ(HaKinds(), std::vector<u8>{HA_REC_ADD});
    // In mutual mode a cluster no machine owns is not forwarded here.
    peTheVXExecutor->fsmPri.mode = HA_MODE_MUTUAL;
    // The cluster still has the owner address 10.99.99.99. What single mode ignored decides now,
    // and the datagram is left to the stack without a cluster being named.
    const u64 ull = peTheVXExecutor->ullNotForwarded;
    const Out o = Udp(53);
    ExpectOnly(o, EXC_PROCESS_PKT, EXC_MOD_NONE, EXC_DST_COLOCATE);
    EXPECT_EQ(o.pclus, nullptr);
    EXPECT_EQ(peTheVXExecutor->ullNotForwarded - ull, 1u);
}

// ---------------------------------------------------------------- FTP

TEST_F(DispatcherTest, FtpDataConnectionsFollowTheControlConnection) {
    EXC_Port* pportFtp = Port(21, HalfOpenLimit(10));
    EXC_Server* psFtp = Server(pportFtp, 1);
    EXC_Port* pportWeb = Port(80);
    EXC_Server* psWeb = Server(pportWeb, 2);
    // The control connection comes from client port 3000. The data connections below use other
    // client ports, so they are tied to it by the client and cluster addresses.
    Establish(21, 3000);
    EXPECT_EQ(pportFtp->ulNumHalfOpen, 0u);

    // Active mode: the client's SYN-ACK to port 20 starts a record in SNSNT
    // with the control connection's server, counted on the FTP port and
    // half-open there; the SYN-ACK itself then completes the handshake.
    {
        // The start is called directly, because a full dispatch goes on to apply the SYN-ACK and
        // would leave the record established before SNSNT could be seen.
        IPDP d{};
        d.da = kCluster;
        d.sa = kClient;
        d.dp = EXC_htons(20);
        d.sp = EXC_htons(3001);
        d.f = SYN | ACK;
        (void)EXC_IPDPSetEvent(&d);
        EXC_ConnectionRecord* pcr = nullptr;
        // The caller of EXC_CRStartConnection holds the executor lock; the dispatcher would take
        // it for itself.
        EXC_LockGuard g(peTheVXExecutor->lockExecutor);
        EXPECT_EQ(EXC_CRStartConnection(pcr, &d, clus_, nullptr, 0), EXC_FORWARD_CONN);
        ASSERT_NE(pcr, nullptr);
        EXPECT_EQ(pcr->pserver, psFtp);
        EXPECT_EQ(pcr->ucCurrentTCPState, SNSNT);
        EXPECT_EQ(pportFtp->ulNumHalfOpen, 1u);
        EXPECT_EQ(psFtp->ulTotalConnections, 2u);
        EXPECT_EQ(psFtp->ulActiveConnections, 2u);
        EXPECT_EQ(pportFtp->ulActiveConnections, 2u);
        // The table lock is taken after the executor lock. Deleting the record does not touch the
        // counters, so EXC_CRReleaseOpen gives them back, and the dispatch below starts again from
        // the control connection alone.
        EXC_LockGuard gt(peTheVXExecutor->lockConnectionTable);
        EXC_ConnectionRecord* pcrDel = pcr;
        EXC_CTDeleteRecord(pctTheVXConnectionTable, pcrDel);
        EXC_CRReleaseOpen(psFtp);
    }
    (void)Ha();
    Out o = Tcp(20, SYN | ACK, 500, 1, 3001);
    ExpectOnly(o, EXC_PROCESS_PKT, EXC_MOD_NONE, EXC_DST_FORWARD_LAN);
    EXC_ConnectionRecord* pcrData = Client(20, 3001);
    ASSERT_NE(pcrData, nullptr);
    EXPECT_EQ(pcrData->pserver, psFtp);
    // The record kept the state it started in as its previous one, so the dispatch went through
    // SNSNT as the direct call did.
    EXPECT_EQ(pcrData->ucPreviousTCPState, SNSNT);
    EXPECT_EQ(pcrData->ucCurrentTCPState, ESTBD);
    EXPECT_EQ(HaKinds(), std::vector<u8>{HA_REC_ADD});
    EXPECT_EQ(psFtp->ulActiveConnections, 2u);
    EXPECT_EQ(pportFtp->ulActiveConnections, 2u);
    // The start counted a half-open connection and the same packet's SYN-ACK took it back, so
    // nothing is left on the port.
    EXPECT_EQ(pportFtp->ulNumHalfOpen, 0u);
    EXPECT_COUNTERS_MATCH_TABLE();

    // Passive mode: a SYN to an unconfigured port above 1023.
    o = Tcp(40001, SYN, 600, 0, 3002);
    ExpectOnly(o, EXC_PROCESS_PKT, EXC_MOD_NONE, EXC_DST_FORWARD_LAN);
    ASSERT_NE(Client(40001, 3002), nullptr);
    // Port 40001 is not configured on the cluster, so the server can only come from the control
    // connection. Here the client opens the connection, so its record starts in SNRCV.
    EXPECT_EQ(Client(40001, 3002)->pserver, psFtp);
    EXPECT_EQ(Client(40001, 3002)->ucCurrentTCPState, SNRCV);

    // Port 80 never takes the FTP rule.
    (void)Tcp(80, SYN, 700, 0, 3003);
    // The same client still has its FTP control connection, but a configured port chooses a server
    // of its own.
    EXPECT_EQ(Client(80, 3003)->pserver, psWeb);

    // Another client without a control connection: nothing to follow.
    o = Tcp(20, SYN | ACK, 500, 1, 3001, ClientN(9));
    // The FTP server is there, but this client has no control connection to it, so the packet is
    // left to the stack and no record is made.
    ExpectOnly(o, EXC_PROCESS_PKT, EXC_MOD_NONE, EXC_DST_COLOCATE);
    EXPECT_EQ(Client(20, 3001, ClientN(9)), nullptr);
    EXPECT_COUNTERS_MATCH_TABLE();
}

// A data connection gets the control connection's server without a
// choice, so the client's affinity record counts only the control
// connection, and only that connection's close gives the count back.
TEST_F(DispatcherTest, FtpDataConnectionLeavesTheControlConnectionsAffinity) {
    EXC_Port* pportFtp = Port(21, Sticky(300));
    Server(pportFtp, 1);
    Establish(21, 3000);
    ASSERT_NE(Affinity(pportFtp), nullptr);
    EXPECT_EQ(Affinity(pportFtp)->num, 1u);

    // Passive mode: to a port the cluster does not configure.
    EXPECT_EQ(Tcp(40001, SYN, 600, 0, 3001).rc, EXC_PROCESS_PKT);
    EXPECT_EQ(Tcp(40001, ACK, 601, 1, 3001).rc, EXC_PROCESS_PKT);
    ASSERT_NE(Client(40001, 3001), nullptr);
    // The flag on a record says that it holds a count on the affinity record. Without it, the
    // close of the data connection has nothing to give back.
    EXPECT_EQ(Client(40001, 3001)->tcpflgmsk & EXC_CRF_AFFINITY, 0);
    EXPECT_EQ(Tcp(40001, FIN, 602, 1, 3001).rc, EXC_PROCESS_PKT);
    EXPECT_EQ(Tcp(40001, ACK, 603, 2, 3001).rc, EXC_PROCESS_PKT);
    EXPECT_EQ(Client(40001, 3001), nullptr);
    // Still 1 after the data connection has opened and closed. A count given back here would leave
    // the control connection without hold on its server.
    EXPECT_EQ(Affinity(pportFtp)->num, 1u);

    EXPECT_EQ(Tcp(21, FIN, 102, 1, 3000).rc, EXC_PROCESS_PKT);
    EXPECT_EQ(Tcp(21, ACK, 103, 2, 3000).rc, EXC_PROCESS_PKT);
    EXPECT_EQ(Client(21, 3000), nullptr);
    EXPECT_EQ(Affinity(pportFtp)->num, 0u);
    EXPECT_COUNTERS_MATCH_TABLE();
}

// On a NAT port the FTP control connection is one record, forwarded
// unchanged.
TEST_F(DispatcherTest, FtpControlOnANatPortHasNoServerHalf) {
    EXC_Port* pport = Port(21, Nat);
    Server(pport, 1);
    ExpectOnly(Tcp(21, SYN, 1), EXC_PROCESS_PKT, EXC_MOD_NONE, EXC_DST_FORWARD_LAN);
    ASSERT_EQ(Records().size(), 1u);
    EXPECT_EQ(Records()[0]->pcrNAT, nullptr);
    // The server did get a return address, as servers of NAT ports do, so a pair could have been
    // made; no ephemeral port in use shows that none was.
    EXPECT_EQ(PortsInUse(), 0u);
}

// A SYN-ACK to the default port starts a connection in SNSNT, chosen by
// that port, outside the guard; the SYN-ACK then establishes it.
TEST_F(DispatcherTest, DefaultPortSynAckStartsInSynSent) {
    // Port 0 is the cluster's default port and stands in for ports that are not configured, such
    // as 9999 below.
    EXC_Port* pport = Port(0, HalfOpenLimit(1));
    EXC_Server* ps = Server(pport, 1);
    {
        IPDP d{};
        d.da = kCluster;
        d.sa = ClientN(5);
        d.dp = EXC_htons(9999);
        d.sp = EXC_htons(kClientPort);
        d.f = SYN | ACK;
        (void)EXC_IPDPSetEvent(&d);
        EXC_LockGuard g(peTheVXExecutor->lockExecutor);
        // Two starts from client ports 1 and 2, each replacing the source port set above, so that
        // two separate records are made.
        for (u16 sp : {1, 2}) {
            d.sp = EXC_htons(sp);
            EXC_ConnectionRecord* pcr = nullptr;
            EXPECT_EQ(EXC_CRStartConnection(pcr, &d, clus_, pport, 0), EXC_FORWARD_CONN);
            ASSERT_NE(pcr, nullptr);
            EXPECT_EQ(pcr->ucCurrentTCPState, SNSNT);
        }
        // Two over a limit of one, and the guard stays off.
        EXPECT_EQ(pport->ulNumHalfOpen, 2u);
        EXPECT_EQ(pport->bDiscardSYNs, 0);
    }
    EXPECT_COUNTERS_MATCH_TABLE();
    Out o = Tcp(9999, SYN | ACK, 10, 20);
    ExpectOnly(o, EXC_PROCESS_PKT, EXC_MOD_NONE, EXC_DST_FORWARD_LAN);
    EXC_ConnectionRecord* pcr = Client(9999);
    ASSERT_NE(pcr, nullptr);
    EXPECT_EQ(pcr->pserver, ps);
    EXPECT_EQ(pcr->ucPreviousTCPState, SNSNT);
    EXPECT_EQ(pcr->ucCurrentTCPState, ESTBD);
    // Two connections from the direct starts and one from the dispatch.
    EXPECT_EQ(ps->ulActiveConnections, 3u);
    // The dispatched connection was half-open only within its own packet. The two started directly
    // never got their SYN-ACK and remain.
    EXPECT_EQ(pport->ulNumHalfOpen, 2u);
    EXPECT_EQ(Tcp(9999, ACK | PSH, 11, 21).h.iNumOperations, 1);
    EXPECT_COUNTERS_MATCH_TABLE();
}

// Every way a connection starts puts its records in the bucket their keys
// hash to, where the next packet's lookup walks.
TEST_F(DispatcherTest, StartedRecordsSitInTheBucketOfTheirKey) {
    Server(Port(80), 1);
    Server(Port(81, Nat), 2);
    Server(Port(82, Kcbr), 3);
    Server(Port(21), 4);
    struct Step {
        const char* what;
        u16 usPort;
        u8 ucFlags;
        u16 usClientPort;
    };
    // The order matters: the control connection on port 21 has to exist before the two data
    // connections, and the last three steps carry the connection from client port 1000 through its
    // states to a restart.
    const Step steps[] = {
        {"SYN on a MAC port", 80, SYN, 1000},
        {"SYN on a NAT port: both halves", 81, SYN, 1001},
        {"SYN on a content-routed port", 82, SYN, 1002},
        {"FTP control connection", 21, SYN, 1003},
        {"active FTP data connection", 20, SYN | ACK, 1004},
        {"passive FTP data connection", 40000, SYN, 1005},
        {"MAC connection established", 80, ACK, 1000},
        {"MAC connection closing", 80, FIN, 1000},
        {"SYN restarting the closing connection", 80, SYN, 1000},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.what);
        (void)Tcp(st.usPort, st.ucFlags, 1, 0, st.usClientPort);
        ASSERT_NE(Client(st.usPort, st.usClientPort), nullptr);
        EXC_LockGuard g(peTheVXExecutor->lockConnectionTable);
        // Walks the whole table after each step, so records of earlier steps are checked again and
        // a record moved by a later step would be noticed. The stored index and a hash computed
        // afresh from the keys must both name the bucket the record was found in.
        for (int b = 0; b < EXC_CT_HASH_BUCKETS; ++b) {
            for (EXC_MemoryPoolElement* p = pctTheVXConnectionTable->apmpeBucket[b]; p != nullptr; p = p->pmpeNext) {
                const EXC_ConnectionRecord* pcr = EXC_MPData<EXC_ConnectionRecord>(p);
                EXPECT_EQ(pcr->iHTI, b);
                EXPECT_EQ(EXC_CTHashIndex(pcr->ulClusterAddr, pcr->clientAddr, pcr->ulClusterPort, pcr->usClientPort),
                          b);
            }
        }
    }
    // The MAC connection, two NAT halves, the content-routed connection, the FTP control
    // connection and two data connections make seven. The restart replaced the first one and did
    // not add to it.
    EXPECT_EQ(Records().size(), 7u);
}

// ---------------------------------------------------------------- no start

TEST_F(DispatcherTest, PacketsThatStartNothing) {
    EXC_Executor* pe = peTheVXExecutor;
    EXC_Port* pport = Port(80);
    Server(pport, 1);
    EXC_Port* pportCbr = Port(8080, Kcbr);
    Server(pportCbr, 2);
    struct Case {
        u16 usPort;
        u8 f;
        u8 ucRstOnNoStart;
        u32 ulRouter;
        bool bReset;
        int dFin, dAck, dRst;
    } cases[] = {
        {80, ACK, 1, kRouter, false, 0, 1, 0},
        {80, FIN | ACK, 1, kRouter, false, 1, 1, 0},
        {80, RST, 1, kRouter, false, 0, 0, 1},
        {8080, ACK, 0, kRouter, false, 0, 1, 0},
        {8080, ACK, 1, kRouter, true, 0, 1, 0},
        {8080, RST | ACK, 1, kRouter, false, 0, 1, 1},     // a reset is never answered
        {8080, ACK, 1, EXC_NULL_ADDRESS, false, 0, 1, 0},  // no router, no reset
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.usPort << " f=" << int(c.f));
        // Set anew for each case, since a reset on a packet that starts nothing needs several
        // things at once: a content-routed port, this option, a client router and a packet without
        // RST.
        pe->ucRstOnNoStart = c.ucRstOnNoStart;
        pe->ulClientRouterAddr = c.ulRouter;
        // As the cases show, slot 2 moves with a FIN, slot 3 with an ACK and slot 4 with a RST. A
        // packet with two of these flags moves both slots.
        const u32 a2 = clus_->aulPacketCounts[2], a3 = clus_->aulPacketCounts[3], a4 = clus_->aulPacketCounts[4];
        const Out o = Tcp(c.usPort, c.f, 1000, 2000);
        if (c.bReset) {
            EXPECT_EQ(o.rc, EXC_PROCESS_PKT);
            ASSERT_EQ(o.h.iNumOperations, 2);
            EXPECT_EQ(o.h.sprc[0].iDst, EXC_DST_DISCARD);
            EXPECT_EQ(o.h.sprc[0].pnpsBufData, o.pnps);
            // The RST takes the client's acknowledgement number 2000 as its sequence number, which
            // is what the client expects next, and acknowledges the client's 1000.
            ExpectReset(o.h.sprc[1], kCluster, c.usPort, kClient, kClientPort, 2000, 1000);
        } else {
            EXPECT_EQ(o.rc, EXC_DISCARD_PKT);
            EXPECT_EQ(o.h.iNumOperations, 0);
        }
        EXPECT_EQ(static_cast<int>(clus_->aulPacketCounts[2] - a2), c.dFin);
        EXPECT_EQ(static_cast<int>(clus_->aulPacketCounts[3] - a3), c.dAck);
        EXPECT_EQ(static_cast<int>(clus_->aulPacketCounts[4] - a4), c.dRst);
    }
    EXPECT_TRUE(Records().empty());
    EXPECT_COUNTERS_MATCH_TABLE();
}

// ---------------------------------------------------------------- failed servers

TEST_F(DispatcherTest, ClientsOfAFailedServerAreReset) {
    EXC_Executor* pe = peTheVXExecutor;
    EXC_Port* pport = Port(80, ResetOnDown);
    EXC_Server* ps = Server(pport, 1);
    EXC_ConnectionRecord* pcr = Establish(80);
    // The weight is changed in the model and no tick is run, so no reset is queued. The resets
    // below are answers to the client's own packets.
    Change(pport, [&] { ps->sWeight = 0; });
    const u32 ulResets = EXC_DbgGet(EXC_DBGW_DISPATCH_RESETS);
    // The second round shows that a client which goes on sending is answered again, with the
    // numbers of its newest packet: the reset acknowledges 1001 the first time and 1002 the
    // second.
    for (u32 k = 1; k <= 2; ++k) {
        const Out o = Tcp(80, ACK | PSH, 1000 + k, 2000);
        EXPECT_EQ(o.rc, EXC_PROCESS_PKT);
        ASSERT_EQ(o.h.iNumOperations, 2);
        EXPECT_EQ(o.h.sprc[0].iMod, EXC_MOD_NONE);
        EXPECT_EQ(o.h.sprc[0].iDst, EXC_DST_DISCARD);
        EXPECT_EQ(o.h.sprc[0].pnpsBufData, o.pnps);
        ExpectReset(o.h.sprc[1], kCluster, 80, kClient, kClientPort, 2000, 1000 + k);
        EXPECT_EQ(pport->ulResetsSent, k);
        EXPECT_EQ(pcr->bResetQueued, 1);
        EXPECT_EQ(o.ps, ps);
    }
    EXPECT_EQ(EXC_DbgGet(EXC_DBGW_DISPATCH_RESETS) - ulResets, 2u);
    // Sending the reset does not end the record. It stays established until the client closes, the
    // server is marked down or the record is otherwise removed.
    EXPECT_EQ(pcr->ucCurrentTCPState, ESTBD);

    // A quiesced server, or no client router: forwarded as before.
    ps->ulQuiesced = 1;
    EXPECT_EQ(Tcp(80, ACK, 1010, 2000).h.sprc[0].iDst, EXC_DST_FORWARD_LAN);
    ps->ulQuiesced = 0;
    pe->ulClientRouterAddr = 0;
    EXPECT_EQ(Tcp(80, ACK, 1011, 2000).h.sprc[0].iDst, EXC_DST_FORWARD_LAN);
    pe->ulClientRouterAddr = kRouter;
    // A standby machine never resets the active machine's clients.
    pe->fsmPri.settings.state = VX_STANDBY;
    // The standby machine does not forward the cluster at all, so the packet is left to the stack
    // before the failed server is looked at.
    ExpectOnly(Tcp(80, ACK, 1012, 2000), EXC_PROCESS_PKT, EXC_MOD_NONE, EXC_DST_COLOCATE);
    // Still the two from the loop: none of the three packets since then was answered with a reset.
    EXPECT_EQ(pport->ulResetsSent, 2u);
    pe->fsmPri.settings.state = VX_ACTIVE;
    // The client's own RST gets no reset: it ends the connection.
    ExpectOnly(Tcp(80, RST, 1013, 2000), EXC_PROCESS_PKT, EXC_MOD_NONE, EXC_DST_FORWARD_LAN);
    EXPECT_EQ(Client(80), nullptr);
    EXPECT_COUNTERS_MATCH_TABLE();
    // A port whose option is 2 resets nothing.
    EXC_Port* pport2 = Port(81, [](u8* r) {
        r[EXC_PSET_F_RESET_ON_DOWN] = 1;
        r[EXC_PSET_RESET_ON_DOWN] = 2;
    });
    EXC_Server* ps2 = Server(pport2, 2);
    Establish(81);
    Change(pport2, [&] { ps2->sWeight = 0; });
    // The server has failed here as well, with a router set and the machine active, so the value
    // of the option alone makes the difference.
    EXPECT_EQ(Tcp(81, ACK, 102, 2).h.sprc[0].iDst, EXC_DST_FORWARD_LAN);
    EXPECT_COUNTERS_MATCH_TABLE();
}

// A SYN reusing the ports of a closing connection ends it and starts anew.
TEST_F(DispatcherTest, SynOnAClosingRecordRestarts) {
    // The first round uses a MAC port with one record, the second a NAT port with a pair. The
    // cluster and the partner's queue are shared, so the counts are taken as differences and the
    // queue is drained before the SYN.
    for (bool bNat : {false, true}) {
        SCOPED_TRACE(bNat);
        const u16 usPort = bNat ? 81 : 80;
        EXC_Port* pport = bNat ? Port(usPort, Nat) : Port(usPort);
        EXC_Server* ps = Server(pport, bNat ? 2 : 1);
        EXC_ConnectionRecord* pcr = Establish(usPort);
        (void)Tcp(usPort, FIN | ACK, 200, 1);
        // The server half needs a FIN of its own; the client's FIN does not close it.
        if (bNat) (void)FromServer(ps, pcr->pcrNAT->ulClusterPort, FIN | ACK, 5, 201);
        ASSERT_EQ(pcr->ucCurrentTCPState, TIMWT);
        (void)Ha();
        const u32 a1 = clus_->aulPacketCounts[1];
        const Out o = Tcp(usPort, SYN, 9000);
        EXPECT_EQ(o.rc, EXC_PROCESS_PKT);
        EXPECT_EQ(clus_->aulPacketCounts[1] - a1, 1u);
        // Both halves of the old pair are completed, which makes two on the NAT port.
        EXPECT_EQ(ps->ulCompleteConnections, bNat ? 2u : 1u);
        // One report is enough for the restart, also for a pair. A client RST on a closed pair
        // gives two.
        EXPECT_EQ(HaKinds(), std::vector<u8>{HA_REC_DELETE_CLOSED});
        EXC_ConnectionRecord* pcrNew = Client(usPort);
        ASSERT_NE(pcrNew, nullptr);
        EXPECT_EQ(pcrNew->ucCurrentTCPState, SNRCV);
        EXPECT_EQ(ps->ulFINishedConnections, 0u);
        // The new pair holds one ephemeral port, so that of the old pair was given back.
        EXPECT_EQ(PortsInUse(), bNat ? 1u : 0u);
        EXPECT_COUNTERS_MATCH_TABLE();
    }
}

// ---------------------------------------------------------------- SYN flood

TEST_F(DispatcherTest, SynFloodGuard) {
    EXC_Port* pport = Port(80, HalfOpenLimit(2));
    EXC_Server* ps = Server(pport, 1);
    auto syn = [&](u32 n) { return Tcp(80, SYN, 1, 0, kClientPort, ClientN(n)); };
    ExpectOnly(syn(1), EXC_PROCESS_PKT, EXC_MOD_NONE, EXC_DST_FORWARD_LAN);
    ExpectOnly(syn(2), EXC_PROCESS_PKT, EXC_MOD_NONE, EXC_DST_FORWARD_LAN);
    // Two are open at a limit of two: the limit itself is still allowed.
    EXPECT_EQ(pport->ulNumHalfOpen, 2u);
    // The message about the guard is looked for in the log below, so tracing has to be on before
    // the next SYN.
    peTheVXExecutor->iDebugLevel = 2;
    tm_->ClearLog();
    // The third goes over the limit: every half-open record goes.
    Out o = syn(3);
    EXPECT_EQ(o.rc, EXC_DISCARD_PKT);
    EXPECT_EQ(o.h.iNumOperations, 0);
    EXPECT_TRUE(Records().empty());
    EXPECT_EQ(pport->bDiscardSYNs, 1);
    EXPECT_EQ(pport->ulNumHalfOpen, 0u);
    EXPECT_EQ(ps->ulActiveConnections, 0u);
    // The two purged connections and the third, whose own record goes with them.
    EXPECT_EQ(ps->ulCompleteConnections, 3u);
    EXPECT_NE(tm_->LogText().find("EXC_CRGetPacketAction: turning bDiscardSYNs ON, on cluster=0x[A0200C0] "
                                  "port=0x[5000]\n"),
              std::string::npos);
    EXPECT_COUNTERS_MATCH_TABLE();

    // While it is on, every second SYN goes with its record.
    const int kForwarded[] = {1, 0, 1, 0};
    for (u32 i = 0; i < 4; ++i) {
        // Clients 10 to 13: numbers 10 and 12 go through, 11 and 13 are dropped and leave no
        // record.
        o = syn(10 + i);
        EXPECT_EQ(o.rc, kForwarded[i] ? EXC_PROCESS_PKT : EXC_DISCARD_PKT) << i;
        EXPECT_EQ(Client(80, kClientPort, ClientN(10 + i)) != nullptr, kForwarded[i] == 1) << i;
    }
    EXPECT_EQ(pport->ulSYNsDiscarded, 2u);
    // The two that went through bring the port back to its limit, not over it.
    EXPECT_EQ(pport->ulNumHalfOpen, 2u);
    EXPECT_COUNTERS_MATCH_TABLE();
    // Complete those two; then, 60 s on, nothing changes yet; past that the
    // first SYN turns the guard off.
    (void)Tcp(80, ACK, 2, 1, kClientPort, ClientN(10));
    (void)Tcp(80, ACK, 2, 1, kClientPort, ClientN(12));
    EXPECT_EQ(pport->ulNumHalfOpen, 0u);
    clock_.AdvanceSeconds(60);
    (void)syn(20);  // forwarded (drop flag was clear)
    // This is the third discarded SYN, after clients 11 and 13. The one that turned the guard on
    // was not counted, so the message below speaks of three.
    o = syn(21);
    EXPECT_EQ(o.rc, EXC_DISCARD_PKT);
    clock_.AdvanceSeconds(1);
    tm_->ClearLog();
    // Now 61 seconds after the guard turned on. Client 22 would be let through by the alternation
    // as well, so the guard's flag and the log are what prove the change.
    o = syn(22);
    EXPECT_EQ(o.rc, EXC_PROCESS_PKT);
    EXPECT_EQ(pport->bDiscardSYNs, 0);
    // The count goes back to 0 with the guard, so the next time starts afresh; the log line holds
    // the old figure.
    EXPECT_EQ(pport->ulSYNsDiscarded, 0u);
    EXPECT_NE(tm_->LogText().find("EXC_CRGetPacketAction: turning bDiscardSYNs off, 3 SYNs discarded on "
                                  "cluster=0x[A0200C0], port=0x[5000]\n"),
              std::string::npos);
    EXPECT_COUNTERS_MATCH_TABLE();
}

// ---------------------------------------------------------------- faults

// Half-open counts come back on every way out of the half-open states.
TEST_F(DispatcherTest, HalfOpenCountsAlwaysComeBack) {
    enum Way { kSynFin, kServerRst, kMarkDown, kRestartOnFailed };
    for (Way w : {kSynFin, kServerRst, kMarkDown, kRestartOnFailed}) {
        SCOPED_TRACE(static_cast<int>(w));
        const u16 usPort = static_cast<u16>(80 + w);
        EXC_Port* pport = w == kServerRst ? Port(usPort, Nat) : Port(usPort);
        // With a limit of two, and two SYNs sent in each of the four ways, counts that were not
        // given back would make the SYN at the end go over the limit and be discarded.
        SetPort(pport, HalfOpenLimit(2));
        EXC_Server* ps = Server(pport, 1 + w);
        switch (w) {
            case kSynFin:
                (void)Tcp(usPort, SYN | FIN, 1, 0, 1);
                (void)Tcp(usPort, SYN | FIN, 1, 0, 2);
                break;
            case kServerRst:
                // The server refuses the connection: its RST ends the pair while the client half
                // still waits in SNRCV. The ephemeral port is read from the pair before that
                // packet removes it.
                for (u16 cp : {1, 2}) {
                    (void)Tcp(usPort, SYN, 1, 0, cp);
                    (void)FromServer(ps, Client(usPort, cp)->pcrNAT->ulClusterPort, RST | ACK, 0, 2);
                }
                break;
            case kMarkDown:
                (void)Tcp(usPort, SYN, 1, 0, 1);
                (void)Tcp(usPort, SYN, 1, 0, 2);
                {
                    EXC_LockGuard g(peTheVXExecutor->lockExecutor);
                    // Marking the server down removes its half-open records. It is marked up again
                    // so that the closing SYN of this round finds a server.
                    EXC_PMarkServerDown(pport, ps);
                    EXC_PMarkServerUp(pport, ps);
                }
                break;
            case kRestartOnFailed: {
                EXC_Server* psOther = Server(pport, 9);
                (void)Tcp(usPort, SYN, 1, 0, 1);
                EXC_ConnectionRecord* pcr = Client(usPort, 1);
                // Which of the two servers is chosen is not assumed; the record tells, and that
                // one is made to fail.
                EXC_Server* psFailed = pcr->pserver;
                EXC_Server* psGood = psFailed == ps ? psOther : ps;
                Change(pport, [&] { psFailed->sWeight = 0; });
                (void)Tcp(usPort, SYN, 1, 0, 1);
                ASSERT_NE(Client(usPort, 1), nullptr);
                // The second SYN came from the same client port. It ended the half-open record on
                // the failed server and started one on the other, so the first count has to come
                // back for the port to end at 0 after the ACK.
                EXPECT_EQ(Client(usPort, 1)->pserver, psGood);
                (void)Tcp(usPort, ACK, 2, 1, 1);
                break;
            }
        }
        EXPECT_EQ(pport->ulNumHalfOpen, 0u);
        EXPECT_EQ(pport->bDiscardSYNs, 0);
        EXPECT_COUNTERS_MATCH_TABLE();
        // Client port 3 has not been used on this port in any of the ways, so this is a plain new
        // connection, and it must pass the guard.
        ExpectOnly(Tcp(usPort, SYN, 1, 0, 3), EXC_PROCESS_PKT,
                   pport->sMethod == EXC_METHOD_NAT ? EXC_MOD_NAT : EXC_MOD_NONE, EXC_DST_FORWARD_LAN);
    }
}

// The guard's drops on a NAT port take the server halves with them.
TEST_F(DispatcherTest, GuardLeavesNoOrphanedServerHalf) {
    EXC_Port* pport = Port(80, Nat);
    SetPort(pport, HalfOpenLimit(2));
    Server(pport, 1);
    // The third SYN goes over the limit and turns the guard on, so the ones after it meet both the
    // purge's results and the guard's drops.
    for (u32 n = 1; n <= 13; ++n) (void)Tcp(80, SYN, 1, 0, kClientPort, ClientN(n));
    EXPECT_GT(pport->ulSYNsDiscarded, 0u);
    u32 ulPairs = 0;
    for (EXC_ConnectionRecord* pcr : Records()) {
        if (!EXC_CRIsServerSide(pcr)) continue;
        ++ulPairs;
        // A server half must still have its client half, and the two must point at each other. A
        // drop that removed the client half alone would leave a server half that fails here.
        ASSERT_NE(pcr->pcrNAT, nullptr);
        EXPECT_EQ(pcr->pcrNAT->pcrNAT, pcr);
    }
    EXPECT_EQ(PortsInUse(), ulPairs);
    // Together with the port check: there is no client half without a server half and no port held
    // without a pair.
    EXPECT_EQ(Records().size(), 2 * ulPairs);
    EXPECT_COUNTERS_MATCH_TABLE();
}

// The client's affinity record loses exactly one count per connection.
TEST_F(DispatcherTest, AffinityReleasedOncePerConnection) {
    EXC_Port* pport = Port(80, Sticky(600));
    Server(pport, 1);
    (void)Tcp(80, SYN, 1, 0, 1);
    (void)Tcp(80, SYN, 1, 0, 2);
    ASSERT_NE(Affinity(pport), nullptr);
    // Both connections come from the same client address, so they share one affinity record that
    // counts them.
    EXPECT_EQ(Affinity(pport)->num, 2u);
    EXPECT_EQ(Client(80, 1)->tcpflgmsk, EXC_CRF_AFFINITY);
    (void)Tcp(80, ACK, 2, 1, 1);
    (void)Tcp(80, FIN, 3, 1, 1);
    // The count is given back when the connection starts to close, not when its record goes.
    EXPECT_EQ(Affinity(pport)->num, 1u);
    (void)Tcp(80, ACK, 4, 2, 1);
    EXPECT_EQ(Client(80, 1), nullptr);
    // The last ACK removes the record but must not take a second count, which would belong to the
    // other connection.
    EXPECT_EQ(Affinity(pport)->num, 1u);
    // TIMWT then RST: one count too.
    (void)Tcp(80, ACK, 2, 1, 2);
    (void)Tcp(80, FIN | ACK, 3, 1, 2);
    (void)Tcp(80, RST, 4, 2, 2);
    // The second connection gave its count back on the FIN, and the RST that removed the record
    // took no more, so the client ends at 0.
    EXPECT_EQ(Affinity(pport)->num, 0u);
    EXPECT_COUNTERS_MATCH_TABLE();
}

TEST_F(DispatcherTest, FailedStartsGiveTheAffinityBack) {
    enum Way { kServerRstToSyn, kGuardDrop, kNoEphemeralPort, kNoRecordElement };
    for (Way w : {kServerRstToSyn, kGuardDrop, kNoEphemeralPort, kNoRecordElement}) {
        SCOPED_TRACE(static_cast<int>(w));
        const u16 usPort = static_cast<u16>(80 + w);
        EXC_Port* pport = Port(usPort, Nat);
        SetPort(pport, Sticky(600));
        SetPort(pport, HalfOpenLimit(2));
        EXC_Server* ps = Server(pport, 1 + w);
        // Clients 50 to 53, one for each way, so the affinity record read at the end belongs to
        // this round's failed start alone.
        const u32 kVictim = ClientN(50 + w);
        switch (w) {
            case kServerRstToSyn:
                (void)Tcp(usPort, SYN, 1, 0, 1, kVictim);
                EXPECT_EQ(Affinity(pport, kVictim)->num, 1u);
                (void)FromServer(ps, Client(usPort, 1, kVictim)->pcrNAT->ulClusterPort, RST | ACK, 0, 2);
                break;
            case kGuardDrop:
                (void)Tcp(usPort, SYN, 1, 0, 1, ClientN(1));
                (void)Tcp(usPort, SYN, 1, 0, 1, ClientN(2));
                (void)Tcp(usPort, SYN, 1, 0, 1, ClientN(3));  // guard on, purge
                (void)Tcp(usPort, SYN, 1, 0, 1, ClientN(4));  // forwarded
                // The guard let client 4 through, so it is the next SYN's turn to be dropped. The
                // victim had already been given a server by then, and its affinity count has to be
                // undone.
                EXPECT_EQ(Tcp(usPort, SYN, 1, 0, 1, kVictim).rc, EXC_DISCARD_PKT);
                // Clients 1 and 2 were purged and client 3 set off the purge; none of them has a
                // connection left, while client 4 keeps its own.
                for (u32 n = 1; n <= 3; ++n) EXPECT_EQ(Affinity(pport, ClientN(n))->num, 0u);
                EXPECT_EQ(Affinity(pport, ClientN(4))->num, 1u);
                break;
            case kNoEphemeralPort: {
                EXC_ReturnAddressRecord* prar = nullptr;
                ASSERT_EQ(EXC_RATSelectRecord(pratTheVXReturnAddressTable, kReturn, &prar), 0);
                // The whole table is copied, marked full and put back later. Without that the next
                // round would find no port either, and the check after the loop would count the
                // marked ports.
                const EXC_EphemeralPortTable saved = prar->ept;
                for (u32 p = EXC_EPT_FIRST_PORT; p <= EXC_EPT_LAST_PORT; ++p)
                    (void)EXC_EPTMarkPort(&prar->ept, static_cast<u16>(p));
                const u32 ulNoPort = EXC_DbgGet(EXC_DBGW_NAT_NO_PORT);
                EXPECT_EQ(Tcp(usPort, SYN, 1, 0, 1, kVictim).rc, EXC_DISCARD_PKT);
                EXPECT_EQ(EXC_DbgGet(EXC_DBGW_NAT_NO_PORT) - ulNoPort, 1u);
                prar->ept = saved;
                break;
            }
            case kNoRecordElement: {
                // With no free element, not even the client half can be inserted. The pool is
                // refilled in this round, so the last round leaves nothing held.
                ExhaustRecords();
                const u64 ullFailed = peTheVXExecutor->ullInsertFailed;
                const u32 ulDbg = EXC_DbgGet(EXC_DBGW_INSERT_FAILED);
                EXPECT_EQ(Tcp(usPort, SYN, 1, 0, 1, kVictim).rc, EXC_DISCARD_PKT);
                EXPECT_EQ(peTheVXExecutor->ullInsertFailed - ullFailed, 1u);
                EXPECT_EQ(EXC_DbgGet(EXC_DBGW_INSERT_FAILED) - ulDbg, 1u);
                ReleaseRecords();
                break;
            }
        }
        EXC_AffinityRecord* par = Affinity(pport, kVictim);
        ASSERT_NE(par, nullptr);
        // The record stays although the start failed, with no connection on it, and ages from now.
        // A count left behind would hold the client to the server with no connection to release
        // it.
        EXPECT_EQ(par->num, 0u);
        EXPECT_EQ(par->age, getVxTime());
        EXPECT_EQ(Client(usPort, 1, kVictim), nullptr);
        EXPECT_COUNTERS_MATCH_TABLE();
    }
    // Checked over the four rounds together, since their servers share one return address: each
    // port in use belongs to a server half.
    EXPECT_EQ(PortsInUse(), ServerHalves());
}

// An operator record refreshed while in use keeps one server half.
TEST_F(DispatcherTest, OperatorRecordRefreshedInUseKeepsOneServerHalf) {
    EXC_Port* pport = Port(80, Nat);
    EXC_Server* ps = Server(pport, 1);
    EXC_ConnectionRecord* pcr = nullptr;
    // The record is put into the table by hand, with its server and the idle flag, so the first
    // SYN meets a record that exists already and has its server fixed.
    ASSERT_EQ(EXC_CTINSERTRECORD(kCluster, kClient, EXC_htons(80), EXC_htons(kClientPort), pcr), 0);
    pcr->pserver = ps;
    pcr->tcpflgmsk = EXC_CRF_IDLE_OPERATOR;

    // An idle operator record answers nothing but a SYN.
    const u32 a5 = clus_->aulPacketCounts[5], a3 = clus_->aulPacketCounts[3];
    EXPECT_EQ(Tcp(80, ACK, 1, 1).rc, EXC_DISCARD_PKT);
    EXPECT_EQ(clus_->aulPacketCounts[5] - a5, 1u);
    EXPECT_EQ(clus_->aulPacketCounts[3] - a3, 1u);

    ExpectOnly(Tcp(80, SYN, 1), EXC_PROCESS_PKT, EXC_MOD_NAT, EXC_DST_FORWARD_LAN);
    // The SYN turns the idle record into one in use. The server half carries the same mark, so
    // both are kept out of the counters.
    EXPECT_EQ(pcr->tcpflgmsk, EXC_CRF_ADVISOR);
    ASSERT_NE(pcr->pcrNAT, nullptr);
    EXPECT_EQ(pcr->pcrNAT->tcpflgmsk, EXC_CRF_SERVER_SIDE | EXC_CRF_ADVISOR);
    EXPECT_EQ(pcr->pcrNAT->ucCurrentTCPState, CLOSD);
    const u16 usFirst = pcr->pcrNAT->ulClusterPort;
    // Operator records move no counter.
    EXPECT_EQ(ps->ulActiveConnections + ps->ulTotalConnections, 0u);

    // The refresh leaves the link to the half in use.
    pcr->tcpflgmsk = EXC_CRF_IDLE_OPERATOR;
    ExpectOnly(Tcp(80, SYN, 1), EXC_PROCESS_PKT, EXC_MOD_NAT, EXC_DST_FORWARD_LAN);
    // The second SYN has to replace the server half it still finds linked. If the new one were
    // only added, there would be two server halves and two ports in use, with the old one out of
    // reach of the client half.
    EXPECT_EQ(ServerHalves(), 1u);
    EXPECT_EQ(PortsInUse(), 1u);
    EXC_ReturnAddressRecord* prar = nullptr;
    ASSERT_EQ(EXC_RATSelectRecord(pratTheVXReturnAddressTable, kReturn, &prar), 0);
    // The first half's port is free again and the link leads to a half with another port.
    EXPECT_EQ(EXC_EPTQueryPort(&prar->ept, usFirst), 0);
    EXPECT_NE(pcr->pcrNAT->ulClusterPort, usFirst);
    EXPECT_EQ(pcr->pcrNAT->pcrNAT, pcr);
    EXPECT_COUNTERS_MATCH_TABLE();
}

// Operator records: no counter moves when the guard turns on, and the
// purge leaves them.
TEST_F(DispatcherTest, GuardLeavesOperatorRecords) {
    EXC_Port* pport = Port(80, HalfOpenLimit(1));
    EXC_Server* ps = Server(pport, 1);
    EXC_ConnectionRecord* pcrIdle = nullptr;
    ASSERT_EQ(EXC_CTINSERTRECORD(kCluster, ClientN(77), EXC_htons(80), EXC_htons(9), pcrIdle), 0);
    pcrIdle->pserver = ps;
    pcrIdle->tcpflgmsk = EXC_CRF_IDLE_OPERATOR;
    // The one difference between the two records is this state; neither is in use when the SYNs
    // begin.
    pcrIdle->ucCurrentTCPState = LISTN;
    EXC_ConnectionRecord* pcrOp = nullptr;
    ASSERT_EQ(EXC_CTINSERTRECORD(kCluster, ClientN(78), EXC_htons(80), EXC_htons(9), pcrOp), 0);
    pcrOp->pserver = ps;
    pcrOp->tcpflgmsk = EXC_CRF_IDLE_OPERATOR;

    (void)Tcp(80, SYN, 1, 0, 1);  // one half-open: at the limit
    // The operator's SYN goes over: the guard turns on, its record stays.
    EXPECT_EQ(Tcp(80, SYN, 1, 0, 9, ClientN(78)).rc, EXC_DISCARD_PKT);
    EXPECT_EQ(pport->bDiscardSYNs, 1);
    EXPECT_EQ(Find(kCluster, ClientN(77), EXC_htons(80), EXC_htons(9)), pcrIdle);
    EXPECT_EQ(Find(kCluster, ClientN(78), EXC_htons(80), EXC_htons(9)), pcrOp);
    EXPECT_EQ(pcrIdle->tcpflgmsk, EXC_CRF_IDLE_OPERATOR);
    // The plain half-open connection was purged, while the two operator records above were found
    // again as the same elements.
    EXPECT_EQ(Client(80, 1), nullptr);
    EXPECT_EQ(ps->ulActiveConnections, 0u);
    // The plain client's connection is the one that was counted; the operator's SYN added nothing,
    // neither when it started nor when the guard refused it.
    EXPECT_EQ(ps->ulTotalConnections, 1u);
    // The active operator record keeps its half-open count until it ends.
    EXPECT_EQ(pport->ulNumHalfOpen, 1u);
    EXPECT_COUNTERS_MATCH_TABLE();
    (void)Tcp(80, RST, 2, 0, 9, ClientN(78));
    EXPECT_EQ(pport->ulNumHalfOpen, 0u);
    // The RST turns the record back to idle instead of removing it, so the operator can use it
    // again, and its half-open count comes back with that.
    EXPECT_EQ(pcrOp->tcpflgmsk, EXC_CRF_IDLE_OPERATOR);
    EXPECT_COUNTERS_MATCH_TABLE();
}

// A mark-down takes an operator record and a connection of the server, and
// moves the counters by the connection alone.
TEST_F(DispatcherTest, MarkDownCountsOnlyConnections) {
    EXC_Port* pport = Port(80);
    EXC_Server* ps = Server(pport, 1);
    EXC_ConnectionRecord* pcrOp = nullptr;
    ASSERT_EQ(EXC_CTINSERTRECORD(kCluster, ClientN(78), EXC_htons(80), EXC_htons(9), pcrOp), 0);
    pcrOp->pserver = ps;
    pcrOp->tcpflgmsk = EXC_CRF_IDLE_OPERATOR;
    (void)Tcp(80, SYN, 1, 0, 9, ClientN(78));
    (void)Tcp(80, ACK, 2, 1, 9, ClientN(78));
    EXC_ConnectionRecord* pcr = Establish(80);
    ASSERT_NE(pcr, nullptr);
    // The operator record reached the same state as the client's connection, so the state alone
    // does not tell whether a record was counted; its flags do.
    EXPECT_EQ(pcrOp->ucCurrentTCPState, ESTBD);
    EXPECT_EQ(ps->ulActiveConnections, 1u);
    {
        EXC_LockGuard g(peTheVXExecutor->lockExecutor);
        EXC_PMarkServerDown(pport, ps);
    }
    EXPECT_TRUE(Records().empty());
    EXPECT_EQ(ps->ulActiveConnections, 0u);
    EXPECT_EQ(pport->ulActiveConnections, 0u);
    // Two records were removed and one was counted. Releasing both would have taken the active
    // count, which stood at 1, below zero.
    EXPECT_EQ(ps->ulCompleteConnections, 1u);
    EXPECT_COUNTERS_MATCH_TABLE();
}

// A port whose every server has failed still hands out a server to a SYN,
// and the reset option then answers the SYN with a RST before the
// connection is counted: the record it made stays behind uncounted. When
// the server is then marked down, that record takes nothing from the
// counts of connections that were counted, on this port or elsewhere.
TEST_F(DispatcherTest, MarkDownReleasesOnlyCountedRecords) {
    EXC_Executor* pe = peTheVXExecutor;
    EXC_Port* pport = Port(80, ResetOnDown);
    EXC_Server* ps = Server(pport, 1);
    EXC_Port* pportOther = Port(81);
    EXC_Server* psOther = Server(pportOther, 2);

    EXPECT_EQ(Tcp(80, SYN, 100, 0, 1).rc, EXC_PROCESS_PKT);
    EXPECT_EQ(Tcp(80, ACK, 101, 1, 1).rc, EXC_PROCESS_PKT);
    // A connection elsewhere that is closing.
    EXPECT_EQ(Tcp(81, SYN, 100, 0, 1).rc, EXC_PROCESS_PKT);
    EXPECT_EQ(Tcp(81, ACK, 101, 1, 1).rc, EXC_PROCESS_PKT);
    EXPECT_EQ(Tcp(81, FIN | ACK, 102, 1, 1).rc, EXC_PROCESS_PKT);
    // With one closing connection elsewhere the machine's count is above 0, so a release wrongly
    // taken from it by the mark-down would show as 0.
    ASSERT_EQ(pe->ullFinConnections.load(), 1u);

    Change(pport, [&] { ps->sWeight = 0; });
    const Out o = Tcp(80, SYN, 500, 0, 2);
    EXPECT_EQ(o.rc, EXC_PROCESS_PKT);
    ASSERT_EQ(o.h.iNumOperations, 2);
    EXPECT_EQ(o.h.sprc[0].iDst, EXC_DST_DISCARD);
    EXPECT_EQ(o.h.sprc[1].iMod, EXC_MOD_SENDRST);
    EXC_ConnectionRecord* pcrLeft = Client(80, 2);
    ASSERT_NE(pcrLeft, nullptr);
    // The reset was sent before the state moved on, so the record still stands in LISTN. That
    // state tells the mark-down that nothing was counted for it.
    EXPECT_EQ(pcrLeft->ucCurrentTCPState, LISTN);
    EXPECT_EQ(ps->ulTotalConnections, 1u);
    EXPECT_COUNTERS_MATCH_TABLE();

    {
        EXC_LockGuard g(pe->lockExecutor);
        EXPECT_EQ(EXC_PMarkServerDown(pport, ps), 0);
    }
    EXPECT_EQ(Client(80, 1), nullptr);
    EXPECT_EQ(Client(80, 2), nullptr);
    // One connection was counted, one completes.
    EXPECT_EQ(ps->ulCompleteConnections, 1u);
    EXPECT_EQ(pe->ullFinConnections.load(), 1u);
    EXPECT_EQ(psOther->ulFINishedConnections, 1u);
    EXPECT_COUNTERS_MATCH_TABLE();
}

// A server's packet on a half whose client half is gone goes nowhere.
TEST_F(DispatcherTest, OrphanedServerHalfDropsTheServersPackets) {
    EXC_Port* pport = Port(80, Nat);
    EXC_Server* ps = Server(pport, 1);
    EXC_ConnectionRecord* pcr = Establish(80);
    // Read before the delete, since the client half is the way to the pair.
    const u16 usEph = pcr->pcrNAT->ulClusterPort;
    {
        // Locks are taken in the order executor, then table, and released at the end of the block,
        // because the dispatch that follows takes the executor lock.
        EXC_LockGuard ge(peTheVXExecutor->lockExecutor);
        EXC_LockGuard gt(peTheVXExecutor->lockConnectionTable);
        // Removes the client half alone and leaves the server half in the table, so the server's
        // packet still finds a record but no client to send to.
        EXC_CTDeleteRecord(pctTheVXConnectionTable, pcr);
    }
    const Out o = FromServer(ps, usEph, ACK | PSH, 10, 20);
    EXPECT_EQ(o.rc, EXC_DISCARD_PKT);
    EXPECT_EQ(o.h.iNumOperations, 0);
}

// A restart for a failed server releases by the record's state.
TEST_F(DispatcherTest, RestartOnAFailedServerReleasesByState) {
    EXC_Executor* pe = peTheVXExecutor;
    EXC_Port* pport = Port(80);
    EXC_Server* ps = Server(pport, 1);
    Establish(80, 1);
    Establish(80, 2);
    (void)Tcp(80, FIN | ACK, 200, 1, 1);
    ASSERT_EQ(Client(80, 1)->ucCurrentTCPState, TIMWT);
    // Added after both connections were made, so these are known to be on the first server.
    EXC_Server* psOther = Server(pport, 2);
    Change(pport, [&] { ps->sWeight = 0; });
    (void)Ha();
    const u32 a0 = clus_->aulPacketCounts[0], a7 = clus_->aulPacketCounts[7];
    EXPECT_EQ(Tcp(80, SYN, 5000, 0, 1).rc, EXC_PROCESS_PKT);
    EXPECT_EQ(clus_->aulPacketCounts[0] - a0, 1u);
    EXPECT_EQ(clus_->aulPacketCounts[7] - a7, 1u);
    // The record was in TIMWT, so it gives back a finished count. Client port 2 is still
    // established on the failed server, which is why the active count stays at 1 and is not
    // touched by this restart.
    EXPECT_EQ(ps->ulFINishedConnections, 0u);
    EXPECT_EQ(pe->ullFinConnections.load(), 0u);
    EXPECT_EQ(ps->ulActiveConnections, 1u);
    EXPECT_EQ(ps->ulCompleteConnections, 1u);
    EXPECT_EQ(Client(80, 1)->pserver, psOther);
    EXPECT_EQ(HaKinds(), std::vector<u8>{HA_REC_DELETE_CLOSED});
    EXPECT_COUNTERS_MATCH_TABLE();
}

// A server's SYN to the return address never restarts its pair as a client.
TEST_F(DispatcherTest, ServerHalvesAreNeverRestarted) {
    EXC_Port* pport = Port(80, Nat);
    EXC_Server* ps = Server(pport, 1);
    EXC_ConnectionRecord* pcr = Establish(80);
    EXC_ConnectionRecord* pcrS = pcr->pcrNAT;
    const u16 usEph = pcrS->ulClusterPort;
    (void)Tcp(80, FIN | ACK, 200, 1);
    (void)FromServer(ps, usEph, FIN | ACK, 5, 201);
    ASSERT_EQ(pcrS->ucCurrentTCPState, TIMWT);
    // A SYN restarts a client's record for two reasons: the connection is closing, or its server
    // has failed. The first round has the closing pair alone, the second adds the failed server,
    // and a server half must withstand both.
    for (i16 sWeight : {10, 0}) {
        Change(pport, [&] { ps->sWeight = sWeight; });
        const Out o = FromServer(ps, usEph, SYN, 77);
        ExpectOnly(o, EXC_PROCESS_PKT, EXC_MOD_NAT, EXC_DST_FORWARD_LAN);
        const std::vector<EXC_ConnectionRecord*> all = Records();
        ASSERT_EQ(all.size(), 2u);
        for (EXC_ConnectionRecord* p : all) {
            // A restart would have treated the return address as a cluster and left a record under
            // it without the server-side mark.
            if (p->ulClusterAddr == kReturn) {
                EXPECT_TRUE(EXC_CRIsServerSide(p));
            }
        }
        EXPECT_EQ(pcr->pcrNAT, pcrS);
        EXPECT_EQ(PortsInUse(), 1u);
    }
    EXPECT_COUNTERS_MATCH_TABLE();
}

// ---------------------------------------------------------------- traces

TEST_F(DispatcherTest, TracesAtLevelFiveAndNine) {
    EXC_Port* pport = Port(80);
    Server(pport, 1);
    // The traces below belong to different levels, so the highest one used here is set before the
    // SYN.
    peTheVXExecutor->iDebugLevel = 9;
    tm_->ClearLog();
    (void)Tcp(80, SYN, 1);
    const std::string log = tm_->LogText();
    // The two states in a bracket are the previous and the current one. The SYN moves LISTN from
    // the second place to the first and puts SNRCV behind it. The dashes stand for the other half,
    // which a connection on a MAC port does not have.
    for (const char* s : {"ehp---before action state of CR: [C,CLOSD,LISTN]<->[-,-----,-----]\n",
                          "ehp---after action state of CR: [C,LISTN,SNRCV]<->[-,-----,-----]\n",
                          "Tob:EXC_EHandlePacket(): EXC_FORWARD_CONN called GetPacketAction returning iRC=-64\n",
                          "HS RST DEBUG testing for reset\n", "regular TOSERVER\n", " Seq : 0\n"}) {
        EXPECT_NE(log.find(s), std::string::npos) << s;
    }
    // Nothing at level 0.
    peTheVXExecutor->iDebugLevel = 0;
    tm_->ClearLog();
    (void)Tcp(80, ACK, 2, 1);
    EXPECT_EQ(tm_->LogText(), "");
}

}  // namespace
