// Field operations and dense Cholesky kernels of `Dym` (formulas and rounding in dym.hpp).
// Operand shapes are the callers' contract; the O(1) extent checks below only make sure that a
// broken contract ends in a fatal index error instead of a read or write outside a list.
#include "lacc/dym.hpp"

#include <cmath>
#include <limits>

#include "lacc/check.hpp"
#include "lacc/isa.hpp"

namespace kv {

namespace {

// Returned by `extent` on overflow. No vector holds this many elements, so `need` given it always
// raises the index error.
constexpr std::size_t kNoFit = std::numeric_limits<std::size_t>::max();

// Elements a walk over `rows` rows of `width` elements at stride `stride` touches, from position 0:
// (rows - 1)·stride + width; kNoFit when that overflows.
std::size_t extent(std::size_t rows, std::size_t stride, std::size_t width) {
    // An empty walk touches nothing; returning here also keeps `rows - 1` from wrapping when
    // `rows` is 0.
    if (rows == 0 || width == 0) return 0;
    std::size_t off = 0;
    // Example: rows 3, stride 4, width 2 gives off 8 and end 10, so elements 0 … 9 are touched.
    if (__builtin_mul_overflow(rows - 1, stride, &off)) return kNoFit;
    std::size_t end = 0;
    if (__builtin_add_overflow(off, width, &end)) return kNoFit;
    return end;
}

// The list of `d` holds at least `count` elements, or the call stops with an index error.
void need(const Dym& d, std::size_t count) {
    // `count` exceeds the size here, so it is at least 1 and `count - 1` cannot wrap.
    if (count > d.data.size()) index_error(d.data.size(), count - 1);
}

}  // namespace

std::size_t dym_len(std::size_t rows, std::size_t cols) {
    std::size_t n = 0;
    // Checking against `max_size` as well as the product means the vector is never asked for a
    // wrapped count. For example, 2^33 × 2^33 overflows 64 bits and is fatal.
    if (__builtin_mul_overflow(rows, cols, &n) || n > std::vector<double>().max_size())
        fatal("capacity overflow");
    return n;
}

Dym::Dym(std::size_t r, std::size_t c) : rows(r), cols(c), data(dym_len(r, c), 0.0) {}

Dym::Dym(std::size_t r, std::size_t c, double fill) : rows(r), cols(c), data(dym_len(r, c), fill) {}

Dym Dym::row_of(std::span<const double> vals) {
    Dym d(1, vals.size());
    for (std::size_t i = 0; i < vals.size(); ++i) d.data[i] = vals[i];
    return d;
}

// `dym_len` runs before `rows` and `cols` change, so a size that overflows stops the call with the
// old shape fields still in place.
void Dym::resize(std::size_t r, std::size_t c) {
    data.resize(dym_len(r, c), 0.0);
    rows = r;
    cols = c;
}

// ---------------------------------------------------------------------------------------------
// Field operations

void Dym::seed_var(std::span<const double> vals, std::size_t dir, double deriv) {
    if (vals.size() < cols) index_error(vals.size(), cols - 1);
    // This equals `rows·cols`, so every `row(r)` write below stays inside the list.
    need(*this, extent(rows, cols, cols));
    for (std::size_t j = 0; j < cols; ++j) data[j] = vals[j];
    for (std::size_t r = 1; r < rows; ++r) {
        // Example: rows 3, dir 2 leaves row 1 all 0.0 and fills row 2 with `deriv`. A `dir` of 0
        // or of `rows` or more seeds no derivative at all.
        const double fill = r == dir ? deriv : 0.0;
        double* d = row(r);
        for (std::size_t j = 0; j < cols; ++j) d[j] = fill;
    }
}

void Dym::recip() {
    const std::size_t n = cols;
    need(*this, extent(rows, cols, n));
    double* v = data.data();
    // The value row is inverted first because the derivative rule reads the new v' = 1/v.
    for (std::size_t j = 0; j < n; ++j) v[j] = 1.0 / v[j];
    for (std::size_t r = 1; r < rows; ++r) {
        double* d = row(r);
        for (std::size_t j = 0; j < n; ++j) d[j] = -((v[j] * v[j]) * d[j]);
    }
}

void Dym::square() {
    const std::size_t n = cols;
    need(*this, extent(rows, cols, n));
    double* v = data.data();
    // The derivative rows are updated before the values because (v + v)·d needs the old v;
    // swapping the order would use v² instead.
    for (std::size_t r = 1; r < rows; ++r) {
        double* d = row(r);
        for (std::size_t j = 0; j < n; ++j) d[j] = (v[j] + v[j]) * d[j];
    }
    for (std::size_t j = 0; j < n; ++j) v[j] = v[j] * v[j];
}

void Dym::set_one() {
    // With no rows the list is empty, so n = 0 keeps the row-0 loop from writing.
    const std::size_t n = rows == 0 ? 0 : cols;
    for (std::size_t j = 0; j < n; ++j) data[j] = 1.0;
    for (std::size_t i = n; i < data.size(); ++i) data[i] = 0.0;
}

void Dym::powi(std::int32_t n) { powi_steps(*this, n); }

void Dym::mul_assign(const Dym& o) {
    const std::size_t n = cols;
    need(*this, extent(rows, cols, n));
    // o's rows are walked at o's own stride, but only the first `cols` elements of each are read.
    need(o, extent(rows, o.cols, n));
    double* v = data.data();
    const double* ov = o.data.data();
    // Each derivative row becomes d·o.v, then gains fma(o.d, v, ·) using the old v. That is why
    // the value row is multiplied only after this loop.
    for (std::size_t r = 1; r < rows; ++r) {
        double* d = row(r);
        for (std::size_t j = 0; j < n; ++j) d[j] = d[j] * ov[j];
        fused_pass(d, o.data.data() + r * o.cols, v, n);
    }
    for (std::size_t j = 0; j < n; ++j) v[j] = v[j] * ov[j];
}

void Dym::one_minus() {
    const std::size_t n = rows == 0 ? 0 : cols;
    for (std::size_t j = 0; j < n; ++j) data[j] = 1.0 - data[j];
    for (std::size_t i = n; i < data.size(); ++i) data[i] = -data[i];
}

void Dym::add_scaled_pair(Dym& a0, Dym& a1, double x, const Dym& b0, const Dym& b1) {
    // The lengths of a0 and a1 bound the passes, so b0 and b1 must be at least as long.
    need(b0, a0.data.size());
    need(b1, a1.data.size());
    fused_pass(a0.data.data(), b0.data.data(), x, a0.data.size());
    fused_pass(a1.data.data(), b1.data.data(), x, a1.data.size());
}

void Dym::transform_pair(Dym& p0, Dym& p1, const std::array<double, 4>& m) {
    const std::size_t n = p0.cols;
    need(p0, n);
    need(p1, n);
    // The results go to fresh lists because both outputs read both inputs; updating p0 in place
    // would feed the new p0 into t1. Example: m = {0, 1, 1, 0} swaps p0 and p1.
    std::vector<double> t0(dym_len(1, n), 0.0);
    std::vector<double> t1(n, 0.0);
    fused_pass(t0.data(), p0.data.data(), m[0], n);
    fused_pass(t0.data(), p1.data.data(), m[2], n);
    fused_pass(t1.data(), p0.data.data(), m[1], n);
    fused_pass(t1.data(), p1.data.data(), m[3], n);
    p0.rows = 1;
    p0.cols = n;
    p0.data = std::move(t0);
    p1.rows = 1;
    p1.cols = n;
    p1.data = std::move(t1);
}

// ---------------------------------------------------------------------------------------------
// Dense kernels

void Dym::sub_mul(const Dym& a, const Dym& b) {
    const std::size_t k = a.cols;
    need(a, extent(rows, a.cols, k));
    // With one column in b, each row becomes t − Σ a[i][j]·b[j] as one dot product. For example, k
    // = 3 subtracts a[i][0]b0 + a[i][1]b1 + a[i][2]b2.
    if (b.cols == 1) {
        need(*this, extent(rows, cols, 1));
        need(b, k);
        with_fast_isa([&] {
            for (std::size_t i = 0; i < rows; ++i) {
                double& t = data[i * cols];
                t = t - dot4(a.row(i), b.data.data(), k);
            }
        });
        return;
    }
    need(*this, extent(rows, cols, cols));
    // This covers k rows of b, each read to self's width; with no rows, nothing of b is read.
    need(b, rows == 0 ? 0 : extent(k, b.cols, cols));
    with_fast_isa([&] {
        for (std::size_t i = 0; i < rows; ++i) {
            double* t = row(i);
            const double* ai = a.row(i);
            // Passing −a[i][j] makes each pass t −= a[i][j]·(row j of b), applied in ascending j,
            // which fixes the rounding order.
            for (std::size_t j = 0; j < k; ++j) fused_pass(t, b.row(j), -ai[j], cols);
        }
    });
}

namespace {

// The factorisations: row by row; each pivot tested only when checked, and the smallest relative
// pivot r / D[i][i] kept only when measured (see dym.hpp).
enum class Pivots { unchecked, checked, measured };

template <Pivots Mode>
std::optional<PivotFault> cholesky_rows(Dym& m, double* smallest = nullptr) {
    const std::size_t n = m.rows;
    need(m, extent(n, m.cols, n));
    const double floor = 4.0 * std::numeric_limits<double>::epsilon();
    std::optional<PivotFault> fault;
    with_fast_isa([&] {
        for (std::size_t i = 0; i < n; ++i) {
            double* li = m.row(i);
            for (std::size_t j = 0; j < i; ++j) {
                const double* lj = m.row(j);
                // Row j is already final and `lj[j]` holds its square root, so L[i][j] needs only
                // row i's prefix, computed just before it.
                li[j] = (li[j] - dot4(li, lj, j)) / lj[j];
            }
            const double r = li[i] - dot4(li, li, i);
            if constexpr (Mode == Pivots::measured) *smallest = std::fmin(*smallest, r / li[i]);
            if constexpr (Mode != Pivots::unchecked) {
                // The test is written negated so that a NaN radicand fails too. Example: with
                // D[i][i] = 1, r = 3ε fails because it is not above 4ε.
                if (!(std::isfinite(r) && r > 0.0 && r > floor * li[i])) {
                    fault = PivotFault{i, r, li[i]};
                    // This leaves the lambda: `li[i]` keeps D[i][i] and the later rows stay
                    // untouched.
                    return;
                }
            }
            li[i] = std::sqrt(r);
        }
    });
    return fault;
}

}  // namespace

void Dym::cholesky() { cholesky_rows<Pivots::unchecked>(*this); }

std::optional<PivotFault> Dym::cholesky_checked() { return cholesky_rows<Pivots::checked>(*this); }

double Dym::cholesky_smallest_pivot() {
    double smallest = INFINITY;
    // Any fault gives 0.0. An empty matrix passes every test and returns infinity.
    return cholesky_rows<Pivots::measured>(*this, &smallest) ? 0.0 : smallest;
}

void Dym::cholesky_solve(Dym& b) const {
    const std::size_t n = rows;
    need(b, n);
    double* x = b.data.data();
    with_fast_isa([&] {
        for (std::size_t i = 0; i < n; ++i) {
            // The diagonal's position bounds row i's prefix too, so the dot below stays inside L.
            std::size_t pos = 0;
            // pos = i·(cols + 1) is the index of the diagonal entry. If that product overflows or
            // `cols + 1` wraps, pos becomes `kNoFit`, so the check below fails.
            if (__builtin_mul_overflow(i, cols + 1, &pos) || cols + 1 == 0) pos = kNoFit;
            if (pos >= data.size()) index_error(data.size(), pos);
            // This is forward substitution, solving L·y = b row by row.
            x[i] = (x[i] - dot4(row(i), x, i)) / data[pos];
        }
        // The guard is needed because n − 1 would wrap when n is 0.
        if (n == 0) return;
        // Back substitution solves Lᵀ·x = y by columns: once x[m] is final, x[k] −= L[m][k]·x[m]
        // for k < m. The loop stops at 1 because an unsigned counter cannot pass 0, and row 0 is
        // finished after it.
        for (std::size_t m = n - 1; m >= 1; --m) {
            const double* lm = row(m);
            x[m] = x[m] / lm[m];
            fused_pass(x, lm, -x[m], m);
        }
        x[0] = x[0] / data[0];
    });
}

void Dym::cholesky_solve_cols(Dym& b) const {
    const std::size_t n = rows;
    const std::size_t q = b.cols;
    need(*this, extent(n, cols, n));
    need(b, extent(n, q, q));
    with_fast_isa([&] {
        for (std::size_t i = 0; i < n; ++i) {
            const double* li = row(i);
            double* bi = b.row(i);
            for (std::size_t j = 0; j < i; ++j) fused_pass(bi, b.row(j), -li[j], q);
            // Multiplying by a reciprocal instead of dividing means the bits can differ from those
            // of `cholesky_solve`.
            const double r = 1.0 / li[i];
            for (std::size_t c = 0; c < q; ++c) bi[c] = bi[c] * r;
        }
        if (n == 0) return;
        for (std::size_t m = n - 1; m >= 1; --m) {
            const double* lm = row(m);
            double* bm = b.row(m);
            const double r = 1.0 / lm[m];
            for (std::size_t c = 0; c < q; ++c) bm[c] = bm[c] * r;
            // For every earlier row k, B[k] −= L[m][k]·B[m], which is the column form of the
            // transposed solve.
            for (std::size_t k = 0; k < m; ++k) fused_pass(b.row(k), bm, -lm[k], q);
        }
        const double r = 1.0 / data[0];
        double* b0 = b.row(0);
        for (std::size_t c = 0; c < q; ++c) b0[c] = b0[c] * r;
    });
}

}  // namespace kv
