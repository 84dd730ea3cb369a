// The sparse system: layout from sorted rows, row locks, the matrix and vector kernels and the
// three Krylov solvers. Called by the model's set_solver, assemble and solve.
#include "lacc/spr.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <utility>

#include <immintrin.h>

#include "lacc/check.hpp"
#include "lacc/isa.hpp"

namespace kv {

namespace {

// Below these sizes a kernel costs less than handing it to the pool: it runs its pieces (with
// the same chunk boundaries, chunk sums added in chunk order) on the calling thread.
constexpr std::size_t serial_vec_len = std::size_t{1} << 14;
constexpr std::uint64_t serial_mat_work = std::uint64_t{1} << 12;

inline std::uint32_t abs32(std::int32_t v) {
    return v < 0 ? static_cast<std::uint32_t>(-static_cast<std::int64_t>(v))
                 : static_cast<std::uint32_t>(v);
}

inline std::atomic_ref<std::int32_t> start_ref(const std::vector<std::int32_t>& rs,
                                                std::size_t g) {
    // The entries are never truly const: the row lock writes them through the same objects.
    return std::atomic_ref<std::int32_t>(const_cast<std::int32_t&>(rs[g]));
}

inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

[[noreturn]] void wrong_length() { fatal("wrong length!"); }

// ---- matrix rows -------------------------------------------------------------------------

// The sum of a run's terms term(0) .. term(len - 1), T a double or a Wide: four lanes, lane l
// taking the terms t = l mod 4 of the groups of four by a rounded sum, the lanes added
// ((l0 + l1) + l2) + l3, then the remaining terms added one by one.
template <class T, class Term>
[[gnu::always_inline]] inline T lane_sum(std::uint32_t len, Term&& term) {
    T l0{}, l1{}, l2{}, l3{};
    std::uint32_t t = 0;
    for (; len - t >= 4; t += 4) {
        l0 = l0 + term(t);
        l1 = l1 + term(t + 1);
        l2 = l2 + term(t + 2);
        l3 = l3 + term(t + 3);
    }
    T part = ((l0 + l1) + l2) + l3;
    for (; t < len; ++t) part = part + term(t);
    return part;
}

// Sum of one run's products in lane_sum's order, each a rounded product. The 256-bit copy holds
// the four lanes in one register and so rounds exactly like this one: one worker gives the same
// bits on every processor. The product is bound by memory, so fusing or more lanes would gain
// nothing. With Abs, the magnitudes of the products are summed instead (|a||b| is the magnitude
// of the rounded product, so both copies still agree).
template <bool Abs>
inline double run_dot_portable(const double* a, const double* b, std::uint32_t len) {
    return lane_sum<double>(len, [&](std::uint32_t t) { return Abs ? std::abs(a[t] * b[t]) : a[t] * b[t]; });
}

template <bool Abs>
__attribute__((target("avx2,fma"))) inline double run_dot_wide(const double* a, const double* b,
                                                                std::uint32_t len) {
    const auto prod = [](double u, double v) { return Abs ? std::abs(u * v) : u * v; };
    const __m256d sign = _mm256_set1_pd(-0.0);
    __m256d acc = _mm256_setzero_pd();
    std::uint32_t t = 0;
    for (; len - t >= 4; t += 4) {
        __m256d m = _mm256_mul_pd(_mm256_loadu_pd(a + t), _mm256_loadu_pd(b + t));
        if constexpr (Abs) m = _mm256_andnot_pd(sign, m);
        acc = _mm256_add_pd(acc, m);
    }
    alignas(32) double l[4];
    _mm256_store_pd(l, acc);
    double part = ((l[0] + l[1]) + l[2]) + l[3];
    for (; t < len; ++t) part = part + prod(a[t], b[t]);
    return part;
}

// The sum of the runs s .. e - 1 of a row: run(off, col, len) of each added in run order from 0.
template <class T, class Run>
[[gnu::always_inline]] inline T row_total(const SprMat& m, std::uint32_t s, std::uint32_t e, Run&& run) {
    const RowRun* runs = m.runs.data();
    T sum{};
    for (std::uint32_t k = s; k < e; ++k) sum = sum + run(runs[k].off, runs[k].col, runs[k + 1].off - runs[k].off);
    return sum;
}

// The sum of the run dots of a row.
template <double (*RunDot)(const double*, const double*, std::uint32_t)>
[[gnu::always_inline]] inline double row_sum(const SprMat& m, std::uint32_t s, std::uint32_t e, const double* x) {
    const double* v = m.vals.data();
    return row_total<double>(m, s, e, [&](std::uint32_t off, std::uint32_t col, std::uint32_t len) {
        return RunDot(v + off, x + col, len);
    });
}

// y[i] for the rows r0 .. r1 - 1. Inlined into each instruction-set copy below, so that the
// run dot is inlined into the row loop.
template <double (*RunDot)(const double*, const double*, std::uint32_t)>
[[gnu::always_inline]] inline void rows_with(const SprMat& m, std::size_t r0, std::size_t r1,
                                             const double* x, double* y) {
    std::uint32_t s = m.row_begin(r0);
    for (std::size_t i = r0; i < r1; ++i) {
        const std::uint32_t e = m.row_begin(i + 1);
        const double sum = row_sum<RunDot>(m, s, e, x);
        y[i] = sum;
        s = e;
    }
}

template <bool Abs>
void rows_portable(const SprMat& m, std::size_t r0, std::size_t r1, const double* x, double* y) {
    rows_with<run_dot_portable<Abs>>(m, r0, r1, x, y);
}

template <bool Abs>
__attribute__((target("avx2,fma"))) void rows_wide(const SprMat& m, std::size_t r0, std::size_t r1,
                                                   const double* x, double* y) {
    rows_with<run_dot_wide<Abs>>(m, r0, r1, x, y);
}

// Runs rows_fn(k, r0, r1) over the rows 0 .. m - 1 cut into pieces k = 0, 1, ... of about
// equal work (stored entries plus one per row); a small matrix runs as one piece on the calling
// thread. Returns the number of pieces, at most 4 workers.
template <class F>
std::size_t for_row_pieces_indexed(const SprMat& mat, std::size_t m, F&& rows_fn) {
    if (m == 0) return 0;
    auto work_at = [&](std::size_t r) -> std::uint64_t {
        return std::uint64_t{mat.runs[mat.row_begin(r)].off} + r;
    };
    const std::uint64_t total = work_at(m);
    const std::uint64_t t = num_workers();
    if (total < serial_mat_work || t == 1 || m == 1) {
        rows_fn(std::size_t{0}, std::size_t{0}, m);
        return 1;
    }
    const std::uint64_t pieces = std::min<std::uint64_t>(m, 4 * t);
    // The first row at which the work done reaches w.
    auto row_for = [&](std::uint64_t w) -> std::size_t {
        std::size_t lo = 0, hi = m;
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (work_at(mid) < w) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        return lo;
    };
    par_for(static_cast<std::size_t>(pieces), [&](std::size_t k) {
        const std::size_t r0 = k == 0 ? 0 : row_for(total * k / pieces);
        const std::size_t r1 = k + 1 == pieces ? m : row_for(total * (k + 1) / pieces);
        if (r0 < r1) rows_fn(k, r0, r1);
    });
    return static_cast<std::size_t>(pieces);
}

template <class F>
void for_row_pieces(const SprMat& mat, std::size_t m, F&& rows_fn) {
    for_row_pieces_indexed(mat, m, [&](std::size_t, std::size_t r0, std::size_t r1) { rows_fn(r0, r1); });
}

// The rounding figures of the rows r0 .. r1 - 1 (see SprMat::rounding), the magnitude sums
// rounded as in mul_abs_vec.
template <double (*RunDot)(const double*, const double*, std::uint32_t)>
[[gnu::always_inline]] inline SprMat::Rounding rounding_with(const SprMat& m, std::size_t r0, std::size_t r1,
                                                             const double* x, const double* b, const double* r) {
    const RowRun* runs = m.runs.data();
    SprMat::Rounding out;
    std::uint32_t s = m.row_begin(r0);
    for (std::size_t i = r0; i < r1; ++i) {
        const std::uint32_t e = m.row_begin(i + 1);
        const double sum = row_sum<RunDot>(m, s, e, x);
        const double w = std::sqrt(static_cast<double>(runs[e].off - runs[s].off)) * (sum + std::abs(b[i]));
        // A zero residual is at its rounding whatever the scale; a row whose scale is zero or
        // not a number, with a residual that is not zero, is not.
        double q = r[i] == 0.0 ? 0.0 : std::abs(r[i]) / w;
        if (std::isnan(q)) q = std::numeric_limits<double>::infinity();
        out.sum_sq_ratio = out.sum_sq_ratio + q * q;
        out.sum_sq_scale = out.sum_sq_scale + w * w;
        s = e;
    }
    return out;
}

SprMat::Rounding rounding_portable(const SprMat& m, std::size_t r0, std::size_t r1, const double* x, const double* b,
                                   const double* r) {
    return rounding_with<run_dot_portable<true>>(m, r0, r1, x, b, r);
}

__attribute__((target("avx2,fma"))) SprMat::Rounding rounding_wide(const SprMat& m, std::size_t r0, std::size_t r1,
                                                                   const double* x, const double* b, const double* r) {
    return rounding_with<run_dot_wide<true>>(m, r0, r1, x, b, r);
}

// ---- vector chunks -------------------------------------------------------------------------

// The 256-bit copies run where the processor has AVX2 and FMA, unless KESTROVAN_BASELINE_ISA=1
// selects the baseline ones (as for every kernel, see lacc/isa.hpp). Read on first use.
bool wide_ok() { return cpu_has_avx2_fma(); }

double chunk_dot_portable(const double* x, const double* y, std::size_t n) {
    double l0 = 0.0, l1 = 0.0, l2 = 0.0, l3 = 0.0;
    std::size_t i = 0;
    for (; n - i >= 4; i += 4) {
        l0 = std::fma(x[i], y[i], l0);
        l1 = std::fma(x[i + 1], y[i + 1], l1);
        l2 = std::fma(x[i + 2], y[i + 2], l2);
        l3 = std::fma(x[i + 3], y[i + 3], l3);
    }
    if (n - i >= 2) {
        l0 = std::fma(x[i], y[i], l0);
        l1 = std::fma(x[i + 1], y[i + 1], l1);
        i += 2;
    }
    if (i < n) {
        const double p = x[i] * y[i];
        l0 = l0 + p;
    }
    return ((l0 + l1) + l2) + l3;
}

__attribute__((target("avx2,fma"))) double chunk_dot_wide(const double* x, const double* y,
                                                          std::size_t n) {
    __m256d acc = _mm256_setzero_pd();
    std::size_t i = 0;
    for (; n - i >= 4; i += 4) {
        acc = _mm256_fmadd_pd(_mm256_loadu_pd(x + i), _mm256_loadu_pd(y + i), acc);
    }
    alignas(32) double l[4];
    _mm256_store_pd(l, acc);
    if (n - i >= 2) {
        l[0] = std::fma(x[i], y[i], l[0]);
        l[1] = std::fma(x[i + 1], y[i + 1], l[1]);
        i += 2;
    }
    if (i < n) {
        const double p = x[i] * y[i];
        l[0] = l[0] + p;
    }
    return ((l[0] + l[1]) + l[2]) + l[3];
}

// Fused update of one element: f(u, v, w) = fma(u, v, w) with the operands each kernel names.
void chunk_add_scaled_portable(double* x, double a, const double* y, std::size_t n) {
    const std::size_t fused = n - (n % 4 == 1 || n % 4 == 3 ? 1 : 0);
    for (std::size_t i = 0; i < fused; ++i) x[i] = std::fma(a, y[i], x[i]);
    if (fused < n) {
        const double p = a * y[fused];
        x[fused] = x[fused] + p;
    }
}

void chunk_sub_scaled_portable(double* x, double a, const double* y, std::size_t n) {
    const std::size_t fused = n - (n % 4 == 1 || n % 4 == 3 ? 1 : 0);
    for (std::size_t i = 0; i < fused; ++i) x[i] = std::fma(-a, y[i], x[i]);
    if (fused < n) {
        const double p = a * y[fused];
        x[fused] = x[fused] - p;
    }
}

void chunk_scale_add_portable(double* x, double a, const double* y, std::size_t n) {
    const std::size_t fused = n - (n % 4 == 1 || n % 4 == 3 ? 1 : 0);
    for (std::size_t i = 0; i < fused; ++i) x[i] = std::fma(a, x[i], y[i]);
    if (fused < n) {
        const double p = a * x[fused];
        x[fused] = p + y[fused];
    }
}

// The wide forms: groups of four as one 256-bit fused operation, the pair and the single as
// in the portable forms.
__attribute__((target("avx2,fma"))) void chunk_add_scaled_wide(double* x, double a,
                                                               const double* y,
                                                               std::size_t n) {
    const __m256d av = _mm256_set1_pd(a);
    std::size_t i = 0;
    for (; n - i >= 4; i += 4) {
        _mm256_storeu_pd(x + i,
                         _mm256_fmadd_pd(av, _mm256_loadu_pd(y + i), _mm256_loadu_pd(x + i)));
    }
    if (n - i >= 2) {
        x[i] = std::fma(a, y[i], x[i]);
        x[i + 1] = std::fma(a, y[i + 1], x[i + 1]);
        i += 2;
    }
    if (i < n) {
        const double p = a * y[i];
        x[i] = x[i] + p;
    }
}

__attribute__((target("avx2,fma"))) void chunk_sub_scaled_wide(double* x, double a,
                                                               const double* y,
                                                               std::size_t n) {
    const __m256d av = _mm256_set1_pd(-a);
    std::size_t i = 0;
    for (; n - i >= 4; i += 4) {
        _mm256_storeu_pd(x + i,
                         _mm256_fmadd_pd(av, _mm256_loadu_pd(y + i), _mm256_loadu_pd(x + i)));
    }
    if (n - i >= 2) {
        x[i] = std::fma(-a, y[i], x[i]);
        x[i + 1] = std::fma(-a, y[i + 1], x[i + 1]);
        i += 2;
    }
    if (i < n) {
        const double p = a * y[i];
        x[i] = x[i] - p;
    }
}

__attribute__((target("avx2,fma"))) void chunk_scale_add_wide(double* x, double a,
                                                              const double* y,
                                                              std::size_t n) {
    const __m256d av = _mm256_set1_pd(a);
    std::size_t i = 0;
    for (; n - i >= 4; i += 4) {
        _mm256_storeu_pd(x + i,
                         _mm256_fmadd_pd(av, _mm256_loadu_pd(x + i), _mm256_loadu_pd(y + i)));
    }
    if (n - i >= 2) {
        x[i] = std::fma(a, x[i], y[i]);
        x[i + 1] = std::fma(a, x[i + 1], y[i + 1]);
        i += 2;
    }
    if (i < n) {
        const double p = a * x[i];
        x[i] = p + y[i];
    }
}

// Runs f(lo, hi) over the chunks of a vector of n entries.
template <class F>
void vec_chunks(std::size_t n, F&& f) {
    const std::uint64_t s = chunk_size(n);
    if (n < serial_vec_len) {
        for (std::size_t lo = 0; lo < n; lo += s) f(lo, std::min<std::size_t>(lo + s, n));
        return;
    }
    par_chunks(n, s, f);
}

// Sums f(lo, hi) over the chunks: +0.0 plus the chunk sums in chunk order within a piece,
// pieces added left + right.
template <class F>
double vec_chunk_sum(std::size_t n, F&& f) {
    const std::uint64_t s = chunk_size(n);
    if (n < serial_vec_len) {
        double acc = 0.0;
        for (std::size_t lo = 0; lo < n; lo += s) {
            acc = acc + f(lo, std::min<std::size_t>(lo + s, n));
        }
        return acc;
    }
    return par_chunk_sum(n, s, f);
}

void same_len(std::size_t a, std::size_t b) {
    if (a != b) wrong_length();
}

}  // namespace

// ---- layout ---------------------------------------------------------------------------------

SprMat::Layout SprMat::from_rows(std::span<const std::vector<std::int32_t>> rows) {
    constexpr std::uint64_t max_runs = std::numeric_limits<std::int32_t>::max();
    constexpr std::uint64_t max_vals = std::numeric_limits<std::uint32_t>::max();
    Layout lay;
    lay.row_start.reserve(rows.size() + 1);
    lay.runs.push_back(RowRun{0, 0});
    std::uint64_t v = 0;
    auto push_run = [&](std::int32_t col) {
        // Run indices must stay below 2^31 (signed row starts), offsets below 2^32.
        if (lay.runs.size() + 1 >= max_runs || v >= max_vals) fatal("too many matrix entries!");
        lay.runs.push_back(RowRun{static_cast<std::uint32_t>(col), static_cast<std::uint32_t>(v)});
    };
    for (const auto& row : rows) {
        lay.row_start.push_back(static_cast<std::int32_t>(lay.runs.size()));
        if (row.empty()) index_error(0, 0);
        std::int32_t last = row[0];
        push_run(row[0]);
        ++v;
        for (std::size_t j = 1; j < row.size(); ++j) {
            const std::int32_t k = row[j];
            if (std::int64_t{k} == std::int64_t{last} + 1) {
                if (v >= max_vals) fatal("too many matrix entries!");
                ++v;
                last = k;
            } else if (k <= last) {
                last = k;
            } else {
                push_run(k);
                ++v;
                last = k;
            }
        }
    }
    lay.row_start.push_back(static_cast<std::int32_t>(lay.runs.size()));
    lay.runs.push_back(RowRun{0, static_cast<std::uint32_t>(v)});
    lay.nnz = static_cast<std::uint32_t>(v);
    return lay;
}

std::uint32_t SprMat::row_begin(std::size_t g) const {
    return abs32(start_ref(row_start, g).load(std::memory_order_relaxed));
}

std::uint32_t SprMat::find_run(std::size_t g, std::uint32_t first) const {
    std::uint32_t k = row_begin(g);
    const std::uint32_t e = row_end(g);
    while (k + 1 < e && runs[k + 1].col <= first) ++k;
    return k;
}

void SprMat::check_cell(std::span<const DofRun> cell_runs, std::size_t nbvals) const {
    const std::size_t n = static_cast<std::size_t>(nrows);
    for_each_id(cell_runs, [&](std::int32_t g) {
        if (g < 0) {
            checked(nbvals, static_cast<std::size_t>(-static_cast<std::int64_t>(g)));
        } else {
            checked(n, static_cast<std::size_t>(g));
        }
    });
    for_each_id(cell_runs, [&](std::int32_t g) {
        if (g < 0) return;
        const auto row = static_cast<std::size_t>(g);
        const std::uint32_t e = row_end(row);
        for (const DofRun& r : cell_runs) {
            if (r.count <= 0 || r.start < 0) continue;
            const auto first = static_cast<std::uint32_t>(r.start);
            const std::uint32_t k = find_run(row, first);
            // The run's last id, as it was checked above: a run that wraps past 2^31 - 1 holds
            // negative ids, which would not be columns.
            const std::uint64_t last = std::uint64_t{first} + static_cast<std::uint32_t>(r.count) - 1;
            const bool inside = k < e && runs[k].col <= first &&
                                last < std::uint64_t{runs[k].col} + (runs[k + 1].off - runs[k].off);
            if (!inside) fatal("system does not match the dof numbering!");
        }
    });
}

std::int32_t SprMat::lock_row(std::size_t g) {
    checked(static_cast<std::size_t>(nrows), g);
    auto ref = start_ref(row_start, g);
    const auto p = static_cast<std::int32_t>(abs32(ref.load(std::memory_order_relaxed)));
    for (;;) {
        std::int32_t expected = p;
        if (ref.compare_exchange_weak(expected, -p, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
            return p;
        }
        while (ref.load(std::memory_order_relaxed) == -p) spin_pause();
    }
}

void SprMat::unlock_row(std::size_t g, std::int32_t p) {
    start_ref(row_start, g).store(p, std::memory_order_release);
}

// ---- matrix kernels -------------------------------------------------------------------------

namespace {

template <bool Abs>
void mul_rows(const SprMat& mat, std::span<const double> x, std::span<double> y) {
    const std::size_t m = y.size();
    if (m > mat.nrows || mat.row_start.size() < m + 1 || x.size() < mat.ncols) wrong_length();
    const double* xp = x.data();
    double* yp = y.data();
    if (wide_ok()) {
        for_row_pieces(mat, m, [&](std::size_t r0, std::size_t r1) {
            rows_wide<Abs>(mat, r0, r1, xp, yp);
        });
    } else {
        for_row_pieces(mat, m, [&](std::size_t r0, std::size_t r1) {
            rows_portable<Abs>(mat, r0, r1, xp, yp);
        });
    }
}

}  // namespace

void SprMat::mul_vec(std::span<const double> x, std::span<double> y) const { mul_rows<false>(*this, x, y); }

void SprMat::mul_abs_vec(std::span<const double> x, std::span<double> y) const { mul_rows<true>(*this, x, y); }

Wide SprMat::residual_row(std::size_t i, double b_i, std::span<const double> x, int e) const {
    if (i >= nrows || x.size() < ncols) wrong_length();
    const double* v = vals.data();
    const auto run = [&](std::uint32_t off, std::uint32_t col, std::uint32_t len) {
        return lane_sum<Wide>(len, [&](std::uint32_t t) { return Wide::of(v[off + t], e) * Wide::of(x[col + t], 0); });
    };
    const Wide ax = row_total<Wide>(*this, row_begin(i), row_end(i), run);
    return Wide::of(b_i, 0) + -ax;
}

// One partial result per piece (at most 4 per worker), combined in piece order.
std::size_t SprMat::rounding_parts() { return 4 * static_cast<std::size_t>(num_workers()) + 1; }

SprMat::Rounding SprMat::rounding(std::span<const double> x, std::span<const double> b,
                                  std::span<const double> r) const {
    std::vector<Rounding> parts(rounding_parts());
    return rounding(x, b, r, parts);
}

SprMat::Rounding SprMat::rounding(std::span<const double> x, std::span<const double> b, std::span<const double> r,
                                  std::span<Rounding> parts) const {
    const std::size_t m = r.size();
    if (m > nrows || row_start.size() < m + 1 || x.size() < ncols || b.size() != m || parts.size() < rounding_parts())
        wrong_length();
    const bool wide = wide_ok();
    const std::size_t pieces = for_row_pieces_indexed(*this, m, [&](std::size_t k, std::size_t r0, std::size_t r1) {
        parts[k] = wide ? rounding_wide(*this, r0, r1, x.data(), b.data(), r.data())
                        : rounding_portable(*this, r0, r1, x.data(), b.data(), r.data());
    });
    Rounding all;
    for (std::size_t k = 0; k < pieces; ++k) {
        all.sum_sq_ratio = all.sum_sq_ratio + parts[k].sum_sq_ratio;
        all.sum_sq_scale = all.sum_sq_scale + parts[k].sum_sq_scale;
    }
    return all;
}

void SprMat::inv_diag(std::span<double> d) const {
    const std::size_t m = d.size();
    if (m > nrows || row_start.size() < m + 1) wrong_length();
    for_row_pieces(*this, m, [&](std::size_t r0, std::size_t r1) {
        for (std::size_t i = r0; i < r1; ++i) {
            const std::uint32_t s = row_begin(i);
            const std::uint32_t e = row_begin(i + 1);
            double a = 0.0;
            if (s < e) {
                const auto col_i = static_cast<std::uint32_t>(i);
                std::uint32_t k = s;
                while (k + 1 < e && runs[k + 1].col <= col_i) ++k;
                const std::uint32_t col = runs[k].col;
                const std::uint32_t off = runs[k].off;
                const std::uint32_t len = runs[k + 1].off - off;
                if (col <= col_i && col_i - col < len) a = vals[off + (col_i - col)];
            }
            d[i] = 1.0 / a;
        }
    });
}

// ---- vector kernels -------------------------------------------------------------------------

namespace detail {

bool wide_kernels() { return wide_ok(); }

double run_dot(const double* a, const double* b, std::uint32_t len, bool wide) {
    return wide ? run_dot_wide<false>(a, b, len) : run_dot_portable<false>(a, b, len);
}

double chunk_dot(const double* x, const double* y, std::size_t n, bool wide) {
    return wide ? chunk_dot_wide(x, y, n) : chunk_dot_portable(x, y, n);
}

void chunk_add_scaled(double* x, double a, const double* y, std::size_t n, bool wide) {
    wide ? chunk_add_scaled_wide(x, a, y, n) : chunk_add_scaled_portable(x, a, y, n);
}

void chunk_sub_scaled(double* x, double a, const double* y, std::size_t n, bool wide) {
    wide ? chunk_sub_scaled_wide(x, a, y, n) : chunk_sub_scaled_portable(x, a, y, n);
}

void chunk_scale_add(double* x, double a, const double* y, std::size_t n, bool wide) {
    wide ? chunk_scale_add_wide(x, a, y, n) : chunk_scale_add_portable(x, a, y, n);
}

}  // namespace detail

double norm_sqr(std::span<const double> x) {
    const double* xp = x.data();
    const bool wide = wide_ok();
    return vec_chunk_sum(x.size(), [&](std::size_t lo, std::size_t hi) {
        return detail::chunk_dot(xp + lo, xp + lo, hi - lo, wide);
    });
}

double dot(std::span<const double> x, std::span<const double> y) {
    same_len(x.size(), y.size());
    const double* xp = x.data();
    const double* yp = y.data();
    const bool wide = wide_ok();
    return vec_chunk_sum(x.size(), [&](std::size_t lo, std::size_t hi) {
        return detail::chunk_dot(xp + lo, yp + lo, hi - lo, wide);
    });
}

void copy_from(std::span<double> x, std::span<const double> y) {
    same_len(x.size(), y.size());
    double* xp = x.data();
    const double* yp = y.data();
    vec_chunks(x.size(), [&](std::size_t lo, std::size_t hi) {
        std::copy(yp + lo, yp + hi, xp + lo);
    });
}

void add_assign(std::span<double> x, std::span<const double> y) {
    same_len(x.size(), y.size());
    double* xp = x.data();
    const double* yp = y.data();
    vec_chunks(x.size(), [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) xp[i] = xp[i] + yp[i];
    });
}

void sub_assign(std::span<double> x, std::span<const double> y) {
    same_len(x.size(), y.size());
    double* xp = x.data();
    const double* yp = y.data();
    vec_chunks(x.size(), [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) xp[i] = xp[i] - yp[i];
    });
}

void add_scaled(std::span<double> x, double a, std::span<const double> y) {
    same_len(x.size(), y.size());
    if (a == 0.0) return;
    if (a == 1.0) return add_assign(x, y);
    double* xp = x.data();
    const double* yp = y.data();
    const bool wide = wide_ok();
    vec_chunks(x.size(), [&](std::size_t lo, std::size_t hi) {
        detail::chunk_add_scaled(xp + lo, a, yp + lo, hi - lo, wide);
    });
}

void sub_scaled(std::span<double> x, double a, std::span<const double> y) {
    same_len(x.size(), y.size());
    if (a == 0.0) return;
    if (a == 1.0) return sub_assign(x, y);
    double* xp = x.data();
    const double* yp = y.data();
    const bool wide = wide_ok();
    vec_chunks(x.size(), [&](std::size_t lo, std::size_t hi) {
        detail::chunk_sub_scaled(xp + lo, a, yp + lo, hi - lo, wide);
    });
}

void scale_add(std::span<double> x, double a, std::span<const double> y) {
    same_len(x.size(), y.size());
    if (a == 0.0) return copy_from(x, y);
    if (a == 1.0) return add_assign(x, y);
    double* xp = x.data();
    const double* yp = y.data();
    const bool wide = wide_ok();
    vec_chunks(x.size(), [&](std::size_t lo, std::size_t hi) {
        detail::chunk_scale_add(xp + lo, a, yp + lo, hi - lo, wide);
    });
}

void mul_elems_assign(std::span<double> z, std::span<const double> d) {
    same_len(z.size(), d.size());
    double* zp = z.data();
    const double* dp = d.data();
    vec_chunks(z.size(), [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) zp[i] = zp[i] * dp[i];
    });
}

void mul_elems(std::span<double> z, std::span<const double> d, std::span<const double> r) {
    same_len(z.size(), d.size());
    same_len(z.size(), r.size());
    double* zp = z.data();
    const double* dp = d.data();
    const double* rp = r.data();
    vec_chunks(z.size(), [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) zp[i] = dp[i] * rp[i];
    });
}

// ---- system and solvers ---------------------------------------------------------------------

void SparseSystem::set_matrix(SprMat m) {
    const auto n = static_cast<std::size_t>(m.nrows);
    std::vector<double> b(n, 0.0);
    std::vector<double> x0(n, 0.0);
    mat = std::move(m);
    rhs = std::move(b);
    x = std::move(x0);
    about.clear();
}

}  // namespace kv
