/*
 * Takes one command record, finds the handler for its code and runs it under the locks named in
 * the handler's table row. EXC_UserInput clears the two answer words, searches the families'
 * tables, tops up the model pools if the row asks for it, and only then locks and calls. Handlers
 * just return a code; the answer words are set from it in one place. The port lookup, name copy
 * and method code are helpers that handlers call with their row's locks already held.
 */
#include "EXC_UserInput.h"

#include <cstring>

#include "../include/EXC_ExecutorState.h"
#include "../engine/EXC_Housekeeping.h"
#include "../model/EXC_Cluster.h"
#include "../model/EXC_ClusterSet.h"
#include "../model/EXC_Port.h"
#include "EXC_Commands.h"

namespace {

using FamilyFn = std::span<const EXC_UICommandDef> (*)();

// A family not built yet is simply absent here, so its codes answer -10
// like the retired ones.
constexpr FamilyFn kFamilies[] = {
    EXC_UIExecutorCommands, EXC_UIClusterCommands, EXC_UIPortCommands,
    EXC_UIServerCommands,   EXC_UIRuleCommands,    EXC_UILogCommands,
};

int prv_RunLocked(const EXC_UICommandDef& def, u8* puc) {
    EXC_Executor* pe = peTheVXExecutor;
    switch (def.eLocks) {
        case EXC_UIL_EXEC: {
            EXC_LockGuard ge(pe->lockExecutor);
            return def.pfn(puc);
        }
        case EXC_UIL_CMD: {
            EXC_LockGuard gc(pe->lockCommand);
            return def.pfn(puc);
        }
        case EXC_UIL_CMD_EXEC: {
            EXC_LockGuard gc(pe->lockCommand);
            // lockExecutor comes second, in the order prv_RemoveRule also uses when it takes it
            // under lockCommand; reversing the two here could deadlock against that command. Both
            // are released after the handler has returned.
            EXC_LockGuard ge(pe->lockExecutor);
            return def.pfn(puc);
        }
        case EXC_UIL_LOG: {
            EXC_LockGuard gl(pe->lockLog);
            return def.pfn(puc);
        }
        case EXC_UIL_NONE:
            break;
    }
    return def.pfn(puc);
}

}  // namespace

const EXC_UICommandDef* EXC_UIFindCommand(i32 iCode) {
    if (iCode < EXC_COMMAND_FIRST || iCode > EXC_COMMAND_LAST) return nullptr;
    for (FamilyFn family : kFamilies) {
        for (const EXC_UICommandDef& def : family()) {
            if (def.iCode == iCode) return &def;
        }
    }
    return nullptr;
}

int EXC_UserInput(EXC_UserCommandBuffer* pucb) {
    u8* puc = pucb->auc;
    EXC_St32(puc, EXC_UCB_RESULT, 0);
    EXC_St32(puc, EXC_UCB_RETURN_CODE, 0);

    int iRc = EXC_UI_BAD_COMMAND;
    const EXC_UICommandDef* pdef = EXC_UIFindCommand(static_cast<i32>(EXC_Ld32(puc, EXC_UCB_COMMAND)));
    if (pdef != nullptr) {
        // Before any lock: a pool links a new chunk under lockExecutor itself.
        if (pdef->bTopUp) EXC_ETopUpModelPools();
        iRc = prv_RunLocked(*pdef, puc);
    }

    if (iRc != 0) {
        EXC_St32(puc, EXC_UCB_RETURN_CODE, static_cast<u32>(iRc));
        EXC_St32(puc, EXC_UCB_RESULT, static_cast<u32>(-1));
    }
    return iRc;
}

int EXC_UserInputFree() { return 0; }

int EXC_UIFindPort(u8* puc, std::size_t ulKeyOffset, std::size_t ulPortOffset, EXC_Port** ppport) {
    *ppport = nullptr;
    EXC_Cluster* pclus = nullptr;
    const int iRc = EXC_CSFindClusterByKey(peTheVXExecutor->pcs, EXC_Ld32(puc, ulKeyOffset), &pclus);
    if (iRc != 0) return iRc;
    return EXC_CSelectPort(pclus, EXC_Ld16(puc, ulPortOffset), ppport);
}

void EXC_UICopyNameOut(u8* pucDst, const char* pszField, std::size_t ulFieldSize) {
    // A name may fill its field without a terminator, so the search stops at ulFieldSize. The
    // destination needs one byte more than the field: 22 for a rule name of 21.
    const std::size_t n = strnlen(pszField, ulFieldSize);
    std::memcpy(pucDst, pszField, n);
    pucDst[n] = 0;
}

bool EXC_UIMethodCode(const EXC_Port* pport, u16* pusCode) {
    if (pport->sMethod == EXC_METHOD_MAC) {
        *pusCode = EXC_PORT_CODE_MAC;
        return true;
    }
    if (pport->sMethod == EXC_METHOD_NAT) {
        *pusCode = pport->bKCBR == 1 ? EXC_PORT_CODE_KCBR : EXC_PORT_CODE_NAT;
        return true;
    }
    // No code for this method: *pusCode is left unset, so callers must test the result before
    // using it.
    return false;
}
