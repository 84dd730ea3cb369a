// The check of a cell's map before assembly and recovery, and the run-time curl modes of the
// plain family, used by its sample curl basis (plots and error norms).
#include "elems/tri.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <utility>

#include "lacc/check.hpp"
#include "lacc/wide.hpp"

namespace kv {

CellShape shape_of(const std::array<double, 6>& c) {
    CellShape s{INFINITY, 0.0, 180.0};
    for (int k = 0; k < 3; ++k) {
        const int i = 2 * k, j = 2 * ((k + 1) % 3), l = 2 * ((k + 2) % 3);
        // Half the edges from vertex k: differences of halved coordinates never overflow.
        const double ux = 0.5 * c[j] - 0.5 * c[i], uy = 0.5 * c[j + 1] - 0.5 * c[i + 1];
        const double vx = 0.5 * c[l] - 0.5 * c[i], vy = 0.5 * c[l + 1] - 0.5 * c[i + 1];
        const double edge = std::hypot(ux, uy), other = std::hypot(vx, vy);
        s.shortest = std::min(s.shortest, 2.0 * edge);
        s.longest = std::max(s.longest, 2.0 * edge);
        // Unit directions first, so that no product overflows or underflows.
        const double ax = ux / edge, ay = uy / edge, bx = vx / other, by = vy / other;
        const double angle = std::atan2(std::fabs(ax * by - ay * bx), ax * bx + ay * by);
        s.smallest_angle = std::min(s.smallest_angle, angle * (180.0 / std::numbers::pi));
    }
    return s;
}

std::string edges_text(const CellShape& shape) {
    return "shortest edge " + f64_text(shape.shortest, 3) + ", longest edge " + f64_text(shape.longest, 3);
}

bool map_inside(const std::array<double, 6>& coords) {
    const ElemMap m = ElemMap::of(coords);
    double largest = 0.0;
    for (double b : m.block) largest = std::fmax(largest, std::fabs(b));
    return m.det != 0.0 && std::isfinite(m.det) && std::isfinite(m.curl_scale) &&
           std::isfinite(m.abs_det * largest * largest);
}

void check_cell_map(const std::array<double, 6>& coords, std::size_t index) {
    if (map_inside(coords)) return;
    const ElemMap m = ElemMap::of(coords);
    if (m.det == 0.0 || !std::isfinite(m.det) || !std::isfinite(m.curl_scale)) {
        // Where det' or 1/det' leaves the double range, det' is formed again from the edges
        // scaled by a power of two, which is exact: if it is not zero the vertices do span a
        // triangle, too small or too large for double precision.
        bool finite = true;
        for (double c : coords) finite = finite && std::isfinite(c);
        if (finite) {
            // Differences of the halved coordinates never overflow.
            const double dx1 = 0.5 * coords[2] - 0.5 * coords[0], dy1 = 0.5 * coords[3] - 0.5 * coords[1];
            const double dx2 = 0.5 * coords[4] - 0.5 * coords[0], dy2 = 0.5 * coords[5] - 0.5 * coords[1];
            const double big = std::fmax(std::fmax(std::fabs(dx1), std::fabs(dy1)), std::fmax(std::fabs(dx2), std::fabs(dy2)));
            const int k = big > 0.0 ? -std::ilogb(big) : 0;
            const double det = std::ldexp(dy1, k) * std::ldexp(dx2, k) - std::ldexp(dx1, k) * std::ldexp(dy2, k);
            if (det != 0.0) {
                // |det'| = |det|·2^(2 − 2k)
                const Wide twice_area = Wide::of(std::fabs(det), 2 - 2 * k);
                const bool small = twice_area.e < 0;
                fatal("cell " + std::to_string(index) + " (" + edges_text(shape_of(coords)) + ") is too " +
                      (small ? "small" : "large") +
                      " for double precision: twice its area (the magnitude of the determinant of its map) is about " +
                      wide_text(twice_area, 3) +
                      (small ? ", and its inverse lies beyond the largest double; a larger cell there, or lengths in "
                               "a smaller unit, helps!"
                             : ", beyond the largest double; a smaller cell there, or lengths in a larger unit, helps!"));
            }
        }
        fatal("cell " + std::to_string(index) + " is degenerate: the determinant of its map is " + f64_text(m.det) +
              "; its vertices must be finite and span a triangle of non-zero area!");
    }
    double largest = 0.0;
    for (double b : m.block) largest = std::fmax(largest, std::fabs(b));
    fatal("cell " + std::to_string(index) + " is degenerate: the determinant of its map is " + f64_text(m.det) +
          " and its inverse reaches " + f64_text(largest, 3) +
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
