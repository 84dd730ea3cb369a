// The solvers cg, pcg and cr and their frame: the scale guard, the iterate store, the stop
// policy and the polls around the kernels of lacc/spr. The rules are stated in krylov.hpp.
#include "lacc/krylov.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <optional>
#include <type_traits>

#include "lacc/check.hpp"
#include "lacc/range.hpp"

namespace kv {

namespace {

constexpr double eps = std::numeric_limits<double>::epsilon();

bool all_zero(std::span<const double> v) {
    return std::all_of(v.begin(), v.end(), [](double e) { return e == 0.0; });
}

}  // namespace

// ---- scale guard ----------------------------------------------------------------------------

namespace {

// The largest magnitude among some entries (NaN when one is NaN) and the smallest that is not 0.
struct Extent {
    double largest = 0.0;
    double smallest = std::numeric_limits<double>::infinity();
};

Extent extent(std::span<const double> v) {
    Extent e{max_abs(v), std::numeric_limits<double>::infinity()};
    for (const double x : v) {
        if (x != 0.0) e.smallest = std::min(e.smallest, std::abs(x));
    }
    return e;
}

// The extent of a long list, in pieces on the pool.
Extent extent_parallel(std::span<const double> v) {
    const std::size_t pieces = std::min<std::size_t>(v.size(), 4 * static_cast<std::size_t>(num_workers()));
    if (pieces <= 1) return extent(v);
    std::vector<Extent> part(pieces);
    par_for(pieces, [&](std::size_t k) {
        const std::size_t lo = v.size() * k / pieces, hi = v.size() * (k + 1) / pieces;
        part[k] = extent(v.subspan(lo, hi - lo));
    });
    Extent all;
    for (const Extent& e : part) {
        all.largest = std::isnan(e.largest) ? e.largest : std::max(all.largest, e.largest);
        all.smallest = std::min(all.smallest, e.smallest);
    }
    return all;
}

// Whether entries of extent e scale by 2^k without rounding, decided on their binades (a value
// that rounds up to the smallest normal double has lost its bits already): the largest stays
// below 2^1001 and, scaling down, the smallest stays a normal double (scaling up, a subnormal
// entry keeps its bits).
bool scales_exactly(const Extent& e, int k) {
    constexpr int normal_floor = std::numeric_limits<double>::min_exponent - 1;  // 2^-1022
    return e.largest == 0.0 ||
           (std::ilogb(e.largest) + k <= 1000 && (k >= 0 || std::ilogb(e.smallest) + k >= normal_floor));
}

// The power of two that brings the largest magnitude m into [1, 2) where it lies beyond
// 2^±range; 0 for one within it, zero or not finite.
int normalising_exponent(double m, int range) {
    if (!(m > 0.0) || !std::isfinite(m) || (m >= std::ldexp(1.0, -range) && m <= std::ldexp(1.0, range))) return 0;
    return -std::ilogb(m);
}

// The power of two for b and the start residual r, held as 2^-r_exp r: the normalising exponent
// of the largest of their magnitudes (0 within 2^±load_range). Where r_exp is not 0, r left the
// double range at its own scale, so the largest lies beyond it.
int load_exponent(std::span<const double> b, std::span<const double> r, int r_exp) {
    const double lb = max_abs(b), lr = max_abs(r);
    if (r_exp == 0) return normalising_exponent(std::max(lb, lr), ScaleGuard::load_range);
    if (!std::isfinite(lb) || !(lr > 0.0) || !std::isfinite(lr)) return 0;
    return -std::max(lb == 0.0 ? INT_MIN : std::ilogb(lb), std::ilogb(lr) + r_exp);
}

// |v| formed at the binade of its largest entry, with an exponent of its own: its squares stay
// inside the range whatever the size of v. A v whose largest entry is 0 or not finite gives that.
Wide wide_norm(std::span<const double> v) {
    const double top = max_abs(v);
    if (!(top > 0.0) || !std::isfinite(top)) return Wide{top, 0};
    const int t = binade(top);
    return Wide::of(std::sqrt(squares_at(v, t)), t);
}

}  // namespace

ScaleGuard::ScaleGuard(std::span<double> a, std::span<const double> b, std::span<const double> r,
                       std::span<double> x, int r_exp)
    : a_(a), b_(b), x_(x) {
    // A and x scale back to what they were: only by a power of two that keeps them normal.
    const Extent ea = extent_parallel(a);
    int m = normalising_exponent(ea.largest, matrix_range);
    if (!scales_exactly(ea, m)) m = 0;
    const int s = load_exponent(b, r, r_exp);
    const Extent ex = extent(x);
    if (!std::isfinite(ex.largest) || (ex.largest != 0.0 && std::ilogb(ex.largest) + s - m > 1000)) return;
    // Entries of x that 2^(s - m) takes below the normal doubles round there: the call starts
    // from an x that differs by less than 2^-1022 of the working scale, far below the rounding of
    // any residual, and every entry it leaves where it started gets its own bits back.
    if (!scales_exactly(ex, s - m)) start_x_.assign(x.begin(), x.end());
    s_ = s;
    m_ = m;
    if (s_ != 0) {
        scaled_b_.assign(b.begin(), b.end());
        scale_by(scaled_b_, s_);
    }
    if (m_ != 0) scale_by(a_, m_);
    if (s_ != m_) scale_by(x_, s_ - m_);
}

ScaleGuard::~ScaleGuard() {
    if (s_ != m_ && start_x_.empty()) scale_by(x_, m_ - s_);
    for (std::size_t i = 0; i < start_x_.size(); ++i) x_[i] = handed_back(i, x_[i]);
    if (m_ != 0) scale_by(a_, -m_);
}

double ScaleGuard::unscaled(double v) const { return std::ldexp(v, -s_); }

double ScaleGuard::handed_back(std::size_t i, double w) const {
    if (!start_x_.empty() && w == times_pow2(start_x_[i], s_ - m_)) return start_x_[i];
    return times_pow2(w, m_ - s_);
}

double ScaleGuard::x_limit() const {
    // max 2^k, exact down to k = -2045; below, among the subnormals, rounded toward 0 (rounded
    // up, the limit itself would scale back to infinity).
    const int k = std::min(s_ - m_, 0);
    const double limit = std::ldexp(std::numeric_limits<double>::max(), k);
    return std::isfinite(std::ldexp(limit, -k)) ? limit : std::nextafter(limit, 0.0);
}

// ---- iterate store --------------------------------------------------------------------------

void IterateStore::keep(std::span<const double> x) { copy_from(x_, x); }

void IterateStore::restore(std::span<double> x) const { copy_from(x, x_); }

// ---- stop policy ----------------------------------------------------------------------------

bool StopPolicy::met(double rr, std::span<const double> r) const {
    return rr < tol_sq_ || (rr == 0.0 && all_zero(r));
}

bool StopPolicy::better_beyond_rounding(const Figures& a, const Figures& c) const {
    if (std::isnan(c.rr)) return !std::isnan(a.rr);
    // The rounding of |r| is at most eps |w| of either; every computed residual holds its own
    // rounding, so the smallest one seen bounds it too, and is the closer bound at the floor.
    const double band = std::min(std::max(a.r_noise, c.r_noise), std::sqrt(smallest_.rr));
    return std::sqrt(a.rr) < std::sqrt(c.rr) - band;
}

void StopPolicy::start(const Figures& f) {
    best_ = f;
    best_is_start_ = true;
    smallest_ = f;
}

void StopPolicy::check() { checked_ = true; }

StopPolicy::Answer StopPolicy::refresh(const Figures& f) {
    Answer a;
    parted_ = parted_ || (f.gap_share >= parted_share && f.rms_ratio <= rms_parted);  // false for NaN
    if (better_beyond_rounding(f, best_)) {
        best_ = f;
        best_is_start_ = false;
        a.keep = true;
    }
    const bool new_low = f.rr < smallest_.rr || (std::isnan(smallest_.rr) && !std::isnan(f.rr));
    if (new_low) smallest_ = f;
    // The count of the early end starts at the refresh that first shows the floor sign (which
    // counts): before it a refresh without a new low is no evidence of the floor.
    stale_ = new_low || !past_floor() ? 0 : stale_ + 1;
    if (past_floor() && stale_ >= floor_refreshes && !floor_pass_) {
        floor_pass_ = checked_;
        a.verdict = checked_ ? Verdict::restart : Verdict::stop;
    }
    return a;
}

bool BeyondRun::ends(bool inside, bool binade) {
    if (inside) {
        run_ = 0;
        return false;
    }
    return ++run_ >= refreshes || binade;
}

bool StopPolicy::leave_stored(const Figures& f) const { return past_floor() && better_beyond_rounding(best_, f); }

// ---- the frame of a call --------------------------------------------------------------------

namespace {

std::size_t system_size(const SparseSystem& sys) {
    const std::size_t n = sys.rhs.size();
    if (sys.x.size() != n || sys.mat.nrows != n || sys.mat.ncols != n) fatal("wrong length!");
    return n;
}

// r = b - A x, with s as the scratch list for A x.
void residual_into(const SparseSystem& sys, std::span<const double> b, std::span<double> r, std::span<double> s) {
    sys.mat.mul_vec(sys.x, s);
    copy_from(r, b);
    sub_assign(r, s);
}

// The start residual r = b - A x for the scale guard, held as 2^-r_exp r: where b - A x leaves
// the double range though b and x are finite (entries of A x near the largest double), it is
// formed again from 2^-r_exp b and 2^-r_exp x, with r_exp large enough that no product or sum
// of a row of A (finite entries, fewer than 2^60 of them) can overflow; rounding there only
// blurs a figure the guard picks a power of two by. s is scratch.
struct StartResidual {
    std::span<const double> r;
    int r_exp = 0;
};

StartResidual start_residual(const SparseSystem& sys, std::span<double> r, std::span<double> s) {
    residual_into(sys, sys.rhs, r, s);
    if (all_finite(r) || !all_finite(sys.rhs) || !all_finite(sys.x)) return {r, 0};
    const int t = std::max(std::ilogb(max_abs(sys.x)) + 64, 2);
    copy_from(s, sys.x);
    scale_by(s, -t);
    sys.mat.mul_vec(s, r);  // 2^-t A x
    copy_from(s, sys.rhs);
    scale_by(s, -t);
    sub_assign(s, r);
    copy_from(r, s);
    return {r, t};
}

// What the true residual r = b - A x, |r|^2 = rr, tells of x (see Figures); gap_sq, at a
// refresh, is |r - r_rec|^2; parts is the scratch list of SprMat::rounding.
Figures figures_of(const SparseSystem& sys, std::span<const double> b, std::span<const double> r, double rr,
                   std::span<SprMat::Rounding> parts, double gap_sq = 0.0) {
    const SprMat::Rounding rd = sys.mat.rounding(sys.x, b, r, parts);
    return Figures{rr, eps * std::sqrt(rd.sum_sq_scale),
                   std::sqrt(rd.sum_sq_ratio / static_cast<double>(r.size())) / eps, std::sqrt(gap_sq / rr)};
}

// Counts the work of the iterations and runs the poll on the calling thread once enough has
// been done since the last poll.
class Poller {
public:
    Poller(const SolvePoll& poll, std::uint64_t iter_work) : poll_(poll), iter_work_(iter_work) {}

    // One iteration's work; true when the poll is due (it is then counted from zero again).
    bool due() {
        work_ += iter_work_;
        if (work_ < poll_work || !poll_) return false;
        work_ = 0;
        return true;
    }
    void poll() const { poll_(); }

private:
    // Matrix and vector entries touched between two polls: a few milliseconds of work.
    static constexpr std::uint64_t poll_work = std::uint64_t{1} << 22;

    const SolvePoll& poll_;
    const std::uint64_t iter_work_;
    std::uint64_t work_ = 0;
};

// How a call ended, beside its true residual (krylov.hpp, "The report"): whether that met tol, x
// is exactly the start, x went back inside the double range, x lies at its rounding floor, and
// x rounds to 0 as it is handed back with the solution found or from a start of 0.
struct Ending {
    bool met = false;
    bool unchanged = false;
    bool beyond = false;
    bool at_floor = false;
    bool below = false;
    bool iterates_below = false;
};

// The scale a call works at (see ScaleGuard): b and tol^2 scaled alike, and the reports. A call
// the guard left alone reports the residual it ended on; one it scaled reports the residual of the
// x it hands back against the caller's b, formed once more at the caller's scale (krylov.hpp, "The
// report").
class WorkingScale {
public:
    WorkingScale(SparseSystem& sys, double tol, StartResidual start)
        : guard_(sys.mat.vals, sys.rhs, start.r, sys.x, start.r_exp),
          b(guard_.rhs()),
          tol_sq(square(std::ldexp(std::abs(tol), guard_.exponent()))),
          sys_(sys),
          tol_(std::fabs(static_cast<long double>(tol))),
          b_sq_(norm_sqr(b)),
          given_x_(scaled() ? sys.x.size() : 0, 0.0),
          list_(given_x_.size(), 0.0) {}

    bool scaled() const { return guard_.exponent() != 0 || guard_.matrix_exponent() != 0; }

    // Whether the working x, which is not 0, is handed back as 0 in every entry, in a system not
    // held about values (whose sums x_i + about_i it would stand for). (One handed back with
    // subnormal entries, which hold fewer digits, is not: on a solution at the bottom of the
    // range later calls still lower its residual, and may meet tol.)
    bool x_below() const {
        if (!scaled() || all_zero(sys_.x) || !all_zero(sys_.about)) return false;
        for (std::size_t i = 0; i < sys_.x.size(); ++i) {
            if (guard_.handed_back(i, sys_.x[i]) != 0.0) return false;
        }
        return true;
    }
    double x_limit() const { return guard_.x_limit(); }
    int x_exponent() const { return guard_.exponent() - guard_.matrix_exponent(); }  // x scales by 2^this

    // The report of a call that ends after `iterations` on the true residual r of its working x,
    // |r|^2 = rr, as `end` tells (whether r met tol there, and what the frame found of x).
    SolveReport report(std::uint64_t iterations, double rr, std::span<const double> r, const Ending& end) {
        const bool met = end.met;
        SolveReport rep;
        rep.iterations = iterations;
        rep.unchanged = end.unchanged;
        rep.beyond_range = end.beyond;
        rep.at_floor = end.at_floor;
        rep.below_range = end.below;
        rep.iterates_below = end.iterates_below;
        if (!scaled()) {
            rep.rhs_wide = unscaled_norm(b_sq_, b);
            if (std::isfinite(rr) || all_finite(r)) {
                judge(rep, rr, r, met);
            } else {
                // r left the double range (the guard leaves a call alone where its x would pass
                // 2^1000, and an indefinite A may take x there): formed again with exponents of
                // its own.
                rep.residual_wide =
                    binade_norm(r.size(), [&](std::size_t i) { return sys_.mat.residual_row(i, b[i], sys_.x, 0); });
                rep.converged = meets(rep.residual_wide);
            }
        } else {
            rep.rhs_wide = given_norm([&](std::size_t i) { return Wide::of(guard_.given_rhs()[i], 0); }).norm;
            for (std::size_t i = 0; i < given_x_.size(); ++i) given_x_[i] = guard_.handed_back(i, sys_.x[i]);
            const Given res = given_norm([&](std::size_t i) {
                return sys_.mat.residual_row(i, guard_.given_rhs()[i], given_x_, -guard_.matrix_exponent());
            });
            if (res.at_working) {
                const double rr_given = norm_sqr(list_);
                judge(rep, rr_given, list_, rr_given < tol_sq || (rr_given == 0.0 && all_zero(list_)));
            } else {
                rep.residual_wide = res.norm;
                rep.converged = meets(res.norm);
            }
        }
        rep.residual = rep.residual_wide.value();
        rep.rhs_norm = rep.rhs_wide.value();
        return rep;
    }

private:
    static double square(double v) { return v * v; }

    // The residual norm and verdict of a true residual r at the working scale, |r|^2 = rr, which
    // met tol there or not: |r|^2 < tol^2 decides where both squares hold their norms' digits
    // (tol^2 a normal double, or inf against a finite |r|^2: the guard may leave a call whose
    // start residual lies beyond 2^300 unscaled, where its x would pass 2^1000), the norm itself
    // elsewhere.
    void judge(SolveReport& rep, double rr, std::span<const double> r, bool met) const {
        rep.residual_wide = unscaled_norm(rr, r);
        const bool squares_hold =
            tol_sq >= std::numeric_limits<double>::min() && !(std::isinf(tol_sq) && std::isinf(rr));
        rep.converged = squares_hold ? met : meets(rep.residual_wide);
    }

    // |v| from its square sq at the working scale, scaled back and carried with an exponent of
    // its own, and formed again from v scaled to its largest entry where sq left the normal range
    // (v far below or above 1, as where a call's residual falls far below its start).
    Wide unscaled_norm(double sq, std::span<const double> v) const {
        if ((sq >= std::numeric_limits<double>::min() && std::isfinite(sq)) || all_zero(v))
            return Wide::of(std::sqrt(sq), -guard_.exponent());
        const Wide w = wide_norm(v);
        return w.finite() ? Wide::of(w.m, w.e - guard_.exponent()) : w;
    }

    // Whether a residual of norm res meets tol: exactly 0, or below |tol| (every finite one below
    // an infinite tol; a NaN tol counts as 0).
    bool meets(Wide res) const {
        if (res.m == 0.0) return true;
        return std::ldexp(static_cast<long double>(res.m), res.e) < tol_;  // false for NaN
    }

    // The norm of a list v at the caller's scale, entry(i) = v_i, held in list_ at the working
    // scale where every entry is exact there (list_ then holds v as the working scale holds its
    // own lists, and gives their bits where they are the same numbers), and otherwise formed at
    // the binade of its largest entry.
    struct Given {
        Wide norm;
        bool at_working = true;
    };
    template <class Entry>
    Given given_norm(const Entry& entry) {
        const int s = guard_.exponent();
        Given g;
        for (std::size_t i = 0; i < list_.size() && g.at_working; ++i) {
            const Wide w = entry(i);
            list_[i] = std::ldexp(w.m, w.e + s);
            g.at_working = std::isfinite(list_[i]) && std::ldexp(list_[i], -w.e - s) == w.m;
        }
        g.norm = g.at_working ? unscaled_norm(norm_sqr(list_), list_) : binade_norm(list_.size(), entry);
        return g;
    }

    // The norm of the n entries entry(i) = v_i, formed at the binade of the largest, which no
    // entry leaves but by rounding far below it: two passes, no list.
    template <class Entry>
    static Wide binade_norm(std::size_t n, const Entry& entry) {
        int top = INT_MIN;
        for (std::size_t i = 0; i < n; ++i) {
            const Wide w = entry(i);
            if (!w.finite()) return w;
            if (w.m != 0.0) top = std::max(top, w.e);
        }
        if (top == INT_MIN) return Wide{};
        double sum = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const Wide w = entry(i);
            const double v = std::ldexp(w.m, w.e - top);
            sum += v * v;
        }
        return Wide::of(std::sqrt(sum), top);
    }

    ScaleGuard guard_;

public:
    const std::span<const double> b;  // the right-hand side at the working scale
    const double tol_sq;              // tol^2 at the working scale

private:
    const SparseSystem& sys_;
    const long double tol_;           // |tol| (a NaN is met by no residual but 0, as 0 is)
    const double b_sq_;               // |b|^2 at the working scale
    // Where the guard scales (allocated before the call begins): the x handed back, and the list
    // of given_norm.
    std::vector<double> given_x_, list_;
};

// What a call keeps: the policy decides from the figures of its true residuals, the store holds
// the iterate it keeps, and x goes back to that iterate where the policy prefers it to the last.
class Keeper {
public:
    Keeper(std::size_t n, double tol_sq) : policy_(tol_sq), store_(n) {}

    bool met(double rr, std::span<const double> r) const { return policy_.met(rr, r); }
    bool in_floor_pass() const { return policy_.floor_pass(); }

    // The start x, of figures f, which did not meet tol.
    void start(std::span<const double> x, const Figures& f) {
        policy_.start(f);
        store_.keep(x);
    }

    void failed_check() { policy_.check(); }

    // A refresh at x, of figures f, which did not meet tol.
    StopPolicy::Verdict refresh(std::span<const double> x, const Figures& f) {
        const StopPolicy::Answer a = policy_.refresh(f);
        if (a.keep) store_.keep(x);
        return a.verdict;
    }

    // A step of x by alpha times a direction.
    void step(double alpha) { moved_ = moved_ || alpha != 0.0; }

    // Puts the stored iterate in x when the policy prefers it to the last, of figures f; returns
    // whether it did (best() then holds the figures of x).
    bool put_back(std::span<double> x, const Figures& f) {
        if (!policy_.leave_stored(f)) return false;
        store_.restore(x);
        moved_ = !policy_.best_is_start();
        return true;
    }
    const Figures& best() const { return policy_.best(); }

    bool unchanged() const { return !moved_; }
    bool past_floor() const { return policy_.past_floor(); }
    // x went back to an earlier iterate, which differed from the start or not.
    void went_back(bool unchanged) { moved_ = !unchanged; }

private:
    StopPolicy policy_;
    IterateStore store_;
    bool moved_ = false;  // x differs from the start
};

// What every solver shares around its recurrence: the working scale, the true residuals of the
// start, the stop checks, the refreshes and the unmet ends, each told to the keeper; the floor
// pass; the polls; and the reports. r and s are the solver's residual and a scratch list it lends
// for A x.
class Frame {
public:
    Frame(SparseSystem& sys, double tol, const SolvePoll& poll, std::span<double> r, std::span<double> s)
        : n(sys.rhs.size()),
          sys_(sys),
          start_(start_residual(sys, r, s)),
          start_zero_(all_zero(sys.x)),
          scale_(sys, tol, start_),
          b(scale_.b),
          tol_sq(scale_.tol_sq),
          keeper_(n, tol_sq),
          poller_(poll, sys.mat.vals.size() + 10 * std::uint64_t{n}),
          // Round half away from zero; n > 0 here.
          period_(static_cast<std::uint64_t>(std::llround(std::sqrt(static_cast<double>(n))))),
          aside_(n, 0.0),
          carried_(n, 0.0),
          parts_(SprMat::rounding_parts()),
          x_limit_(scale_.x_limit()),
          inside_(sys.x.begin(), sys.x.end()) {
        if (scale_.scaled() || start_.r_exp != 0) true_residual(r, s);
    }

    const std::size_t n;

private:
    SparseSystem& sys_;
    const StartResidual start_;
    const bool start_zero_;  // x came in as 0 in every entry (before the guard scaled it)
    WorkingScale scale_;

public:
    const std::span<const double> b;  // the right-hand side at the working scale
    const double tol_sq;              // tol^2 at the working scale

    // The start, with r its true residual: the keeper keeps it. Returns |r|^2 in rr, and the
    // report when it meets tol.
    std::optional<SolveReport> start(std::span<const double> r, double& rr) {
        rr = norm_sqr(r);
        if (keeper_.met(rr, r)) return report(0, rr, r, true);  // x is the caller's start
        keeper_.start(sys_.x, figures(rr, r));
        return std::nullopt;
    }

    // A stop check at iteration i: the true residual into r (scratch s), or in the floor pass
    // into a list of its own, so that r goes on as the recurrence left it. The report when it
    // meets tol.
    std::optional<SolveReport> check(std::uint64_t i, std::span<double> r, std::span<double> s) {
        if (keeper_.in_floor_pass()) {
            r = aside_;
        } else if (!carrying_) {
            copy_from(carried_, r);
            carrying_ = true;
        }
        true_residual(r, s);
        const double rr = norm_sqr(r);
        if (keeper_.met(rr, r)) return converged(i, rr, r, s);
        keeper_.failed_check();
        return std::nullopt;
    }

    // Whether iteration i ends with a periodic refresh.
    bool refresh_due(std::uint64_t i) const { return i % period_ == 0; }

    // The periodic refresh after `iterations`: the true residual replaces the recurrence's in r
    // (scratch s), rr its |r|^2 (of the stored iterate's residual where the floor pass begins
    // with a put-back). The report when it meets tol or ends at the floor. An x that would not
    // scale back to finite numbers goes on (the working scale holds it, and iterates may pass
    // beyond on their way to a solution inside); only where the call ends there does it go back.
    std::optional<SolveReport> refresh(std::uint64_t iterations, std::span<double> r, std::span<double> s, double& rr) {
        const bool inside = x_inside();
        if (inside) {
            copy_from(inside_, sys_.x);
            inside_unchanged_ = keeper_.unchanged();
        }
        if (beyond_run_.ends(inside, !inside && binade_beyond())) return beyond_end(iterations, r, s);
        const std::span<double> rec = carrying_ ? std::span<double>(carried_) : std::span<double>(aside_);
        if (!carrying_) copy_from(aside_, r);
        carrying_ = false;
        true_residual(r, s);
        rr = norm_sqr(r);
        if (keeper_.met(rr, r)) return converged(iterations, rr, r, s);
        sub_assign(rec, r);  // r_rec - r: the rounding of the steps since the last refresh
        const Figures f = figures_of(sys_, b, r, rr, parts_, norm_sqr(rec));
        switch (keeper_.refresh(sys_.x, f)) {
            case StopPolicy::Verdict::go_on: break;
            case StopPolicy::Verdict::stop: return unmet_end(iterations, f, r, s);
            case StopPolicy::Verdict::restart: rr = begin_floor_pass(f, r, s); break;
        }
        return std::nullopt;
    }

    // x += alpha p, with ap = A p; a carried recurrence residual follows the step.
    void step(double alpha, std::span<const double> p, std::span<const double> ap) {
        add_scaled(sys_.x, alpha, p);
        keeper_.step(alpha);  // the kernel's shortcut leaves x as it is when alpha is 0
        if (carrying_) sub_scaled(carried_, alpha, ap);
    }

    // Counts one iteration's work and polls once enough has been done since the last poll; the
    // poll reads a flag unless a signal is pending. When it throws, the call ends as any other
    // unmet end (r and s as scratch) and the exception passes on.
    void tick(std::span<double> r, std::span<double> s) {
        if (!poller_.due()) return;
        try {
            poller_.poll();
        } catch (...) {
            end(0, r, s);
            throw;
        }
    }

    // The end of a call that has not met tol at a true residual: a breakdown, n iterations, an
    // interrupt. The true residual of x is recomputed into r (scratch s).
    SolveReport end(std::uint64_t iterations, std::span<double> r, std::span<double> s) {
        if (!x_inside()) return beyond_end(iterations, r, s);
        true_residual(r, s);
        const double rr = norm_sqr(r);
        if (keeper_.met(rr, r)) return converged(iterations, rr, r, s);
        return unmet_end(iterations, figures(rr, r), r, s);
    }

private:
    void true_residual(std::span<double> r, std::span<double> s) const { residual_into(sys_, b, r, s); }

    Figures figures(double rr, std::span<const double> r) { return figures_of(sys_, b, r, rr, parts_); }

    // The report of an end on the true residual r of x (|r|^2 = rr), which met tol or not, with x
    // put back inside the double range or not; `known`, where given, holds the figures of r
    // (krylov.hpp: "At the floor", "Below the range"). Where x rounds to 0 in every entry as it is
    // handed back, the solution lies below the range if x solves the system at the working scale
    // (it met tol there, or its rows lie within rms_parted of their rounding: a large residual in
    // the rows of small entries would show a solution the call has not reached, which may lie
    // inside the range); elsewhere its iterates do, where x came in as 0, and another call repeats
    // this one. Elsewhere x lies at its floor where the call found nothing better than its start,
    // saw the floor sign, or where its residual lies within the rounding of its own computation
    // (for a call that met tol there: where it is 0, as a tol of 0 or NaN asks).
    SolveReport report(std::uint64_t iterations, double rr, std::span<const double> r, bool met, bool beyond = false,
                       const Figures* known = nullptr) {
        const auto of_r = [&] { return known ? *known : figures(rr, r); };
        Ending e{met, keeper_.unchanged(), beyond};
        if (scale_.x_below()) {
            e.below = met || of_r().rms_ratio <= StopPolicy::rms_parted;
            e.iterates_below = !e.below && start_zero_;
        } else if (!beyond) {
            e.at_floor = keeper_.unchanged() || keeper_.past_floor() ||
                         (met ? all_zero(r) : std::sqrt(rr) <= of_r().r_noise);
        }
        return scale_.report(iterations, rr, r, e);
    }

    // A true residual r (scratch s) met tol: the report, unless x lies beyond the double range.
    SolveReport converged(std::uint64_t iterations, double rr, std::span<double> r, std::span<double> s) {
        if (!x_inside()) return beyond_end(iterations, r, s);
        return report(iterations, rr, r, true);
    }

    // Whether every value x stands for is a finite number: x scaled back, plus sys.about where
    // the system is held about values.
    bool x_inside() const { return max_abs(sys_.x) <= x_limit_ && about_top() <= 0.5 * max_double; }  // false for NaN
    // Whether one of them lies a binade or more beyond the range. (The values held about others
    // count for the time only: a held value near the largest double and a solution a binade
    // beyond end at once, where the 30th refresh in a row beyond, or tol met there, would end
    // them too.)
    bool binade_beyond() const { return 0.5 * max_abs(sys_.x) >= x_limit_ || about_top() >= max_double; }

    // Half the largest |x_i + about_i| over the rows held about a value, x scaled back (0 where
    // none is; inf or NaN where x_i is): halves, so that it is a finite number up to twice the
    // largest double.
    double about_top() const {
        double top = 0.0;
        const int e = -scale_.x_exponent() - 1;
        for (std::size_t i = 0; i < sys_.about.size() && i < n; ++i) {
            if (sys_.about[i] == 0.0) continue;
            const double v = std::abs(times_pow2(sys_.x[i], e) + 0.5 * sys_.about[i]);
            if (std::isnan(v)) return v;
            top = std::max(top, v);
        }
        return top;
    }

    static constexpr double max_double = std::numeric_limits<double>::max();

    // A call that ends with x beyond the double range: it ends with the last x it checked inside
    // it, or the stored iterate where the keeper prefers that and it lies inside; r its true
    // residual (scratch s).
    SolveReport beyond_end(std::uint64_t iterations, std::span<double> r, std::span<double> s) {
        back_inside();
        true_residual(r, s);
        if (keeper_.put_back(sys_.x, figures(norm_sqr(r), r))) {
            if (!x_inside()) back_inside();
            true_residual(r, s);
        }
        const double rr = norm_sqr(r);
        return report(iterations, rr, r, keeper_.met(rr, r), true);
    }

    void back_inside() {
        copy_from(sys_.x, inside_);
        keeper_.went_back(inside_unchanged_);
    }

    // An unmet end whose last iterate has figures f and true residual r (scratch s), the early
    // end at the floor or another: the keeper may put the stored one back (which did not meet
    // tol either: a residual that does ends the call at once).
    SolveReport unmet_end(std::uint64_t iterations, const Figures& f, std::span<double> r, std::span<double> s) {
        const bool back = keeper_.put_back(sys_.x, f);
        if (!x_inside()) return beyond_end(iterations, r, s);
        const Figures& g = back ? keeper_.best() : f;  // of the x it ends with
        if (back) true_residual(r, s);  // of the x put back, for the report where it reads r
        return report(iterations, g.rr, r, false, false, &g);
    }

    // The floor pass begins at a refresh whose last iterate has figures f and true residual r:
    // x goes back to the stored iterate unless the last is as good, and r becomes the true
    // residual of x (scratch s), as at any refresh; the directions go on. Returns |r|^2 of that
    // r, cg's next rho: the step after a put-back goes from the stored iterate's own residual.
    double begin_floor_pass(const Figures& f, std::span<double> r, std::span<double> s) {
        carrying_ = false;
        if (!keeper_.put_back(sys_.x, f)) return f.rr;  // r is the true residual of x already
        true_residual(r, s);
        return norm_sqr(r);
    }

    Keeper keeper_;
    Poller poller_;
    const std::uint64_t period_;        // iterations between refreshes
    // The frame's lists are all allocated with it, so that a call allocates nothing once it has
    // begun (an allocation that failed there would leave the call without its end).
    // A list set aside: the recurrence residual a refresh replaces, and the floor pass's true
    // residuals at stop checks.
    std::vector<double> aside_;
    // From the first stop check after a refresh that puts the true residual in r, the recurrence
    // residual that check replaced, carried on by the steps, so that the next refresh measures
    // the rounding of all the steps since the last one.
    std::vector<double> carried_;
    bool carrying_ = false;
    std::vector<SprMat::Rounding> parts_;  // the scratch list of the rounding figures
    const double x_limit_;            // the largest |x_i| that scales back to a finite number
    std::vector<double> inside_;      // the last x checked inside the range: the start's, then a refresh's
    bool inside_unchanged_ = true;    // whether that x is the start's
    BeyondRun beyond_run_;            // refreshes in a row with x beyond the range
};

struct Identity {};  // cg: z = r
struct Jacobi {};    // pcg: z = D^-1 r

// Conjugate gradient with the preconditioner Pre. pcg's first z is a copy of r that then serves
// as the search direction itself; every later z is written into q's list.
template <class Pre>
SolveReport conjugate_gradient(SparseSystem& sys, double tol, const SolvePoll& poll) {
    constexpr bool jacobi = std::is_same_v<Pre, Jacobi>;
    const std::size_t n = system_size(sys);
    if (n == 0) return SolveReport{};
    std::vector<double> r(n, 0.0), p(n, 0.0), q(n, 0.0), d(jacobi ? n : 0, 0.0);
    Frame f(sys, tol, poll, r, q);
    double rho = 0.0;
    if (auto done = f.start(r, rho)) return *done;
    if constexpr (jacobi) sys.mat.inv_diag(d);
    copy_from(p, r);  // p = z; pcg: rho = r . z (cg's rho is |r|^2 already)
    if constexpr (jacobi) {
        mul_elems_assign(p, d);
        rho = dot(r, p);
    }
    for (std::uint64_t i = 0; i < n; ++i) {
        f.tick(r, q);
        if (rho < f.tol_sq) {
            if (auto done = f.check(i, r, q)) return *done;
        }
        sys.mat.mul_vec(p, q);                        // q = A p
        const double alpha = rho / dot(p, q);
        if (!std::isfinite(alpha)) return f.end(i, r, q);  // x stays the last finite iterate
        f.step(alpha, p, q);                          // x += alpha p
        sub_scaled(r, alpha, q);                      // r -= alpha q
        double rho_next = 0.0;
        if (f.refresh_due(i)) {
            double rr = 0.0;
            if (auto done = f.refresh(i + 1, r, q, rr)) return *done;
            rho_next = rr;
        } else if constexpr (!jacobi) {
            rho_next = norm_sqr(r);
        }
        if constexpr (jacobi) {
            mul_elems(q, d, r);                       // z = D^-1 r, in q's list
            rho_next = dot(r, q);
        }
        const double beta = rho_next / rho;
        if (!std::isfinite(beta)) return f.end(i + 1, r, q);
        scale_add(p, beta, jacobi ? std::span<const double>(q) : std::span<const double>(r));  // p = beta p + z
        rho = rho_next;
    }
    return f.end(n, r, q);
}

}  // namespace

SolveReport cg(SparseSystem& sys, double tol, const SolvePoll& poll) {
    return conjugate_gradient<Identity>(sys, tol, poll);
}

SolveReport pcg(SparseSystem& sys, double tol, const SolvePoll& poll) {
    return conjugate_gradient<Jacobi>(sys, tol, poll);
}

namespace {

// cr's step length rho / |v|^2, v = A p. Where A spans more than the guard can scale exactly (it
// leaves A as it is), A p lies as far above the scale of r as A does, and |A p|^2 can pass the
// largest double though rho and the step do not: the plain quotient would be a step of 0, a call
// that never moves. There the square is summed from v·2^-t, t the binade of v's largest entry,
// and the quotient scaled back by 2^-2t; a square that is a normal double (every ordinary model)
// keeps the plain quotient and its bits. A square below the normal doubles takes the scaled sum
// too: that side is only a cost (no model found reaches it; it keeps the digits a subnormal
// square would lose). A v that is 0 or not finite keeps the plain quotient, which no scaling
// would mend.
double step_length(double rho, std::span<const double> v) {
    const double sq = norm_sqr(v);
    if (sq >= std::numeric_limits<double>::min() && std::isfinite(sq)) return rho / sq;
    const double top = max_abs(v);
    if (!(top > 0.0) || !std::isfinite(top)) return rho / sq;
    const int t = binade(top);
    return std::ldexp(rho / squares_at(v, t), -2 * t);
}

}  // namespace

// Conjugate residual: its own recurrence (A r computed, A p tracked), the same frame.
SolveReport cr(SparseSystem& sys, double tol, const SolvePoll& poll) {
    const std::size_t n = system_size(sys);
    if (n == 0) return SolveReport{};
    std::vector<double> r(n, 0.0), p(n, 0.0), ar(n, 0.0), ap(n, 0.0);
    Frame f(sys, tol, poll, r, ar);
    double rr0 = 0.0;
    if (auto done = f.start(r, rr0)) return *done;
    copy_from(p, r);  // p = r, A p = A r
    sys.mat.mul_vec(r, ar);
    copy_from(ap, ar);
    for (std::uint64_t i = 0; i < n; ++i) {
        f.tick(r, ar);
        const double rho = dot(r, ar);
        if (norm_sqr(r) < f.tol_sq) {
            if (auto done = f.check(i, r, ar)) return *done;
        }
        const double alpha = step_length(rho, ap);
        if (!std::isfinite(alpha)) return f.end(i, r, ar);
        f.step(alpha, p, ap);     // x += alpha p
        sub_scaled(r, alpha, ap);  // r -= alpha A p
        if (f.refresh_due(i)) {
            double rr = 0.0;
            if (auto done = f.refresh(i + 1, r, ar, rr)) return *done;
        }
        sys.mat.mul_vec(r, ar);
        const double rho_next = dot(r, ar);
        const double beta = (1.0 / rho) * rho_next;
        if (!std::isfinite(beta)) return f.end(i + 1, r, ar);
        scale_add(p, beta, r);    // p = beta p + r
        scale_add(ap, beta, ar);  // A p = beta A p + A r
    }
    return f.end(n, r, ar);
}

}  // namespace kv
