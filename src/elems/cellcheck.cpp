// The checks of one cell's system against the double range and the refusals of the cells that
// fail them or their pivots, with the probes (element systems formed on the error path) that name
// each refusal's cause. See cellcheck.hpp.
#include "elems/cellcheck.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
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
    if (!all_finite(m.a.data) || !all_finite(m.b.data) || !all_finite(m.c.data) || !all_finite(m.d.data)) return Range::not_finite;
    double smallest = INFINITY;
    for (std::size_t i = 0; i < m.a.rows; ++i) smallest = std::fmin(smallest, m.a(i, i));
    for (std::size_t i = 0; i < m.d.rows; ++i) smallest = std::fmin(smallest, m.d(i, i));
    if (!(smallest >= std::numeric_limits<double>::min())) return Range::underflows;
    const bool failed = condense(m, p.vecs).has_value();
    if (factors) *factors = !failed;
    return failed || all_finite(m.a.data) ? Range::inside : Range::not_finite;
}

// Whether such a cell is assembled: its constants doubles, its system inside the range and its
// interior block factoring.
bool passes(const Elem& cell, const std::array<double, 6>& coords, const std::array<double, 3>& consts) {
    bool factors = false;
    return all_finite(consts) && system_range(cell, coords, consts, &factors) == Range::inside && factors;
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

void check_cell_system(const Elem& cell, std::size_t index, const std::array<double, 3>& consts) {
    if (cell.tag >= 36) return;
    if (cell.family() != ElemFamily::Tri && (cell.q < 2 || cell.q > 10)) return;
    const ElemMap em = ElemMap::unit(cell.coords);
    const std::array<double, 3> unit = unit_consts(em, consts);
    if (surely_inside(em, unit)) return;
    const Range range = system_range(cell, cell.coords, consts);
    if (range == Range::inside) return;
    const std::string at = " for double precision at power " + std::to_string(cell.power());
    const std::string head = cell_text(cell, index, true) + ": its element system ";
    // The same constants at unit size, times 2^e, on an equilateral cell of edge 1 (its own unit
    // cell), with or without c2. Constants beyond the largest double leave the range there: the
    // equilateral cell passes with any finite ones (up to the largest double at powers 2 to 9,
    // 2^1023.8 at power 10), so at the top its limit is the double range itself.
    const std::array<double, 6> equilateral{0.0, 0.0, 1.0, 0.0, 0.5, 0.5 * std::sqrt(3.0)};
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
    // Each mend a refusal names is tried on this error path (see the header): a set of these
    // applied together, the cell so mended passing when it would be assembled.
    enum : unsigned {
        kScaled = 1,   // the constants times 2^20 toward 1 (2^-20 where not finite)
        kNoCurl = 2,   // c2 = 0: a smaller c2, or a larger cell there
        kShaped = 4,   // an equilateral cell: of edge 1 at the unit constants, and of the longest edge
        kWider = 8     // c1 - c0 times 2^20, c1 raised
    };
    const double L = shape_of(cell.coords).longest;
    const std::array<double, 6> twin{cell.coords[0], cell.coords[1], cell.coords[0] + L, cell.coords[1],
                                     cell.coords[0] + 0.5 * L, cell.coords[1] + 0.5 * std::sqrt(3.0) * L};
    const auto mended = [&](unsigned set) {
        std::array<double, 3> c = consts;
        if (set & kWider) c[1] = c[0] + times_pow2(consts[1] - consts[0], 20);
        if (set & kNoCurl) c[2] = 0.0;
        if (set & kScaled) c = {times_pow2(c[0], 20 * in), times_pow2(c[1], 20 * in), times_pow2(c[2], 20 * in)};
        if (!(set & kShaped)) return passes(cell, cell.coords, c);
        return passes(cell, equilateral, unit_consts(em, c)) && passes(cell, twin, c);
    };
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
    const std::string size = in > 0 ? " too small" : " too large";
    const std::string scaled = in > 0 ? "larger constants" : "smaller constants";
    const std::string thin =
        lead + "the cell is too thin" + at + (in > 0 ? " with constants as small as " : " with the constants ") +
        consts_text(consts);
    // Refuses with `text` where each of the mends it names lets the cell pass, else with the mends
    // that do: every one that alone does, else the first set of two or three that together does.
    const auto refuse = [&](const std::string& text, std::initializer_list<unsigned> named) {
        if (std::all_of(named.begin(), named.end(), mended)) fatal(text);
        // A cause as a clause ("is too ...") or after "with" ("too ..."), and what mends it.
        const auto cause = [&](unsigned m, bool clause) {
            const std::string is = clause ? " is" : "";
            if (m == kScaled) return "the constants " + consts_text(consts) + (clause ? " are" : "") + size;
            if (m == kNoCurl)
                return "the cell" + is + " too small for c2 = " + f64_text(consts[2], 3) + " (" + c2_over_l2() + ")";
            if (m == kShaped) return "the cell" + is + " too thin";
            return gap + is + " too small against c1 = " + f64_text(consts[1], 3);
        };
        const auto helps = [&](unsigned m) -> std::vector<std::string> {
            if (m == kScaled) return {scaled};
            if (m == kNoCurl) return {"a larger cell there", "a smaller c2"};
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
            return std::find(items.begin(), items.end(), scaled) != items.end() ? " help!" : " helps!";
        };
        const bool curl = consts[2] > 0.0, interior = cell.power() > 2;
        const auto applies = [&](unsigned set) { return (curl || !(set & kNoCurl)) && (interior || !(set & kWider)); };
        std::vector<unsigned> alone;
        for (unsigned m : {kScaled, kNoCurl, kShaped, kWider})
            if (applies(m) && mended(m)) alone.push_back(m);
        if (!alone.empty()) {
            // Each alone mends the cell, so it is refused for all of them at once.
            std::string t = alone[0] == kShaped ? thin : lead + cause(alone[0], true) + at;
            for (std::size_t i = 1; i < alone.size(); ++i) t += (i == 1 ? ", with " : " and ") + cause(alone[i], false);
            std::vector<std::string> items;
            for (unsigned m : alone)
                for (const std::string& h : helps(m)) items.push_back(h);
            fatal(t + "; " + listed(items) + verb(items));
        }
        // No mend alone: causes each of which alone keeps the cell refused, all named together.
        const auto either = [&](unsigned m) {
            const std::vector<std::string> h = helps(m);
            return h.size() == 1 ? h[0] : h[0] + " or " + h[1];
        };
        for (const unsigned set :
             {kScaled | kNoCurl, kScaled | kWider, kNoCurl | kWider, kScaled | kNoCurl | kWider}) {
            if (!applies(set) || !mended(set)) continue;
            std::vector<unsigned> causes;
            for (unsigned m : {kScaled, kNoCurl, kWider})
                if (set & m) causes.push_back(m);
            std::string t = lead + cause(causes[0], true) + at + ", and " + cause(causes[1], true);
            std::string h = either(causes[0]) + ", together with " + either(causes[1]);
            if (causes.size() == 3) {
                t += " and " + cause(causes[2], true);
                h += " and " + either(causes[2]);
            }
            fatal(t + " as well; " + h + "," + verb({either(causes[0])}));
        }
        // The shape with another: the equilateral cell, which a better shape alone would give, is
        // refused too.
        const bool thin_curl = curl && mended(kShaped | kNoCurl);
        const bool thin_wider = interior && mended(kShaped | kWider);
        if (thin_curl || thin_wider) {
            const std::string under = thin_curl && thin_wider
                                          ? "under c2 against c1 - c0 (" + c2_over_l2() + ", " + gap + ")"
                                      : thin_curl ? "under c2 (" + c2_over_l2() + ")"
                                                  : "with " + gap + " against c1 = " + f64_text(consts[1], 3);
            const std::string with = thin_curl && thin_wider ? "a smaller c2 or a larger c1 - c0"
                                     : thin_curl             ? "a smaller c2"
                                                             : "a larger c1 - c0";
            fatal(thin + ", and an equilateral cell of about its size is refused too, its interior block not positive "
                         "definite " + under + "; a better-shaped cell there, with " + with + ", helps!");
        }
        if (mended(kShaped | kScaled))
            fatal(thin + ", and the constants are" + size + " for an equilateral cell of about its size too; a "
                         "better-shaped cell there, together with " + scaled + ", helps!");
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
               {kNoCurl});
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
