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
inline double run_dot_portable(const double* a, const double* b, std::uint32_t len) {
    double l0 = 0.0, l1 = 0.0, l2 = 0.0, l3 = 0.0;
    std::uint32_t t = 0;
    for (; len - t >= 4; t += 4) {
        l0 = l0 + a[t] * b[t];
        l1 = l1 + a[t + 1] * b[t + 1];
        l2 = l2 + a[t + 2] * b[t + 2];
        l3 = l3 + a[t + 3] * b[t + 3];
    }
    double part = ((l0 + l1) + l2) + l3;
    for (; t < len; ++t) part = part + a[t] * b[t];
    return part;
}

__attribute__((target("avx2,fma"))) inline double run_dot_wide(const double* a, const double* b,
                                                                std::uint32_t len) {
    __m256d acc = _mm256_setzero_pd();
    std::uint32_t t = 0;
    for (; len - t >= 4; t += 4) {
        acc = _mm256_add_pd(acc, _mm256_mul_pd(_mm256_loadu_pd(a + t), _mm256_loadu_pd(b + t)));
    }
    alignas(32) double l[4];
    _mm256_store_pd(l, acc);
    double part = ((l[0] + l[1]) + l[2]) + l[3];
    for (; t < len; ++t) part = part + a[t] * b[t];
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

void rows_portable(const SprMat& m, std::size_t r0, std::size_t r1, const double* x, double* y) {
    rows_with<run_dot_portable>(m, r0, r1, x, y);
}

__attribute__((target("avx2,fma"))) void rows_wide(const SprMat& m, std::size_t r0, std::size_t r1,
                                                   const double* x, double* y) {
    rows_with<run_dot_wide>(m, r0, r1, x, y);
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

void SprMat::mul_vec(std::span<const double> x, std::span<double> y) const {
    const std::size_t m = y.size();
    if (m > nrows || row_start.size() < m + 1 || x.size() < ncols) wrong_length();
    const double* xp = x.data();
    double* yp = y.data();
    if (wide_ok()) {
        for_row_pieces(*this, m, [&](std::size_t r0, std::size_t r1) {
            rows_wide(*this, r0, r1, xp, yp);
        });
    } else {
        for_row_pieces(*this, m, [&](std::size_t r0, std::size_t r1) {
            rows_portable(*this, r0, r1, xp, yp);
        });
    }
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
    return wide ? run_dot_wide(a, b, len) : run_dot_portable(a, b, len);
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

// The frame shared by the three solvers: sizes, the stop threshold, the refresh period, the
// true residual, and the best iterate. Past convergence the recurrence residual keeps
// shrinking while the true one has reached the floor that rounding allows, and the steps then
// move x by noise; so every true residual the solver computes is compared with the best one
// seen, whose iterate is kept in `best`, and the call ends once the periodic refreshes stop
// finding a better one while the recurrence has parted from the truth.
//
// Whether the floor has been passed is read at each periodic refresh, in two ways. The
// recurrence residual, updated as in any other step, is set against the true one of the same
// iterate: while the solver converges the two agree up to rounding, and a recurrence below half
// the truth means the steps are no longer measured by it (where x then stops moving, the two
// agree again, so this sign is kept for the rest of the call). Past the floor the steps can
// also drive the residual up, recurrence and truth together: a true residual 100 times the
// best one is taken for that. Before the floor the best residual is no guide: the residual of
// cg rises and falls on its way down while the error keeps falling, so going back to the
// best-residual iterate there would throw away the progress a repeated call builds on.
struct Frame {
    SparseSystem& sys;
    const SolvePoll& poll;
    std::size_t n;
    double thr;
    std::uint64_t period;
    std::vector<double> best;  // the iterate of best_rr
    double best_rr = std::numeric_limits<double>::quiet_NaN();  // NaN: no iterate kept yet
    bool improved = false;      // best_rr fell since the last periodic refresh
    std::uint32_t stale = 0;    // periodic refreshes in a row without a new best
    bool parted = false;        // some refresh of this call found the recurrence parted

    // Squared true residual over the best one beyond which the iteration is taken to diverge.
    static constexpr double diverged = 1e4;

    Frame(SparseSystem& s, double tol, const SolvePoll& p)
        : sys(s), poll(p), n(s.rhs.size()), thr(tol * tol), period(0) {
        if (s.x.size() != n || s.mat.nrows != n || s.mat.ncols != n) wrong_length();
        // Round half away from zero; 0 only for n = 0, where no iteration runs.
        period = static_cast<std::uint64_t>(std::llround(std::sqrt(static_cast<double>(n))));
        best.assign(n, 0.0);
    }

    // r = b - A x, with s as the scratch list for A x.
    void true_residual(std::vector<double>& r, std::vector<double>& s) const {
        sys.mat.mul_vec(sys.x, s);
        copy_from(r, sys.rhs);
        sub_assign(r, s);
    }

    bool met(double rr) const { return rr < thr || rr == 0.0; }

    // x is worse than the kept iterate: a larger or NaN squared residual rr.
    bool worse(double rr) const { return !std::isnan(best_rr) && !(rr <= best_rr); }

    // rr = |b - A x|^2 of the start x: kept as the best so far (unless NaN), then polls. The
    // start is no improvement that a periodic refresh should count.
    void start(double rr) {
        seen(rr);
        improved = false;
    }

    // rr = |b - A x|^2 of an x after the start, which does not end the call: keeps x when it
    // is the best so far, then polls.
    void seen(double rr) {
        if (!std::isnan(rr) && !(rr >= best_rr)) {
            copy_from(best, sys.x);
            best_rr = rr;
            improved = true;
        }
        answer(rr);
    }

    // Polls, the current x having squared residual rr; when the poll throws, x falls back to
    // the best iterate and the exception passes on.
    void answer(double rr) {
        if (!poll) return;
        try {
            poll();
        } catch (...) {
            if (worse(rr)) copy_from(sys.x, best);
            throw;
        }
    }

    // seen(rr) for a periodic refresh, whose recurrence residual had the squared norm rec;
    // true when the call has reached the rounding floor.
    bool floor_at(double rr, double rec) {
        seen(rr);
        parted = parted || rec < 0.5 * rr;  // false for NaN
        stale = improved ? 0 : stale + 1;
        improved = false;
        return stale >= SparseSystem::floor_refreshes && past_floor(rr);
    }

    // Whether the call has passed the rounding floor, x having squared residual rr (see the
    // top of Frame). A NaN residual counts as diverged once a best one is kept.
    bool past_floor(double rr) const {
        return parted || (!std::isnan(best_rr) && !(rr <= diverged * best_rr));
    }

    // The report of a call that ends other than by a confirmed stop check, x having squared
    // residual rr: a final x that misses the tolerance and is worse than the kept one is
    // replaced by it, if `may_restore`.
    SolveReport end(std::uint64_t iterations, double rr, bool may_restore = true) {
        if (may_restore && !met(rr) && worse(rr)) {
            copy_from(sys.x, best);
            rr = best_rr;
        }
        return SolveReport{iterations, std::sqrt(rr), met(rr)};
    }

    // end() at a breakdown, after computing the true residual of the final x.
    SolveReport finish(std::uint64_t iterations, std::vector<double>& r, std::vector<double>& s) {
        true_residual(r, s);
        return end(iterations, norm_sqr(r));
    }

    // end() after all n iterations. A call that never passed the floor keeps its last
    // iterate, on which a repeated call goes on converging (see the top of Frame).
    SolveReport finish_all(std::vector<double>& r, std::vector<double>& s) {
        true_residual(r, s);
        const double rr = norm_sqr(r);
        return end(n, rr, past_floor(rr));
    }
};

}  // namespace

SolveReport SparseSystem::cg(double tol, const SolvePoll& poll) {
    Frame f(*this, tol, poll);
    const std::size_t n = f.n;
    if (n == 0) return SolveReport{};
    std::vector<double> r(n, 0.0), p(n, 0.0), q(n, 0.0);
    f.true_residual(r, q);
    copy_from(p, r);
    double rho = norm_sqr(r);
    f.start(rho);
    for (std::uint64_t i = 0; i < n; ++i) {
        if (rho < f.thr) {
            f.true_residual(r, q);
            const double rr = norm_sqr(r);
            if (f.met(rr)) return SolveReport{i, std::sqrt(rr), true};
            f.seen(rr);
        }
        mat.mul_vec(p, q);
        const double alpha = rho / dot(p, q);
        if (!std::isfinite(alpha)) return f.finish(i, r, q);  // x stays the last finite iterate
        add_scaled(x, alpha, p);
        sub_scaled(r, alpha, q);
        const bool refresh = i % f.period == 0;
        double rec = 0.0;
        if (refresh) {
            rec = norm_sqr(r);
            f.true_residual(r, q);
        }
        const double rho_next = norm_sqr(r);
        if (refresh && f.floor_at(rho_next, rec)) return f.end(i + 1, rho_next);
        const double beta = rho_next / rho;
        if (!std::isfinite(beta)) return f.finish(i + 1, r, q);
        scale_add(p, beta, r);
        rho = rho_next;
    }
    return f.finish_all(r, q);
}

SolveReport SparseSystem::pcg(double tol, const SolvePoll& poll) {
    Frame f(*this, tol, poll);
    const std::size_t n = f.n;
    if (n == 0) return SolveReport{};
    std::vector<double> r(n, 0.0), p(n, 0.0), q(n, 0.0), d(n, 0.0);
    f.true_residual(r, q);
    f.start(norm_sqr(r));
    mat.inv_diag(d);
    copy_from(p, r);  // the first z, which then serves as the search direction itself
    mul_elems_assign(p, d);
    double rho = dot(r, p);
    for (std::uint64_t i = 0; i < n; ++i) {
        if (rho < f.thr) {
            f.true_residual(r, q);
            const double rr = norm_sqr(r);
            if (f.met(rr)) return SolveReport{i, std::sqrt(rr), true};
            f.seen(rr);
        }
        mat.mul_vec(p, q);
        const double alpha = rho / dot(p, q);
        if (!std::isfinite(alpha)) return f.finish(i, r, q);
        add_scaled(x, alpha, p);
        sub_scaled(r, alpha, q);
        if (i % f.period == 0) {
            const double rec = norm_sqr(r);
            f.true_residual(r, q);
            const double rr = norm_sqr(r);
            if (f.floor_at(rr, rec)) return f.end(i + 1, rr);
        }
        mul_elems(q, d, r);  // z, in q's list
        const double rho_next = dot(r, q);
        const double beta = rho_next / rho;
        if (!std::isfinite(beta)) return f.finish(i + 1, r, q);
        scale_add(p, beta, q);
        rho = rho_next;
    }
    return f.finish_all(r, q);
}

SolveReport SparseSystem::cr(double tol, const SolvePoll& poll) {
    Frame f(*this, tol, poll);
    const std::size_t n = f.n;
    if (n == 0) return SolveReport{};
    std::vector<double> r(n, 0.0), p(n, 0.0), ar(n, 0.0), ap(n, 0.0);
    f.true_residual(r, ar);
    f.start(norm_sqr(r));
    copy_from(p, r);
    mat.mul_vec(r, ar);
    copy_from(ap, ar);
    for (std::uint64_t i = 0; i < n; ++i) {
        const double rho = dot(r, ar);
        if (norm_sqr(r) < f.thr) {
            f.true_residual(r, ar);
            const double rr = norm_sqr(r);
            if (f.met(rr)) return SolveReport{i, std::sqrt(rr), true};
            f.seen(rr);
        }
        const double alpha = rho / norm_sqr(ap);
        if (!std::isfinite(alpha)) return f.finish(i, r, ar);
        add_scaled(x, alpha, p);
        sub_scaled(r, alpha, ap);
        if (i % f.period == 0) {
            const double rec = norm_sqr(r);
            f.true_residual(r, ar);
            const double rr = norm_sqr(r);
            if (f.floor_at(rr, rec)) return f.end(i + 1, rr);
        }
        mat.mul_vec(r, ar);
        const double rho_next = dot(r, ar);
        const double beta = (1.0 / rho) * rho_next;
        if (!std::isfinite(beta)) return f.finish(i + 1, r, ar);
        scale_add(p, beta, r);
        scale_add(ap, beta, ar);
    }
    return f.finish_all(r, ar);
}

}  // namespace kv
