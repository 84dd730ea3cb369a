// The process-wide worker pool, its parallel loops and the chunk rule of the chunked loops.
// Called by every parallel loop of the model (numbering, assembly, recovery, plots, error
// norms, energy) and by the sparse kernels and solvers.
//
// Chunk rule: with t workers and a length n, the chunk size is s = n / t when n >= t, else t;
// a sequence of L items is cut into ceil(L / s) consecutive chunks of s items, the last one
// possibly shorter.
//
// Division of work: every loop runs over an index range and divides it adaptively. A piece
// of n indices is cut at m = n / 2 into its first m indices (left) and the rest (right),
// unless m is below the minimum piece length or the piece was not moved and its split
// budget is 0; the halves get the budget max(s / 2, t) when the piece was moved, else s / 2.
// The cutting thread runs the left half itself and offers the right half to the other
// workers; a right half taken by another worker counts as moved, and a cut made on a thread
// outside the pool hands both halves to the pool as one task, both counting as moved.
// The first piece is the whole range with budget t, not moved. An uncut piece runs its
// indices in order on one thread; a sum of a cut piece is left + right.
//
// Failures: an exception in a piece ends that piece; the other pieces run to their end, then
// the exception of the lowest failing index is rethrown on the calling thread. A knock-on
// failure (`KnockOnFatal`) yields to every other one, so the error reported is that of the
// lowest index that failed on its own account, whichever task happened to fail first. No
// exception escapes a worker thread, and the bodies run on workers must never touch Python
// objects.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "lacc/check.hpp"

namespace kv {

// Worker counts above this make the pool start fail instead of exhausting the process.
inline constexpr std::uint64_t max_workers = 4096;

// Worker count chosen from the two thread-count variables (absent: nullopt) and the number of
// logical processors. The primary value, when it is an integer, gives that many workers, 0
// meaning the logical processors; otherwise a positive integer secondary value gives the count;
// otherwise the logical processors. An integer is, after trimming white space, a non-empty
// string of decimal digits; one too large for 64 bits reads as the largest u64.
// Besides the count: where it came from, and the trimmed text that gave it (empty for the logical
// processors).
struct ThreadCount {
    enum class Source { primary, secondary, logical };
    std::uint64_t count;
    Source source;
    std::string_view text;
};
ThreadCount thread_count_setting(std::optional<std::string_view> primary,
                                 std::optional<std::string_view> secondary, std::uint64_t logical);

// Worker count t of the pool (at least 1). Starts the pool on first use: creates its t − 1
// worker threads from the calling thread and waits until each has made its exception machinery
// ready, so that a bad_alloc on any thread of the pool can always be thrown; it never creates a
// thread after that. If the start failed (a thread that cannot be created, or an address-space
// limit that leaves no room for one), raises "The global thread pool has not been initialized.:
// <cause>" (this and every later use); under an address-space limit the cause ends with the room
// a pool of t threads needs.
std::uint64_t num_workers();

// The chunk rule for a given worker count t >= 1.
constexpr std::uint64_t chunk_size_for(std::uint64_t n, std::uint64_t t) {
    return n >= t ? n / t : t;
}

// The chunk rule with the pool's worker count.
std::uint64_t chunk_size(std::uint64_t n);

// Number of chunks of size s >= 1 covering len items.
constexpr std::uint64_t chunk_count(std::uint64_t len, std::uint64_t s) {
    return len == 0 ? 0 : (len - 1) / s + 1;
}

namespace detail {

// One piece of the adaptive division (see the top of this file). `leaf(lo, hi)` runs an uncut
// piece; `join.fork(left, right, combine)` runs left(moved) and right(moved) and combines
// their results, raising the left half's exception before the right half's (unless only the
// left one is a knock-on failure).
template <class R, class Join, class Leaf, class Combine>
R split_piece(Join& join, std::size_t lo, std::size_t n, bool moved, std::uint64_t budget,
              std::size_t min_len, Leaf& leaf, Combine& combine) {
    const std::size_t m = n / 2;
    if (m < min_len || (!moved && budget == 0)) return leaf(lo, lo + n);
    const std::uint64_t next =
        moved ? std::max<std::uint64_t>(budget / 2, join.workers()) : budget / 2;
    auto left = [&](bool mv) {
        return split_piece<R>(join, lo, m, mv, next, min_len, leaf, combine);
    };
    auto right = [&](bool mv) {
        return split_piece<R>(join, lo + m, n - m, mv, next, min_len, leaf, combine);
    };
    return join.template fork<R>(left, right, combine);
}

// Type-erased uncut piece: returns the piece's partial sum (0.0 for loops without a result).
struct LeafFn {
    void* self;
    double (*call)(void*, std::size_t lo, std::size_t hi);
};

template <class F>
LeafFn leaf_fn(F& f) {
    return LeafFn{static_cast<void*>(&f), [](void* p, std::size_t lo, std::size_t hi) -> double {
                      return (*static_cast<F*>(p))(lo, hi);
                  }};
}

// Divides [0, n) on the pool with budget t, not moved, minimum piece length min_len, and
// returns the sum of the pieces' results (left + right at every cut).
double run_split(std::size_t n, std::size_t min_len, LeafFn leaf);

}  // namespace detail

// Parallel sum over [0, n): `leaf(lo, hi)` sums the indices lo .. hi - 1 in order and returns
// the partial sum; the pieces are divided with the given minimum piece length (>= 1) and added
// left + right. A range that cannot be cut (n / 2 < min_len) is summed on the calling thread.
template <class Leaf>
double split_sum(std::size_t n, std::size_t min_len, Leaf&& leaf) {
    auto f = [&](std::size_t lo, std::size_t hi) -> double { return leaf(lo, hi); };
    return detail::run_split(n, std::max<std::size_t>(min_len, 1), detail::leaf_fn(f));
}

// Item-by-item parallel loop: body(i) for every i < n; a piece runs its items in order. A
// single item runs on the calling thread.
template <class Body>
void par_for(std::size_t n, Body&& body) {
    auto f = [&](std::size_t lo, std::size_t hi) -> double {
        for (std::size_t i = lo; i < hi; ++i) body(i);
        return 0.0;
    };
    detail::run_split(n, 1, detail::leaf_fn(f));
}

// Chunked loop over len items with chunk size s (from `chunk_size`): body(lo, hi) once per
// chunk [lo, hi); a piece runs its chunks in order. One chunk runs on the calling thread.
template <class Body>
void par_chunks(std::size_t len, std::uint64_t s, Body&& body) {
    if (s == 0) fatal("attempt to divide by zero");
    auto f = [&](std::size_t a, std::size_t b) -> double {
        for (std::size_t j = a; j < b; ++j) {
            const std::size_t lo = j * s;
            body(lo, std::min<std::size_t>(lo + s, len));
        }
        return 0.0;
    };
    detail::run_split(chunk_count(len, s), 1, detail::leaf_fn(f));
}

// Chunked sum: body(lo, hi) returns a chunk's partial result; a piece starts from +0.0 and adds
// its chunks' results in chunk order; cut pieces are added left + right.
template <class Body>
double par_chunk_sum(std::size_t len, std::uint64_t s, Body&& body) {
    if (s == 0) fatal("attempt to divide by zero");
    auto f = [&](std::size_t a, std::size_t b) -> double {
        double acc = 0.0;
        for (std::size_t j = a; j < b; ++j) {
            const std::size_t lo = j * s;
            acc = acc + static_cast<double>(body(lo, std::min<std::size_t>(lo + s, len)));
        }
        return acc;
    };
    return detail::run_split(chunk_count(len, s), 1, detail::leaf_fn(f));
}

}  // namespace kv
