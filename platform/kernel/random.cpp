#include "random.h"

#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>

namespace {

std::mutex g_mtx;

std::mt19937_64& prv_Generator() {
    static std::mt19937_64 gen{std::random_device{}()};
    return gen;
}

}  // namespace

void get_random_bytes(void* buf, int nbytes) {
    auto* out = static_cast<std::uint8_t*>(buf);
    std::lock_guard<std::mutex> g(g_mtx);
    for (int i = 0; i < nbytes; i += 8) {
        const std::uint64_t v = prv_Generator()();
        const int n = nbytes - i < 8 ? nbytes - i : 8;
        std::memcpy(out + i, &v, static_cast<std::size_t>(n));
    }
}
