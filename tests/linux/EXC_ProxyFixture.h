// Scenario tests of the proxy on a machine: a client behind the router on
// eth0 and servers on eth1 send frames segment by segment, and every
// segment the devices send is read back from the wire capture, checksums
// verified.
#pragma once

#include <array>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "../../engine/EXC_ConnectionRecord.h"
#include "../../engine/EXC_ConnectionSweeps.h"
#include "../../engine/EXC_ConnectionTable.h"
#include "../../engine/EXC_Proxy.h"
#include "../../engine/EXC_ProxyRelay.h"
#include "../../model/EXC_PortWeights.h"
#include "../../model/EXC_ReturnAddressTable.h"
#include "../../model/EXC_Rule.h"
#include "../../runtime/EXC_MemoryPool.h"
#include "../support/EXC_CounterAudit.h"
#include "../support/EXC_WireChecksum.h"
#include "EXC_DataPathFixture.h"

namespace pxy {

using namespace dp;

constexpr u16 kPort = 80;
constexpr u32 kReturn = EXC_IpAddr(10, 0, 1, 200);
constexpr u32 kSeed = 0x10000;

constexpr u8 SYN = EXC_TCP_SYN;
constexpr u8 ACK = EXC_TCP_ACK;
constexpr u8 FIN = EXC_TCP_FIN;
constexpr u8 RST = EXC_TCP_RST;
constexpr u8 PSH = EXC_TCP_PSH;

// A TCP segment as it left: addresses in network order, the rest in host
// order.
struct Seg {
    u32 sa = 0;
    u32 da = 0;
    u16 sp = 0;
    u16 dp = 0;
    u8 flags = 0;
    u32 seq = 0;
    u32 ack = 0;
    std::string data;
    bool operator==(const Seg&) const = default;
};

inline void PrintTo(const Seg& s, std::ostream* os) {
    auto ip = [](u32 a) {
        const u8* b = reinterpret_cast<const u8*>(&a);
        return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
               std::to_string(b[3]);
    };
    std::string f;
    for (auto [bit, c] : {std::pair{SYN, 'S'}, {ACK, 'A'}, {FIN, 'F'}, {RST, 'R'}, {PSH, 'P'}})
        if ((s.flags & bit) != 0) f += c;
    *os << ip(s.sa) << ":" << s.sp << " > " << ip(s.da) << ":" << s.dp << " [" << f << "] seq " << s.seq << " ack "
        << s.ack << " len " << s.data.size();
    if (!s.data.empty()) *os << " \"" << s.data.substr(0, 24) << (s.data.size() > 24 ? "..." : "") << "\"";
}

// What the devices sent for one frame in.
struct Step {
    std::vector<kern::Frame> frames;
    std::vector<Seg> segs;

    const std::vector<Seg>& Out() const { return segs; }
};

// The segment of a frame, its checksums verified independently.
inline Seg Decode(const std::vector<u8>& frame) {
    Seg s;
    EXPECT_TRUE(EXC_ChecksumsValid(frame));
    if (frame.size() < 14 + 40) {
        ADD_FAILURE() << "a frame of " << frame.size() << " bytes";
        return s;
    }
    const u8* ip = frame.data() + 14;
    const std::size_t ulTot = std::min<std::size_t>(EXC_LdBe16(ip, EXC_IP_OFF_TOTLEN), frame.size() - 14);
    const std::size_t ulIp = EXC_IpHdrLen(ip);
    const u8* th = ip + ulIp;
    s.sa = EXC_Ld32(ip, EXC_IP_OFF_SADDR);
    s.da = EXC_Ld32(ip, EXC_IP_OFF_DADDR);
    s.sp = EXC_LdBe16(th, EXC_TCP_OFF_SPORT);
    s.dp = EXC_LdBe16(th, EXC_TCP_OFF_DPORT);
    s.seq = EXC_LdBe32(th, EXC_TCP_OFF_SEQ);
    s.ack = EXC_LdBe32(th, EXC_TCP_OFF_ACK);
    s.flags = th[EXC_TCP_OFF_FLAGS];
    const std::size_t ulHdrs = ulIp + EXC_TcpHdrLen(th);
    // A generated segment's MSS option is no payload.
    if (ulTot > ulHdrs) s.data.assign(reinterpret_cast<const char*>(ip + ulHdrs), ulTot - ulHdrs);
    return s;
}

class ProxyTest : public DataPathTest {
protected:
    void SetUp() override {
        DataPathTest::SetUp();
        EXC_CRSeedProxySequence(E(), kSeed);
        port_ = KcbrPort(kPort);
        s1_ = Server(port_, 11);
        ulRecordsAtStart_ = EXC_ModelBuilder::InUse(E()->mpConnectionRecords);
    }
    // Connections may be left holding chains and saved copies: the unload
    // gives them back before the leak check.

    EXC_Port* KcbrPort(u16 usPort) {
        EXC_Port* pport = mb_->Port(clus_, usPort);
        u8 rec[EXC_PSET_SIZE] = {};
        rec[EXC_PSET_F_METHOD] = 1;
        EXC_St16(rec, EXC_PSET_METHOD, EXC_PORT_CODE_KCBR);
        Change([&] { EXPECT_EQ(EXC_PUpdatePort(pport, rec), 0); });
        return pport;
    }
    // A server at 10.0.1.<key> on eth1, answering through the return address.
    EXC_Server* Server(EXC_Port* pport, u32 ulKey) {
        const u32 ulAddr = EXC_IpAddr(10, 0, 1, static_cast<u8>(ulKey));
        EXC_Server* ps = mb_->Server(pport, ulKey, ulAddr);
        u8 rec[EXC_SSET_SIZE] = {};
        rec[EXC_SSET_F_RETURN_ADDRESS] = 1;
        EXC_St32(rec, EXC_SSET_RETURN_ADDRESS, kReturn);
        Change([&] { EXPECT_EQ(EXC_SUpdateServer(ps, rec), 0); });
        kern::SetNeighbour(M(), eth1_, ulAddr, MacOf(ps));
        return ps;
    }
    static EXC_Mac MacOf(const EXC_Server* ps) {
        EXC_Mac m{};
        std::memcpy(m.data(), ps->ucPhysicalAddress, m.size());
        return m;
    }
    // Weights and the like, changed as the settings change them.
    template <typename F>
    void Weights(EXC_Port* pport, F&& f) {
        Change([&] {
            f();
            EXC_PSetMaxWeight(pport);
        });
    }

    // One frame in, and what left.
    Step Run(const std::vector<u8>& frame, net_device* dev) {
        (void)Receive(frame, dev);
        Step st;
        st.frames = Sent();
        for (const kern::Frame& f : st.frames) st.segs.push_back(Decode(f.bytes));
        return st;
    }
    // A client segment to a cluster port, from the router.
    Step C(u8 ucFlags, u32 ulSeq, u32 ulAck, std::string_view data = {}, u16 usClientPort = kClientPort,
           u16 usPort = kPort) {
        return Run(EXC_Packet()
                       .Eth(kRouterMac, kEth0Mac)
                       .IPv4(kClient, kCluster)
                       .TCP(usClientPort, usPort, ucFlags)
                       .Seq(ulSeq)
                       .Ack(ulAck)
                       .Payload(data)
                       .Build(),
                   eth0_);
    }
    // A segment of the server to the return address and an ephemeral port,
    // given as the record holds it (on the wire its bytes are exchanged).
    Step SAt(EXC_Server* ps, u16 usEphemeral, u8 ucFlags, u32 ulSeq, u32 ulAck, std::string_view data = {}) {
        return Run(EXC_Packet()
                       .Eth(MacOf(ps), kEth1Mac)
                       .IPv4(ps->Listeners[0].ipaListenerAddress, kReturn)
                       .TCP(EXC_ntohs(ps->Listeners[0].usMapPort), EXC_ntohs(usEphemeral), ucFlags)
                       .Seq(ulSeq)
                       .Ack(ulAck)
                       .Payload(data)
                       .Build(),
                   eth1_);
    }

    EXC_ConnectionRecord* Cli(u16 usClientPort = kClientPort, u16 usPort = kPort) {
        EXC_LockGuard g(E()->lockConnectionTable);
        return EXC_CTLookup(pctTheVXConnectionTable, kCluster, kClient, EXC_htons(usPort), EXC_htons(usClientPort));
    }
    EXC_ConnectionRecord* Half(u16 usClientPort = kClientPort) {
        EXC_ConnectionRecord* pcr = Cli(usClientPort);
        return pcr == nullptr ? nullptr : pcr->pcrNAT;
    }
    // Packets the client half holds in its chain.
    u32 Buffered(u16 usClientPort = kClientPort) {
        EXC_ConnectionRecord* pcr = Cli(usClientPort);
        u32 n = 0;
        for (const sk_buff* p = pcr == nullptr ? nullptr : pcr->pnpsBufData; p != nullptr; p = p->next) ++n;
        return n;
    }

    Seg ToClient(u8 ucFlags, u32 ulSeq, u32 ulAck, std::string data = {}, u16 usClientPort = kClientPort,
                 u16 usPort = kPort) const {
        return {kCluster, kClient, usPort, usClientPort, ucFlags, ulSeq, ulAck, std::move(data)};
    }
    Seg ToServer(const EXC_Server* ps, u16 usEphemeral, u8 ucFlags, u32 ulSeq, u32 ulAck, std::string data = {}) const {
        return {kReturn,
                ps->Listeners[0].ipaListenerAddress,
                EXC_ntohs(usEphemeral),
                EXC_ntohs(ps->Listeners[0].usMapPort),
                ucFlags,
                ulSeq,
                ulAck,
                std::move(data)};
    }

    // The SYN and the handshake ACK of a client whose initial sequence
    // number is ulIsn; returns the engine's.
    u32 Open(u32 ulIsn, u16 usClientPort = kClientPort) {
        const Step syn = C(SYN, ulIsn, 0, {}, usClientPort);
        EXPECT_EQ(syn.Out().size(), 1u);
        const u32 v = syn.Out().empty() ? 0 : syn.Out()[0].seq;
        (void)C(ACK, ulIsn + 1, v + 1, {}, usClientPort);
        return v;
    }

    // A rule of the port choosing from the server given: on the content
    // when a pattern is given, else always.
    EXC_Rule* Rule(EXC_Port* pport, const char* pszName, const std::string& pattern, EXC_Server* ps,
                   u32 ulAffinityKind = EXC_AFFINITY_NONE, const std::string& cookie = {}) {
        EXC_Rule* prule = mb_->Rule(pport, pszName);
        std::array<u8, EXC_RSET_SIZE> rec{};
        std::memcpy(rec.data() + EXC_RSET_PATTERN, pattern.data(), std::min(pattern.size(), EXC_PATTERN_SIZE));
        rec[EXC_RSET_F_PATTERN] = pattern.empty() ? 0 : 1;
        rec[EXC_RSET_TYPE] = pattern.empty() ? EXC_RULE_ALWAYS : EXC_RULE_CONTENT;
        rec[EXC_RSET_F_TYPE] = 1;
        EXC_St32(rec.data(), EXC_RSET_AFFINITY_KIND, ulAffinityKind);
        rec[EXC_RSET_F_AFFINITY_KIND] = 1;
        std::memcpy(rec.data() + EXC_RSET_COOKIE_NAME, cookie.data(), std::min(cookie.size(), EXC_COOKIE_NAME_SIZE));
        rec[EXC_RSET_F_COOKIE_NAME] = cookie.empty() ? 0 : 1;
        Change([&] { EXPECT_EQ(EXC_RUpdateRule(prule, rec.data()), 0); });
        if (ps != nullptr) mb_->Link(prule, ps);
        return prule;
    }

    std::vector<EXC_ConnectionRecord*> Records() {
        std::vector<EXC_ConnectionRecord*> v;
        EXC_LockGuard g(E()->lockConnectionTable);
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
    u32 PortsInUse() {
        EXC_ReturnAddressRecord* prar = nullptr;
        if (EXC_RATSelectRecord(pratTheVXReturnAddressTable, kReturn, &prar) != 0) return 0;
        u32 n = 0;
        for (u32 p = EXC_EPT_FIRST_PORT; p <= EXC_EPT_LAST_PORT; ++p)
            n += static_cast<u32>(EXC_EPTQueryPort(&prar->ept, static_cast<u16>(p)));
        return n;
    }
    // Closing halves are collected once idle past the closing time.
    void Collect() {
        for (int i = 0; i < 2; ++i) {
            clock_.AdvanceSeconds(61);
            EXC_CTGarbageCollect(pctTheVXConnectionTable);
        }
    }

    // No connection is left, and none holds anything: records, ephemeral
    // ports, open and closing counts.
    void ExpectAllGivenBack(std::initializer_list<const EXC_Server*> servers) {
        EXPECT_TRUE(Records().empty());
        EXPECT_EQ(PortsInUse(), 0u);
        EXPECT_EQ(EXC_ModelBuilder::InUse(E()->mpConnectionRecords), ulRecordsAtStart_);
        EXPECT_COUNTERS_MATCH_TABLE();
        for (const EXC_Server* ps : servers) {
            EXPECT_EQ(ps->ulActiveConnections, 0u);
            EXPECT_EQ(ps->ulFINishedConnections, 0u);
            EXPECT_EQ(ps->pport->ulActiveConnections, 0u);
        }
        EXPECT_EQ(E()->ullFinConnections.load(), 0u);
    }

    EXC_Port* port_ = nullptr;
    EXC_Server* s1_ = nullptr;
    u32 ulRecordsAtStart_ = 0;
};

}  // namespace pxy
