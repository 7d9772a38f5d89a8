// Stand-in loadable modules: one record per module loaded on a machine.
#pragma once

#include <atomic>
#include <string>

namespace kern {
struct Machine;
}

struct module {
    std::string strName;
    std::atomic<int> uc_usecount;  // open files whose operations it owns
    int (*init)();
    void (*cleanup)();
    kern::Machine* pMachine;
};

// The module whose init or cleanup runs, else the one loaded last.
#define THIS_MODULE (kern::ThisModule())

namespace kern {
module* ThisModule();
}
