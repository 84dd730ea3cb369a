// The parallel sum of the cell energies behind Nexus.energy.
#include "api/energy.hpp"

#include <algorithm>
#include <cmath>

#include "api/gate.hpp"
#include "elems/err_energy.hpp"
#include "lacc/pool.hpp"
#include "lacc/range.hpp"
#include "lacc/wide.hpp"

namespace kv {

double sum_cell_energy(const Nexus& nx) {
    const std::vector<Elem>& cells = nx.cells;
    // The model is borrowed shared for the whole call, so the constants cannot change while
    // the sum runs; reading them once is reading them for every cell.
    const auto [c0, c1, c2] = nx.consts;
    return split_sum(cells.size(), 1, [&](std::size_t lo, std::size_t hi) {
        double sum = 0.0;
        for (std::size_t i = lo; i < hi; ++i) sum = sum + cell_energy(cells[i], c0, c1, c2);
        return sum;
    });
}

double energy(const Nexus& nx) {
    const double sum = sum_cell_energy(nx);
    const auto [c0, c1, c2] = nx.consts;
    const double cmax = std::max({std::fabs(c0), std::fabs(c1), std::fabs(c2)});
    const auto n = static_cast<double>(nx.cells.size());
    if (std::isfinite(sum) && std::fabs(sum) >= cmax * std::ldexp(1.0, -900) + n * std::ldexp(1.0, -1020))
        return 0.5 * sum;
    const std::vector<Elem>& cells = nx.cells;
    Wide total = par_wide_chunk_sum(cells.size(), chunk_size(cells.size()), [&](std::size_t lo, std::size_t hi) {
        Wide part;
        for (std::size_t i = lo; i < hi; ++i) part += cell_energy_scaled(cells[i], c0, c1, c2);
        return part;
    });
    if (!total.finite()) {
        // The scaled energies are finite for finite inputs: a constant or a cell that is not is
        // the caller's input, carried into the result (api/gate.hpp).
        const bool cells_finite = std::all_of(cells.begin(), cells.end(), [](const Elem& c) { return inputs_finite(c); });
        if (!all_finite(nx.consts) || !cells_finite) note_nonfinite_input();
        return 0.5 * sum;
    }
    total.e -= 1;  // the half
    double value = total.value();
    if (std::isinf(value)) {
        // Beyond the range, or the rounding of values of u far from 0 squared beyond it: summed
        // again about the middle of each cell's values of u, the rounding is gone and what stays
        // beyond the range lies truly beyond it.
        total = par_wide_chunk_sum(cells.size(), chunk_size(cells.size()), [&](std::size_t lo, std::size_t hi) {
            Wide part;
            for (std::size_t i = lo; i < hi; ++i) part += cell_energy_scaled(cells[i], c0, c1, c2, true);
            return part;
        });
        total.e -= 1;
        value = total.value();
        if (std::isinf(value))
            note_beyond_range("energy(): the energy, about " + wide_text(total, 3) +
                              ", lies beyond the largest double (1.8e+308)");
    }
    return value + 0.0;
}

}  // namespace kv
