// Stand-in kernel entropy: bytes from the host's generator, for seeds a
// module draws at load.
#pragma once

void get_random_bytes(void* buf, int nbytes);
