// The sparse system: layout and pattern, row locks and the scatter checks, the matrix and
// vector kernels with their rounding, and the three solvers: breakdown guard, the iterate a call
// leaves, the rounding floor and the load scale.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <functional>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lacc/check.hpp"
#include "lacc/misc.hpp"
#include "lacc/pattern.hpp"
#include "lacc/spr.hpp"
#include "test_util.hpp"

using testutil::fatal_message;

namespace {

using Rows = std::vector<std::vector<std::int32_t>>;
constexpr double inf = std::numeric_limits<double>::infinity();

// Runs `check` in a fresh child process whose pool has `workers` threads; the check returns an
// empty string on success, else a description printed before the child fails.
void with_workers(const char* workers, const std::function<std::string()>& check) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("KESTROVAN_NUM_THREADS", workers, 1);
            std::string err;
            try {
                err = check();
            } catch (const std::exception& e) {
                err = std::string("unexpected exception: ") + e.what();
            }
            std::fprintf(stderr, "%s\n", err.c_str());
            std::fflush(stderr);
            std::_Exit(err.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A square matrix over the given sorted rows, all values 0.0.
kv::SprMat matrix(const Rows& rows) {
    auto lay = kv::SprMat::from_rows(rows);
    kv::SprMat m;
    m.vals.assign(lay.nnz, 0.0);
    m.row_start = std::move(lay.row_start);
    m.runs = std::move(lay.runs);
    m.nrows = m.ncols = rows.size();
    return m;
}

double& at(kv::SprMat& m, std::size_t i, std::uint32_t j) {
    const std::uint32_t k = m.find_run(i, j);
    return m.vals[m.runs[k].off + (j - m.runs[k].col)];
}

// The stored columns of row g, decoded from its runs.
std::vector<std::int32_t> row_cols(const kv::SprMat& m, std::size_t g) {
    std::vector<std::int32_t> cols;
    for (std::uint32_t k = m.row_begin(g); k < m.row_end(g); ++k) {
        const std::uint32_t len = m.runs[k + 1].off - m.runs[k].off;
        for (std::uint32_t t = 0; t < len; ++t) cols.push_back(static_cast<std::int32_t>(m.runs[k].col + t));
    }
    return cols;
}

// Tridiagonal (-1, 2, -1) of size n: the 1-D Laplacian with zero end values.
kv::SprMat laplace_1d(std::size_t n) {
    Rows rows(n);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i == 0 ? 0 : i - 1; j <= std::min(i + 1, n - 1); ++j) {
            rows[i].push_back(static_cast<std::int32_t>(j));
        }
    }
    kv::SprMat m = matrix(rows);
    for (std::size_t i = 0; i < n; ++i) {
        at(m, i, i) = 2.0;
        if (i > 0) at(m, i, i - 1) = -1.0;
        if (i + 1 < n) at(m, i, i + 1) = -1.0;
    }
    return m;
}

// The 5-point Laplacian on a k x k grid (4 on the diagonal, -1 for each grid neighbour).
kv::SprMat laplace_2d(std::size_t k) {
    const std::size_t n = k * k;
    Rows rows(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t r = i / k, c = i % k;
        if (r > 0) rows[i].push_back(static_cast<std::int32_t>(i - k));
        if (c > 0) rows[i].push_back(static_cast<std::int32_t>(i - 1));
        rows[i].push_back(static_cast<std::int32_t>(i));
        if (c + 1 < k) rows[i].push_back(static_cast<std::int32_t>(i + 1));
        if (r + 1 < k) rows[i].push_back(static_cast<std::int32_t>(i + k));
    }
    kv::SprMat m = matrix(rows);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::int32_t j : rows[i]) at(m, i, static_cast<std::uint32_t>(j)) = j == static_cast<std::int32_t>(i) ? 4.0 : -1.0;
    }
    return m;
}

struct Lcg {
    std::uint64_t s;
    std::uint32_t next(std::uint32_t bound) {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::uint32_t>((s >> 33) % bound);
    }
};

// Random cells over n free dofs: each holds two or three runs (free runs of 1 to 5 ids, some
// overlapping or continuing each other, and prescribed runs counting downward), and cell i < n/4
// also covers the ids 4i .. 4i + 3, so every free id belongs to a cell.
std::vector<std::vector<kv::DofRun>> random_cells(std::int32_t n, std::uint64_t seed) {
    Lcg rng{seed};
    std::vector<std::vector<kv::DofRun>> cells;
    for (std::int32_t i = 0; i < n / 4 + 10; ++i) {
        std::vector<kv::DofRun> runs;
        if (4 * i + 3 < n) runs.push_back({4 * i, 4});
        const std::uint32_t nruns = 2 + rng.next(2);
        for (std::uint32_t r = 0; r < nruns; ++r) {
            if (rng.next(4) == 0) {
                runs.push_back({-1 - static_cast<std::int32_t>(rng.next(20)), 1 + static_cast<std::int32_t>(rng.next(3))});
            } else {
                const auto len = 1 + static_cast<std::int32_t>(rng.next(5));
                runs.push_back({static_cast<std::int32_t>(rng.next(static_cast<std::uint32_t>(n - len + 1))), len});
            }
        }
        cells.push_back(std::move(runs));
    }
    for (std::int32_t i = 4 * (n / 4); i < n; ++i) cells.push_back({{i, 1}});
    return cells;
}

std::vector<std::int32_t> free_ids(const std::vector<kv::DofRun>& runs) {
    std::vector<std::int32_t> ids;
    kv::for_each_id(runs, [&](std::int32_t g) {
        if (g >= 0) ids.push_back(g);
    });
    return ids;
}

// The pattern of the cells built by the pool, compared with a set-based one.
std::string pattern_against_sets(std::int32_t n, std::uint64_t seed) {
    const auto cells = random_cells(n, seed);
    const kv::SprMat m = kv::SprMat::from_cells(static_cast<std::uint64_t>(n), cells.size(),
                                                [&](std::size_t c) { return std::span<const kv::DofRun>(cells[c]); });
    std::vector<std::set<std::int32_t>> expect(static_cast<std::size_t>(n));
    for (const auto& cell : cells) {
        const auto ids = free_ids(cell);
        for (std::int32_t g : ids) expect[static_cast<std::size_t>(g)].insert(ids.begin(), ids.end());
    }
    if (m.row_start.size() != static_cast<std::size_t>(n) + 1 || m.row_start[0] != 1) return "row starts";
    for (std::size_t g = 0; g < static_cast<std::size_t>(n); ++g) {
        const auto cols = row_cols(m, g);
        if (std::vector<std::int32_t>(expect[g].begin(), expect[g].end()) != cols) {
            return "row " + std::to_string(g);
        }
        // Runs of a row neither overlap nor touch.
        for (std::uint32_t k = m.row_begin(g); k + 1 < m.row_end(g); ++k) {
            const std::uint32_t len = m.runs[k + 1].off - m.runs[k].off;
            if (m.runs[k + 1].col <= m.runs[k].col + len) return "touching runs in row " + std::to_string(g);
        }
    }
    if (m.vals.size() != m.runs.back().off) return "value count";
    for (double v : m.vals) {
        if (v != 0.0) return "non-zero value";
    }
    // Every cell's scatter fits into the layout.
    for (const auto& cell : cells) m.check_cell(cell, 32);
    return "";
}

// Dense copy of a matrix, row-major.
std::vector<double> dense(const kv::SprMat& m) {
    const std::size_t n = m.nrows;
    std::vector<double> a(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::uint32_t k = m.row_begin(i); k < m.row_end(i); ++k) {
            const std::uint32_t len = m.runs[k + 1].off - m.runs[k].off;
            for (std::uint32_t t = 0; t < len; ++t) a[i * n + m.runs[k].col + t] = m.vals[m.runs[k].off + t];
        }
    }
    return a;
}

// Reference solve by Gaussian elimination with partial pivoting.
std::vector<double> dense_solve(std::vector<double> a, std::vector<double> b) {
    const std::size_t n = b.size();
    for (std::size_t c = 0; c < n; ++c) {
        std::size_t piv = c;
        for (std::size_t r = c + 1; r < n; ++r) {
            if (std::abs(a[r * n + c]) > std::abs(a[piv * n + c])) piv = r;
        }
        for (std::size_t j = 0; j < n; ++j) std::swap(a[c * n + j], a[piv * n + j]);
        std::swap(b[c], b[piv]);
        for (std::size_t r = c + 1; r < n; ++r) {
            const double f = a[r * n + c] / a[c * n + c];
            for (std::size_t j = c; j < n; ++j) a[r * n + j] -= f * a[c * n + j];
            b[r] -= f * b[c];
        }
    }
    std::vector<double> x(n);
    for (std::size_t r = n; r-- > 0;) {
        double s = b[r];
        for (std::size_t j = r + 1; j < n; ++j) s -= a[r * n + j] * x[j];
        x[r] = s / a[r * n + r];
    }
    return x;
}

// A random SPD system over the pattern of random cells: each cell adds B B^T (B with small
// integer entries) over its free ids, and the identity is added on the diagonal.
kv::SprMat random_spd(std::int32_t n, std::uint64_t seed) {
    const auto cells = random_cells(n, seed);
    kv::SprMat m = kv::SprMat::from_cells(static_cast<std::uint64_t>(n), cells.size(),
                                          [&](std::size_t c) { return std::span<const kv::DofRun>(cells[c]); });
    Lcg rng{seed ^ 0x9e3779b97f4a7c15ULL};
    for (const auto& cell : cells) {
        const auto ids = free_ids(cell);
        const std::size_t k = ids.size();
        std::vector<double> b(k * k);
        for (double& v : b) v = static_cast<double>(static_cast<int>(rng.next(7)) - 3);
        for (std::size_t r = 0; r < k; ++r) {
            for (std::size_t c = 0; c < k; ++c) {
                double s = 0.0;
                for (std::size_t t = 0; t < k; ++t) s += b[r * k + t] * b[c * k + t];
                at(m, static_cast<std::size_t>(ids[r]), static_cast<std::uint32_t>(ids[c])) += s;
            }
        }
    }
    for (std::int32_t i = 0; i < n; ++i) at(m, static_cast<std::size_t>(i), static_cast<std::uint32_t>(i)) += 1.0;
    return m;
}

// Band matrix of half-width w: -1 / (1 + |i - j|) off the diagonal, and on it 0.25 more than
// the row's off-diagonal sum in absolute value (diagonally dominant, so SPD). The fractions are
// inexact in binary and every row is one run of up to 2w + 1 values, so a product rounds in
// every lane of its run dots, including the tail past the last group of four.
kv::SprMat banded(std::size_t n, std::size_t w) {
    Rows rows(n);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i < w ? 0 : i - w; j <= std::min(i + w, n - 1); ++j) rows[i].push_back(static_cast<std::int32_t>(j));
    }
    kv::SprMat m = matrix(rows);
    for (std::size_t i = 0; i < n; ++i) {
        double off = 0.0;
        for (std::int32_t j : rows[i]) {
            const std::size_t d = i > std::size_t(j) ? i - std::size_t(j) : std::size_t(j) - i;
            if (d == 0) continue;
            at(m, i, static_cast<std::uint32_t>(j)) = -1.0 / static_cast<double>(1 + d);
            off += 1.0 / static_cast<double>(1 + d);
        }
        at(m, i, static_cast<std::uint32_t>(i)) = off + 0.25;
    }
    return m;
}

// FNV-1a over the bytes of a vector: one changed bit of any entry changes it.
std::uint64_t bits_hash(const std::vector<double>& v) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    const auto* p = reinterpret_cast<const unsigned char*>(v.data());
    for (std::size_t k = 0; k < v.size() * sizeof(double); ++k) h = (h ^ p[k]) * 0x100000001b3ULL;
    return h;
}

enum class Solver { cg, cr, pcg };

kv::SolveReport run_solver(kv::SparseSystem& sys, Solver which, double tol, const kv::SolvePoll& poll = {}) {
    switch (which) {
        case Solver::cg: return sys.cg(tol, poll);
        case Solver::cr: return sys.cr(tol, poll);
        case Solver::pcg: break;
    }
    return sys.pcg(tol, poll);
}


// A system over `m` with b[i] = 1 + (i mod 7) / 3 and x = 0: a right-hand side whose entries
// are inexact in binary and not all alike.
kv::SparseSystem test_system(const kv::SprMat& m) {
    kv::SparseSystem sys;
    sys.set_matrix(m);
    for (std::size_t i = 0; i < sys.rhs.size(); ++i) sys.rhs[i] = 1.0 + static_cast<double>(i % 7) / 3.0;
    return sys;
}

}  // namespace

TEST(Spr, LayoutFromRows) {
    struct Case {
        Rows rows;
        std::vector<std::int32_t> row_start;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
    };
    const Case cases[] = {
        {{}, {1}, {{0, 0}, {0, 0}}},                                   // no dofs
        {{{0, 1}, {0, 1}}, {1, 2, 3}, {{0, 0}, {0, 0}, {0, 2}, {0, 4}}},  // one two-dof cell
        // Repeats are dropped, a gap starts a new run: columns 3, 4, 5 and 9, 10.
        {{{3, 3, 4, 4, 5, 9, 10}}, {1, 3}, {{0, 0}, {3, 0}, {9, 3}, {0, 5}}},
        {{{0, 2, 4}, {1}}, {1, 4, 5}, {{0, 0}, {0, 0}, {2, 1}, {4, 2}, {1, 3}, {0, 4}}},
    };
    for (const Case& c : cases) {
        const auto lay = kv::SprMat::from_rows(c.rows);
        EXPECT_EQ(lay.row_start, c.row_start);
        std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
        for (const auto& r : lay.runs) runs.emplace_back(r.col, r.off);
        EXPECT_EQ(runs, c.runs);
        EXPECT_EQ(lay.nnz, c.runs.back().second);
    }
    // A free id that no cell holds leaves its row empty.
    EXPECT_EQ(fatal_message([] { kv::SprMat::from_rows(Rows{{0}, {}}); }),
              "index out of bounds: the len is 0 but the index is 0");
}

TEST(Spr, PatternMatchesSetsOfCellIds) {
    for (std::uint64_t seed : {1u, 2u, 3u}) EXPECT_EQ(pattern_against_sets(61, seed), "") << seed;
    EXPECT_EQ(pattern_against_sets(2000, 7), "");
    // Two cells sharing dof 1: its row holds the union, each column once.
    const std::vector<std::vector<kv::DofRun>> cells = {{{0, 2}, {-1, 2}}, {{1, 2}}};
    const kv::SprMat m = kv::SprMat::from_cells(3, 2, [&](std::size_t c) { return std::span<const kv::DofRun>(cells[c]); });
    EXPECT_EQ(row_cols(m, 0), (std::vector<std::int32_t>{0, 1}));
    EXPECT_EQ(row_cols(m, 1), (std::vector<std::int32_t>{0, 1, 2}));
    EXPECT_EQ(row_cols(m, 2), (std::vector<std::int32_t>{1, 2}));
}

TEST(SprProcess, PatternIsTheSameForOneAndEightWorkers) {
    for (const char* workers : {"1", "8"}) {
        with_workers(workers, [] {
            for (std::uint64_t seed : {1u, 2u, 3u}) {
                if (auto e = pattern_against_sets(61, seed); !e.empty()) return e;
            }
            return pattern_against_sets(2000, 7);
        });
    }
}

TEST(Spr, PatternErrors) {
    // A free id beyond the dof count is refused before any row is locked or filled.
    kv::Pattern pat(5);
    const std::vector<kv::DofRun> bad = {{3, 2}, {-2, 2}, {6, 2}};
    EXPECT_EQ(fatal_message([&] { kv::fill_pattern(bad, pat); }),
              "index out of bounds: the len is 5 but the index is 6");
    for (const auto& l : pat.locks) EXPECT_EQ(l.load(), 0);
    for (const auto& r : pat.rows) EXPECT_TRUE(r.empty());
    // The same error through the parallel build; free id 2 held by no cell.
    const std::vector<std::vector<kv::DofRun>> cells = {{{0, 2}}, {{3, 1}}, {{0, 9}}};
    EXPECT_EQ(fatal_message([&] {
                  kv::SprMat::from_cells(4, 3, [&](std::size_t c) { return std::span<const kv::DofRun>(cells[c]); });
              }),
              "index out of bounds: the len is 4 but the index is 4");
    EXPECT_EQ(fatal_message([&] {
                  kv::SprMat::from_cells(4, 2, [&](std::size_t c) { return std::span<const kv::DofRun>(cells[c]); });
              }),
              "index out of bounds: the len is 0 but the index is 0");
}

TEST(Spr, MatrixKernels) {
    // Row 0: columns 0..2 and 5..6; row 3: diagonal inside a run, not at its start; row 4:
    // diagonal in a gap; row 5: diagonal before the first run; rows 6, 7: stored zero and -0.
    kv::SprMat m = matrix(Rows{{0, 1, 2, 5, 6}, {1}, {0, 2, 3}, {2, 3, 4}, {0, 1, 6}, {6}, {6}, {7}});
    const std::vector<std::vector<double>> vals = {
        {1, 2, 3, 4, 5}, {std::nan("")}, {1, 2, 3}, {1, 5, 1}, {1, 1, 1}, {1}, {0.0}, {-0.0}};
    std::size_t off = 0;
    for (const auto& row : vals) {
        for (double v : row) m.vals[off++] = v;
    }
    const std::vector<double> x = {1, 2, 4, 8, 16, 32, 64, 128};
    // Row 0: 1*1 + 2*2 + 3*4 + 4*32 + 5*64 = 465; row 2: 1 + 2*4 + 3*8 = 33; row 3: 4 + 40 + 16
    // = 60; row 4: 1 + 2 + 64 = 67; rows 5, 6, 7: 64, 0, -0 * 128.
    const std::vector<double> expect_y = {465, std::nan(""), 33, 60, 67, 64, 0, -0.0};
    const std::vector<double> expect_d = {1, std::nan(""), 0.5, 0.2, inf, inf, inf, -inf};
    auto check = [&](const char* what) {
        std::vector<double> y(8, -7.0), d(8, -7.0);
        m.mul_vec(x, y);
        m.inv_diag(d);
        for (std::size_t i = 0; i < 8; ++i) {
            if (std::isnan(expect_y[i])) {
                EXPECT_TRUE(std::isnan(y[i])) << what << " row " << i;
            } else {
                EXPECT_EQ(y[i], expect_y[i]) << what << " row " << i;
            }
            if (std::isnan(expect_d[i])) {
                EXPECT_TRUE(std::isnan(d[i])) << what << " row " << i;
            } else {
                EXPECT_EQ(d[i], expect_d[i]) << what << " row " << i;
            }
        }
    };
    check("unlocked");
    for (auto& s : m.row_start) s = -s;  // as left by held row locks: read as absolute values
    check("locked");
    for (auto& s : m.row_start) s = -s;
    // A prefix of the rows; no rows at all.
    std::vector<double> y3(3, -7.0);
    m.mul_vec(x, y3);
    EXPECT_EQ(y3[2], 33.0);
    m.mul_vec(x, std::span<double>());
    std::vector<double> short_x(7, 1.0), y(8);
    EXPECT_EQ(fatal_message([&] { m.mul_vec(short_x, y); }), "wrong length!");
    EXPECT_EQ(fatal_message([&] { m.mul_abs_vec(short_x, y); }), "wrong length!");
    // The magnitudes of the products: with the signs of x alternating, row 0 reads
    // |1*1| + |2*-2| + |3*4| + |4*-32| + |5*64| = 465 where mul_vec gives 1 - 4 + 12 - 128 + 320
    // = 201; row 3: |1*4| + |5*-8| + |1*16| = 60, 4 - 40 + 16 = -20; row 7: |-0 * -128| = +0.
    const std::vector<double> xs = {1, -2, 4, -8, 16, -32, 64, -128};
    std::vector<double> ya(8), yv(8);
    m.mul_abs_vec(xs, ya);
    m.mul_vec(xs, yv);
    EXPECT_EQ(ya[0], 465.0);
    EXPECT_EQ(yv[0], 201.0);
    EXPECT_EQ(ya[3], 60.0);
    EXPECT_EQ(yv[3], -20.0);
    EXPECT_TRUE(std::isnan(ya[1]));
    EXPECT_EQ(ya[7], 0.0);
    EXPECT_FALSE(std::signbit(ya[7]));
}

TEST(Spr, MulVecOnLargeMatrixCoversEveryRow) {
    // 2-D Laplacian on 500 x 500 (about 1.25e6 entries) with integer x: every row sum is exact,
    // so any division of the rows must give 4 x_i minus the grid neighbours.
    const std::size_t k = 500, n = k * k;
    const kv::SprMat m = laplace_2d(k);
    std::vector<double> x(n), y(n, std::nan(""));
    for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<double>((i * 7919) % 1000);
    m.mul_vec(x, y);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t r = i / k, c = i % k;
        double e = 4 * x[i];
        if (r > 0) e -= x[i - k];
        if (c > 0) e -= x[i - 1];
        if (c + 1 < k) e -= x[i + 1];
        if (r + 1 < k) e -= x[i + k];
        ASSERT_EQ(y[i], e) << "row " << i;
    }
}

TEST(Spr, ChunkRounding) {
    // e = 1 + 2^-30: e * e = 1 + 2^-29 + 2^-60 exactly. Fused, -1 + e * e keeps 2^-60; with a
    // rounded product first it is lost.
    const double e = 1.0 + std::ldexp(1.0, -30);
    const double fused = std::ldexp(1.0, -29) + std::ldexp(1.0, -60);
    const double twice = std::ldexp(1.0, -29);
    const double big = std::ldexp(1.0, 53);
    enum class Op { AddScaled, SubScaled, ScaleAdd };
    struct Update {
        Op op;
        std::size_t n;
        double x, a, y;
        std::vector<double> expect;  // all elements of the chunk
    };
    const std::vector<Update> updates = {
        {Op::AddScaled, 7, -1, e, e, {fused, fused, fused, fused, fused, fused, twice}},
        {Op::AddScaled, 6, -1, e, e, {fused, fused, fused, fused, fused, fused}},
        {Op::AddScaled, 5, -1, e, e, {fused, fused, fused, fused, twice}},
        {Op::AddScaled, 3, -1, e, e, {fused, fused, twice}},
        {Op::AddScaled, 1, -1, e, e, {twice}},
        {Op::SubScaled, 7, -1, -e, e, {fused, fused, fused, fused, fused, fused, twice}},
        {Op::ScaleAdd, 7, e, e, -1, {fused, fused, fused, fused, fused, fused, twice}},
    };
    struct Reduction {
        std::vector<double> x, y;
        double expect;
    };
    const std::vector<Reduction> reductions = {
        // Lanes: l0 = 2^53 + 1 + 1 (each step rounds back to 2^53), l3 = -2^53: the sum is 0
        // where the exact sum is 2.
        {{big, 0, 0, -big, 1, 0, 1}, {1, 1, 1, 1, 1, 1, 1}, 0.0},
        // The single last element is a rounded product added to lane 0.
        {{-1, 0, 0, 0, e}, {1, 0, 0, 0, e}, twice},
        // A pair is fused into lanes 0 and 1.
        {{-1, 0, 0, 0, e, 0}, {1, 0, 0, 0, e, 0}, fused},
        {{-1, 1, 0, 0, 0, e}, {1, -1, 0, 0, 0, e}, -1.0 + twice},
        // Lane sums start from +0.0: no -0.0 result.
        {{-0.0, -0.0, -0.0, -0.0, -0.0}, {1, 1, 1, 1, 1}, 0.0},
        {{}, {}, 0.0},
    };
    std::vector<bool> paths = {false};
    if (kv::detail::wide_kernels()) paths.push_back(true);
    for (bool wide : paths) {
        for (const Update& u : updates) {
            std::vector<double> x(u.n, u.x), y(u.n, u.y);
            switch (u.op) {
                case Op::AddScaled: kv::detail::chunk_add_scaled(x.data(), u.a, y.data(), u.n, wide); break;
                case Op::SubScaled: kv::detail::chunk_sub_scaled(x.data(), u.a, y.data(), u.n, wide); break;
                case Op::ScaleAdd: kv::detail::chunk_scale_add(x.data(), u.a, y.data(), u.n, wide); break;
            }
            EXPECT_EQ(x, u.expect) << "wide=" << wide << " op=" << int(u.op) << " n=" << u.n;
        }
        for (const Reduction& r : reductions) {
            const double s = kv::detail::chunk_dot(r.x.data(), r.y.data(), r.x.size(), wide);
            EXPECT_EQ(s, r.expect) << "wide=" << wide << " n=" << r.x.size();
            if (r.expect == 0.0) {
                EXPECT_FALSE(std::signbit(s)) << "wide=" << wide;
            }
        }
    }
    // Both paths give the same bits on arbitrary data of every tail length.
    if (kv::detail::wide_kernels()) {
        Lcg rng{42};
        for (std::size_t n = 0; n < 40; ++n) {
            std::vector<double> x(n), y(n);
            for (std::size_t i = 0; i < n; ++i) {
                x[i] = std::ldexp(static_cast<double>(rng.next(1u << 30)) + 0.5, -int(rng.next(40)));
                y[i] = std::ldexp(static_cast<double>(rng.next(1u << 30)) - 1e9, -int(rng.next(40)));
            }
            EXPECT_EQ(kv::detail::chunk_dot(x.data(), y.data(), n, true),
                      kv::detail::chunk_dot(x.data(), y.data(), n, false));
            const auto len = static_cast<std::uint32_t>(n);
            EXPECT_EQ(kv::detail::run_dot(x.data(), y.data(), len, true),
                      kv::detail::run_dot(x.data(), y.data(), len, false)) << "run of " << n;
            auto xw = x, xp = x;
            kv::detail::chunk_scale_add(xw.data(), 0.3, y.data(), n, true);
            kv::detail::chunk_scale_add(xp.data(), 0.3, y.data(), n, false);
            EXPECT_EQ(xw, xp);
        }
    }
}

TEST(Spr, VectorKernelShortcuts) {
    const double nan = std::nan("");
    const std::vector<double> y = {inf, nan, -1.0, 2.0, 3.0};
    const std::vector<double> x0 = {1.0, -0.0, 2.0, inf, 5.0};
    auto bits_equal = [](const std::vector<double>& a, const std::vector<double>& b) {
        return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
    };
    auto x = x0;
    kv::add_scaled(x, -0.0, y);  // a = 0: x untouched even against inf and NaN
    EXPECT_TRUE(bits_equal(x, x0));
    kv::sub_scaled(x, 0.0, y);
    EXPECT_TRUE(bits_equal(x, x0));
    kv::scale_add(x, 0.0, y);  // a = 0: an exact copy of y, whatever x held
    EXPECT_TRUE(bits_equal(x, y));
    x = {1.0, 2.0, 3.0, 4.0, 5.0};
    kv::scale_add(x, 1.0, std::vector<double>{1.0, 1.0, 1.0, 1.0, 1.0});
    EXPECT_EQ(x, (std::vector<double>{2.0, 3.0, 4.0, 5.0, 6.0}));
    kv::sub_scaled(x, 1.0, std::vector<double>{0.5, 0.5, 0.5, 0.5, 0.5});
    EXPECT_EQ(x, (std::vector<double>{1.5, 2.5, 3.5, 4.5, 5.5}));
    kv::add_scaled(x, nan, std::vector<double>{0, 0, 0, 0, 0});
    for (double v : x) EXPECT_TRUE(std::isnan(v));
    // Empty vectors: the reductions give +0.0.
    EXPECT_FALSE(std::signbit(kv::norm_sqr(std::vector<double>{})));
    EXPECT_EQ(kv::dot(std::vector<double>{}, std::vector<double>{}), 0.0);
    EXPECT_EQ(fatal_message([] { kv::dot(std::vector<double>{1.0}, std::vector<double>{}); }), "wrong length!");
    std::vector<double> z(3);
    EXPECT_EQ(fatal_message([&] { kv::mul_elems(z, std::vector<double>(3), std::vector<double>(2)); }), "wrong length!");
}

TEST(Spr, VectorKernelsOnLongVectors) {
    // Integer data: every grouping of the sums is exact, so the parallel results are known.
    const std::size_t n = 1000003;
    std::vector<double> x(n), y(n);
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = static_cast<double>(i % 100);
        y[i] = static_cast<double>(i % 7) - 3.0;
    }
    double xx = 0.0, xy = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        xx += x[i] * x[i];
        xy += x[i] * y[i];
    }
    EXPECT_EQ(kv::norm_sqr(x), xx);
    EXPECT_EQ(kv::dot(x, y), xy);
    auto z = x;
    kv::add_scaled(z, 2.0, y);
    kv::mul_elems_assign(z, y);
    kv::sub_assign(z, x);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(z[i], (x[i] + 2.0 * y[i]) * y[i] - x[i]) << i;
    kv::mul_elems(z, x, y);
    kv::scale_add(z, -3.0, x);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(z[i], -3.0 * x[i] * y[i] + x[i]) << i;
}

TEST(SprProcess, ChunkBoundariesDecideTheRounding) {
    // Four workers. n = 9: chunk size 2, so elements 0..7 are pairs (one rounding) and element
    // 8 is the single of the last chunk (two roundings). n = 20001 (run on the pool): four
    // chunks of 5000 in groups of four and a last chunk holding element 20000 alone.
    with_workers("4", [] {
        const double e = 1.0 + std::ldexp(1.0, -30);
        const double fused = std::ldexp(1.0, -29) + std::ldexp(1.0, -60);
        for (std::size_t n : {9u, 20001u}) {
            std::vector<double> x(n, -1.0), y(n, e);
            kv::add_scaled(x, e, y);
            for (std::size_t i = 0; i + 1 < n; ++i) {
                if (x[i] != fused) return "n " + std::to_string(n) + " element " + std::to_string(i);
            }
            if (x[n - 1] != std::ldexp(1.0, -29)) return "n " + std::to_string(n) + " last element";
        }
        return std::string();
    });
}

TEST(Spr, SolversAgreeWithDenseSolve) {
    struct Fixture {
        const char* name;
        kv::SprMat mat;
    };
    std::vector<Fixture> fixtures;
    fixtures.push_back({"laplace 1-D n=50", laplace_1d(50)});
    fixtures.push_back({"laplace 2-D 12x12", laplace_2d(12)});
    fixtures.push_back({"random SPD n=61", random_spd(61, 5)});
    fixtures.push_back({"random SPD n=200", random_spd(200, 11)});
    for (auto& f : fixtures) {
        const std::size_t n = f.mat.nrows;
        std::vector<double> b(n);
        for (std::size_t i = 0; i < n; ++i) b[i] = 1.0 + static_cast<double>(i % 5);
        const auto ref = dense_solve(dense(f.mat), b);
        for (Solver w : {Solver::cg, Solver::cr, Solver::pcg}) {
            kv::SparseSystem sys;
            sys.set_matrix(f.mat);
            sys.rhs = b;
            const double tol = 1e-9;
            const kv::SolveReport rep = run_solver(sys, w, tol);
            const std::string what = std::string(f.name) + " solver " + std::to_string(int(w));
            EXPECT_TRUE(rep.converged) << what;
            EXPECT_LT(rep.residual, tol) << what;
            EXPECT_LE(rep.iterations, n) << what;
            double err = 0.0, scale = 0.0;
            for (std::size_t i = 0; i < n; ++i) {
                err = std::max(err, std::abs(sys.x[i] - ref[i]));
                scale = std::max(scale, std::abs(ref[i]));
            }
            EXPECT_LT(err, 1e-7 * scale) << what;
            // A second solve starts at the solution: the first stop check confirms it at once.
            const auto x_before = sys.x;
            const auto again = run_solver(sys, w, tol);
            EXPECT_EQ(again.iterations, 0u) << what;
            EXPECT_EQ(sys.x, x_before) << what;
        }
    }
    // The 1-D Laplacian with b = 1 has the closed form x_i = i (n + 1 - i) / 2 (i from 1).
    kv::SparseSystem sys;
    sys.set_matrix(laplace_1d(50));
    sys.rhs.assign(50, 1.0);
    sys.cg(1e-12);
    for (std::size_t i = 1; i <= 50; ++i) EXPECT_NEAR(sys.x[i - 1], 0.5 * double(i) * double(51 - i), 1e-8);
}

// x (as a hash of its bytes) and the iteration count of solves that meet their tolerance, as
// the solvers gave them before they kept a best iterate and stopped at the rounding floor:
// neither may touch a converging call. One worker, so every sum is grouped one way. The
// values hold on every instruction set (the run is repeated with KESTROVAN_BASELINE_ISA=1).
std::string converged_solves_keep_their_bits() {
    const kv::SprMat systems[] = {laplace_1d(50), laplace_2d(12), random_spd(61, 5), random_spd(200, 11),
                                  banded(300, 12)};
    struct Row {
        int system;
        Solver solver;
        double tol;
        std::uint64_t iterations;
        std::uint64_t x_hash;
    };
    // laplace 1-D n=50, laplace 2-D 12x12, random SPD n=61 and n=200, band n=300 w=12;
    // b[i] = 1 + (i mod 7) / 3, x from zero.
    const Row table[] = {
        {0, Solver::cg, 1e-4, 50, 0x70dfbcebe2b6996eULL},
        {0, Solver::cg, 1e-10, 50, 0x70dfbcebe2b6996eULL},
        {0, Solver::cr, 1e-4, 50, 0x8f27ab75d15c5df9ULL},
        {0, Solver::cr, 1e-10, 50, 0x8f27ab75d15c5df9ULL},
        {0, Solver::pcg, 1e-4, 50, 0x70dfbcebe2b6996eULL},
        {0, Solver::pcg, 1e-10, 50, 0x70dfbcebe2b6996eULL},
        {1, Solver::cg, 1e-4, 28, 0x924f612dd0198481ULL},
        {1, Solver::cg, 1e-10, 45, 0x42e5348d2cdc0b68ULL},
        {1, Solver::cr, 1e-4, 27, 0x04afd0ed1233bf2cULL},
        {1, Solver::cr, 1e-10, 45, 0x37fabf17444fef15ULL},
        {1, Solver::pcg, 1e-4, 28, 0xa06d008ddafde853ULL},
        {1, Solver::pcg, 1e-10, 45, 0x42e5348d2cdc0b68ULL},
        {2, Solver::cg, 1e-4, 28, 0xf71764080db5080cULL},
        {2, Solver::cg, 1e-10, 50, 0x63d4a48ab2f79537ULL},
        {2, Solver::cr, 1e-4, 28, 0xd882016d6bd5bc76ULL},
        {2, Solver::cr, 1e-10, 50, 0x032e0639e8e29235ULL},
        {2, Solver::pcg, 1e-4, 21, 0xb0e02c837b88084fULL},
        {2, Solver::pcg, 1e-10, 37, 0xe40f881c7e58d134ULL},
        {3, Solver::cg, 1e-4, 62, 0x84db1b4dc7bf43b7ULL},
        {3, Solver::cg, 1e-10, 100, 0xe16d6e18ce346401ULL},
        {3, Solver::cr, 1e-4, 61, 0xfc031ce74321de46ULL},
        {3, Solver::cr, 1e-10, 99, 0x435c8e91f5ea7a51ULL},
        {3, Solver::pcg, 1e-4, 26, 0xb86c8f2b764369e9ULL},
        {3, Solver::pcg, 1e-10, 49, 0x99be104fd3abbfaaULL},
        {4, Solver::cg, 1e-4, 22, 0x04e7e42f5b7fb39cULL},
        {4, Solver::cg, 1e-10, 48, 0x9f984aa373539581ULL},
        {4, Solver::cr, 1e-4, 22, 0x1ecc82617003ecabULL},
        {4, Solver::cr, 1e-10, 47, 0x004c58c23f4c026dULL},
        {4, Solver::pcg, 1e-4, 24, 0xf0ed2d95c7056ba5ULL},
        {4, Solver::pcg, 1e-10, 47, 0x068ec564dac3558aULL},
    };
    std::string err;
    for (const Row& row : table) {
        const kv::SprMat& a = systems[row.system];
        kv::SparseSystem sys = test_system(a);
        const kv::SolveReport rep = run_solver(sys, row.solver, row.tol);
        if (!rep.converged || rep.iterations != row.iterations || bits_hash(sys.x) != row.x_hash) {
            char line[160];
            std::snprintf(line, sizeof line, "system %d solver %d tol %g: %llu iterations, hash 0x%016llx; ", row.system,
                          int(row.solver), row.tol, static_cast<unsigned long long>(rep.iterations),
                          static_cast<unsigned long long>(bits_hash(sys.x)));
            err += line;
        }
    }
    return err;
}

TEST(SprProcess, ConvergedSolvesKeepTheirBitsOnEveryInstructionSet) {
    with_workers("1", converged_solves_keep_their_bits);
    with_workers("1", [] {
        setenv("KESTROVAN_BASELINE_ISA", "1", 1);
        if (kv::detail::wide_kernels()) return std::string("the switch did not select the baseline kernels");
        return converged_solves_keep_their_bits();
    });
}

TEST(Spr, SolverBreakdownKeepsFiniteIterate) {
    struct Case {
        const char* name;
        std::vector<double> diag, off;  // 2 x 2 or n x n with off-diagonal pattern below
        std::vector<double> b;
        double tol;
        std::vector<double> expect_x;
        bool converged;
        double residual;
    };
    // Diagonal matrices (single-entry rows) or the 2 x 2 swap matrix [[0, 1], [1, 0]].
    const Case cases[] = {
        // Indefinite diag(1, -1): p . A p = 0 at the start; x stays 0.
        {"indefinite", {1, -1}, {}, {1, 1}, 1e-8, {0, 0}, false, std::sqrt(2.0)},
        // 2I reached exactly in one step with tol 0: the next step divides 0 by 0; a zero true
        // residual counts as converged.
        {"exact with tol 0", {2, 2, 2}, {}, {2, 4, 6}, 0.0, {1, 2, 3}, true, 0.0},
        // Zero diagonal: the Jacobi scaling is infinite; nothing non-finite reaches x.
        {"zero diagonal", {0, 0}, {1, 1}, {1, 1}, 1e-8, {}, false, 0.0},
    };
    for (const Case& c : cases) {
        for (Solver w : {Solver::cg, Solver::cr, Solver::pcg}) {
            const std::size_t n = c.diag.size();
            Rows rows(n);
            for (std::size_t i = 0; i < n; ++i) {
                if (c.off.empty()) {
                    rows[i] = {static_cast<std::int32_t>(i)};
                } else {
                    rows[i] = {0, 1};
                }
            }
            kv::SparseSystem sys;
            sys.set_matrix(matrix(rows));
            for (std::size_t i = 0; i < n; ++i) {
                at(sys.mat, i, static_cast<std::uint32_t>(i)) = c.diag[i];
                if (!c.off.empty()) at(sys.mat, i, static_cast<std::uint32_t>(1 - i)) = c.off[i];
            }
            sys.rhs = c.b;
            const auto rep = run_solver(sys, w, c.tol);
            const std::string what = std::string(c.name) + " solver " + std::to_string(int(w));
            for (double v : sys.x) EXPECT_TRUE(std::isfinite(v)) << what;
            if (!c.expect_x.empty()) {
                EXPECT_EQ(sys.x, c.expect_x) << what;
                EXPECT_EQ(rep.converged, c.converged) << what;
                EXPECT_EQ(rep.residual, c.residual) << what;
            }
            EXPECT_LE(rep.iterations, n) << what;
        }
    }
    // The swap matrix under pcg: the infinite scaling stops the first step with x = 0.
    kv::SparseSystem sys;
    sys.set_matrix(matrix(Rows{{0, 1}, {0, 1}}));
    sys.mat.vals = {0.0, 1.0, 1.0, 0.0};
    sys.rhs = {1.0, 1.0};
    const auto rep = sys.pcg(1e-8);
    EXPECT_EQ(sys.x, (std::vector<double>{0.0, 0.0}));
    EXPECT_FALSE(rep.converged);
    EXPECT_EQ(rep.iterations, 0u);
    // No dofs: nothing runs.
    kv::SparseSystem empty;
    for (Solver w : {Solver::cg, Solver::cr, Solver::pcg}) {
        const auto r = run_solver(empty, w, 1e-8);
        EXPECT_TRUE(r.converged);
        EXPECT_EQ(r.iterations, 0u);
    }
}

// diag(c^(i / (n - 1))): eigenvalues spread geometrically from 1 to c, so that cg needs far
// more than n iterations in floating point and its residual norm rises and falls meanwhile.
kv::SprMat geometric_diag(std::size_t n, double c) {
    Rows rows(n);
    for (std::size_t i = 0; i < n; ++i) rows[i] = {static_cast<std::int32_t>(i)};
    kv::SprMat m = matrix(rows);
    for (std::size_t i = 0; i < n; ++i) m.vals[i] = std::pow(c, static_cast<double>(i) / static_cast<double>(n - 1));
    return m;
}

// The 1-D Laplacian with coefficients k_i = c^(((7 i) mod 13) / 12) between neighbours (and
// k_0, k_n to the fixed ends): a mesh whose cells jump in size from one to the next, so that
// the system stays ill-conditioned after Jacobi scaling.
kv::SprMat jumping_laplace(std::size_t n, double c) {
    Rows rows(n);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i == 0 ? 0 : i - 1; j <= std::min(i + 1, n - 1); ++j) rows[i].push_back(static_cast<std::int32_t>(j));
    }
    kv::SprMat m = matrix(rows);
    auto k = [&](std::size_t i) { return std::pow(c, static_cast<double>(7 * i % 13) / 12.0); };
    for (std::size_t i = 0; i < n; ++i) {
        at(m, i, static_cast<std::uint32_t>(i)) = k(i) + k(i + 1);
        if (i + 1 < n) {
            at(m, i, static_cast<std::uint32_t>(i + 1)) = -k(i + 1);
            at(m, i + 1, static_cast<std::uint32_t>(i)) = -k(i + 1);
        }
    }
    return m;
}

// The three algorithms step for step with the same kernels and no stop checks, run for
// `iterations` iterations from the current x: what a call must leave when it ends short of the
// rounding floor, bit for bit.
void plain_solve(kv::SparseSystem& sys, Solver w, std::uint64_t iterations) {
    const std::size_t n = sys.rhs.size();
    const auto period = static_cast<std::uint64_t>(std::llround(std::sqrt(static_cast<double>(n))));
    std::vector<double> r(n), p(n), q(n), d(n), ap(n);
    auto residual = [&] {
        sys.mat.mul_vec(sys.x, q);
        kv::copy_from(r, sys.rhs);
        kv::sub_assign(r, q);
    };
    residual();
    if (w == Solver::cr) {  // q holds A r
        kv::copy_from(p, r);
        sys.mat.mul_vec(r, q);
        kv::copy_from(ap, q);
        for (std::uint64_t i = 0; i < iterations; ++i) {
            const double rho = kv::dot(r, q);
            const double alpha = rho / kv::norm_sqr(ap);
            kv::add_scaled(sys.x, alpha, p);
            if (i % period != 0) kv::sub_scaled(r, alpha, ap); else residual();
            sys.mat.mul_vec(r, q);
            const double beta = (1.0 / rho) * kv::dot(r, q);
            kv::scale_add(p, beta, r);
            kv::scale_add(ap, beta, q);
        }
        return;
    }
    const bool jacobi = w == Solver::pcg;
    kv::copy_from(p, r);
    if (jacobi) {
        sys.mat.inv_diag(d);
        kv::mul_elems_assign(p, d);
    }
    double rho = jacobi ? kv::dot(r, p) : kv::norm_sqr(r);
    for (std::uint64_t i = 0; i < iterations; ++i) {
        sys.mat.mul_vec(p, q);
        const double alpha = rho / kv::dot(p, q);
        kv::add_scaled(sys.x, alpha, p);
        if (i % period != 0) kv::sub_scaled(r, alpha, q); else residual();
        if (jacobi) kv::mul_elems(q, d, r);
        const double rho_next = jacobi ? kv::dot(r, q) : kv::norm_sqr(r);
        kv::scale_add(p, rho_next / rho, jacobi ? q : r);
        rho = rho_next;
    }
}

// |b - A x|^2 over eps^2 m (| |A||x| |^2 + |b|^2), m the mean row length: about 1 for an x at
// the rounding floor, and orders of magnitude more for one that has wandered off it.
double floor_ratio(const kv::SparseSystem& sys) {
    const std::size_t n = sys.rhs.size();
    std::vector<double> s(n), r(n);
    sys.mat.mul_vec(sys.x, s);
    kv::copy_from(r, sys.rhs);
    kv::sub_assign(r, s);
    const double rr = kv::norm_sqr(r);
    sys.mat.mul_abs_vec(sys.x, s);
    const double eps = std::numeric_limits<double>::epsilon();
    const double m = static_cast<double>(sys.mat.vals.size()) / static_cast<double>(n);
    return rr / (eps * eps * m * (kv::norm_sqr(s) + kv::norm_sqr(sys.rhs)));
}

// How calls that miss their tolerance end.
//   keeps last: cg on diagonal systems with eigenvalues from 1 to 1e8 (n = 100) and to 1e5
//               (n = 4000), and all three on a graded 1-D Laplacian, are still converging after
//               n iterations (cg's residual rising and falling on the way); the call leaves
//               exactly the plain algorithm's last iterate, on which a repeated call builds.
//   floor:      band systems reach the floor within the first refresh period; with n = 4000
//               (period 63) the floor stop comes long before n / 2 iterations, and x is a floor
//               iterate (past its floor cg drives the residual up by orders of magnitude).
//   all n:      with n = 400 (period 20) the floor stop would need more refreshes than a call
//               has; the call runs n iterations and leaves a floor iterate.
//   interrupt:  a poll that throws before the floor leaves the iterate it saw; past the floor,
//               that iterate or a better one by residual.
std::string solves_end_as_the_plain_algorithm_or_on_the_floor() {
    enum class End { keeps_last, floor, all_n, interrupt };
    struct Case {
        int system;
        Solver solver;
        double tol;
        End end;
        int throw_at;  // the poll that throws (polls come every 2^22 matrix and vector entries)
    };
    const kv::SprMat systems[] = {geometric_diag(100, 1e8), geometric_diag(4000, 1e5), jumping_laplace(400, 1e6),
                                  banded(4000, 3), banded(400, 3)};
    const Case cases[] = {
        {0, Solver::cg, 0.0, End::keeps_last, 0},     {1, Solver::cg, 0.0, End::keeps_last, 0},
        {2, Solver::cg, 1e-12, End::keeps_last, 0},   {2, Solver::pcg, 1e-12, End::keeps_last, 0},
        {2, Solver::cr, 1e-12, End::keeps_last, 0},   {3, Solver::cg, 0.0, End::floor, 0},
        {3, Solver::cr, 0.0, End::floor, 0},          {3, Solver::pcg, 0.0, End::floor, 0},
        {3, Solver::cg, 1e-20, End::floor, 0},        {3, Solver::cr, 1e-20, End::floor, 0},
        {3, Solver::pcg, 1e-20, End::floor, 0},       {4, Solver::cg, 0.0, End::all_n, 0},
        {4, Solver::cr, 0.0, End::all_n, 0},          {4, Solver::pcg, 0.0, End::all_n, 0},
        {1, Solver::cg, 0.0, End::interrupt, 5},      {3, Solver::cg, 0.0, End::interrupt, 25},
        {3, Solver::cr, 0.0, End::interrupt, 25},     {3, Solver::pcg, 1e-20, End::interrupt, 25},
    };
    std::string err;
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        const Case& c = cases[k];
        const std::string what = "case " + std::to_string(k) + ": ";
        kv::SparseSystem sys = test_system(systems[c.system]);
        const std::size_t n = sys.rhs.size();
        kv::SparseSystem plain = sys;
        std::vector<double> polled;
        int polls = 0;
        const kv::SolvePoll poll = [&] {
            if (++polls == c.throw_at) {
                polled = sys.x;
                throw std::runtime_error("interrupt");
            }
        };
        kv::SolveReport rep;
        try {
            rep = run_solver(sys, c.solver, c.tol, poll);
        } catch (const std::runtime_error&) {
            if (c.end != End::interrupt) err += what + "exception; ";
        }
        switch (c.end) {
            case End::keeps_last:
                plain_solve(plain, c.solver, n);
                if (rep.iterations != n || sys.x != plain.x) err += what + "not the plain algorithm's last iterate; ";
                break;
            case End::floor:
            case End::all_n:
                if ((c.end == End::floor) != (rep.iterations < n / 2)) err += what + std::to_string(rep.iterations) + " iterations; ";
                if (!(floor_ratio(sys) < 100.0)) err += what + "off the floor: " + std::to_string(floor_ratio(sys)) + "; ";
                if (rep.converged) err += what + "report; ";
                break;
            case End::interrupt:
                if (polled.empty()) {
                    err += what + "no interrupt; ";
                } else if (c.system == 1 ? sys.x != polled : !(floor_ratio(sys) < 100.0)) {
                    err += what + "not the expected iterate after the interrupt; ";
                }
                break;
        }
    }
    return err;
}

TEST(SprProcess, SolvesEndAsThePlainAlgorithmOrOnTheFloor) {
    with_workers("1", solves_end_as_the_plain_algorithm_or_on_the_floor);
}

// The floor stop comes at the earliest at the 30th refresh without a better iterate, after
// 29 round(sqrt(n)) + 1 iterations: before n only from 843 rows on, and in practice a refresh or
// two later. A second call from the floor iterate of a first one runs all n iterations with 842
// rows and ends early with 1200.
std::string small_systems_cannot_stop_at_the_floor() {
    std::string err;
    for (Solver w : {Solver::cg, Solver::cr, Solver::pcg}) {
        for (std::size_t n : {842u, 1200u}) {
            kv::SparseSystem sys = test_system(banded(n, 3));
            run_solver(sys, w, 0.0);
            const kv::SolveReport rep = run_solver(sys, w, 0.0);
            if ((rep.iterations < n) != (n == 1200)) {
                err += "solver " + std::to_string(int(w)) + " n " + std::to_string(n) + ": " +
                       std::to_string(rep.iterations) + " iterations; ";
            }
        }
    }
    return err;
}

TEST(SprProcess, SmallSystemsCannotStopAtTheFloor) {
    with_workers("1", small_systems_cannot_stop_at_the_floor);
}

// Loads of any scale: with b scaled by 2^e, each solver gives 2^e times the unscaled x, bit for
// bit, after as many iterations, and reports the residual scaled alike. Without its scaling a
// call would square residuals near 2^-600 to zero (and report convergence of x = 0) or those
// near 2^600 to infinity.
std::string any_load_scale_gives_the_scaled_solution() {
    std::string err;
    for (Solver w : {Solver::cg, Solver::cr, Solver::pcg}) {
        for (double tol : {1e-9, 0.0}) {
            kv::SparseSystem ref = test_system(banded(1000, 3));
            const kv::SolveReport base = run_solver(ref, w, tol);
            for (int e : {-600, 600, -1000, 1000}) {
                kv::SparseSystem sys = ref;
                sys.x.assign(1000, 0.0);
                for (double& v : sys.rhs) v = std::ldexp(v, e);
                const kv::SolveReport rep = run_solver(sys, w, std::ldexp(tol, e));
                bool same = rep.iterations == base.iterations && rep.converged == base.converged &&
                            rep.residual == std::ldexp(base.residual, e);
                for (std::size_t i = 0; i < 1000; ++i) same = same && sys.x[i] == std::ldexp(ref.x[i], e);
                if (!same) {
                    err += "solver " + std::to_string(int(w)) + " tol " + std::to_string(tol) + " scale 2^" +
                           std::to_string(e) + ": " + std::to_string(rep.iterations) + " iterations; ";
                }
            }
        }
    }
    return err;
}

TEST(SprProcess, AnyLoadScaleGivesTheScaledSolution) {
    with_workers("1", any_load_scale_gives_the_scaled_solution);
}

TEST(Spr, SetMatrixStartsFromZero) {
    kv::SparseSystem sys;
    sys.rhs = {5, 5, 5, 5};
    sys.x = {7, 7, 7, 7};
    sys.set_matrix(laplace_1d(3));
    EXPECT_EQ(sys.rhs, (std::vector<double>{0, 0, 0}));
    EXPECT_EQ(sys.x, (std::vector<double>{0, 0, 0}));
}

TEST(Spr, RowLockUnderConcurrentAdds) {
    // Eight threads add 1 to every value of a row and to its rhs entry under the row lock, with
    // plain (non-atomic) additions; the totals must be exact.
    kv::SparseSystem sys;
    sys.set_matrix(laplace_1d(16));
    for (double& v : sys.mat.vals) v = 0.0;
    const auto starts = sys.mat.row_start;
    constexpr int threads = 8, adds = 20000;
    std::vector<std::vector<int>> counts(threads, std::vector<int>(16, 0));
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            Lcg rng{static_cast<std::uint64_t>(t) + 1};
            for (int k = 0; k < adds; ++k) {
                const std::size_t g = rng.next(16);
                kv::RowLock lock(sys.mat, g);
                for (std::uint32_t j = sys.mat.runs[sys.mat.row_begin(g)].off;
                     j < sys.mat.runs[sys.mat.row_end(g)].off; ++j) {
                    sys.mat.vals[j] += 1.0;
                }
                sys.rhs[g] += 1.0;
                ++counts[t][g];
            }
        });
    }
    for (auto& th : pool) th.join();
    for (std::size_t g = 0; g < 16; ++g) {
        int total = 0;
        for (int t = 0; t < threads; ++t) total += counts[t][g];
        EXPECT_EQ(sys.rhs[g], total) << "row " << g;
        for (std::int32_t c : row_cols(sys.mat, g)) EXPECT_EQ(at(sys.mat, g, static_cast<std::uint32_t>(c)), total);
    }
    EXPECT_EQ(sys.mat.row_start, starts);  // every lock released
    // A lock on a missing row is refused; a scatter that fails releases its lock.
    EXPECT_EQ(fatal_message([&] { kv::RowLock l(sys.mat, 16); }),
              "index out of bounds: the len is 16 but the index is 16");
    try {
        kv::RowLock l(sys.mat, 3);
        throw std::runtime_error("fails while held");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(sys.mat.row_start, starts);
}

TEST(Spr, ScatterChecks) {
    // Pattern of two cells over 6 dofs: {0, 1, 2} and {2, 3}; dofs 4, 5 in a cell of their own.
    const std::vector<std::vector<kv::DofRun>> cells = {{{0, 3}, {-1, 2}}, {{2, 2}}, {{4, 2}}};
    const kv::SprMat m = kv::SprMat::from_cells(6, 3, [&](std::size_t c) { return std::span<const kv::DofRun>(cells[c]); });
    struct Case {
        std::vector<kv::DofRun> runs;
        std::size_t nbvals;
        const char* message;  // nullptr: accepted
    };
    const Case cases[] = {
        {{{0, 3}, {-1, 2}}, 3, nullptr},
        {{{2, 1}, {3, 1}}, 3, nullptr},            // two runs inside one stored run of each row
        {{{0, 3}, {-1, 2}}, 2, "index out of bounds: the len is 2 but the index is 2"},
        {{{5, 2}}, 3, "index out of bounds: the len is 6 but the index is 6"},
        {{{1, 3}}, 3, "system does not match the dof numbering!"},  // 3 not in row 1
        {{{3, 1}, {4, 1}}, 3, "system does not match the dof numbering!"},
        {{{0, 0}, {-7, 0}}, 1, nullptr},           // empty runs hold no ids
    };
    for (const Case& c : cases) {
        const std::string got = fatal_message([&] { m.check_cell(c.runs, c.nbvals); });
        EXPECT_EQ(got, c.message ? c.message : testutil::kNoError);
    }
}
