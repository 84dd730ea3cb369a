// The process-wide worker pool: a oneTBB arena sized once from the environment, and the fork
// that the adaptive division of misc.hpp runs on it. Used through the loops of misc.hpp.
#include "lacc/misc.hpp"

#include <cctype>
#include <cstdlib>
#include <exception>
#include <limits>
#include <string>
#include <thread>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

namespace kv {

namespace {

std::string_view trim(std::string_view s) {
    auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// The value of an all-digit string (saturating), or nullopt when it is not one.
std::optional<std::uint64_t> parse_count(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    const std::string_view s = trim(*text);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        v = v > (top - d) / 10 ? top : v * 10 + d;
    }
    return v;
}

std::optional<std::string_view> env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string_view(v);
}

struct Pool {
    std::uint64_t t = 0;
    tbb::task_arena* arena = nullptr;
    std::string error;  // non-empty when the start failed
};

// Starts the pool: t slots, one of them reserved for the thread that hands work in, so t
// threads work on a loop while the hand-over thread takes part instead of idling. The arena
// and the parallelism limit are never destroyed: tearing them down at process exit would race
// the scheduler's own shutdown.
Pool start_pool() noexcept {
    Pool p;
    try {
        const auto logical = static_cast<std::uint64_t>(
            std::max(1, tbb::info::default_concurrency()));
        const std::uint64_t t = thread_count_from_env(env("KESTROVAN_NUM_THREADS"),
                                                      env("OMP_NUM_THREADS"), logical);
        if (t > max_workers) {
            p.error = "the worker count " + std::to_string(t) + " exceeds the limit of " +
                      std::to_string(max_workers);
            return p;
        }
        if (t > logical) {
            new tbb::global_control(tbb::global_control::max_allowed_parallelism,
                                    static_cast<std::size_t>(t));
        }
        auto* arena = new tbb::task_arena(static_cast<int>(t), 1);
        arena->initialize();
        p.t = t;
        p.arena = arena;
    } catch (const std::exception& e) {
        p.error = e.what();
    } catch (...) {
        p.error = "unknown failure";
    }
    if (p.error.empty() && p.arena == nullptr) p.error = "unknown failure";
    return p;
}

const Pool& pool() {
    static const Pool p = start_pool();
    if (!p.error.empty()) fatal("The global thread pool has not been initialized.: " + p.error);
    return p;
}

// Whether this thread is running work of the pool: then a fork stays inside the current
// task rather than handing a new one to the pool.
thread_local bool tls_in_pool = false;

struct InPool {
    bool saved;
    InPool() : saved(tls_in_pool) { tls_in_pool = true; }
    ~InPool() { tls_in_pool = saved; }
    InPool(const InPool&) = delete;
    InPool& operator=(const InPool&) = delete;
};

// Happens-before edges of the pool's hand-offs for the thread sanitizer. The oneTBB library is
// not instrumented, so the sanitizer cannot see that handing a task to a worker publishes the
// parent's writes, nor that waiting for it publishes the task's writes; these mark both edges
// on a per-fork sync address. They compile to nothing in other builds.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
inline void hb_release(void* addr) { __tsan_release(addr); }
inline void hb_acquire(void* addr) { __tsan_acquire(addr); }
#else
inline void hb_release(void*) {}
inline void hb_acquire(void*) {}
#endif

// The task of a right half: marks the hand-off edges around the half. Reading its own captures
// happens before the acquire, so that read is left out of the sanitizer's view; the library
// orders it in fact.
template <class F>
struct RightHalf {
    char* handoff;
    F run;
#if defined(__SANITIZE_THREAD__)
    __attribute__((no_sanitize("thread")))
#endif
    void operator()() const {
        char* sync = handoff;
        const F* body = &run;
        hb_acquire(sync);
        (*body)();
        hb_release(sync);
    }
};

bool knock_on(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const KnockOnFatal&) {
        return true;
    } catch (...) {
        return false;
    }
}

// The exception a fork reports: the left half's, unless it is a knock-on failure and the right
// half failed on its own account. Applied at every fork, this reports the lowest index that
// failed on its own account, and a knock-on failure only when there is no other.
std::exception_ptr reported(std::exception_ptr left, std::exception_ptr right) {
    if (left && right && knock_on(left) && !knock_on(right)) return right;
    return left ? left : right;
}

// The fork of the adaptive division on the arena. Both halves always run to their end; their
// exceptions are kept and one of them (see `reported`) is raised after both have ended.
struct TbbJoin {
    const Pool& p;

    std::uint64_t workers() const { return p.t; }

    template <class R, class L, class Rt, class C>
    R fork(L& left, Rt& right, C& combine) {
        R lv{};
        R rv{};
        std::exception_ptr le;
        std::exception_ptr re;
        const bool outside = !tls_in_pool;
        auto run_right = [&](bool moved) {
            try {
                rv = right(moved);
            } catch (...) {
                re = std::current_exception();
            }
        };
        auto body = [&] {
            InPool guard;
            const auto me = std::this_thread::get_id();
            tbb::task_group tg;
            bool spawned = false;
            char handoff = 0;  // the sync address of this fork's two hand-offs
            try {
                tbb::task_handle task = tg.defer(RightHalf{&handoff, [&] {
                    InPool inner;
                    run_right(outside || std::this_thread::get_id() != me);
                }});
                hb_release(&handoff);
                tg.run(std::move(task));
                spawned = true;
            } catch (...) {
                // The task could not be made: the right half runs here after the left one.
            }
            try {
                lv = left(outside);
            } catch (...) {
                le = std::current_exception();
            }
            if (spawned) {
                try {
                    tg.wait();  // returns only once the right half has ended
                } catch (...) {
                    if (!re) re = std::current_exception();
                }
                hb_acquire(&handoff);
            } else {
                run_right(outside);
            }
        };
        if (outside) {
            p.arena->execute(body);
        } else {
            body();
        }
        if (le || re) std::rethrow_exception(reported(le, re));
        return combine(lv, rv);
    }
};

}  // namespace

std::uint64_t thread_count_from_env(std::optional<std::string_view> primary,
                                    std::optional<std::string_view> secondary,
                                    std::uint64_t logical) {
    if (const auto v = parse_count(primary)) return *v == 0 ? logical : *v;
    if (const auto v = parse_count(secondary); v && *v > 0) return *v;
    return logical;
}

std::uint64_t num_workers() { return pool().t; }

std::uint64_t chunk_size(std::uint64_t n) { return chunk_size_for(n, num_workers()); }

namespace detail {

double run_split(std::size_t n, std::size_t min_len, LeafFn leaf) {
    const Pool& p = pool();
    TbbJoin join{p};
    auto call = [&](std::size_t lo, std::size_t hi) { return leaf.call(leaf.self, lo, hi); };
    auto plus = [](double a, double b) { return a + b; };
    if (!tls_in_pool) return split_piece<double>(join, 0, n, false, p.t, min_len, call, plus);
    // A loop started inside pool work waits only for its own pieces, so the waiting thread
    // never picks up an outer piece that might need a lock the body is holding.
    double result = 0.0;
    std::exception_ptr err;
    tbb::this_task_arena::isolate([&] {
        try {
            result = split_piece<double>(join, 0, n, false, p.t, min_len, call, plus);
        } catch (...) {
            err = std::current_exception();
        }
    });
    if (err) std::rethrow_exception(err);
    return result;
}

}  // namespace detail

}  // namespace kv
