// The run-time dense matrix `Dym`: fields with derivative rows (arena slots, run-time Bernstein
// terms, sample rows) and plain matrices (element blocks, load vectors) with dense Cholesky kernels.
// Used by the expression arena, the model, the basis maps and the element kernels.
//
// Field form: row 0 holds the values v at `cols` points, row r >= 1 the first derivative d_r along
// evaluation direction r (1 = x, 2 = y). The forward-derivative rules applied column by column:
//   recip:   v' = 1/v,        d_r' = -((v'·v')·d_r)
//   square:  v' = v·v,        d_r' = (v + v)·d_r
//   product: v' = v·o.v,      d_r' = d_r·o.v + v·o.d_r
//   1 - x:   v' = 1 - v,      d_r' = -d_r
// Matrix form: M := M - A·B, A = L·Lᵀ (lower triangle in place), x = (L·Lᵀ)⁻¹·b.
//
// Rounding: every step rounds on its own except where std::fma is called. A fused pass
// t[i] := t[i] + x·s[i] over n elements is fma(s[i], x, t[i]) for all elements but, when n is odd,
// the last one, which is t[n-1] + round(x·s[n-1]). Dot products use four partial sums.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "lacc/point.hpp"

namespace kv {

// Element count rows·cols of a list of f64; raises Fatal("capacity overflow") when the count or
// its byte size does not fit the address range, so no caller ever allocates a wrapped size.
std::size_t dym_len(std::size_t rows, std::size_t cols);

// Fused pass t[i] := t[i] + x·s[i] for i < n, the last element of an odd n rounded unfused.
// With x = -a it is the row update t := t - a·s of the Cholesky kernels: t[n-1] + round(-a·s)
// equals t[n-1] - round(a·s) bit for bit.
inline void fused_pass(double* t, const double* s, double x, std::size_t n) {
    const std::size_t m = n & ~std::size_t{1};
    for (std::size_t i = 0; i < m; ++i) t[i] = std::fma(s[i], x, t[i]);
    if (n & 1) t[m] = t[m] + x * s[m];
}

// Fused pass with a varying factor: t[i] := fma(s[i], y[i], t[i]), the odd tail unfused.
inline void fused_pass(double* t, const double* s, const double* y, std::size_t n) {
    const std::size_t m = n & ~std::size_t{1};
    for (std::size_t i = 0; i < m; ++i) t[i] = std::fma(s[i], y[i], t[i]);
    if (n & 1) t[m] = t[m] + s[m] * y[m];
}

// Dot product in four partial sums: element k goes to s[k mod 4] by fma; the last element of an
// odd n is added to s0 as a rounded product; result ((s0 + s1) + s2) + s3.
inline double dot4(const double* x, const double* y, std::size_t n) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    const std::size_t m = n & ~std::size_t{1};
    std::size_t k = 0;
    for (; k + 4 <= m; k += 4) {
        s0 = std::fma(x[k], y[k], s0);
        s1 = std::fma(x[k + 1], y[k + 1], s1);
        s2 = std::fma(x[k + 2], y[k + 2], s2);
        s3 = std::fma(x[k + 3], y[k + 3], s3);
    }
    if (k < m) {  // two left: positions 0 and 1 modulo 4
        s0 = std::fma(x[k], y[k], s0);
        s1 = std::fma(x[k + 1], y[k + 1], s1);
    }
    if (n & 1) s0 = s0 + x[m] * y[m];
    return ((s0 + s1) + s2) + s3;
}

// The first pivot of a checked Cholesky factorisation that is not positive beyond rounding: its
// row, its radicand D[i][i] − Σ_k L[i][k]² and the diagonal entry D[i][i].
struct PivotFault {
    std::size_t row;
    double radicand;
    double diagonal;
};

// Dense row-major matrix: element (i, j) at data[i·cols + j]; data.size() == rows·cols.
// As a field: rows = 1 + derivative directions, cols = points. A vector is one column.
struct Dym {
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::vector<double> data;

    Dym() = default;
    // rows × cols zeros (size overflow: Fatal).
    Dym(std::size_t rows, std::size_t cols);
    // rows × cols filled with `fill`.
    Dym(std::size_t rows, std::size_t cols, double fill);
    // One row holding a copy of `vals`.
    static Dym row_of(std::span<const double> vals);

    double& operator()(std::size_t i, std::size_t j) { return data[i * cols + j]; }
    double operator()(std::size_t i, std::size_t j) const { return data[i * cols + j]; }
    double* row(std::size_t i) { return data.data() + i * cols; }
    const double* row(std::size_t i) const { return data.data() + i * cols; }
    std::size_t size() const { return data.size(); }

    // Sets the shape and resizes the list to rows·cols, appending 0.0 or dropping the surplus;
    // kept elements stay where they are in the flat list.
    void resize(std::size_t rows, std::size_t cols);

    // --- field operations -------------------------------------------------------------------

    // Row 0 := the first `cols` point values; row r >= 1 := deriv when r == dir else 0.0.
    // The shape must already be set; `vals` must hold at least `cols` values.
    void seed_var(std::span<const double> vals, std::size_t dir, double deriv = 1.0);
    void recip();
    void square();
    // Integer power with derivative rows, by the step sequence of `powi_steps` (point.hpp); the
    // odd steps allocate a full copy each. The most negative exponent gives recip and 31 squarings.
    void powi(std::int32_t n);
    // The constant 1: row 0 := 1.0, every derivative row := 0.0 (the n = 0 power).
    void set_one();
    // Product rule with the operand `o` (a different record): o's row r starts at r·o.cols.
    void mul_assign(const Dym& o);
    void one_minus();

    // a[k] := a[k] + x·b[k] for k = 0 then 1, a fused pass over all elements of a[k].
    static void add_scaled_pair(Dym& a0, Dym& a1, double x, const Dym& b0, const Dym& b1);
    // (p0, p1) := (m0·p0 + m2·p1, m1·p0 + m3·p1) over the first p0.cols elements, each a pair of
    // fused passes into a fresh zero row; both results are 1 × p0.cols (derivative rows dropped).
    static void transform_pair(Dym& p0, Dym& p1, const std::array<double, 4>& m);

    // --- dense kernels ------------------------------------------------------------------------

    // self := self - a·b. b of one column: column 0 of self minus dot products over a.cols;
    // otherwise row i of self minus a[i][j]·(row j of b) for j = 0 … a.cols - 1 (row updates).
    void sub_mul(const Dym& a, const Dym& b);
    // In-place Cholesky factor L of the rows × rows matrix, lower triangle and diagonal only;
    // no pivoting, no pivot test (a negative radicand gives NaN).
    void cholesky();
    // The same factorisation, stopped at the first row i whose radicand r is not finite or not
    // above 4·ε·D[i][i] (ε = 2⁻⁵²); returns that row. The rows before it hold L; its diagonal
    // entry and the later rows are as they were. Why that floor: a radicand of a few ε·D[i][i] is
    // no larger than the rounding of the subtraction D[i][i] − Σ L[i][k]² that forms it, so its
    // sign is not known, and its factor would be noise or NaN. Only a few ulps: blocks that are
    // merely ill-conditioned, such as those of strongly graded power-10 cells, keep radicands far
    // above it and still solve to their discretisation error.
    // When every pivot passes, the factor has the bits of cholesky().
    std::optional<PivotFault> cholesky_checked();
    // The same factorisation, measuring how far the block lies from that floor: the smallest
    // relative pivot r / D[i][i] over all rows, or 0 where a pivot fails the floor (the factor
    // then stops there, as cholesky_checked's does). For the messages of blocks that fail, on
    // their error path only.
    double cholesky_smallest_pivot();
    // b := (L·Lᵀ)⁻¹·b with self = L; b's first rows elements. Divides by the diagonal.
    void cholesky_solve(Dym& b) const;
    // B := (L·Lᵀ)⁻¹·B for all columns of B at once; multiplies by diagonal reciprocals.
    void cholesky_solve_cols(Dym& b) const;
};

}  // namespace kv
