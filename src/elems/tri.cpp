// The check of a cell's map before assembly and recovery, and the run-time curl modes of the
// plain family, used by its sample curl basis (plots and error norms).
#include "elems/tri.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "lacc/check.hpp"

namespace kv {

void check_cell_map(const std::array<double, 6>& coords, std::size_t index) {
    const ElemMap m = ElemMap::of(coords);
    const std::string cell = "cell " + std::to_string(index) + " is degenerate: the determinant of its map is ";
    if (m.det == 0.0 || !std::isfinite(m.det) || !std::isfinite(m.curl_scale))
        fatal(cell + f64_text(m.det) + "; its vertices must be finite and span a triangle of non-zero area!");
    double largest = 0.0;
    for (double b : m.block) largest = std::fmax(largest, std::fabs(b));
    if (std::isfinite(m.abs_det * largest * largest)) return;
    fatal(cell + f64_text(m.det) + " and its inverse reaches " + f64_text(largest, 3) +
          ", so its element system, which scales as the determinant times the inverse squared, overflows; its "
          "vertices must span a triangle that is not so thin!");
}

DymTriCurlModes DymTriCurlModes::make(std::int32_t p, Points s, Points t) {
    if (s.size() != t.size()) fatal("wrong length!");
    return DymTriCurlModes{DymTriBernsteinIter::make(p - 1, s, t), Dym(1, s.size()), 0, true};
}

std::optional<DymCurlModeItem> DymTriCurlModes::next() {
    if (fetch) {
        auto it = leaf.next();
        if (!it) return std::nullopt;
        std::copy(it->val.data.begin(), it->val.data.end(), held_val.data.begin());
        held_class = it->basis_class;
        fetch = false;
        return curl::dym_mode(curl::kPlainModes[held_class][0], std::move(it->val));
    }
    fetch = true;
    return curl::dym_mode(curl::kPlainModes[held_class][1], held_val);
}

}  // namespace kv
