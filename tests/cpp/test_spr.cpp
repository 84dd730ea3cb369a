// The sparse system: layout and pattern, row locks and the scatter checks, and the matrix and
// vector kernels with their rounding.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lacc/check.hpp"
#include "lacc/pattern.hpp"
#include "lacc/pool.hpp"
#include "lacc/spr.hpp"
#include "spr_systems.hpp"
#include "test_util.hpp"

using testutil::fatal_message;
using namespace systems;

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();

// The stored columns of row g, decoded from its runs.
std::vector<std::int32_t> row_cols(const kv::SprMat& m, std::size_t g) {
    std::vector<std::int32_t> cols;
    for (std::uint32_t k = m.row_begin(g); k < m.row_end(g); ++k) {
        const std::uint32_t len = m.runs[k + 1].off - m.runs[k].off;
        for (std::uint32_t t = 0; t < len; ++t) cols.push_back(static_cast<std::int32_t>(m.runs[k].col + t));
    }
    return cols;
}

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

TEST(Spr, RoundingFiguresRowByRow) {
    // Rows of m = 2, 3, 2, 1 entries: (4, -1), (-1, 4, -1), (-1, 4), and a stored zero.
    kv::SprMat m = matrix(Rows{{0, 1}, {0, 1, 2}, {1, 2}, {3}});
    m.vals = {4, -1, -1, 4, -1, -1, 4, 0};
    const std::vector<double> x = {1, -2, 0.5, 7}, b = {2, -1, 0, 0};
    // |A||x| = (6, 9.5, 4, 0), so w = sqrt(m) (|A||x| + |b|) = (8 sqrt 2, 10.5 sqrt 3, 4 sqrt 2, 0);
    // q = |r| / w = (1 / (16 sqrt 2), 0, 3 / (4 sqrt 2), 0): a zero residual is at its rounding
    // whatever its row's scale.
    const kv::SprMat::Rounding f = m.rounding(x, b, std::vector<double>{0.5, 0, -3, 0});
    EXPECT_DOUBLE_EQ(f.sum_sq_ratio, 145.0 / 512.0);
    EXPECT_DOUBLE_EQ(f.sum_sq_scale, 128 + 330.75 + 32);
    // A residual where the row's scale is 0, or where it is not a number, is off any rounding.
    EXPECT_EQ(m.rounding(x, b, std::vector<double>{0, 0, 0, 1e-300}).sum_sq_ratio, inf);
    EXPECT_EQ(m.rounding(x, b, std::vector<double>{std::nan(""), 0, 0, 0}).sum_sq_ratio, inf);
    // A prefix of the rows; b must match r.
    EXPECT_DOUBLE_EQ(m.rounding(x, std::vector<double>{2}, std::vector<double>{0.5}).sum_sq_ratio, 1.0 / 512.0);
    EXPECT_EQ(fatal_message([&] { m.rounding(x, b, std::vector<double>{0, 0}); }), "wrong length!");
}

TEST(SprProcess, RoundingFiguresOfRowPiecesOnFourWorkers) {
    // 3000 band rows in up to 16 pieces run on the pool: the sums agree with the serial ones up
    // to their grouping.
    with_workers("4", [] {
        const kv::SprMat m = banded(3000, 12);
        std::vector<double> x(3000), b(3000), r(3000), ax(3000);
        for (std::size_t i = 0; i < 3000; ++i) {
            x[i] = std::sin(0.1 * double(i));
            b[i] = 1.0 + double(i % 7);
            r[i] = i % 5 == 0 ? 0.0 : 1e-14 * std::cos(0.3 * double(i));
        }
        m.mul_abs_vec(x, ax);
        double sum_q2 = 0.0, sum_w2 = 0.0;
        for (std::size_t i = 0; i < 3000; ++i) {
            const double w = std::sqrt(double(m.runs[m.row_end(i)].off - m.runs[m.row_begin(i)].off)) * (ax[i] + b[i]);
            const double q = std::abs(r[i]) / w;
            sum_q2 += q * q;
            sum_w2 += w * w;
        }
        const kv::SprMat::Rounding f = m.rounding(x, b, r);
        auto near = [](double a, double c) { return std::abs(a - c) <= 1e-12 * std::abs(c); };
        return near(f.sum_sq_ratio, sum_q2) && near(f.sum_sq_scale, sum_w2) ? std::string() : std::string("sums");
    });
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
