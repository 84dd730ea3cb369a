// The solvers cg, pcg and cr: agreement with a dense solve, the bits of converging calls, the
// breakdown guard, the iterate a call leaves, the rounding floor and the load scale.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <array>
#include <atomic>
#include <new>
#include <numbers>
#include <random>
#include <set>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "api/assemble.hpp"
#include "api/errnorm.hpp"
#include "api/nexus.hpp"
#include "lacc/arena.hpp"
#include "lacc/krylov.hpp"
#include "lacc/spr.hpp"
#include "spr_systems.hpp"
#include "test_util.hpp"

using namespace systems;

// Every allocation of the test binary is counted while `counting` is set (on any thread), so
// that a test can tell what a call allocates and when.
namespace {
std::atomic<bool> counting{false};
std::atomic<std::uint64_t> allocations{0}, allocated_bytes{0};
}  // namespace

[[gnu::noinline]] void* operator new(std::size_t n) {
    if (counting.load(std::memory_order_relaxed)) {
        allocations.fetch_add(1, std::memory_order_relaxed);
        allocated_bytes.fetch_add(n, std::memory_order_relaxed);
    }
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
// None inlined, so that the compiler does not pair a new-expression with free.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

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

// FNV-1a over the bytes of a vector: one changed bit of any entry changes it.
std::uint64_t bits_hash(const std::vector<double>& v) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    const auto* p = reinterpret_cast<const unsigned char*>(v.data());
    for (std::size_t k = 0; k < v.size() * sizeof(double); ++k) h = (h ^ p[k]) * 0x100000001b3ULL;
    return h;
}

// b - A x, as the test forms it.
std::vector<double> residual_of(const kv::SparseSystem& sys) {
    std::vector<double> ax(sys.rhs.size()), r(sys.rhs);
    sys.mat.mul_vec(sys.x, ax);
    kv::sub_assign(r, ax);
    return r;
}

// A diagonal system with right-hand side b and start x.
kv::SparseSystem diagonal_system(const std::vector<double>& diag, const std::vector<double>& b,
                                 const std::vector<double>& x) {
    Rows rows(diag.size());
    for (std::size_t i = 0; i < diag.size(); ++i) rows[i] = {static_cast<std::int32_t>(i)};
    kv::SparseSystem sys;
    sys.set_matrix(matrix(rows));
    for (std::size_t i = 0; i < diag.size(); ++i) at(sys.mat, i, static_cast<std::uint32_t>(i)) = diag[i];
    sys.rhs = b;
    sys.x = x;
    return sys;
}

// |v|, formed at the scale of its largest entry so that it overflows only beyond the largest double.
double norm_of(const std::vector<double>& v) {
    double top = 0.0;
    for (const double e : v) top = std::max(top, std::abs(e));
    if (top == 0.0 || !std::isfinite(top)) return top;
    double sum = 0.0;
    for (const double e : v) sum += (e / top) * (e / top);
    return top * std::sqrt(sum);
}

enum class Solver { cg, cr, pcg };

kv::SolveReport run_solver(kv::SparseSystem& sys, Solver which, double tol, const kv::SolvePoll& poll = {}) {
    switch (which) {
        case Solver::cg: return kv::cg(sys, tol, poll);
        case Solver::cr: return kv::cr(sys, tol, poll);
        case Solver::pcg: break;
    }
    return kv::pcg(sys, tol, poll);
}

}  // namespace

TEST(Krylov, SolversAgreeWithDenseSolve) {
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
        const auto ref = testutil::gauss_solve(dense(f.mat), b);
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
    kv::cg(sys, 1e-12);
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

TEST(KrylovProcess, ConvergedSolvesKeepTheirBitsOnEveryInstructionSet) {
    with_workers("1", converged_solves_keep_their_bits);
    with_workers("1", [] {
        setenv("KESTROVAN_BASELINE_ISA", "1", 1);
        if (kv::detail::wide_kernels()) return std::string("the switch did not select the baseline kernels");
        return converged_solves_keep_their_bits();
    });
}

TEST(Krylov, PcgEndsAtTheFirstRefreshWhoseTrueResidualMeetsTol) {
    // With A scaled by 2^-60 the preconditioned r.z is 2^60 times r.r / diag, so pcg's own stop
    // test lags far behind |r|: the call must still end at the refresh (every 20th iteration from
    // the first, n = 400) whose true residual meets tol. cg and cr test r.r, which a refresh sets
    // to the true residual, so their next stop check ends there anyway.
    kv::SprMat m = banded(400, 3);
    for (double& v : m.vals) v = std::ldexp(v, -60);
    for (double tol : {1e-4, 1e-6, 1e-8}) {
        kv::SparseSystem sys = test_system(m);
        const kv::SolveReport rep = kv::pcg(sys, tol);
        EXPECT_TRUE(rep.converged) << tol;
        EXPECT_LT(rep.residual, tol) << tol;
        EXPECT_EQ(rep.iterations % 20, 1u) << tol << ": " << rep.iterations << " iterations";
    }
}

TEST(Krylov, SolverBreakdownKeepsFiniteIterate) {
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
    const auto rep = kv::pcg(sys, 1e-8);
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

// The three algorithms step for step with the same kernels, run for at most `iterations`
// iterations from the current x, with the stop check when tol is given and no other rule: what
// a call that ends short of the rounding floor, or meets its tol, must leave, bit for bit.
// Returns the iterations run, or iterations + 1 when a stop check never met tol; `smallest`, when
// given, becomes the smallest norm of the true residuals it computed (at the start, its refreshes
// and its checks).
std::uint64_t plain_solve(kv::SparseSystem& sys, Solver w, std::uint64_t iterations, double tol = -1.0,
                          double* smallest = nullptr) {
    const std::size_t n = sys.rhs.size();
    const auto period = static_cast<std::uint64_t>(std::llround(std::sqrt(static_cast<double>(n))));
    const double thr = tol * tol;
    std::vector<double> r(n), p(n), q(n), d(n), ap(n);
    if (smallest != nullptr) *smallest = std::numeric_limits<double>::infinity();
    auto residual = [&] {
        sys.mat.mul_vec(sys.x, q);
        kv::copy_from(r, sys.rhs);
        kv::sub_assign(r, q);
        if (smallest != nullptr) *smallest = std::min(*smallest, std::sqrt(kv::norm_sqr(r)));
    };
    auto met = [&](double test) {  // the stop check: the true residual of a test below tol^2
        if (!(tol >= 0.0 && test < thr)) return false;
        residual();
        return kv::norm_sqr(r) < thr;
    };
    residual();
    if (w == Solver::cr) {  // q holds A r
        kv::copy_from(p, r);
        sys.mat.mul_vec(r, q);
        kv::copy_from(ap, q);
        for (std::uint64_t i = 0; i < iterations; ++i) {
            const double rho = kv::dot(r, q);
            if (met(kv::norm_sqr(r))) return i;
            const double alpha = rho / kv::norm_sqr(ap);
            kv::add_scaled(sys.x, alpha, p);
            if (i % period != 0) kv::sub_scaled(r, alpha, ap); else residual();
            sys.mat.mul_vec(r, q);
            const double beta = (1.0 / rho) * kv::dot(r, q);
            kv::scale_add(p, beta, r);
            kv::scale_add(ap, beta, q);
        }
        return iterations + 1;
    }
    const bool jacobi = w == Solver::pcg;
    kv::copy_from(p, r);
    if (jacobi) {
        sys.mat.inv_diag(d);
        kv::mul_elems_assign(p, d);
    }
    double rho = jacobi ? kv::dot(r, p) : kv::norm_sqr(r);
    for (std::uint64_t i = 0; i < iterations; ++i) {
        if (met(rho)) return i;
        sys.mat.mul_vec(p, q);
        const double alpha = rho / kv::dot(p, q);
        kv::add_scaled(sys.x, alpha, p);
        if (i % period != 0) kv::sub_scaled(r, alpha, q); else residual();
        if (jacobi) kv::mul_elems(q, d, r);
        const double rho_next = jacobi ? kv::dot(r, q) : kv::norm_sqr(r);
        kv::scale_add(p, rho_next / rho, jacobi ? q : r);
        rho = rho_next;
    }
    return iterations + 1;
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
//               (period 63) the early end comes long before n / 2 iterations, and x is a floor
//               iterate (past its floor cg drives the residual up by orders of magnitude).
//   all n:      with n = 400 (period 20) the early end would need more refreshes than a call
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
                if (c.end == End::floor ? !(rep.iterations < n / 2) : rep.iterations != n) err += what + std::to_string(rep.iterations) + " iterations; ";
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

TEST(KrylovProcess, SolvesEndAsThePlainAlgorithmOrOnTheFloor) {
    with_workers("1", solves_end_as_the_plain_algorithm_or_on_the_floor);
}

// Calls that start on the floor (from the iterate a first call with tol 0 left) end long before
// n iterations, whether tol is 0 or below the floor, each leaving a residual within 2.5 times the
// smallest true residual the plain algorithm computes in as many iterations from the same start
// (a store that ranked by the norm-wise rounding eps |w| alone left 3.4 to 8.3 times that), and
// at most twice its start's (a tie within rounding goes to the last iterate); the report tells
// whether x moved. The band system of 4000 rows (period 63) reaches its floor within a refresh
// period.
std::string from_the_floor_a_call_ends_early_and_keeps_its_best() {
    std::string err;
    for (Solver w : {Solver::cg, Solver::cr, Solver::pcg}) {
        kv::SparseSystem sys = test_system(banded(4000, 3));
        double residual = std::numeric_limits<double>::infinity();
        for (int call = 0; call <= 4; ++call) {
            const double tol = call % 2 == 0 ? 0.0 : 1e-300;
            const std::vector<double> start = sys.x;
            kv::SparseSystem plain = sys;
            const kv::SolveReport rep = run_solver(sys, w, tol);
            double smallest = 0.0;
            plain_solve(plain, w, rep.iterations, -1.0, &smallest);
            if ((call > 0 && !(rep.iterations < 2000)) || rep.converged || rep.unchanged != (sys.x == start) ||
                !(rep.residual <= 2.0 * residual) || !(rep.residual <= 2.5 * smallest)) {
                err += "solver " + std::to_string(int(w)) + " call " + std::to_string(call) + ": " +
                       std::to_string(rep.iterations) + " iterations, unchanged " + std::to_string(rep.unchanged) +
                       ", x " + (sys.x == start ? "kept" : "moved") + ", residual " + std::to_string(rep.residual / residual) +
                       " of the start's, " + std::to_string(rep.residual / smallest) + " of the plain algorithm's smallest; ";
            }
            residual = rep.residual;
        }
    }
    return err;
}

TEST(KrylovProcess, FromTheFloorACallEndsEarlyAndKeepsItsBest) {
    with_workers("1", from_the_floor_a_call_ends_early_and_keeps_its_best);
}

// Loads of any scale: with b scaled by 2^e, each solver gives 2^e times the unscaled x, bit for
// bit, after as many iterations, and reports the residual scaled alike. Without its scaling a
// call would square residuals near 2^-600 to zero (and report convergence of x = 0) or those
// near 2^600 to infinity, and those near 2^-490 into the subnormals, where they lose digits.
std::string any_load_scale_gives_the_scaled_solution() {
    std::string err;
    for (Solver w : {Solver::cg, Solver::cr, Solver::pcg}) {
        for (double tol : {1e-9, 0.0}) {
            kv::SparseSystem ref = test_system(banded(1000, 3));
            const kv::SolveReport base = run_solver(ref, w, tol);
            for (int e : {-490, 490, -600, 600, -1000, 1000}) {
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

TEST(KrylovProcess, AnyLoadScaleGivesTheScaledSolution) {
    with_workers("1", any_load_scale_gives_the_scaled_solution);
}

// A call that goes on from an x near the solution of loads near the largest double, one entry of
// which lies far below the others (1e-3 against 1e305: below the normal doubles at the working
// scale). The guard once declined to scale such an x, and the call, unscaled, squared b to
// infinity and ended without a step; now that entry rounds into the subnormals, far below any
// residual, and the call meets a tol of 1e-9 |b| as the call at unit scale does.
std::string a_start_x_spread_beyond_the_range_is_scaled() {
    std::string err;
    for (Solver w : {Solver::cg, Solver::cr, Solver::pcg}) {
        kv::SparseSystem sys = test_system(banded(1000, 3));
        run_solver(sys, w, 1e-3);
        double b_sq = 0.0;
        for (const double v : sys.rhs) b_sq += v * v;
        for (double& v : sys.rhs) v = std::ldexp(v, 1015);
        for (double& v : sys.x) v = std::ldexp(v, 1015);
        sys.x[0] = 1e-3;
        const double tol = std::ldexp(1e-9 * std::sqrt(b_sq), 1015);
        const kv::SolveReport rep = run_solver(sys, w, tol);
        if (!rep.converged || !(rep.residual < tol) || !(rep.iterations > 0))
            err += "solver " + std::to_string(int(w)) + ": " + std::to_string(rep.iterations) + " iterations, residual " +
                   std::to_string(rep.residual) + "; ";
        // and x is the iterate that met it, not the start given back: scaled to unit loads (an
        // exact scaling here), its residual is the reported one, far below the start's 1e-3 |b|
        kv::SparseSystem unit = sys;
        for (double& v : unit.rhs) v = std::ldexp(v, -1015);
        for (double& v : unit.x) v = std::ldexp(v, -1015);
        const double unit_residual = std::sqrt(kv::norm_sqr(residual_of(unit)));
        if (!(unit_residual < 2e-9 * std::sqrt(b_sq)))
            err += "solver " + std::to_string(int(w)) + ": x has residual " + std::to_string(unit_residual / std::sqrt(b_sq)) + " |b|; ";
    }
    return err;
}

// The reported norms keep their digits where their squares leave the normal range, at the
// working scale too, and are scaled back from it by 2^-s.
TEST(KrylovProcess, NormsWhoseSquaresLeaveTheNormalRangeAreReportedExactly) {
    const double unset = std::nan("");  // not checked
    const double t = std::ldexp(1.0, -400);
    struct Case {
        const char* what;
        std::vector<double> b, x;
        double tol, residual, rhs_norm;
    };
    const Case cases[] = {
        // The residual (0, 1e-160) of a start that meets tol squares to a subnormal 1e-320, whose
        // root, taken plainly, was 1e-160 to 5 digits only.
        {"subnormal square", {1.0, 1e-160}, {1.0, 0.0}, 1.0, 1e-160, 1.0},
        // The same at 2^-400, which the guard works on at 2^400: the root of the working square
        // is 1e-160 and goes back by 2^-400, not 2^400 nor 2^0.
        {"subnormal square, scaled", {t, std::ldexp(1e-160, -400)}, {t, 0.0}, t, std::ldexp(1e-160, -400), t},
        // The start residual near 2^460 sets the working scale at 2^-460, where b = 2^-1060 squares
        // to 0: |b| is formed again from b.
        {"|b| squared to 0", {std::ldexp(1.0, -600), 0.0}, {std::ldexp(1.0, 460), 0.0}, 0.0, unset, std::ldexp(1.0, -600)},
    };
    for (const Case& c : cases) {
        for (Solver w : {Solver::cg, Solver::cr, Solver::pcg}) {
            kv::SparseSystem sys = diagonal_system({1.0, 1.0}, c.b, c.x);
            const kv::SolveReport rep = run_solver(sys, w, c.tol);
            const std::string what = std::string(c.what) + " solver " + std::to_string(int(w));
            if (!std::isnan(c.residual)) {
                EXPECT_TRUE(rep.converged) << what;
                EXPECT_EQ(rep.residual, c.residual) << what;
            }
            EXPECT_EQ(rep.rhs_norm, c.rhs_norm) << what;
        }
    }
}

// A start residual b - A x beyond the largest double, though b and x are finite, is formed from
// b and x scaled down for the guard to choose its power of two by: the call then steps from the
// start (unscaled, or scaled by a figure that left out A x or its exponent, it saw an infinite
// residual and ended where it began) and reports the residual of the x it leaves.
TEST(Krylov, AStartResidualBeyondTheDoubleRangeIsFormedScaledDown) {
    const double top = std::numeric_limits<double>::max();
    const double e1000 = std::ldexp(1.0, 1000), e30 = std::ldexp(1.0, 30);
    struct Case {
        const char* what;
        std::vector<double> diag, b, x;
    };
    const Case cases[] = {
        // A x = 5.6 DBL_MAX: the +64 of the scaled-down form keeps 2^-t A x finite
        {"A near the largest double", {0.75 * top}, {1.0}, {7.5}},
        // A x = 2^1030, with A within the guard's range
        {"x near 2^1000", {e30, e30}, {1.0, 1.0}, {e1000, e1000}},
    };
    for (const Case& c : cases) {
        for (Solver w : {Solver::cg, Solver::cr, Solver::pcg}) {
            kv::SparseSystem sys = diagonal_system(c.diag, c.b, c.x);
            const kv::SolveReport rep = run_solver(sys, w, 0.0);
            const std::string what = std::string(c.what) + " solver " + std::to_string(int(w));
            EXPECT_GE(rep.iterations, 1u) << what;
            EXPECT_NE(sys.x, c.x) << what;
            EXPECT_FALSE(rep.unchanged) << what;
            const double residual = norm_of(residual_of(sys));
            ASSERT_TRUE(std::isfinite(residual)) << what;
            EXPECT_NEAR(rep.residual, residual, 1e-12 * residual) << what;
        }
    }
}

// The range check of x at the edge of the doubles: a solution at the largest double lies inside
// (x scales back to it exactly); a call whose iterates pass beyond after a refresh inside goes
// back to that refresh's iterate, which moved from the start (cg and cr take 4 steps here; pcg
// solves a diagonal in one, beyond, and goes back to the start).
TEST(Krylov, XAtTheEdgeOfTheDoubleRange) {
    const double top = std::numeric_limits<double>::max(), b3 = std::ldexp(1.5, 1022);
    struct Case {
        const char* what;
        std::vector<double> diag, b;
        Solver solver;
        bool converged, beyond, unchanged;
    };
    const Case cases[] = {
        {"solution at the largest double", {1, 1}, {top, 0}, Solver::cg, true, false, false},
        {"solution at the largest double", {1, 1}, {top, 0}, Solver::cr, true, false, false},
        {"solution at the largest double", {1, 1}, {top, 0}, Solver::pcg, true, false, false},
        // the solution (1.5 2^1024, ...): the refresh after the first step lies inside
        {"beyond after a refresh", {0.25, 0.5, 1, 2}, {b3, b3, b3, b3}, Solver::cg, false, true, false},
        {"beyond after a refresh", {0.25, 0.5, 1, 2}, {b3, b3, b3, b3}, Solver::cr, false, true, false},
        {"beyond at once", {0.25, 0.5, 1, 2}, {b3, b3, b3, b3}, Solver::pcg, false, true, true},
    };
    for (const Case& c : cases) {
        const std::vector<double> start(c.b.size(), 0.0);
        kv::SparseSystem sys = diagonal_system(c.diag, c.b, start);
        const kv::SolveReport rep = run_solver(sys, c.solver, 0.0);
        const std::string what = std::string(c.what) + " solver " + std::to_string(int(c.solver));
        EXPECT_EQ(rep.converged, c.converged) << what;
        EXPECT_EQ(rep.beyond_range, c.beyond) << what;
        EXPECT_EQ(rep.unchanged, c.unchanged) << what;
        EXPECT_EQ(rep.unchanged, sys.x == start) << what;
        for (const double v : sys.x) EXPECT_TRUE(std::isfinite(v)) << what;
        if (c.converged) {
            EXPECT_EQ(sys.x, c.b) << what;  // A = I
        }
    }
}

// A call that starts on the floor of a solution at the top of the double range: the 1-D
// Laplacian of 16 rows with b = c, c = 0x1.c71c71c71c716p+1018, from its solution
// x_i = c i (17 - i) / 2 rounded into the doubles (the top entry 36 c a few ulps below the largest
// double). The steps of cg and pcg at the floor pass beyond the range after refreshes inside whose
// residuals lie far above the start's; going back inside, the call leaves the better of the last
// iterate checked inside and the one it keeps (here the start, the last one 8 times worse).
std::string a_call_beyond_the_range_from_the_floor_keeps_its_best() {
    const std::size_t n = 16;
    const double c = 0x1.c71c71c71c716p+1018;
    std::string err;
    for (Solver w : {Solver::cg, Solver::cr, Solver::pcg}) {
        kv::SparseSystem sys = test_system(laplace_1d(n));
        sys.rhs.assign(n, c);
        for (std::size_t i = 1; i <= n; ++i) sys.x[i - 1] = c * (static_cast<double>(i * (n + 1 - i)) / 2.0);
        const std::vector<double> start = sys.x;
        const auto residual_norm = [](kv::SparseSystem s) {  // at 2^-16, where A x is finite
            for (double& v : s.rhs) v = std::ldexp(v, -16);
            for (double& v : s.x) v = std::ldexp(v, -16);
            return std::ldexp(norm_of(residual_of(s)), 16);
        };
        const double start_residual = residual_norm(sys);
        const kv::SolveReport rep = run_solver(sys, w, 0.0);
        const double residual = residual_norm(sys);
        bool finite = true;
        for (const double v : sys.x) finite = finite && std::isfinite(v);
        if (!finite || !(residual <= 2.0 * start_residual) || !std::isfinite(start_residual) ||
            rep.unchanged != (sys.x == start))
            err += "solver " + std::to_string(int(w)) + ": residual " + std::to_string(residual / start_residual) +
                   " times the start's, beyond_range " + std::to_string(rep.beyond_range) + "; ";
    }
    return err;
}

TEST(KrylovProcess, BeyondEndFromTheFloorKeepsTheBestIterate) {
    with_workers("1", a_call_beyond_the_range_from_the_floor_keeps_its_best);
}

TEST(KrylovProcess, AStartXSpreadBeyondTheRangeIsScaled) {
    with_workers("1", a_start_x_spread_beyond_the_range_is_scaled);
}

// Bits of converging calls on systems large enough for the floor machinery (refreshes, figures,
// the store) to run: from x = 0, every call that the plain algorithm ends at a stop check meeting
// tol gives its iterate bit for bit, after as many iterations, for tol from 1.1 to 30 times the
// floor (the residual a call with tol 0 leaves).
std::string large_converging_calls_are_the_plain_algorithms() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const kv::SprMat systems[] = {laplace_2d(100)};  // one system is enough to check the memory use
#else
    const kv::SprMat systems[] = {laplace_2d(100), banded(12000, 12)};
#endif
    std::string err;
    for (std::size_t k = 0; k < std::size(systems); ++k) {
        for (Solver w : {Solver::cg, Solver::cr, Solver::pcg}) {
            kv::SparseSystem first = test_system(systems[k]);
            const double floor = run_solver(first, w, 0.0).residual;
            int compared = 0;
            for (double f : {1.1, 2.0, 5.0, 30.0}) {
                kv::SparseSystem sys = test_system(systems[k]), plain = sys;
                const kv::SolveReport rep = run_solver(sys, w, f * floor);
                const std::uint64_t its = plain_solve(plain, w, sys.rhs.size(), f * floor);
                if (its > sys.rhs.size()) continue;  // the plain algorithm does not meet it
                ++compared;
                if (!rep.converged || rep.iterations != its || sys.x != plain.x) {
                    err += "system " + std::to_string(k) + " solver " + std::to_string(int(w)) + " tol " +
                           std::to_string(f) + " x floor: " + std::to_string(rep.iterations) + " iterations, plain " +
                           std::to_string(its) + "; ";
                }
            }
            if (compared < 2) err += "system " + std::to_string(k) + " solver " + std::to_string(int(w)) + ": compared " + std::to_string(compared) + "; ";
        }
    }
    return err;
}

TEST(KrylovProcess, LargeConvergingCallsAreThePlainAlgorithms) {
    with_workers("1", large_converging_calls_are_the_plain_algorithms);
}

// ---- repeated calls on hard plates ----------------------------------------------------------
// The plates on which stop rules have ended calls early, or kept an iterate, while the plain
// algorithm still made progress. Each is the rectangle [0, lx] x [0, ly] on a (k + 1)^2 vertex
// grid, each square cut along its diagonal, interior vertices moved by the warp (x + warp sin 2πx
// sin πy, y + warp sin πx sin 2πy on the unit square) and then graded towards (0, 0) by
// (x^g, y^g); with q > 0 edges of power q run along x = lx / 2 and the diagonals of column 0, so
// transition cells of all three families appear. u = sin(πx/lx) sin(πy/ly) with zero boundary
// values and φ = ∇u + (cos(πx/lx) sin(πy/ly) / lx, 0), loads from the strong form.

struct HardPlate {
    const char* name;
    int k, p, q;
    double warp, grade, lx, ly;
    std::array<double, 3> consts;
    std::vector<Solver> solvers;
    double lowest_share = 2.0;  // the lowest residual of the calls at most this times the plain algorithm's
};

// Outputs c * (a term of the product table) in x, y: S = sin(ax) sin(by), Cx = cos(ax) sin(by),
// Cy = sin(ax) cos(by).
kv::FieldExpr trig_field(double a, double b, const std::vector<std::pair<char, double>>& terms) {
    kv::Arena ar;
    const std::uint64_t x = ar.new_var(), y = ar.new_var();
    const std::uint64_t sx = ar.sin(ar.mul_f64(x, a)), cx = ar.cos(ar.mul_f64(x, a));
    const std::uint64_t sy = ar.sin(ar.mul_f64(y, b)), cy = ar.cos(ar.mul_f64(y, b));
    std::vector<std::uint64_t> nodes;
    for (const auto& [name, c] : terms) {
        const std::uint64_t first = name == 'C' ? cx : sx, second = name == 'Y' ? cy : sy;
        nodes.push_back(ar.mul_f64(ar.mul(first, second), c));
    }
    const std::uint64_t k = nodes.size();
    return kv::FieldExpr{std::move(ar), 1, k, std::move(nodes)};
}

// The assembled plate, x = 0, and u as a reference field.
std::pair<kv::Nexus, kv::FieldExpr> hard_plate(const HardPlate& c) {
    constexpr double pi = std::numbers::pi;
    const int k = c.k, n = k + 1;
    std::vector<std::array<double, 2>> pts;
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i) {
            const double x = double(i) / k, y = double(j) / k;
            const double wx = x + c.warp * std::sin(2 * pi * x) * std::sin(pi * y);
            const double wy = y + c.warp * std::sin(pi * x) * std::sin(2 * pi * y);
            pts.push_back({c.lx * std::pow(wx, c.grade), c.ly * std::pow(wy, c.grade)});
        }
    }
    std::set<kv::EdgeKey> low;
    if (c.q > 0) {
        for (int j = 0; j < k; ++j) {
            low.insert({k / 2 + n * j, k / 2 + n * (j + 1)});
            low.insert({n * j, n * j + n + 1});
        }
    }
    std::vector<kv::CellInput> cells;
    std::set<kv::EdgeKey> edges;
    for (int j = 0; j < k; ++j) {
        for (int i = 0; i < k; ++i) {
            const int v = i + n * j;
            for (const std::array<int, 3> t : {std::array{v, v + 1, v + n + 1}, std::array{v, v + n, v + n + 1}}) {
                const kv::EdgeKey sides[] = {{t[0], t[1]}, {t[0], t[2]}, {t[1], t[2]}};
                kv::CellInput cell{{t[0], t[1], t[2]}, c.p, c.p};
                for (int e = 0; e < 3; ++e) {
                    edges.insert(sides[e]);
                    if (low.count(sides[e]) != 0) cell = {{sides[e].first, sides[e].second, t[2 - e]}, c.p, c.q};
                }
                cells.push_back(cell);
            }
        }
    }
    std::vector<kv::EdgeInput> edge_list;
    std::vector<kv::EdgeKey> bedges;
    std::set<std::int32_t> bvers;
    for (const kv::EdgeKey& e : edges) {
        edge_list.push_back({e, low.count(e) != 0 ? c.q : c.p});
        const int i0 = e.first % n, j0 = e.first / n, i1 = e.second % n, j1 = e.second / n;
        if ((i0 == i1 && (i0 == 0 || i0 == k)) || (j0 == j1 && (j0 == 0 || j0 == k))) {
            bedges.push_back(e);
            bvers.insert(e.first);
            bvers.insert(e.second);
        }
    }
    kv::Nexus nx = kv::Nexus::build(pts, edge_list, cells);
    nx.set_boundary(std::vector<std::int32_t>(bvers.begin(), bvers.end()), bedges);
    nx.set_dofs();
    nx.set_solver();
    const auto [c0, c1, c2] = c.consts;
    nx.set_consts(c.consts);
    const double a = pi / c.lx, b = pi / c.ly, s = 1.0 / c.lx;
    nx.set_force(0, {}, trig_field(a, b, {{'S', -c0 * s * a}}));
    nx.set_moment(0, {}, trig_field(a, b, {{'C', c1 * s + (c1 - c0) * a + c2 * s * b * b}, {'Y', (c1 - c0) * b - c2 * s * a * b}}));
    kv::assemble(nx);
    return {std::move(nx), trig_field(a, b, {{'S', 1.0}})};
}

double median_of_calls_11_to_20(std::vector<double> errs) {
    std::sort(errs.begin() + 10, errs.begin() + 20);
    return 0.5 * (errs[14] + errs[15]);
}

double residual_norm(const kv::SparseSystem& sys) {
    std::vector<double> ax(sys.rhs.size()), r(sys.rhs);
    sys.mat.mul_vec(sys.x, ax);
    kv::sub_assign(r, ax);
    return std::sqrt(kv::norm_sqr(r));
}

// What each listed solver delivers against the plain algorithm (n iterations a call, no other
// rule) from x = 0, judged by the residual its calls reach, not by the error, which the
// discretisation hides at high power:
//  - the lowest true residual over 25 calls of solve(0) lies within lowest_share times the
//    plain algorithm's lowest over 25 calls;
//  - a tol of 3 times the plain algorithm's lowest is met within 25 calls of solve(tol) from
//    x = 0 (their stop checks run near the floor);
//  - the median displacement error of calls 11 to 20 lies within 1.5 times the plain
//    algorithm's.
std::string repeated_calls_keep_up_with_the_plain_algorithm(const HardPlate& c) {
    constexpr int calls = 25;
    auto [nx, u] = hard_plate(c);
    const kv::SparseSystem start = nx.system;
    const std::size_t n = start.rhs.size();
    const auto disp_err = [&](const std::vector<double>& x) {
        nx.system.x = x;
        nx.set_vals();
        return kv::disp_err(nx, u, {});
    };
    std::string err;
    for (Solver w : c.solvers) {
        const std::string what = std::string(c.name) + " solver " + std::to_string(int(w)) + ": ";
        kv::SparseSystem sys = start, plain = start;
        std::vector<double> ours, theirs;
        double lowest = INFINITY, plain_lowest = INFINITY;
        for (int call = 0; call < calls; ++call) {
            lowest = std::min(lowest, run_solver(sys, w, 0.0).residual);
            plain_solve(plain, w, n);
            plain_lowest = std::min(plain_lowest, residual_norm(plain));
            ours.push_back(disp_err(sys.x));
            theirs.push_back(disp_err(plain.x));
        }
        if (!(lowest <= c.lowest_share * plain_lowest)) {
            err += what + "lowest residual " + std::to_string(lowest / plain_lowest) + " times the plain algorithm's; ";
        }
        kv::SparseSystem near = start;
        int call = 0;
        while (call < calls && !run_solver(near, w, 3.0 * plain_lowest).converged) ++call;
        if (call == calls) err += what + "tol 3 times the plain algorithm's lowest residual not met; ";
        const double ratio = median_of_calls_11_to_20(ours) / median_of_calls_11_to_20(theirs);
        if (!(ratio <= 1.5)) err += what + std::to_string(ratio) + " times the plain algorithm's error; ";
    }
    return err;
}

class HardPlates : public ::testing::TestWithParam<HardPlate> {};

TEST_P(HardPlates, RepeatedCallsKeepUpWithThePlainAlgorithm) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "solves of thousands of rows, twenty times over: the plain build runs them";
#endif
    const HardPlate c = GetParam();
    with_workers("1", [&] { return repeated_calls_keep_up_with_the_plain_algorithm(c); });
}

constexpr std::array<double, 3> kConsts{1.0, 10.0, 0.1};
const std::vector<Solver> kAll{Solver::cg, Solver::pcg, Solver::cr};

// Sizes: each case runs 25 calls of n iterations per solver, twice, and up to 25 more; the thin
// plates are the smallest of their kind on which a stop rule showed.
INSTANTIATE_TEST_SUITE_P(Krylov, HardPlates, ::testing::Values(
    // name, k, p, q, warp, grade, lx, ly, constants, solvers[, lowest share]
    // Cells of aspect 1000 and 10^4: a call's residual makes no new low for most of the call and
    // then still falls. cg and pcg ended calls at rows near their rounding, 5 to 16 times above
    // the plain algorithm's lowest; cr kept an iterate it could not leave.
    HardPlate{"thin", 10, 6, 0, 0.0, 1.0, 1.0, 1e-3, kConsts, {Solver::cg, Solver::pcg}},
    HardPlate{"thin warped", 10, 6, 0, 0.12, 1.0, 1.0, 1e-3, kConsts, {Solver::pcg}},
    HardPlate{"thin warped p5", 12, 5, 0, 0.12, 1.0, 1.0, 1e-3, kConsts, {Solver::cr}},
    HardPlate{"thinner", 8, 8, 0, 0.0, 1.0, 1.0, 1e-4, kConsts, kAll},
    // Cells shrinking by a factor of thousands towards a corner: cg's residual climbs far above
    // its start while its error falls.
    HardPlate{"graded", 8, 8, 0, 0.0, 6.0, 1.0, 1.0, kConsts, kAll},
    // c2/h^2 far above c0: the curl rows reach their rounding while the others converge.
    HardPlate{"curl rows", 8, 6, 0, 0.0, 1.0, 1.0, 1.0, {1.0, 10.0, 1e8}, kAll},
    HardPlate{"small", 8, 6, 0, 0.0, 1.0, 1e-6, 1e-6, kConsts, kAll},
    HardPlate{"large", 8, 6, 0, 0.0, 1.0, 1e6, 1e6, kConsts, kAll},
    HardPlate{"warped transitions", 8, 8, 3, 0.06, 1.0, 1.0, 1.0, kConsts, kAll},
    // Past its floor plain pcg wanders; keeping the best iterate of a call past the floor
    // reaches less than half its lowest residual.
    HardPlate{"square warped", 10, 6, 0, 0.12, 1.0, 1.0, 1.0, kConsts, {Solver::pcg}, 0.6},
    // The early end counts from the floor sign. cr's second call shows the sign after 17
    // refreshes without a new low: counted from the call's start, the window ended it 13
    // refreshes later, and every call after it from there, at 1.0 times the plain algorithm's
    // lowest; counted from the sign, the calls go on down to a quarter of it.
    HardPlate{"square p4", 16, 4, 0, 0.0, 1.0, 1.0, 1.0, {1.0, 2.0, 1.0}, {Solver::cr}, 0.6}),
    [](const ::testing::TestParamInfo<HardPlate>& info) {
        std::string s = info.param.name;
        std::replace(s.begin(), s.end(), ' ', '_');
        return s;
    });

// The system of a plate scaled by D^-1/2 on both sides (D its diagonal), with the diagonal then
// set to exactly 1.
void unit_diagonal(kv::SparseSystem& sys) {
    const std::size_t n = sys.rhs.size();
    std::vector<double> d(n);
    sys.mat.inv_diag(d);
    for (double& v : d) v = std::sqrt(v);
    kv::SprMat& m = sys.mat;
    for (std::size_t i = 0; i < n; ++i) {
        for (std::uint32_t k = m.row_begin(i); k < m.row_end(i); ++k) {
            for (std::uint32_t t = m.runs[k].off; t < m.runs[k + 1].off; ++t) {
                const std::size_t j = m.runs[k].col + (t - m.runs[k].off);
                m.vals[t] = j == i ? 1.0 : m.vals[t] * d[i] * d[j];
            }
        }
        sys.rhs[i] *= d[i];
    }
}

// cg is pcg with the identity for preconditioner: on a diagonal of exactly 1 the Jacobi scaling
// multiplies by 1.0 and r . z sums the products of |r|^2 in the same order, so the two give the
// same iterates bit for bit through every rule of the frame. That includes the floor pass that
// puts the stored iterate back, where pcg takes its next r . z from that iterate's residual by
// construction: cg must take its |r|^2 from it too (with the last iterate's, its step after the
// put-back was off by |r_last|^2 / |r_stored|^2, and each call below left another x than pcg).
// The warped 24 x 24 plate at power 2 with unit diagonal, from x = 0, tols just below the
// residual where repeated calls come to rest: the stop checks fail, and the floor pass begins
// by putting the stored iterate back.
std::string cg_is_pcg_on_a_unit_diagonal() {
    auto [nx, u] = hard_plate(HardPlate{"warped p2", 24, 2, 0, 0.1, 1.0, 1.0, 1.0, {1.0, 10.0, 0.1}, {}});
    kv::SparseSystem start = nx.system;
    unit_diagonal(start);
    kv::SparseSystem rest = start;
    double floor = 0.0;
    for (int call = 0; call < 3; ++call) floor = kv::pcg(rest, 1e-300).residual;
    std::string err;
    for (double share : {0.40, 0.43, 0.46}) {
        kv::SparseSystem a = start, b = start;
        const kv::SolveReport ra = kv::cg(a, share * floor), rb = kv::pcg(b, share * floor);
        if (ra.iterations != rb.iterations || ra.residual != rb.residual || a.x != b.x) {
            err += "tol " + std::to_string(share) + " x the floor: cg " + std::to_string(ra.iterations) +
                   " iterations, residual " + std::to_string(ra.residual) + ", pcg " + std::to_string(rb.iterations) +
                   ", " + std::to_string(rb.residual) + (a.x != b.x ? ", x differs; " : "; ");
        }
    }
    return err;
}

TEST(KrylovProcess, CgIsPcgOnAUnitDiagonal) { with_workers("1", cg_is_pcg_on_a_unit_diagonal); }

// ---- the parts of the frame ------------------------------------------------------------------

TEST(Krylov, ScaleGuardWorksAtAPowerOfTwoAndPutsXBack) {
    const double big = std::ldexp(1.0, 600), small = std::ldexp(1.0, -600);
    const auto p2 = [](int e) { return std::ldexp(1.0, e); };
    struct Case {
        std::vector<double> a, b, r, x;
        int s, m;  // b scales by 2^s, A by 2^m, x by 2^(s - m); 0, 0: the call runs unscaled
        int r_exp = 0;  // r holds the start residual times 2^-r_exp
        double lost = 0.0;  // |b - 2^-s rhs()|: what the scaling rounds off b
    };
    const Case cases[] = {
        {{1, -2}, {3 * big, -big}, {big, 0}, {big, -0.25 * big}, -601, 0},  // largest entry 3 2^600 -> 1.5
        {{1, -2}, {small, 0}, {0.5 * small, small}, {0.0, 1.0}, 600, 0},
        {{1, -2}, {1e10, 1}, {1e10, 1}, {1, 1}, 0, 0},                       // within 2^±300
        {{1, -2}, {0, 0}, {0, 0}, {1, 1}, 0, 0},                             // nothing to scale by
        {{1, -2}, {big, std::nan("")}, {big, 0}, {1, 1}, 0, 0},              // not finite
        {{1, -2}, {small, 0}, {small, 0}, {p2(500), 0}, 0, 0},               // 2^600 x would overflow
        {{3 * p2(200), p2(150)}, {1, 0}, {1, 0}, {p2(-200), 1}, 0, -201},     // entries of A beyond 2^100
        {{p2(-500), 0}, {1, 0}, {1, 0}, {p2(400), 1}, 0, 500},
        {{p2(-500)}, {big}, {big}, {p2(200)}, -600, 500},                    // both
        {{p2(200), p2(-900)}, {1, 0}, {1, 0}, {1, 1}, 0, 0},                // 2^-900 2^-201 would round
        {{p2(-200), 1}, {1, 0}, {1, 0}, {1, p2(-900)}, 0, 0},               // and 2^-900 2^-200 in x
        // a start residual beyond the largest double, handed over as 2^-1100 r, sets s: r comes
        // to 1, and b = 1 rounds to 0 there, all of it rounded off
        {{1, -2}, {1, 0}, {1, 0}, {p2(1000), p2(100)}, -1100, 0, 1100, 1.0},
        // b far below r rounds off at r's scale, which leaves the squares their room
        {{1, -2}, {small, 0}, {big, 0}, {p2(500), 0}, -600, 0, 0, small},
        {{1, -2}, {p2(-1060), 0}, {p2(1000), 0}, {1, 0}, -1000, 0, 0, p2(-1060)},
        {{p2(-500)}, {p2(-1060)}, {p2(1010)}, {1}, -1010, 500, 0, p2(-1060)},  // x rounds too
        // a part of an entry: 3 2^-1075 rounds to 2^-1073 (ties to even), 2^-75 rounded off; an
        // entry that is subnormal at the working scale but keeps its bits loses nothing
        {{1, -2}, {p2(1000), 3 * p2(-75)}, {1, 0}, {1, 1}, -1000, 0, 0, p2(-75)},
        {{1, -2}, {p2(1000), p2(-60)}, {1, 0}, {1, 1}, -1000, 0},
        // x's entry 1 + 2^-52 rounds in the subnormals at 2^-1023, and comes back bit for bit;
        // so does one that rounds up to the smallest normal double at 2^-1023
        {{1, -2}, {p2(1023), 0}, {p2(1023), 0}, {p2(1000), 1 + 0x1p-52}, -1023, 0},
        {{1, -2}, {p2(900), 0}, {p2(900), 0}, {0, 0x1.fffffffffffffp-123}, -900, 0},
        // x scales by 2^-2046, where the largest double lies among the subnormals
        {{p2(-1074)}, {1.5 * p2(972)}, {1.5 * p2(972)}, {0}, -972, 1074},
        // b counts beside a residual handed over scaled: 2^1023 against 2^-36 sets s
        {{1, -2}, {p2(1023), 0}, {p2(-100), 0}, {1, 1}, -1023, 0, 64},
        // a zero residual handed over scaled, b zero too: nothing to scale by
        {{1, -2}, {0, 0}, {0, 0}, {0, 0}, 0, 0, 64},
        // the bound on x counts A's scaling: 2^600 2^500 would overflow, so nothing is scaled
        {{p2(500)}, {1}, {1}, {p2(600)}, 0, 0},
        // and lies at 2^1000: x taken to 2^950 or to 2^1000 itself is scaled, to 2^1001 not
        {{1, -2}, {small, 0}, {small, 0}, {p2(350), 0}, 600, 0},
        {{1, -2}, {small, 0}, {small, 0}, {p2(400), 0}, 600, 0},
        {{1, -2}, {small, 0}, {small, 0}, {p2(401), 0}, 0, 0},
    };
    for (const Case& c : cases) {
        std::vector<double> a = c.a, x = c.x;
        {
            const kv::ScaleGuard g(a, c.b, c.r, x, c.r_exp);
            EXPECT_EQ(g.exponent(), c.s);
            EXPECT_EQ(g.matrix_exponent(), c.m);
            for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i], std::ldexp(c.a[i], c.m));
            for (std::size_t i = 0; i < x.size(); ++i) {
                EXPECT_EQ(x[i], std::ldexp(c.x[i], c.s - c.m));
                if (!std::isnan(c.b[i])) {
                    EXPECT_EQ(g.rhs()[i], std::ldexp(c.b[i], c.s));
                }
            }
            EXPECT_EQ(g.unscaled(1.0), std::ldexp(1.0, -c.s));
            long double lost_sq = 0.0L;  // the norm of what rounds off (a NaN entry of b is left)
            for (std::size_t i = 0; i < c.b.size(); ++i) {
                if (!std::isnan(c.b[i]))
                    lost_sq += std::pow(c.b[i] - std::ldexp(static_cast<long double>(g.rhs()[i]), -c.s), 2);
            }
            EXPECT_EQ(static_cast<double>(std::sqrt(lost_sq)), c.lost);
            // the largest x_i that scales back to a finite number, 2^(m - s) x_i
            const double limit = g.x_limit(), inf = std::numeric_limits<double>::infinity();
            EXPECT_TRUE(std::isfinite(std::ldexp(limit, c.m - c.s)));
            EXPECT_FALSE(std::isfinite(std::ldexp(std::nextafter(limit, inf), std::max(c.m - c.s, 0))));
        }
        EXPECT_EQ(a, c.a);  // back, bit for bit
        EXPECT_EQ(x, c.x);
    }
}

// Refreshes with x inside (i), beyond (b) or a binade beyond (B), and the refresh that ends the
// call (0 for none).
TEST(Krylov, BeyondRunEndsAtABinadeOrTheThirtiethRefreshInARowBeyond) {
    const auto times = [](char c, int k) { return std::string(static_cast<std::size_t>(k), c); };
    const struct {
        std::string refreshes;
        std::size_t ends;
    } cases[] = {
        {times('b', 29), 0},
        {times('b', 30), 30},
        {"iiB", 3},
        {"ibiB", 4},
        {times('b', 29) + "i" + times('b', 29), 0},  // in a row: an x inside starts the count again
        {times('b', 29) + "i" + times('b', 30), 60},
        {times('i', 40), 0},
    };
    for (const auto& c : cases) {
        kv::BeyondRun run;
        std::size_t ended = 0;
        for (std::size_t k = 0; k < c.refreshes.size() && ended == 0; ++k)
            if (run.ends(c.refreshes[k] == 'i', c.refreshes[k] == 'B')) ended = k + 1;
        EXPECT_EQ(ended, c.ends) << c.refreshes;
    }
}

// The norms of solve's warning: beyond the largest double written out in full and said so, what
// is not a number alone (the suffix once followed inf too).
TEST(Krylov, TheWarningWritesANormBeyondTheRangeInFull) {
    const struct {
        kv::Wide norm;
        const char* text;
    } cases[] = {
        {kv::Wide::of(1.5, 0), "1.5"},
        {kv::Wide::of(0.0, 0), "0"},
        {kv::Wide::of(1.0, 1024), "1.79769e+308 (beyond the largest double)"},
        {kv::Wide::of(1.0, 1030), "1.15052e+310 (beyond the largest double)"},
        {kv::Wide::of(std::numeric_limits<double>::max(), 0), "1.79769e+308"},
        {kv::Wide{std::numeric_limits<double>::infinity(), 0}, "inf"},
        {kv::Wide{std::nan(""), 0}, "nan"},
    };
    for (const auto& c : cases) EXPECT_EQ(kv::norm_text(c.norm), c.text);
}

TEST(Krylov, IterateStoreGivesBackTheBitsItKept) {
    kv::IterateStore store(3);
    const std::vector<double> kept = {0.1, -0.0, 1e-310};
    store.keep(kept);
    std::vector<double> x = {7, 7, 7};
    store.restore(x);
    EXPECT_EQ(std::memcmp(x.data(), kept.data(), sizeof(double) * 3), 0);
}

namespace {

using Policy = kv::StopPolicy;
using Verdict = kv::StopPolicy::Verdict;

// Made-up figures: |r|^2 with a rounding width of `noise`, the rows far from their rounding and
// the recurrence tracking the truth.
kv::Figures fig(double rr, double noise = 0.0) { return kv::Figures{rr, noise, 1e6, 0.0}; }

// The same figures at a refresh whose recurrence residual missed all of r, the rows within
// 1000 times their rounding: past the floor.
kv::Figures parted(kv::Figures f) {
    f.gap_share = 1.0;
    f.rms_ratio = 1000.0;
    return f;
}

}  // namespace

// The stop policy alone, fed made-up figures. tol^2 = 1e-20 throughout.
TEST(Krylov, StopPolicyHoldsTheFiguresOfTheKeptIterate) {
    // What the store holds is told by the policy: the start until a refresh finds a better iterate.
    Policy p(1e-20);
    p.start(fig(2.0));
    EXPECT_TRUE(p.best_is_start());
    EXPECT_EQ(p.best().rr, 2.0);
    EXPECT_TRUE(p.refresh(fig(1.0)).keep);
    EXPECT_FALSE(p.best_is_start());
    EXPECT_EQ(p.best().rr, 1.0);
}

TEST(Krylov, StopPolicyMeetsTolAtAnyTrueResidual) {
    // The one place where a call's end as converged is decided.
    const std::vector<double> r = {1e-11, 0.0}, zero = {0.0, -0.0}, tiny = {1e-200, 0.0};
    const Policy p(1e-20);
    EXPECT_TRUE(p.met(0.5e-20, r));
    EXPECT_FALSE(p.met(1e-20, r));
    EXPECT_FALSE(p.met(std::nan(""), r));
    const Policy zero_tol(0.0);
    EXPECT_TRUE(zero_tol.met(kv::norm_sqr(zero), zero));
    ASSERT_EQ(kv::norm_sqr(tiny), 0.0);
    EXPECT_FALSE(zero_tol.met(kv::norm_sqr(tiny), tiny));  // |r|^2 underflowed to zero: not met
}

TEST(Krylov, StopPolicyKeepsTheLastIterateBeforeTheFloor) {
    // The residual climbs (cg while its error falls) with the recurrence tracking it: the call
    // still leaves its last iterate, and never stops.
    Policy p(1e-20);
    p.start(fig(1.0));
    EXPECT_TRUE(p.refresh(fig(0.5)).keep);
    EXPECT_FALSE(p.refresh(fig(4.0)).keep);
    EXPECT_FALSE(p.past_floor());
    EXPECT_FALSE(p.leave_stored(fig(4.0)));
    for (int k = 0; k < 100; ++k) ASSERT_EQ(p.refresh(fig(4.0)).verdict, Verdict::go_on);
}

TEST(Krylov, StopPolicyFloorSign) {
    struct Case {
        const char* what;
        double rms_ratio, gap_share;
        bool past;
    };
    constexpr double screen = Policy::rms_parted;
    const Case cases[] = {
        {"recurrence parted by 1/8", screen, 0.125, true},
        {"recurrence tracking within 1/8", screen, 0.124, false},
        {"parted, the rows beyond the screen", 1.01 * screen, 1.0, false},
        {"a share that is not a number", screen, std::nan(""), false},
        {"rows at their rounding tell nothing alone", 1.0, 0.0, false},
    };
    for (const Case& c : cases) {
        Policy p(1e-20);
        p.start(fig(1.0));
        p.refresh(kv::Figures{1.0, 0.0, c.rms_ratio, c.gap_share});
        EXPECT_EQ(p.past_floor(), c.past) << c.what;
    }
}

TEST(Krylov, PastTheFloorTheStoreKeepsAResidualSmallerBeyondRounding) {
    // Past the floor; |r| = v, its rounding at most `noise` and at most the smallest |r| seen.
    auto at = [](double v, double noise = 1.0) { return fig(v * v, noise); };
    auto keeps = [](Policy& p, const kv::Figures& f) { return p.refresh(parted(f)).keep; };
    Policy p(1e-20);
    p.start(at(2.0));
    EXPECT_FALSE(keeps(p, at(1.5)));       // within rounding of the start
    ASSERT_TRUE(p.past_floor());
    EXPECT_FALSE(p.leave_stored(at(1.5)));  // a tie goes to the last iterate, the start's too
    EXPECT_TRUE(p.leave_stored(at(3.5)));   // the start is better beyond rounding
    EXPECT_TRUE(keeps(p, at(0.9)));         // below 2 - min(1, 1.5)
    EXPECT_FALSE(keeps(p, at(0.5)));        // within 0.9 of the smallest seen, 0.9
    EXPECT_FALSE(keeps(p, at(1.2)));
    EXPECT_TRUE(p.leave_stored(at(1.85)));  // the stored iterate is better
    EXPECT_FALSE(p.leave_stored(at(1.2)));  // a tie goes to the last iterate
    // The rounding bound eps |w| narrows the band where it is the smaller.
    Policy c(1e-20);
    c.start(at(2.0, 0.1));
    EXPECT_FALSE(keeps(c, at(1.95, 0.1)));
    EXPECT_TRUE(keeps(c, at(1.85, 0.1)));
}

// Refreshes at |r|^2 = rr past the floor until a verdict other than go_on, at most `most`: their
// count and that verdict.
std::pair<std::uint32_t, Verdict> refresh_until_verdict(Policy& p, double rr, std::uint32_t most = 1000) {
    std::uint32_t k = 1;
    Verdict v = Verdict::go_on;
    for (; k <= most && (v = p.refresh(parted(fig(rr))).verdict) == Verdict::go_on; ++k) {}
    return {k, v};
}

TEST(Krylov, PastTheFloorACallEndsAfterRefreshesWithoutANewLow) {
    // Any new low, however small, starts the count again.
    Policy p(1e-20);
    p.start(fig(1.0));
    EXPECT_EQ(refresh_until_verdict(p, 1.0, Policy::floor_refreshes - 1).second, Verdict::go_on);
    EXPECT_EQ(p.refresh(parted(fig(1.0 - 1e-15))).verdict, Verdict::go_on);  // a new low
    EXPECT_EQ(refresh_until_verdict(p, 1.0), std::pair(Policy::floor_refreshes, Verdict::stop));
}

TEST(Krylov, TheEarlyEndCountsFromTheFloorSign) {
    // The rule: a call ends when 30 refreshes in a row, from the one that first shows the floor
    // sign on, make no new low of its true residual (refreshes before the sign do not count).
    // Forty refreshes without a new low before the sign are no evidence of the floor (cg's
    // residual can stay above its low for most of a call and then still fall): counted, they
    // would end the call at the sign itself.
    Policy p(1e-20);
    p.start(fig(1.0));
    for (int k = 0; k < 40; ++k) ASSERT_EQ(p.refresh(fig(2.0)).verdict, Verdict::go_on);
    EXPECT_EQ(refresh_until_verdict(p, 2.0), std::pair(Policy::floor_refreshes, Verdict::stop));
}

TEST(Krylov, ACallHeldByItsStopChecksMakesOneFloorPass) {
    // A stop check puts the true residual in place of the recurrence's, which near the floor
    // holds the iteration where it is. A call that has made checks, where it would end early,
    // starts once more from the stored iterate without them (the floor pass), which runs on to
    // the call's end.
    Policy p(1e-20);
    p.start(fig(1.0));
    p.refresh(fig(1e-6));  // a new low, the recurrence tracking
    p.check();
    EXPECT_EQ(refresh_until_verdict(p, 2e-6), std::pair(Policy::floor_refreshes, Verdict::restart));
    EXPECT_TRUE(p.floor_pass());
    EXPECT_EQ(refresh_until_verdict(p, 2e-6).second, Verdict::go_on);  // and no second pass
}

namespace {

// The 1-D Laplacian of size n with its last row and column cut off, the diagonal entry 0.0 kept
// (singular), and b of entries near 2^1000 (inconsistent: its last entry is not 0): its least
// squares solutions grow without bound, and cg's iterates pass the largest double.
kv::SparseSystem singular_beyond(std::size_t n) {
    kv::SparseSystem sys = test_system(laplace_1d(n));
    at(sys.mat, n - 1, n - 1) = 0.0;
    at(sys.mat, n - 1, n - 2) = at(sys.mat, n - 2, n - 1) = 0.0;
    for (double& v : sys.rhs) v = std::ldexp(v, 1000);
    return sys;
}

// The 2-D Laplacian shifted by -4.0001 (indefinite, nearly singular), its values times 2^-100
// and b times 2^1000: a solution beyond the range.
kv::SparseSystem indefinite_beyond(std::size_t k) {
    kv::SparseSystem sys = test_system(laplace_2d(k));
    for (std::size_t i = 0; i < k * k; ++i) at(sys.mat, i, static_cast<std::uint32_t>(i)) -= 4.0001;
    for (double& v : sys.mat.vals) v = std::ldexp(v, -100);
    for (double& v : sys.rhs) v = std::ldexp(v, 1000);
    return sys;
}

// The 2-D Laplacian on a 40 x 40 grid with b scaled so that the solution's largest entry is 1.3
// times the largest double: the iterates climb past the range and settle there, less than a
// binade beyond, and never come back.
kv::SparseSystem just_beyond() {
    kv::SparseSystem sys = test_system(laplace_2d(40));
    kv::SparseSystem unit = sys;
    kv::cg(unit, 0.0);
    const double top = *std::max_element(unit.x.begin(), unit.x.end());
    for (double& v : sys.rhs) v *= 1.3 * (std::numeric_limits<double>::max() / top);
    return sys;
}

std::string solutions_beyond_the_range_end_soon() {
    struct Case {
        const char* name;
        kv::SparseSystem (*make)();
        Solver solver;
        std::uint64_t most;  // iterations: the first refreshes past the range, as the call ends there
    };
    const Case cases[] = {
        // x passes a binade beyond at the second refresh past the range (of 245 iterations each)
        {"singular, cg", [] { return singular_beyond(60000); }, Solver::cg, 736},
        {"indefinite, cg", [] { return indefinite_beyond(100); }, Solver::cg, 100},
        {"indefinite, cr", [] { return indefinite_beyond(100); }, Solver::cr, 100},
        {"indefinite, pcg", [] { return indefinite_beyond(100); }, Solver::pcg, 100},
        // beyond from the second refresh on (40 iterations each), less than a binade: the count of
        // refreshes in a row beyond ends it at the 30th
        {"just beyond, cg", just_beyond, Solver::cg, 1201},
    };
    std::string err;
    for (const Case& c : cases) {
        kv::SparseSystem sys = c.make();
        const kv::SolveReport rep = run_solver(sys, c.solver, 0.0);
        const bool finite = std::all_of(sys.x.begin(), sys.x.end(), [](double v) { return std::isfinite(v); });
        if (!rep.beyond_range || rep.iterations > c.most || !finite)
            err += std::string(c.name) + ": " + std::to_string(rep.iterations) + " iterations, beyond " +
                   std::to_string(rep.beyond_range) + "; ";
    }
    return err;
}

}  // namespace

TEST(KrylovProcess, SolutionsBeyondTheRangeEndSoon) { with_workers("1", solutions_beyond_the_range_end_soon); }

namespace {

// The cost of the binade rule, which reads x alone: the 2-D Laplacian on a 30 x 30 grid less 2.5
// on its diagonal (indefinite), b scaled so that the solution's largest entry is 0.999 times the
// largest double. cg's and pcg's iterates pass a binade beyond at one refresh on their way, and
// the call ends there reporting the solution beyond; the plain algorithm converges in about 650
// iterations, as cr does. A rule that mends this must keep the first refresh past the range on
// the positive definite plates (SolutionsBeyondTheRangeEndSoon, bench_calls.py --parts beyond).
std::string the_binade_rule_ends_some_indefinite_calls() {
    kv::SparseSystem unit = test_system(laplace_2d(30));
    for (std::size_t i = 0; i < 900; ++i) at(unit.mat, i, static_cast<std::uint32_t>(i)) -= 2.5;
    kv::SparseSystem sys = unit;
    for (int call = 0; call < 5; ++call) kv::cr(unit, 0.0);
    double top = 0.0, b_sq = 0.0;
    for (const double v : unit.x) top = std::max(top, std::abs(v));
    for (const double v : unit.rhs) b_sq += v * v;
    const double factor = 0.999 * (std::numeric_limits<double>::max() / top);
    for (double& v : sys.rhs) v *= factor;
    const struct {
        Solver solver;
        bool beyond;
        std::uint64_t iterations;
    } cases[] = {{Solver::cg, true, 181}, {Solver::pcg, true, 181}, {Solver::cr, false, 647}};
    std::string err;
    for (const auto& c : cases) {
        kv::SparseSystem s = sys;
        const kv::SolveReport rep = run_solver(s, c.solver, 1e-10 * std::sqrt(b_sq) * factor);
        if (rep.beyond_range != c.beyond || rep.converged == c.beyond || rep.iterations != c.iterations)
            err += "solver " + std::to_string(int(c.solver)) + ": " + std::to_string(rep.iterations) +
                   " iterations, beyond " + std::to_string(rep.beyond_range) + "; ";
    }
    return err;
}

}  // namespace

TEST(KrylovProcess, TheBinadeRuleEndsSomeIndefiniteCalls) { with_workers("1", the_binade_rule_ends_some_indefinite_calls); }

// A dense matrix, row by row.
using Dense = std::vector<std::vector<double>>;

Dense times_identity(std::size_t n, double a) {
    Dense m(n, std::vector<double>(n, 0.0));
    for (std::size_t i = 0; i < n; ++i) m[i][i] = a;
    return m;
}

// The system of a dense matrix (its diagonal and its other nonzero entries stored), right-hand
// side b and start x.
kv::SparseSystem dense_system(const Dense& a, const std::vector<double>& b, const std::vector<double>& x) {
    Rows rows(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        for (std::size_t j = 0; j < a.size(); ++j) {
            if (a[i][j] != 0.0 || i == j) rows[i].push_back(static_cast<std::int32_t>(j));
        }
    }
    kv::SparseSystem sys;
    sys.set_matrix(matrix(rows));
    for (std::size_t i = 0; i < a.size(); ++i) {
        for (const std::int32_t j : rows[i]) at(sys.mat, i, static_cast<std::uint32_t>(j)) = a[i][j];
    }
    sys.rhs = b;
    sys.x = x;
    return sys;
}

// |b - A x| and |b|, summed in binary128 (a product of two doubles is exact there, and its
// exponent range holds every product and square of doubles) and given in long double, of the same
// range; and the rounding of b - A x formed in doubles, 4 eps sqrt(n + 1) | |b| + |A||x| |: a report
// that forms the residual once more may differ from the exact one by that.
struct ExactNorms {
    long double residual, rhs, rounding;
};
ExactNorms exact_norms(const Dense& a, const std::vector<double>& b, const std::vector<double>& x) {
    using quad = __float128;
    const auto abs = [](quad v) { return v < 0 ? -v : v; };
    quad rr = 0, bb = 0, ww = 0;
    for (std::size_t i = 0; i < b.size(); ++i) {
        quad r = b[i], w = abs(b[i]);
        for (std::size_t j = 0; j < b.size(); ++j) {
            const quad p = static_cast<quad>(a[i][j]) * x[j];
            r -= p;
            w += abs(p);
        }
        rr += r * r;
        bb += static_cast<quad>(b[i]) * b[i];
        ww += w * w * static_cast<quad>(b.size() + 1);
    }
    const auto root = [](quad v) { return std::sqrt(static_cast<long double>(v)); };
    return {root(rr), root(bb), 4 * std::numeric_limits<double>::epsilon() * root(ww)};
}

// What a report must tell of the x a call handed back, against the exact norms: the residual to
// within the rounding of forming it in doubles (and a relative 1e-15, and `tiny`: a call the guard
// leaves alone rounds its residual's entries among the subnormals), |b| to 4 eps, converged
// exactly where the residual is 0 or below |tol| (a NaN tol counts as 0, an infinite one is met by
// every finite residual) but for ties within that rounding, a residual of exactly |b| where x
// comes back 0, and the floor, beyond and below marks apart.
void expect_report_of_x(const kv::SolveReport& rep, const Dense& a, const std::vector<double>& b,
                        const std::vector<double>& x, double tol, long double tiny = 0.0L) {
    const ExactNorms ex = exact_norms(a, b, x);
    const long double res = ex.residual, band = ex.rounding + 1e-15L * res + tiny;
    const auto wide = [](kv::Wide v) { return std::ldexp(static_cast<long double>(v.m), v.e); };
    const bool zero = std::all_of(x.begin(), x.end(), [](double v) { return v == 0.0; });
    EXPECT_TRUE(std::all_of(x.begin(), x.end(), [](double v) { return std::isfinite(v); }));
    EXPECT_FALSE(rep.at_floor && (rep.beyond_range || rep.below_range || rep.iterates_below));
    EXPECT_TRUE(zero || !(rep.below_range || rep.iterates_below));
    if (std::isnan(res)) {  // a NaN in b: no residual meets any tol
        EXPECT_FALSE(rep.converged);
        return;
    }
    EXPECT_TRUE(rep.residual_wide.finite() && rep.rhs_wide.finite());
    EXPECT_LE(std::abs(wide(rep.rhs_wide) - ex.rhs), 4 * std::numeric_limits<double>::epsilon() * ex.rhs);
    EXPECT_LE(std::abs(wide(rep.residual_wide) - res), band) << "residual " << static_cast<double>(res);
    if (zero) {
        EXPECT_EQ(rep.residual, rep.rhs_norm);
    }
    const long double t = std::isnan(tol) ? 0.0L : std::abs(static_cast<long double>(tol));
    if (!(std::abs(res - t) <= band)) {  // a tie within the rounding may go either way
        EXPECT_EQ(rep.converged, res == 0.0L || res < t) << "residual " << static_cast<double>(res);
    }
}

// Every call reports the residual of the x it hands back against the caller's b, and converged
// exactly where that residual is 0 or below |tol| (a NaN tol counts as 0, an infinite one is met
// by every finite residual); its |b| is that of the caller's b. The rows are systems where the
// working scale differs from the caller's: b or x spanning more binades than it holds (entries
// far below the largest round off there, and entries of x the call leaves where they started get
// their own bits back), a residual or tol^2 that underflows there, an x that rounds to 0 as it is
// handed back. (Reports once judged the working residual, patched with what the scaling rounded
// off: a residual entry underflowing at the working scale counted as 0, an x handed back as 0
// reported a residual far below |b|, an infinite tol was not met.)
TEST(KrylovProcess, TheReportIsThatOfTheXHandedBack) {
    struct Case {
        Dense a;
        std::vector<double> b, x;
        double tol;
        bool converges = false;  // must converge; where false, it may only where the residual meets tol
        // Where not negative, the residual the report must give, exactly: the verdict is then
        // judged without a band, ties included.
        double residual = -1.0;
        std::vector<double> x_back = {};  // where given, the x the call must hand back, bit for bit
        int floor = -1;  // where 0 or 1, whether the report says x lies at its rounding floor
    };
    const auto p2 = [](int e) { return std::ldexp(1.0, e); };
    const double tiny = p2(-600), inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
    const double top = std::numeric_limits<double>::max();
    const Dense i2 = times_identity(2, 1.0), i3 = times_identity(3, 1.0);
    const Case cases[] = {
        {i2, {p2(-1000), 1.0}, {p2(600), 0.0}, 1e-10, true},
        {i2, {p2(-900), 1.0}, {p2(700), 0.0}, 1e-10, true},
        {i2, {tiny, 0.0}, {p2(500), 0.0}, 1e-10 * tiny},
        {i2, {tiny, 0.0}, {p2(400), 0.0}, 1e-10 * tiny},
        {i2, {tiny, 0.0}, {p2(300), 0.0}, 1e-10 * tiny},
        {i2, {tiny, 0.0}, {p2(460), 0.0}, 0.0},
        {times_identity(2, p2(30)), {1.0, 1.0}, {p2(1000), p2(1000)}, 1e-10},
        // one step leaves a residual of exactly 0 at the working scale, where b's 2^-500 rounded
        // off: the residual against b is 2^-500, which meets the third and fourth tol only
        // (either sign), every finite residual meets an infinite tol, and a NaN tol is 0
        {i2, {p2(600), p2(-500)}, {0.0, 0.0}, p2(-501)},
        {i2, {p2(600), p2(-500)}, {0.0, 0.0}, p2(-500), false, p2(-500)},  // a tie: not below tol
        {i2, {p2(600), p2(-500)}, {0.0, 0.0}, p2(-499), true},
        {i2, {p2(600), p2(-500)}, {0.0, 0.0}, -1.5 * p2(-500), true},
        {i2, {p2(600), p2(-500)}, {0.0, 0.0}, inf, true},
        {i2, {p2(600), p2(-500)}, {0.0, 0.0}, -inf, true},
        {i2, {p2(600), p2(-500)}, {0.0, 0.0}, nan, false, p2(-500)},
        // two entries rounded off count by their norm, √2 2^-500
        {i3, {p2(600), p2(-500), p2(-500)}, {0.0, 0.0, 0.0}, 1.2 * p2(-500)},
        // a start whose small entries round at the working scale, the start's bits handed back:
        // the residual is that of the x handed back, met or not
        {i2, {p2(600), p2(-500)}, {p2(600), -3 * p2(-502)}, 1.5 * p2(-500), false, 7 * p2(-502)},
        {i2, {p2(600), 0.0}, {p2(600), p2(-500)}, 0.0, false, p2(-500)},
        {i2, {p2(600), 0.0}, {p2(600), p2(-500)}, p2(-501), false, p2(-500)},
        {i3, {p2(600), 0.0, 0.0}, {p2(600), p2(-480), -p2(-480)}, p2(-482), false, std::sqrt(2.0) * p2(-480)},
        {i3, {p2(600), 0.0, 0.0}, {p2(600), p2(-480), p2(-490)}, 0.0},
        {times_identity(2, 3.0), {3 * p2(600), 3 * p2(-500)}, {p2(600), -p2(-501)}, 0.0, false, 4.5 * p2(-500)},
        {times_identity(2, p2(200)), {p2(800), p2(-300)}, {p2(600), -3 * p2(-502)}, 1.5 * p2(-300), false,
         1.75 * p2(-300)},
        {i2, {p2(600), p2(-500)}, {p2(600), p2(-500) * (1 + p2(-40))}, p2(-530), true, p2(-540)},
        {i2, {p2(600), p2(-500)}, {p2(600), p2(-500)}, p2(-530), true, 0.0},
        // b's entry 3 2^-75 rounds to 2^-73 at the working scale 2^-1000: the residual reported
        // is that against the caller's b, however far the working one lies above it
        {i2, {p2(1000), 3 * p2(-75)}, {p2(1000), 0.0}, p2(500), true, 3 * p2(-75)},
        {i2, {p2(1000), 3 * p2(-75)}, {p2(1000) - p2(960), 0.0}, p2(990), true, p2(960)},
        // A near the top of the range, left unscaled beside its 2^-200: the start meets tol
        {{{top, top / 2, 0.0}, {top / 2, top, 0.0}, {0.0, 0.0, p2(-200)}},
         {p2(600), p2(600), p2(-500)},
         {0x1.fffffffffffffp-500, 0x1.fffffffffffffp-500, 0.0},
         p2(700),
         true},
        // a residual entry that underflows at the working scale 2^-455 (2^-650 2^-455) is no 0
        {{{p2(400), 0.0}, {0.0, 1.0}}, {0.0, 0.0}, {p2(55), -p2(-650)}, 0.0, false, p2(-650)},
        {{{p2(400), 0.0}, {0.0, 1.0}}, {0.0, p2(-809)}, {p2(55), -p2(-650)}, p2(-700)},
        // tol^2 underflows at the working scale: the residual of the x handed back decides
        {{{2.0, 0.0}, {0.0, 3.0}}, {p2(146), p2(150)}, {0.0, p2(922)}, p2(300)},
        // an x that rounds to 0 as it is handed back: the residual is |b|
        {{{p2(-390), -0x1.785f492eac470p-517, 0x1.991f53986381dp+121},
          {-0x1.785f492eac470p-517, p2(-634), 0x1.f2650e59ff47bp+0},
          {0x1.991f53986381dp+121, 0x1.f2650e59ff47bp+0, p2(640)}},
         {0x1.13deb5b3d6400p-663, -0x1.cb16b977095e0p-661, 0x1.3153cac3b3d0cp-655},
         {0.0, 0.0, 0.0},
         0.0},
        // at the caller's scale, b spanning 2^700: tol^2 underflows, the norm decides
        {{{1.0, 0.0}, {0.0, 3.0}}, {1.0, p2(-700)}, {0.0, 0.0}, p2(-600)},
        {{{2.0, 1.0}, {1.0, 3.0}}, {1.0, p2(-700)}, {0.0, 0.0}, p2(-600)},
        // the guard leaves alone a call whose x would pass 2^1000: |r|^2 overflows at the start
        // (|r| near 2^593, which an infinite tol^2 does not tell), and an indefinite A takes
        // |r| beyond the largest double (near 2^1177): the norms decide, each finite
        {{{0x1.05eaea6a3f255p+654, 0x1.e34198d06d7d8p-367}, {0x1.e34198d06d7d8p-367, 0x1.e34198d06d7d8p-366}},
         {0x1.80699e96e02f9p-466, -0x1.4b01b5eb9f514p-985},
         {0.0, -0x1.d9e6eaf1e0d49p+959},
         inf,
         true},
        {{{0x1.75721a8433ed4p-328, -0x1.eaf2eef8f4996p+596}, {-0x1.eaf2eef8f4996p+596, 0x1.0051c4fd6df0ep-568}},
         {0x1.f037f9c7de9b8p-583, 0.0},
         {0.0, 0x1.c39c7cd891b9ep-344},
         7.54872e-11},
        // A = 0: every step factor breaks down and x stays; its entries far below the largest
        // round at the working scale and get their bits back (no exponent taken from A's); a
        // call that finds nothing better than its start counts as at its floor
        {times_identity(2, 0.0), {p2(600), 0.0}, {p2(600), p2(-480)}, p2(601), true, p2(600)},
        {times_identity(2, 0.0), {p2(600), p2(-500)}, {p2(600), -3 * p2(-502)}, 0.0, false, -1.0, {}, 1},
        // a NaN in b: no residual meets any tol
        {times_identity(3, p2(-200)), {nan, p2(-900), 3 * p2(-1000)}, {0.0, 0x1.0000000001p-900, 0.0}, 2.0},
        // scaled by 2^-900, the start's 0x1.fffffffffffffp-123 rounds up to the smallest normal
        // double: its scaling is not exact, and the entry, which the call leaves where it
        // started, comes back with its own bits
        {i2, {p2(900), 0x1.fffffffffffffp-123}, {0.0, 0x1.fffffffffffffp-123}, 0.0, true, 0.0,
         {p2(900), 0x1.fffffffffffffp-123}},
        // x scales by 2^-2046, where the largest double rounds up to 2^-1022, which would scale
        // back to infinity: the solution lies beyond the range, and the start comes back
        {times_identity(2, p2(-1074)), {-0x1.856a26ca08cfp+972, 0x1.7a7ca3f3ca98bp+321}, {-top, -top},
         0x0.00000000000c6p-1022, false, -1.0, {-top, -top}},
    };
    for (Solver w : {Solver::cg, Solver::cr, Solver::pcg}) {
        for (const Case& c : cases) {
            kv::SparseSystem sys = dense_system(c.a, c.b, c.x);
            const kv::SolveReport rep = run_solver(sys, w, c.tol);
            SCOPED_TRACE("solver " + std::to_string(int(w)) + ", b0 2^" + std::to_string(std::ilogb(c.b[0])) +
                         ", x0 2^" + std::to_string(std::ilogb(c.x[0])) + ", tol " + std::to_string(c.tol));
            expect_report_of_x(rep, c.a, c.b, sys.x, c.tol);
            const double rhs = static_cast<double>(exact_norms(c.a, c.b, sys.x).rhs);
            EXPECT_TRUE(rep.rhs_norm == rhs || std::isnan(rhs));
            if (!c.x_back.empty()) {
                EXPECT_EQ(sys.x, c.x_back);
            }
            if (c.residual >= 0.0) {
                const long double res = exact_norms(c.a, c.b, sys.x).residual, tol = std::abs(c.tol);
                EXPECT_EQ(static_cast<double>(res), c.residual);
                EXPECT_EQ(rep.converged, res == 0.0L || res < tol);
            }
            EXPECT_TRUE(rep.converged || !c.converges) << rep.iterations << " iterations";
            if (c.floor >= 0) {
                EXPECT_EQ(rep.at_floor, c.floor == 1);
            }
        }
    }
}

// Random small systems across the double range: symmetric (diagonally dominant, merely symmetric
// with a positive diagonal, or banded; 2 to 6 rows, not diagonal) whose entries, b and start x are
// log-uniform within 2^±span around random centres, clipped to 2^-1070 and 2^1010, with zeros;
// tol 0, NaN, ±inf or log-uniform over the doubles; each solved once by cg, cr or pcg. Every
// report tells of the x handed back what expect_report_of_x checks. KESTROVAN_REPORT_CALLS and
// KESTROVAN_REPORT_SEED set the calls (20000) and the seed (1) for a longer audit by hand.
TEST(KrylovProcess, RandomSystemsAcrossTheRangeReportTheXHandedBack) {
    const auto env = [](const char* name, unsigned long fallback) {
        const char* v = std::getenv(name);
        return v != nullptr ? std::strtoul(v, nullptr, 10) : fallback;
    };
    const unsigned long calls = env("KESTROVAN_REPORT_CALLS", 20000);
    std::mt19937_64 rng(env("KESTROVAN_REPORT_SEED", 1));
    const auto below = [&](unsigned m) { return static_cast<int>(rng() % m); };
    const auto log_uniform = [&](int lo, int hi) {  // ±[1, 2) 2^e, e uniform in [lo, hi)
        const double e = std::uniform_real_distribution<double>(lo, hi)(rng);
        const double v = std::ldexp(std::uniform_real_distribution<double>(1.0, 2.0)(rng), static_cast<int>(std::floor(e)));
        return (rng() & 1) != 0 ? -v : v;
    };
    enum Kind { dominant, symmetric, band };
    for (unsigned long call = 0; call < calls; ++call) {
        const std::size_t n = 2 + below(5);
        const int span = 1 + below(1000);
        const auto around = [&](int centre) {
            const int lo = std::max(-1070, centre - span), hi = std::min(1010, centre + span);
            return log_uniform(lo, std::max(lo + 1, hi));
        };
        const int ca = below(2001) - 1000, cb = below(2001) - 1000, cx = below(2001) - 1000;
        const Kind kind = static_cast<Kind>(below(3));
        Dense a(n, std::vector<double>(n, 0.0));
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = i; j < n; ++j) {
                if ((kind == band && j > i + 1) || (i != j && below(4) == 0)) continue;
                const double v = around(ca);
                a[i][j] = a[j][i] = i == j ? std::abs(v) : v;
            }
        }
        if (kind == dominant) {
            for (std::size_t i = 0; i < n; ++i) {
                double off = 0.0;
                for (std::size_t j = 0; j < n; ++j) off += j != i ? std::abs(a[i][j]) : 0.0;
                const double d = 2 * off + a[i][i];
                if (std::isfinite(d) && d > 0.0) a[i][i] = d;
            }
        }
        std::vector<double> b(n), x(n);
        for (std::size_t i = 0; i < n; ++i) {
            b[i] = below(5) == 0 ? 0.0 : around(cb);
            x[i] = below(3) == 0 ? 0.0 : around(cx);
        }
        double tol = 0.0;
        switch (below(8)) {
            case 0: break;
            case 1: tol = std::nan(""); break;
            case 2: tol = (rng() & 1) != 0 ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity(); break;
            default: tol = log_uniform(-1074, 1023);
        }
        const Solver w = static_cast<Solver>(below(3));
        kv::SparseSystem sys = dense_system(a, b, x);
        const kv::SolveReport rep = run_solver(sys, w, tol);
        SCOPED_TRACE("call " + std::to_string(call) + ", solver " + std::to_string(int(w)));
        expect_report_of_x(rep, a, b, sys.x, tol, std::numeric_limits<double>::denorm_min());
        if (HasFailure()) break;  // the first failing system is enough to look at
    }
}
// Where every entry of the x handed back rounds to 0 though the working x does not, in a system
// not held about values, the report says why: the solution lies below the double range where that
// x solved the system at the working scale (it met tol there, or its rows lie at their rounding);
// elsewhere the iterates do, where x came in as 0, and another call would repeat this one. A call
// cut off before it reached the solution's large entries solved nothing: on the diagonal of 2^90
// down to 1 (30 rows, b near 2^-1005) cg's 30 iterates stay below 2^-1022 while the solution
// reaches 1.1e-302 (and its residual lies above |b|); with the diagonal times 2^500 they stay
// below 2^-1074, and x comes back 0. A call that ends so is not at its floor; one whose x, an
// increment to values it is held about, rounds to 0 is (those values hold the solution to their
// rounding).
TEST(KrylovProcess, ASolutionBelowTheRangeIsReportedWhereTheCallSolvedIt) {
    const auto p2 = [](int e) { return std::ldexp(1.0, e); };
    const auto scaled = [](kv::SparseSystem sys, int a, int b) {  // A 2^a, b 2^b
        for (double& v : sys.mat.vals) v = std::ldexp(v, a);
        for (double& v : sys.rhs) v = std::ldexp(v, b);
        return sys;
    };
    std::vector<double> spread(30), spread_b(30);
    for (int i = 0; i < 30; ++i) {
        spread[i] = p2(90 - 90 * i / 29);
        spread_b[i] = std::ldexp(1.0 + 0.1 * i, -1005);
    }
    const std::vector<double> two = {p2(500), 3 * p2(500)}, zeros(2, 0.0);
    // The 20 x 20 Laplacian times 2^500, b near 2^-600: x near 2^-1100, below the range; a tol
    // of 1e-3 |b| is met at the working scale long before its rows come to their rounding.
    const kv::SparseSystem laplace = scaled(test_system(laplace_2d(20)), 500, -600);
    const double laplace_b = std::ldexp(std::sqrt(kv::norm_sqr(test_system(laplace_2d(20)).rhs)), -600);
    const std::vector<Solver> all = {Solver::cg, Solver::cr, Solver::pcg};
    kv::SparseSystem held = diagonal_system(two, {p2(-600), p2(-601)}, zeros);
    held.about = {1.0, 1.0};
    const kv::SparseSystem deep = scaled(diagonal_system(spread, spread_b, std::vector<double>(30, 0.0)), 500, 0);
    kv::SparseSystem deep_moved = deep;
    deep_moved.x[0] = p2(-1050);
    const struct {
        kv::SparseSystem sys;
        double tol;
        std::vector<Solver> solvers;
        bool below, iterates;
        int floor;  // at_floor where 0 or 1; -1: the call may meet tol
    } cases[] = {
        {diagonal_system(two, {p2(-600), p2(-601)}, zeros), 0.0, all, true, false, 0},  // x near 2^-1100: 0
        {diagonal_system(two, {p2(-400), p2(-401)}, zeros), 0.0, all, false, false, -1},  // near 2^-900: inside
        {laplace, 1e-3 * laplace_b, all, true, false, 0},
        {diagonal_system(spread, spread_b, std::vector<double>(30, 0.0)), 0.0, {Solver::cg}, false, false, 0},
        {deep, 0.0, {Solver::cg}, false, true, 0},
        {deep_moved, 0.0, {Solver::cg}, false, false, 0},  // from x_0 = 2^-1050: another call would not repeat it
        {held, 0.0, all, false, false, 1},  // held about 1: 2^-1100 is no value of its own
    };
    for (const auto& c : cases) {
        for (const Solver w : c.solvers) {
            kv::SparseSystem sys = c.sys;
            const kv::SolveReport rep = run_solver(sys, w, c.tol);
            SCOPED_TRACE("solver " + std::to_string(int(w)) + ", b0 " + std::to_string(c.sys.rhs[0]));
            EXPECT_EQ(rep.below_range, c.below);
            EXPECT_EQ(rep.iterates_below, c.iterates);
            EXPECT_FALSE(rep.converged && (c.below || c.iterates));
            if (c.floor >= 0) {
                EXPECT_EQ(rep.at_floor, c.floor == 1);
            }
        }
    }
}

// A solution inside the range whose iterates pass beyond it on their way: pcg's first refresh on
// this band system, of solution 0.9 times the largest double, lies beyond the range (less than a
// binade), and the call goes on to the solution. Ending at the first refresh beyond, the call
// reported the solution beyond the range.
std::string iterates_beyond_the_range_on_their_way_go_on() {
    kv::SparseSystem unit = test_system(banded(1000, 3));
    kv::SparseSystem sys = unit;
    kv::pcg(unit, 1e-12);
    double top = 0.0, b_sq = 0.0;
    for (const double v : unit.x) top = std::max(top, std::abs(v));
    for (const double v : unit.rhs) b_sq += v * v;
    const double factor = 0.9 * (std::numeric_limits<double>::max() / top);
    for (double& v : sys.rhs) v *= factor;
    const kv::SolveReport rep = kv::pcg(sys, 1e-9 * std::sqrt(b_sq) * factor);
    double off = 0.0;
    for (std::size_t i = 0; i < sys.x.size(); ++i) off = std::max(off, std::abs(sys.x[i] / factor - unit.x[i]));
    if (rep.beyond_range || !rep.converged || !(off <= 1e-6 * top))
        return "beyond " + std::to_string(rep.beyond_range) + ", converged " + std::to_string(rep.converged) +
               ", x off by " + std::to_string(off / top);
    return "";
}

TEST(KrylovProcess, IteratesBeyondTheRangeOnTheirWayGoOn) { with_workers("1", iterates_beyond_the_range_on_their_way_go_on); }

// A call allocates its lists before it begins and nothing once it has begun (counted from its
// first poll to its return, the report included: an allocation that failed there would leave
// the call without its end); the lists of the report at the caller's scale only where the guard
// scales: 16 bytes a row that a call the guard leaves alone does without.
std::string a_call_allocates_nothing_once_it_has_begun() {
    std::string err;
    for (Solver w : {Solver::cg, Solver::cr, Solver::pcg}) {
        std::uint64_t bytes[2] = {0, 0};
        for (const int e : {0, 600}) {
            kv::SparseSystem sys = test_system(laplace_2d(40));
            for (double& v : sys.rhs) v = std::ldexp(v, e);
            std::uint64_t at_begin = 0;
            bool polled = false;
            const kv::SolvePoll poll = [&] {
                if (!polled) at_begin = allocations.load();
                polled = true;
            };
            allocations = 0;
            allocated_bytes = 0;
            counting = true;
            const kv::SolveReport rep = run_solver(sys, w, 0.0, poll);
            counting = false;
            bytes[e == 0 ? 0 : 1] = allocated_bytes.load();
            const std::string call = "solver " + std::to_string(int(w)) + " at 2^" + std::to_string(e) + ": ";
            if (!polled || rep.iterations < 1000) err += call + "too short to poll; ";
            if (allocations.load() != at_begin)
                err += call + std::to_string(allocations.load() - at_begin) + " allocations after it began; ";
        }
        if (bytes[0] + 16 * 1600 > bytes[1])
            err += "solver " + std::to_string(int(w)) + ": " + std::to_string(bytes[0]) + " bytes plain, " +
                   std::to_string(bytes[1]) + " scaled; ";
    }
    return err;
}

TEST(KrylovProcess, ACallAllocatesNothingOnceItHasBegun) {
    with_workers("1", a_call_allocates_nothing_once_it_has_begun);
}
