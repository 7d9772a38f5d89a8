// The model's state on the current machine besides the executor's pools:
// the return-address table with its ephemeral ports, and the request
// buffer and ClientHello id holder that the content choice of one packet
// shares under lockExecutor.
#pragma once

#include "../include/EXC_CDHTTP.h"
#include "../include/EXC_ModuleSlots.h"
#include "EXC_ModelTypes.h"
#include "EXC_ReturnAddressTable.h"

struct EXC_ModelState {
    EXC_ReturnAddressTable ratTable;
    char acBigBufferSingleton[EXC_CD_BIG_BUFFER_SIZE];  // spanning request tokens
    EXC_SSLSessionId GlobalData;                       // the id of the last ClientHello judged
    EXC_CDHTTP cdChoice;                               // the request parsed for one choice
};

inline EXC_ModelState& EXC_ModelSlot() { return EXC_SlotRecord<EXC_ModelState, EXC_SLOT_MODEL>(); }

#define ratTheVXReturnAddressTable (EXC_ModelSlot().ratTable)
#define pratTheVXReturnAddressTable (&EXC_ModelSlot().ratTable)
