/*
 * Hands a refused set-up step to the one installed handler and returns to the caller when that
 * returns; with none installed, prints it to stderr and aborts.
 */
#include "EXC_SupportFailure.h"

#include <cstdio>
#include <cstdlib>

namespace {
EXC_SupportFailureHandler pfnHandler = nullptr;
}  // namespace

void EXC_SetSupportFailureHandler(EXC_SupportFailureHandler pfn) { pfnHandler = pfn; }

void EXC_SupportFailure(const std::string& message, EXC_SourceLocation where) {
    if (pfnHandler != nullptr) {
        pfnHandler(where.file_name(), static_cast<int>(where.line()), message);
        return;
    }
    std::fprintf(stderr, "%s:%u: %s\n", where.file_name(), static_cast<unsigned>(where.line()), message.c_str());
    std::abort();
}
