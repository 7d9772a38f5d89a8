#include "EXC_Server.h"

#include <cstring>

#include "../include/EXC_Bytes.h"
#include "../include/EXC_Executor.h"
#include "../include/EXC_ExecutorState.h"
#include "../include/EXC_Settings.h"
#include "../runtime/EXC_Log.h"
#include "EXC_ModelState.h"
#include "EXC_Port.h"
#include "EXC_PortWeights.h"
#include "EXC_ReturnAddressTable.h"
#include "EXC_ServerSet.h"
#include "EXC_SettingRows.h"

namespace {

// The offsets count from the start of this entry, not of the whole buffer. Both text fields are
// copied at full size, so bytes behind a terminator come along too. prv_WriteListener must use the
// same layout.
void prv_ReadListener(const u8* pucEntry, EXC_Listener* pl) {
    pl->ipaListenerAddress = EXC_Ld32(pucEntry, EXC_LSET_ADDRESS);
    pl->usMapPort = EXC_Ld16(pucEntry, EXC_LSET_MAP_PORT);
    pl->iProtocol = static_cast<i32>(EXC_Ld32(pucEntry, EXC_LSET_PROTOCOL));
    pl->iConnectTimeout = static_cast<i32>(EXC_Ld32(pucEntry, EXC_LSET_CONNECT_TIMEOUT));
    pl->iWaitForContinue = static_cast<i32>(EXC_Ld32(pucEntry, EXC_LSET_WAIT_FOR_CONTINUE));
    std::memcpy(pl->szKeyRing, pucEntry + EXC_LSET_KEY_RING, EXC_KEY_RING_SIZE);
    std::memcpy(pl->szStashFile, pucEntry + EXC_LSET_STASH_FILE, EXC_STASH_FILE_SIZE);
}

void prv_WriteListener(const EXC_Listener* pl, u8* pucEntry) {
    EXC_St32(pucEntry, EXC_LSET_ADDRESS, pl->ipaListenerAddress);
    EXC_St16(pucEntry, EXC_LSET_MAP_PORT, pl->usMapPort);
    // The port takes two bytes; the two after it are zeroed so that nothing old from the caller's
    // buffer remains in the entry.
    EXC_St16(pucEntry, EXC_LSET_MAP_PORT + 2, 0);
    EXC_St32(pucEntry, EXC_LSET_PROTOCOL, static_cast<u32>(pl->iProtocol));
    EXC_St32(pucEntry, EXC_LSET_CONNECT_TIMEOUT, static_cast<u32>(pl->iConnectTimeout));
    EXC_St32(pucEntry, EXC_LSET_WAIT_FOR_CONTINUE, static_cast<u32>(pl->iWaitForContinue));
    std::memcpy(pucEntry + EXC_LSET_KEY_RING, pl->szKeyRing, EXC_KEY_RING_SIZE);
    std::memcpy(pucEntry + EXC_LSET_STASH_FILE, pl->szStashFile, EXC_STASH_FILE_SIZE);
}

// Registers the return address the server now names. The server holds at
// most one reference: naming the held address again only hands it to the
// cluster's HA machine, and a new address is taken before the old one is
// let go, so a refusal leaves the old registration as it was.
int prv_RegisterReturnAddress(EXC_Server* pserver, u32 ulAddress) {
    EXC_ReturnAddressTable* prat = pratTheVXReturnAddressTable;
    const u32 ulFsmAddr = pserver->pport->pclus->ulFsmAddr;
    // What is registered can differ from ulReturnAddress, which may name an address that was never
    // registered, as it does after EXC_SInit. Only this field tells what has to be let go.
    const u32 ulHeld = pserver->ulRegisteredReturnAddress;

    // Inserting a held address again would take a second reference, while EXC_SDelete gives back
    // only one.
    if (ulHeld != EXC_NULL_ADDRESS && ulAddress == ulHeld) {
        EXC_ReturnAddressRecord* prar = nullptr;
        if (EXC_RATSelectRecord(prat, ulAddress, &prar) == 0) {
            prar->eiaFsmAddr.store(ulFsmAddr);
            return 0;
        }
        // The record went without this server letting go: take it anew.
        pserver->ulRegisteredReturnAddress = EXC_NULL_ADDRESS;
    }
    if (ulAddress == EXC_NULL_ADDRESS) {
        // No address to answer for: only the held one is let go.
        if (ulHeld != EXC_NULL_ADDRESS) (void)EXC_RATDeleteReturnAddress(prat, ulHeld);
        pserver->ulRegisteredReturnAddress = EXC_NULL_ADDRESS;
        return 0;
    }
    const int iRC = EXC_RATInsertReturnAddress(prat, ulFsmAddr, ulAddress);
    // The table refused: its code goes back to the caller, and nothing has been deleted yet.
    if (iRC != 0) return iRC;
    // The field is tested again instead of ulHeld, because the path for a vanished record has
    // cleared it. There ulHeld equals ulAddress, and deleting it would remove the registration
    // just made.
    if (pserver->ulRegisteredReturnAddress != EXC_NULL_ADDRESS) {
        (void)EXC_RATDeleteReturnAddress(prat, pserver->ulRegisteredReturnAddress);
    }
    pserver->ulRegisteredReturnAddress = ulAddress;
    return 0;
}

// The listeners to read: at most the slots there are, whatever the count.
u16 prv_usListenersInUse(const EXC_Server* pserver) {
    return pserver->usNumListeners <= EXC_MAX_LISTENERS ? pserver->usNumListeners
                                                        : static_cast<u16>(EXC_MAX_LISTENERS);
}

// Content routing refuses collocation for every server of the port; method 0 and the MAC method
// refuse it for remote servers only.
bool prv_CollocatedRefused(const EXC_Server* pserver) {
    const EXC_Port* pport = pserver->pport;
    if (EXC_PIsContentRouted(pport)) return true;
    return pserver->ucType == EXC_SERVER_REMOTE && (pport->sMethod == 0 || pport->sMethod == EXC_METHOD_MAC);
}

// The settings that are plain copies, in the order they are taken: those
// before the return address, and those after the collocation, each of
// which clears an earlier refusal from the result.
constexpr EXC_SettingRow<EXC_Server> kRowsBeforeReturnAddress[] = {
    EXC_SettingField<&EXC_Server::ucFixedWeight>(EXC_SSET_F_FIXED_WEIGHT, EXC_SSET_FIXED_WEIGHT),
    EXC_SettingField<&EXC_Server::ucPhysicalAddress>(EXC_SSET_F_ROUTER_MAC, EXC_SSET_MAC),
    EXC_SettingField<&EXC_Server::ulRouterAddress>(EXC_SSET_F_ROUTER_MAC, EXC_SSET_ROUTER,
                                                   "SUpdateServer(): set ulRouterAddress (0x%X) and MAC addr.\n"),
};
constexpr EXC_SettingRow<EXC_Server> kRowsAfterCollocated[] = {
    EXC_SettingField<&EXC_Server::ulSticky>(EXC_SSET_F_STICKY, EXC_SSET_STICKY,
                                            "SUpdateServer(): pserver->ulSticky = %x\n"),
    EXC_SettingField<&EXC_Server::ulQuiesced>(EXC_SSET_F_QUIESCED, EXC_SSET_QUIESCED,
                                              "SUpdateServer(): pserver->ulQuiesced = %x\n"),
    EXC_SettingField<&EXC_Server::szAdvisorRequest>(EXC_SSET_F_ADVISOR_REQUEST, EXC_SSET_ADVISOR_REQUEST,
                                                    "SUpdateServer(): pserver->szAdvisorRequest = %s\n"),
    EXC_SettingField<&EXC_Server::szAdvisorResponse>(EXC_SSET_F_ADVISOR_RESPONSE, EXC_SSET_ADVISOR_RESPONSE,
                                                     "SUpdateServer(): pserver->szAdvisorResponse = %s\n"),
    EXC_SettingField<&EXC_Server::CookieValue>(EXC_SSET_F_COOKIE_VALUE, EXC_SSET_COOKIE_VALUE,
                                               "SUpdateServer(): set CookieValue %s\n"),
    // The controller sends the router along with the clone id.
    EXC_SettingField<&EXC_Server::ulRouterAddress>(EXC_SSET_F_CLONE_ID, EXC_SSET_ROUTER),
    EXC_SettingField<&EXC_Server::CloneID>(EXC_SSET_F_CLONE_ID, EXC_SSET_CLONE_ID, "SUpdateServer(): set CloneID\n"),
    EXC_SettingField<&EXC_Server::ulCPSMaximum>(EXC_SSET_F_CPS_MAXIMUM, EXC_SSET_CPS_MAXIMUM,
                                                "SUpdateServer(): pserver->ulCPSMaximum = %x\n"),
};

}  // namespace

// Fills the record but does not link it into the port's list, count it among the local nodes or
// refresh the port's weights; those steps are left to the caller. The port's sMethod and the
// executor's own address are read here, so both must be set beforehand.
int EXC_SInit(EXC_Server* pserver, EXC_Port* pport, const char* pszName, u32 ulServerIdKey, const u8* pucMAC,
              u32 ulListenerAddress, u16 usMapPort, i16 sWeight, const char* pszCookieValue,
              const char* pszCloneID) {
    EXC_CopyTextField(pserver->szName, pszName, EXC_NAME_SIZE);
    pserver->ulServerIdKey = ulServerIdKey;
    // Without a MAC the field is zeroed, so no bytes from an earlier use of the memory remain.
    if (pucMAC != nullptr) {
        std::memcpy(pserver->ucPhysicalAddress, pucMAC, sizeof pserver->ucPhysicalAddress);
    } else {
        std::memset(pserver->ucPhysicalAddress, 0, sizeof pserver->ucPhysicalAddress);
    }
    EXC_CopyTextField(pserver->CookieValue, pszCookieValue, EXC_COOKIE_VALUE_SIZE);
    EXC_CopyTextField(pserver->CloneID, pszCloneID, EXC_CLONE_ID_SIZE);

    pserver->usNumListeners = 1;
    pserver->Listeners[0].ipaListenerAddress = ulListenerAddress;
    pserver->Listeners[0].usMapPort = usMapPort;

    pserver->sWeight = sWeight;
    pserver->ucFixedWeight = 0;
    // -1 means that no weight is waiting. EXC_SUpdateServer never saves -1 here, so the two cannot
    // be confused.
    pserver->sSavedWeight = -1;
    pserver->ucType = EXC_SERVER_LOCAL;
    pserver->ulTotalConnections = 0;
    pserver->ulTotalTCPConnections = 0;
    pserver->ulTotalUDPConnections = 0;
    pserver->ulActiveConnections = 0;
    pserver->ulNumHalfOpen = 0;
    pserver->ulFINishedConnections = 0;
    pserver->ulCompleteConnections = 0;
    pserver->ulCollocated = 0;
    pserver->ulBytesRemainder = 0;
    pserver->ulBytesTransferred = 0;
    pserver->ulBytesPerSecond = 0;
    pserver->ulConnectionsPerSecond = 0;
    pserver->ulQuiesced = 0;
    pserver->ulSticky = 1;
    pserver->ulCPSMaximum = EXC_CPS_UNLIMITED;
    // Under the NAT method the server's own address serves as its first router address; under
    // other methods it stays null until the settings bring one.
    pserver->ulRouterAddress = pport->sMethod == EXC_METHOD_NAT ? ulListenerAddress : EXC_NULL_ADDRESS;
    // The own address stands in until the settings name one; it is not
    // registered, so the server holds no reference yet.
    pserver->ulReturnAddress = peTheVXExecutor->ulNFA;
    pserver->ulRegisteredReturnAddress = EXC_NULL_ADDRESS;
    EXC_CopyTextField(pserver->szAdvisorRequest, EXC_S_DEFAULT_ADVISOR_REQUEST, EXC_ADVISOR_TEXT_SIZE);
    std::memset(pserver->szAdvisorResponse, 0, sizeof pserver->szAdvisorResponse);
    pserver->pport = pport;
    pserver->pserverNext = nullptr;
    pserver->pserverPrev = nullptr;
    return 0;
}

int EXC_SUpdateServer(EXC_Server* pserver, u8* pucSettings) {
    u8* p = pucSettings;
    EXC_Port* pport = pserver->pport;
    int iRC = 0;

    if (EXC_Ld8(p, EXC_SSET_F_WEIGHT) != 0) {
        const i16 sNew = static_cast<i16>(EXC_Ld16(p, EXC_SSET_WEIGHT));
        // Asked for before the bound is checked: a refused weight still
        // has the failed server's connections reset.
        if (pserver->sWeight > 0 && sNew <= 0) peTheVXExecutor->rlResets.bScanRequested = 1;
        if (sNew > pport->sWeightBound) return EXC_S_WEIGHT_REFUSED;
        if (pserver->sWeight == -1) {
            // Marked down: the weight waits for the mark-up.
            if (sNew != -1) pserver->sSavedWeight = sNew;
        } else {
            pserver->sWeight = sNew;
            EXC_PSetMaxWeight(pport);
        }
        EXC_St8(p, EXC_SSET_F_WEIGHT, 0);
    }

    if (EXC_TakeSetFlag(p, EXC_SSET_F_TYPE)) {
        const u8 ucNew = EXC_Ld8(p, EXC_SSET_TYPE);
        const bool bWasLocal = pserver->ucType == EXC_SERVER_LOCAL;
        const bool bIsLocal = ucNew == EXC_SERVER_LOCAL;
        if (!bWasLocal && bIsLocal) {
            ++pport->ulNumNodesLocal;
        } else if (bWasLocal && !bIsLocal && pport->ulNumNodesLocal != 0) {
            --pport->ulNumNodesLocal;
        }
        pserver->ucType = ucNew;
        EXC_PSetMaxWeight(pport);
    }

    (void)EXC_ApplySettingRows<EXC_Server>(pserver, p, kRowsBeforeReturnAddress);

    if (EXC_Ld8(p, EXC_SSET_F_RETURN_ADDRESS) != 0) {
        // The field takes the address even when it cannot be registered.
        pserver->ulReturnAddress = EXC_Ld32(p, EXC_SSET_RETURN_ADDRESS);
        iRC = prv_RegisterReturnAddress(pserver, pserver->ulReturnAddress);
        if (iRC == 0) EXC_St8(p, EXC_SSET_F_RETURN_ADDRESS, 0);
    }

    if (EXC_Ld8(p, EXC_SSET_F_COLLOCATED) != 0) {
        if (prv_CollocatedRefused(pserver)) {
            iRC = EXC_S_COLLOCATED_REFUSED;
        } else {
            pserver->ulCollocated = EXC_Ld32(p, EXC_SSET_COLLOCATED);
            EXC_LOG(3, EXC_DBG_NONE, "SUpdateServer(): pserver->ulCollocated = %x\n", pserver->ulCollocated);
            iRC = 0;
            EXC_St8(p, EXC_SSET_F_COLLOCATED, 0);
        }
    }

    if (EXC_ApplySettingRows<EXC_Server>(pserver, p, kRowsAfterCollocated)) iRC = 0;

    if (EXC_Ld8(p, EXC_SSET_F_LISTENERS) != 0) {
        // The server has two slots: any other count is refused whole.
        const u16 usCount = EXC_Ld16(p, EXC_SSET_NUM_LISTENERS);
        if (usCount >= 1 && usCount <= EXC_MAX_LISTENERS) {
            pserver->usNumListeners = usCount;
            for (u16 i = 0; i < usCount; ++i) {
                prv_ReadListener(p + EXC_SSET_LISTENERS + EXC_LISTENER_WIRE_SIZE * i, &pserver->Listeners[i]);
            }
            iRC = 0;
            EXC_St8(p, EXC_SSET_F_LISTENERS, 0);
        }
    }

    return iRC;
}

// Writes values but no flags, so the caller must set the flags it wants before sending the buffer
// to EXC_SUpdateServer. Listener entries beyond those in use keep whatever the buffer held, so a
// caller should clear it first or go by the count.
void EXC_SGetServerSettings(const EXC_Server* pserver, u8* pucSettings) {
    u8* p = pucSettings;
    const u16 usCount = prv_usListenersInUse(pserver);
    EXC_St16(p, EXC_SSET_NUM_LISTENERS, pserver->usNumListeners);
    for (u16 i = 0; i < usCount; ++i) {
        prv_WriteListener(&pserver->Listeners[i], p + EXC_SSET_LISTENERS + EXC_LISTENER_WIRE_SIZE * i);
    }
    std::memcpy(p + EXC_SSET_MAC, pserver->ucPhysicalAddress, sizeof pserver->ucPhysicalAddress);
    // A server marked down reports -1, not its saved weight. It goes out as 0xFFFF, and the cast
    // to i16 in EXC_SUpdateServer turns it back into -1.
    EXC_St16(p, EXC_SSET_WEIGHT, static_cast<u16>(pserver->sWeight));
    EXC_St8(p, EXC_SSET_FIXED_WEIGHT, pserver->ucFixedWeight);
    EXC_St8(p, EXC_SSET_TYPE, pserver->ucType);
    EXC_St32(p, EXC_SSET_ROUTER, pserver->ulRouterAddress);
    EXC_St32(p, EXC_SSET_RETURN_ADDRESS, pserver->ulReturnAddress);
    EXC_St32(p, EXC_SSET_COLLOCATED, pserver->ulCollocated);
    EXC_St32(p, EXC_SSET_STICKY, pserver->ulSticky);
    EXC_St32(p, EXC_SSET_QUIESCED, pserver->ulQuiesced);
    EXC_St32(p, EXC_SSET_CPS_MAXIMUM, pserver->ulCPSMaximum);
    std::memcpy(p + EXC_SSET_ADVISOR_REQUEST, pserver->szAdvisorRequest, EXC_ADVISOR_TEXT_SIZE);
    std::memcpy(p + EXC_SSET_ADVISOR_RESPONSE, pserver->szAdvisorResponse, EXC_ADVISOR_TEXT_SIZE);
    std::memcpy(p + EXC_SSET_COOKIE_VALUE, pserver->CookieValue, EXC_COOKIE_VALUE_SIZE);
    std::memcpy(p + EXC_SSET_CLONE_ID, pserver->CloneID, EXC_CLONE_ID_SIZE);
}

// Neither unlinks nor frees the record; it only gives up the table reference. Clearing the field
// makes a second call do nothing.
int EXC_SDelete(EXC_Server* pserver) {
    // Exactly the reference this server took, whatever the port's method
    // is now; an address no longer in the table is ignored.
    if (pserver->ulRegisteredReturnAddress != EXC_NULL_ADDRESS) {
        (void)EXC_RATDeleteReturnAddress(pratTheVXReturnAddressTable, pserver->ulRegisteredReturnAddress);
        pserver->ulRegisteredReturnAddress = EXC_NULL_ADDRESS;
    }
    return 0;
}

// Raises the server's count and then passes the event on to its port. A null server is logged and
// leaves the port's count alone too.
void EXC_SIncrementHalfOpen(EXC_Server* pserver) {
    if (pserver == nullptr) {
        EXC_LOG(4, EXC_DBG_NONE, "EXC_SIncrementHalfOpen null pserver\n");
        return;
    }
    ++pserver->ulNumHalfOpen;
    EXC_LOG(5, EXC_DBG_NONE, "EXC_SIncrementHalfOpen numHalfOpen=%d\n", pserver->ulNumHalfOpen);
    EXC_PIncrementHalfOpen(pserver->pport);
}

void EXC_SClearHalfOpen(EXC_Server* pserver) {
    if (pserver == nullptr) {
        EXC_LOG(4, EXC_DBG_NONE, "EXC_SClearHalfOpen null pserver\n");
        return;
    }
    // The count is unsigned, so lowering 0 would turn it into 4294967295. Clearing more often than
    // counting therefore stops at 0.
    if (pserver->ulNumHalfOpen == 0) {
        EXC_LOG(3, EXC_DBG_NONE, "EXC_SClearHalfOpen pserver->numHalfOpen already == 0, not decrementing\n");
    } else {
        --pserver->ulNumHalfOpen;
    }
    EXC_LOG(3, EXC_DBG_NONE, "EXC_SClearHalfOpen pserver->numHalfOpen=%d\n", pserver->ulNumHalfOpen);
    // The port counts on its own: it is lowered even when the server was
    // already at 0.
    EXC_PClearHalfOpen(pserver->pport);
}

void EXC_SIncrementBytesTransferred(EXC_Server* pserver, u32 ulBytes) {
    if (pserver == nullptr) {
        EXC_LOG(4, EXC_DBG_NONE, "EXC_SIncrementBytesTransferred null pserver\n");
        return;
    }
    // Summed in 64 bits: a large count must not wrap the remainder.
    const u64 ullTotal = static_cast<u64>(pserver->ulBytesRemainder) + ulBytes;
    // Example: a remainder of 900 plus 2300 bytes makes 3200, so 3 is added and 200 is kept.
    // Without the remainder, packets shorter than 1000 bytes would never show up in the total.
    pserver->ulBytesRemainder = static_cast<u32>(ullTotal % 1000);
    pserver->ulBytesTransferred += static_cast<u32>(ullTotal / 1000);
}

// Ends one measuring interval; ulSeconds must be the time since the previous call, because the
// sums restart here.
void EXC_SCalculateBPS(int iLevel, EXC_Server* pserver, u32 ulSeconds) {
    if (pserver == nullptr) {
        EXC_LOG(4, EXC_DBG_NONE, "EXC_SCalculateBPS null pserver\n");
        return;
    }
    // Whole division of thousands of bytes: 6000 over 4 seconds gives 1500, and 7 over 10 seconds
    // gives 0. An interval of 0 seconds gives a rate of 0 instead of a division by zero.
    pserver->ulBytesPerSecond = ulSeconds != 0 ? pserver->ulBytesTransferred / ulSeconds : 0;
    EXC_LOG(iLevel, EXC_DBG_NONE, "SCBPS:   serv 0x%X bt=%d bps=%d\n", pserver->Listeners[0].ipaListenerAddress,
            pserver->ulBytesTransferred, pserver->ulBytesPerSecond);
    // Reset only after the log line has shown the sum. Up to 999 bytes in the remainder are
    // dropped and do not carry into the next interval.
    pserver->ulBytesTransferred = 0;
    pserver->ulBytesRemainder = 0;
}

// The count is stored first so that the flags are worked out with it. The server must already
// belong to a port, as the port's rules are walked.
void EXC_SSetCPSCount(EXC_Server* pserver, u32 ulConnectionsPerSecond) {
    pserver->ulConnectionsPerSecond = ulConnectionsPerSecond;
    for (EXC_Rule* prule = pserver->pport->pruleHead; prule != nullptr; prule = prule->pruleNext) {
        // Rules of other types are passed over; their sets keep the flag they have.
        if (prule->ucType != EXC_RULE_CPS) continue;
        EXC_LOG(9, EXC_DBG_NONE, "EXC_SSetCPSCount: Updating CPSFlag for a rule.\n");
        // Set 0 is refreshed because the connection-rate test in EXC_RIsSatisfied reads that set's
        // flag under scope 2. This covers every such rule on the port, without asking whether its
        // set contains this server.
        EXC_SSCalculateAllAboveCPSMaxFlag(&prule->assSets[0]);
    }
}

// Asks the log gate once at the start, so with level 5 off neither the listeners nor the many
// fields are gone through.
void EXC_SLogServerObject(EXC_Server* pserver) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    if (!EXC_LogGate(5, EXC_DBG_NONE)) return;
    EXC_LOG(5, EXC_DBG_NONE, "EXC_SLogServerObject:\n");
    EXC_LOG(5, EXC_DBG_NONE, "usNumListeners . . . . . %d  \n", pserver->usNumListeners);
    // The stored count is printed above as it is, but the loop uses the limited one, so an odd
    // count shows in the log without a read past the slots.
    const int nListeners = prv_usListenersInUse(pserver);
    for (int i = 0; i < nListeners; ++i) {
        const EXC_Listener& l = pserver->Listeners[i];
        EXC_LOG(5, EXC_DBG_NONE, "  Listeners[%d].ipaListenerAddress . . . 0x%X  \n", i, l.ipaListenerAddress);
        EXC_LOG(5, EXC_DBG_NONE, "  Listeners[%d].usMapPort  . . . . . . . %d  \n", i, l.usMapPort);
        EXC_LOG(5, EXC_DBG_NONE, "  Listeners[%d].iProtocol  . . . . . . . %d  \n", i, l.iProtocol);
        EXC_LOG(5, EXC_DBG_NONE, "  Listeners[%d].iConnectTimeout  . . . . %d  \n", i, l.iConnectTimeout);
        EXC_LOG(5, EXC_DBG_NONE, "  Listeners[%d].iWaitForContinue . . . . %d  \n", i, l.iWaitForContinue);
        EXC_LOG(5, EXC_DBG_NONE, "  Listeners[%d].szKeyRing  . . . .  >>>%s<<< \n", i, l.szKeyRing);
        EXC_LOG(5, EXC_DBG_NONE, "  Listeners[%d].szStashFile  . . . .  >>>%s<<< \n", i, l.szStashFile);
    }
    EXC_LOG(5, EXC_DBG_NONE, "pport. . . . . . . . . . 0x%X  \n", pserver->pport);
    EXC_LOG(5, EXC_DBG_NONE, "sWeight. . . . . . . . . %d  \n", pserver->sWeight);
    EXC_LOG(5, EXC_DBG_NONE, "ucFixedWeight. . . . . . 0x%02X  \n", pserver->ucFixedWeight);
    EXC_LOG(5, EXC_DBG_NONE, "sSavedWeight . . . . . . %d  \n", pserver->sSavedWeight);
    EXC_LOG(5, EXC_DBG_NONE, "ulTotalConnections . . . %d  \n", pserver->ulTotalConnections);
    EXC_LOG(5, EXC_DBG_NONE, "ulTotalTCPConnections. . %d  \n", pserver->ulTotalTCPConnections);
    EXC_LOG(5, EXC_DBG_NONE, "ulTotalUDPConnections. . %d  \n", pserver->ulTotalUDPConnections);
    EXC_LOG(5, EXC_DBG_NONE, "ulActiveConnections. . . %d  \n", pserver->ulActiveConnections);
    EXC_LOG(5, EXC_DBG_NONE, "ulNumHalfOpen. . . . . . %d  \n", pserver->ulNumHalfOpen);
    EXC_LOG(5, EXC_DBG_NONE, "ulFINishedConnections. . %d  \n", pserver->ulFINishedConnections);
    EXC_LOG(5, EXC_DBG_NONE, "ulCompleteConnections. . %d  \n", pserver->ulCompleteConnections);
    EXC_LOG(5, EXC_DBG_NONE, "ucType . . . . . . . . . %d  \n", pserver->ucType);
    EXC_LOG(5, EXC_DBG_NONE, "ulCollocated . . . . . . %d  \n", pserver->ulCollocated);
    EXC_LOG(5, EXC_DBG_NONE, "ulSticky . . . . . . . . %d  \n", pserver->ulSticky);
    EXC_LOG(5, EXC_DBG_NONE, "ulRouterAddress. . . . . 0x%X  \n", pserver->ulRouterAddress);
    EXC_LOG(5, EXC_DBG_NONE, "ulReturnAddress. . . . . 0x%X  \n", pserver->ulReturnAddress);
    EXC_LOG(5, EXC_DBG_NONE, "pserverNext. . . . . . . 0x%X  \n", pserver->pserverNext);
    EXC_LOG(5, EXC_DBG_NONE, "pserverPrev. . . . . . . 0x%X  \n", pserver->pserverPrev);
    const u8* m = pserver->ucPhysicalAddress;
    // Each byte becomes two hex digits, high half first: 0x3C prints as "3C" and 0x05 as "05", so
    // the address always has the same width.
    EXC_LOG(5, EXC_DBG_NONE, "ucPhysicalAddress . . . . 0x %c%c:%c%c:%c%c:%c%c:%c%c:%c%c\n", kHex[m[0] >> 4],
            kHex[m[0] & 0xF], kHex[m[1] >> 4], kHex[m[1] & 0xF], kHex[m[2] >> 4], kHex[m[2] & 0xF], kHex[m[3] >> 4],
            kHex[m[3] & 0xF], kHex[m[4] >> 4], kHex[m[4] & 0xF], kHex[m[5] >> 4], kHex[m[5] & 0xF]);
}
