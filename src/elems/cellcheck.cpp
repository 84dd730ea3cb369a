// The checks of one cell's system against the double range and the refusals of the cells that
// fail them or their pivots, with the probes (element systems formed on the error path) that name
// each refusal's cause. See cellcheck.hpp.
#include "elems/cellcheck.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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
    std::size_t formed = 0;  // the systems formed in it

    Probe() {
        force.emplace(0, FieldExpr::zeros(1));
        moment.emplace(0, FieldExpr::zeros(2));
    }
};

Probe& thread_probe() {
    thread_local Probe probe;
    return probe;
}

// The element systems formed for the messages of range refusals, by every thread.
std::atomic<std::size_t> refusal_probes{0};

// The element blocks (rows as given, zero loads) of a cell of the variant of `cell` with the
// given vertices and constants, in the calling thread's probe.
Probe& probe_system(const Elem& cell, const std::array<double, 6>& coords, const std::array<double, 3>& consts,
                    ElemRows rows) {
    Probe& probe = thread_probe();
    ++probe.formed;
    Elem c;
    c.tag = cell.tag;
    c.q = cell.q;
    c.coords = coords;
    elem_system(c, rows, probe.mats, probe.vecs, consts, probe.force, probe.moment, probe.scratch);
    return probe;
}

// Where a system lies against the double range (see check_cell_system).
enum class Range { inside, not_finite, underflows };

// Where the values of a system lie where they are finite: the binades (ilogb) of its largest
// entry (of A, B, C, D and the condensed A) and of its smallest diagonal entry (of A and D).
// `blocks_out`: a block itself (A, B, C or D) holds a value that is not finite.
struct Extent {
    bool known = false;
    int top = 0, low = 0;
    bool blocks_out = false;
};

// The range of the element system of such a cell: its four blocks, the diagonals of A and D and,
// when its interior block factors, the condensed A. A block that does not factor leaves the
// system inside (the kernel's pivot error is the refusal there); `factors`, where given, tells
// whether it did, and `extent` where its values lie.
Range system_range(const Elem& cell, const std::array<double, 6>& coords, const std::array<double, 3>& consts,
                   bool* factors = nullptr, Extent* extent = nullptr) {
    if (factors) *factors = false;
    if (extent) *extent = {};
    Probe& p = probe_system(cell, coords, consts, ElemRows::all);
    ElemMatrices& m = p.mats;
    if (!all_finite(m.a.data) || !all_finite(m.b.data) || !all_finite(m.c.data) || !all_finite(m.d.data)) {
        if (extent) extent->blocks_out = true;
        return Range::not_finite;
    }
    double smallest = INFINITY;
    for (std::size_t i = 0; i < m.a.rows; ++i) smallest = std::fmin(smallest, m.a(i, i));
    for (std::size_t i = 0; i < m.d.rows; ++i) smallest = std::fmin(smallest, m.d(i, i));
    double largest = std::max({largest_magnitude(m.a.data), largest_magnitude(m.b.data),
                               largest_magnitude(m.c.data), largest_magnitude(m.d.data)});
    const auto known = [&] {
        if (extent && largest > 0.0 && smallest > 0.0) *extent = {true, std::ilogb(largest), std::ilogb(smallest), false};
    };
    if (!(smallest >= std::numeric_limits<double>::min())) {
        known();
        return Range::underflows;
    }
    const bool failed = condense(m, p.vecs).has_value();
    if (factors) *factors = !failed;
    if (failed) {
        known();
        return Range::inside;
    }
    if (!all_finite(m.a.data)) return Range::not_finite;
    largest = std::max(largest, largest_magnitude(m.a.data));
    known();
    return Range::inside;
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
// count so), underflows, or its interior block fails its factorisation; `extent` as for
// system_range.
enum class Outcome { passes, not_finite, underflows, fails_block };

Outcome outcome(const Elem& cell, const std::array<double, 6>& coords, const std::array<double, 3>& consts,
                Extent* extent = nullptr) {
    if (extent) *extent = {};
    if (!all_finite(consts)) return Outcome::not_finite;
    bool factors = false;
    switch (system_range(cell, coords, consts, &factors, extent)) {
        case Range::not_finite: return Outcome::not_finite;
        case Range::underflows: return Outcome::underflows;
        case Range::inside: break;
    }
    return factors ? Outcome::passes : Outcome::fails_block;
}

using Consts = std::array<double, 3>;

// Whether the interior block of a cell of the variant of `cell` with the given vertices and
// constants factors: the block alone, formed at a fraction of a system's cost.
bool block_factors(const Elem& cell, const std::array<double, 6>& coords, const Consts& consts) {
    Dym& d = probe_system(cell, coords, consts, ElemRows::interior).mats.d;
    return all_finite(d.data) && !d.cholesky_checked();
}

// The constants times 2^e.
Consts consts_times_pow2(const Consts& c, int e) {
    return {times_pow2(c[0], e), times_pow2(c[1], e), times_pow2(c[2], e)};
}

// The mends a range refusal may name, as bits of a set applied together, in the order a refusal
// lists them: the constants first, which with the loads keep u.
enum Mend : unsigned {
    kScale = 1,         // the constants times a power of two
    kLargerCell = 2,    // a larger cell there: the cell scaled about its first vertex
    kSmallerC2 = 4,     // a smaller c2
    kBetterShape = 8,   // an equilateral cell of the cell's longest edge, at its first vertex
    kWiderGap = 16,     // a larger c1 − c0
};
constexpr unsigned kMendsInOrder[] = {kScale, kLargerCell, kSmallerC2, kBetterShape, kWiderGap};
// The two mends of a cell too small for its c2; in a set of causes tried together, either.
constexpr unsigned kCurlMends = kLargerCell | kSmallerC2;

// Tries the mends of a range refusal on the cell, at the strengths of the header. Each try forms
// one element system of the cell's variant; the counts below are of such tries.
class Mends {
public:
    // `in`: the way toward the inside of the range for the cell's constants (+1 where its system
    // underflows, −1 where it is not finite).
    Mends(const Elem& cell, const Consts& consts, int in) : cell_(cell), consts_(consts), in_(in) {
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

    // Whether `mend` alone lets the cell pass at some strength, tried once and kept: the
    // constants' scale at most 26 tries, c2 at most 32 (and 17 interior blocks), a larger cell
    // 17, the shape 1, c1 − c0 at most 10; at most 86 in all.
    bool alone(unsigned mend) {
        if (!(tried_ & mend)) {
            tried_ |= mend;
            if (applies(mend) && passes(mend, nullptr, true)) passed_ |= mend;
        }
        return (passed_ & mend) != 0;
    }

    // The mends of `set`, a set of causes (kCurlMends standing for the cell too small for c2),
    // that let the cell pass together, 0 where they do not: for c2, each of its two mends that
    // does with the others, the first strength of c2 deciding (c2 = 0, then a larger cell at all
    // of its strengths where that passes); `dir` the way of the constants' scale that did (+1
    // larger). Where not `full`, at the first strength of each mend only (a cost: a set that
    // passes there passes).
    unsigned together(unsigned set, bool full, int& dir) {
        dir = in_;
        if (!applies(set)) return 0;
        if (!(set & kCurlMends)) return passes(set, &dir, full) ? set : 0;
        unsigned curl = 0;
        for (const unsigned m : {kSmallerC2, kLargerCell}) {
            int d = in_;
            if (m == kLargerCell && (!(full || curl) || (set & kBetterShape) || !can_grow())) continue;
            if (!passes((set & ~kCurlMends) | m, &d, full || m == kLargerCell)) continue;
            if (set & kScale) {
                if (curl && d != dir) continue;
                dir = d;
            }
            curl |= m;
        }
        return curl ? (set & ~kCurlMends) | curl : 0;
    }

private:
    // Whether the mends of `set` can be applied at all: c2's where c2 > 0 (without c2 the system
    // does not depend on the size).
    bool applies(unsigned set) const { return !(set & kCurlMends) || consts_[2] > 0.0; }

    bool can_grow() const { return consts_[2] > 0.0 && largest_ >= 1; }

    // Whether the mends of `set`, applied together, let the cell pass at some strength; with the
    // constants among them, `dir` tells the way of their scale that did (+1 larger, −1 smaller).
    // Together, c2 is tried at 0 and a larger cell at the largest size. Where not `full`, at the
    // first strength of each only (the constants times 2^(20·in), c1 − c0 times 2^20 with c1
    // raised).
    bool passes(unsigned set, int* dir, bool full) {
        if (set == kSmallerC2) return smaller_c2();
        if (set == kLargerCell) return larger();
        Consts base = consts_;
        if (set & kSmallerC2) base[2] = 0.0;
        const auto trial = [&](const Consts& c, Extent* extent = nullptr) {
            if (set & kBetterShape) return outcome(cell_, twin_, c, extent);
            return outcome(cell_, set & kLargerCell ? larger_coords(largest_) : cell_.coords, c, extent);
        };
        std::vector<Consts> bases{base};
        if (set & kWiderGap) {
            bases = wider(base, (set & kScale) != 0);
            if (!full) bases.resize(std::min<std::size_t>(bases.size(), 1));
        }
        // The smallest c1 (c0 as given) at which a block of the mended cell left the range: c1
        // multiplies terms of its own, so at every larger c1 that block stays out, and skipping
        // those tries is only a saving.
        double out_from = INFINITY;
        for (const Consts& c : bases) {
            if (!(set & kScale)) {
                if (c[0] == base[0] && c[1] >= out_from) continue;
                Extent e;
                if (trial(c, &e) == Outcome::passes) return true;
                if (e.blocks_out && c[0] == base[0]) out_from = std::min(out_from, c[1]);
                continue;
            }
            if (!full) {
                if (trial(consts_times_pow2(c, 20 * in_)) != Outcome::passes) continue;
                if (dir) *dir = in_;
                return true;
            }
            // The cell's own outcome is its refusal, the way in known.
            const std::optional<Outcome> known =
                set == kScale ? std::optional(in_ > 0 ? Outcome::underflows : Outcome::not_finite) : std::nullopt;
            if (const int d = scale_search(trial, c, known)) {
                if (dir) *dir = d;
                return true;
            }
        }
        return false;
    }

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
    // the constants below the top of the range); c1 − c0 times 4 (where c1 times 2^20 would leave
    // the range); then times 2^40, 2^80, ..., 2^640 and at the top of the range, 2^1022 to 2^1023
    // (beyond c0, c1 − c0 holds the curl modes against c2/L², and with the scale c1/c0 must still
    // fit the range), all while c1 stays a double: at most 10 sets, 8 with the scale. Each
    // strength only adds tries: one left out drops a mend a message could name, never a refusal.
    std::vector<Consts> wider(const Consts& c, bool scaled) const {
        const double gap = consts_[1] - consts_[0];
        std::vector<Consts> out{{c[0], c[0] + times_pow2(gap, 20), c[2]}};
        if (!scaled && c[1] < 2.0 * c[0]) {
            out.push_back({c[0], 2.0 * c[0], c[2]});
            out.push_back({0.5 * c[1], c[1], c[2]});
        }
        out.push_back({c[0], c[0] + times_pow2(gap, 2), c[2]});
        for (int j = 40; j <= 640; j *= 2) out.push_back({c[0], c[0] + times_pow2(gap, j), c[2]});
        out.push_back({c[0], c[0] + times_pow2(gap, 1022 - std::ilogb(gap)), c[2]});
        std::erase_if(out, [](const Consts& w) { return !all_finite(w) || !(w[1] > w[0]); });
        return out;
    }

    // The constants `c` (the other mends applied) times 4^(d·j) for the mended cell `trial`: first
    // 2^(20·in) (only a cost: it spares the search where it passes), then the way its own outcome
    // at c asks (d = −1 where it is not finite, +1 where it underflows; a failing block moves
    // with no scale), the smallest j at which it is no longer refused so, up to the end of the
    // range (constants below the largest double going up, every one that is not 0 normal going
    // down: the scale is exact), and the next one. Even powers of two only: under them the
    // interior block scales exactly, so a pass is the cell's own (under odd ones a block at its
    // rounding floor can pass or fail with the parity of the power). Returns d where one passes,
    // else 0.
    // The system scales with the constants, so a try whose values are finite (the first, else one
    // at the end of the range) tells about where that j lies: where its largest entry comes to
    // 2^1022 (d < 0) or its smallest diagonal entry to 2^−1022 (d > 0). The search starts there,
    // steps 1, 2, 4, ... away until the outcome changes, and bisects between. Where no try has
    // finite values, it bisects the whole range. The guess is only a cost: where the outcome
    // changes once as j grows, every bracket holds the same boundary.
    // At most 26 tries (1 first, 1 for the outcome at c where not `known`, 1 at the end of the
    // range, 1 at the guess, 11 steps and 10 for the bisection over at most 1050 steps, 1 past
    // it), about 7 where the guess lies within a few steps of the boundary.
    template <class Trial>
    int scale_search(const Trial& trial, const Consts& c, std::optional<Outcome> known) const {
        double smallest = c[0];
        for (double x : c)
            if (x > 0.0) smallest = std::min(smallest, x);
        // The steps of 4^d the scale can take up to the end of the range.
        const auto room_of = [&](int d) {
            return (d > 0 ? 1023 - std::ilogb(std::max({c[0], c[1], c[2]})) : std::ilogb(smallest) + 1022) / 2;
        };
        Extent seen;
        Outcome at_from = room_of(in_) >= 10 ? trial(consts_times_pow2(c, 20 * in_), &seen) : Outcome::not_finite;
        if (at_from == Outcome::passes) return in_;
        const Outcome o = known ? *known : trial(c);
        const int d = o == Outcome::not_finite ? -1 : o == Outcome::underflows ? 1 : 0;
        if (d == 0) return 0;
        const int room = room_of(d);
        if (room < 1) return 0;
        const auto at = [&](int j, Extent* extent = nullptr) { return trial(consts_times_pow2(c, 2 * d * j), extent); };
        int from = 10 * in_ * d;  // the first try, in steps of 4^d
        if (!seen.known || from < 1 || from > room) {
            from = room;
            at_from = at(room, &seen);
            if (at_from == o) return 0;
            if (!seen.known) return boundary_passes(at, o, 0, room, at_from, room) ? d : 0;
        }
        // Known: at(0) is refused as `o`, and at(from).
        int lo = 0, hi = from;
        Outcome found = at_from;
        if (at_from == o) {
            lo = from;
            hi = room + 1;  // not known
        }
        const int guess = d < 0 ? from - (1022 - seen.top) / 2 : from - (seen.low + 1022) / 2;
        if (!bracket(at, o, lo, hi, found, std::clamp(guess, lo + 1, std::min(hi, room)), room)) return 0;
        return boundary_passes(at, o, lo, hi, found, room) ? d : 0;
    }

    // Narrows [lo, hi] (at(lo) refused as `o`, at(hi) otherwise, as `found`, or hi past `top`,
    // not known) to a bracket of the boundary between them: from `start`, steps of 1, 2, 4, ...
    // toward the side whose outcome it shares, until the outcome changes. False where no
    // boundary lies up to `top`.
    template <class At>
    static bool bracket(const At& at, Outcome o, int& lo, int& hi, Outcome& found, int start, int top) {
        const Outcome s = start < hi ? at(start) : found;
        if (s == o) {
            lo = start;
            for (int step = 1; hi - lo > 1; step *= 2) {
                const int j = std::min(lo + step, hi - 1);
                const Outcome r = at(j);
                if (r != o) {
                    hi = j;
                    found = r;
                    break;
                }
                lo = j;
            }
            return hi <= top;
        }
        hi = start;
        found = s;
        for (int step = 1; hi - lo > 1; step *= 2) {
            const int j = std::max(hi - step, lo + 1);
            const Outcome r = at(j);
            if (r == o) {
                lo = j;
                break;
            }
            hi = j;
            found = r;
        }
        return true;
    }

    // Between lo, refused as `o`, and hi, refused otherwise (`found`), the smallest j no longer
    // refused so, by bisection, with its outcome in `found`. At most 12 tries over up to 2^12
    // strengths.
    template <class At>
    static int boundary(const At& at, Outcome o, int lo, int hi, Outcome& found) {
        while (hi - lo > 1) {
            const int mid = lo + (hi - lo) / 2;
            const Outcome m = at(mid);
            if (m == o) {
                lo = mid;
            } else {
                hi = mid;
                found = m;
            }
        }
        return hi;
    }

    // That boundary (`j`, with its outcome `found`) and whether it or the next one up to `top`
    // passes (at the first, a system just inside the normal range can still lose a pivot's digits
    // below it).
    struct Crossing {
        int j;
        Outcome found;
        bool passes;
    };
    template <class At>
    static Crossing crossing(const At& at, Outcome o, int lo, int hi, Outcome found, int top) {
        hi = boundary(at, o, lo, hi, found);
        return {hi, found, found == Outcome::passes || (hi < top && at(hi + 1) == Outcome::passes)};
    }
    template <class At>
    static bool boundary_passes(const At& at, Outcome o, int lo, int hi, Outcome found, int top) {
        return crossing(at, o, lo, hi, found, top).passes;
    }

    // Where the interior block fails past the boundary (c2/L² too large against c1 − c0), the cell may
    // pass further down, from where c2/L² comes down to the most that the block takes against c1 − c0,
    // 2^31 to 2^48 times it (interior_block_error; the most at low powers; less on a distorted cell),
    // until a flat cell's modes lack the curl term to hold them or the curl term no longer keeps a
    // diagonal normal. So the stretch is tried where c2/L² lies 2^52 to 2^4 times above c1 − c0, every
    // 3 binades of c2 (j from `lo` to `hi`), the block alone formed at each (a fraction of a system)
    // and the cell tried wherever it factors. Returns the j that passed, or −1. A passing stretch
    // narrower than 3 binades can be missed. At most 17 blocks and systems. The part above 2^40 is
    // only a cost on the cells measured (flat cells at powers 3 to 10), whose stretches reach from
    // their limit to far below it; it holds one that ends above.
    template <class At, class Factors>
    static int window_pass(const At& at, const Factors& factors, int lo, int hi) {
        for (int j = lo; j <= hi; j += 3)
            if (factors(j) && at(j) == Outcome::passes) return j;
        return -1;
    }

    // A smaller c2: c2 = 0; where that is refused otherwise than the cell, whose system is not
    // finite (it underflows where the curl term kept some diagonal entries normal; its interior
    // block fails where the curl term held a flat cell's), c2·2^−j at the smallest j no longer
    // refused as at c2 and the next binade; where the block fails there, or c2 = 0 is not finite
    // either (the curl term held the block that condensation divides by), the stretch below
    // (window_pass; the j that passed there kept in c2_window_). At most 15 tries, and 17 more
    // with 17 blocks there.
    bool smaller_c2() {
        if (!(consts_[2] > 0.0)) return false;
        const auto at = [&](int j) {
            return outcome(cell_, cell_.coords, {consts_[0], consts_[1], times_pow2(consts_[2], -j)});
        };
        const Outcome zero = outcome(cell_, cell_.coords, {consts_[0], consts_[1], 0.0});
        if (zero == Outcome::passes) return true;
        const Outcome o = at(0);
        if (o != Outcome::not_finite) return false;
        // c2·2^−j rounds to 0 from j = ilogb(c2) + 1076 on: the search covers every c2 down to 0
        // (a flat cell's block can factor as far down as c2·2^−1977 from c2 = 1e300).
        const int top = std::ilogb(consts_[2]) + 1076;
        int hi = 0;
        if (zero != o) {
            const Crossing x = crossing(at, o, 0, top, zero, top);
            if (x.passes) return true;
            if (x.found != Outcome::fails_block) return false;
            hi = x.j;
        }
        const auto factors = [&](int j) {
            return block_factors(cell_, cell_.coords, {consts_[0], consts_[1], times_pow2(consts_[2], -j)});
        };
        // c2/L² over c1 − c0 at j = 0, as a binade (the unit cell's longest edge lies within a
        // factor 2 of 1).
        const int over = std::ilogb(consts_[2]) - 2 * std::ilogb(shape_of(cell_.coords).longest) -
                         std::ilogb(consts_[1] - consts_[0]);
        c2_window_ = window_pass(at, factors, std::max(hi + 1, over - 52), std::min(top, over - 4));
        return c2_window_ >= 0;
    }

    // A larger cell there: the cell at the largest size whose map stays inside the range (c2/L² at its
    // smallest); where that is refused otherwise than the cell, whose system is not finite, at the
    // smallest size past the cell's own at which it is no longer refused as the cell is and the next
    // binade. The cell 2^j times as large has the cell's own system at unit size with c2 times 4^−j,
    // so where the block fails there, or the largest size is not finite either, the sizes past it pass
    // only where a smaller c2 passes in its stretch below: the size where that c2 lies, and the next.
    // At most 17 tries. The search past the largest size only adds tries: on the cells measured
    // (equilateral and thin, powers 2 to 10, constants near the bottom of the range) the sizes a map
    // allows span more binades of c2/L² than the window in which the curl term keeps a diagonal
    // normal, so no cell refused for its c2 both underflowed at the largest size and passed below it;
    // left out, a cell with a narrower window would lose the mend from its message, never gain a
    // refusal.
    bool larger() {
        if (!can_grow()) return false;
        const auto at = [&](int j) { return outcome(cell_, larger_coords(j), consts_); };
        const Outcome top = at(largest_);
        if (top == Outcome::passes) return true;
        const Outcome o = at(0);
        if (o != Outcome::not_finite) return false;
        int hi = 0;
        if (top != o) {
            const Crossing x = crossing(at, o, 0, largest_, top, largest_);
            if (x.passes) return true;
            if (x.found != Outcome::fails_block) return false;
            hi = x.j;
        }
        if (!alone(kSmallerC2) || c2_window_ < 0) return false;
        for (const int j : {c2_window_ / 2, c2_window_ / 2 + 1})
            if (j > hi && j <= largest_ && at(j) == Outcome::passes) return true;
        return false;
    }

    const Elem& cell_;
    Consts consts_;
    int in_;
    std::array<double, 6> twin_{};
    int largest_ = 0;
    unsigned tried_ = 0, passed_ = 0;  // the mends tried alone, and those that passed
    int c2_window_ = -1;               // where a smaller c2 passed between two failing blocks
};

// The sets of causes tried together where no mend lets the cell pass alone, the smallest first
// (kCurlMends, the cell too small for its c2, counts as one cause).
constexpr unsigned kSetsTogether[] = {
    kScale | kCurlMends, kScale | kWiderGap, kCurlMends | kWiderGap,
    kBetterShape | kCurlMends, kBetterShape | kWiderGap, kBetterShape | kScale,
    kScale | kCurlMends | kWiderGap, kBetterShape | kScale | kCurlMends, kBetterShape | kScale | kWiderGap,
    kBetterShape | kCurlMends | kWiderGap,
    kBetterShape | kScale | kCurlMends | kWiderGap,
};

int causes_in(unsigned set) { return std::popcount(set & ~kSmallerC2); }

// The cause the probes of an equilateral cell find for a refusal (the rules of the header): it
// leads the refusal where its mends pass.
enum class Lead {
    constants,  // the constants, even on an equilateral cell of edge 1 or within a factor 2 of its limit
    curl,       // the cell too small for c2
    thin,       // the shape: the cell too thin with these constants
    both,       // the constants on a cell of this shape
};

Lead lead_cause(const Elem& cell, const ElemMap& em, const Consts& consts, Range range) {
    const Consts unit = unit_consts(em, consts);
    const std::array<double, 6> equilateral = equilateral_cell();
    const int in = range == Range::underflows ? 1 : -1;
    // The unit constants times 2^e on the equilateral cell of edge 1, with or without c2.
    const auto times = [&](int e, bool with_c2) {
        return Consts{times_pow2(unit[0], e), times_pow2(unit[1], e), with_c2 ? times_pow2(unit[2], e) : 0.0};
    };
    // Whether the equilateral cell leaves the range the way the cell does (constants beyond the
    // largest double count so).
    const auto leaves = [&](const Consts& c) { return !all_finite(c) || system_range(cell, equilateral, c) == range; };
    // Whether the cell itself leaves its side of the range at its constants times 2^e.
    const auto cell_passes = [&](int e) {
        const Consts c = consts_times_pow2(consts, e);
        return all_finite(c) && system_range(cell, cell.coords, c) != range;
    };
    // The constants alone: the equilateral cell leaves the range one binade further out, and the
    // cell is either refused where the equilateral cell is (c2 = 0 for a system not finite) or
    // passes two binades further in.
    const auto constants_alone = [&](bool out_leaves) {
        return out_leaves && (leaves(times(0, in > 0)) || cell_passes(2 * in));
    };
    if (range == Range::underflows) {
        if (constants_alone(leaves(times(-1, true)))) return Lead::constants;
        return system_range(cell, equilateral, times(-2, true)) == Range::inside ? Lead::thin : Lead::both;
    }
    const Consts out = times(1, false);
    if (constants_alone(leaves(out))) return Lead::constants;
    // c2/L²: it takes the equilateral cell out at u (c0 and c1 alone do not, else the constants
    // led), or the equilateral cell leaves the range with it one binade further out and the cell
    // passes with c2 two binades in. (Where 2u is no double, a cell that passes with c2/4 passes
    // at c/4, a system of smaller values, and the constants led.)
    const auto c2_in_passes = [&] {
        return system_range(cell, cell.coords, {consts[0], consts[1], times_pow2(consts[2], -2)}) != range;
    };
    if (leaves(unit) || (leaves(times(1, true)) && c2_in_passes())) return Lead::curl;
    // The shape: the equilateral cell passes two binades further out; where those constants are
    // no double, the cell is refused two binades further in.
    const Consts out2 = times(2, true);
    return (all_finite(out2) ? !leaves(out2) : !cell_passes(-2)) ? Lead::thin : Lead::both;
}

// What check_cell_system decided about a cell outside the range, before a word is written.
struct Verdict {
    int in;                 // +1: the system underflows; −1: it is not finite
    Lead lead;
    unsigned alone = 0;     // every mend that alone lets the cell pass
    unsigned together = 0;  // where none does: the mends of the smallest set of causes that pass together
    int dir = 0;            // the way of the constants' scale that passed (+1 larger)
};

// Decides the refusal of a cell outside the range: the side it leaves, the cause that leads,
// every mend that alone lets it pass, and where none does, the smallest set of causes whose mends
// pass together (each size first at the first strength of each mend, then at all of them).
Verdict decide(const Elem& cell, const Consts& consts, Range range) {
    const ElemMap em = ElemMap::unit(cell.coords);
    const int in = range == Range::underflows ? 1 : -1;
    Verdict v{in, lead_cause(cell, em, consts, range), 0, 0, in};
    Mends mends(cell, consts, in);
    for (const unsigned m : kMendsInOrder)
        if (mends.alone(m)) v.alone |= m;
    if (v.alone) return v;
    for (int size = 2; size <= 4; ++size)
        for (const bool full : {false, true})
            for (const unsigned set : kSetsTogether)
                if (causes_in(set) == size)
                    if ((v.together = mends.together(set, full, v.dir))) return v;
    return v;
}

// The words of a range refusal, in one table: each cause with the mends that answer it, as a
// clause (heading the refusal, {at} after its subject, or after ", and" without it) and after
// "with"; what the lead cause adds where it heads a refusal alone: its words where the mend of
// `needs` passed too, the cause they state (not written again), and whether they end in a list
// after "with" that the other causes continue; then each mend's words, in the order a refusal
// lists them, with the verb that follows where it is named first ("help" after the constants,
// "helps" after the others). {C} stands for the constants, {size} for "large" or "small" and
// {way} for "smaller" or "larger" (the way of their scale that passed), {c2}, {c2/L2}, {gap} and
// {c1} for the figures, {at} for " for double precision at power p", {with C} for how a thin cell
// meets the constants.
struct CauseWords {
    unsigned mends;
    std::string_view clause, with;
};
constexpr CauseWords kCauseWords[] = {
    {kScale, "the constants {C} are too {size}{at}", "the constants {C} too {size}"},
    {kCurlMends, "the cell is too small for c2 = {c2}{at} ({c2/L2})", "the cell too small for c2 = {c2} ({c2/L2})"},
    {kBetterShape, "the cell is too thin{at}", "the cell too far from equilateral"},
    {kWiderGap, "c1 - c0 = {gap} is too small against c1 = {c1}{at}", "c1 - c0 = {gap} too small against c1 = {c1}"},
};
struct LeadWords {
    Lead lead;
    unsigned cause, needs, states;
    bool lists;
    std::string_view adds;
};
constexpr LeadWords kLeadWords[] = {
    {Lead::constants, kScale, 0, 0, false,
     ", even on an equilateral cell of edge 1 or within a factor 2 of its limit"},
    {Lead::curl, kCurlMends, 0, 0, false, ""},
    {Lead::thin, kBetterShape, 0, kScale, true, " {with C}"},
    {Lead::both, kScale, kBetterShape, kBetterShape, false,
     " on a cell of this shape (an equilateral cell of edge 1 passes with them, within a factor 4)"},
};
struct MendWords {
    unsigned mend;
    std::string_view words, verb;
    std::string_view note;  // after the verb where it is the one mend named and the system underflows
};
constexpr MendWords kMendWords[] = {
    {kScale, "{way} constants", "help", " (the solution scales as the loads over the constants)"},
    {kLargerCell, "a larger cell there", "helps", ""},
    {kSmallerC2, "a smaller c2", "helps", ""},
    {kBetterShape, "a better-shaped cell there", "helps", ""},
    {kWiderGap, "a larger c1 - c0", "helps", ""},
};
// Where no mend passes, alone or together, in place of the mends.
constexpr std::string_view kNoMend = "none of the mends tried lets the cell pass, alone or together";

// The figures the words of a refusal stand for, and the words filled in.
struct Figures {
    const Elem& cell;
    const Consts& consts;
    int in;   // the side of the range the cell leaves: +1 its system underflows
    int way;  // the way of the constants' scale named: +1 larger

    // `pattern` with its figures in place; {at} left out where not `at`.
    std::string fill(std::string_view pattern, bool at) const {
        std::string out;
        while (!pattern.empty()) {
            const std::size_t open = pattern.find('{');
            out += pattern.substr(0, open);
            if (open == std::string_view::npos) break;
            const std::size_t close = pattern.find('}', open);
            const std::string_view key = pattern.substr(open + 1, close - open - 1);
            pattern.remove_prefix(close + 1);
            if (key == "C") out += consts_text(consts);
            else if (key == "size") out += way > 0 ? "small" : "large";
            else if (key == "way") out += way > 0 ? "larger" : "smaller";
            else if (key == "at" && at) out += " for double precision at power " + std::to_string(cell.power());
            else if (key == "with C") out += (in > 0 ? "with constants as small as " : "with the constants ") + consts_text(consts);
            else if (key == "c2") out += f64_text(consts[2], 3);
            else if (key == "gap") out += f64_text(consts[1] - consts[0], 3);
            else if (key == "c1") out += f64_text(consts[1], 3);
            else if (key == "c2/L2") out += c2_over_l2();
        }
        return out;
    }

    // c2/L² as m·2^e, which the double range need not hold.
    std::string c2_over_l2() const {
        const double L = shape_of(cell.coords).longest;
        int e = 0;
        const double m = std::frexp(L, &e);
        const Wide c2 = Wide::of(consts[2], 0);
        return "c2/L^2 = " + wide_text(Wide::of(c2.m / (m * m), c2.e - 2 * e), 3) + " for its longest edge L = " +
               f64_text(L, 3);
    }

    // The clause of `cause`, {at} after its subject where `at`.
    std::string clause(unsigned cause, bool at) const {
        for (const CauseWords& w : kCauseWords)
            if (w.mends == cause) return fill(w.clause, at);
        return {};
    }

    // The words of the mends of `mends`, in the order of kMendWords.
    std::vector<std::string> mend_words(unsigned mends) const {
        std::vector<std::string> words;
        for (const MendWords& w : kMendWords)
            if (mends & w.mend) words.push_back(fill(w.words, false));
        return words;
    }
};

// The verb of the first mend of `mends` in the order of kMendWords, after a blank.
std::string verb_of(unsigned mends) {
    for (const MendWords& w : kMendWords)
        if (mends & w.mend) return " " + std::string(w.verb);
    return {};
}

// "x", "x, or y,", "x, y, or z,"; with `all`, "x", "x and y", "x, y and z".
std::string listed(const std::vector<std::string>& items, bool all) {
    std::string t = items.empty() ? std::string() : items[0];
    for (std::size_t i = 1; i < items.size(); ++i)
        t += (i + 1 < items.size() ? ", " : all ? " and " : ", or ") + items[i];
    return !all && items.size() > 1 ? t + "," : t;
}

// The refusal of a cell outside the range from what decide found: the causes its passing mends
// answer, in the words of the table. Alone, "<lead clause>, with <cause> and <cause>; <mend>, <mend>,
// or <mend>, help(s)!": the lead cause first where its mends pass (else the first in the table),
// the others after "with" in table order, and every passing mend in the order of kMendWords, the
// verb that of the first. Together, "<clause>, and <clause> and <clause> as well; <mends>,
// together with <mends> and <mends>, help(s)!", the shape first, a cause of c2 with either of its
// mends that passed, the verb that of the first cause's mends. Where nothing passes, the lead
// cause with kNoMend.
std::string refusal_text(const Elem& cell, std::size_t index, const Consts& consts, const Verdict& v) {
    const Figures f{cell, consts, v.in, v.together ? v.dir : v.in};
    std::string text = cell_text(cell, index, true) + ": its element system " +
                       (v.in > 0 ? "underflows: " : "is not finite: ");
    if (v.together) {
        std::vector<std::string> clauses, mends;
        unsigned first = 0;  // the mends of the first cause
        for (const unsigned cause : {unsigned{kBetterShape}, unsigned{kScale}, kCurlMends, unsigned{kWiderGap}}) {
            if (!(v.together & cause)) continue;
            if (!first) first = v.together & cause;
            clauses.push_back(f.clause(cause, clauses.empty()));
            const std::vector<std::string> words = f.mend_words(v.together & cause);
            mends.push_back(words.size() > 1 ? words[0] + " or " + words[1] : words[0]);
        }
        return text + clauses[0] + ", and " + listed({clauses.begin() + 1, clauses.end()}, true) + " as well; " +
               mends[0] + ", together with " + listed({mends.begin() + 1, mends.end()}, true) + "," + verb_of(first) +
               "!";
    }
    const LeadWords* lead = &kLeadWords[0];
    for (const LeadWords& l : kLeadWords)
        if (l.lead == v.lead) lead = &l;
    if (!v.alone) return text + f.clause(lead->cause, true) + f.fill(lead->adds, false) + "; " + std::string(kNoMend) + "!";
    // The causes answered by the mends that passed, the lead cause first where its mends did.
    unsigned first = v.alone & lead->cause ? lead->cause : 0;
    for (const CauseWords& w : kCauseWords)
        if (!first && (v.alone & w.mends)) first = w.mends;
    text += f.clause(first, true);
    unsigned stated = first;
    bool lists = false;
    if (first == lead->cause && (!lead->needs || (v.alone & lead->needs))) {
        text += f.fill(lead->adds, false);
        stated |= lead->states;
        lists = lead->lists;
    }
    std::vector<std::string> with;
    for (const CauseWords& w : kCauseWords)
        if ((v.alone & w.mends) && !(stated & w.mends)) with.push_back(f.fill(w.with, false));
    if (!with.empty()) text += (lists ? " and " : ", with ") + listed(with, true);
    text += "; " + listed(f.mend_words(v.alone), false) + verb_of(v.alone);
    for (const MendWords& w : kMendWords)
        if (v.alone == w.mend && v.in > 0) text += w.note;
    return text + "!";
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
    // Decided first, from the probes (counted), and written after.
    const std::size_t before = thread_probe().formed;
    const Verdict verdict = decide(cell, consts, range);
    refusal_probes.fetch_add(thread_probe().formed - before, std::memory_order_relaxed);
    fatal(refusal_text(cell, index, consts, verdict));
}

std::size_t range_refusal_probes() { return refusal_probes.load(std::memory_order_relaxed); }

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
