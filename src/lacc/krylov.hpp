// The Krylov solvers behind Nexus.solve on a SparseSystem (lacc/spr, whose matrix and vector
// kernels they call): conjugate gradient, plain ("cg") or with the Jacobi preconditioner
// ("pcg"), and conjugate residual ("cr"); and the three parts of their frame, each tested on
// its own: the scale guard, the iterate store and the stop policy. Called by api/eqn. In
// krylov.cpp the frame of a call joins them: its working scale (the guard and the reports), its
// keeper (the policy deciding, the store keeping, x put back), its poller, and the floor pass.
//
// The contract of a call solve(sys, tol, poll), for cg, pcg and cr alike:
//  - It iterates on A x = b from sys.x, at most n iterations, and recomputes the true residual
//    r = b - A x every round(sqrt n) iterations (a refresh) and at each stop check (when the
//    solver's test value falls below tol^2). A negative tol acts as |tol|.
//  - Met: the first true residual with |r| < |tol| ends the call with that iterate; an exactly
//    zero r counts as met, a squared norm that underflowed to zero does not (StopPolicy::met).
//    Not counting it only runs on, as the plain algorithm does with tol^2 = 0 (with the start
//    residual within 2^±300, which the scale guard sees to, a squared norm underflows only far
//    below any rounding floor).
//  - The report: the call reports the norm of the residual b - A x of the x it hands back,
//    against the caller's b, and converged exactly where that norm is 0 or below |tol| (any
//    finite one below an infinite tol; a NaN tol counts as 0), to the rounding of that residual
//    formed once at the caller's scale. A call the scale guard left alone works at the caller's
//    scale: it reports the true residual it ended on, and |r|^2 < tol^2 decides where both
//    squares hold their norms' digits (tol^2 a normal double, or inf against a finite |r|^2), the
//    norm itself elsewhere; a residual that left the double range (the guard leaves a call alone
//    where its x would pass 2^1000, and an indefinite A can take x so far) is formed once more
//    with exponents of its own, so no norm is reported inf. A call the guard scaled
//    forms b - A x once more at its end, from the caller's b, the matrix scaled back and the x it
//    hands back, each product and sum with an exponent of its own in the order of the matrix
//    kernel (SprMat::residual_row), and reports and judges that (WorkingScale::report): where
//    every entry is exact at the working scale it is held there and judged as the working
//    residual is, with the working residual's bits where that scale rounded nothing; elsewhere
//    at the binade of its largest entry, by its norm. What the working scale rounds (entries of
//    b far below the largest, entries of x scaled below the normal doubles or handed back with
//    their start bits, residual entries or tol^2 that underflow there) does not reach the
//    report. Where the working residual met tol and the caller's does not (they differ below the
//    working residual's rounding), iterating on would not mend it. Where x comes back 0 the
//    residual is |b|, to the bit. A call the guard left alone reports its residual as the
//    kernels formed it: entries of b - A x that fall among the subnormals are rounded there, to
//    multiples of 2^-1074, and judged so (formed with exponents of their own they would keep
//    bits below that), and a residual whose A x overflowed is formed again, as said.
//  - At the floor: the report says whether the x a call hands back lies at its rounding floor
//    (at_floor), the one unmet end a tol of 0 or NaN leaves silent (api/pynexus), whatever ended
//    the call (the early end, its n iterations, a breakdown): the call saw its floor (a refresh
//    showed the floor sign, below; from there it hands back no iterate worse beyond rounding
//    than the best it saw), or the residual of that x lies within the rounding of its own
//    computation, |r| <= eps |w| (w of SprMat::rounding: that x solves a system that differs
//    from A x = b by rounding), or the call found nothing better than its start and leaves x
//    unchanged (another call would do the same). A call that ends beyond or below the range is
//    not at its floor. The first two tests each mark calls the other leaves out: the floor sign
//    needs a refresh whose recurrence parted, which a call may not reach at all (the README's
//    first model, 7 rows, at 4 workers), and past it the rounding of the steps may hold |r|
//    above eps |w| (up to 3 times it on the plates measured). The third marks only calls whose
//    steps broke down before any moved x (past the floor sign a call that keeps its start is
//    marked already): no assembled system was found to reach it.
//  - Below the range: where the guard scaled, the system is not held about values (sys.about
//    all 0, so x holds the values themselves) and the working x, which is not 0, rounds to 0 in
//    every entry as it is handed back, the report says why. below_range: that x solved the
//    system at the working scale (met tol there, or its rows lie within rms_parted of their
//    rounding), so the solution lies below the double range and no call can hand it back (the
//    loads against the constants are too small for double precision). iterates_below: it did
//    not, and x came in as 0: the iterates, which scale with b, lie below the range, and another
//    call, from 0 again, repeats this one. Neither is at the floor. An x handed back with
//    subnormal entries is neither: later calls may still lower its residual.
//  - Before the rounding floor every end keeps the last iterate, bit for bit the plain
//    algorithm's: cg and pcg lower the energy ½ xᵀA x − bᵀx at every step, even while their
//    residual climbs far above its start, and cr lowers its residual.
//  - The floor: past convergence rounding bounds what the steps can do. A call counts as past
//    the floor on what it observed: a refresh found the recurrence residual r_rec it replaced
//    parted from the true one, |r - r_rec| >= parted_share |r| (the rounding the steps
//    committed since the last refresh is a visible share of the residual), while the rows of r
//    lie within rms_parted of their rounding on root mean square (rms of |r_i| / (eps w_i), w_i
//    of SprMat::rounding; each row counts alike, so the large rows of a badly scaled system,
//    parting at their rounding while the others converge, cannot part the whole). Where no
//    refresh shows it, the call runs as the plain algorithm does.
//  - What a call keeps: the store takes the iterate of a refresh whose |r| lies below the
//    stored one's beyond rounding, the smaller of eps |w| and the smallest |r| the call has
//    seen, at its start or at a refresh (a computed residual holds the rounding of its own
//    computation, so at the floor that is the closer bound); it starts with the start. Every
//    end past the floor that has not met tol (the early end, n iterations, a breakdown, an
//    interrupt) leaves the stored iterate where it is better beyond rounding than the last, and
//    the last otherwise. The band of rounding takes the larger of the two iterates' eps |w|: a
//    difference within the rounding of either is no evidence, and a wider band only leaves the
//    later iterate more often, as the plain algorithm does (at a cost of at most that rounding).
//  - The early end: a call ends when 30 refreshes in a row, from the one that first shows the
//    floor sign on, make no new low of its true residual (refreshes before the sign do not
//    count). (30 is floor_refreshes; a new low is any |r| below the smallest the call has seen,
//    at its start or at an earlier refresh: a refresh that does not go below the start's
//    residual makes none. Stop checks do not count.)
//  - The floor pass: a stop check puts the true residual in place of the recurrence's, so near
//    the floor, where the recurrence runs below tol at every step, the checks hold the iteration
//    above residuals its own steps would reach. A call that made a stop check therefore does
//    not end early: it goes on from the stored iterate (unless the last is as good), its
//    directions kept as at any refresh and its next step taken with the residual of the iterate
//    it goes on from (cg's rho = |r|^2 of that iterate), and its stop checks test the true
//    residual without putting it in r, up to its n iterations. Running to n is the side of only
//    a cost: it is what the plain algorithm does, and ending the pass after another window would
//    save time that no plate of the tests shows lost in accuracy either way. Every call that
//    meets tol before keeps its bits.
//  - Breakdown: a step factor that is not finite ends the call before it reaches x.
//  - The double range: x is checked at every refresh and end, whether the values it stands for
//    (x scaled back, plus sys.about where the system is held about values) are finite numbers.
//    A refresh where they would not goes on (the working scale holds x, and iterates may pass
//    beyond on their way to a solution inside), unless one lies a binade or more beyond or that
//    is the 30th refresh in a row beyond (BeyondRun, which gives the figures): the call then
//    ends. A call that ends with such an x, or meets tol there, puts back the last x checked
//    inside the range (that of the last refresh inside, or the start; the stored iterate where
//    the keeper prefers it and it lies inside) and reports beyond_range, so no call leaves inf
//    or NaN in x. The start itself is the caller's x, reported as it stands where it meets tol.
//    The binade rule reads x alone, which serves the positive definite systems the model
//    assembles: a solution beyond is passed by a binade at the first refresh past the range on
//    every plate measured (50 to 279 iterations), where the residual at that refresh may lie
//    hundreds of times above the call's smallest (cg on a 48 x 48 plate at power 3 under loads
//    near 2^930 meets a new low of its residual only after 3421). Its cost falls on indefinite
//    systems, whose cg iterates can pass a binade beyond for a refresh on their way to a
//    solution inside: the 30 x 30 Laplacian less 2.5 on its diagonal, solution 0.999 times the
//    largest double, ends "beyond" after 181 iterations of cg or pcg where the plain algorithm
//    converges in about 650 (cr converges; KrylovProcess.TheBinadeRuleEndsSomeIndefiniteCalls).
//  - Scale: a call whose b or start residual lies outside 2^±300, or whose matrix entries lie
//    outside 2^±100, works on a system scaled by powers of two (exact, see ScaleGuard), and
//    scales back on every way out, so loads and constants of any scale give the scaled
//    solution wherever that scaling is exact (ScaleGuard leaves the matrix where its scaling
//    would round; entries of b more than 2^1022 below the largest, and entries of x it takes
//    below the normal doubles, round there, which the report does not see, and entries of x the
//    call leaves where they started get their bits back). A start residual b - A x that
//    overflows at the system's own scale (A x near the largest double) is formed from b and x
//    scaled down for the guard to choose by. The report's norms are carried with an exponent of
//    their own and formed again from their vector where the square leaves the normal range, so a
//    norm beyond the largest double is given, not inf, and one whose square is subnormal keeps
//    its digits.
//  - Polls: poll runs on the calling thread after every 2^22 matrix and vector entries of
//    work; when it throws, the call ends as an unmet end would and the exception passes on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <vector>

#include "lacc/spr.hpp"
#include "lacc/wide.hpp"

namespace kv {

// Outcome of a solve: iterations run, the norm of the true residual b - A x of the x it leaves,
// whether that met the tolerance, whether x is exactly as the call found it, the norm of b,
// whether the call ended because its next iterate would have left the double range, whether the
// x it leaves lies at its rounding floor, and whether the solution it found, or the iterates of a
// call from 0, lie below the double range (see the contract above). The two norms are also given
// with an exponent of their own (residual_wide, rhs_wide), exact where they lie beyond the
// largest double and the plain ones are +inf.
struct SolveReport {
    std::uint64_t iterations = 0;
    double residual = 0.0;
    bool converged = true;
    bool unchanged = true;
    double rhs_norm = 0.0;
    bool beyond_range = false;
    Wide residual_wide;
    Wide rhs_wide;
    bool at_floor = false;
    bool below_range = false;
    bool iterates_below = false;
};

// Called by a solve after every few milliseconds of work, on the calling thread (see above).
using SolvePoll = std::function<void()>;

SolveReport cg(SparseSystem& sys, double tol, const SolvePoll& poll = {});
SolveReport pcg(SparseSystem& sys, double tol, const SolvePoll& poll = {});
SolveReport cr(SparseSystem& sys, double tol, const SolvePoll& poll = {});

// Loads beyond 2^±300, or matrix entries beyond 2^±100, would under- or overflow the squared
// norms and the products the solvers work with (|r|^2 of a residual near 1e-165 is 0, near 1e155
// infinite; A p with entries of A near 1e300 and of p near 1e90 is infinite). The guard scales
// the matrix A in place by 2^m, so that its largest entry lies in [1, 2), when that entry lies
// beyond 2^±100, and b by 2^s, so that the largest entry of b or of the start residual r lies in
// [1, 2), when that lies beyond 2^±300; x it scales by 2^(s - m), and everything back when it
// ends. rhs() is 2^s b. Every step of the solvers is linear in b and x and in A, and a power of two
// scales without rounding, so the iterates are 2^(s - m) times those of the unscaled call. It
// leaves alone what lies within its range or is zero or not finite, and scales A only where that
// is exact (not where an entry would leave the normal doubles, judged on its binade: one that
// would round up to the smallest normal double counts), and nothing at all where an entry
// of x would pass 2^1000 (the call then works as without the guard). Entries of b more than
// 2^1022 below the largest of b and r round at the working scale, by less than 2^-1074 of it.
// Entries of x it takes below the normal doubles round there, less than 2^-1022 of the working
// scale, and each one the call leaves where it started gets its own bits back. The report of a
// call it scaled is formed at the caller's scale (see the contract above), so neither rounding
// reaches it.
class ScaleGuard {
public:
    // The ranges left alone, as powers of two. With the entries of b and r within 2^±300 and
    // those of A within 2^±100, a product A p lies within 2^±400 times a row length, and a
    // squared norm within 2^±800 times the number of terms: inside the double range (2^±1022)
    // for any system that fits in memory. Narrower ranges are only a cost (the scaling is exact:
    // a few passes over b, A and x); wider ones let squared norms leave the range (loads at
    // 2^-490: KrylovProcess.AnyLoadScaleGivesTheScaledSolution).
    static constexpr int load_range = 300;
    static constexpr int matrix_range = 100;

    // r holds the start residual times 2^-r_exp (the frame forms it so where b - A x would
    // overflow).
    ScaleGuard(std::span<double> a, std::span<const double> b, std::span<const double> r, std::span<double> x,
               int r_exp = 0);
    ~ScaleGuard();
    ScaleGuard(const ScaleGuard&) = delete;
    ScaleGuard& operator=(const ScaleGuard&) = delete;

    int exponent() const { return s_; }           // s: b and residuals scale by 2^s
    int matrix_exponent() const { return m_; }    // m: A scales by 2^m
    std::span<const double> rhs() const { return s_ == 0 ? b_ : std::span<const double>(scaled_b_); }
    double unscaled(double v) const;  // 2^-s v
    std::span<const double> given_rhs() const { return b_; }  // b as the caller gave it
    // What the guard leaves in x_i when it ends with w there at the working scale: w scaled back,
    // or the start's own bits where w is the start's entry as it rounded.
    double handed_back(std::size_t i, double w) const;
    // The largest |x_i| of the working scale that scales back to a finite number (rounded toward
    // 0 where it lies among the subnormals).
    double x_limit() const;

private:
    std::span<double> a_;
    std::span<const double> b_;
    std::span<double> x_;
    int s_ = 0;
    int m_ = 0;
    std::vector<double> scaled_b_;
    std::vector<double> start_x_;  // x as given, where its scaling rounds; empty elsewhere
};

// What a true residual r of the current x tells: |r|^2, the rounding of |r| (eps |w| with w of
// SprMat::rounding), the root mean square over the rows of |r_i| / (eps w_i), how far r lies
// from its rounding row by row, and at a refresh |r - r_rec| / |r|, how far the recurrence
// residual r_rec it replaced had parted from r (0 elsewhere).
struct Figures {
    double rr = std::numeric_limits<double>::quiet_NaN();
    double r_noise = 0.0;
    double rms_ratio = std::numeric_limits<double>::infinity();
    double gap_share = 0.0;
};

// One copy of an iterate (the stop policy holds its figures and whether it is the start).
class IterateStore {
public:
    explicit IterateStore(std::size_t n) : x_(n, 0.0) {}
    void keep(std::span<const double> x);
    void restore(std::span<double> x) const;

private:
    std::vector<double> x_;
};

// The decisions of a call from the figures of its true residuals, with no system in sight:
// whether a residual meets tol, whether the call is past the floor, which iterate the store
// keeps, when the call ends early and what an unmet end leaves (the rules above).
class StopPolicy {
public:
    enum class Verdict { go_on, stop, restart };
    struct Answer {
        Verdict verdict = Verdict::go_on;
        bool keep = false;  // the store should keep the current iterate
    };

    // Refreshes in a row without a new low of the true residual, counted from the one that first
    // shows the floor sign, after which a call ends, or, held by its stop checks, begins its
    // floor pass. A longer window costs only time: the call runs on as the plain algorithm does
    // (60 no longer ends calls from the floor of the 24 x 24 plates before half their
    // iterations at one worker). A shorter one would end calls sooner on evidence of fewer
    // refreshes: on no plate of the tests or of the sweeps behind them did a window of 10 end
    // calls above twice the plain algorithm's lowest residual, but nothing shows it safe on
    // plates not swept, so the window stays on the side of cost, at the 30 the sweeps measured.
    // Any new low, however small, starts the count again: counting only lows beyond rounding
    // ended calls that would still have gone lower.
    static constexpr std::uint32_t floor_refreshes = 30;
    // The recurrence residual has parted from the true one when they differ by this share of
    // the true one: while a call converges, even slowly on a thin plate, the rounding of a
    // refresh period stays below 7 % of its residual; on the floor it comes to 25 % and more at
    // one worker. Where the parallel sums group by the schedule it may stay lower: at 8 workers
    // about one call of cr in thirty from the floor of the 24 x 24 gradient plate of
    // test_solve.py keeps between 8 and 12 % for all its n iterations, and so runs as the plain
    // algorithm does, its residual drifting up to 6 times above its start. A share low enough
    // to see those calls would lie within reach of slow convergence.
    static constexpr double parted_share = 0.125;
    // A parted recurrence counts only while the rows lie within rms_parted of their rounding: on
    // the floor they lie within about 10^3; where the curl rows of a badly scaled system part at
    // their rounding while the rows of u still converge, they lie at 10^8 and beyond.
    static constexpr double rms_parted = 32768.0;

    explicit StopPolicy(double tol_sq) : tol_sq_(tol_sq) {}

    // Whether the true residual r, |r|^2 = rr, meets tol: an exactly zero r does, a squared norm
    // that underflowed to zero does not.
    bool met(double rr, std::span<const double> r) const;
    // The start of the call, which did not meet tol (the store keeps it).
    void start(const Figures& f);
    // A stop check whose true residual did not meet tol.
    void check();
    // A periodic refresh whose true residual did not meet tol. Stop: the early end; restart: the
    // floor pass begins.
    Answer refresh(const Figures& f);
    // An unmet end with the last iterate of figures f: whether the stored iterate replaces it.
    bool leave_stored(const Figures& f) const;
    bool past_floor() const { return parted_; }
    bool floor_pass() const { return floor_pass_; }  // the floor pass has begun
    const Figures& best() const { return best_; }    // figures of the iterate the store keeps
    bool best_is_start() const { return best_is_start_; }

private:
    bool better_beyond_rounding(const Figures& a, const Figures& c) const;  // and a NaN |r| is worst

    const double tol_sq_;
    Figures best_;                // figures of the stored iterate
    bool best_is_start_ = true;
    Figures smallest_;            // the iterate of the smallest |r| seen, at the start or a refresh
    std::uint32_t stale_ = 0;     // refreshes in a row past the floor without a new low of |r|
    bool parted_ = false;         // the recurrence residual parted from the true one
    bool checked_ = false;        // a stop check that did not meet tol
    bool floor_pass_ = false;     // in the floor pass
};

// Whether a call ends at a refresh for x beyond the double range (the frame then puts back the
// last x inside): where x lies a binade or more beyond (it would scale back to twice the largest
// double), or at the `refreshes`-th refresh in a row beyond. Iterates that come back to a
// solution inside overshoot less: those of the plain system of u held at 0.9995 times the
// largest double reach 1.47 times it at a refresh and are back within 10 refreshes, most within
// 3 (the model solves such held values about their middle now). A solution beyond the range is
// passed by a binade at once on the plates of the tests (the iterates of a held force near 1e306
// lie 4.5 times beyond at the first refresh past the range). A larger factor or count costs only
// time where the solution lies beyond; a smaller one would end calls whose iterates were on
// their way back. What the binade rule costs on indefinite systems: the contract above.
class BeyondRun {
public:
    static constexpr std::uint32_t refreshes = 30;

    // A refresh: x inside the range or not, and whether it lies a binade or more beyond.
    bool ends(bool inside, bool binade);

private:
    std::uint32_t run_ = 0;  // refreshes in a row beyond, this one included
};

}  // namespace kv
