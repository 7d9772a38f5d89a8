// A machine with a cluster, ready to dispatch packets built from bytes, and
// the probes the engine's scenario tests share.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>
#include <vector>

#include "../../engine/EXC_ConnectionRecord.h"
#include "../../engine/EXC_ConnectionTable.h"
#include "../../engine/EXC_Dispatcher.h"
#include "../../engine/EXC_Housekeeping.h"
#include "../../include/EXC_Bytes.h"
#include "../../include/EXC_HaRecord.h"
#include "../../model/EXC_AffinityTable.h"
#include "../../model/EXC_Port.h"
#include "../../model/EXC_PortWeights.h"
#include "../../model/EXC_ReturnAddressTable.h"
#include "../../model/EXC_Server.h"
#include "../../platform/kernel/skbuff.h"
#include "../../platform/kernel/time.h"
#include "../../runtime/EXC_IPDataPacket.h"
#include "../../runtime/EXC_MemoryPool.h"
#include "../../runtime/EXC_qm_queue.h"
#include "../support/EXC_CounterAudit.h"
#include "../support/EXC_MachineTest.h"
#include "../support/lib/EXC_ModelBuilder.h"
#include "../support/lib/EXC_PacketBuilder.h"

namespace disp {

// Addresses are built with EXC_IpAddr and handed on as they are, while ports are kept in host
// order and converted where a record or an operation is compared.
constexpr u32 kCluster = EXC_IpAddr(192, 0, 2, 10);
constexpr u32 kClient = EXC_IpAddr(198, 51, 100, 20);
constexpr u32 kRouter = EXC_IpAddr(203, 0, 113, 1);
constexpr u32 kReturn = EXC_IpAddr(10, 0, 0, 200);
constexpr u16 kClientPort = 40000;  // host order
constexpr u8 kRouterMac[6] = {0x02, 0xAA, 0, 0, 0, 0x01};

// TCP flags as the scenarios spell them.
constexpr u8 SYN = EXC_TCP_SYN;
constexpr u8 ACK = EXC_TCP_ACK;
constexpr u8 FIN = EXC_TCP_FIN;
constexpr u8 RST = EXC_TCP_RST;
constexpr u8 PSH = EXC_TCP_PSH;

// What one dispatch gave back. The operations in h are held by value, so a test can read them
// after the packet, the connection or the server has gone.
struct Out {
    int rc = 0;
    HPRC h{};
    EXC_Cluster* pclus = nullptr;
    EXC_Server* ps = nullptr;
    sk_buff* pnps = nullptr;  // the packet's buffer, freed already: compare only
};

using HaRec = std::array<u8, HA_DB_RECORD_SIZE>;

// Base of the dispatch scenarios. A test builds ports and servers with Port and Server, sends
// packets with Tcp, Udp or FromServer, then reads records, queue and counters. Helpers that need a
// lock take it themselves, so a test must not hold that lock when it calls them.
class DispatchTest : public EXC_MachineTest {
protected:
    void SetUp() override {
        EXC_MachineTest::SetUp();
        // The builder is made after the base class has set up the machine, so it is held as an
        // optional.
        mb_.emplace();
        EXC_Executor* pe = peTheVXExecutor;
        // In this state clusters are forwarded here and new connections are reported to the
        // partner; tests that need another state change the fields later.
        pe->fsmPri.mode = HA_MODE_SINGLE;
        pe->fsmPri.settings.state = VX_ACTIVE;
        pe->fsmPri.settings.substate = VX_SYNCHRONIZED;
        pe->fsmPri.ha_qh = f_createQ("haqueue", 0, 12, 0);
        // Resets to clients go by way of this router. With a zero address here no reset is made.
        pe->ulClientRouterAddr = kRouter;
        for (int i = 0; i < 6; ++i) pe->ucClientRouterMac[i] = kRouterMac[i];
        clus_ = mb_->Cluster(kCluster, 1);
    }

    EXC_Port* Port(u16 usPortHost, const std::function<void(u8*)>& fSettings = {}) {
        EXC_Port* pport = mb_->Port(clus_, usPortHost);
        if (fSettings) SetPort(pport, fSettings);
        return pport;
    }
    // The record starts as zeros and a setter marks the fields it fills in their EXC_PSET_F_
    // bytes, so an update leaves the other settings as they were. Settings can be stacked: Nat,
    // then Sticky(600), then HalfOpenLimit(2) gives a port with all three.
    void SetPort(EXC_Port* pport, const std::function<void(u8*)>& f) {
        u8 rec[EXC_PSET_SIZE] = {};
        f(rec);
        EXC_LockGuard g(peTheVXExecutor->lockExecutor);
        EXPECT_EQ(EXC_PUpdatePort(pport, rec), 0);
    }
    static void Nat(u8* r) {
        r[EXC_PSET_F_METHOD] = 1;
        EXC_St16(r, EXC_PSET_METHOD, EXC_PORT_CODE_NAT);
    }
    static void Kcbr(u8* r) {
        r[EXC_PSET_F_METHOD] = 1;
        EXC_St16(r, EXC_PSET_METHOD, EXC_PORT_CODE_KCBR);
    }
    static std::function<void(u8*)> Sticky(u32 ulSeconds) {
        return [ulSeconds](u8* r) {
            r[EXC_PSET_F_STICKY_TIME] = 1;
            EXC_St32(r, EXC_PSET_STICKY_TIME, ulSeconds);
        };
    }
    static std::function<void(u8*)> HalfOpenLimit(u32 n) {
        return [n](u8* r) {
            r[EXC_PSET_F_MAX_HALF_OPEN] = 1;
            EXC_St32(r, EXC_PSET_MAX_HALF_OPEN, n);
        };
    }
    static void ResetOnDown(u8* r) {
        r[EXC_PSET_F_RESET_ON_DOWN] = 1;
        r[EXC_PSET_RESET_ON_DOWN] = 1;
    }
    static std::function<void(u8*)> Protocols(u8 ucBits) {
        return [ucBits](u8* r) {
            r[EXC_PSET_F_TYPE] = 1;
            r[EXC_PSET_TYPE] = ucBits;
        };
    }

    // A server at 10.0.1.<key>; on NAT ports it gets the return address.
    EXC_Server* Server(EXC_Port* pport, u32 ulKey, u32 ulAddr = 0) {
        if (ulAddr == 0) ulAddr = EXC_IpAddr(10, 0, 1, static_cast<u8>(ulKey));
        EXC_Server* ps = mb_->Server(pport, ulKey, ulAddr);
        // The port's method is read now, so it has to be set before the server is added.
        if (pport->sMethod == EXC_METHOD_NAT) {
            u8 rec[EXC_SSET_SIZE] = {};
            rec[EXC_SSET_F_RETURN_ADDRESS] = 1;
            EXC_St32(rec, EXC_SSET_RETURN_ADDRESS, kReturn);
            EXC_LockGuard g(peTheVXExecutor->lockExecutor);
            EXPECT_EQ(EXC_SUpdateServer(ps, rec), 0);
        }
        return ps;
    }
    // The server's weight as the server settings set it; 0 asks the next
    // tick for a reset scan.
    void Weight(EXC_Server* ps, i16 sWeight) {
        u8 rec[EXC_SSET_SIZE] = {};
        rec[EXC_SSET_F_WEIGHT] = 1;
        EXC_St16(rec, EXC_SSET_WEIGHT, static_cast<u16>(sWeight));
        EXC_LockGuard g(peTheVXExecutor->lockExecutor);
        EXPECT_EQ(EXC_SUpdateServer(ps, rec), 0);
    }
    // n ticks, half a second apart, as the module's timer runs them.
    void Ticks(int n) {
        for (int i = 0; i < n; ++i) {
            clock_.Advance(HZ / 2);
            EXC_slow_timeout();
        }
    }
    // Changes model fields the way the settings do, figures recomputed.
    template <typename F>
    void Change(EXC_Port* pport, F&& f) {
        // f runs under the executor lock, so it must not dispatch a packet or call Weight or
        // SetPort, which take the same lock. The weight figures are recomputed before the lock is
        // let go.
        EXC_LockGuard g(peTheVXExecutor->lockExecutor);
        f();
        EXC_PSetMaxWeight(pport);
    }

    Out Send(const EXC_Packet& pkt, u8 ucProtocol, u8 bGre = 0) {
        const std::vector<u8> bytes = pkt.Build();
        sk_buff* skb = ToSkb(bytes);
        Out o;
        o.pnps = skb;
        IPDP ipdp{};
        EXPECT_EQ(EXC_IPDPFill(&ipdp, skb), EXC_IPDP_FILLED);
        o.rc = EXC_EHandlePacket(peTheVXExecutor, &ipdp, ucProtocol, bGre, &o.pclus, &o.ps, &o.h);
        // Freed whatever the dispatcher answered. The address stays in pnps and may stay in an
        // operation's pnpsBufData, where tests compare the two.
        kfree_skb(skb);
        return o;
    }
    // A client's segment to the cluster.
    Out Tcp(u16 usPort, u8 ucFlags, u32 ulSeq = 0, u32 ulAck = 0, u16 usClientPort = kClientPort,
            u32 ulClient = kClient, u32 ulDst = kCluster) {
        return Send(EXC_Packet().IPv4(ulClient, ulDst).TCP(usClientPort, usPort, ucFlags).Seq(ulSeq).Ack(ulAck),
                    EXC_IPDP_TCP);
    }
    // A server's segment to a return address and ephemeral port (the
    // record's raw value; on the wire its bytes are exchanged).
    Out FromServer(EXC_Server* ps, u16 usEphemeralRaw, u8 ucFlags, u32 ulSeq = 0, u32 ulAck = 0) {
        // The packet builder takes ports in host order, so both stored values go through EXC_ntohs
        // first.
        return Send(EXC_Packet()
                        .IPv4(ps->Listeners[0].ipaListenerAddress, kReturn)
                        .TCP(EXC_ntohs(ps->Listeners[0].usMapPort), EXC_ntohs(usEphemeralRaw), ucFlags)
                        .Seq(ulSeq)
                        .Ack(ulAck),
                    EXC_IPDP_TCP);
    }
    Out Udp(u16 usPort, u32 ulClient = kClient, u16 usClientPort = kClientPort) {
        return Send(EXC_Packet().IPv4(ulClient, kCluster).UDP(usClientPort, usPort).Payload("dns?"), EXC_IPDP_UDP);
    }

    // Ports are expected in network order; Client does the conversion. The pointer outlives the
    // lock, so it is good only until something removes the record.
    EXC_ConnectionRecord* Find(u32 ulClusterAddr, u32 ulClientAddr, u16 usClusterPortNet, u16 usClientPortNet) {
        EXC_LockGuard g(peTheVXExecutor->lockConnectionTable);
        return EXC_CTLookup(pctTheVXConnectionTable, ulClusterAddr, ulClientAddr, usClusterPortNet, usClientPortNet);
    }
    EXC_ConnectionRecord* Client(u16 usPortHost, u16 usClientPort = kClientPort, u32 ulClient = kClient) {
        return Find(kCluster, ulClient, EXC_htons(usPortHost), EXC_htons(usClientPort));
    }
    // Every record of the table, in bucket order.
    std::vector<EXC_ConnectionRecord*> Records() {
        std::vector<EXC_ConnectionRecord*> v;
        EXC_LockGuard g(peTheVXExecutor->lockConnectionTable);
        for (EXC_MemoryPoolElement* head : pctTheVXConnectionTable->apmpeBucket)
            for (EXC_MemoryPoolElement* p = head; p != nullptr; p = p->pmpeNext)
                v.push_back(EXC_MPData<EXC_ConnectionRecord>(p));
        return v;
    }
    u32 ServerHalves() {
        u32 n = 0;
        for (EXC_ConnectionRecord* pcr : Records()) n += EXC_CRIsServerSide(pcr) ? 1 : 0;
        return n;
    }
    // Counts the marked ephemeral ports of a return address. An address without a record gives 0,
    // so tests without a NAT server can call it too.
    u32 PortsInUse(u32 ulReturnAddr = kReturn) {
        EXC_ReturnAddressRecord* prar = nullptr;
        if (EXC_RATSelectRecord(pratTheVXReturnAddressTable, ulReturnAddr, &prar) != 0) return 0;
        u32 n = 0;
        // The counter is wider than a port number, so the loop would end even if the last port
        // were 65535.
        for (u32 p = EXC_EPT_FIRST_PORT; p <= EXC_EPT_LAST_PORT; ++p)
            n += static_cast<u32>(EXC_EPTQueryPort(&prar->ept, static_cast<u16>(p)));
        return n;
    }
    // Every HA record queued since the last call, oldest first.
    std::vector<HaRec> Ha() {
        std::vector<HaRec> v;
        EXC_LockGuard g(peTheVXExecutor->lockHaQueue);
        // Taking the records empties the queue, so a test drains it before the step it wants to
        // watch. HaKinds drains the same queue.
        while (void* p = f_getQ(peTheVXExecutor->fsmPri.ha_qh)) {
            HaRec r{};
            std::memcpy(r.data(), p, r.size());
            v.push_back(r);
        }
        return v;
    }
    std::vector<u8> HaKinds() {
        std::vector<u8> v;
        for (const HaRec& r : Ha()) v.push_back(r[HA_DBR_OFF_CMD]);
        return v;
    }
    EXC_AffinityRecord* Affinity(EXC_Port* pport, u32 ulClient = kClient) {
        EXC_LockGuard g(peTheVXExecutor->lockAffinity);
        EXC_AffinityRecord* par = nullptr;
        int i = 0;
        // Clients are keyed by their address under the port's sticky mask, so clients that share
        // the masked part share one record. Null means there is none.
        return EXC_ATSelectRecord(pport->pat, ulClient & pport->ulStickyClientAddrMask, 0, &par, &i, nullptr) ==
                       EXC_AT_OK
                   ? par
                   : nullptr;
    }

    // Takes every free record element (the pool does not grow on the packet
    // path); Release gives them back.
    void ExhaustRecords() {
        while (EXC_MemoryPoolElement* p = EXC_MPTake(&peTheVXExecutor->mpConnectionRecords)) held_.push_back(p);
    }
    // Clearing the list lets a test release early; TearDown then finds nothing to return twice.
    void ReleaseRecords() {
        for (EXC_MemoryPoolElement* p : held_) EXC_MPReturn(p);
        held_.clear();
    }
    void TearDown() override {
        // The elements go back before the base class takes the machine down, also when a failed
        // assertion ended the test early.
        ReleaseRecords();
        EXC_MachineTest::TearDown();
    }

    std::optional<EXC_ModelBuilder> mb_;
    EXC_Cluster* clus_ = nullptr;
    std::vector<EXC_MemoryPoolElement*> held_;
};

}  // namespace disp
