// How the support library reports a set-up step that the module refused.
// Without a handler the message goes to stderr and the program stops (the
// benchmarks and the simulated host cannot go on without their set-up); the
// tests install one that turns it into a failure of the running test.
#pragma once

#include <source_location>
#include <string>

// Where a failure was reported. Clang before 15 lacks the builtin that
// libstdc++'s std::source_location needs, and the fuzz build uses clang.
#if defined(__cpp_lib_source_location)
using EXC_SourceLocation = std::source_location;
#else
struct EXC_SourceLocation {
    static constexpr EXC_SourceLocation current(const char* pszFile = __builtin_FILE(),
                                                unsigned uLine = __builtin_LINE()) {
        return {pszFile, uLine};
    }
    constexpr const char* file_name() const { return pszFile_; }
    constexpr unsigned line() const { return uLine_; }
    const char* pszFile_;
    unsigned uLine_;
};
#endif

using EXC_SupportFailureHandler = void (*)(const char* pszFile, int iLine, const std::string& message);

void EXC_SetSupportFailureHandler(EXC_SupportFailureHandler pfn);

void EXC_SupportFailure(const std::string& message, EXC_SourceLocation where = EXC_SourceLocation::current());
