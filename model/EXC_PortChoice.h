// The choice of a server for a new connection or a datagram on a port.
#pragma once

#include "../runtime/EXC_IPDataPacket.h"
#include "EXC_ModelTypes.h"

struct EXC_ConnectionRecord;
struct EXC_CDHTTP;

// 1 a server was chosen, 0 none (the out server is then null, except that
// a rule walk ending on two empty sets leaves it untouched). The out rule
// receives the rule whose set supplied the server and is left alone
// otherwise. Caller holds lockExecutor and not lockAffinity.
u8 EXC_PChooseRightServer(EXC_Port* pport, IPDP* pipdp, EXC_Rule** pprule, EXC_Server** ppserver, u8 bGre,
                          EXC_ConnectionRecord* pcr);

// The rule walk, then the port's weighted round robin.
u8 EXC_PChooseServerRoundRobin(EXC_Port* pport, IPDP* pipdp, EXC_Rule** pprule, EXC_Server** ppserver, u8 bGre,
                               EXC_CDHTTP* pcd);
