// The solver on the whole-model plate of bench/bench_model.py (about 10^6 free dofs): pcg to
// 1e-8 and to an unattainable 1e-300 from x = 0, with the iterations, seconds and milliseconds per
// iteration, the bytes one iteration must move at least, and the parallel copy bandwidth measured
// in the same run; their ratio is the effective bandwidth of an iteration over copy bandwidth.
// Then each solver once more to 1e-300 from the floor iterate pcg left (where the call ends, as
// a fraction of n), and how long an interrupt takes to end a long cg solve (a poll that throws
// once a flag is set, as Ctrl-C does through the binding).
// Usage: bench_solve [free dofs, default 1e6] [powers, default 4,8]
//        (worker count from KESTROVAN_NUM_THREADS as usual)
//
// Bytes of one pcg iteration, at least: the product q = A p reads the matrix values (8 per
// entry), run headers (8 per run) and row starts (4 per row) once, p and writes q (8 + 8 per row);
// then dot(p, q) reads 2 vectors, x += a p and r -= a q read 2 and write 1 each, z = d r reads 2
// and writes 1, dot(r, z) reads 2, p = b p + z reads 2 and writes 1: 18 passes of 8 bytes per
// row in all. The residual refresh every round(sqrt(n)) iterations is left out (under 1%).
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/assemble.hpp"
#include "api/nexus.hpp"
#include "lacc/krylov.hpp"
#include "lacc/pool.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double pi = std::numbers::pi;
constexpr double c0 = 1.0, c1 = 10.0, c2 = 0.1;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// (free dofs, system rows) of the k x k plate of power p, as bench_model.py counts them.
std::pair<std::int64_t, std::int64_t> counts(std::int64_t k, std::int64_t p) {
    const std::int64_t verts = (k - 1) * (k - 1), edges = 3 * k * k - 2 * k;
    const std::int64_t rows = verts + edges * (2 * p - 1);
    return {rows + 2 * k * k * ((p - 1) * (p - 2) / 2 + p * (p - 2)), rows};
}

enum Term { S, Cx, Cy, X, Y, XY };

// A field with x, y as nodes 0, 1 and one output per list of (factor, term).
kv::FieldExpr field(const std::vector<std::vector<std::pair<double, Term>>>& outputs) {
    kv::FieldExpr f;
    kv::Arena& a = f.arena;
    const std::uint64_t x = a.new_var(), y = a.new_var();
    const std::uint64_t sx = a.sin(a.mul_f64(x, pi)), cx = a.cos(a.mul_f64(x, pi));
    const std::uint64_t sy = a.sin(a.mul_f64(y, pi)), cy = a.cos(a.mul_f64(y, pi));
    const std::array<std::uint64_t, 6> terms = {a.mul(sx, sy), a.mul(cx, sy), a.mul(sx, cy), x, y, a.mul(x, y)};
    for (const auto& parts : outputs) {
        std::uint64_t node = a.new_cst(0.0);
        for (const auto& [factor, term] : parts) node = a.add(node, a.mul_f64(terms[term], factor));
        f.nodes.push_back(node);
    }
    f.cols = f.nodes.size();
    return f;
}

// The assembled plate: unit square in k x k squares of two power-p cells, u = S + xy on the whole
// boundary, constants (1, 10, 0.1), the loads of phi = grad u + (Cx, 0).
kv::Nexus plate(std::int32_t k, std::int32_t p) {
    const std::int32_t n = k + 1;
    std::vector<std::array<double, 2>> pts;
    for (std::int32_t j = 0; j < n; ++j)
        for (std::int32_t i = 0; i < n; ++i) pts.push_back({double(i) / k, double(j) / k});
    std::vector<kv::EdgeInput> edges;
    std::vector<kv::CellInput> cells;
    std::vector<kv::EdgeKey> bedges;
    auto on_side = [&](std::int32_t a, std::int32_t b) {
        return (a % n == b % n && (a % n == 0 || a % n == k)) || (a / n == b / n && (a / n == 0 || a / n == k));
    };
    for (std::int32_t j = 0; j < k; ++j) {
        for (std::int32_t i = 0; i < k; ++i) {
            const std::int32_t v = i + n * j;
            // The diagonal (v, v + n + 1) once, with the lower and the right edge of the square;
            // the upper and left edges come with the squares above and to the left, or close the plate.
            for (const kv::EdgeKey& e : {kv::EdgeKey{v, v + 1}, kv::EdgeKey{v, v + n}, kv::EdgeKey{v, v + n + 1}}) {
                edges.push_back({e, p});
                if (on_side(e.first, e.second)) bedges.push_back(e);
            }
            if (i == k - 1) edges.push_back({{v + 1, v + n + 1}, p}), bedges.push_back({v + 1, v + n + 1});
            if (j == k - 1) edges.push_back({{v + n, v + n + 1}, p}), bedges.push_back({v + n, v + n + 1});
            cells.push_back({{v, v + 1, v + n + 1}, p, p});
            cells.push_back({{v, v + n, v + n + 1}, p, p});
        }
    }
    std::vector<std::int32_t> bvers;
    for (const auto& [a, b] : bedges) bvers.push_back(a), bvers.push_back(b);
    std::sort(bvers.begin(), bvers.end());
    bvers.erase(std::unique(bvers.begin(), bvers.end()), bvers.end());

    kv::Nexus nx = kv::Nexus::build(pts, edges, cells);
    nx.set_boundary(bvers, bedges);
    nx.set_dofs();
    nx.set_solver();
    nx.embed_bcond(bvers, bedges, field({{{1.0, S}, {1.0, XY}}}));
    nx.set_consts({c0, c1, c2});
    nx.set_force(0, {}, field({{{-c0 * pi, S}}}));
    nx.set_moment(0, {}, field({{{(c1 - c0) * pi + c1 + c2 * pi * pi, Cx}, {c1 - c0, Y}},
                                {{(c1 - c0) * pi - c2 * pi * pi, Cy}, {c1 - c0, X}}}));
    kv::assemble(nx);
    return nx;
}

// Best bandwidth (bytes read plus written per second) of a parallel copy of `bytes`, cut into
// four pieces per worker.
double copy_bandwidth(std::size_t bytes) {
    const std::size_t len = bytes / sizeof(double);
    std::vector<double> src(len, 1.5), dst(len, 0.0);
    const std::size_t pieces = 4 * kv::num_workers();
    double best = 1e300;
    for (int rep = 0; rep < 10; ++rep) {
        const auto t0 = Clock::now();
        kv::par_for(pieces, [&](std::size_t k) {
            const std::size_t lo = len * k / pieces, hi = len * (k + 1) / pieces;
            std::memcpy(dst.data() + lo, src.data() + lo, (hi - lo) * sizeof(double));
        });
        best = std::min(best, seconds_since(t0));
    }
    return 2.0 * static_cast<double>(len * sizeof(double)) / best;
}

}  // namespace

// Seconds from setting the flag, `after` seconds into a cg solve to tol 0 from x = 0, until the
// solve has ended by the exception its poll throws.
double interrupt_delay(kv::SparseSystem& sys, double after) {
    std::fill(sys.x.begin(), sys.x.end(), 0.0);
    std::atomic<bool> flag{false};
    Clock::time_point set_at;
    std::thread timer([&] {
        std::this_thread::sleep_for(std::chrono::duration<double>(after));
        set_at = Clock::now();
        flag.store(true);
    });
    try {
        kv::cg(sys, 0.0, [&] {
            if (flag.load()) throw std::runtime_error("interrupt");
        });
    } catch (const std::runtime_error&) {
    }
    const auto ended = Clock::now();
    timer.join();
    return std::chrono::duration<double>(ended - set_at).count();
}

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it is measured, also into a pipe
    const double want = argc > 1 ? std::atof(argv[1]) : 1e6;
    std::vector<std::int32_t> powers;
    for (const char* s = argc > 2 ? argv[2] : "4,8"; *s;) {
        char* end = nullptr;
        powers.push_back(static_cast<std::int32_t>(std::strtol(s, &end, 10)));
        s = *end ? end + 1 : end;
    }
    std::printf("workers %llu\n", static_cast<unsigned long long>(kv::num_workers()));
    for (const std::int32_t p : powers) {
        std::int32_t k = 1;
        for (std::int32_t c = 1; c < 4000; ++c) {
            if (std::abs(double(counts(c, p).first) - want) < std::abs(double(counts(k, p).first) - want)) k = c;
        }
        const auto t0 = Clock::now();
        kv::Nexus nx = plate(k, p);
        const double t_build = seconds_since(t0);
        kv::SparseSystem& sys = nx.system;
        const std::size_t n = sys.rhs.size();
        const double bytes = 8.0 * double(sys.mat.vals.size()) + 8.0 * double(sys.mat.runs.size()) +
                             4.0 * double(sys.mat.row_start.size()) + 18.0 * 8.0 * double(n);
        const double copy = copy_bandwidth(static_cast<std::size_t>(bytes));
        std::printf("\npower %d, k = %d: %lld free dofs, %zu system rows, %zu matrix entries, %.1f MB per iteration"
                    " (built and assembled in %.1f s)\n",
                    p, k, static_cast<long long>(counts(k, p).first), n, sys.mat.vals.size(), bytes / 1e6, t_build);
        std::printf("parallel copy %.2f GB/s (read + write)\n", copy / 1e9);
        std::printf("%10s %11s %10s %10s %12s %10s %12s %8s\n", "tol", "iterations", "residual", "met", "seconds",
                    "ms/iter", "iter GB/s", "/copy");
        for (const double tol : {1e-8, 1e-300}) {
            std::fill(sys.x.begin(), sys.x.end(), 0.0);
            const auto t1 = Clock::now();
            const kv::SolveReport rep = kv::pcg(sys, tol);
            const double t = seconds_since(t1);
            const double per_iter = t / double(std::max<std::uint64_t>(rep.iterations, 1));
            std::printf("%10.0e %11llu %10.3e %10s %12.2f %10.3f %12.2f %8.2f\n", tol,
                        static_cast<unsigned long long>(rep.iterations), rep.residual, rep.converged ? "yes" : "no", t,
                        per_iter * 1e3, bytes / per_iter / 1e9, bytes / per_iter / copy);
        }
        const std::vector<double> floor_x = sys.x;
        std::printf("from the floor iterate, tol 1e-300:\n%10s %11s %10s %10s %12s\n", "solver", "iterations", "of n",
                    "residual", "seconds");
        for (const char* name : {"pcg", "cg", "cr"}) {
            sys.x = floor_x;
            const auto t1 = Clock::now();
            const std::string w = name;
            const kv::SolveReport rep = w == "pcg" ? kv::pcg(sys, 1e-300) : w == "cg" ? kv::cg(sys, 1e-300) : kv::cr(sys, 1e-300);
            std::printf("%10s %11llu %10.2f %10.3e %12.2f\n", name, static_cast<unsigned long long>(rep.iterations),
                        double(rep.iterations) / double(n), rep.residual, seconds_since(t1));
        }
        std::printf("interrupt 1 s into a cg solve: ended %.1f ms after the flag\n", interrupt_delay(sys, 1.0) * 1e3);
    }
    return 0;
}
