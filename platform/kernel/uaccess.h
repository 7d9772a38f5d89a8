// Stand-in user memory: a machine's processes own registered regions (see
// kern::UserBuffer); an address outside them faults. Both copies return the
// number of bytes they could not copy.
#pragma once

unsigned long copy_from_user(void* to, const void* from, unsigned long n);
unsigned long copy_to_user(void* to, const void* from, unsigned long n);
