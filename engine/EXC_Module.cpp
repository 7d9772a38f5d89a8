#include "../include/EXC_Module.h"

#include <new>

EXC_Module* EXC_ModuleCreate(kern::Machine& m) {
    // Value-initialised: the state starts zeroed, as static storage would.
    auto* mod = new EXC_Module();
    mod->plogRing = &mod->logRing;
    mod->pdbgCounters = &mod->dbgCounters;
    m.pModule = mod;
    return mod;
}

void EXC_ModuleDestroy(kern::Machine& m) {
    delete static_cast<EXC_Module*>(m.pModule);
    m.pModule = nullptr;
}
