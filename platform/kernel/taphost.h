// The host's side of a TAP interface. Kept apart from the stand-in's units:
// the host's network headers use the same names as the stand-in's own.
#pragma once

#include <string>

namespace kern {

// Attaches to the TAP interface `name` (IFF_TAP | IFF_NO_PI), creating it
// when it does not exist, with offloads off. A non-blocking descriptor, or
// a negative errno with the reason in *why.
int OpenHostTap(const std::string& name, std::string* why);

}  // namespace kern
