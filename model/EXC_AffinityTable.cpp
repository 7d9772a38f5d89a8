// Affinity tables. Each bucket is a doubly linked list of affinity-record
// pool elements through the element headers, newest at the head.
#include "EXC_AffinityTable.h"

#include <cassert>
#include <cstring>

#include "../include/EXC_ExecutorState.h"
#include "../platform/kernel/spinlock.h"
#include "../runtime/EXC_Allocation.h"
#include "../runtime/EXC_Log.h"
#include "../runtime/EXC_MemoryPool.h"
#include "../runtime/EXC_Time.h"

namespace {

// Checks only that the affinity lock is held, and only in builds where assert is active; it takes
// no lock. The functions that use it expect their caller to own the lock already.
inline void prv_AssertAffinityHeld() {
    assert(kern::HoldsLock(peTheVXExecutor->lockAffinity.plock));
}

inline EXC_AffinityRecord* prv_Record(EXC_MemoryPoolElement* pmpe) { return EXC_MPData<EXC_AffinityRecord>(pmpe); }

// A record without a server yields address 0. Since 0 also means "any server" in a lookup, such a
// record can match only a lookup that names no server.
inline u32 prv_ServerAddr(const EXC_Server* pserver) {
    return pserver == nullptr ? 0 : EXC_SListenerAddr(pserver);
}

// The owner's settings decide; under cross-port affinity that is the master.
inline u16 prv_Kind(const EXC_AffinityTable* pat) { return pat->pport->usAffinityKind; }

// Unsigned: a stamp in the future counts as long expired.
inline bool prv_bAgedOut(u32 ulNow, u32 ulAge, u32 ulStickyTime) { return ulNow - ulAge > ulStickyTime; }

// Overwrites the bucket heads without returning the elements behind them, so it suits only a
// freshly obtained array. On a filled table the records would be lost to the pool;
// prv_EmptyBuckets is the way to clear one of those.
void prv_ATInitHashtableContents(EXC_AffinityTable* pat) {
    if (pat == nullptr) {
        EXC_LOG(1, EXC_DBG_NONE, "EXC_ATIHC() pat=null\n");
        return;
    }
    if (pat->pate == nullptr) {
        EXC_LOG(1, EXC_DBG_NONE, "EXC_ATIHC() pat->pate=null\n");
        return;
    }
    for (int i = 0; i < EXC_AFFINITY_BUCKETS; ++i) pat->pate[i] = nullptr;
}

// Returns a record's element with what the record owns.
void prv_FreeElement(EXC_MemoryPoolElement* pmpe) {
    EXC_AffinityRecord* par = prv_Record(pmpe);
    // The session id is a separate allocation owned by the record. It has to go before the element
    // does, because once the element is back in the pool the pointer can no longer be relied on.
    if (par->pSSLSessionId != nullptr) {
        EXC_Free(par->pSSLSessionId);
        par->pSSLSessionId = nullptr;
    }
    EXC_MPReturn(pmpe);
}

// Emptying, with lockAffinity held by the caller.
void prv_EmptyBuckets(EXC_AffinityTable* pat) {
    // Elements are not unlinked one by one: the whole chain is returned and the head is cleared
    // afterwards. The heads point at returned elements in between, which is why the lock must
    // cover the entire walk.
    for (int i = 0; i < EXC_AFFINITY_BUCKETS; ++i) {
        EXC_MemoryPoolElement* pmpe = pat->pate[i];
        while (pmpe != nullptr) {
            EXC_MemoryPoolElement* pmpeNext = pmpe->pmpeNext;
            prv_FreeElement(pmpe);
            pmpe = pmpeNext;
        }
        pat->pate[i] = nullptr;
    }
}

// Caller holds lockAffinity. Unlinks one record of bucket iIndex and returns
// its element.
void prv_ATDeleteRecord(EXC_AffinityTable* pat, EXC_MemoryPoolElement* pmpe, int iIndex) {
    if (pat == nullptr) {
        EXC_LOG(1, EXC_DBG_NONE, "EXC_ATDR() pat=null\n");
        return;
    }
    if (pat->pate == nullptr) {
        EXC_LOG(1, EXC_DBG_NONE, "EXC_ATDR() pat->pate=null\n");
        return;
    }
    // The index has to be the bucket the element really hangs in, because removing the newest
    // record moves that bucket's head. The check catches only values outside the array.
    if (iIndex < 0 || iIndex >= EXC_AFFINITY_BUCKETS) {
        EXC_LOG(1, EXC_DBG_NONE, "EXC_ATDR: index out of bounds.\n");
        return;
    }
    if (pmpe == nullptr) return;
    prv_AssertAffinityHeld();
    // Unlinking comes first because the links lie in the element's own header, which belongs to
    // the pool again after prv_FreeElement.
    EXC_MPListUnlink(pat->pate[iIndex], pmpe);
    prv_FreeElement(pmpe);
}

}  // namespace

u32 EXC_ATClientHash(u32 ulMaskedClient) {
    u8 b[4];
    std::memcpy(b, &ulMaskedClient, sizeof b);  // network order: first octet first
    return (3u * b[0] + 7u * b[1] + 7u * b[2] + 3u * b[3]) & 0xFFu;
}

// Adds bytes 3 and 7 of the id and keeps the low eight bits: 200 and 100 give 300, hence bucket
// 44. The length plays no part here; the lookup compares it separately.
u32 EXC_ATSessionHash(const EXC_SSLSessionId* pid) { return (static_cast<u32>(pid->id[3]) + pid->id[7]) & 0xFFu; }

// Expects a table that holds no bucket array, since an existing pate is replaced without being
// freed. When no memory is available pate stays null, and the other operations then refuse the
// table.
int EXC_ATInit(EXC_AffinityTable* pat, EXC_Port* pport) {
    if (pat == nullptr) {
        EXC_LOG(1, EXC_DBG_NONE, "EXC_ATInit() pat=null\n");
        return EXC_AT_BAD_ARGUMENT;
    }
    if (pport == nullptr) {
        EXC_LOG(1, EXC_DBG_NONE, "EXC_ATInit() pport=null\n");
        return EXC_AT_BAD_ARGUMENT;
    }
    pat->pport = pport;
    pat->pate = static_cast<EXC_MemoryPoolElement**>(EXC_GetPate());
    if (pat->pate == nullptr) return EXC_AT_NO_MEMORY;
    prv_ATInitHashtableContents(pat);
    EXC_ATLogDebug(pat);
    return EXC_AT_OK;
}

// Finds a record and, on the way, deletes expired ones it passes in the same bucket, so even a
// lookup changes the table. The caller must hold lockAffinity and keep it while using the returned
// record, which lies inside a pool element. The record pointer is written only on success; the
// bucket index is written as soon as the key is accepted, so it is valid for "no record" too.
int EXC_ATSelectRecord(EXC_AffinityTable* pat, u32 ulClient, u32 ulServerAddr, EXC_AffinityRecord** ppar,
                       int* piATHashTableIndex, EXC_SSLSessionId* pSessionId) {
    if (pat == nullptr) {
        EXC_LOG(1, EXC_DBG_NONE, "EXC_ATSR() pat=null\n");
        return EXC_AT_BAD_ARGUMENT;
    }
    if (pat->pate == nullptr || pat->pport == nullptr) {
        EXC_LOG(1, EXC_DBG_NONE, "EXC_ATSR() pat->pate=null\n");
        return EXC_AT_BAD_ARGUMENT;
    }
    if (ppar == nullptr) {
        EXC_LOG(1, EXC_DBG_NONE, "EXC_ATSR() ppar=null\n");
        return EXC_AT_BAD_ARGUMENT;
    }
    if (piATHashTableIndex == nullptr) {
        EXC_LOG(1, EXC_DBG_NONE, "EXC_ATSR() piATHashTableIndex=null\n");
        return EXC_AT_BAD_ARGUMENT;
    }
    prv_AssertAffinityHeld();
    EXC_LOG(5, EXC_DBG_NONE, "ATSR() entry. pat=0x%X cli=0x%X srv=0x%X i=%d\n", pat, ulClient, ulServerAddr,
            *piATHashTableIndex);
    const u16 usKind = prv_Kind(pat);
    EXC_LOG(5, EXC_DBG_NONE, "ATSR() Affinity type %d\n", usKind);

    u32 ulIndex;
    if (usKind == EXC_PORT_AFFINITY_CLIENT) {
        if (pSessionId != nullptr) {
            EXC_LOG(3, EXC_DBG_NONE, "ATSR() SSL data passed into address affinity type\n");
            return EXC_AT_BAD_ARGUMENT;
        }
        ulClient &= pat->pport->ulStickyClientAddrMask;
        ulIndex = EXC_ATClientHash(ulClient);
    } else if (usKind == EXC_PORT_AFFINITY_SSL) {
        // An empty id is refused because two ids of length 0 would compare equal without a single
        // byte being looked at.
        if (pSessionId == nullptr || pSessionId->length == 0) return EXC_AT_BAD_ARGUMENT;
        ulIndex = EXC_ATSessionHash(pSessionId);
    } else {
        EXC_LOG(3, EXC_DBG_NONE, "ATSR() Invalid Port affinity type\n");
        return EXC_AT_BAD_ARGUMENT;
    }
    *piATHashTableIndex = static_cast<int>(ulIndex);

    const u32 ulNow = getVxTime();
    const u32 ulStickyTime = pat->pport->ulStickyTime;
    EXC_MemoryPoolElement* pmpe = pat->pate[ulIndex];
    while (pmpe != nullptr) {
        // The successor is read up front because the current element may be returned to the pool
        // below.
        EXC_MemoryPoolElement* pmpeNext = pmpe->pmpeNext;
        EXC_AffinityRecord* par = prv_Record(pmpe);
        if (usKind == EXC_PORT_AFFINITY_CLIENT) {
            // The match is tested before the age, so an idle client record is still returned after
            // its sticky time has run out, provided nothing has removed it yet. Session records
            // are treated the other way round: age is tested first, and num is not considered.
            if (par->cli == ulClient && (ulServerAddr == 0 || prv_ServerAddr(par->srv) == ulServerAddr)) {
                *ppar = par;
                EXC_LOG(5, EXC_DBG_NONE, "ATSR() exit success.\n");
                return EXC_AT_OK;
            }
            // Only a record without connections may expire, as its age is stamped when the last
            // one ends. With a sticky time of 60 and a stamp of 1000, it survives at 1060 (60 > 60
            // is false) and is deleted at 1061.
            if (par->num == 0 && prv_bAgedOut(ulNow, par->age, ulStickyTime))
                prv_ATDeleteRecord(pat, pmpe, static_cast<int>(ulIndex));
        } else if (prv_bAgedOut(ulNow, par->age, ulStickyTime)) {
            prv_ATDeleteRecord(pat, pmpe, static_cast<int>(ulIndex));
        } else if (par->pSSLSessionId != nullptr && par->pSSLSessionId->length == pSessionId->length &&
                   pSessionId->length <= sizeof pSessionId->id &&
                   std::memcmp(par->pSSLSessionId->id, pSessionId->id, pSessionId->length) == 0) {
            *ppar = par;
            EXC_LOG(5, EXC_DBG_NONE, "ATSR() exit success.\n");
            return EXC_AT_OK;
        }
        pmpe = pmpeNext;
    }
    EXC_LOG(5, EXC_DBG_NONE, "ATSR() exit nosuchrecord.\n");
    return EXC_AT_NO_RECORD;
}

// Adds a record unless the key already has one; the caller holds lockAffinity. In a session table
// a successful insert hands pSessionId over to the record, which later releases it with EXC_Free.
// On any other result the id stays with the caller. Both output pointers may be null.
int EXC_ATInsertRecord(EXC_AffinityTable* pat, u32 ulClient, EXC_Server* pserver, EXC_AffinityRecord** ppar,
                       int* piATHashTableIndex, EXC_SSLSessionId* pSessionId) {
    EXC_AffinityRecord* parDummy = nullptr;
    int iDummy = 0;
    if (ppar == nullptr) ppar = &parDummy;
    if (piATHashTableIndex == nullptr) piATHashTableIndex = &iDummy;
    if (pat == nullptr) {
        EXC_LOG(1, EXC_DBG_NONE, "EXC_ATIR() pat=null\n");
        return EXC_AT_BAD_ARGUMENT;
    }
    if (pat->pate == nullptr || pat->pport == nullptr) {
        EXC_LOG(1, EXC_DBG_NONE, "EXC_ATIR() pat->pate=null\n");
        return EXC_AT_BAD_ARGUMENT;
    }
    prv_AssertAffinityHeld();
    EXC_LOG(5, EXC_DBG_NONE, "ATIR() entry. pat=0x%X cli=0x%X srv=0x%X i=%d\n", pat, ulClient,
            prv_ServerAddr(pserver), *piATHashTableIndex);

    ulClient &= pat->pport->ulStickyClientAddrMask;
    EXC_AffinityRecord* parFound = nullptr;
    int iIndex = 0;
    // Server address 0 matches any server, so a client has at most one record in the table
    // whichever server it points to. The call also supplies the bucket index used for the push
    // below.
    int rc = EXC_ATSelectRecord(pat, ulClient, 0, &parFound, &iIndex, pSessionId);
    if (rc != EXC_AT_NO_RECORD) {
        *ppar = nullptr;
        rc = EXC_AT_RECORD_EXISTS;
    } else {
        EXC_MemoryPoolElement* pmpe = EXC_MPTake(&peTheVXExecutor->mpAffinityRecords);
        if (pmpe == nullptr) {
            *ppar = nullptr;
            rc = EXC_AT_NO_MEMORY;
        } else {
            EXC_MPListPush(pat->pate[iIndex], pmpe);

            EXC_AffinityRecord* par = prv_Record(pmpe);
            par->srv = pserver;
            // Counts the connection that caused the insert; EXC_ATDisconnectClient takes it off
            // again.
            par->num = 1;
            if (prv_Kind(pat) == EXC_PORT_AFFINITY_CLIENT) {
                par->cli = ulClient;
                // A placeholder: the age of a client record is not consulted while num is above 0,
                // and the last disconnect stamps the real time.
                par->age = 0;
                par->pSSLSessionId = nullptr;
            } else {
                par->cli = 0;
                // The sticky time of a session record starts running at the insert, not at a
                // disconnect.
                par->age = getVxTime();
                par->pSSLSessionId = pSessionId;
            }
            *ppar = par;
            *piATHashTableIndex = iIndex;
            rc = EXC_AT_OK;
        }
    }
    EXC_LOG(5, EXC_DBG_NONE, "ATIR() exit rc=%d\n", rc);
    return rc;
}

// Gives back one connection of a client, taking lockAffinity itself, so the caller must not hold
// it. It passes no session id, which makes the lookup refuse session tables; their records stay as
// they are.
void EXC_ATDisconnectClient(EXC_AffinityTable* pat, u32 ulClient, u32 ulServerAddr) {
    if (pat == nullptr) {
        EXC_LOG(5, EXC_DBG_NONE, "EXC_ATDC() pat=null\n");
        return;
    }
    if (pat->pate == nullptr || pat->pport == nullptr) {
        EXC_LOG(5, EXC_DBG_NONE, "EXC_ATDC() pat->pate=null\n");
        return;
    }
    EXC_LOG(5, EXC_DBG_NONE, "ATDC() entry. pat=0x%X cli=0x%X srv=0x%X\n", pat, ulClient, ulServerAddr);
    {
        // One hold of the lock covers both lookup and update, otherwise the record found could be
        // deleted before its count is changed.
        EXC_LockGuard g(peTheVXExecutor->lockAffinity);
        EXC_AffinityRecord* par = nullptr;
        int iIndex = 0;
        // The lookup masks the client itself.
        if (EXC_ATSelectRecord(pat, ulClient, ulServerAddr, &par, &iIndex, nullptr) == EXC_AT_OK) {
            // The count stops at 0. Going from 3 to 2 leaves the age alone, while going from 1 to
            // 0 stamps the time from which the record may expire. A further disconnect at 0 keeps
            // the count and renews the stamp.
            if (par->num <= 1) {
                par->num = 0;
                par->age = getVxTime();
                EXC_LOG(5, EXC_DBG_NONE, "ATDC() final\n");
            } else {
                par->num -= 1;
                EXC_LOG(5, EXC_DBG_NONE, "ATDC() num=%d\n", par->num);
            }
        }
    }
    EXC_LOG(5, EXC_DBG_NONE, "ATDC() exit\n");
}

// Deletes a client's record at once, regardless of its connection count, age or server. It takes
// lockAffinity itself. ppar, if given, is set to null, since no record is left to hand out.
int EXC_ATDeleteSDARecord(EXC_AffinityTable* pat, u32 ulClient, EXC_AffinityRecord** ppar, int* piATHashTableIndex) {
    int iDummy = 0;
    if (piATHashTableIndex == nullptr) piATHashTableIndex = &iDummy;
    if (ppar != nullptr) *ppar = nullptr;
    if (pat == nullptr) {
        EXC_LOG(1, EXC_DBG_NONE, "ATDSDAR() pat=null\n");
        return EXC_AT_BAD_ARGUMENT;
    }
    if (pat->pate == nullptr || pat->pport == nullptr) {
        EXC_LOG(1, EXC_DBG_NONE, "ATDSDAR() pat->pate=null\n");
        return EXC_AT_BAD_ARGUMENT;
    }
    EXC_LOG(5, EXC_DBG_NONE, "ATDSDAR() entry. pat=0x%X cli=0x%X i=%d\n", pat, ulClient, *piATHashTableIndex);
    // Session records all carry client 0: an address delete must not reach them.
    if (prv_Kind(pat) != EXC_PORT_AFFINITY_CLIENT) {
        EXC_LOG(3, EXC_DBG_NONE, "ATDSDAR() not an address affinity table\n");
        return EXC_AT_BAD_ARGUMENT;
    }
    int rc = EXC_AT_NO_RECORD;
    {
        EXC_LockGuard g(peTheVXExecutor->lockAffinity);
        // The mask has to be applied before hashing, because the record was stored under the
        // masked address.
        ulClient &= pat->pport->ulStickyClientAddrMask;
        const int iIndex = static_cast<int>(EXC_ATClientHash(ulClient));
        *piATHashTableIndex = iIndex;
        for (EXC_MemoryPoolElement* pmpe = pat->pate[iIndex]; pmpe != nullptr; pmpe = pmpe->pmpeNext) {
            if (prv_Record(pmpe)->cli == ulClient) {
                prv_ATDeleteRecord(pat, pmpe, iIndex);
                rc = EXC_AT_OK;
                // Leaving the loop here is required: its step would otherwise read pmpeNext from
                // an element already returned to the pool.
                break;
            }
        }
    }
    if (rc == EXC_AT_OK)
        EXC_LOG(5, EXC_DBG_NONE, "ATDSDAR() exit success.\n");
    else
        EXC_LOG(5, EXC_DBG_NONE, "ATDSDAR() exit nosuchrecord.\n");
    return rc;
}

// Drops the records that point to a server, whatever their count or age. Lookups follow srv to get
// the address, so this belongs before the server object goes away. The pointer is only compared
// here, never followed.
void EXC_ATRemoveServer(EXC_AffinityTable* pat, EXC_Server* pserver) {
    if (pat == nullptr) {
        EXC_LOG(5, EXC_DBG_NONE, "EXC_ATRS() pat=null\n");
        return;
    }
    if (pat->pate == nullptr) {
        EXC_LOG(5, EXC_DBG_NONE, "EXC_ATRS() pat->pate=null\n");
        return;
    }
    EXC_LOG(5, EXC_DBG_NONE, "ATRS() entry. pat=0x%X srv=0x%X\n", pat, pserver);
    for (int i = 0; i < EXC_AFFINITY_BUCKETS; ++i) {
        // The lock is taken afresh for each bucket, letting other users in between. A bucket
        // already swept is not visited again, so the caller must see to it that no new records for
        // this server are inserted meanwhile.
        EXC_LockGuard g(peTheVXExecutor->lockAffinity);
        EXC_MemoryPoolElement* pmpe = pat->pate[i];
        while (pmpe != nullptr) {
            EXC_MemoryPoolElement* pmpeNext = pmpe->pmpeNext;
            if (prv_Record(pmpe)->srv == pserver) prv_ATDeleteRecord(pat, pmpe, i);
            pmpe = pmpeNext;
        }
    }
    EXC_LOG(5, EXC_DBG_NONE, "ATRS() exit\n");
}

// Sweeps the whole table under a lock the caller already holds, unlike EXC_ATRemoveServer. Client
// records go only when idle and aged out, session records by age alone; with any other affinity
// kind nothing is deleted.
int EXC_ATGarbageCollect(EXC_AffinityTable* pat) {
    if (pat == nullptr) {
        EXC_LOG(5, EXC_DBG_NONE, "EXC_ATGC() pat=null\n");
        return EXC_AT_BAD_ARGUMENT;
    }
    if (pat->pport == nullptr) {
        EXC_LOG(5, EXC_DBG_NONE, "EXC_ATGC() pat->pport=null\n");
        return EXC_AT_BAD_ARGUMENT;
    }
    if (pat->pate == nullptr) {
        EXC_LOG(5, EXC_DBG_NONE, "EXC_ATGC() pat->pate=null\n");
        return EXC_AT_BAD_ARGUMENT;
    }
    prv_AssertAffinityHeld();
    EXC_Port* pport = pat->pport;
    EXC_LOG(5, EXC_DBG_NONE, "ATGC() entry. pat=0x%X pport=0x%X port=%d pate=0x%X\n", pat, pport,
            EXC_ntohs(pport->usPort), pat->pate);
    const u16 usKind = pport->usAffinityKind;
    const u32 ulNow = getVxTime();
    const u32 ulStickyTime = pport->ulStickyTime;
    for (int i = 0; i < EXC_AFFINITY_BUCKETS; ++i) {
        EXC_MemoryPoolElement* pmpe = pat->pate[i];
        while (pmpe != nullptr) {
            EXC_LOG(5, EXC_DBG_NONE, "ATGC() i=%d pmpe=0x%X\n", i, pmpe);
            EXC_MemoryPoolElement* pmpeNext = pmpe->pmpeNext;
            EXC_LOG(5, EXC_DBG_NONE, "ATGC() pmpeNext=0x%X\n", pmpeNext);
            EXC_AffinityRecord* par = prv_Record(pmpe);
            EXC_LOG(5, EXC_DBG_NONE, "ATGC() par=0x%X\n", par);
            EXC_ARLogDebug(par);
            if (usKind == EXC_PORT_AFFINITY_CLIENT) {
                if (par->num == 0 && prv_bAgedOut(ulNow, par->age, ulStickyTime)) {
                    EXC_LOG(5, EXC_DBG_NONE, "ATGC() deleting\n");
                    prv_ATDeleteRecord(pat, pmpe, i);
                }
            } else if (usKind == EXC_PORT_AFFINITY_SSL) {
                // Signed here: a record stamped in the future survives.
                if (static_cast<i32>(ulNow - par->age) > static_cast<i32>(ulStickyTime))
                    prv_ATDeleteRecord(pat, pmpe, i);
            }
            pmpe = pmpeNext;
        }
    }
    EXC_ATLogDebug(pat);
    EXC_LOG(5, EXC_DBG_NONE, "ATGC() exit. pat=0x%X\n", pat);
    return EXC_AT_OK;
}

// Empties the table but keeps its array and owner, so it can be filled again without a new
// EXC_ATInit. The caller must not hold lockAffinity.
void EXC_ATDeallocateHashtableContents(EXC_AffinityTable* pat) {
    if (pat == nullptr) {
        EXC_LOG(1, EXC_DBG_NONE, "EXC_ATDHC() pat=null\n");
        return;
    }
    if (pat->pate == nullptr) {
        EXC_LOG(1, EXC_DBG_NONE, "EXC_ATDHC() pat->pate=null\n");
        return;
    }
    EXC_LockGuard g(peTheVXExecutor->lockAffinity);
    prv_EmptyBuckets(pat);
}

void EXC_ATDelete(EXC_AffinityTable* pat) {
    if (pat == nullptr) {
        EXC_LOG(1, EXC_DBG_NONE, "EXC_ATDelete() pat=null\n");
        return;
    }
    if (pat->pate == nullptr) {
        EXC_LOG(1, EXC_DBG_NONE, "EXC_ATDelete() pat->pate=null\n");
        return;
    }
    {
        EXC_LockGuard g(peTheVXExecutor->lockAffinity);
        prv_EmptyBuckets(pat);
    }
    // The array is freed after the lock is released, so by this point the caller must have made
    // sure that nobody else still uses the table.
    EXC_Free(pat->pate);
    // Cleared too, so that every use before a new init refuses.
    pat->pate = nullptr;
    pat->pport = nullptr;
}

void EXC_ARLogDebug(EXC_AffinityRecord* par) {
    if (par == nullptr || !EXC_LogGate(5, EXC_DBG_NONE)) return;
    // The age shown is the time elapsed since the stamp, not the stamp itself. For a client record
    // that has not yet been idle the stamp is 0, so the current time appears.
    EXC_LOG(5, EXC_DBG_NONE, "ARLD(): par=0x%X cli=0x%X num=%d age=%d srv=0x%X\n", par, par->cli, par->num,
            getVxTime() - par->age, par->srv);
}

// Walks the buckets without taking or checking the lock. EXC_ATGarbageCollect calls it with the
// lock held, EXC_ATInit on a table that is still empty; other callers need similar protection.
void EXC_ATLogDebug(EXC_AffinityTable* pat) {
    // The walk is skipped altogether below level 5.
    if (pat == nullptr || !EXC_LogGate(5, EXC_DBG_NONE)) return;
    EXC_LOG(5, EXC_DBG_NONE, "ATLD() entry: pat=0x%X pport=0x%X port=%d pate=0x%X\n", pat, pat->pport,
            pat->pport == nullptr ? 0 : EXC_ntohs(pat->pport->usPort), pat->pate);
    if (pat->pate != nullptr) {
        for (int i = 0; i < EXC_AFFINITY_BUCKETS; ++i) {
            for (EXC_MemoryPoolElement* pmpe = pat->pate[i]; pmpe != nullptr; pmpe = pmpe->pmpeNext) {
                EXC_LOG(5, EXC_DBG_NONE, "ATLD: i=%d\n", i);
                EXC_ARLogDebug(prv_Record(pmpe));
            }
        }
    }
    EXC_LOG(5, EXC_DBG_NONE, "ATLD() exit\n");
}
