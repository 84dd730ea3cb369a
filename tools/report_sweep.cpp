// A random audit of the solvers' reports, run by hand: small symmetric systems (diagonally
// dominant, merely symmetric or banded; not diagonal) whose entries, b and start x span 2^-1070 to
// 2^1010 around random centres, tol 0, NaN, ±inf or random, each solved once by cg, cr or pcg.
// The residual of the x handed back is formed in binary128 (products exact, range 2^±16382) and
// the report must give it to within the rounding of forming it in doubles, with converged exactly
// where it is 0 or below |tol| (NaN as 0) but for ties within that rounding; x and both norms
// finite; an x handed back as 0 reports |b|. CASE=k prints case k's system.
// Build against a build tree (here build/dev) and run:
//   g++ -std=c++20 -O2 -ffp-contract=off -Isrc tools/report_sweep.cpp build/dev/libkestrovan_core.a
//       -ltbb -lquadmath -L<python prefix>/lib -Wl,-rpath,<python prefix>/lib -o build/report_sweep
//   KESTROVAN_NUM_THREADS=1 build/report_sweep [calls, default 10000] [seed]
#include <quadmath.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>
#include "lacc/krylov.hpp"
using namespace kv;
using q = __float128;
static std::mt19937_64 rng(12345);
double logu(int lo, int hi) {
    std::uniform_real_distribution<double> e(lo, hi), m(1.0, 2.0);
    double v = std::ldexp(m(rng), (int)std::floor(e(rng)));
    return (rng() & 1) ? -v : v;
}
int main(int argc, char** argv) {
    long calls = argc > 1 ? atol(argv[1]) : 10000;
    if (argc > 2) rng.seed(atol(argv[2]));
    long bad_verdict = 0, bad_res = 0, bad_x = 0, nonfinite = 0, zero_x_res = 0, done = 0, conv = 0;
    const double eps = std::numeric_limits<double>::epsilon();
    for (long c = 0; c < calls; ++c) {
        int n = 2 + rng() % 5;
        int span = 1 + rng() % 1000;  // entries within 2^±span around a centre
        int ca = (int)(rng() % 2001) - 1000, cb = (int)(rng() % 2001) - 1000, cx = (int)(rng() % 2001) - 1000;
        auto pick = [&](int centre) { int lo = std::max(-1070, centre - span), hi = std::min(1010, centre + span); return logu(lo, std::max(lo + 1, hi)); };
        std::vector<std::vector<double>> A(n, std::vector<double>(n, 0.0));
        int kind = rng() % 3;  // 0: dominant diagonal, 1: random symmetric with positive diagonal, 2: banded
        for (int i = 0; i < n; ++i) for (int j = i; j < n; ++j) {
            if (kind == 2 && j > i + 1) continue;
            if (i != j && rng() % 4 == 0) continue;
            double v = pick(ca);
            A[i][j] = A[j][i] = i == j ? std::abs(v) : v;
        }
        if (kind == 0) for (int i = 0; i < n; ++i) { double s = 0; for (int j = 0; j < n; ++j) if (j != i) s += std::abs(A[i][j]); double d = s * 2 + std::abs(A[i][i]); if (std::isfinite(d) && d > 0) A[i][i] = d; }
        std::vector<double> b(n), x(n);
        for (int i = 0; i < n; ++i) { b[i] = rng() % 5 == 0 ? 0.0 : pick(cb); x[i] = rng() % 3 == 0 ? 0.0 : pick(cx); }
        double tol;
        switch (rng() % 8) {
            case 0: tol = 0.0; break;
            case 1: tol = std::nan(""); break;
            case 2: tol = (rng() & 1) ? INFINITY : -INFINITY; break;
            default: tol = logu(-1074, 1023); break;
        }
        // the system
        std::vector<std::vector<std::int32_t>> rows(n);
        for (int i = 0; i < n; ++i) for (int j = 0; j < n; ++j) if (A[i][j] != 0.0 || i == j) rows[i].push_back(j);
        auto lay = SprMat::from_rows(rows);
        SparseSystem s; SprMat m; m.vals.assign(lay.nnz, 0.0); m.row_start = lay.row_start; m.runs = lay.runs; m.nrows = m.ncols = n;
        s.set_matrix(m);
        { std::size_t k = 0; for (int i = 0; i < n; ++i) for (int j : rows[i]) s.mat.vals[k++] = A[i][j]; }
        s.rhs = b; s.x = x;
        int which = rng() % 3;
        if (getenv("CASE") && atol(getenv("CASE")) == c) {
            std::printf("case %ld solver %d tol %a\n  A:", c, which, tol);
            for (auto& row : A) { for (double v : row) std::printf(" %a", v); std::printf(" |"); }
            std::printf("\n  b:"); for (double v : b) std::printf(" %a", v);
            std::printf("\n  x0:"); for (double v : x) std::printf(" %a", v); std::printf("\n");
        }
        SolveReport r = which == 0 ? cg(s, tol, {}) : which == 1 ? cr(s, tol, {}) : pcg(s, tol, {});
        ++done;
        bool xf = true; for (double v : s.x) xf = xf && std::isfinite(v);
        if (!xf) { ++bad_x; continue; }
        q rr = 0, bb = 0, ww = 0;
        for (int i = 0; i < n; ++i) {
            q ri = b[i], wi = fabsq((q)b[i]);
            for (int j = 0; j < n; ++j) { q p = (q)A[i][j] * (q)s.x[j]; ri -= p; wi += fabsq(p); }
            rr += ri * ri; bb += (q)b[i] * (q)b[i]; ww += wi * wi * (n + 1);
        }
        q res = sqrtq(rr), rhs = sqrtq(bb), band = 4 * eps * sqrtq(ww) + (q)1e-15 * res + (q)1e-320;
        if (!std::isfinite(r.residual_wide.m) || !std::isfinite(r.rhs_wide.m)) {
            ++nonfinite;
            if (nonfinite < 6) {
                std::printf("nonfinite: case %ld solver %d n %d tol %g it %llu res %g beyond %d\n  A:", c, which, n, tol, (unsigned long long)r.iterations, r.residual_wide.m, r.beyond_range);
                for (auto& row : A) { for (double v : row) std::printf(" %a", v); std::printf(" |"); }
                std::printf("\n  b:"); for (double v : b) std::printf(" %a", v);
                std::printf("\n  x0:"); for (double v : x) std::printf(" %a", v);
                std::printf("\n  x:"); for (double v : s.x) std::printf(" %a", v);
                std::printf("\n");
            }
            continue;
        }
        q rep = ldexpq((q)r.residual_wide.m, r.residual_wide.e), repb = ldexpq((q)r.rhs_wide.m, r.rhs_wide.e);
        if (fabsq(rep - res) > band) {
            ++bad_res;
            if (bad_res < 10) { char b1[64], b2[64]; quadmath_snprintf(b1, 64, "%.6Qe", res); quadmath_snprintf(b2, 64, "%.6Qe", rep); std::printf("res: case %ld solver %d kind %d n %d exact %s reported %s it %llu\n", c, which, kind, n, b1, b2, (unsigned long long)r.iterations); }
        }
        if (fabsq(repb - rhs) > 4 * eps * rhs) ++bad_res;
        bool allzero = true; for (double v : s.x) allzero = allzero && v == 0.0;
        if (allzero && r.residual != r.rhs_norm && !(r.residual_wide.m == r.rhs_wide.m && r.residual_wide.e == r.rhs_wide.e)) ++zero_x_res;
        q t = std::isnan(tol) ? 0 : fabsq((q)tol);
        bool want = res == 0 || res < t;
        bool tie = fabsq(res - t) <= band;
        if (!tie && want != r.converged) {
            ++bad_verdict;
            if (bad_verdict < 10) { char b1[64]; quadmath_snprintf(b1, 64, "%.6Qe", res); std::printf("verdict: case %ld solver %d kind %d n %d exact %s tol %g converged %d it %llu\n", c, which, kind, n, b1, tol, r.converged, (unsigned long long)r.iterations); }
        }
        conv += r.converged;
    }
    std::printf("calls %ld: converged %ld, wrong verdicts %ld, residuals beyond rounding %ld, x not finite %ld, norms not finite %ld, x = 0 residual != |b| %ld\n", done, conv, bad_verdict, bad_res, bad_x, nonfinite, zero_x_res);
}
