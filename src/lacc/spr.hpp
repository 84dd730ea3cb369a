// The global sparse system over the free dofs: the run-compressed matrix with its row locks, and
// the matrix and vector kernels of the solvers (which live in lacc/krylov).
// Called by the model (pattern build, assembly scatter, recovery reads of x) and the solvers.
//
// Storage: row g owns the runs |row_start[g]| .. |row_start[g+1]| - 1; run k covers the
// columns runs[k].col .. runs[k].col + len - 1 with len = runs[k+1].off - runs[k].off, whose
// values are vals[runs[k].off ..]. runs[0] = (0, 0) belongs to no row, so every row start is
// at least 1 and its sign is free to mark a locked row; runs[R + 1] = (0, nnz) closes the
// last run. Every reader of row_start takes absolute values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "lacc/pattern.hpp"
#include "lacc/pool.hpp"
#include "lacc/wide.hpp"

namespace kv {

struct RowRun {
    std::uint32_t col;  // first column of the run
    std::uint32_t off;  // index in vals of the entry at (row, col)
};

struct SprMat {
    std::vector<double> vals;            // nnz entries, row after row, columns ascending
    std::vector<std::int32_t> row_start;  // n + 1 run indices; negative: row locked
    std::vector<RowRun> runs;             // placeholder, the rows' runs, sentinel
    std::uint64_t nrows = 0;
    std::uint64_t ncols = 0;

    // Row starts, runs and value count from sorted rows (repeats allowed). A row without
    // entries is the fatal error "index out of bounds: the len is 0 but the index is 0".
    struct Layout {
        std::vector<std::int32_t> row_start;
        std::vector<RowRun> runs;
        std::uint32_t nnz;
    };
    static Layout from_rows(std::span<const std::vector<std::int32_t>> rows);

    // The square matrix over n free dofs whose row g holds every free id of every cell that
    // holds g; cell_runs(c) gives the dof runs of cell c < ncells. Values are all 0.0. Cells
    // and rows are processed in parallel; the result does not depend on the worker count.
    template <class CellRuns>
    static SprMat from_cells(std::uint64_t n, std::size_t ncells, const CellRuns& cell_runs);

    // y[i] = sum over row i of A[i][j] * x[j] for the rows i < y.size(); x must hold at least
    // ncols entries and y at most nrows, else the fatal error "wrong length!".
    void mul_vec(std::span<const double> x, std::span<double> y) const;

    // (b - 2^e A x)_i of a row i < nrows, with b_i given, each product and sum carried with an
    // exponent of its own and rounded as mul_vec and sub_assign round them, in their order: the
    // bits of 2^-k (2^k b - 2^(k+e) A x)_i formed by those kernels at any scale 2^k where nothing
    // they form there rounds into the subnormals or overflows, and nothing lost to the range at
    // any scale. x must hold ncols entries, else the fatal error "wrong length!".
    Wide residual_row(std::size_t i, double b_i, std::span<const double> x, int e) const;

    // y[i] = sum over row i of |A[i][j]| |x[j]|, with the rounding and the checks of mul_vec:
    // the scale of the rounding in A x.
    void mul_abs_vec(std::span<const double> x, std::span<double> y) const;

    // How far the residual r = b - A x of the rows i < r.size() lies from its own rounding, row
    // by row. With w_i = sqrt(m_i) ((|A||x|)_i + |b_i|) for row i of m_i stored entries (the
    // rounding of r_i is about eps w_i) and q_i = |r_i| / w_i (0 for r_i = 0, infinite where w_i
    // is 0 or not a number): sum_sq_ratio = sum_i q_i^2 and sum_sq_scale = sum_i w_i^2 (eps times
    // its root is the rounding of |r|).
    // The magnitudes round as in mul_abs_vec; pieces of rows are combined in row order, so the
    // figures depend on the worker count only. b must have r's length, else the fatal error
    // "wrong length!". The pieces' figures go to `parts`, of at least rounding_parts() entries
    // (the solvers lend a list of their own, so that nothing is allocated while they run); the
    // form without it allocates one.
    struct Rounding {
        double sum_sq_ratio = 0.0;
        double sum_sq_scale = 0.0;
    };
    Rounding rounding(std::span<const double> x, std::span<const double> b, std::span<const double> r) const;
    Rounding rounding(std::span<const double> x, std::span<const double> b, std::span<const double> r,
                      std::span<Rounding> parts) const;
    static std::size_t rounding_parts();

    // d[i] = 1.0 / A[i][i] for i < d.size() <= nrows; a diagonal missing from the pattern
    // reads as 0.0.
    void inv_diag(std::span<double> d) const;

    // First run index of row g and the end of its runs, read atomically as absolute values.
    std::uint32_t row_begin(std::size_t g) const;
    std::uint32_t row_end(std::size_t g) const { return row_begin(g + 1); }

    // The run of row g that holds column `first`: the last run whose first column is not
    // greater than `first` (the row's first run when all start beyond it).
    std::uint32_t find_run(std::size_t g, std::uint32_t first) const;

    // Checks every write that the scatter of a cell with these runs makes, before any row is
    // locked: each free id g < nrows, the free ids of each run inside one run of every such row
    // (else the fatal error "system does not match the dof numbering!"), and each prescribed id
    // -d with d < nbvals.
    void check_cell(std::span<const DofRun> cell_runs, std::size_t nbvals) const;

    // Row lock: compare-and-swap of row_start[g] from P to -P (acquire); unlock stores P
    // (release). One row at a time per thread. g must be below nrows (checked by lock_row).
    std::int32_t lock_row(std::size_t g);
    void unlock_row(std::size_t g, std::int32_t p);
};

// Holds the lock of one row for its lifetime, so every path out of a scatter releases it.
class RowLock {
public:
    RowLock(SprMat& m, std::size_t g) : m_(m), g_(g), p_(m.lock_row(g)) {}
    ~RowLock() { m_.unlock_row(g_, p_); }
    RowLock(const RowLock&) = delete;
    RowLock& operator=(const RowLock&) = delete;

private:
    SprMat& m_;
    std::size_t g_;
    std::int32_t p_;
};

struct SparseSystem {
    SprMat mat;
    std::vector<double> rhs;  // b, one entry per free dof
    std::vector<double> x;    // the solution, also the start vector of every solve
    // Empty, or one value per row that x is held about: the solution's value of row i is
    // x_i + about_i (a system formed about held values at the top of the double range,
    // api/assemble.hpp). The solvers check that value against the double range.
    std::vector<double> about;

    // Installs a new matrix and starts rhs and x from n zeros, about zero (about empty). Replaces
    // the old lists whole.
    void set_matrix(SprMat m);
};

// Vector kernels of the solvers. Each cuts its vectors into chunks by the chunk rule (length of
// the first operand) and runs the chunks as one parallel loop; all operands must have one
// length, else the fatal error "wrong length!". Within a chunk elements go in groups of four,
// then a pair when two or three remain, then a single. Scaled updates round groups and pairs
// once (fused) and the single twice; reductions accumulate groups in four lanes (pairs in lanes
// 0 and 1, a single into lane 0 as rounded product then sum), sum a chunk as
// ((l0 + l1) + l2) + l3 and chunks in chunk order from +0.0, pieces added left + right.
double norm_sqr(std::span<const double> x);
double dot(std::span<const double> x, std::span<const double> y);
void copy_from(std::span<double> x, std::span<const double> y);               // x = y
void add_scaled(std::span<double> x, double a, std::span<const double> y);    // x += a y
void add_assign(std::span<double> x, std::span<const double> y);              // x += y
void sub_scaled(std::span<double> x, double a, std::span<const double> y);    // x -= a y
void sub_assign(std::span<double> x, std::span<const double> y);              // x -= y
void scale_add(std::span<double> x, double a, std::span<const double> y);     // x = a x + y
void mul_elems_assign(std::span<double> z, std::span<const double> d);        // z *= d
void mul_elems(std::span<double> z, std::span<const double> d, std::span<const double> r);  // z = d r

namespace detail {

// One chunk of the kernels above, and the sum of one run of a matrix row in mul_vec, on the
// 256-bit path (wide) or the portable one; both give identical bits. wide_kernels() tells
// which path the kernels take (the 256-bit one where the processor has AVX2 and FMA and
// KESTROVAN_BASELINE_ISA=1 is not set); wide must only be true where the processor has them.
bool wide_kernels();
double run_dot(const double* a, const double* b, std::uint32_t len, bool wide);
double chunk_dot(const double* x, const double* y, std::size_t n, bool wide);
void chunk_add_scaled(double* x, double a, const double* y, std::size_t n, bool wide);
void chunk_sub_scaled(double* x, double a, const double* y, std::size_t n, bool wide);
void chunk_scale_add(double* x, double a, const double* y, std::size_t n, bool wide);

}  // namespace detail

template <class CellRuns>
SprMat SprMat::from_cells(std::uint64_t n, std::size_t ncells, const CellRuns& cell_runs) {
    Pattern pat(static_cast<std::size_t>(n));
    par_for(ncells, [&](std::size_t c) { fill_pattern(cell_runs(c), pat); });
    par_for(pat.rows.size(), [&](std::size_t g) { sort_rows(pat.rows[g]); });
    Layout lay = from_rows(pat.rows);
    SprMat m;
    m.vals.assign(lay.nnz, 0.0);
    m.row_start = std::move(lay.row_start);
    m.runs = std::move(lay.runs);
    m.nrows = n;
    m.ncols = n;
    return m;
}

}  // namespace kv
