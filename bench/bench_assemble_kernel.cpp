// Cost of the element kernel on one thread, per power of a plain cell: the element system (set-up,
// basis tabulation and element sums), the same with the static condensation, and the flop rate
// of the element sums (every point sum counted as 2·N flops).
// Build (from the repository, after building the core library into build/<dir>), one command:
//   T=$(python3 tools/find_tbb.py); g++ -std=c++20 -O3 -ffp-contract=off -Isrc
//   bench/bench_assemble_kernel.cpp build/<dir>/libkestrovan_core.a "$T/../../libtbb.so.12"
//   -Wl,-rpath,"$T/../.." -o bench_assemble_kernel
// Usage: ./bench_assemble_kernel [seconds per measurement, default 0.5]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "elems/kernel.hpp"
#include "elems/quad.hpp"

namespace {

using Clock = std::chrono::steady_clock;

kv::FieldExpr constant_field(std::vector<double> vals) {
    kv::FieldExpr f;
    f.arena.new_var();
    f.arena.new_var();
    for (double v : vals) f.nodes.push_back(f.arena.new_cst(v));
    f.cols = vals.size();
    return f;
}

// Seconds per call of f, repeated until `budget` seconds have passed.
template <class F>
double per_call(double budget, F&& f) {
    f();
    long n = 0;
    const auto t0 = Clock::now();
    double t = 0;
    do {
        f();
        ++n;
        t = std::chrono::duration<double>(Clock::now() - t0).count();
    } while (t < budget);
    return t / double(n);
}

}  // namespace

int main(int argc, char** argv) {
    const double budget = argc > 1 ? std::atof(argv[1]) : 0.5;
    kv::GroupMap force, moment;
    force.emplace(0, constant_field({1.0}));
    moment.emplace(0, constant_field({0.5, 0.25}));
    const std::array<double, 3> consts{1.0, 10.0, 1.0};
    std::printf("%3s %14s %16s %16s %16s\n", "p", "sums [us]", "condense [us]", "cell [us]", "sums GF/s");
    for (int p = 2; p <= 10; ++p) {
        kv::Elem cell;
        cell.tag = static_cast<std::uint64_t>(p - 2);
        cell.q = static_cast<std::uint32_t>(p);
        cell.coords = {0.3, -0.2, 0.1, 1.3, 1.7, 0.4};
        kv::ElemMatrices m;
        kv::ElemVectors v;
        kv::KernelScratch sc;
        const double ts = per_call(budget, [&] {
            kv::elem_system(cell, kv::ElemRows::all, m, v, consts, force, moment, sc);
        });
        const double ta = per_call(budget, [&] { static_cast<void>(kv::elem_assemble(cell, m, v, consts, force, moment, sc)); });
        const double ns = (p + 1) * (p + 2) / 2, nc = p * (p + 1);
        const double sums = ns * (1 + 2 * ns + 2 * nc) + nc * (2 + 2 * ns + 3 * nc);
        const double flops = sums * 2.0 * double(kv::quad_points(p));
        std::printf("%3d %14.1f %16.1f %16.1f %16.2f\n", p, ts * 1e6, std::max(0.0, ta - ts) * 1e6, ta * 1e6,
                    flops / ts * 1e-9);
    }
}
