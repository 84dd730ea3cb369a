// The parallel sum of the cell energies behind Nexus.energy.
#include "api/energy.hpp"

#include "elems/err_energy.hpp"
#include "lacc/pool.hpp"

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

double energy(const Nexus& nx) { return 0.5 * sum_cell_energy(nx); }

}  // namespace kv
