// Server sets: the two sets of each rule, linking some of the port's servers
// and keeping the same weight figures as a port, plus a CPS maximum per link.
#pragma once

#include "EXC_ModelTypes.h"

// Codes of the server-set unit.
constexpr int EXC_SS_NOT_LINKED = -48;
constexpr int EXC_SS_LINK_POOL_EMPTY = -49;
constexpr int EXC_SS_ALREADY_LINKED = -51;

// All of these run under lockExecutor, held by the caller.
int EXC_SSInit(EXC_ServerSet* pss, EXC_Rule* prule);
// 0 and the link, or -48 (*ppsl null).
[[nodiscard]] int EXC_SSSelectServerLink(EXC_ServerSet* pss, EXC_Server* pserver, EXC_ServerLink** ppsl);
// 0 and the new link, -51 already linked or -49 link pool empty (*ppsl null).
[[nodiscard]] int EXC_SSInsertServerLink(EXC_ServerSet* pss, EXC_Server* pserver, EXC_ServerLink** ppsl);
// 0 or -48.
int EXC_SSDeleteServerLink(EXC_ServerSet* pss, EXC_Server* pserver);
// Returns every link to the pool.
int EXC_SSDelete(EXC_ServerSet* pss);
void EXC_SLDelete(EXC_ServerLink* psl);
// Recomputes the figures over the links, the local count and the CPS flag
// included; cursor and loop count are left alone.
void EXC_SSSetMaxWeight(EXC_ServerSet* pss);
// 1 when a linked server has a weight above 0, else 0.
int EXC_SSHasUpServer(EXC_ServerSet* pss);
// CPS rules: ulEndRange shared out among the links (then the flag below is
// brought up to date).
void EXC_SSCalculateServerLinkCPSMaxima(EXC_ServerSet* pss);
// bAllAboveCPSMax from the links' maxima and the servers' measured CPS.
void EXC_SSCalculateAllAboveCPSMaxFlag(EXC_ServerSet* pss);
// The flag as it must stand now: computed for set 0 of a CPS rule, else 0.
void EXC_SSRefreshAllAboveCPSMaxFlag(EXC_ServerSet* pss);
