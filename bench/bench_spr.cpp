// Bandwidth of the sparse product next to a plain memory copy of the same size, measured in the
// same run on the same pool; and the cost of the vector kernels from short to long vectors.
// Usage: bench_spr [nnz, default 12e6]   (worker count from KESTROVAN_NUM_THREADS as usual)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lacc/pool.hpp"
#include "lacc/spr.hpp"

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
double best_seconds(int reps, F&& f) {
    double best = 1e300;
    for (int r = 0; r < reps; ++r) {
        const auto t0 = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return best;
}

// A matrix shaped like a high-order element system: every row holds three runs of 16 columns
// (a vertex-and-edge block and two neighbour blocks), spread over the whole column range.
kv::SprMat element_like(std::size_t nrows) {
    std::vector<std::vector<std::int32_t>> rows(nrows);
    const std::size_t block = 16;
    const std::size_t nblocks = nrows / block;
    for (std::size_t i = 0; i < nrows; ++i) {
        const std::size_t b = std::min(i / block, nblocks - 1);
        const std::size_t far = (b * 7919 + 13) % nblocks;
        std::vector<std::size_t> bs = {b == 0 ? nblocks - 1 : b - 1, b, far};
        std::sort(bs.begin(), bs.end());
        bs.erase(std::unique(bs.begin(), bs.end()), bs.end());
        for (std::size_t bb : bs) {
            for (std::size_t c = 0; c < block; ++c) rows[i].push_back(static_cast<std::int32_t>(bb * block + c));
        }
    }
    auto lay = kv::SprMat::from_rows(rows);
    kv::SprMat m;
    m.vals.resize(lay.nnz);
    for (std::size_t k = 0; k < m.vals.size(); ++k) m.vals[k] = 1.0 / static_cast<double>(1 + k % 97);
    m.row_start = std::move(lay.row_start);
    m.runs = std::move(lay.runs);
    m.nrows = m.ncols = nrows;
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    const double want_nnz = argc > 1 ? std::atof(argv[1]) : 12e6;
    const auto nrows = std::max<std::size_t>(64, static_cast<std::size_t>(want_nnz / 48) / 16 * 16);
    const kv::SprMat m = element_like(nrows);
    const std::size_t nnz = m.vals.size();
    const std::uint64_t t = kv::num_workers();
    std::vector<double> x(nrows, 1.0), y(nrows, 0.0);

    // Bytes a product must move at least: values, runs, row starts, x and y once each.
    const double bytes = static_cast<double>(nnz * sizeof(double) + m.runs.size() * sizeof(kv::RowRun) +
                                             m.row_start.size() * sizeof(std::int32_t) +
                                             2 * nrows * sizeof(double));
    m.mul_vec(x, y);
    const double t_mv = best_seconds(20, [&] { m.mul_vec(x, y); });

    // Parallel copy of a buffer of the same size, split into the same number of pieces per
    // worker; its bandwidth counts bytes read plus bytes written.
    const std::size_t len = static_cast<std::size_t>(bytes / sizeof(double));
    std::vector<double> src(len, 1.5), dst(len, 0.0);
    const std::size_t pieces = 4 * t;
    auto par_copy = [&] {
        kv::par_for(pieces, [&](std::size_t k) {
            const std::size_t lo = len * k / pieces, hi = len * (k + 1) / pieces;
            std::memcpy(dst.data() + lo, src.data() + lo, (hi - lo) * sizeof(double));
        });
    };
    par_copy();
    const double t_cp = best_seconds(20, par_copy);
    const double t_cp1 = best_seconds(5, [&] { std::memcpy(dst.data(), src.data(), len * sizeof(double)); });

    std::printf("workers %llu, rows %zu, nnz %zu, matrix bytes %.1f MB\n",
                static_cast<unsigned long long>(t), nrows, nnz, bytes / 1e6);
    std::printf("mul_vec        %8.3f ms  %7.2f GB/s (bytes moved / time)\n", t_mv * 1e3, bytes / t_mv / 1e9);
    std::printf("parallel copy  %8.3f ms  %7.2f GB/s (read + write, same size)\n", t_cp * 1e3,
                2 * bytes / t_cp / 1e9);
    std::printf("one-thread copy%8.3f ms  %7.2f GB/s (read + write, same size)\n", t_cp1 * 1e3,
                2 * bytes / t_cp1 / 1e9);
    std::printf("mul_vec / parallel copy bandwidth: %.2f\n", (bytes / t_mv) / (2 * bytes / t_cp));

    // Vector kernels: time per call from short to long vectors.
    std::printf("\n%10s %12s %12s %12s\n", "n", "dot us", "add_scaled us", "GB/s(dot)");
    for (std::size_t n : {100u, 1000u, 4096u, 8192u, 16384u, 32768u, 65536u, 1000000u, 10000000u}) {
        std::vector<double> a(n, 1.25), b(n, 0.5);
        volatile double sink = 0.0;
        const int reps = n < 100000 ? 2000 : 20;
        const double t_dot = best_seconds(reps, [&] { sink = sink + kv::dot(a, b); });
        const double t_upd = best_seconds(reps, [&] { kv::add_scaled(a, 1e-9, b); });
        std::printf("%10zu %12.3f %12.3f %12.2f\n", n, t_dot * 1e6, t_upd * 1e6,
                    16.0 * static_cast<double>(n) / t_dot / 1e9);
    }
    return 0;
}
