// The module's state on a machine lies in slots of the stand-in's machine
// record, one per subsystem. Each subsystem declares its own record and the
// accessor that reaches it; the record gathering them all is assembled at
// the top, at start-up.
#pragma once

#include "../platform/kernel/machine.h"

enum EXC_ModuleSlot : int {
    EXC_SLOT_EXECUTOR = 0,
    EXC_SLOT_RUNTIME,
    EXC_SLOT_MODEL,
    EXC_SLOT_ENGINE,
    EXC_SLOT_CONTROL,
    EXC_SLOT_HA,
    EXC_SLOT_BINDING,
    EXC_SLOT_WHOLE,  // the gathering record, for its owner only
    EXC_SLOT_COUNT,
};
static_assert(EXC_SLOT_COUNT <= kern::kModuleSlots);

// The current machine's record in a slot: a thread-local load and a slot
// load, as cheap as a global behind a pointer.
template <typename T, EXC_ModuleSlot S>
inline T& EXC_SlotRecord() {
    return *static_cast<T*>(kern::CurrentOrDie("module state").apModuleSlot[S]);
}
