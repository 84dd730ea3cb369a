// The process-wide worker pool: a oneTBB arena sized once from the environment, its workers
// started and made ready for exceptions up front, and the fork that the adaptive division of
// pool.hpp runs on it. Used through the loops of pool.hpp.
#include "lacc/pool.hpp"

#include <cxxabi.h>

#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>
#include <oneapi/tbb/task_scheduler_observer.h>

namespace kv {

namespace {

std::string_view trim(std::string_view s) {
    auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// The value of a string that is all digits after trimming (saturating), or nullopt.
std::optional<std::uint64_t> parse_count(std::string_view s) {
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

// Makes this thread's C++ exception machinery ready. The C++ runtime keeps each thread's
// exception globals, and this library its thread-local flag, in storage that the dynamic loader
// allocates on the thread's first use, and when that allocation fails the loader ends the
// process. A thread's first exception is often a bad_alloc, thrown just when memory has run out;
// touching both while memory is still there lets every later bad_alloc be thrown and caught.
void prepare_thread() noexcept {
    void* volatile globals = abi::__cxa_get_globals();
    bool* volatile flag = &tls_in_pool;
    (void)globals;
    (void)flag;
}

// Prepares every thread that enters the pool's arena before it runs anything there.
class ThreadPrep final : public tbb::task_scheduler_observer {
public:
    explicit ThreadPrep(tbb::task_arena& arena) : tbb::task_scheduler_observer(arena) {
        observe(true);
    }
    void on_scheduler_entry(bool) override { prepare_thread(); }
};

// Room a thread needs beyond its stack when it starts (the scheduler's and the C library's
// records of the thread, its thread-local storage), and the scheduler itself when it starts: a
// bound with room to spare, asked for before each start.
constexpr std::uint64_t start_room = std::uint64_t{2} << 20;

// Bounds of what the start takes from the address space: each worker thread its stack plus up to
// 64 KiB (its guard page, the scheduler's record of it), and the scheduler up to 8 MiB. Besides,
// the C library reserves 64 MiB of address space for the allocator of a thread on the thread's
// first allocation, when it finds room for it (and a 64 MiB-aligned place, which takes 128 MiB
// free unless one happens to be aligned), up to 8 such reservations per logical processor; a
// thread it finds no room for shares an existing reservation. Only the address space counts
// against an RLIMIT_AS.
constexpr std::uint64_t worker_extra = std::uint64_t{64} << 10;
constexpr std::uint64_t scheduler_room = std::uint64_t{8} << 20;
constexpr std::uint64_t allocator_reserve = std::uint64_t{64} << 20;

// Bytes the process has mapped (what an RLIMIT_AS limits), or nullopt when unreadable.
std::optional<std::uint64_t> mapped_bytes() {
    const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char text[128];
    const ssize_t len = read(fd, text, sizeof text - 1);
    close(fd);
    if (len <= 0) return std::nullopt;
    text[len] = '\0';
    char* end = nullptr;
    const unsigned long long pages = std::strtoull(text, &end, 10);  // the mapped size
    const long page = sysconf(_SC_PAGESIZE);
    if (end == text || page <= 0) return std::nullopt;
    return pages * static_cast<std::uint64_t>(page);
}

// The process's address-space limit (RLIMIT_AS), or nullopt when there is none.
std::optional<std::uint64_t> address_space_limit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_AS, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return lim.rlim_cur;
}

// Address space left under the process's address-space limit: nullopt when there is no limit
// or the current size cannot be read.
std::optional<std::uint64_t> address_space_left() {
    const std::optional<std::uint64_t> limit = address_space_limit();
    const std::optional<std::uint64_t> used = limit ? mapped_bytes() : std::nullopt;
    if (!used) return std::nullopt;
    return *limit > *used ? *limit - *used : 0;
}

// Bytes in MiB, rounded up.
std::string mib(std::uint64_t bytes) {
    constexpr std::uint64_t one = std::uint64_t{1} << 20;
    return std::to_string((bytes + one - 1) / one);
}

// What a pool of t threads needs under an address-space limit, for the message of a start that
// failed under one: the room it always needs, and the room that is sure to do once the C
// library has made all the reservations it finds room for. Between the two the outcome is not
// monotone in the limit: a reservation made because the room was there can take the room that
// the next workers' stacks need, where a smaller limit makes no reservation and starts them.
std::string address_space_need(std::uint64_t t, std::uint64_t stack,
                               std::optional<std::uint64_t> mapped) {
    constexpr std::uint64_t one = std::uint64_t{1} << 20;
    const std::uint64_t workers = t - 1;
    const std::uint64_t low = (workers * (stack + worker_extra) + scheduler_room + one - 1) / one * one;
    const std::uint64_t high = low + workers * allocator_reserve;
    std::string text = "; a pool of " + std::to_string(t) + (t == 1 ? " thread" : " threads") +
                       " needs " + mib(low) + " MiB of address space above what the process had mapped";
    if (mapped) text += " (" + mib(*mapped) + " MiB)";
    text += ": " + mib(stack) + " MiB of stack and " + std::to_string(worker_extra >> 10) +
            " KiB for each of its " + std::to_string(workers) + " worker threads and " +
            mib(scheduler_room) + " MiB for the scheduler; the C library adds " +
            mib(allocator_reserve) + " MiB per worker thread for its allocator wherever it finds room, " +
            "so a limit that leaves less than " + mib(high) +
            " MiB can fail even where a smaller one works: leave " + mib(high) + " MiB";
    if (mapped) text += " (a limit of " + mib(*mapped + high) + " MiB)";
    text += ", use fewer threads (KESTROVAN_NUM_THREADS), or set MALLOC_ARENA_MAX=1 before Python "
            "starts so that " + mib(low) + " MiB suffice";
    return text;
}

// Refuses to start a thread (or the scheduler) that would not find `need` bytes of address
// space: a thread whose own start-up runs out of it ends the process, where a refusal here is
// the pool's start error.
void require_address_space(std::uint64_t need, const char* what) {
    const std::optional<std::uint64_t> left = address_space_left();
    if (left && *left < need) {
        throw std::runtime_error("the address-space limit leaves " + std::to_string(*left >> 10) +
                                 " KiB, " + what + " needs " + std::to_string(need >> 10) + " KiB");
    }
}

// Starts n worker threads from this thread, one at a time. Each is asked for by a task in an
// arena of one worker slot of its own, so each request makes the scheduler create exactly one
// thread, here, where a failure to create it is thrown to the caller (left to itself, the
// scheduler creates most threads from other workers, where such a failure ends the process).
// The next thread is asked for only once the last one has prepared itself, so that no thread's
// start-up competes with the next one's stack for the address space left. Every started thread
// holds its gate until all have started, so that no request is served by a thread that already
// exists; returns once all have passed their gates.
void start_workers(std::uint64_t n) {
    struct Gates {
        std::mutex mu;
        std::condition_variable cv;
        std::uint64_t started = 0;
        std::uint64_t passed = 0;
        bool open = false;
    };
    auto gates = std::make_shared<Gates>();  // shared with the gate tasks, which may outlive a failure
    auto open_and_wait = [&](std::uint64_t until_passed) {
        std::unique_lock<std::mutex> lock(gates->mu);
        gates->open = true;
        gates->cv.notify_all();
        gates->cv.wait(lock, [&] { return gates->passed >= until_passed; });
    };
    std::vector<std::unique_ptr<tbb::task_arena>> arenas;
    std::uint64_t k = 0;  // the worker being started
    try {
        arenas.reserve(n);
        const std::uint64_t stack = tbb::global_control::active_value(tbb::global_control::thread_stack_size);
        for (; k < n; ++k) {
            require_address_space(stack + start_room, "a worker thread");
            arenas.push_back(std::make_unique<tbb::task_arena>(1, 0));
            arenas.back()->enqueue([gates] {
                prepare_thread();
                std::unique_lock<std::mutex> lock(gates->mu);
                ++gates->started;
                gates->cv.notify_all();
                gates->cv.wait(lock, [&] { return gates->open; });
                ++gates->passed;
                gates->cv.notify_all();
            });
            std::unique_lock<std::mutex> lock(gates->mu);
            gates->cv.wait(lock, [&] { return gates->started == k + 1; });
        }
    } catch (...) {
        open_and_wait(0);
        // A gate task may still wait in its arena for a thread; the arenas stay for it.
        for (auto& a : arenas) static_cast<void>(a.release());
        std::string cause = "unknown failure";
        try {
            throw;
        } catch (const std::exception& e) {
            cause = e.what();
        } catch (...) {
        }
        throw std::runtime_error("starting worker thread " + std::to_string(k + 1) + " of " +
                                 std::to_string(n) + ": " + cause);
    }
    open_and_wait(n);
}

struct Pool {
    std::uint64_t t = 0;
    tbb::task_arena* arena = nullptr;
    const tbb::global_control* limit = nullptr;  // the parallelism limit
    const ThreadPrep* prep = nullptr;            // the arena's observer
    std::string error;                           // non-empty when the start failed
};

// Starts the pool: t slots, one of them reserved for the thread that hands work in, so t
// threads work on a loop while the hand-over thread takes part instead of idling; its t - 1
// workers are started here. The process-wide parallelism limit is set to t, so that the
// scheduler never asks for a thread beyond those started here. The arena, its observer and the
// parallelism limit are never destroyed: tearing them down at process exit would race the
// scheduler's own shutdown.
Pool start_pool() noexcept {
    Pool p;
    prepare_thread();
    const std::optional<std::uint64_t> mapped = mapped_bytes();
    std::uint64_t t = 0;
    try {
        const auto logical = static_cast<std::uint64_t>(
            std::max(1, tbb::info::default_concurrency()));
        const ThreadCount setting = thread_count_setting(env("KESTROVAN_NUM_THREADS"), env("OMP_NUM_THREADS"), logical);
        t = setting.count;
        if (t > max_workers) {
            // The value as given, and where from: a count beyond 64 bits has no other exact form.
            using Source = ThreadCount::Source;
            const char* from = setting.source == Source::primary     ? " (KESTROVAN_NUM_THREADS)"
                               : setting.source == Source::secondary ? " (OMP_NUM_THREADS)"
                                                                     : " (the logical processors)";
            p.error = "the worker count " +
                      (setting.source == Source::logical ? std::to_string(t) : std::string(setting.text)) + from +
                      " exceeds the limit of " + std::to_string(max_workers);
            return p;
        }
        require_address_space(start_room, "the scheduler");
        p.limit = new tbb::global_control(tbb::global_control::max_allowed_parallelism,
                                          static_cast<std::size_t>(t));
        p.arena = new tbb::task_arena(static_cast<int>(t), 1);
        p.arena->initialize();
        p.prep = new ThreadPrep(*p.arena);
        // A lower limit set elsewhere in the process leaves fewer threads to start.
        const std::uint64_t limit = tbb::global_control::active_value(
            tbb::global_control::max_allowed_parallelism);
        start_workers(std::min(t, std::max<std::uint64_t>(limit, 1)) - 1);
        p.t = t;
    } catch (const std::exception& e) {
        p.error = e.what();
    } catch (...) {
        p.error = "unknown failure";
    }
    if (p.error.empty() && p.t == 0) p.error = "unknown failure";
    if (!p.error.empty() && t >= 1 && t <= max_workers && address_space_limit()) {
        try {
            const std::uint64_t stack =
                tbb::global_control::active_value(tbb::global_control::thread_stack_size);
            p.error += address_space_need(t, stack, mapped);
        } catch (...) {
            // The cause alone, when there is no room left to say more.
        }
    }
    return p;
}

const Pool& pool() {
    static const Pool p = start_pool();
    if (!p.error.empty()) fatal("The global thread pool has not been initialized.: " + p.error);
    return p;
}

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

ThreadCount thread_count_setting(std::optional<std::string_view> primary,
                                 std::optional<std::string_view> secondary, std::uint64_t logical) {
    const std::string_view first = primary ? trim(*primary) : std::string_view();
    const std::string_view second = secondary ? trim(*secondary) : std::string_view();
    using Source = ThreadCount::Source;
    if (const auto v = parse_count(first))
        return *v == 0 ? ThreadCount{logical, Source::logical, {}} : ThreadCount{*v, Source::primary, first};
    if (const auto v = parse_count(second); v && *v > 0) return {*v, Source::secondary, second};
    return {logical, Source::logical, {}};
}

std::uint64_t num_workers() { return pool().t; }

std::uint64_t chunk_size(std::uint64_t n) { return chunk_size_for(n, num_workers()); }

namespace detail {

double run_split(std::size_t n, std::size_t min_len, LeafFn leaf) {
    if (!tls_in_pool) prepare_thread();  // a caller may fail in its own part of the loop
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
