// SSL session affinity: ClientHello and ServerHello readers and the choice
// by session record.
#include "EXC_SSLAffinity.h"

#include <cstring>

#include "../include/EXC_ConnectionRecordTypes.h"
#include "../include/EXC_Bytes.h"
#include "../include/EXC_ExecutorState.h"
#include "../runtime/EXC_Allocation.h"
#include "../runtime/EXC_Log.h"
#include "../runtime/EXC_Time.h"
#include "EXC_AffinityTable.h"
#include "EXC_ClientData.h"
#include "EXC_Port.h"

namespace {

constexpr u8 kHandshake = 0x16;
constexpr u8 kSsl2Header = 0x80;
constexpr u8 kClientHello = 1;
constexpr u8 kServerHello = 2;
constexpr u32 kMaxIdLength = 32;

// SSL 3.0 / TLS 1.0 hello: versions at 1-2 and 9-10, handshake type at 5,
// id length at 43, id from 44.
constexpr std::size_t kV3Type = 5;
constexpr std::size_t kV3IdLength = 43;
constexpr std::size_t kV3Id = 44;
constexpr u32 kV3Least = 43;  // bytes before a ClientHello is judged
// SSL 2.0 CLIENT-HELLO: type at 2, cipher-spec and id lengths at 5 and 7
// (big-endian), cipher specs from 11, the id behind them.
constexpr std::size_t kV2Type = 2;
constexpr std::size_t kV2CipherLength = 5;
constexpr std::size_t kV2IdLength = 7;
constexpr u32 kV2Specs = 11;

enum class prv_Hello { NeedMore, NoId, Id };

// The checks both SSL 3.0 / TLS 1.0 hellos share; only the ClientHello's
// are logged.
prv_Hello prv_V3Hello(const u8* w, u32 n, u8 ucType, bool bLog, u32* pulIdLength) {
    if (w[1] != 3 || w[2] > 1) return prv_Hello::NoId;
    if (w[9] != 3) {
        if (bLog) EXC_LOG(2, EXC_DBG_NONE, "SSLCHello v3.0 vers wrong\n");
        return prv_Hello::NoId;
    }
    if (w[kV3Type] != ucType) {
        if (bLog) EXC_LOG(2, EXC_DBG_NONE, "SSLCHello v3.0 not chello\n");
        return prv_Hello::NoId;
    }
    if (w[10] > 1) {
        if (bLog) EXC_LOG(2, EXC_DBG_NONE, "SSLCHello v3.0 vers2 wrong\n");
        return prv_Hello::NoId;
    }
    // 0 also when only 43 bytes came: the window is zero-filled.
    const u32 ulL = w[kV3IdLength];
    if (ulL == 0 || ulL > kMaxIdLength) return prv_Hello::NoId;
    if (n < kV3Id + ulL) {
        if (bLog) EXC_LOG(2, EXC_DBG_NONE, "SSLCHello not enough data 4 sessid\n");
        return prv_Hello::NeedMore;
    }
    *pulIdLength = ulL;
    return prv_Hello::Id;
}

u8 prv_ClientHelloV3(const u8* w, u32 n, EXC_SSLSessionId* pid) {
    if (n < kV3Least) {
        EXC_LOG(2, EXC_DBG_NONE, "SSLCHello V3or4 least 43 got %d\n", n);
        return EXC_SSL_NEED_MORE;
    }
    u32 ulL = 0;
    switch (prv_V3Hello(w, n, kClientHello, true, &ulL)) {
        case prv_Hello::NeedMore:
            return EXC_SSL_NEED_MORE;
        case prv_Hello::NoId:
            return EXC_SSL_JUDGED;
        case prv_Hello::Id:
            break;
    }
    std::memcpy(pid->id, w + kV3Id, ulL);
    pid->length = static_cast<u16>(ulL);
    return EXC_SSL_JUDGED;
}

u8 prv_ClientHelloV2(const u8* w, u32 n, EXC_SSLSessionId* pid) {
    if (w[kV2Type] != kClientHello) {
        EXC_LOG(2, EXC_DBG_NONE, "SSLCHello v2 but type and/or version wrong\n");
        return EXC_SSL_JUDGED;
    }
    const u32 ulK = EXC_LdBe16(w, kV2CipherLength);
    const u32 ulL = EXC_LdBe16(w, kV2IdLength);
    if (ulL == 0) return EXC_SSL_JUDGED;
    if (ulL > kMaxIdLength) {
        EXC_LOG(2, EXC_DBG_NONE, "SSLCHello v2 but session id > 32 (dec)\n");
        return EXC_SSL_JUDGED;
    }
    // An id that ends past the window can never be read: waiting for more
    // would hold the client for ever.
    const u32 ulEnd = kV2Specs + ulK + ulL;
    if (ulEnd > EXC_SSL_WINDOW) {
        EXC_LOG(2, EXC_DBG_NONE, "SSLCHello v2 sessid beyond window\n");
        return EXC_SSL_JUDGED;
    }
    if (n < ulEnd) {
        EXC_LOG(2, EXC_DBG_NONE, "SSLCHello not enough data for sessid V2\n");
        return EXC_SSL_NEED_MORE;
    }
    std::memcpy(pid->id, w + kV2Specs + ulK, ulL);
    pid->length = static_cast<u16>(ulL);
    return EXC_SSL_JUDGED;
}

}  // namespace

u8 EXC_SSLisClientHello(const EXC_NetworkPacketStorage* pnps) {
    EXC_SSLSessionId& gd = EXC_SSLGlobalData();
    std::memset(&gd, 0, sizeof gd);
    u8 w[EXC_SSL_WINDOW];
    u32 n = 0;
    EXC_CDgetPayLoad(pnps, w, &n);
    if (n <= 10) return EXC_SSL_NEED_MORE;
    if (w[0] == kHandshake) return prv_ClientHelloV3(w, n, &gd);
    if (w[0] == kSsl2Header) return prv_ClientHelloV2(w, n, &gd);
    EXC_LOG(2, EXC_DBG_NONE, "SSLCHello not a client hello (byte 1)\n");
    return EXC_SSL_JUDGED;
}

u8 EXC_SSLisServerHello(EXC_ConnectionRecord* pcr) {
    if (pcr == nullptr) {
        EXC_LOG(2, EXC_DBG_NONE, "EXC_SSLisServerHello: pCR is null.\n");
        return 0;
    }
    u8 w[EXC_SSL_WINDOW];
    u32 n = 0;
    EXC_CDgetPayLoad(pcr->pnpsBufData, w, &n);
    if (n <= kV3Id) {
        EXC_LOG(2, EXC_DBG_NONE, "EXC_SSLisServerHello: CDgetPayLoad got too little (%d).\n", n);
        return 0;
    }
    u32 ulL = 0;
    if (w[0] != kHandshake || prv_V3Hello(w, n, kServerHello, false, &ulL) != prv_Hello::Id) return 0;

    EXC_Server* ps = pcr->pserver;
    EXC_AffinityTable* pat = ps != nullptr && ps->pport != nullptr ? ps->pport->pat : nullptr;
    if (pat == nullptr) {
        EXC_LOG(3, EXC_DBG_NONE, "Could not get affinity table \n");
        return 0;
    }
    auto* pid = static_cast<EXC_SSLSessionId*>(EXC_Alloc(sizeof(EXC_SSLSessionId)));
    if (pid == nullptr) {
        EXC_LOG(2, EXC_DBG_NONE, "EXC_SSL:ServerHello Alloc failed \n");
        return 0;
    }
    // The bucket is hashed from bytes 3 and 7 and listings copy all 32, so
    // nothing past a short id may be left as the allocator gave it.
    std::memset(pid, 0, sizeof *pid);
    std::memcpy(pid->id, w + kV3Id, ulL);
    pid->length = static_cast<u16>(ulL);

    EXC_LockGuard g(peTheVXExecutor->lockAffinity);
    EXC_AffinityRecord* par = nullptr;
    int iIndex = 0;
    if (EXC_ATInsertRecord(pat, EXC_NULL_ADDRESS, ps, &par, &iIndex, pid) != EXC_AT_OK) EXC_Free(pid);
    EXC_LOG(3, EXC_DBG_NONE, "SSLSHello found/added sessid \n");
    return 1;
}

u8 EXC_bSSLChooseServer(EXC_Port* pport, EXC_Server** ppserver, u8 bGre) {
    EXC_LockGuard g(peTheVXExecutor->lockAffinity);
    EXC_AffinityRecord* par = nullptr;
    int iIndex = 0;
    // Expired records of the bucket go on the way.
    if (EXC_ATSelectRecord(pport->pat, EXC_NULL_ADDRESS, 0, &par, &iIndex, &EXC_SSLGlobalData()) != EXC_AT_OK) return 0;
    EXC_LOG(2, EXC_DBG_NONE, "Choosing server, found SSL record\n");
    // Under cross-port affinity the record may name the same server (by
    // key) of another port of the group.
    EXC_Server* ps = nullptr;
    if (EXC_PSelectServer(pport, par->srv->ulServerIdKey, &ps) != 0) {
        EXC_DbgInc(EXC_DBGW_AFFINITY_SERVER_GONE);
        EXC_LOG(2, EXC_DBG_NONE, "SSL misconfigured\n");
        ps = par->srv;
    }
    const bool bFresh = getVxTime() - par->age <= pport->ulStickyTime;
    if (bFresh && (ps->sWeight > 0 || ps->ulQuiesced == 1) && ps->ulQuiesced != 2 &&
        (bGre == 0 || ps->ucType == EXC_SERVER_LOCAL)) {
        *ppserver = ps;
        return 1;
    }
    EXC_LOG(2, EXC_DBG_NONE, "SSL Expired\n");
    return 0;
}
