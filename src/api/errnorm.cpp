// The chunked parallel sums of the error norms over all or chosen cells.
#include "api/errnorm.hpp"

#include <algorithm>
#include <cmath>

#include "elems/err_energy.hpp"
#include "lacc/check.hpp"
#include "lacc/pool.hpp"

namespace kv {

namespace {

using CellErr = double (*)(const Elem&, FieldExpr&);

// Σ kernel(cell) over the chosen cells. The chunk bodies evaluate the reference in place, so
// every chunk works on a clone of its own: one deep copy of the arena per chunk, not per cell.
double err_sum(const Nexus& nx, const FieldExpr& ref, std::vector<std::uint64_t> cells, CellErr kernel) {
    const std::vector<Elem>& all = nx.cells;
    if (cells.empty()) {
        return par_chunk_sum(all.size(), chunk_size(all.size()), [&](std::size_t lo, std::size_t hi) {
            FieldExpr clone = ref;
            double total = 0.0;
            for (std::size_t i = lo; i < hi; ++i) total = total + kernel(all[i], clone);
            return total;
        });
    }
    // Sorted and unique: each cell counts once, and an index past the end sits in the tail.
    std::sort(cells.begin(), cells.end());
    cells.erase(std::unique(cells.begin(), cells.end()), cells.end());
    return par_chunk_sum(cells.size(), chunk_size(cells.size()), [&](std::size_t lo, std::size_t hi) {
        FieldExpr clone = ref;
        double total = 0.0;
        for (std::size_t i = lo; i < hi; ++i) total = total + kernel(checked_at(all, cells[i]), clone);
        return total;
    });
}

}  // namespace

double disp_err(const Nexus& nx, const FieldExpr& ref, std::vector<std::uint64_t> cells) {
    return std::sqrt(err_sum(nx, ref, std::move(cells), &cell_disp_err));
}

double flux_err(const Nexus& nx, const FieldExpr& ref, std::vector<std::uint64_t> cells) {
    return std::sqrt(err_sum(nx, ref, std::move(cells), &cell_flux_err));
}

}  // namespace kv
