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

// Sum of one run's products: four lanes, lane l taking the products t = l mod 4 of the groups
// of four by a rounded product and a rounded sum, the lanes added ((l0 + l1) + l2) + l3, then
// the remaining products added one by one. The 256-bit copy holds the four lanes in one
// register and so rounds exactly like this one: one worker gives the same bits on every
// processor. The product is bound by memory, so fusing or more lanes would gain nothing.
// With Abs, the magnitudes of the products are summed instead (|a||b| is the magnitude of the
// rounded product, so both copies still agree).
template <bool Abs>
inline double run_dot_portable(const double* a, const double* b, std::uint32_t len) {
    const auto prod = [](double u, double v) { return Abs ? std::abs(u * v) : u * v; };
    double l0 = 0.0, l1 = 0.0, l2 = 0.0, l3 = 0.0;
    std::uint32_t t = 0;
    for (; len - t >= 4; t += 4) {
        l0 = l0 + prod(a[t], b[t]);
        l1 = l1 + prod(a[t + 1], b[t + 1]);
        l2 = l2 + prod(a[t + 2], b[t + 2]);
        l3 = l3 + prod(a[t + 3], b[t + 3]);
    }
    double part = ((l0 + l1) + l2) + l3;
    for (; t < len; ++t) part = part + prod(a[t], b[t]);
    return part;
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

// y[i] for the rows r0 .. r1 - 1: the run dots added in run order from 0.0. Inlined into each
// instruction-set copy below, so that the run dot is inlined into the row loop.
template <double (*RunDot)(const double*, const double*, std::uint32_t)>
[[gnu::always_inline]] inline void rows_with(const SprMat& m, std::size_t r0, std::size_t r1,
                                             const double* x, double* y) {
    const RowRun* runs = m.runs.data();
    const double* v = m.vals.data();
    std::uint32_t s = m.row_begin(r0);
    for (std::size_t i = r0; i < r1; ++i) {
        const std::uint32_t e = m.row_begin(i + 1);
        double sum = 0.0;
        for (std::uint32_t k = s; k < e; ++k) {
            const std::uint32_t off = runs[k].off;
            sum = sum + RunDot(v + off, x + runs[k].col, runs[k + 1].off - off);
        }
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

// Runs rows_fn(r0, r1) over the rows 0 .. m - 1 cut into pieces of about equal work (stored
// entries plus one per row); a small matrix runs as one piece on the calling thread.
template <class F>
void for_row_pieces(const SprMat& mat, std::size_t m, F&& rows_fn) {
    if (m == 0) return;
    auto work_at = [&](std::size_t r) -> std::uint64_t {
        return std::uint64_t{mat.runs[mat.row_begin(r)].off} + r;
    };
    const std::uint64_t total = work_at(m);
    const std::uint64_t t = num_workers();
    if (total < serial_mat_work || t == 1 || m == 1) {
        rows_fn(std::size_t{0}, m);
        return;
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
        if (r0 < r1) rows_fn(r0, r1);
    });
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
}

namespace {

// Largest magnitude among the entries; NaN when one is NaN.
double max_abs(std::span<const double> v) {
    double m = 0.0;
    for (const double e : v) {
        const double a = std::abs(e);
        if (std::isnan(a)) return a;
        m = std::max(m, a);
    }
    return m;
}

bool all_zero(std::span<const double> v) {
    return std::all_of(v.begin(), v.end(), [](double e) { return e == 0.0; });
}

// v = 2^s v, entry by entry: exact unless an entry leaves the normal range.
void scale_by(std::span<double> v, int s) {
    for (double& e : v) e = std::ldexp(e, s);
}

// What ranks the iterates of a solver. cg and pcg minimise the energy
//     J(x) = ½ xᵀA x − bᵀx = −½ xᵀ(b + r),   r = b − A x,
// over their Krylov spaces: J falls at every step, in floating point too, even while the
// residual norm rises far above its start (as it does on strongly graded meshes), so J ranks
// their iterates. cr minimises the residual norm, which ranks its iterates.
enum class Rank { energy, residual };

// What a true residual r of the current x tells: |r|^2, whether r is exactly zero, and for the
// energy ranking J(x) with the width within which two values of J cannot be told apart.
struct Figures {
    double rr = std::numeric_limits<double>::quiet_NaN();
    bool zero = false;
    double j = std::numeric_limits<double>::quiet_NaN();
    double noise = 0.0;
};

// The frame shared by the three solvers: sizes, the scale, the stop threshold, the refresh
// period, the true residual, the best iterate, the floor stop and the polls.
//
// Past convergence the residual cannot fall below a floor set by rounding, and the steps then
// move x by noise. Every true residual the solver computes (the start, each periodic refresh,
// each failing stop check) is therefore ranked against the best iterate seen, which is kept in
// `best_`. The floor shows in any of four ways, all read at periodic refreshes and kept for the
// rest of the call once seen:
//   - the true residual lies within floor_tau of the rounding of b − A x itself, that is of
//     eps sqrt(m) (|A||x| + |b|) with m the mean row length;
//   - the recurrence residual has fallen below half the true one of the same iterate (the steps
//     are no longer measured by it);
//   - cg, pcg: J has risen beyond its rounding above the lowest J seen (past the floor the
//     steps can drive x away, recurrence and truth agreeing);
//   - cr: floor_refreshes refreshes in a row have found no smaller residual (in exact
//     arithmetic every step lowers it).
// A call past the floor ends once floor_refreshes refreshes in a row bring no better iterate,
// and every end of a call past the floor (this one, a breakdown, n iterations, an interrupt)
// leaves the best iterate. Before the floor every end keeps the last iterate: cg is still
// converging, whatever its residual does, and a repeated call goes on from there. (cr, ranked by
// the residual it minimises, always leaves its best.)
class Frame {
public:
    Frame(SparseSystem& sys, double tol, const SolvePoll& poll, Rank rank)
        : n(sys.rhs.size()), sys_(sys), poll_(poll), rank_(rank), tol_(std::abs(tol)) {
        if (sys.x.size() != n || sys.mat.nrows != n || sys.mat.ncols != n) wrong_length();
        // Round half away from zero; 0 only for n = 0, where no iteration runs.
        period = static_cast<std::uint64_t>(std::llround(std::sqrt(static_cast<double>(n))));
        b = sys.rhs;
        thr = tol_ * tol_;
        iter_work_ = sys.mat.vals.size() + 10 * std::uint64_t{n};
    }

    // A scaled x goes back to its own scale on every way out of the call.
    ~Frame() {
        if (scale_ != 0) scale_by(sys_.x, -scale_);
    }
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;

    const std::size_t n;
    std::uint64_t period = 0;
    double thr = 0.0;           // tol^2, at the working scale
    std::span<const double> b;  // the right-hand side, at the working scale

    // r = b - A x, with s as the scratch list for A x.
    void true_residual(std::span<double> r, std::span<double> s) const {
        sys_.mat.mul_vec(sys_.x, s);
        copy_from(r, b);
        sub_assign(r, s);
    }

    // The start: r = b - A x (scratch s) at the working scale, x kept as the best iterate so far.
    // Returns |r|^2.
    double start(std::span<double> r, std::span<double> s) {
        true_residual(r, s);
        choose_scale(r, s);
        bb_ = norm_sqr(b);
        const double rr = norm_sqr(r);
        const Figures f = figures(rr, r);
        if (!std::isnan(f.rr)) keep(f);
        improved_ = false;  // the start is no improvement a periodic refresh should count
        return rr;
    }

    // Whether the true residual r, |r|^2 = rr, meets the tolerance. An exactly zero residual
    // always does; a squared norm that underflowed to zero does not.
    bool met(double rr, std::span<const double> r) const { return rr < thr || (rr == 0.0 && all_zero(r)); }
    bool met(const Figures& f) const { return f.rr < thr || f.zero; }

    // The report of a call that met its tolerance at a stop check.
    SolveReport converged(std::uint64_t iterations, double rr) const {
        return SolveReport{iterations, std::ldexp(std::sqrt(rr), -scale_), true};
    }

    // A failing stop check found the true residual r, |r|^2 = rr.
    void failed_check(double rr, std::span<const double> r) { seen(figures(rr, r)); }

    // A periodic refresh found the true residual r, |r|^2 = rr, where the recurrence had
    // |r|^2 = rec; s is scratch. True when the call is past the floor and should end.
    bool refresh(double rr, std::span<const double> r, double rec, std::span<double> s) {
        seen(figures(rr, r));
        parted_ = parted_ || rec < 0.5 * rr;  // false for NaN
        if (!floored_) {
            sys_.mat.mul_abs_vec(sys_.x, s);
            const double m = static_cast<double>(sys_.mat.vals.size()) / static_cast<double>(n);
            floored_ = rr <= floor_tau * floor_tau * eps * eps * m * (norm_sqr(s) + bb_);
        }
        stale_ = improved_ ? 0 : stale_ + 1;
        improved_ = false;
        return stale_ >= SparseSystem::floor_refreshes && past_floor();
    }

    // Counts one iteration's work and polls once enough has been done since the last poll; the
    // poll reads a flag unless a signal is pending. When it throws, the call ends as any other
    // unconverged end (r and s as scratch) and the exception passes on.
    void tick(std::span<double> r, std::span<double> s) {
        work_ += iter_work_;
        if (work_ < poll_work || !poll_) return;
        work_ = 0;
        try {
            poll_();
        } catch (...) {
            true_residual(r, s);
            leave(figures(norm_sqr(r), r));
            throw;
        }
    }

    // The report of a call that ends without meeting its tolerance at a stop check (floor stop,
    // breakdown, n iterations). The true residual of x is recomputed into r (scratch s) unless
    // r already holds it, |r|^2 = rr.
    SolveReport end(std::uint64_t iterations, std::span<double> r, std::span<double> s) {
        true_residual(r, s);
        return end(iterations, norm_sqr(r), r);
    }
    SolveReport end(std::uint64_t iterations, double rr, std::span<const double> r) {
        const Figures f = leave(figures(rr, r));
        return SolveReport{iterations, std::ldexp(std::sqrt(f.rr), -scale_), met(f)};
    }

private:
    // Loads beyond 2^±300 would under- or overflow the squared norms the solvers work with
    // (|r|^2 of a residual near 1e-165 is 0, near 1e155 infinite). Such a call works on 2^s b
    // and 2^s x instead, s chosen so that the largest entry of b or r lies in [1, 2). Scaling
    // by a power of two is exact and every step of the solvers is linear in b and x, so the
    // iterates are 2^s times those of the unscaled call, without its under- or overflow. Calls
    // within the range are not scaled and keep their bits.
    void choose_scale(std::span<double> r, std::span<double> s) {
        const double m = std::max(max_abs(sys_.rhs), max_abs(r));
        if (!(m > 0.0) || !std::isfinite(m) || (m >= 0x1p-300 && m <= 0x1p300)) return;
        const int sc = -std::ilogb(m);
        const double mx = max_abs(sys_.x);
        // An x far out of proportion to b and r stays as it is.
        if (!std::isfinite(mx) || (mx > 0.0 && std::ilogb(mx) + sc > 1000)) return;
        scale_ = sc;
        scaled_b_.assign(sys_.rhs.begin(), sys_.rhs.end());
        scale_by(scaled_b_, scale_);
        b = scaled_b_;
        scale_by(sys_.x, scale_);
        true_residual(r, s);
        const double t = std::ldexp(tol_, scale_);
        thr = t * t;
    }

    // J = −½ (x·b + x·r) is exact to a few eps sqrt(n) |x| (|b| + |r|): the rounding of its two
    // dot products and of r. Measured at the floor, values of J for iterates that differ only by
    // noise spread over up to 15 times eps |x| (|b| + |r|) at n from 3e3 to 5e4; the width
    // 4 sqrt(n) times that leaves a margin of 5 to 60.
    Figures figures(double rr, std::span<const double> r) const {
        Figures f;
        f.rr = rr;
        f.zero = rr == 0.0 && all_zero(r);
        if (rank_ == Rank::energy) {
            const double xb = dot(sys_.x, b), xr = dot(sys_.x, r);
            f.j = -0.5 * (xb + xr);
            f.noise = 4.0 * std::sqrt(static_cast<double>(n)) * eps * std::sqrt(norm_sqr(sys_.x)) *
                      (std::sqrt(bb_) + std::sqrt(rr));
        }
        return f;
    }

    // Whether a ranks strictly above c. Energies within their rounding of each other count as
    // equal; the residual then decides, which still tells floor iterates apart.
    bool above(const Figures& a, const Figures& c) const {
        if (rank_ == Rank::residual) return a.rr < c.rr;
        const double d = std::max(a.noise, c.noise);
        if (a.j < c.j - d) return true;
        if (!(a.j <= c.j + d)) return false;
        return a.rr < c.rr;
    }

    void keep(const Figures& f) {
        copy_from(best_, sys_.x);
        best_f_ = f;
        have_best_ = true;
        improved_ = true;
    }

    void seen(const Figures& f) {
        if (rank_ == Rank::energy) {
            // A NaN energy counts as risen.
            if (have_min_ && !(f.j <= min_f_.j + std::max(f.noise, min_f_.noise))) risen_ = true;
            if (!std::isnan(f.j) && (!have_min_ || f.j < min_f_.j)) {
                min_f_ = f;
                have_min_ = true;
            }
        }
        if (have_best_ ? above(f, best_f_) : !std::isnan(f.rr)) keep(f);
    }

    // cr counts as past the floor throughout: a larger residual is a worse iterate by its own
    // measure, and refreshes that find no smaller one are themselves the sign of the floor.
    bool past_floor() const { return rank_ == Rank::residual || floored_ || parted_ || risen_; }

    // An unconverged end with x of figures f: past the floor a worse x gives way to the best
    // iterate. Returns the figures of the x left.
    Figures leave(const Figures& f) {
        if (have_best_ && past_floor() && above(best_f_, f)) {
            copy_from(sys_.x, best_);
            return best_f_;
        }
        return f;
    }

    static constexpr double eps = std::numeric_limits<double>::epsilon();
    // Measured at the floor, the true residuals of cg and pcg lie between 0.1 and 8 times
    // eps sqrt(m) (|A||x| + |b|) (powers 2 to 10, the highest at power 10), those of cr up to
    // 10 (where its own stagnation sign shows the floor). Above 8, pcg at power 10 still makes
    // progress from call to call.
    static constexpr double floor_tau = 8.0;
    // Matrix and vector entries touched between two polls: a few milliseconds of work.
    static constexpr std::uint64_t poll_work = std::uint64_t{1} << 22;

    SparseSystem& sys_;
    const SolvePoll& poll_;
    const Rank rank_;
    const double tol_;
    int scale_ = 0;                 // the call works on 2^scale_ b and 2^scale_ x
    std::vector<double> scaled_b_;  // 2^scale_ b, when scale_ is not 0
    double bb_ = 0.0;               // |b|^2 at the working scale, from the start
    std::uint64_t iter_work_ = 0;
    std::uint64_t work_ = 0;
    std::vector<double> best_ = std::vector<double>(n, 0.0);  // the iterate of best_f_
    Figures best_f_;
    bool have_best_ = false;
    Figures min_f_;  // the figures of the lowest energy seen
    bool have_min_ = false;
    bool improved_ = false;             // a better iterate since the last periodic refresh
    std::uint32_t stale_ = 0;           // refreshes in a row without a better iterate
    bool floored_ = false;              // the residual came within floor_tau of its rounding
    bool parted_ = false;               // the recurrence residual parted from the true one
    bool risen_ = false;                // J rose beyond its rounding above the lowest J
};

}  // namespace

SolveReport SparseSystem::cg(double tol, const SolvePoll& poll) {
    Frame f(*this, tol, poll, Rank::energy);
    const std::size_t n = f.n;
    if (n == 0) return SolveReport{};
    std::vector<double> r(n, 0.0), p(n, 0.0), q(n, 0.0);
    double rho = f.start(r, q);
    copy_from(p, r);
    for (std::uint64_t i = 0; i < n; ++i) {
        f.tick(r, q);
        if (rho < f.thr) {
            f.true_residual(r, q);
            const double rr = norm_sqr(r);
            if (f.met(rr, r)) return f.converged(i, rr);
            f.failed_check(rr, r);
        }
        mat.mul_vec(p, q);
        const double alpha = rho / dot(p, q);
        if (!std::isfinite(alpha)) return f.end(i, r, q);  // x stays the last finite iterate
        add_scaled(x, alpha, p);
        sub_scaled(r, alpha, q);
        const bool refresh = i % f.period == 0;
        double rec = 0.0;
        if (refresh) {
            rec = norm_sqr(r);
            f.true_residual(r, q);
        }
        const double rho_next = norm_sqr(r);
        if (refresh && f.refresh(rho_next, r, rec, q)) return f.end(i + 1, rho_next, r);
        const double beta = rho_next / rho;
        if (!std::isfinite(beta)) return f.end(i + 1, r, q);
        scale_add(p, beta, r);
        rho = rho_next;
    }
    return f.end(n, r, q);
}

SolveReport SparseSystem::pcg(double tol, const SolvePoll& poll) {
    Frame f(*this, tol, poll, Rank::energy);
    const std::size_t n = f.n;
    if (n == 0) return SolveReport{};
    std::vector<double> r(n, 0.0), p(n, 0.0), q(n, 0.0), d(n, 0.0);
    f.start(r, q);
    mat.inv_diag(d);
    copy_from(p, r);  // the first z, which then serves as the search direction itself
    mul_elems_assign(p, d);
    double rho = dot(r, p);
    for (std::uint64_t i = 0; i < n; ++i) {
        f.tick(r, q);
        if (rho < f.thr) {
            f.true_residual(r, q);
            const double rr = norm_sqr(r);
            if (f.met(rr, r)) return f.converged(i, rr);
            f.failed_check(rr, r);
        }
        mat.mul_vec(p, q);
        const double alpha = rho / dot(p, q);
        if (!std::isfinite(alpha)) return f.end(i, r, q);
        add_scaled(x, alpha, p);
        sub_scaled(r, alpha, q);
        if (i % f.period == 0) {
            const double rec = norm_sqr(r);
            f.true_residual(r, q);
            const double rr = norm_sqr(r);
            if (f.refresh(rr, r, rec, q)) return f.end(i + 1, rr, r);
        }
        mul_elems(q, d, r);  // z, in q's list
        const double rho_next = dot(r, q);
        const double beta = rho_next / rho;
        if (!std::isfinite(beta)) return f.end(i + 1, r, q);
        scale_add(p, beta, q);
        rho = rho_next;
    }
    return f.end(n, r, q);
}

SolveReport SparseSystem::cr(double tol, const SolvePoll& poll) {
    Frame f(*this, tol, poll, Rank::residual);
    const std::size_t n = f.n;
    if (n == 0) return SolveReport{};
    std::vector<double> r(n, 0.0), p(n, 0.0), ar(n, 0.0), ap(n, 0.0);
    f.start(r, ar);
    copy_from(p, r);
    mat.mul_vec(r, ar);
    copy_from(ap, ar);
    for (std::uint64_t i = 0; i < n; ++i) {
        f.tick(r, ar);
        const double rho = dot(r, ar);
        if (norm_sqr(r) < f.thr) {
            f.true_residual(r, ar);
            const double rr = norm_sqr(r);
            if (f.met(rr, r)) return f.converged(i, rr);
            f.failed_check(rr, r);
        }
        const double alpha = rho / norm_sqr(ap);
        if (!std::isfinite(alpha)) return f.end(i, r, ar);
        add_scaled(x, alpha, p);
        sub_scaled(r, alpha, ap);
        if (i % f.period == 0) {
            const double rec = norm_sqr(r);
            f.true_residual(r, ar);
            const double rr = norm_sqr(r);
            if (f.refresh(rr, r, rec, ar)) return f.end(i + 1, rr, r);
        }
        mat.mul_vec(r, ar);
        const double rho_next = dot(r, ar);
        const double beta = (1.0 / rho) * rho_next;
        if (!std::isfinite(beta)) return f.end(i + 1, r, ar);
        scale_add(p, beta, r);
        scale_add(ap, beta, ar);
    }
    return f.end(n, r, ar);
}

}  // namespace kv
