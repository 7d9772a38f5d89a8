// Rule commands: add, remove, list, get, set, status, the links to servers
// and the pushed connection rate.
#include <cstring>

#include "../include/EXC_ExecutorState.h"
#include "../model/EXC_Port.h"
#include "../model/EXC_Rule.h"
#include "../model/EXC_Server.h"
#include "EXC_Commands.h"

namespace {

// Rule list (command 20).
constexpr std::size_t kListCount = 0x18;
constexpr std::size_t kListEntries = 0x1C;
constexpr std::size_t kListEntrySize = 28;
constexpr u32 kListMax = (EXC_UCB_SIZE - kListEntries) / kListEntrySize;
static_assert(kListMax == 2285);

// Rule status (command 23; command 81 reads one field of it).
constexpr std::size_t kStConnectionsPerSecond = 0x18;
constexpr std::size_t kStActiveConnections = 0x1C;
constexpr std::size_t kStRuleName = 0x20;  // char[24]
constexpr std::size_t kStRuleNameSize = 24;
constexpr std::size_t kStId = 0x38;
constexpr std::size_t kStHits = 0x3C;
constexpr std::size_t kStNumServers = 0x40;
constexpr std::size_t kStNumNodesDown = 0x44;
constexpr std::size_t kStMaxWeight = 0x48;
constexpr std::size_t kStNumNodesLocal = 0x4C;
constexpr std::size_t kStBytesTransferred = 0x50;
constexpr std::size_t kStBytesPerSecond = 0x54;

// Links (commands 24, 25): the server selector, a rule name in the unused
// part of the server settings, and the set selector behind them.
constexpr std::size_t kLnServerKey = EXC_UCBRecordOffset(EXC_SSET_SERVER_KEY);
constexpr std::size_t kLnClusterKey = EXC_UCBRecordOffset(EXC_SSET_CLUSTER_KEY);
constexpr std::size_t kLnPort = EXC_UCBRecordOffset(EXC_SSET_PORT);
constexpr std::size_t kLnRuleName = 0x5E;  // a rule name's 21 bytes, then padding
constexpr std::size_t kLnSet = 0x79C;  // u32: 1 selects set 1, anything else set 0

const char* prv_Text(const u8* puc, std::size_t off) { return reinterpret_cast<const char*>(puc + off); }

// Cluster and port at 0x10/0x14, then the rule by the name in a field of
// ulFieldSize bytes. A field wider than a rule name may hold a longer text:
// that names no rule (compared on 21 bytes it would name another).
int prv_FindRule(u8* puc, std::size_t ulNameOffset, std::size_t ulFieldSize, EXC_Port** ppport,
                 EXC_Rule** pprule) {
    *pprule = nullptr;
    const int iRc = EXC_UIFindPort(puc, EXC_UCB_SEL_CLUSTER_KEY, EXC_UCB_SEL_PORT, ppport);
    if (iRc != 0) return iRc;
    if (strnlen(prv_Text(puc, ulNameOffset), ulFieldSize) > EXC_RULE_NAME_SIZE) return EXC_P_NO_RULE;
    return EXC_PSelectRule(*ppport, prv_Text(puc, ulNameOffset), pprule);
}

// The set index is narrowed only after the whole word is compared, so that
// 0x101 selects set 0.
u8 prv_SetIndex(const u8* puc) { return EXC_Ld32(puc, kLnSet) == 1 ? 1 : 0; }

int prv_FindLinkRule(u8* puc, EXC_Port** ppport, EXC_Rule** pprule) {
    *pprule = nullptr;
    const int iRc = EXC_UIFindPort(puc, kLnClusterKey, kLnPort, ppport);
    if (iRc != 0) return iRc;
    return EXC_PSelectRule(*ppport, prv_Text(puc, kLnRuleName), pprule);
}

int prv_AddRule(u8* puc) {
    EXC_Port* pport = nullptr;
    int iRc = EXC_UIFindPort(puc, EXC_UCB_SEL_CLUSTER_KEY, EXC_UCB_SEL_PORT, &pport);
    if (iRc != 0) return iRc;
    EXC_Rule* prule = nullptr;
    iRc = EXC_PInsertRule(pport, prv_Text(puc, EXC_UCB_SEL_RULE_NAME), &prule);
    if (iRc != 0) return iRc;
    iRc = EXC_RUpdateRule(prule, EXC_UCBSettings(puc));
    // A rule whose settings fail does not stay.
    if (iRc != 0) (void)EXC_PDeleteRule(pport, prule);
    return iRc;
}

int prv_RemoveRule(u8* puc) {
    EXC_Port* pport = nullptr;
    EXC_Rule* prule = nullptr;
    const int iRc = prv_FindRule(puc, EXC_UCB_SEL_RULE_NAME, EXC_RULE_NAME_SIZE, &pport, &prule);
    if (iRc != 0) return iRc;
    EXC_LockGuard ge(peTheVXExecutor->lockExecutor);
    return EXC_PDeleteRule(pport, prule);
}

int prv_ListRules(u8* puc) {
    EXC_Port* pport = nullptr;
    const int iRc = EXC_UIFindPort(puc, EXC_UCB_SEL_CLUSTER_KEY, EXC_UCB_SEL_PORT, &pport);
    if (iRc != 0) return iRc;
    const u32 ulWanted = EXC_Ld32(puc, kListCount);
    u32 n = 0;
    for (const EXC_Rule* pr = pport->pruleHead; pr != nullptr && n < ulWanted && n < kListMax;
         pr = pr->pruleNext, ++n) {
        EXC_UICopyNameOut(puc + kListEntries + kListEntrySize * n, pr->szName, EXC_RULE_NAME_SIZE);
    }
    EXC_St32(puc, kListCount, n);
    return 0;
}

int prv_GetRule(u8* puc) {
    EXC_Port* pport = nullptr;
    EXC_Rule* prule = nullptr;
    const int iRc = prv_FindRule(puc, EXC_UCB_SEL_RULE_NAME, EXC_RULE_NAME_SIZE, &pport, &prule);
    if (iRc != 0) return iRc;
    EXC_RGetRuleSettings(prule, EXC_UCBSettings(puc));
    return 0;
}

int prv_SetRule(u8* puc) {
    EXC_Port* pport = nullptr;
    EXC_Rule* prule = nullptr;
    const int iRc = prv_FindRule(puc, EXC_UCB_SEL_RULE_NAME, EXC_RULE_NAME_SIZE, &pport, &prule);
    if (iRc != 0) return iRc;
    return EXC_RUpdateRule(prule, EXC_UCBSettings(puc));
}

int prv_GetRuleStatus(u8* puc) {
    EXC_Port* pport = nullptr;
    EXC_Rule* pr = nullptr;
    const int iRc = prv_FindRule(puc, kStRuleName, kStRuleNameSize, &pport, &pr);
    if (iRc != 0) return iRc;
    const EXC_ServerSet& ss = pr->assSets[0];
    EXC_St32(puc, kStConnectionsPerSecond, pr->ulConnectionsPerSecond);
    EXC_St32(puc, kStActiveConnections, pr->ulActiveConnections);
    EXC_St32(puc, kStId, pr->ulId);
    EXC_St32(puc, kStHits, pr->ulHits);
    EXC_St32(puc, kStNumServers, ss.ulNumServers);
    EXC_St32(puc, kStNumNodesDown, ss.ulNumNodesDown);
    EXC_St32(puc, kStMaxWeight, static_cast<u32>(ss.lMaxWeight));
    EXC_St32(puc, kStNumNodesLocal, ss.ulNumNodesLocal);
    EXC_St32(puc, kStBytesTransferred, pr->ulBytesTransferred);
    EXC_St32(puc, kStBytesPerSecond, pr->ulBytesPerSecond);
    return 0;
}

int prv_SetRuleCPS(u8* puc) {
    EXC_Port* pport = nullptr;
    EXC_Rule* prule = nullptr;
    const int iRc = prv_FindRule(puc, kStRuleName, kStRuleNameSize, &pport, &prule);
    if (iRc != 0) return iRc;
    prule->ulConnectionsPerSecond = EXC_Ld32(puc, kStConnectionsPerSecond);
    return 0;
}

int prv_RuleUseServer(u8* puc) {
    EXC_Port* pport = nullptr;
    EXC_Rule* prule = nullptr;
    const int iRc = prv_FindLinkRule(puc, &pport, &prule);
    if (iRc != 0) return iRc;
    EXC_ServerLink* psl = nullptr;
    return EXC_RUseServer(prule, EXC_Ld32(puc, kLnServerKey), prv_SetIndex(puc), &psl);
}

int prv_RuleDropServer(u8* puc) {
    EXC_Port* pport = nullptr;
    EXC_Rule* prule = nullptr;
    int iRc = prv_FindLinkRule(puc, &pport, &prule);
    if (iRc != 0) return iRc;
    EXC_Server* pserver = nullptr;
    iRc = EXC_PSelectServer(pport, EXC_Ld32(puc, kLnServerKey), &pserver);
    if (iRc != 0) return iRc;
    return EXC_RDropServer(prule, prv_SetIndex(puc), pserver);
}

int prv_ListRuleServers(u8* puc) {
    EXC_Port* pport = nullptr;
    EXC_Rule* prule = nullptr;
    const int iRc = prv_FindRule(puc, EXC_UCB_SEL_RULE_NAME, EXC_RULE_NAME_SIZE, &pport, &prule);
    if (iRc != 0) return iRc;
    const u32 ulWanted = EXC_Ld32(puc, EXC_UCB_SL_COUNT);
    u32 n = 0;
    for (const EXC_ServerLink* psl = prule->assSets[0].pslHead; psl != nullptr && n < ulWanted && n < EXC_UCB_SL_MAX;
         psl = psl->pslNext, ++n) {
        u8* pe = puc + EXC_UCB_SL_ENTRIES + EXC_UCB_SL_SIZE * n;
        EXC_UICopyNameOut(pe + EXC_UCB_SL_NAME, psl->pserver->szName, EXC_NAME_SIZE);
    }
    EXC_St32(puc, EXC_UCB_SL_COUNT, n);
    return 0;
}

// Removing a rule looks it up under lockCommand alone and takes
// lockExecutor around the deletion only.
constexpr EXC_UICommandDef kCommands[] = {
    {EXC_COMMAND_AddRule, prv_AddRule, EXC_UIL_CMD_EXEC, true},
    {EXC_COMMAND_RemoveRule, prv_RemoveRule, EXC_UIL_CMD, false},
    {EXC_COMMAND_ListRules, prv_ListRules, EXC_UIL_EXEC, false},
    {EXC_COMMAND_GetRule, prv_GetRule, EXC_UIL_EXEC, false},
    {EXC_COMMAND_SetRule, prv_SetRule, EXC_UIL_EXEC, false},
    {EXC_COMMAND_GetRuleStatus, prv_GetRuleStatus, EXC_UIL_EXEC, false},
    {EXC_COMMAND_RuleUseServer, prv_RuleUseServer, EXC_UIL_CMD_EXEC, true},
    {EXC_COMMAND_RuleDropServer, prv_RuleDropServer, EXC_UIL_CMD_EXEC, false},
    {EXC_COMMAND_ListRuleServers, prv_ListRuleServers, EXC_UIL_EXEC, false},
    {EXC_COMMAND_SetRuleCPS, prv_SetRuleCPS, EXC_UIL_EXEC, false},
};

}  // namespace

std::span<const EXC_UICommandDef> EXC_UIRuleCommands() { return kCommands; }
