/*
 * Formats a message and appends it to the current machine's console, or writes it to stderr when
 * no machine is current.
 */
#include "console.h"

#include <cstdarg>
#include <string>

#include "machine.h"

int printk(const char* fmt, ...) {
    char buf[1024];
    std::va_list ap;
    va_start(ap, fmt);
    // Longer text is cut to 1023 characters, but n still reports the full length.
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) return n;
    kern::Machine* m = kern::Current();
    if (m == nullptr) {
        std::fputs(buf, stderr);
        return n;
    }
    std::lock_guard<std::mutex> g(m->console.mtx);
    m->console.strText += buf;
    if (m->console.bEcho) std::fprintf(stderr, "[%s] %s", m->strName.c_str(), buf);
    return n;
}
