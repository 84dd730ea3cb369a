// System fixtures shared by the C++ tests of the sparse system and of the solvers: small
// matrices built row by row, random cells over a dof range, and (from child.hpp) a child process
// with a chosen worker count.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "child.hpp"
#include "lacc/pattern.hpp"
#include "lacc/pool.hpp"
#include "lacc/spr.hpp"

namespace systems {

using Rows = std::vector<std::vector<std::int32_t>>;

using testutil::with_workers;

// A square matrix over the given sorted rows, all values 0.0.
inline kv::SprMat matrix(const Rows& rows) {
    auto lay = kv::SprMat::from_rows(rows);
    kv::SprMat m;
    m.vals.assign(lay.nnz, 0.0);
    m.row_start = std::move(lay.row_start);
    m.runs = std::move(lay.runs);
    m.nrows = m.ncols = rows.size();
    return m;
}

inline double& at(kv::SprMat& m, std::size_t i, std::uint32_t j) {
    const std::uint32_t k = m.find_run(i, j);
    return m.vals[m.runs[k].off + (j - m.runs[k].col)];
}

// Tridiagonal (-1, 2, -1) of size n: the 1-D Laplacian with zero end values.
inline kv::SprMat laplace_1d(std::size_t n) {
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
inline kv::SprMat laplace_2d(std::size_t k) {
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
inline std::vector<std::vector<kv::DofRun>> random_cells(std::int32_t n, std::uint64_t seed) {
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

inline std::vector<std::int32_t> free_ids(const std::vector<kv::DofRun>& runs) {
    std::vector<std::int32_t> ids;
    kv::for_each_id(runs, [&](std::int32_t g) {
        if (g >= 0) ids.push_back(g);
    });
    return ids;
}

// A random SPD system over the pattern of random cells: each cell adds B B^T (B with small
// integer entries) over its free ids, and the identity is added on the diagonal.
inline kv::SprMat random_spd(std::int32_t n, std::uint64_t seed) {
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
inline kv::SprMat banded(std::size_t n, std::size_t w) {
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

// A system over `m` with b[i] = 1 + (i mod 7) / 3 and x = 0: a right-hand side whose entries
// are inexact in binary and not all alike.
inline kv::SparseSystem test_system(const kv::SprMat& m) {
    kv::SparseSystem sys;
    sys.set_matrix(m);
    for (std::size_t i = 0; i < sys.rhs.size(); ++i) sys.rhs[i] = 1.0 + static_cast<double>(i % 7) / 3.0;
    return sys;
}

}  // namespace systems
