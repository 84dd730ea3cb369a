// Node builders, variable seeding, the evaluation sweep and the 27 evaluation routines of the
// expression arena (layout and rules in arena.hpp).
//
// Elementary functions, value and derivative factor per column (x = a_0, v = the value):
//   sin x     cos(x)·a_r            asin x   a_r / sqrt(1 - x·x)     sinh x   cosh(x)·a_r
//   cos x     (-sin x)·a_r          acos x   (-a_r) / sqrt(1 - x·x)  cosh x   sinh(x)·a_r
//   tan x     (v·v + 1)·a_r         atan x   a_r / (x·x + 1)         tanh x   (1 - v·v)·a_r
//   asinh x = ±ln(|x| + sqrt(x·x + 1))        a_r / sqrt(x·x + 1)
//   acosh x = ln(x + sqrt(x·x - 1)), NaN below 1  a_r / sqrt(x·x - 1)
//   atanh x = 0.5·log1p((x + x) / (1 - x))    a_r / (1 - x·x)
//   exp x     v·a_r                 ln x     a_r / x                 log10 x  a_r / (ln10·x)
#include "lacc/arena.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "lacc/check.hpp"

namespace kv {

namespace {

// Elements touched by a walk over `rows` rows of `width` values at stride `stride`;
// SIZE_MAX when that overflows.
std::size_t extent(std::size_t rows, std::size_t stride, std::size_t width) {
    if (rows == 0 || width == 0) return 0;
    std::size_t off = 0;
    std::size_t end = 0;
    if (__builtin_mul_overflow(rows - 1, stride, &off) || __builtin_add_overflow(off, width, &end))
        return std::numeric_limits<std::size_t>::max();
    return end;
}

// A slot that is shorter than a routine's walk ends the call with an index error rather than
// a read or write outside its list. During a sweep all slots share one shape and this never
// fires; the cost is one comparison per routine call.
void need(const Dym& d, std::size_t count) {
    if (count > d.data.size()) index_error(d.data.size(), count - 1);
}

// Rows R and columns n of the output slot, checked against its list.
struct Walk {
    std::size_t R;
    std::size_t n;
};

Walk walk_of(const Dym& out) {
    Walk w{out.rows, out.rows == 0 ? 0 : out.cols};
    need(out, extent(w.R, w.n, w.n));
    return w;
}

// Whole-slot routines: out[i] = f(inputs[i]) over all R·n values as one list.
template <class F>
void whole_slot(Dym& out, const Dym& a, F f) {
    const Walk w = walk_of(out);
    const std::size_t m = w.R * w.n;
    need(a, m);
    double* o = out.data.data();
    const double* x = a.data.data();
    for (std::size_t i = 0; i < m; ++i) o[i] = f(x[i]);
}

// Elementary function f with derivative rows out_r = apply(factor(x, v), a_r).
template <class F, class Factor, class Apply>
void elementary(Dym& out, const Dym& a, F f, Factor factor, Apply apply) {
    const Walk w = walk_of(out);
    need(a, extent(w.R, a.cols, w.n));
    double* o = out.data.data();
    const double* x = a.data.data();
    if (w.R < 2) {
        for (std::size_t k = 0; k < w.n; ++k) o[k] = f(x[k]);
        return;
    }
    for (std::size_t k = 0; k < w.n; ++k) {
        const double xk = x[k];
        const double v = f(xk);
        o[k] = v;
        const double c = factor(xk, v);
        for (std::size_t r = 1; r < w.R; ++r) o[r * w.n + k] = apply(c, x[r * a.cols + k]);
    }
}

constexpr auto times = [](double c, double ar) { return c * ar; };
constexpr auto over = [](double c, double ar) { return ar / c; };

// ln 10 as the nearest f64.
constexpr double kLn10 = 2.302585092994046;

// The largest f64 below 0.5: adding it and truncating rounds halves away from zero without
// lifting the values just below a half.
constexpr double kBelowHalf = 0.49999999999999994;

}  // namespace

// ---- routines ----------------------------------------------------------------------------------

void eval_add(Dym& out, const Dym& a, const Dym& b) {
    const Walk w = walk_of(out);
    const std::size_t m = w.R * w.n;
    need(a, m);
    need(b, m);
    for (std::size_t i = 0; i < m; ++i) out.data[i] = a.data[i] + b.data[i];
}

void eval_sub(Dym& out, const Dym& a, const Dym& b) {
    const Walk w = walk_of(out);
    const std::size_t m = w.R * w.n;
    need(a, m);
    need(b, m);
    for (std::size_t i = 0; i < m; ++i) out.data[i] = a.data[i] - b.data[i];
}

void eval_mul(Dym& out, const Dym& a, const Dym& b) {
    const Walk w = walk_of(out);
    need(a, extent(w.R, a.cols, w.n));
    need(b, extent(w.R, b.cols, w.n));
    const double* a0 = a.data.data();
    const double* b0 = b.data.data();
    for (std::size_t r = 1; r < w.R; ++r) {
        double* o = out.row(r);
        const double* ar = a0 + r * a.cols;
        for (std::size_t k = 0; k < w.n; ++k) o[k] = ar[k] * b0[k];
        fused_pass(o, b0 + r * b.cols, a0, w.n);  // o += b_r·a_0
    }
    double* o0 = out.data.data();
    for (std::size_t k = 0; k < w.n; ++k) o0[k] = a0[k] * b0[k];
}

void eval_inv(Dym& out, const Dym& a) {
    const Walk w = walk_of(out);
    need(a, extent(w.R, a.cols, w.n));
    double* v = out.data.data();
    for (std::size_t k = 0; k < w.n; ++k) v[k] = 1.0 / a.data[k];
    for (std::size_t r = 1; r < w.R; ++r) {
        double* o = out.row(r);
        const double* ar = a.data.data() + r * a.cols;
        for (std::size_t k = 0; k < w.n; ++k) o[k] = -((v[k] * v[k]) * ar[k]);
    }
}

// a·(1/b), not a single division: the reciprocal's rows times a by the product rule.
void eval_div(Dym& out, const Dym& a, const Dym& b) {
    eval_inv(out, b);
    out.mul_assign(a);
}

void eval_add_f64(Dym& out, double cst, const Dym& a) {
    const Walk w = walk_of(out);
    need(a, w.n);
    for (std::size_t k = 0; k < w.n; ++k) out.data[k] = cst + a.data[k];
    if (a.rows >= 2) {
        const std::size_t m = (w.R - 1) * w.n;
        need(a, a.cols + m);
        std::copy_n(a.data.data() + a.cols, m, out.data.data() + w.n);
    }
}

void eval_sub_f64(Dym& out, double cst, const Dym& a) {
    const Walk w = walk_of(out);
    need(a, w.n);
    for (std::size_t k = 0; k < w.n; ++k) out.data[k] = a.data[k] - cst;
    if (a.rows >= 2) {
        const std::size_t m = (w.R - 1) * w.n;
        need(a, a.cols + m);
        std::copy_n(a.data.data() + a.cols, m, out.data.data() + w.n);
    }
}

void eval_rev_sub_f64(Dym& out, double cst, const Dym& a) {
    const Walk w = walk_of(out);
    need(a, w.n);
    for (std::size_t k = 0; k < w.n; ++k) out.data[k] = cst - a.data[k];
    if (w.R >= 2) {
        const std::size_t m = (w.R - 1) * w.n;
        need(a, a.cols + m);
        const double* src = a.data.data() + a.cols;
        double* dst = out.data.data() + w.n;
        for (std::size_t i = 0; i < m; ++i) dst[i] = -src[i];
    }
}

void eval_mul_f64(Dym& out, double cst, const Dym& a) {
    whole_slot(out, a, [cst](double x) { return cst * x; });
}

std::int32_t pow_exponent(double cst) {
    const double t = std::trunc(cst + std::copysign(kBelowHalf, cst));
    if (std::isnan(t)) return 0;
    // Compared as doubles first: converting a value outside the i32 range would be undefined.
    if (t <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    if (t >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(t);
}

void eval_pow(Dym& out, double cst, const Dym& a) {
    const Walk w = walk_of(out);
    const std::size_t m = w.R * w.n;
    need(a, m);
    // A NaN exponent rounds to no integer: the power is NaN, values and derivatives alike, as any
    // other NaN the arena forms, so that the checks of a field's values catch it.
    if (std::isnan(cst)) {
        std::fill_n(out.data.data(), m, std::numeric_limits<double>::quiet_NaN());
        return;
    }
    std::copy_n(a.data.data(), m, out.data.data());
    out.powi(pow_exponent(cst));
}

void eval_neg(Dym& out, const Dym& a) {
    whole_slot(out, a, [](double x) { return -x; });
}

void eval_sqrt(Dym& out, const Dym& a) {
    const Walk w = walk_of(out);
    need(a, extent(w.R, a.cols, w.n));
    double* v = out.data.data();
    for (std::size_t k = 0; k < w.n; ++k) v[k] = std::sqrt(a.data[k]);
    for (std::size_t r = 1; r < w.R; ++r) {
        double* o = out.row(r);
        const double* ar = a.data.data() + r * a.cols;
        for (std::size_t k = 0; k < w.n; ++k) o[k] = ar[k] / v[k];
        for (std::size_t k = 0; k < w.n; ++k) o[k] = o[k] * 0.5;
    }
}

void eval_sin(Dym& out, const Dym& a) {
    elementary(
        out, a, [](double x) { return std::sin(x); }, [](double x, double) { return std::cos(x); }, times);
}

void eval_cos(Dym& out, const Dym& a) {
    elementary(
        out, a, [](double x) { return std::cos(x); }, [](double x, double) { return -std::sin(x); }, times);
}

void eval_tan(Dym& out, const Dym& a) {
    elementary(
        out, a, [](double x) { return std::tan(x); }, [](double, double v) { return v * v + 1.0; }, times);
}

void eval_asin(Dym& out, const Dym& a) {
    elementary(
        out, a, [](double x) { return std::asin(x); }, [](double x, double) { return std::sqrt(1.0 - x * x); },
        over);
}

void eval_acos(Dym& out, const Dym& a) {
    elementary(
        out, a, [](double x) { return std::acos(x); }, [](double x, double) { return std::sqrt(1.0 - x * x); },
        [](double c, double ar) { return (-ar) / c; });
}

void eval_atan(Dym& out, const Dym& a) {
    elementary(
        out, a, [](double x) { return std::atan(x); }, [](double x, double) { return x * x + 1.0; }, over);
}

void eval_sinh(Dym& out, const Dym& a) {
    elementary(
        out, a, [](double x) { return std::sinh(x); }, [](double x, double) { return std::cosh(x); }, times);
}

void eval_cosh(Dym& out, const Dym& a) {
    elementary(
        out, a, [](double x) { return std::cosh(x); }, [](double x, double) { return std::sinh(x); }, times);
}

void eval_tanh(Dym& out, const Dym& a) {
    elementary(
        out, a, [](double x) { return std::tanh(x); }, [](double, double v) { return 1.0 - v * v; }, times);
}

void eval_asinh(Dym& out, const Dym& a) {
    elementary(
        out, a, [](double x) { return std::copysign(std::log(std::fabs(x) + std::sqrt(x * x + 1.0)), x); },
        [](double x, double) { return std::sqrt(x * x + 1.0); }, over);
}

void eval_acosh(Dym& out, const Dym& a) {
    // Only the value row tests the domain; the derivative rows apply the formula as it comes.
    elementary(
        out, a,
        [](double x) {
            return x < 1.0 ? std::numeric_limits<double>::quiet_NaN() : std::log(x + std::sqrt(x * x - 1.0));
        },
        [](double x, double) { return std::sqrt(x * x - 1.0); }, over);
}

void eval_atanh(Dym& out, const Dym& a) {
    elementary(
        out, a, [](double x) { return 0.5 * std::log1p((x + x) / (1.0 - x)); },
        [](double x, double) { return 1.0 - x * x; }, over);
}

void eval_exp(Dym& out, const Dym& a) {
    elementary(
        out, a, [](double x) { return std::exp(x); }, [](double, double v) { return v; }, times);
}

void eval_ln(Dym& out, const Dym& a) {
    elementary(
        out, a, [](double x) { return std::log(x); }, [](double x, double) { return x; }, over);
}

void eval_log(Dym& out, const Dym& a) {
    elementary(
        out, a, [](double x) { return std::log10(x); }, [](double x, double) { return kLn10 * x; }, over);
}

// ---- builders ----------------------------------------------------------------------------------

namespace {

// Geometric growth that makes room for `extra` more items.
template <class List>
void make_room(List& list, std::size_t extra) {
    if (list.capacity() - list.size() < extra)
        list.reserve(std::max({std::size_t{8}, 2 * list.size(), list.size() + extra}));
}

}  // namespace

std::uint64_t Arena::push(Dym slot, ArenaOp op) {
    // Room in both lists first, so that a failed allocation leaves them the same length.
    make_room(values, 1);
    make_room(ops, 1);
    values.push_back(std::move(slot));
    ops.push_back(op);
    return values.size() - 1;
}

std::uint64_t Arena::push_unary(UnaryEval routine, std::uint64_t arg) {
    checked(values.size(), arg);
    return push(Dym{}, ArenaOp{ArenaOp::Unary{routine, arg}});
}

std::uint64_t Arena::push_binary(BinaryEval routine, std::uint64_t arg0, std::uint64_t arg1) {
    checked(values.size(), arg0);
    checked(values.size(), arg1);
    return push(Dym{}, ArenaOp{ArenaOp::Binary{routine, arg0, arg1}});
}

std::uint64_t Arena::push_cst(CstEval routine, std::uint64_t arg, double cst) {
    checked(values.size(), arg);
    return push(Dym{}, ArenaOp{ArenaOp::UnaryCst{routine, arg, cst}});
}

std::uint64_t Arena::new_var() { return push(Dym{}, ArenaOp{}); }

std::uint64_t Arena::new_cst(double val) { return push(Dym(1, 1, val), ArenaOp{}); }

std::uint64_t Arena::inv(std::uint64_t arg) { return push_unary(&eval_inv, arg); }
std::uint64_t Arena::add(std::uint64_t arg0, std::uint64_t arg1) { return push_binary(&eval_add, arg0, arg1); }
std::uint64_t Arena::sub(std::uint64_t arg0, std::uint64_t arg1) { return push_binary(&eval_sub, arg0, arg1); }
std::uint64_t Arena::mul(std::uint64_t arg0, std::uint64_t arg1) { return push_binary(&eval_mul, arg0, arg1); }
std::uint64_t Arena::div(std::uint64_t arg0, std::uint64_t arg1) { return push_binary(&eval_div, arg0, arg1); }
std::uint64_t Arena::pow(std::uint64_t arg, double cst) { return push_cst(&eval_pow, arg, cst); }
std::uint64_t Arena::add_f64(std::uint64_t arg, double cst) { return push_cst(&eval_add_f64, arg, cst); }
std::uint64_t Arena::sub_f64(std::uint64_t arg, double cst) { return push_cst(&eval_sub_f64, arg, cst); }
std::uint64_t Arena::mul_f64(std::uint64_t arg, double cst) { return push_cst(&eval_mul_f64, arg, cst); }
// The reciprocal is taken once here: 1/±0 stores ±inf, NaN stays NaN.
std::uint64_t Arena::div_f64(std::uint64_t arg, double cst) { return push_cst(&eval_mul_f64, arg, 1.0 / cst); }
std::uint64_t Arena::rev_add_f64(double cst, std::uint64_t arg) { return push_cst(&eval_add_f64, arg, cst); }
std::uint64_t Arena::rev_sub_f64(double cst, std::uint64_t arg) { return push_cst(&eval_rev_sub_f64, arg, cst); }
std::uint64_t Arena::rev_mul_f64(double cst, std::uint64_t arg) { return push_cst(&eval_mul_f64, arg, cst); }

std::uint64_t Arena::rev_div_f64(double cst, std::uint64_t arg) {
    checked(values.size(), arg);
    // Room for both nodes up front: the call appends both or neither.
    make_room(values, 2);
    make_room(ops, 2);
    const std::uint64_t n = push(Dym{}, ArenaOp{ArenaOp::Unary{&eval_inv, arg}});
    return push(Dym{}, ArenaOp{ArenaOp::UnaryCst{&eval_mul_f64, n, cst}});
}

std::uint64_t Arena::neg(std::uint64_t arg) { return push_unary(&eval_neg, arg); }
std::uint64_t Arena::sqrt(std::uint64_t arg) { return push_unary(&eval_sqrt, arg); }
std::uint64_t Arena::sin(std::uint64_t arg) { return push_unary(&eval_sin, arg); }
std::uint64_t Arena::cos(std::uint64_t arg) { return push_unary(&eval_cos, arg); }
std::uint64_t Arena::tan(std::uint64_t arg) { return push_unary(&eval_tan, arg); }
std::uint64_t Arena::asin(std::uint64_t arg) { return push_unary(&eval_asin, arg); }
std::uint64_t Arena::acos(std::uint64_t arg) { return push_unary(&eval_acos, arg); }
std::uint64_t Arena::atan(std::uint64_t arg) { return push_unary(&eval_atan, arg); }
std::uint64_t Arena::sinh(std::uint64_t arg) { return push_unary(&eval_sinh, arg); }
std::uint64_t Arena::cosh(std::uint64_t arg) { return push_unary(&eval_cosh, arg); }
std::uint64_t Arena::tanh(std::uint64_t arg) { return push_unary(&eval_tanh, arg); }
std::uint64_t Arena::asinh(std::uint64_t arg) { return push_unary(&eval_asinh, arg); }
std::uint64_t Arena::acosh(std::uint64_t arg) { return push_unary(&eval_acosh, arg); }
std::uint64_t Arena::atanh(std::uint64_t arg) { return push_unary(&eval_atanh, arg); }
std::uint64_t Arena::exp(std::uint64_t arg) { return push_unary(&eval_exp, arg); }
std::uint64_t Arena::ln(std::uint64_t arg) { return push_unary(&eval_ln, arg); }
std::uint64_t Arena::log(std::uint64_t arg) { return push_unary(&eval_log, arg); }

// ---- evaluation --------------------------------------------------------------------------------

void Arena::set_var(std::uint64_t k, const VarSeed& seed) {
    const std::uint64_t R = seed.rows;
    const std::uint64_t n = seed.values.size();
    // The value row always exists: seeding writes it.
    if (R == 0) fatal("an evaluation shape needs the value row");
    if (R != rows || n != cols) {
        for (std::size_t i = 0; i < values.size(); ++i) {
            Dym& slot = values[i];
            if (i == k) {
                slot.resize(R, n);
                slot.seed_var(seed.values, seed.dir, seed.deriv);
            } else if (slot.rows * slot.cols != 0) {
                if (slot.data.empty()) index_error(0, 0);
                const double v = slot.data[0];
                slot.resize(R, n);
                std::fill_n(slot.data.begin(), n, v);
                std::fill(slot.data.begin() + static_cast<std::ptrdiff_t>(n), slot.data.end(), 0.0);
            } else {
                slot.resize(R, n);
                std::fill(slot.data.begin(), slot.data.end(), 0.0);
            }
        }
        rows = R;
        cols = n;
        return;
    }
    Dym& slot = values[checked(values.size(), k)];
    slot.resize(R, n);
    slot.seed_var(seed.values, seed.dir, seed.deriv);
}

void Arena::eval_sweep() {
    for (std::size_t i = 0; i < ops.size(); ++i) {
        Dym& out = values[i];
        const auto& op = ops[i].op;
        if (const auto* b = std::get_if<ArenaOp::Binary>(&op)) {
            b->routine(out, values[b->arg0], values[b->arg1]);
        } else if (const auto* u = std::get_if<ArenaOp::Unary>(&op)) {
            u->routine(out, values[u->arg]);
        } else if (const auto* c = std::get_if<ArenaOp::UnaryCst>(&op)) {
            c->routine(out, c->cst, values[c->arg]);
        }
        // Leaf: variables and constants keep what set_var gave them.
    }
}

void Arena::eval_at(std::span<const double> x, std::span<const double> y, bool derivatives) {
    const std::uint64_t R = derivatives ? 3 : 1;
    set_var(0, VarSeed{x, derivatives ? 1u : 0u, R});
    set_var(1, VarSeed{y, derivatives ? 2u : 0u, R});
    eval_sweep();
}

}  // namespace kv
