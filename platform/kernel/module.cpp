// The module loader.
#include <cerrno>

#include "machine.h"
#include "module.h"
#include "services.h"
#include "spinlock.h"

namespace {

std::vector<std::unique_ptr<module>>::iterator prv_Find(kern::Services& s, const char* name) {
    auto it = s.vModules.begin();
    while (it != s.vModules.end() && (*it)->strName != name) ++it;
    return it;
}

// Init and cleanup run in process context with the machine current.
int prv_Run(kern::Services& s, module* mod, int (*fn)(), void (*fnVoid)()) {
    kern::MachineScope scope(s.m);
    if (kern::InAtomicContext()) kern::Panic("module %s loaded or unloaded from atomic context", mod->strName.c_str());
    s.pRunning.store(mod);
    const int rc = fn != nullptr ? fn() : 0;
    if (fnVoid != nullptr) fnVoid();
    s.pRunning.store(nullptr);
    return rc;
}

}  // namespace

namespace kern {

int LoadModule(Machine& m, const char* name, int (*init)(), void (*cleanup)()) {
    Services& s = Svc(m);
    std::lock_guard<std::mutex> g(s.mtxModules);
    if (prv_Find(s, name) != s.vModules.end()) return -EEXIST;
    auto rec = std::make_unique<module>();
    rec->strName = name;
    rec->init = init;
    rec->cleanup = cleanup;
    rec->pMachine = &m;
    module* mod = rec.get();
    s.vModules.push_back(std::move(rec));
    const int rc = prv_Run(s, mod, init, nullptr);
    if (rc != 0) s.vModules.erase(prv_Find(s, name));
    return rc;
}

int UnloadModule(Machine& m, const char* name) {
    Services& s = Svc(m);
    std::lock_guard<std::mutex> g(s.mtxModules);
    auto it = prv_Find(s, name);
    if (it == s.vModules.end()) return -ENOENT;
    if ((*it)->uc_usecount.load() > 0) return -EBUSY;
    prv_Run(s, it->get(), nullptr, (*it)->cleanup);
    s.vModules.erase(it);
    return 0;
}

bool ModuleLoaded(Machine& m, const char* name) {
    Services& s = Svc(m);
    std::lock_guard<std::mutex> g(s.mtxModules);
    return prv_Find(s, name) != s.vModules.end();
}

module* ThisModule() {
    Machine* m = Current();
    if (m == nullptr) return nullptr;
    Services& s = Svc(*m);
    if (module* p = s.pRunning.load(); p != nullptr) return p;
    std::lock_guard<std::mutex> g(s.mtxModules);
    return s.vModules.empty() ? nullptr : s.vModules.back().get();
}

}  // namespace kern
