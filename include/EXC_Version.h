// The module's version text: reported by command 3 and printed by the load
// and unload banners. One value for every unit of the build (no per-unit
// date or time).
#pragma once

#include <cstddef>

constexpr char szVXVersion[] = "1.0";
constexpr std::size_t EXC_VERSION_TEXT_SIZE = 100;  // the field of command 3, terminator included
static_assert(sizeof(szVXVersion) <= EXC_VERSION_TEXT_SIZE);
