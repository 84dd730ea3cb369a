// The worker pool: thread count from the environment, the chunk rule, the adaptive division
// and the grouping of sums, failure handling, nesting, and the start of its threads. Tests that
// need a fixed worker count run in a child process that sets the environment before the pool
// starts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <oneapi/tbb/global_control.h>

#include "child.hpp"
#include "lacc/check.hpp"
#include "lacc/pool.hpp"

namespace {

using testutil::in_child;

// The grouping of a sum as text: leaves "lo-hi", cuts "(left right)".
struct TreeText {
    std::string operator()(std::size_t lo, std::size_t hi) const {
        return std::to_string(lo) + "-" + std::to_string(hi);
    }
};

// A fork that runs both halves in order on this thread. The first fork counts as made outside
// the pool; the right half of fork number k (numbered in the order the forks start) counts as
// taken by another worker when k is in `stolen`.
struct ScriptJoin {
    std::uint64_t t;
    std::set<int> stolen;
    int forks = 0;

    std::uint64_t workers() const { return t; }

    template <class R, class L, class Rt, class C>
    R fork(L& left, Rt& right, C& combine) {
        const int k = forks++;
        const bool outside = k == 0;
        R l = left(outside);
        R r = right(outside || stolen.count(k) > 0);
        return combine(l, r);
    }
};

std::string split_tree(std::size_t n, std::uint64_t t, std::size_t min_len,
                       std::set<int> stolen) {
    ScriptJoin join{t, std::move(stolen)};
    TreeText leaf;
    auto cut = [](const std::string& l, const std::string& r) { return "(" + l + " " + r + ")"; };
    return kv::detail::split_piece<std::string>(join, 0, n, false, t, min_len, leaf, cut);
}

// Threads of this process.
std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// Whether a loop of t items, each waiting until t threads are inside the loop at once, gets all
// of them: only when every worker of the pool serves it. Gives up after a generous time.
bool all_workers_serve(std::uint64_t t) {
    std::atomic<std::uint64_t> inside{0};
    std::atomic<bool> gave_up{false};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    kv::par_for(t, [&](std::size_t) {
        inside.fetch_add(1);
        while (inside.load() < t && !gave_up.load()) {
            if (std::chrono::steady_clock::now() > deadline) gave_up = true;
            std::this_thread::yield();
        }
    });
    return !gave_up.load();
}

}  // namespace

TEST(Pool, ThreadCountFromEnv) {
    struct Case {
        const char* primary;    // nullptr: unset
        const char* secondary;  // nullptr: unset
        std::uint64_t expect;   // with 6 logical processors
    };
    const Case cases[] = {
        {nullptr, nullptr, 6},      // nothing set: logical processors
        {"3", "5", 3},              // primary wins
        {"0", "5", 6},              // primary 0: logical processors, secondary ignored
        {" \t12\n", nullptr, 12},   // white space trimmed
        {"abc", "5", 5},            // primary not an integer: secondary
        {"", "5", 5},               // empty is not an integer
        {"+4", "5", 5},             // a sign is not a digit
        {"4 4", "5", 5},            // inner blank
        {"-1", nullptr, 6},         // negative: not an integer, nothing else set
        {"-3", "5", 5},             // negative: not an integer, secondary
        {nullptr, " 7 ", 7},        // secondary alone
        {nullptr, "0", 6},          // secondary must be positive
        {"x", "y", 6},              // neither usable
        {"00009", nullptr, 9},      // leading zeros are digits
        {"99999999999999999999999", nullptr, UINT64_MAX},  // too big for u64: saturates
    };
    for (const Case& c : cases) {
        auto opt = [](const char* s) {
            return s ? std::optional<std::string_view>(s) : std::nullopt;
        };
        EXPECT_EQ(kv::thread_count_setting(opt(c.primary), opt(c.secondary), 6).count, c.expect)
            << "primary=" << (c.primary ? c.primary : "<unset>")
            << " secondary=" << (c.secondary ? c.secondary : "<unset>");
    }
}

TEST(Pool, ChunkRule) {
    struct Case {
        std::uint64_t n, t, s, m, last;  // last: items in the last chunk (0: no chunk)
    };
    const Case cases[] = {
        {0, 8, 8, 0, 0},        {5, 8, 8, 1, 5},     {8, 8, 1, 8, 1},
        {15, 8, 1, 15, 1},      {16, 8, 2, 8, 2},    {17, 8, 2, 9, 1},
        {100, 8, 12, 9, 4},     {1000, 8, 125, 8, 125},
        {3, 4, 4, 1, 3},        {4, 4, 1, 4, 1},     {9, 4, 2, 5, 1},
        {1, 1, 1, 1, 1},        {123, 1, 123, 1, 123}, {0, 1, 1, 0, 0},
    };
    for (const Case& c : cases) {
        const std::uint64_t s = kv::chunk_size_for(c.n, c.t);
        const std::uint64_t m = kv::chunk_count(c.n, s);
        EXPECT_EQ(s, c.s) << "n=" << c.n << " t=" << c.t;
        EXPECT_EQ(m, c.m) << "n=" << c.n << " t=" << c.t;
        EXPECT_EQ(m == 0 ? 0 : c.n - (m - 1) * s, c.last) << "n=" << c.n << " t=" << c.t;
    }
    // A chunk size taken from another length still covers a list exactly once.
    EXPECT_EQ(kv::chunk_count(30, kv::chunk_size_for(100, 8)), 3u);  // 12, 12, 6
}

TEST(Pool, SplitStructure) {
    struct Case {
        std::size_t n;
        std::uint64_t t;
        std::size_t min_len;
        std::set<int> stolen;
        const char* tree;
    };
    const Case cases[] = {
        // Nothing to cut: one run on the calling thread.
        {0, 4, 1, {}, "0-0"},
        {1, 4, 1, {}, "0-1"},
        {7, 4, 4, {}, "0-7"},
        // One worker: the outside cut gives two moved halves, each cut twice more: 8 runs.
        {64, 1, 1, {},
         "(((0-8 8-16) (16-24 24-32)) ((32-40 40-48) (48-56 56-64)))"},
        // A piece of fewer than two items is never cut.
        {5, 1, 1, {}, "((0-1 1-2) (2-3 (3-4 4-5)))"},
        // The minimum piece length stops the cuts before the budget does.
        {20, 8, 4, {}, "((0-5 5-10) (10-15 15-20))"},
        // Two workers, nothing taken over: each half ends in 8 runs.
        {32, 2, 1, {},
         "((((0-2 2-4) (4-6 6-8)) ((8-10 10-12) (12-14 14-16))) "
         "(((16-18 18-20) (20-22 22-24)) ((24-26 26-28) (28-30 30-32))))"},
        // The right half of fork 1 (items 8..15) is taken over: its budget restarts at t.
        {32, 2, 1, {1},
         "((((0-2 2-4) (4-6 6-8)) (((8-9 9-10) (10-11 11-12)) ((12-13 13-14) (14-15 15-16)))) "
         "(((16-18 18-20) (20-22 22-24)) ((24-26 26-28) (28-30 30-32))))"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(split_tree(c.n, c.t, c.min_len, c.stolen), c.tree)
            << "n=" << c.n << " t=" << c.t << " min=" << c.min_len;
    }
}

TEST(Pool, LoopsCoverEveryItemOnce) {
    for (std::size_t n : {0u, 1u, 2u, 7u, 100u, 1000u, 100003u}) {
        std::vector<std::atomic<int>> hits(n);
        kv::par_for(n, [&](std::size_t i) { hits[i].fetch_add(1, std::memory_order_relaxed); });
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << "n=" << n;

        // Chunks are consecutive runs of s items, the last one shorter.
        const std::uint64_t s = kv::chunk_size(n);
        std::mutex mu;
        std::vector<std::pair<std::size_t, std::size_t>> chunks;
        kv::par_chunks(n, s, [&](std::size_t lo, std::size_t hi) {
            std::lock_guard<std::mutex> lock(mu);
            chunks.emplace_back(lo, hi);
        });
        std::sort(chunks.begin(), chunks.end());
        std::size_t next = 0;
        for (const auto& [lo, hi] : chunks) {
            ASSERT_EQ(lo, next) << "n=" << n;
            ASSERT_TRUE(hi - lo == s || (hi == n && hi > lo)) << "n=" << n;
            next = hi;
        }
        EXPECT_EQ(next, n);

        // Sums of integers below 2^53 are exact whatever the grouping: 0 + 1 + ... + (n - 1).
        const double expect = static_cast<double>(n) * static_cast<double>(n - (n > 0)) / 2.0;
        const double chunked = kv::par_chunk_sum(n, s, [](std::size_t lo, std::size_t hi) {
            double acc = 0.0;
            for (std::size_t i = lo; i < hi; ++i) acc += static_cast<double>(i);
            return acc;
        });
        EXPECT_EQ(chunked, n == 0 ? 0.0 : expect) << "n=" << n;
        const double split = kv::split_sum(n, 1, [](std::size_t lo, std::size_t hi) {
            double acc = 0.0;
            for (std::size_t i = lo; i < hi; ++i) acc += static_cast<double>(i);
            return acc;
        });
        EXPECT_EQ(split, n == 0 ? 0.0 : expect) << "n=" << n;
    }
}

TEST(Pool, UncutLoopsRunOnTheCallingThread) {
    const auto me = std::this_thread::get_id();
    std::vector<std::thread::id> seen;
    auto record = [&] { seen.push_back(std::this_thread::get_id()); };
    kv::par_for(1, [&](std::size_t) { record(); });
    kv::par_chunks(5, 1000, [&](std::size_t, std::size_t) { record(); });  // one chunk
    kv::par_chunk_sum(5, 5, [&](std::size_t, std::size_t) { record(); return 1.0; });
    kv::split_sum(7, 4, [&](std::size_t, std::size_t) { record(); return 1.0; });  // 7/2 < 4
    ASSERT_EQ(seen.size(), 4u);
    for (const auto& id : seen) EXPECT_EQ(id, me);
    // An empty chunked loop never calls its body.
    kv::par_chunks(0, kv::chunk_size(0), [&](std::size_t, std::size_t) { record(); });
    EXPECT_EQ(seen.size(), 4u);
}

TEST(PoolProcess, FailingItems) {
    // Pieces of 64 items are at most 8 long with 8 workers, whatever the machine's processor
    // count; the cases below rely on that.
    in_child({{"KESTROVAN_NUM_THREADS", "8"}}, []() -> std::string {
        enum class Loop { For, Chunks, ChunkSum, SplitSum };
        enum class Kind { Fatal, BadAlloc, Runtime };
        struct Case {
            Loop loop;
            std::set<std::size_t> failing;
            std::set<std::size_t> knock_on;  // items failing only because another one did
            Kind kind;
            const char* message;  // of the lowest item failing on its own account, else of the lowest
        };
        const Case cases[] = {
            {Loop::For, {9}, {}, Kind::Fatal, "item 9"},
            {Loop::For, {40, 9}, {}, Kind::Fatal, "item 9"},
            {Loop::Chunks, {40, 9, 50}, {}, Kind::Fatal, "item 9"},
            {Loop::ChunkSum, {33, 9}, {}, Kind::Fatal, "item 9"},
            {Loop::SplitSum, {9, 10, 50}, {}, Kind::Fatal, "item 9"},
            {Loop::For, {9}, {}, Kind::BadAlloc, nullptr},
            {Loop::SplitSum, {9}, {}, Kind::Runtime, "item 9"},
            // A knock-on failure below the cause must not hide it, in whichever half it lies.
            {Loop::For, {40}, {9}, Kind::Fatal, "item 40"},
            {Loop::SplitSum, {10}, {9}, Kind::Fatal, "item 10"},
            {Loop::Chunks, {50, 33}, {9, 20}, Kind::Fatal, "item 33"},
            {Loop::ChunkSum, {40}, {9, 50}, Kind::BadAlloc, nullptr},
            {Loop::For, {}, {40, 9}, Kind::Fatal, "knock-on 9"},
        };
        if (kv::num_workers() != 8) return "t = " + std::to_string(kv::num_workers());
        constexpr std::size_t n = 64;
        std::string err;
        for (std::size_t k = 0; k < std::size(cases); ++k) {
            const Case& c = cases[k];
            const std::string at = "case " + std::to_string(k) + ": ";
            std::atomic<int> done{0};
            std::atomic<bool> last_done{false};
            std::vector<std::atomic<bool>> ran(n);
            auto item = [&](std::size_t i) {
                if (c.knock_on.count(i)) throw kv::KnockOnFatal("knock-on " + std::to_string(i));
                if (c.failing.count(i)) {
                    const std::string msg = "item " + std::to_string(i);
                    if (c.kind == Kind::BadAlloc) throw std::bad_alloc();
                    if (c.kind == Kind::Runtime) throw std::runtime_error(msg);
                    kv::fatal(msg);
                }
                // The last item is slow and lies in another piece than every failing item:
                // the error must wait for it.
                if (i == n - 1) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(30));
                    last_done = true;
                }
                ran[i] = true;
                done.fetch_add(1);
            };
            auto run_chunk = [&](std::size_t lo, std::size_t hi) {
                for (std::size_t i = lo; i < hi; ++i) item(i);
                return 0.0;
            };
            Kind kind{};
            std::string message;
            try {
                switch (c.loop) {
                    case Loop::For: kv::par_for(n, item); break;
                    case Loop::Chunks: kv::par_chunks(n, 1, run_chunk); break;
                    case Loop::ChunkSum: kv::par_chunk_sum(n, 1, run_chunk); break;
                    case Loop::SplitSum: kv::split_sum(n, 1, run_chunk); break;
                }
                err += at + "no error raised; ";
                continue;
            } catch (const kv::Fatal& e) {
                kind = Kind::Fatal;
                message = e.what();
            } catch (const std::bad_alloc&) {
                kind = Kind::BadAlloc;
            } catch (const std::runtime_error& e) {
                kind = Kind::Runtime;
                message = e.what();
            }
            if (kind != c.kind) err += at + "other exception type; ";
            if (c.message && message != c.message) err += at + "message " + message + "; ";
            // Every piece had ended when the error was raised.
            const int at_raise = done.load();
            if (!last_done.load()) err += at + "raised before the last item ended; ";
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (done.load() != at_raise) err += at + "items ran after the raise; ";
            // Items before the lowest failing one all ran.
            for (std::size_t i = 0; i < 9; ++i) {
                if (!ran[i].load()) err += at + "item " + std::to_string(i) + " did not run; ";
            }
        }
        return err;
    });
}

TEST(Pool, NestedLoops) {
    // A chunked sum inside each item of a loop, and a loop inside each piece of a sum.
    std::vector<double> totals(16, 0.0);
    kv::par_for(16, [&](std::size_t i) {
        totals[i] = kv::par_chunk_sum(10000, kv::chunk_size(10000),
                                      [](std::size_t lo, std::size_t hi) {
                                          return static_cast<double>(hi - lo);
                                      });
    });
    for (double v : totals) EXPECT_EQ(v, 10000.0);

    std::atomic<long> count{0};
    const double s = kv::split_sum(64, 1, [&](std::size_t lo, std::size_t hi) {
        kv::par_for(100, [&](std::size_t) { count.fetch_add(1); });
        return static_cast<double>(hi - lo);
    });
    EXPECT_EQ(s, 64.0);
    EXPECT_GE(count.load(), 100);
    EXPECT_EQ(count.load() % 100, 0);

    // An inner failure leaves both loops with its message.
    try {
        kv::par_for(8, [&](std::size_t i) {
            kv::par_for(50, [&](std::size_t j) {
                if (i == 3 && j == 20) kv::fatal("inner 3/20");
            });
        });
        ADD_FAILURE() << "no error raised";
    } catch (const kv::Fatal& e) {
        EXPECT_STREQ(e.what(), "inner 3/20");
    }
}

TEST(PoolProcess, OneWorkerGroupsSumsTheSameWay) {
    in_child({{"KESTROVAN_NUM_THREADS", "1"}}, []() -> std::string {
        if (kv::num_workers() != 1) return "t = " + std::to_string(kv::num_workers());
        // 64 cells with one worker: 8 runs of 8 cells, grouped
        // ((r0 + r1) + (r2 + r3)) + ((r4 + r5) + (r6 + r7)).
        // With r0 = 2^53, r1 = r2 = 1, r3 = -2^53 this is (2^53 + (1 - 2^53)) = 1, where the
        // sum in run order would give 0.
        const double runs[8] = {9007199254740992.0, 1.0, 1.0, -9007199254740992.0, 0, 0, 0, 0};
        std::vector<std::pair<std::size_t, std::size_t>> pieces;
        const auto me = std::this_thread::get_id();
        bool other_thread = false;
        auto leaf = [&](std::size_t lo, std::size_t hi) {
            pieces.emplace_back(lo, hi);
            if (std::this_thread::get_id() != me) other_thread = true;
            return hi - lo == 8 ? runs[lo / 8] : 1e300;
        };
        const double first = kv::split_sum(64, 1, leaf);
        if (first != 1.0) return "grouped sum " + std::to_string(first);
        for (std::size_t k = 0; k < pieces.size(); ++k) {
            if (pieces.size() != 8 || pieces[k] != std::make_pair(8 * k, 8 * k + 8)) {
                return "runs not 8 x 8 in order";
            }
        }
        if (kv::split_sum(64, 1, leaf) != first) return "second call differs";
        // The only worker is the calling thread itself.
        if (other_thread) return "a piece ran on another thread";
        // With t = 1 every sequence is one chunk.
        if (kv::chunk_size(37) != 37 || kv::chunk_size(0) != 1) return "chunk rule for t = 1";
        return "";
    });
}

TEST(PoolProcess, WorkersFromSecondaryVariable) {
    in_child({{"KESTROVAN_NUM_THREADS", "many"}, {"OMP_NUM_THREADS", " 4 "}},
             []() -> std::string {
                 if (kv::num_workers() != 4) return "t = " + std::to_string(kv::num_workers());
                 // n = 9, t = 4: five chunks of 2, 2, 2, 2 and 1 items.
                 std::mutex mu;
                 std::multiset<std::size_t> sizes;
                 kv::par_chunks(9, kv::chunk_size(9), [&](std::size_t lo, std::size_t hi) {
                     std::lock_guard<std::mutex> lock(mu);
                     sizes.insert(hi - lo);
                 });
                 if (sizes != std::multiset<std::size_t>{1, 2, 2, 2, 2}) return "chunks of 9";
                 return "";
             });
}

TEST(PoolProcess, FailedStartIsFatalForEveryUser) {
    in_child({{"KESTROVAN_NUM_THREADS", " 100000000000000000000000 "}}, []() -> std::string {
        const std::string expect =
            "The global thread pool has not been initialized.: the worker count 100000000000000000000000 "
            "(KESTROVAN_NUM_THREADS) exceeds the limit of 4096";
        const std::function<void()> users[] = {
            [] { kv::num_workers(); },
            [] { kv::chunk_size(10); },
            [] { kv::par_for(10, [](std::size_t) {}); },
            [] { kv::split_sum(0, 1, [](std::size_t, std::size_t) { return 0.0; }); },
        };
        for (const auto& use : users) {
            try {
                use();
                return "no error raised";
            } catch (const kv::Fatal& e) {
                if (e.what() != expect) return std::string("message: ") + e.what();
            }
        }
        return "";
    });
}

TEST(PoolProcess, StartCreatesEveryWorkerAndFailuresKeepThem) {
    in_child({{"KESTROVAN_NUM_THREADS", "4"}}, []() -> std::string {
        const std::size_t before = thread_count();
        if (kv::num_workers() != 4) return "t = " + std::to_string(kv::num_workers());
        // The thread sanitizer adds a thread of its own with the first thread made.
        const std::size_t started = thread_count();
        if (started < before + 3) return "threads after the start: " + std::to_string(started);
        for (int round = 0; round < 3; ++round) {
            try {
                kv::par_for(64, [](std::size_t i) {
                    if (i % 5 == 3) throw std::bad_alloc();
                });
                return "no error raised";
            } catch (const std::bad_alloc&) {
            }
            if (!all_workers_serve(4)) return "a loop after a failed one lacks workers";
        }
        // No thread was made after the start.
        if (thread_count() != started) return "threads at the end: " + std::to_string(thread_count());
        return "";
    });
}

TEST(PoolProcess, ThreadThatCannotBeCreatedFailsTheStart) {
    in_child({{"KESTROVAN_NUM_THREADS", "4"}}, []() -> std::string {
        // A stack no system can map: the first worker thread cannot be created.
        const tbb::global_control huge(tbb::global_control::thread_stack_size, std::size_t{1} << 40);
        const std::string expect =
            "The global thread pool has not been initialized.: starting worker thread 1 of 3: ";
        const std::function<void()> users[] = {
            [] { kv::num_workers(); },
            [] { kv::par_for(10, [](std::size_t) {}); },
            [] { kv::chunk_size(10); },
        };
        for (const auto& use : users) {
            try {
                use();
                return "no error raised";
            } catch (const kv::Fatal& e) {
                if (std::string(e.what()).rfind(expect, 0) != 0) return std::string("message: ") + e.what();
            }
        }
        return "";
    });
}
