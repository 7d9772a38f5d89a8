/*
 * Grants only CAP_NET_ADMIN, and only while the current machine's flag allows it.
 */
#include "capability.h"

#include "machine.h"

bool capable(int cap) {
    kern::Machine& m = kern::CurrentOrDie("capable");
    return cap == CAP_NET_ADMIN && m.bCapNetAdmin;
}
