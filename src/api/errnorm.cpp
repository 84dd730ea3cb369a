// The chunked parallel sums of the error norms over all or chosen cells.
#include "api/errnorm.hpp"

#include <algorithm>
#include <cmath>

#include "api/gate.hpp"
#include "elems/err_energy.hpp"
#include "lacc/check.hpp"
#include "lacc/pool.hpp"
#include "lacc/wide.hpp"

namespace kv {

namespace {

using CellErr = double (*)(const Elem&, FieldExpr&);
using CellErrScaled = Wide (*)(const Elem&, FieldExpr&);

// Σ kernel(cell) over the chosen cells (all when `cells` is empty, else the sorted and unique
// indices), in chunks of the chunk rule summed by `sum`. The chunk bodies evaluate the reference
// in place, so every chunk works on a clone of its own: one deep copy of the arena per chunk, not
// per cell.
template <class R, class Kernel, class Sum>
R err_sum(const Nexus& nx, const FieldExpr& ref, const std::vector<std::uint64_t>& cells, Kernel kernel, Sum sum) {
    const std::vector<Elem>& all = nx.cells;
    const std::size_t len = cells.empty() ? all.size() : cells.size();
    return sum(len, chunk_size(len), [&](std::size_t lo, std::size_t hi) {
        FieldExpr clone = ref;
        R total{};
        for (std::size_t i = lo; i < hi; ++i) total += kernel(cells.empty() ? all[i] : checked_at(all, cells[i]), clone);
        return total;
    });
}

// Whether the reference is finite at every rule point of the chosen cells (all when `cells` is
// empty). Runs where a norm is not finite only, serially.
bool reference_finite(const Nexus& nx, const FieldExpr& ref, const std::vector<std::uint64_t>& cells) {
    const std::size_t len = cells.empty() ? nx.cells.size() : cells.size();
    FieldExpr clone = ref;
    for (std::size_t i = 0; i < len; ++i)
        if (!reference_finite(checked_at(nx.cells, cells.empty() ? i : cells[i]), clone, ref.cols)) return false;
    return true;
}

// Whether the chosen cells (all when `cells` is empty) hold finite inputs (api/gate.hpp).
bool cells_finite(const Nexus& nx, const std::vector<std::uint64_t>& cells) {
    const std::size_t len = cells.empty() ? nx.cells.size() : cells.size();
    for (std::size_t i = 0; i < len; ++i)
        if (!inputs_finite(checked_at(nx.cells, cells.empty() ? i : cells[i]))) return false;
    return true;
}

// sqrt(Σ kernel(cell)): the plain sum as long as it is finite and so far above the subnormal range
// that the squares lost below it cannot reach its last bits (the kernels square their values at
// the unit cell's size, so a cell loses at most about 2^−1070 there, whatever its size);
// otherwise the sum of the cells' scaled values, whose root is returned when it fits in a double;
// beyond, ±inf with the reason naming `call` noted with the gate (OverflowError). Values that are
// not finite give the plain result.
double err_norm(const char* call, const Nexus& nx, const FieldExpr& ref, std::vector<std::uint64_t> cells,
                CellErr plain, CellErrScaled scaled) {
    // Sorted and unique: each cell counts once, and an index past the end sits in the tail.
    std::sort(cells.begin(), cells.end());
    cells.erase(std::unique(cells.begin(), cells.end()), cells.end());
    const double sum = err_sum<double>(nx, ref, cells, plain, [](std::size_t len, std::uint64_t s, auto&& body) {
        return par_chunk_sum(len, s, body);
    });
    if (std::isfinite(sum) && sum >= std::ldexp(1.0, -900)) return std::sqrt(sum);
    const Wide wide = err_sum<Wide>(nx, ref, cells, scaled, [](std::size_t len, std::uint64_t s, auto&& body) {
        return par_wide_chunk_sum(len, s, body);
    });
    if (!wide.finite()) {
        // The scaled sums are finite for finite inputs: a chosen cell or a reference that is not
        // finite is the caller's input, its NaN or inf the result (api/gate.hpp).
        if (!cells_finite(nx, cells) || !reference_finite(nx, ref, cells)) note_nonfinite_input();
        return std::sqrt(sum);
    }
    // The root of m·2^e with an even exponent.
    const Wide root = Wide::of(std::sqrt(std::ldexp(wide.m, wide.e & 1)), (wide.e - (wide.e & 1)) / 2);
    const double norm = root.value();
    if (std::isinf(norm))
        note_beyond_range(std::string(call) + "(): the norm, about " + wide_text(root, 3) +
                          ", lies beyond the largest double (1.8e+308)");
    return norm;
}

}  // namespace

double disp_err(const Nexus& nx, const FieldExpr& ref, std::vector<std::uint64_t> cells) {
    return err_norm("disp_err", nx, ref, std::move(cells), &cell_disp_err, &cell_disp_err_scaled);
}

double flux_err(const Nexus& nx, const FieldExpr& ref, std::vector<std::uint64_t> cells) {
    return err_norm("flux_err", nx, ref, std::move(cells), &cell_flux_err, &cell_flux_err_scaled);
}

}  // namespace kv
