// The per-cell fill of the sparse matrix pattern under per-row byte spin locks.
// Called by the pattern build of the sparse system (spr).
#include "lacc/pattern.hpp"

#include <algorithm>

#include "lacc/check.hpp"

namespace kv {

namespace {

inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Test-and-test-and-set byte lock; released by the destructor on every path, so a failing
// append (memory exhaustion) never leaves the row held.
class ByteLock {
public:
    explicit ByteLock(std::atomic<std::uint8_t>& b) : b_(b) {
        for (;;) {
            std::uint8_t expected = 0;
            if (b_.compare_exchange_weak(expected, 1, std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
                return;
            }
            while (b_.load(std::memory_order_relaxed) != 0) spin_pause();
        }
    }
    ~ByteLock() { b_.store(0, std::memory_order_release); }
    ByteLock(const ByteLock&) = delete;
    ByteLock& operator=(const ByteLock&) = delete;

private:
    std::atomic<std::uint8_t>& b_;
};

}  // namespace

void fill_pattern(std::span<const DofRun> runs, Pattern& pat) {
    const std::size_t n = pat.rows.size();
    for_each_id(runs, [&](std::int32_t g) {
        if (g >= 0) checked(n, static_cast<std::size_t>(g));
    });
    for_each_id(runs, [&](std::int32_t g) {
        if (g < 0) return;
        auto& row = pat.rows[static_cast<std::size_t>(g)];
        ByteLock lock(pat.locks[static_cast<std::size_t>(g)]);
        for_each_id(runs, [&](std::int32_t h) {
            if (h >= 0) row.push_back(h);
        });
    });
}

void sort_rows(std::vector<std::int32_t>& row) { std::sort(row.begin(), row.end()); }

}  // namespace kv
