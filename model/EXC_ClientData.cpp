// Request completeness and parsing on content-routed ports, and the server
// data of SSL-affinity ports.
#include "EXC_ClientData.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "../include/EXC_ConnectionRecordTypes.h"
#include "../include/EXC_Bytes.h"
#include "../platform/kernel/skbuff.h"
#include "../runtime/EXC_Log.h"
#include "EXC_RuleEvaluation.h"
#include "EXC_SSLAffinity.h"

namespace {

// A TCP segment as far as its headers can be trusted.
struct prv_Segment {
    bool bValid;
    u32 ulSeq;  // host order
    std::span<u8> payload;
};

prv_Segment prv_View(const EXC_NetworkPacketStorage* pnps) {
    if (pnps == nullptr || pnps->data == nullptr || pnps->len < EXC_IP_HDR_MIN) return {};
    const u8* ip = pnps->data;
    const std::size_t ulIpHdr = EXC_IpHdrLen(ip);
    if (ulIpHdr < EXC_IP_HDR_MIN || ulIpHdr + EXC_TCP_HDR_MIN > pnps->len) return {};
    const std::size_t ulTcpHdr = EXC_TcpHdrLen(ip + ulIpHdr);
    const std::size_t ulHdrs = ulIpHdr + ulTcpHdr;
    if (ulTcpHdr < EXC_TCP_HDR_MIN || ulHdrs > pnps->len) return {};
    const std::size_t ulEnd = std::min<std::size_t>(EXC_LdBe16(ip, EXC_IP_OFF_TOTLEN), pnps->len);
    prv_Segment s{true, EXC_LdBe32(ip + ulIpHdr, EXC_TCP_OFF_SEQ), {}};
    if (ulEnd > ulHdrs) s.payload = {pnps->data + ulHdrs, ulEnd - ulHdrs};
    return s;
}

// The parser's place in the chain: always on a payload byte of pnps
// once settled.
struct prv_Cursor {
    const EXC_NetworkPacketStorage* pnps;
    u8* p;
    u8* pEnd;
};

void prv_Enter(prv_Cursor* c, const EXC_NetworkPacketStorage* pnps) {
    const std::span<u8> s = EXC_CDTcpPayload(pnps);
    c->pnps = pnps;
    c->p = s.data();
    c->pEnd = s.data() + s.size();
}

// Moves past exhausted and empty packets; false when the chain ends first.
bool prv_Settle(prv_Cursor* c) {
    while (c->p == c->pEnd) {
        if (c->pnps->next == nullptr) return false;
        prv_Enter(c, c->pnps->next);
    }
    return true;
}

[[nodiscard]] int prv_Skip(prv_Cursor* c) {
    ++c->p;
    return prv_Settle(c) ? EXC_CD_PARSED : EXC_CD_CHAIN_ENDED;
}

// Room in the request buffer for one parse: a copy needs strictly more
// room than its length.
struct prv_Room {
    char* pcNext;
    u32 ulLeft;
};

[[nodiscard]] bool prv_Copy(prv_Room* r, const u8* p, u32 n) {
    if (r->ulLeft <= n) {
        r->ulLeft = 0;
        return false;
    }
    if (n != 0) std::memcpy(r->pcNext, p, n);
    r->pcNext += n;
    r->ulLeft -= n;
    return true;
}

// One token, from the cursor up to the delimiter, which stays under the
// cursor. A token inside one packet points into it; one that crosses
// packets is gathered in the request buffer.
int prv_setStringPointers(prv_Cursor* c, prv_Room* r, u8 ucDelimiter, char** ppcText, u32* pulLength) {
    u8* pStart = c->p;
    char* pcGathered = nullptr;
    u32 ulGathered = 0;
    for (;;) {
        auto* pFound = static_cast<u8*>(std::memchr(c->p, ucDelimiter, static_cast<std::size_t>(c->pEnd - c->p)));
        if (pFound != nullptr) {
            c->p = pFound;
            const u32 ulPiece = static_cast<u32>(pFound - pStart);
            if (pcGathered == nullptr) {
                *ppcText = reinterpret_cast<char*>(pStart);
                *pulLength = ulPiece;
                return EXC_CD_PARSED;
            }
            if (!prv_Copy(r, pStart, ulPiece)) return EXC_CD_LAST_PIECE_TOO_BIG;
            *ppcText = pcGathered;
            *pulLength = ulGathered + ulPiece;
            return EXC_CD_PARSED;
        }
        const u32 ulPiece = static_cast<u32>(c->pEnd - pStart);
        c->p = c->pEnd;
        if (!prv_Settle(c)) return EXC_CD_CHAIN_ENDED;
        if (pcGathered == nullptr) pcGathered = r->pcNext;
        if (!prv_Copy(r, pStart, ulPiece)) return EXC_CD_ROOM_EXHAUSTED;
        ulGathered += ulPiece;
        pStart = c->p;
    }
}

bool prv_IsBlank(u8 b) { return b == ' ' || b == '\t'; }

constexpr std::string_view kMethods[] = {
    "GET ",       "PUT ",        "HEAD ",        "POST ",          "COPY ",     "POLL ",      "MOVE ",
    "LOCK ",      "TRACE ",      "BCOPY ",       "BMOVE ",         "MKCOL ",    "DELETE ",    "SEARCH ",
    "UNLOCK ",    "NOTIFY ",     "OPTIONS ",     "BDELETE ",       "PROPFIND ", "BPROPFIND ", "PROPPATCH ",
    "SUBSCRIBE ", "BPROPPATCH ", "UNSUBSCRIBE ", "X-MS-ENUMATTS ",
};
static_assert(std::size(kMethods) == 25);

// The join of short first packets holds this many bytes, so longer
// methods are only seen when they arrive in one packet.
constexpr u32 kJoinSize = 10;

bool prv_BeginsWithMethod(const u8* p, std::size_t n) {
    return std::any_of(std::begin(kMethods), std::end(kMethods),
                       [&](std::string_view m) { return n >= m.size() && std::memcmp(p, m.data(), m.size()) == 0; });
}

// "\n\r\n": the blank line that ends a head has arrived whole. A head
// whose blank line has only begun ("\r\n\r") waits for its last byte, so
// no request goes to a server short of it.
bool prv_IsHeadEnd(u8 a, u8 b, u8 c) { return a == '\n' && b == '\r' && c == '\n'; }

constexpr u32 kLookBehind = 3;

// Searches the newest payload for a head end, also across its boundary
// with the kLookBehind payload bytes that came before it.
bool prv_HeadEndIn(const u8* pucBefore, u32 ulBefore, std::span<const u8> s) {
    const auto at = [&](std::size_t i) { return i < ulBefore ? pucBefore[i] : s[i - ulBefore]; };
    const std::size_t n = ulBefore + s.size();
    for (std::size_t i = 0; i + 2 < n; ++i)
        if (prv_IsHeadEnd(at(i), at(i + 1), at(i + 2))) return true;
    return false;
}

// Every packet of the chain must start where the one before it ended.
bool prv_IsContiguous(const EXC_NetworkPacketStorage* pnps) {
    prv_Segment s = prv_View(pnps);
    if (!s.bValid) return false;
    u32 ulNext = s.ulSeq + static_cast<u32>(s.payload.size());
    for (pnps = pnps->next; pnps != nullptr; pnps = pnps->next) {
        s = prv_View(pnps);
        if (!s.bValid || s.ulSeq != ulNext) return false;
        ulNext = s.ulSeq + static_cast<u32>(s.payload.size());
    }
    return true;
}

std::size_t prv_ChainPayloadLength(const EXC_NetworkPacketStorage* pnps) {
    std::size_t n = 0;
    for (; pnps != nullptr; pnps = pnps->next) n += EXC_CDTcpPayload(pnps).size();
    return n;
}

}  // namespace

std::span<u8> EXC_CDTcpPayload(const EXC_NetworkPacketStorage* pnps) { return prv_View(pnps).payload; }

int EXC_CDparseHTTP(EXC_CDHTTP* pcd, EXC_NetworkPacketStorage* pnps, u8 bStopAtHost) {
    if (pcd == nullptr || pnps == nullptr) return EXC_CD_CHAIN_ENDED;
    std::memset(pcd, 0, sizeof *pcd);
    prv_Cursor c;
    prv_Enter(&c, pnps);
    if (!prv_Settle(&c)) return EXC_CD_CHAIN_ENDED;
    prv_Room room{EXC_CDBigBuffer().data(), static_cast<u32>(EXC_CD_BIG_BUFFER_SIZE)};

    int rc = prv_setStringPointers(&c, &room, ' ', &pcd->pcMethod, &pcd->ulMethodLength);
    if (rc == 0) rc = prv_Skip(&c);
    if (rc == 0) rc = prv_setStringPointers(&c, &room, ' ', &pcd->pcURI, &pcd->ulURILength);
    if (rc == 0) rc = prv_Skip(&c);
    if (rc == 0) rc = prv_setStringPointers(&c, &room, '\r', &pcd->pcVersion, &pcd->ulVersionLength);
    // The byte after the CR is taken to be the LF.
    if (rc == 0) rc = prv_Skip(&c);
    if (rc == 0) rc = prv_Skip(&c);
    if (rc != 0) return rc;
    // A request without header lines.
    if (*c.p == '\r') return EXC_CD_PARSED;

    i32 n = 0;
    // The request line counts 3 texts, each header 2.
    while (3 + 2 * n <= EXC_CD_MAX_TEXTS) {
        char* pcName = nullptr;
        u32 ulName = 0;
        char* pcValue = nullptr;
        u32 ulValue = 0;
        rc = prv_setStringPointers(&c, &room, ':', &pcName, &ulName);
        if (rc == 0) rc = prv_Skip(&c);
        while (rc == 0 && prv_IsBlank(*c.p)) rc = prv_Skip(&c);
        if (rc == 0) rc = prv_setStringPointers(&c, &room, '\r', &pcValue, &ulValue);
        if (rc != 0) return rc;
        // The first Host header wins; Hostname and the like are other headers.
        if (pcd->pcHost == nullptr && ulName == 4 && EXC_strncasecmp(pcName, "Host", 4) == 0) {
            pcd->pcHost = pcValue;
            pcd->ulHostLength = ulValue;
            if (bStopAtHost != 0) return EXC_CD_PARSED;
        }
        pcd->apcHeaderName[n] = pcName;
        pcd->aulHeaderNameLength[n] = ulName;
        pcd->apcHeaderValue[n] = pcValue;
        pcd->aulHeaderValueLength[n] = ulValue;
        pcd->iNumHeaders = ++n;
        rc = prv_Skip(&c);
        if (rc == 0) rc = prv_Skip(&c);
        if (rc != 0) return rc;
        if (*c.p == '\r') return EXC_CD_PARSED;
    }
    return EXC_CD_PARSED;
}

void EXC_CDHTTPLogDebug(const EXC_CDHTTP* pcd, int iLevel) { EXC_LOG(iLevel, EXC_DBG_PACKET, "HPPTData at %p\n", pcd); }

void EXC_CDgetPayLoad(const EXC_NetworkPacketStorage* pnps, std::span<u8> buffer, u32* pulLength) {
    std::fill(buffer.begin(), buffer.end(), u8{0});
    std::size_t n = 0;
    for (; pnps != nullptr; pnps = pnps->next) {
        const std::span<u8> s = EXC_CDTcpPayload(pnps);
        if (s.size() > buffer.size() - n) {
            EXC_LOG(2, EXC_DBG_NONE, "EXC_CDgetPayLoad: 2big4buff\n");
            std::copy_n(s.begin(), buffer.size() - n, buffer.begin() + static_cast<std::ptrdiff_t>(n));
            n = buffer.size();
            break;
        }
        std::copy(s.begin(), s.end(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
        n += s.size();
    }
    *pulLength = static_cast<u32>(n);
}

u8 EXC_PisNewRequest(const EXC_Port* pport, const EXC_NetworkPacketStorage* pnps) {
    // Client affinity is refused on content-routed ports: such a port
    // never routes a request.
    if (pport->ulStickyTime != 0) return 0;
    u8 aucJoin[kJoinSize];
    u32 ulJoin = 0;
    for (; pnps != nullptr; pnps = pnps->next) {
        const std::span<u8> s = EXC_CDTcpPayload(pnps);
        if (prv_BeginsWithMethod(s.data(), s.size())) return 1;
        if (ulJoin >= 1 && ulJoin < kJoinSize) {
            const u32 ulTake = std::min<u32>(static_cast<u32>(s.size()), kJoinSize - ulJoin);
            if (ulTake != 0) std::memcpy(aucJoin + ulJoin, s.data(), ulTake);
            ulJoin += ulTake;
            if (prv_BeginsWithMethod(aucJoin, ulJoin)) return 1;
        } else if (!s.empty() && s.size() < kJoinSize) {
            std::memcpy(aucJoin, s.data(), s.size());
            ulJoin = static_cast<u32>(s.size());
        } else {
            ulJoin = 0;
        }
    }
    return 0;
}

u8 EXC_PisDataComplete(const EXC_Port* pport, EXC_ConnectionRecord* pcr, EXC_NetworkPacketStorage* pnpsChain,
                       EXC_NetworkPacketStorage* pnps) {
    if (pport->usAffinityKind == EXC_PORT_AFFINITY_SSL) {
        if (prv_ChainPayloadLength(pnps) == 0) return 0;
        return EXC_SSLisClientHello(pnps) != EXC_SSL_NEED_MORE ? 1 : 0;
    }

    // The head of the chain is the handshake's ACK.
    const EXC_NetworkPacketStorage* pStart = pnpsChain;
    if (pStart == nullptr) return 0;
    if (EXC_CDTcpPayload(pStart).empty()) {
        pStart = pStart->next;
        if (pStart == nullptr) return 0;
    }
    if (EXC_PisNewRequest(pport, pStart) == 0) return 0;

    // The newest packet, and the last payload bytes before it.
    u8 aucBefore[kLookBehind];
    u32 ulBefore = 0;
    const EXC_NetworkPacketStorage* pLast = pStart;
    for (; pLast->next != nullptr; pLast = pLast->next) {
        const std::span<u8> s = EXC_CDTcpPayload(pLast);
        const u32 ulNew = static_cast<u32>(std::min<std::size_t>(s.size(), kLookBehind));
        const u32 ulKeep = std::min(ulBefore, kLookBehind - ulNew);
        std::copy(aucBefore + ulBefore - ulKeep, aucBefore + ulBefore, aucBefore);
        std::copy(s.end() - ulNew, s.end(), aucBefore + ulKeep);
        ulBefore = ulKeep + ulNew;
    }
    const std::span<u8> s = EXC_CDTcpPayload(pLast);
    EXC_LOG(5, EXC_DBG_PACKET, "EXC_PisDataComplete(): ulTcpDataLen=%d\n", static_cast<u32>(s.size()));
    EXC_LOG(5, EXC_DBG_PACKET, "EXC_PisDataComplete(): pcData=%p pcDataEnd=%p\n", s.data(), s.data() + s.size());
    if (s.empty()) return 0;

    bool bComplete = false;
    if ((pcr->tcpflgmsk & EXC_CRF_CRLF_SEEN) != 0) {
        pcr->tcpflgmsk = static_cast<u8>(pcr->tcpflgmsk & ~EXC_CRF_CRLF_SEEN);
        bComplete = s.size() >= 2 && s[0] == '\r' && s[1] == '\n';
    }
    if (!bComplete && !prv_HeadEndIn(aucBefore, ulBefore, s)) {
        if (s.size() >= 2 && s[s.size() - 2] == '\r' && s[s.size() - 1] == '\n')
            pcr->tcpflgmsk = static_cast<u8>(pcr->tcpflgmsk | EXC_CRF_CRLF_SEEN);
        return 0;
    }
    return prv_IsContiguous(pStart) ? 1 : 0;
}

void EXC_PhandleServerData(const EXC_Port* pport, EXC_NetworkPacketStorage* pnps, EXC_ConnectionRecord* pcr) {
    if (pport->ulStickyTime == 0 || pport->usAffinityKind != EXC_PORT_AFFINITY_SSL) return;
    // The chain already held stays with the record, unread.
    constexpr u8 kChainHeld = 254;
    u8 r = 0;
    if (prv_ChainPayloadLength(pnps) == 0) {
        r = 0;
    } else if (pcr == nullptr) {
        r = EXC_SSLisServerHello(nullptr);
    } else if (pcr->pnpsBufData != nullptr) {
        r = kChainHeld;
    } else {
        pcr->pnpsBufData = pnps;
        r = EXC_SSLisServerHello(pcr);
        pcr->pnpsBufData = nullptr;
    }
    EXC_LOG(5, EXC_DBG_PACKET, "EXC_PhandleServerData(): SSL IS SERVER HELLO returning %d.\n", r);
}
