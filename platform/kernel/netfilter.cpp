#include <algorithm>
#include <cerrno>
#include <mutex>
#include <shared_mutex>

#include "machine.h"
#include "netfilter.h"
#include "services.h"

namespace {
constexpr int kMaxHooks = 32;
}

int nf_register_hook(nf_hook_ops* ops) {
    kern::Services& s = kern::CurrentSvc("nf_register_hook");
    if (const int err = s.iNfFailNext.exchange(0); err != 0) return err;
    std::unique_lock<std::shared_mutex> g(s.mtxNf);
    if (std::find(s.vHooks.begin(), s.vHooks.end(), ops) != s.vHooks.end())
        kern::Panic("nf_register_hook: hook %p is registered already", static_cast<void*>(ops));
    auto it = s.vHooks.begin();
    while (it != s.vHooks.end() && (*it)->priority <= ops->priority) ++it;
    s.vHooks.insert(it, ops);
    return 0;
}

void nf_unregister_hook(nf_hook_ops* ops) {
    kern::Services& s = kern::CurrentSvc("nf_unregister_hook");
    s.nNfUnregister.fetch_add(1);
    {
        std::unique_lock<std::shared_mutex> g(s.mtxNf);
        auto it = std::find(s.vHooks.begin(), s.vHooks.end(), ops);
        // The kernel's list would be corrupted; make it loud.
        if (it == s.vHooks.end()) kern::Panic("nf_unregister_hook: hook %p is not registered", static_cast<void*>(ops));
        s.vHooks.erase(it);
    }
    s.gateNf.WaitIdleExceptOwn();
}

namespace kern {

unsigned int NfHookSlow(int pf, int hooknum, sk_buff* skb, const net_device* in, const net_device* out,
                        int (*okfn)(sk_buff*)) {
    Services& s = CurrentSvc("nf_hook");
    nf_hookfn* hooks[kMaxHooks];
    int n = 0;
    {
        std::shared_lock<std::shared_mutex> g(s.mtxNf);
        for (nf_hook_ops* o : s.vHooks) {
            if (o->pf != pf || o->hooknum != hooknum) continue;
            if (n == kMaxHooks) Panic("more than %d hooks at one point", kMaxHooks);
            hooks[n++] = o->hook;
        }
        if (n > 0) s.gateNf.Enter();
    }
    unsigned int verdict = NF_ACCEPT;
    for (int i = 0; i < n && verdict == NF_ACCEPT; ++i) verdict = hooks[i](static_cast<unsigned int>(hooknum), &skb, in, out, okfn);
    if (n > 0) s.gateNf.Leave();
    switch (verdict) {
        case NF_ACCEPT:
            okfn(skb);
            break;
        case NF_DROP:
            kfree_skb(skb);
            break;
        case NF_STOLEN:
            break;
        default:
            Panic("netfilter verdict %u is not modelled", verdict);
    }
    return verdict;
}

void FailNextNfRegister(Machine& m, int err) { Svc(m).iNfFailNext.store(err); }
int NfUnregisterCalls(Machine& m) { return Svc(m).nNfUnregister.load(); }
std::size_t NfHooksRegistered(Machine& m) {
    Services& s = Svc(m);
    std::shared_lock<std::shared_mutex> g(s.mtxNf);
    return s.vHooks.size();
}

}  // namespace kern
