// All state of the module on one machine. The global names the units use
// (peTheVXExecutor, plogTheVXLog, ...) reach the current machine's copy.
#pragma once

#include "../engine/EXC_ConnectionTable.h"
#include "../engine/EXC_ReturnAddressTable.h"
#include "../control/EXC_UserInput.h"
#include "../platform/kernel/machine.h"
#include "../platform/linux/EXC_unipacket.h"
#include "EXC_Executor.h"
#include "EXC_LogTypes.h"
#include "EXC_QueueTypes.h"

constexpr std::size_t EXC_INET_NTOA_SIZE = 18;

struct EXC_Module {
    EXC_Executor eExecutor;
    EXC_Executor* peExecutor;  // null until the executor is built
    EXC_LogBuffer logRing;
    EXC_LogBuffer* plogRing;
    EXC_DebugCounters dbgCounters;
    EXC_DebugCounters* pdbgCounters;
    EXC_QueueTables qmTables;
    EXC_ConnectionTable ctTable;
    EXC_ReturnAddressTable ratTable;
    EXC_UserCommandBuffer ucbCommand;  // the one command record
    char szInetNtoa[EXC_INET_NTOA_SIZE];
    char szInet3Ntoa[EXC_INET_NTOA_SIZE];
    EXC_GreState greState;  // the binding's GRE unit
};

// A fresh, zeroed module state with its fixed pointers set; the machine
// owns it until EXC_ModuleDestroy.
EXC_Module* EXC_ModuleCreate(kern::Machine& m);
void EXC_ModuleDestroy(kern::Machine& m);

inline EXC_Module& EXC_Mod() {
    return *static_cast<EXC_Module*>(kern::CurrentOrDie("module state").pModule);
}

#define eTheVXExecutor (EXC_Mod().eExecutor)
#define peTheVXExecutor (EXC_Mod().peExecutor)
#define logTheVXLog (EXC_Mod().logRing)
#define plogTheVXLog (EXC_Mod().plogRing)
#define dbgTheVXDebug (EXC_Mod().dbgCounters)
#define pdbgTheVXDebug (EXC_Mod().pdbgCounters)
#define ctTheVXConnectionTable (EXC_Mod().ctTable)
#define pctTheVXConnectionTable (&EXC_Mod().ctTable)
#define ratTheVXReturnAddressTable (EXC_Mod().ratTable)
#define pratTheVXReturnAddressTable (&EXC_Mod().ratTable)
#define ucbInKernel (EXC_Mod().ucbCommand)
