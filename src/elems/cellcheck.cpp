// The checks of one cell's system against the double range and the refusals of the cells that
// fail them or their pivots, with the probes (element systems formed on the error path) that name
// each refusal's cause. See cellcheck.hpp.
#include "elems/cellcheck.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "elems/quad.hpp"
#include "elems/tri.hpp"
#include "lacc/check.hpp"
#include "lacc/dofs.hpp"
#include "lacc/range.hpp"
#include "lacc/wide.hpp"

namespace kv {

namespace {

// Working storage of the systems formed for checks and messages, one per thread: zero loads and
// blocks that keep their room from one cell to the next.
struct Probe {
    GroupMap force, moment;
    ElemMatrices mats;
    ElemVectors vecs;
    KernelScratch scratch;

    Probe() {
        force.emplace(0, FieldExpr::zeros(1));
        moment.emplace(0, FieldExpr::zeros(2));
    }
};

// The element blocks (rows as given, zero loads) of a cell of the variant of `cell` with the
// given vertices and constants, in the calling thread's probe.
Probe& probe_system(const Elem& cell, const std::array<double, 6>& coords, const std::array<double, 3>& consts,
                    ElemRows rows) {
    thread_local Probe probe;
    Elem c;
    c.tag = cell.tag;
    c.q = cell.q;
    c.coords = coords;
    elem_system(c, rows, probe.mats, probe.vecs, consts, probe.force, probe.moment, probe.scratch);
    return probe;
}

// Where a system lies against the double range (see check_cell_system).
enum class Range { inside, not_finite, underflows };

// The range of the element system of such a cell: its four blocks, the diagonals of A and D and,
// when its interior block factors, the condensed A. A block that does not factor leaves the
// system inside (the kernel's pivot error is the refusal there); `factors`, where given, tells
// whether it did.
Range system_range(const Elem& cell, const std::array<double, 6>& coords, const std::array<double, 3>& consts,
                   bool* factors = nullptr) {
    if (factors) *factors = false;
    Probe& p = probe_system(cell, coords, consts, ElemRows::all);
    ElemMatrices& m = p.mats;
    if (!all_finite(m.a.data) || !all_finite(m.b.data) || !all_finite(m.c.data) || !all_finite(m.d.data))
        return Range::not_finite;
    double smallest = INFINITY;
    for (std::size_t i = 0; i < m.a.rows; ++i) smallest = std::fmin(smallest, m.a(i, i));
    for (std::size_t i = 0; i < m.d.rows; ++i) smallest = std::fmin(smallest, m.d(i, i));
    if (!(smallest >= std::numeric_limits<double>::min())) return Range::underflows;
    const bool failed = condense(m, p.vecs).has_value();
    if (factors) *factors = !failed;
    return failed || all_finite(m.a.data) ? Range::inside : Range::not_finite;
}

// The constants the kernel integrates a cell with at unit size, em its unit map: c2 takes 2^−2k.
std::array<double, 3> unit_consts(const ElemMap& em, const std::array<double, 3>& c) {
    return {c[0], c[1], times_pow2(c[2], -2 * em.k)};
}

// The products of the bounds of check_cell_system.
std::array<double, 7> system_bounds(const ElemMap& em, const std::array<double, 3>& c) {
    double m = 0.0;
    for (double b : em.block) m = std::max(m, std::fabs(b));
    const double g = 2.0 * kItemBound * m;
    const double k = kItemBound * std::fabs(em.curl_scale);
    const double gg = g * g, kk = 0.5 * (k * k);
    const double c0ad = c[0] * em.abs_det;
    return {gg, kk, c0ad, c0ad * gg, c[1] * gg, c[2] * kk, (c[1] * gg + c[2] * kk) * em.abs_det};
}

// Whether the bounds of check_cell_system keep the system of a cell with unit map `em` and unit
// constants `c` inside the range: its values finite (a NaN bound fails), its diagonal normal.
bool surely_inside(const ElemMap& em, const std::array<double, 3>& c) {
    for (double t : system_bounds(em, c))
        if (!(t <= kSystemBound)) return false;
    return c[0] * em.abs_det * (kItemFloor / 16.0) >= 0x1p-1021;
}

std::string cell_text(const Elem& cell, std::size_t index, bool angle) {
    const CellShape shape = shape_of(cell.coords);
    std::string text = "cell " + std::to_string(index) + " (" + edges_text(shape);
    if (angle) text += ", smallest angle " + f64_text(shape.smallest_angle, 3) + " degrees";
    return text + ")";
}

// The largest magnitude of the cell's force and moment values at its rule points, and whether
// they are all finite.
std::pair<double, bool> largest_field(const Elem& cell, const KernelScratch& sc) {
    const auto n = static_cast<std::size_t>(quad_points(cell.power()));
    double largest = 0.0;
    bool finite = true;
    auto scan = [&](const std::vector<double>& v) {
        const std::span<const double> values(v.data(), n);
        finite = finite && all_finite(values);
        largest = std::fmax(largest, largest_magnitude(values));
    };
    scan(sc.f);
    if (sc.nm >= 1) scan(sc.m1);
    if (sc.nm >= 2) scan(sc.m2);
    return {largest, finite};
}

// The equilateral cell of edge 1, the unit cell of an equilateral cell of any size.
std::array<double, 6> equilateral_cell() { return {0.0, 0.0, 1.0, 0.0, 0.5, 0.5 * std::sqrt(3.0)}; }

// What becomes of a cell of the variant of `cell` with the given vertices and constants when it
// is assembled: it passes, or its system is not finite (constants beyond the largest double
// count so), underflows, or its interior block fails its factorisation.
enum class Outcome { passes, not_finite, underflows, fails_block };

Outcome outcome(const Elem& cell, const std::array<double, 6>& coords, const std::array<double, 3>& consts) {
    if (!all_finite(consts)) return Outcome::not_finite;
    bool factors = false;
    switch (system_range(cell, coords, consts, &factors)) {
        case Range::not_finite: return Outcome::not_finite;
        case Range::underflows: return Outcome::underflows;
        case Range::inside: break;
    }
    return factors ? Outcome::passes : Outcome::fails_block;
}

using Consts = std::array<double, 3>;

// The constants times 2^e.
Consts consts_times_pow2(const Consts& c, int e) {
    return {times_pow2(c[0], e), times_pow2(c[1], e), times_pow2(c[2], e)};
}

// The mends a range refusal of check_cell_system may name, each tried on the cell (see the header
// for the strengths). Each try forms one element system of the cell's variant, or two for a
// better-shaped cell; the counts below are of such tries.
class Mends {
public:
    // Bits of a set of mends applied together.
    enum : unsigned {
        kScaled = 1,     // the constants times a power of two
        kSmallerC2 = 2,  // a smaller c2
        kLarger = 4,     // a larger cell there: the cell scaled about its first vertex
        kShaped = 8,     // an equilateral cell: of edge 1 at the unit constants, and of the longest edge
        kWider = 16      // a larger c1 − c0
    };

    // `in`: the way toward the inside of the range for the cell's constants (+1 where its system
    // underflows, −1 where it is not finite).
    Mends(const Elem& cell, const ElemMap& em, const Consts& consts, int in)
        : cell_(cell), em_(em), consts_(consts), in_(in) {
        const double L = shape_of(cell.coords).longest;
        const std::array<double, 6>& x = cell.coords;
        twin_ = {x[0], x[1], x[0] + L, x[1], x[0] + 0.5 * L, x[1] + 0.5 * std::sqrt(3.0) * L};
        if (!(consts[2] > 0.0)) return;
        // The largest power of two the cell can be scaled by with its map inside the range (its
        // twice area grows as 4^j): the largest j, by bisection on map_inside (cheap: no system).
        int lo = 0, hi = 2100;
        while (hi - lo > 1) {
            const int mid = (lo + hi) / 2;
            (map_inside(larger_coords(mid)) ? lo : hi) = mid;
        }
        largest_ = lo;
    }

    // Whether the mends of `set`, applied together, let the cell pass at some strength; with the
    // constants among them, `dir` tells the way of their scale that did (+1 larger, −1 smaller).
    // The sets are those check_cell_system names: one mend alone, or two or three of the
    // constants, c2 (smaller, or a larger cell), the shape and c1 − c0 together. Where not `full`,
    // at the first strength of each only (the constants times 2^(20·in), c2 = 0, c1 − c0 times
    // 2^20 with c1 raised, the largest cell), which the messages name first where it passes.
    bool passes(unsigned set, int* dir = nullptr, bool full = true) {
        if (set == kSmallerC2) return smaller_c2();
        if (set == kLarger) return larger();
        Consts base = consts_;
        if (set & kSmallerC2) base[2] = 0.0;
        const auto trial = [&](const Consts& c) {
            if (set & kShaped) {
                const Outcome o = outcome(cell_, equilateral_cell(), unit_consts(em_, c));
                return o == Outcome::passes ? outcome(cell_, twin_, c) : o;
            }
            return outcome(cell_, set & kLarger ? larger_coords(largest_) : cell_.coords, c);
        };
        std::vector<Consts> bases{base};
        if (set & kWider) {
            bases = wider(base, (set & kScaled) != 0);
            if (!full) bases.resize(std::min<std::size_t>(bases.size(), 1));
        }
        for (const Consts& c : bases) {
            if (!(set & kScaled)) {
                if (trial(c) == Outcome::passes) return true;
                continue;
            }
            if (!full) {
                if (trial(consts_times_pow2(c, 20 * in_)) != Outcome::passes) continue;
                if (dir) *dir = in_;
                return true;
            }
            // The cell's own outcome is its refusal, the way in known.
            const std::optional<Outcome> known =
                set == kScaled ? std::optional(in_ > 0 ? Outcome::underflows : Outcome::not_finite) : std::nullopt;
            if (const int d = scale_search(trial, c, known)) {
                if (dir) *dir = d;
                return true;
            }
        }
        return false;
    }

    // Whether a larger cell can be tried at all: c2 > 0 (without it the system does not depend
    // on the size) and a map that stays inside the range at twice the size.
    bool can_grow() const { return consts_[2] > 0.0 && largest_ >= 1; }

private:
    // The cell scaled by 2^j about its first vertex, moved to the origin (its map is the cell's
    // own, its unit map the same with k + j).
    std::array<double, 6> larger_coords(int j) const {
        const std::array<double, 6>& x = cell_.coords;
        return {0.0, 0.0, times_pow2(x[2] - x[0], j), times_pow2(x[3] - x[1], j), times_pow2(x[4] - x[0], j),
                times_pow2(x[5] - x[1], j)};
    }

    // The constants with c1 − c0 larger: c1 raised so that c1 − c0 is 2^20 times the cell's;
    // without the constants' scale and where c1 < 2·c0 (the gap's loss in the interior block
    // falls with c1/(c1 − c0) down to 2), c1 raised to 2·c0 and c0 lowered to c1/2 (which keeps
    // the constants below the top of the range); then c1 − c0 times 2^40, 2^80, ..., 2^640 and at
    // the top of the range, 2^1022 to 2^1023 (beyond c0, c1 − c0 holds the curl modes against
    // c2/L², and with the scale c1/c0 must still fit the range), all while c1 stays a double: at
    // most 9 sets, 7 with the scale. Each strength only adds tries: one left out drops a mend a
    // message could name, never a refusal.
    std::vector<Consts> wider(const Consts& c, bool scaled) const {
        const double gap = consts_[1] - consts_[0];
        std::vector<Consts> out{{c[0], c[0] + times_pow2(gap, 20), c[2]}};
        if (!scaled && c[1] < 2.0 * c[0]) {
            out.push_back({c[0], 2.0 * c[0], c[2]});
            out.push_back({0.5 * c[1], c[1], c[2]});
        }
        for (int j = 40; j <= 640; j *= 2) out.push_back({c[0], c[0] + times_pow2(gap, j), c[2]});
        out.push_back({c[0], c[0] + times_pow2(gap, 1022 - std::ilogb(gap)), c[2]});
        std::erase_if(out, [](const Consts& w) { return !all_finite(w) || !(w[1] > w[0]); });
        return out;
    }

    // The constants `c` (the other mends applied) times 4^(d·j) for the mended cell `trial`: first
    // 2^(20·in) (only a cost: it spares the search where it passes), then the way its own outcome
    // at c asks (d = −1 where it is not finite, +1 where it underflows; a failing block moves
    // with no scale), the smallest j at which it is no longer refused so, by bisection up to the
    // end of the range (constants below the largest double going up, c0 normal going down), and
    // the next one. Even powers of two only: under them the interior block scales exactly, so a
    // pass is the cell's own (under odd ones a block at its rounding floor can pass or fail with
    // the parity of the power). Returns d where one passes, else 0. At most 15 tries (1 first, 1
    // for the outcome at c where not `known`, 1 at the end of the range, 11 for the bisection
    // over at most 1050 steps, 1 past it).
    template <class Trial>
    int scale_search(const Trial& trial, const Consts& c, std::optional<Outcome> known) const {
        if (trial(consts_times_pow2(c, 20 * in_)) == Outcome::passes) return in_;
        const Outcome o = known ? *known : trial(c);
        const int d = o == Outcome::not_finite ? -1 : o == Outcome::underflows ? 1 : 0;
        if (d == 0) return 0;
        const int room = (d > 0 ? 1023 - std::ilogb(std::max({c[0], c[1], c[2]})) : std::ilogb(c[0]) + 1022) / 2;
        if (room < 1) return 0;
        const auto at = [&](int j) { return trial(consts_times_pow2(c, 2 * d * j)); };
        const Outcome end = at(room);
        return end != o && boundary_passes(at, o, room, end) ? d : 0;
    }

    // Between the strength `o` refuses at (0) and one refused otherwise (`top`, whose outcome is
    // `found`), the smallest j no longer refused so, by bisection, and the next one (at the first,
    // a system just inside the normal range can still lose a pivot's digits below it): whether
    // one passes. At most 13 tries over up to 2^12 strengths.
    template <class At>
    static bool boundary_passes(const At& at, Outcome o, int top, Outcome found) {
        int lo = 0, hi = top;
        while (hi - lo > 1) {
            const int mid = (lo + hi) / 2;
            const Outcome m = at(mid);
            if (m == o) {
                lo = mid;
            } else {
                hi = mid;
                found = m;
            }
        }
        return found == Outcome::passes || (hi < top && at(hi + 1) == Outcome::passes);
    }

    // A smaller c2: c2 = 0; where that underflows (the curl term kept some diagonal entries
    // normal), c2·2^−j at the smallest j no longer refused as at c2 and the next binade. At most
    // 15 tries.
    bool smaller_c2() const {
        if (!(consts_[2] > 0.0)) return false;
        const auto at = [&](int j) {
            return outcome(cell_, cell_.coords, {consts_[0], consts_[1], times_pow2(consts_[2], -j)});
        };
        const Outcome zero = outcome(cell_, cell_.coords, {consts_[0], consts_[1], 0.0});
        if (zero != Outcome::underflows) return zero == Outcome::passes;
        const Outcome o = at(0);
        if (o == Outcome::passes || o == Outcome::underflows) return false;
        // c2·2^−j rounds to 0 from j = ilogb(c2) + 1076 on.
        return boundary_passes(at, o, std::ilogb(consts_[2]) + 1076, zero);
    }

    // A larger cell there: the cell at the largest size whose map stays inside the range (c2/L²
    // at its smallest); where that underflows, at the smallest size past the cell's own at which it
    // is no longer refused as the cell is and the next binade, as for c2. At most 15 tries. The
    // search past the largest size only adds tries: on the cells measured (equilateral and thin,
    // powers 2 to 10, constants near the bottom of the range) the sizes a map allows span more
    // binades of c2/L² than the window in which the curl term keeps a diagonal normal, so no cell
    // refused for its c2 both underflowed at the largest size and passed below it; left out, a
    // cell with a narrower window would lose the mend from its message, never gain a refusal.
    bool larger() const {
        if (!can_grow()) return false;
        const auto at = [&](int j) { return outcome(cell_, larger_coords(j), consts_); };
        const Outcome top = at(largest_);
        if (top != Outcome::underflows) return top == Outcome::passes;
        const Outcome o = at(0);
        if (o == Outcome::passes || o == Outcome::underflows) return false;
        return boundary_passes(at, o, largest_, top);
    }

    const Elem& cell_;
    const ElemMap& em_;
    Consts consts_;
    int in_;
    std::array<double, 6> twin_{};
    int largest_ = 0;
};

}  // namespace

std::string consts_text(const std::array<double, 3>& c) {
    // Appended piece by piece: GCC 12 misreports `"(" + std::string` chains (-Wrestrict).
    std::string text = "(";
    text += f64_text(c[0]) + ", " + f64_text(c[1]) + ", " + f64_text(c[2]) + ")";
    return text;
}

double cell_system_bound(const std::array<double, 6>& coords, const std::array<double, 3>& consts) {
    const ElemMap em = ElemMap::unit(coords);
    double largest = 0.0;
    for (double t : system_bounds(em, unit_consts(em, consts))) largest = std::isnan(t) ? t : std::max(largest, t);
    return largest;
}

namespace {

// Where the element system of `cell` lies against the range: the fast pass of the bounds, then
// its system formed (tags and second powers out of range count as inside: the kernel refuses them
// with its own message).
Range cell_range(const Elem& cell, const std::array<double, 3>& consts) {
    if (cell.tag >= 36) return Range::inside;
    if (cell.family() != ElemFamily::Tri && (cell.q < 2 || cell.q > 10)) return Range::inside;
    const ElemMap em = ElemMap::unit(cell.coords);
    if (surely_inside(em, unit_consts(em, consts))) return Range::inside;
    return system_range(cell, cell.coords, consts);
}

}  // namespace

CellRangeRefusal::CellRangeRefusal(std::size_t i)
    : Fatal("cell " + std::to_string(i) + ": its element system leaves the double range"), index(i) {}

void check_cell_range(const Elem& cell, std::size_t index, const std::array<double, 3>& consts) {
    if (cell_range(cell, consts) != Range::inside) throw CellRangeRefusal(index);
}

void check_cell_system(const Elem& cell, std::size_t index, const std::array<double, 3>& consts) {
    const Range range = cell_range(cell, consts);
    if (range == Range::inside) return;
    const ElemMap em = ElemMap::unit(cell.coords);
    const std::array<double, 3> unit = unit_consts(em, consts);
    const std::string at = " for double precision at power " + std::to_string(cell.power());
    const std::string head = cell_text(cell, index, true) + ": its element system ";
    // The same constants at unit size, times 2^e, on an equilateral cell of edge 1 (its own unit
    // cell), with or without c2. Constants beyond the largest double leave the range there: the
    // equilateral cell passes with any finite ones (up to the largest double at powers 2 to 9,
    // 2^1023.8 at power 10), so at the top its limit is the double range itself.
    const std::array<double, 6> equilateral = equilateral_cell();
    const auto times = [&](int e, bool with_c2) {
        return std::array<double, 3>{times_pow2(unit[0], e), times_pow2(unit[1], e),
                                     with_c2 ? times_pow2(unit[2], e) : 0.0};
    };
    // Whether the equilateral cell leaves the range the way the cell does.
    const auto leaves = [&](const std::array<double, 3>& c) {
        return !all_finite(c) || system_range(cell, equilateral, c) == range;
    };
    const auto equilateral_range = [&](int e, bool with_c2 = true) {
        const std::array<double, 3> c = times(e, with_c2);
        return all_finite(c) ? system_range(cell, equilateral, c) : Range::not_finite;
    };
    // Whether the cell itself stays on its side of that end of the range at its constants
    // times 2^e.
    const auto cell_passes = [&](int e) {
        const std::array<double, 3> c{times_pow2(consts[0], e), times_pow2(consts[1], e), times_pow2(consts[2], e)};
        return all_finite(c) && system_range(cell, cell.coords, c) != range;
    };
    const std::string for_shape = at + " on a cell of this shape (an equilateral cell of edge 1 passes with them, within "
                                       "a factor 4)";
    // The constants alone: the equilateral cell leaves the range one binade further out, and the
    // cell either is refused where the equilateral cell is (c2 = 0 for a system not finite) or
    // passes two binades further in (toward 1: 2^in is the way in).
    const int in = range == Range::underflows ? 1 : -1;
    const auto constants_alone = [&](bool out_leaves) {
        return out_leaves && (leaves(times(0, in > 0)) || cell_passes(2 * in));
    };
    // Each mend a refusal names is tried on this error path (see the header and Mends).
    Mends mends(cell, em, consts, in);
    constexpr unsigned kScaled = Mends::kScaled, kShaped = Mends::kShaped, kWider = Mends::kWider;
    constexpr unsigned kSmallerC2 = Mends::kSmallerC2, kLarger = Mends::kLarger;
    constexpr unsigned kCurl = kSmallerC2 | kLarger;  // the cell too small for c2: either mends it
    const double L = shape_of(cell.coords).longest;
    // c2/L² as m·2^e, which the double range need not hold: the quotient of the significands
    // lies between 1/2 and 4.
    const auto c2_over_l2 = [&] {
        int e = 0;
        const double m = std::frexp(L, &e);
        const Wide c2 = Wide::of(consts[2], 0);
        return "c2/L^2 = " + wide_text(Wide::of(c2.m / (m * m), c2.e - 2 * e), 3) + " for its longest edge L = " +
               f64_text(L, 3);
    };
    const std::string gap = "c1 - c0 = " + f64_text(consts[1] - consts[0], 3);
    const std::string lead = head + (in > 0 ? "underflows: " : "is not finite: ");
    // The constants' cause and mend for the way d of their scale that mends the cell.
    const auto size = [](int d) { return std::string(d > 0 ? " too small" : " too large"); };
    const auto scaled = [](int d) { return std::string(d > 0 ? "larger constants" : "smaller constants"); };
    const std::string thin =
        lead + "the cell is too thin" + at + (in > 0 ? " with constants as small as " : " with the constants ") +
        consts_text(consts);
    const bool curl = consts[2] > 0.0, interior = cell.power() > 2;
    const auto applies = [&](unsigned set) { return (curl || !(set & kCurl)) && (interior || !(set & kWider)); };
    // Each mend alone, tried once.
    std::array<std::optional<bool>, 5> tried;
    const auto alone = [&](unsigned m) {
        std::optional<bool>& t = tried[static_cast<std::size_t>(std::countr_zero(m))];
        if (!t) t = applies(m) && mends.passes(m);
        return *t;
    };
    // Refuses with `text` where each of the mends it names lets the cell pass, else with the mends
    // that do: every one that alone does, else the first set of two or three that together does.
    const auto refuse = [&](const std::string& text, std::initializer_list<unsigned> named) {
        if (std::all_of(named.begin(), named.end(), [&](unsigned m) {
                return m == kCurl ? alone(kSmallerC2) && alone(kLarger) : alone(m);
            }))
            fatal(text);
        // A cause as a clause ("is too ...") or after "with" ("too ..."), and what mends it: for
        // c2, those of a smaller c2 and a larger cell in `curl_mends` that do.
        const auto cause = [&](unsigned m, bool clause, int d) {
            const std::string is = clause ? " is" : "";
            if (m == kScaled) return "the constants " + consts_text(consts) + (clause ? " are" : "") + size(d);
            if (m == kCurl)
                return "the cell" + is + " too small for c2 = " + f64_text(consts[2], 3) + " (" + c2_over_l2() + ")";
            if (m == kShaped) return "the cell" + is + " too thin";
            return gap + is + " too small against c1 = " + f64_text(consts[1], 3);
        };
        const auto helps = [&](unsigned m, int d, unsigned curl_mends) -> std::vector<std::string> {
            if (m == kScaled) return {scaled(d)};
            if (m == kCurl) {
                std::vector<std::string> h;
                if (curl_mends & kLarger) h.push_back("a larger cell there");
                if (curl_mends & kSmallerC2) h.push_back("a smaller c2");
                return h;
            }
            if (m == kShaped) return {"a better-shaped cell there"};
            return {"a larger c1 - c0"};
        };
        // "x helps", "x, or y, helps", "x, y, or z, helps"; "help" where the constants are among them.
        const auto listed = [](const std::vector<std::string>& items) {
            std::string t = items[0];
            for (std::size_t i = 1; i < items.size(); ++i) t += (i + 1 < items.size() ? ", " : ", or ") + items[i];
            return items.size() > 1 ? t + "," : t;
        };
        const auto verb = [&](const std::vector<std::string>& items) {
            return std::find_if(items.begin(), items.end(), [](const std::string& h) {
                       return h.ends_with(" constants");
                   }) != items.end()
                       ? " help!"
                       : " helps!";
        };
        std::vector<unsigned> works;
        unsigned curl_alone = 0;
        for (unsigned m : {kScaled, kCurl, kShaped, kWider}) {
            if (m == kCurl) {
                curl_alone = (alone(kLarger) ? kLarger : 0) | (alone(kSmallerC2) ? kSmallerC2 : 0);
                if (curl_alone) works.push_back(m);
            } else if (alone(m)) {
                works.push_back(m);
            }
        }
        if (!works.empty()) {
            // Each alone mends the cell, so it is refused for all of them at once (the constants,
            // alone, the way in).
            std::string t = works[0] == kShaped ? thin : lead + cause(works[0], true, in) + at;
            for (std::size_t i = 1; i < works.size(); ++i)
                t += (i == 1 ? ", with " : " and ") + cause(works[i], false, in);
            std::vector<std::string> items;
            for (unsigned m : works)
                for (const std::string& h : helps(m, in, curl_alone)) items.push_back(h);
            fatal(t + "; " + listed(items) + verb(items));
        }
        // No mend alone: causes each of which alone keeps the cell refused, all named together
        // (the constants the way their scale mends the cell with the others, which may be out:
        // with c2 = 0 the system of a cell too small for c2 may underflow).
        // Whether the mends of `set` (kCurl: a smaller c2 or a larger cell, either) let the cell
        // pass together: `d` the way of the constants' scale that does, `curl_mends` those of c2.
        // At the first strengths, as the messages have long tried it, c2 = 0 decides, and a larger
        // cell, at all of its strengths, is named with it where it passes too.
        const auto together = [&](unsigned set, bool full, int& d, unsigned& curl_mends) {
            d = in;
            curl_mends = 0;
            if (!applies(set)) return false;
            if (!(set & kCurl)) return mends.passes(set, &d, full);
            for (const unsigned m : {kSmallerC2, kLarger}) {
                int dm = in;
                if (m == kLarger && (!(full || curl_mends) || (set & kShaped) || !mends.can_grow())) continue;
                if (!mends.passes((set & ~kCurl) | m, &dm, full || m == kLarger)) continue;
                if (set & kScaled) {
                    if (curl_mends && dm != d) continue;
                    d = dm;
                }
                curl_mends |= m;
            }
            return curl_mends != 0;
        };
        // The causes of `set`, each of which alone keeps the cell refused, named together, and
        // their mends together.
        const auto refuse_together = [&](unsigned set, int d, unsigned curl_mends) {
            const auto either = [&](unsigned m) {
                const std::vector<std::string> h = helps(m, d, curl_mends);
                return h.size() == 1 ? h[0] : h[0] + " or " + h[1];
            };
            std::vector<unsigned> causes;
            for (unsigned m : {kShaped, kScaled, kCurl, kWider})
                if (set & m) causes.push_back(m);
            // "x, and y as well; a, together with b", "x, and y and z ...", "x, and y, z and w ...".
            std::string t = lead + cause(causes[0], true, d) + at + ", and ";
            std::string h = either(causes[0]) + ", together with ";
            for (std::size_t i = 1; i < causes.size(); ++i) {
                const std::string sep = i == 1 ? "" : i + 1 < causes.size() ? ", " : " and ";
                t += sep + cause(causes[i], true, d);
                h += sep + either(causes[i]);
            }
            fatal(t + " as well; " + h + "," + verb({either(causes[0])}));
        };
        // Two rounds: the first strength of each mend (as the messages have long tried them), then
        // all of them.
        for (const bool full : {false, true}) {
            int d = in;
            unsigned curl_mends = 0;
            for (const unsigned set : {kScaled | kCurl, kScaled | kWider, kCurl | kWider, kScaled | kCurl | kWider})
                if (together(set, full, d, curl_mends)) refuse_together(set, d, curl_mends);
            // The shape with another: the equilateral cell, which a better shape alone would give, is
            // refused too.
            const bool thin_curl = curl && mends.passes(kShaped | kSmallerC2, nullptr, full);
            const bool thin_wider = interior && mends.passes(kShaped | kWider, nullptr, full);
            if (thin_curl || thin_wider) {
                const std::string under = thin_curl && thin_wider
                                              ? "under c2 against c1 - c0 (" + c2_over_l2() + ", " + gap + ")"
                                          : thin_curl ? "under c2 (" + c2_over_l2() + ")"
                                                      : "with " + gap + " against c1 = " + f64_text(consts[1], 3);
                const std::string with = thin_curl && thin_wider ? "a smaller c2 or a larger c1 - c0"
                                         : thin_curl             ? "a smaller c2"
                                                                 : "a larger c1 - c0";
                fatal(thin + ", and an equilateral cell of about its size is refused too, its interior block not "
                             "positive definite " + under + "; a better-shaped cell there, with " + with + ", helps!");
            }
            if (mends.passes(kShaped | kScaled, &d, full))
                fatal(thin + ", and the constants are" + size(d) + " for an equilateral cell of about its size too; a "
                             "better-shaped cell there, together with " + scaled(d) + ", helps!");
            for (const unsigned set : {kShaped | kScaled | kCurl, kShaped | kScaled | kWider, kShaped | kCurl | kWider,
                                       kShaped | kScaled | kCurl | kWider})
                if (together(set, full, d, curl_mends)) refuse_together(set, d, curl_mends);
        }
        fatal(text);
    };
    if (range == Range::underflows) {
        if (constants_alone(equilateral_range(-1) == Range::underflows))
            refuse(lead + "the constants " + consts_text(consts) + " are too small" + at +
                       ", even on an equilateral cell of edge 1 or within a factor 2 of its limit; larger constants help "
                       "(the solution scales as the loads over the constants)!",
                   {kScaled});
        if (equilateral_range(-2) == Range::inside)
            refuse(thin + "; a better-shaped cell there, or larger constants, help!", {kShaped, kScaled});
        refuse(head + "underflows: the constants " + consts_text(consts) + " are too small" + for_shape +
                   "; larger constants, or a better-shaped cell, help!",
               {kScaled, kShaped});
    }
    const std::array<double, 3> out = times(1, false);
    if (constants_alone(leaves(out)))
        refuse(head + "is not finite: the constants " + consts_text(consts) + " are too large" + at +
                   ", even on an equilateral cell of edge 1 or within a factor 2 of its limit; smaller constants help!",
               {kScaled});
    // c2/L²: it takes the equilateral cell out at u (c0 and c1 alone do not, else the constants
    // were named), or, as the constants are named alone, the equilateral cell leaves the range
    // with it one binade further out (c0 and c1 as they are where 2·c1 is no double) and the
    // cell passes with c2 two binades in. (Where c0 and c1 alone leave one binade out, the cell
    // refused with all three two binades in is with c2 alone there too.)
    const std::array<double, 3> base = all_finite(out) ? out : times(0, false);
    const std::array<double, 3> c2_out{base[0], base[1], times_pow2(unit[2], 1)};
    const auto c2_in_passes = [&] {
        const std::array<double, 3> c{consts[0], consts[1], times_pow2(consts[2], -2)};
        return system_range(cell, cell.coords, c) != range;
    };
    if (leaves(unit) || (leaves(c2_out) && c2_in_passes()))
        refuse(head + "is not finite: the cell is too small for c2 = " + f64_text(consts[2], 3) + at + " (" +
                   c2_over_l2() + "); a larger cell there, or a smaller c2, helps!",
               {kCurl});
    // The shape: the equilateral cell passes two binades further out; where those constants are
    // no double, the cell is refused two binades further in. Where the equilateral cell fails
    // its interior block, it only seems to pass: a better shape is then named with what mends
    // that block, or not at all where the cell passes without it.
    const std::array<double, 3> out2 = times(2, true);
    if (all_finite(out2) ? !leaves(out2) : !cell_passes(-2))
        refuse(thin + "; a better-shaped cell there, or smaller constants, help!", {kShaped, kScaled});
    refuse(head + "is not finite: the constants " + consts_text(consts) + " are too large" + for_shape +
               "; smaller constants, or a better-shaped cell, help!",
           {kScaled, kShaped});
}

void check_cell_loads(const Elem& cell, std::size_t index, const Dym& loads, const KernelScratch& sc) {
    if (all_finite(loads.data)) return;
    const auto [largest, finite] = largest_field(cell, sc);
    const std::string head = cell_text(cell, index, false) + ": its loads are not finite: ";
    if (!finite)
        fatal(head + "its force or moment field is not finite at a rule point; fields finite on every cell help!");
    fatal(head + "its force or moment field, up to " + f64_text(largest, 3) +
          " at its rule points, is too large for double precision on a cell of this size at power " +
          std::to_string(cell.power()) + "; smaller loads (the solution scales with them) help!");
}

void loads_below_range_error(const Elem& cell, std::size_t index, const std::array<double, 3>& consts,
                             const GroupMap& force, const GroupMap& moment, double rhs_top, double diagonal) {
    GroupMap f = force, m = moment;
    ElemMatrices mats;
    ElemVectors vecs;
    KernelScratch sc;
    elem_system(cell, ElemRows::all, mats, vecs, consts, f, m, sc);
    // The larger of the two kinds at the cell's own size: 2^2k·scalar, 2^k·curl.
    const Wide ts = Wide::of(sc.loads_top.scalar, 2 * sc.loads_top.k);
    const Wide tc = Wide::of(sc.loads_top.curl, sc.loads_top.k);
    const Wide top = tc.m != 0.0 && (ts.m == 0.0 || tc.e > ts.e || (tc.e == ts.e && tc.m > ts.m)) ? tc : ts;
    fatal(cell_text(cell, index, false) + ": its loads, up to " + wide_text(top, 3) +
          ", reach below the smallest normal double (2.2e-308), and so does the whole right-hand side of the system "
          "(its largest entry " + f64_text(rhs_top, 3) +
          "), which gives the solution, about b over a diagonal of at most " + f64_text(diagonal, 3) +
          ", fewer digits than it could hold: the loads are too small against the constants " +
          consts_text(consts) + " for double precision on a cell of this size at power " +
          std::to_string(cell.power()) +
          "; loads and constants multiplied together by one factor keep the solution, so larger loads with the "
          "constants scaled to match help!");
}

void check_cell_solution(const Elem& cell, std::size_t index, const ElemMatrices& mats, const ElemVectors& vecs,
                         const std::array<double, 3>& consts, KernelScratch& sc, int shift) {
    // The interior values times 2^shift, from their magnitude: the product itself may not fit.
    bool finite = all_finite(vecs.fe.data) && all_finite(vecs.fi.data) &&
                  std::isfinite(times_pow2(largest_magnitude(vecs.fi.data), shift));
    if (finite && vecs.fi.rows == 0 && mats.a.rows > 3) {
        // Power 2: the free edge rows (the rows after the three vertex rows whose ids are not
        // prescribed), every other value held at 0, solved only where their loads lie kHeldGate
        // above their diagonal, with the loads divided by 2^s. Prescribed values are given, not
        // solved for: a cell with no free edge row has no values of its own to check.
        std::vector<std::size_t>& rows = sc.held_rows;
        rows.clear();
        std::size_t r = 0;
        for_each_id(cell.runs, [&](std::int32_t g) {
            if (r >= 3 && r < mats.a.rows && g >= 0) rows.push_back(r);
            ++r;
        });
        const std::size_t h = rows.size();
        double loads = 0.0, diagonal = INFINITY;
        for (std::size_t i : rows) {
            loads = std::max(loads, std::fabs(vecs.fe.data[i * vecs.fe.cols]));
            diagonal = std::min(diagonal, mats.a(i, i));
        }
        if (h == 0 || loads <= kHeldGate * diagonal) return;
        const int s = condensation_shift(loads);
        sc.held.resize(h, h);
        sc.held_loads.resize(h, 1);
        for (std::size_t i = 0; i < h; ++i) {
            for (std::size_t j = 0; j < h; ++j) sc.held(i, j) = mats.a(rows[i], rows[j]);
            sc.held_loads.data[i] = times_pow2(vecs.fe.data[rows[i] * vecs.fe.cols], -s);
        }
        // A block that does not factor tells nothing about the range.
        if (!sc.held.cholesky_checked()) {
            sc.held.cholesky_solve(sc.held_loads);
            finite = all_finite(sc.held_loads.data) &&
                     std::isfinite(times_pow2(largest_magnitude(sc.held_loads.data), s));
        }
    }
    if (finite) return;
    fatal(cell_text(cell, index, false) + ": its solution lies beyond the double range: its loads, up to " +
          f64_text(largest_field(cell, sc).first, 3) + " at its rule points, against the constants " +
          consts_text(consts) + " give values beyond the largest double at power " + std::to_string(cell.power()) +
          " even with the cell's boundary held; smaller loads or larger constants help (the solution scales as the "
          "loads over the constants)!");
}

namespace {

// The smallest relative pivot of the interior block of a cell of the variant of `cell` with the
// given vertices and constants (Dym::cholesky_smallest_pivot), and its reciprocal, the block's
// loss: infinite where the block does not factor.
double interior_loss(const Elem& cell, const std::array<double, 6>& coords, const std::array<double, 3>& consts) {
    const double rho = probe_system(cell, coords, consts, ElemRows::interior).mats.d.cholesky_smallest_pivot();
    return rho > 0.0 ? 1.0 / rho : INFINITY;
}

// The causes a failing interior block is refused for, as bits of a set.
enum Cause : unsigned { kGap = 1, kCurl = 2, kShape = 4 };

}  // namespace

void interior_block_error(const Elem& cell, std::size_t index, const PivotFault& fault,
                          const std::array<double, 3>& consts) {
    const auto [c0, c1, c2] = consts;
    const double gap = c1 - c0;
    const std::int32_t p = cell.power();
    const CellShape shape = shape_of(cell.coords);
    const double L = shape.longest;
    // L = m·2^e: the cell moved to its first vertex and scaled by 2^−e (exactly: its map takes the
    // same differences) has its longest edge m in [1/2, 1), and its c2/L² is (c2·2^−2e)/m², which
    // the double range holds where L² need not.
    int e = 0;
    const double m = std::frexp(L, &e);
    std::array<double, 6> unit{};
    for (std::size_t i = 2; i < 6; ++i) unit[i] = times_pow2(cell.coords[i] - cell.coords[i % 2], -e);
    const std::array<double, 6> equilateral{0.0, 0.0, 1.0, 0.0, 0.5, 0.5 * std::sqrt(3.0)};
    // The block is linear in the constants and its relative pivots do not change when all three
    // scale together, so it is the block of (R − 1, R, X) on the cell's shape, with R = c1/(c1 − c0)
    // (the gap) and X = c2/(L²·(c1 − c0)) (the curl term at the cell's size against c1 − c0). On
    // blocks far from the pivot floor, the losses 1/ρ (ρ the smallest relative pivot,
    // Dym::cholesky_smallest_pivot) of the three causes add up,
    //   1/ρ ≈ 1/ρ_ref + loss(gap) + loss(curl) + loss(shape),
    // ρ_ref that of the reference, an equilateral cell of edge 1 under (1, 2, 0), and the losses of
    // the gap and of the curl term grow linearly in R − 2 and X (measured on every variant). So
    // each of these two is measured once, on the reference cell raised to a fixed level, and
    // scaled to the model's; the shape's loss is that of the cell under (1, 2, 0) less the
    // reference's. Every probe lies far from the pivot floor, where the failing block's own
    // pivots are noise. (On the cell's own shape the gap and the curl term lose up to about 3
    // times what they lose on the reference cell, and on flat cells c2 even adds definiteness:
    // less than the naming below resolves.)
    const double ref = interior_loss(cell, equilateral, {1.0, 2.0, 0.0});
    // Any level from 2^10 to 2^25 gives the same slopes to 0.3 % at every power: below, R − 2
    // and X are not yet in their linear range; above, the probes of power 10 near the floor.
    constexpr double kLevel = 0x1p20;
    auto loss = [&](double level, const std::array<double, 3>& raised) {
        const double slope = (interior_loss(cell, equilateral, raised) - ref) / kLevel;
        return level > 0.0 && slope > 0.0 ? slope * level : 0.0;
    };
    const std::array<double, 3> losses{
        loss(c1 / gap - 2.0, {1.0, 1.0 + 1.0 / (kLevel + 1.0), 0.0}),                       // kGap
        c2 > 0.0 ? loss(times_pow2(c2 / gap, -2 * e) / (m * m), {1.0, 2.0, kLevel}) : 0.0,  // kCurl
        std::max(interior_loss(cell, unit, {1.0, 2.0, 0.0}) - ref, 0.0)};                   // kShape
    // Named: every cause whose loss alone takes the block into the rounding of its radicands, sums
    // of up to n products (n its rows) whose error reaches about n·ε·D[i][i]; below that a relative
    // pivot is noise, and the block fails or factors by chance (single cells fail from about 7ε
    // at power 4, n = 11, and 125ε at power 10, n = 116). Where no cause alone does, the largest
    // and any other that brings at least half its loss: both then take the block past the floor
    // together. (No measured cell pins the half from below: where a second cause brings between a
    // third and a half of the largest, the largest lies within a few percent of the floor alone.)
    const double floor_loss = 1.0 / (double(interior_dofs(p)) * std::numeric_limits<double>::epsilon());
    unsigned named = 0;
    for (unsigned k = 0; k < 3; ++k)
        if (ref + losses[k] >= floor_loss) named |= 1u << k;
    if (!named) {
        const double largest = std::max({losses[0], losses[1], losses[2]});
        for (unsigned k = 0; k < 3; ++k)
            if (losses[k] > 0.0 && losses[k] >= 0.5 * largest) named |= 1u << k;
    }
    if (!named) named = kShape;  // none measured: only the shape's rounding is left to blame
    const std::string power = "power " + std::to_string(p);
    const std::string angle = "(its smallest angle is " + f64_text(shape.smallest_angle, 3) + " degrees)";
    const std::string curl = "c2/L^2 = " + wide_text(Wide::of(0.25 * c2 / (m * m), 2 - 2 * e), 3) +
                             " for its longest edge L = " + f64_text(L, 3);
    std::string cause;
    std::string helps;
    if (named & kGap) {
        cause = "c1 - c0 = " + f64_text(gap, 3) + " is too small against c1 = " + f64_text(c1, 3) +
                (named & kCurl ? " and " + curl : std::string()) + " at " + power +
                (named & kShape ? ", and the cell is too distorted " + angle : std::string());
        helps = named == kGap             ? "a larger c1 - c0 or a lower power there helps"
                : named == (kGap | kShape) ? "a larger c1 - c0, a better-shaped cell there or a lower power there helps"
                : named == (kGap | kCurl)  ? "a larger c1 - c0, a smaller c2, a larger cell there or a lower power "
                                             "there helps"
                                           : "a larger c1 - c0, a smaller c2, a larger, better-shaped cell there or a "
                                             "lower power there helps";
    } else if (named & kCurl) {
        cause = "the cell is too small for c2 against c1 - c0 at " + power + " (" + curl + ", c1 - c0 = " +
                f64_text(gap, 3) + ")" + (named & kShape ? " and too distorted " + angle : std::string());
        helps = named & kShape ? "a larger, better-shaped cell there, a lower power there, a smaller c2 or a larger "
                                 "c1 - c0 helps"
                               : "a larger cell there (a coarser grading), a lower power there, a smaller c2 or a "
                                 "larger c1 - c0 helps";
    } else {
        cause = "the cell is too distorted for " + power + " " + angle;
        helps = "a better-shaped cell there (no angle near 0 or 180 degrees) or a lower power there helps";
    }
    fatal("cell " + std::to_string(index) + " (shortest edge " + f64_text(shape.shortest, 3) +
          "): its interior block is not positive definite beyond rounding (pivot " + std::to_string(fault.row + 1) +
          " of " + std::to_string(interior_dofs(p)) + ": radicand " + f64_text(fault.radicand, 3) + ", diagonal " +
          f64_text(fault.diagonal, 3) + "): " + cause + "; " + helps + "!");
}

}  // namespace kv
