// Fields read or written without a lock by design (statistics, publication
// flags, the IP-id counter) use relaxed atomics so that races stay defined.
#pragma once

#include <atomic>

template <typename T>
class EXC_Relaxed {
public:
    constexpr EXC_Relaxed() noexcept : v_(T{}) {}
    constexpr EXC_Relaxed(T v) noexcept : v_(v) {}  // NOLINT(google-explicit-constructor)
    EXC_Relaxed(const EXC_Relaxed& o) noexcept : v_(o.load()) {}
    EXC_Relaxed& operator=(const EXC_Relaxed& o) noexcept { store(o.load()); return *this; }
    EXC_Relaxed& operator=(T v) noexcept { store(v); return *this; }

    T load() const noexcept { return v_.load(std::memory_order_relaxed); }
    void store(T v) noexcept { v_.store(v, std::memory_order_relaxed); }
    operator T() const noexcept { return load(); }  // NOLINT(google-explicit-constructor)

    T operator++() noexcept { return v_.fetch_add(1, std::memory_order_relaxed) + 1; }
    T operator++(int) noexcept { return v_.fetch_add(1, std::memory_order_relaxed); }
    T operator--() noexcept { return v_.fetch_sub(1, std::memory_order_relaxed) - 1; }
    T operator--(int) noexcept { return v_.fetch_sub(1, std::memory_order_relaxed); }
    T operator+=(T d) noexcept { return v_.fetch_add(d, std::memory_order_relaxed) + d; }
    T operator-=(T d) noexcept { return v_.fetch_sub(d, std::memory_order_relaxed) - d; }

private:
    std::atomic<T> v_;
};
