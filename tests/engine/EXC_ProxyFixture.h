// Scenario tests of the proxy: a client and a server play a connection
// segment by segment through the dispatcher, and each result record is
// carried out as the binding carries it out (generated segments built,
// chains rewritten and sent, the received packet rewritten, freed or left
// to its record), so that every segment that leaves is checked as bytes,
// checksums included.
#pragma once

#include <array>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "../../engine/EXC_Proxy.h"
#include "../../engine/EXC_ProxyRelay.h"
#include "../../model/EXC_Rule.h"
#include "../../runtime/EXC_PacketHeaders.h"
#include "../../runtime/EXC_PacketRewrite.h"
#include "../support/EXC_WireChecksum.h"
#include "EXC_DispatchFixture.h"

namespace pxy {

using namespace disp;

constexpr u16 kPort = 80;
constexpr u32 kSeed = 0x10000;

// A TCP segment as it leaves: addresses in network order, the rest in host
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

// One operation as carried out.
struct Op {
    i32 iMod = 0;
    i32 iDst = 0;
    u32 ulNextHop = 0;
    std::vector<Seg> out;  // what it sends
};

struct Step {
    int rc = 0;
    bool bBuffered = false;
    std::vector<Op> ops;

    // Every segment that left, in order.
    std::vector<Seg> Out() const {
        std::vector<Seg> v;
        for (const Op& o : ops) v.insert(v.end(), o.out.begin(), o.out.end());
        return v;
    }
    std::vector<i32> Mods() const {
        std::vector<i32> v;
        for (const Op& o : ops) v.push_back(o.iMod);
        return v;
    }
};

// The segment in a buffer, its two checksums verified on the bytes.
inline Seg Decode(std::span<const u8> b) {
    Seg s;
    if (b.size() < 40) {
        ADD_FAILURE() << "a segment of " << b.size() << " bytes";
        return s;
    }
    const std::size_t ulTot = EXC_LdBe16(b.data(), EXC_IP_OFF_TOTLEN);
    const std::span<const u8> pkt = b.first(std::min(ulTot, b.size()));
    EXPECT_EQ(EXC_WireIpHeaderChecksum(pkt), 0) << "IP checksum";
    EXPECT_EQ(EXC_WireTransportChecksum(pkt), 0) << "TCP checksum";
    const std::size_t ulIp = 4u * (pkt[0] & 0x0Fu);
    const u8* th = pkt.data() + ulIp;
    s.sa = EXC_Ld32(pkt.data(), EXC_IP_OFF_SADDR);
    s.da = EXC_Ld32(pkt.data(), EXC_IP_OFF_DADDR);
    s.sp = EXC_LdBe16(th, EXC_TCP_OFF_SPORT);
    s.dp = EXC_LdBe16(th, EXC_TCP_OFF_DPORT);
    s.seq = EXC_LdBe32(th, EXC_TCP_OFF_SEQ);
    s.ack = EXC_LdBe32(th, EXC_TCP_OFF_ACK);
    s.flags = th[EXC_TCP_OFF_FLAGS];
    const std::size_t ulHdrs = ulIp + EXC_TcpHdrLen(th);
    // A generated segment's MSS option is no payload.
    if (pkt.size() > ulHdrs) s.data.assign(reinterpret_cast<const char*>(pkt.data() + ulHdrs), pkt.size() - ulHdrs);
    return s;
}

class ProxyTest : public DispatchTest {
protected:
    void SetUp() override {
        DispatchTest::SetUp();
        EXC_CRSeedProxySequence(peTheVXExecutor, kSeed);
        port_ = Port(kPort, Kcbr);
        s1_ = Server(port_, 1);
        ulRecordsAtStart_ = EXC_ModelBuilder::InUse(peTheVXExecutor->mpConnectionRecords);
    }

    // Connections may be left holding their chains and saved copies: the
    // machine's teardown gives them back before the leak check.
    void TearDown() override {
        ReleaseRecords();
        tm_->Teardown();
        DispatchTest::TearDown();
    }

    // Dispatches the packet and carries out its result record.
    Step Run(const EXC_Packet& pkt) {
        EXC_Executor* pe = peTheVXExecutor;
        sk_buff* skb = ToSkb(pkt.Build());
        IPDP ipdp{};
        EXPECT_EQ(EXC_IPDPFill(&ipdp, skb), EXC_IPDP_FILLED);
        HPRC h;
        EXC_Cluster* pclus = nullptr;
        EXC_Server* ps = nullptr;
        Step st;
        st.rc = EXC_EHandlePacket(pe, &ipdp, EXC_IPDP_TCP, 0, &pclus, &ps, &h);
        st.bBuffered = h.bBuffered != 0;
        EXPECT_TRUE(st.rc == EXC_PROCESS_PKT || st.rc == EXC_DISCARD_PKT) << st.rc;
        if (st.rc == EXC_PROCESS_PKT) {
            EXPECT_LE(h.iNumOperations, EXC_HPRC_MAX_OPERATIONS);
            for (i32 i = 0; i < h.iNumOperations; ++i) st.ops.push_back(Execute(h.sprc[i], skb, st.bBuffered));
        } else {
            EXPECT_FALSE(st.bBuffered) << "a packet kept by its record is never discarded";
        }
        if (!st.bBuffered) kfree_skb(skb);
        return st;
    }

    // A client segment to the cluster port.
    Step C(u8 ucFlags, u32 ulSeq, u32 ulAck, std::string_view data = {}, u16 usClientPort = kClientPort) {
        return Run(EXC_Packet()
                       .IPv4(kClient, kCluster)
                       .TCP(usClientPort, kPort, ucFlags)
                       .Seq(ulSeq)
                       .Ack(ulAck)
                       .Payload(data));
    }
    // A segment of the server to the return address and the ephemeral port
    // of the server half (as the record holds it).
    Step SAt(EXC_Server* ps, u16 usEphemeral, u8 ucFlags, u32 ulSeq, u32 ulAck, std::string_view data = {}) {
        return Run(EXC_Packet()
                       .IPv4(ps->Listeners[0].ipaListenerAddress, kReturn)
                       .TCP(EXC_ntohs(ps->Listeners[0].usMapPort), EXC_ntohs(usEphemeral), ucFlags)
                       .Seq(ulSeq)
                       .Ack(ulAck)
                       .Payload(data));
    }
    // The same, to the server half the client half has now.
    Step S(EXC_Server* ps, u8 ucFlags, u32 ulSeq, u32 ulAck, std::string_view data = {},
           u16 usClientPort = kClientPort) {
        EXC_ConnectionRecord* pcr = Half(usClientPort);
        EXPECT_NE(pcr, nullptr) << "no server half";
        return SAt(ps, pcr == nullptr ? 0 : pcr->ulClusterPort, ucFlags, ulSeq, ulAck, data);
    }

    EXC_ConnectionRecord* Cli(u16 usClientPort = kClientPort) { return Client(kPort, usClientPort); }
    EXC_ConnectionRecord* Half(u16 usClientPort = kClientPort) {
        EXC_ConnectionRecord* pcr = Cli(usClientPort);
        return pcr == nullptr ? nullptr : pcr->pcrNAT;
    }

    Seg ToClient(u8 ucFlags, u32 ulSeq, u32 ulAck, std::string data = {}, u16 usClientPort = kClientPort) const {
        return {kCluster, kClient, kPort, usClientPort, ucFlags, ulSeq, ulAck, std::move(data)};
    }
    Seg ToServer(const EXC_Server* ps, u16 usEphemeral, u8 ucFlags, u32 ulSeq, u32 ulAck, std::string data = {}) const {
        return {kReturn, ps->Listeners[0].ipaListenerAddress, EXC_ntohs(usEphemeral),
                EXC_ntohs(ps->Listeners[0].usMapPort), ucFlags, ulSeq, ulAck, std::move(data)};
    }
    // Toward the server half the client half has now.
    Seg ToSrv(const EXC_Server* ps, u8 ucFlags, u32 ulSeq, u32 ulAck, std::string data = {},
              u16 usClientPort = kClientPort) {
        EXC_ConnectionRecord* pcr = Half(usClientPort);
        return ToServer(ps, pcr == nullptr ? 0 : pcr->ulClusterPort, ucFlags, ulSeq, ulAck, std::move(data));
    }

    // The SYN and the handshake ACK of a client whose initial sequence
    // number is ulIsn; returns the engine's.
    u32 Open(u32 ulIsn, u16 usClientPort = kClientPort) {
        (void)C(SYN, ulIsn, 0, {}, usClientPort);
        EXC_ConnectionRecord* pcr = Cli(usClientPort);
        EXPECT_NE(pcr, nullptr);
        const u32 v = pcr == nullptr ? 0 : pcr->VX_TO_CLI - 1;
        (void)C(ACK, ulIsn + 1, v + 1, {}, usClientPort);
        return v;
    }

    // A content rule of the port choosing from the one server given.
    // An empty pattern makes a rule that always applies.
    EXC_Rule* ContentRule(EXC_Port* pport, const char* pszName, const std::string& pattern, EXC_Server* ps,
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
        {
            EXC_LockGuard g(peTheVXExecutor->lockExecutor);
            EXPECT_EQ(EXC_RUpdateRule(prule, rec.data()), 0);
        }
        if (ps != nullptr) mb_->Link(prule, ps);
        return prule;
    }

    // No connection is left, and none holds anything: records, ephemeral
    // ports, open and closing counts.
    void ExpectAllGivenBack(std::initializer_list<const EXC_Server*> servers) {
        EXPECT_TRUE(Records().empty());
        EXPECT_EQ(PortsInUse(), 0u);
        EXPECT_EQ(EXC_ModelBuilder::InUse(peTheVXExecutor->mpConnectionRecords), ulRecordsAtStart_);
        EXPECT_COUNTERS_MATCH_TABLE();
        for (const EXC_Server* ps : servers) {
            EXPECT_EQ(ps->ulActiveConnections, 0u);
            EXPECT_EQ(ps->ulFINishedConnections, 0u);
            EXPECT_EQ(ps->pport->ulActiveConnections, 0u);
        }
        EXPECT_EQ(peTheVXExecutor->ullFinConnections.load(), 0u);
    }

    EXC_Port* port_ = nullptr;
    EXC_Server* s1_ = nullptr;
    u32 ulRecordsAtStart_ = 0;

private:
    Op Execute(const SPRC& s, sk_buff* skbReceived, bool bBuffered) {
        EXC_Executor* pe = peTheVXExecutor;
        Op op{s.iMod, s.iDst, s.ulNextHopAddr, {}};
        EXPECT_EQ(s.bUseBufData, 0u);
        switch (s.iMod) {
            case EXC_MOD_SENDSYNACK:
            case EXC_MOD_SENDRST:
            case EXC_MOD_SENDSYN:
            case EXC_MOD_SENDACK:
            case EXC_MOD_SENDFIN: {
                // The template start-up makes.
                EXC_TcpIpHdrDefault hdr;
                EXC_vPHInitTcpIpHdrDefault(&hdr);
                std::array<u8, EXC_PH_GEN_SEGMENT_LEN> a{};
                EXPECT_EQ(EXC_iPHGenNewCbrHdrs(&hdr, a, &pe->usNextIpId, pe->usMSS, &s), 0);
                op.out.push_back(Decode(a));
                break;
            }
            case EXC_MOD_SENDDATA: {
                // The chain belongs to the operation: sent buffer by buffer.
                EXPECT_NE(s.pnpsBufData, nullptr);
                EXPECT_EQ(EXC_PHSendBufferedData(s.pnpsBufData, &s), 0);
                for (sk_buff* p = s.pnpsBufData; p != nullptr; p = p->next)
                    op.out.push_back(Decode({p->data, p->len}));
                (void)EXC_PHFreeNetworkPacketStorage(s.pnpsBufData);
                break;
            }
            case EXC_MOD_PROXY:
                EXPECT_FALSE(bBuffered);
                EXPECT_EQ(EXC_OSPktModProxy(skbReceived, &s), 0);
                op.out.push_back(Decode({skbReceived->data, skbReceived->len}));
                break;
            case EXC_MOD_NONE:
                if (s.iDst == EXC_DST_DISCARD) {
                    EXPECT_EQ(s.pnpsBufData, skbReceived);
                    EXPECT_FALSE(bBuffered) << "a discard of a packet its record keeps";
                } else if (s.iDst == EXC_DST_FORWARD_LAN) {
                    op.out.push_back(Decode({skbReceived->data, skbReceived->len}));
                } else {
                    EXPECT_EQ(s.iDst, EXC_DST_NO_ACTION);
                }
                break;
            default:
                ADD_FAILURE() << "operation " << s.iMod;
        }
        if (s.iMod != EXC_MOD_NONE) {
            EXPECT_EQ(s.iDst, EXC_DST_FORWARD_LAN);
        }
        return op;
    }
};

}  // namespace pxy
