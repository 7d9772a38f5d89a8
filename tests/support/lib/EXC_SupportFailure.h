// How the support library reports a set-up step that the module refused.
// Without a handler the message goes to stderr and the program stops (the
// benchmarks and the simulated host cannot go on without their set-up); the
// tests install one that turns it into a failure of the running test.
#pragma once

#include <source_location>
#include <string>

using EXC_SupportFailureHandler = void (*)(const char* pszFile, int iLine, const std::string& message);

void EXC_SetSupportFailureHandler(EXC_SupportFailureHandler pfn);

void EXC_SupportFailure(const std::string& message, std::source_location where = std::source_location::current());
