// Names of the codes a command record can come back with, for people: the
// commands' return codes and the control device's own refusals.
#pragma once

#include "../../include/EXC_Types.h"

struct EXC_CodeName {
    i32 iCode;
    const char* pszName;  // the code's constant, e.g. "EXC_CS_NO_CLUSTER"
    const char* pszText;  // what it means, e.g. "no such cluster"
};

// The return code of a command that ran. -1 means different things to
// different commands (no such port, an entry of a batch refused, ...).
EXC_CodeName EXC_CommandCodeName(i32 iCommand, i32 iCode);

// A refusal of the control device itself, when no command ran.
EXC_CodeName EXC_DeviceCodeName(i32 iCode);
