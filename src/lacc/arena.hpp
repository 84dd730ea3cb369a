// The expression arena: data fields as append-only lists of expression nodes in x and y,
// evaluated forward over a batch of points with first derivatives. Built node by node from
// Python (class Arena), copied into every FieldExpr the model keeps, and evaluated on per-task
// copies by the boundary values, the element kernels and the error norms.
//
// Slot layout: node i owns values[i], a Dym of the evaluation shape rows × cols, row-major;
// cols = points, row 0 = values, row r >= 1 = derivative along seeded direction r.
// Forward rules per column (a, b inputs, v the value just written, r >= 1):
//   a + b: a_r + b_r          a·b: a_r·b_0 + b_r·a_0 (second product fused)     1/a: -(v·v·a_r)
//   a/b = a·(1/b)             a^m: m·a^(m-1)·a_r by repeated squaring          sqrt: (a_r/v)·0.5
//   f(a): f'(x)·a_r for the elementary functions (see arena.cpp for each one).
// Invariant: every argument of node i names a node below i, so one pass in creation order
// computes every node after all of its inputs and never reads its own slot.
#pragma once

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "lacc/dym.hpp"

namespace kv {

using BinaryEval = void (*)(Dym& out, const Dym& a, const Dym& b);
using UnaryEval = void (*)(Dym& out, const Dym& a);
using CstEval = void (*)(Dym& out, double cst, const Dym& a);

// The operation of one node. tag() is 0 Binary, 1 Unary, 2 UnaryCst, 3 Leaf (variable or
// constant: a constant is told apart only by its non-empty slot).
struct ArenaOp {
    struct Binary {
        BinaryEval routine;
        std::uint64_t arg0;
        std::uint64_t arg1;
        bool operator==(const Binary&) const = default;
    };
    struct Unary {
        UnaryEval routine;
        std::uint64_t arg;
        bool operator==(const Unary&) const = default;
    };
    struct UnaryCst {
        CstEval routine;
        std::uint64_t arg;
        double cst;
        bool operator==(const UnaryCst&) const = default;
    };
    struct Leaf {
        bool operator==(const Leaf&) const = default;
    };

    std::variant<Binary, Unary, UnaryCst, Leaf> op{Leaf{}};

    std::uint64_t tag() const { return op.index(); }
    bool operator==(const ArenaOp&) const = default;
};

// The seed of one coordinate variable: its values at n points (n becomes the column count),
// the derivative row set to `deriv` (0: none) and the rows of the evaluation shape. Every
// routine forms its derivative rows from those of its inputs times factors of the value rows,
// so a seed 2^j gives every derivative row exactly 2^j times that of the seed 1, values
// unchanged, while every derivative entry stays a normal number under both: a caller picks the
// power of two that keeps them inside the range.
struct VarSeed {
    std::span<const double> values;
    std::uint64_t dir = 0;
    std::uint64_t rows = 1;
    double deriv = 1.0;
};

struct Arena {
    std::vector<Dym> values;     // one slot per node
    std::vector<ArenaOp> ops;    // one operation per node, same index
    std::uint64_t rows = 0;      // evaluation shape; 0 × 0 until the first set_var
    std::uint64_t cols = 0;

    std::uint64_t size() const { return values.size(); }

    // An independent copy: slots with their data, operations, evaluation shape.
    static Arena deep_copy(const Arena& source) { return source; }

    // ---- node builders: each appends its node(s) and returns the index of the last one.
    // A node argument must name an earlier node: an index not below the index of the node
    // being built stops the call with a fatal index error and appends nothing.
    std::uint64_t new_var();
    std::uint64_t new_cst(double val);
    std::uint64_t inv(std::uint64_t arg);
    std::uint64_t add(std::uint64_t arg0, std::uint64_t arg1);
    std::uint64_t sub(std::uint64_t arg0, std::uint64_t arg1);
    std::uint64_t mul(std::uint64_t arg0, std::uint64_t arg1);
    std::uint64_t div(std::uint64_t arg0, std::uint64_t arg1);
    std::uint64_t pow(std::uint64_t arg, double cst);
    std::uint64_t add_f64(std::uint64_t arg, double cst);
    std::uint64_t sub_f64(std::uint64_t arg, double cst);
    std::uint64_t mul_f64(std::uint64_t arg, double cst);
    std::uint64_t div_f64(std::uint64_t arg, double cst);
    std::uint64_t rev_add_f64(double cst, std::uint64_t arg);
    std::uint64_t rev_sub_f64(double cst, std::uint64_t arg);
    std::uint64_t rev_mul_f64(double cst, std::uint64_t arg);
    std::uint64_t rev_div_f64(double cst, std::uint64_t arg);  // two nodes: 1/arg, then cst·that
    std::uint64_t neg(std::uint64_t arg);
    std::uint64_t sqrt(std::uint64_t arg);
    std::uint64_t sin(std::uint64_t arg);
    std::uint64_t cos(std::uint64_t arg);
    std::uint64_t tan(std::uint64_t arg);
    std::uint64_t asin(std::uint64_t arg);
    std::uint64_t acos(std::uint64_t arg);
    std::uint64_t atan(std::uint64_t arg);
    std::uint64_t sinh(std::uint64_t arg);
    std::uint64_t cosh(std::uint64_t arg);
    std::uint64_t tanh(std::uint64_t arg);
    std::uint64_t asinh(std::uint64_t arg);
    std::uint64_t acosh(std::uint64_t arg);
    std::uint64_t atanh(std::uint64_t arg);
    std::uint64_t exp(std::uint64_t arg);
    std::uint64_t ln(std::uint64_t arg);
    std::uint64_t log(std::uint64_t arg);

    // ---- evaluation: set_var(0, x), set_var(1, y), eval_sweep(), then read slots.

    // Seeds node k. When the seed's (rows, point count) differs from the stored shape, every
    // slot is first brought to the new shape: a slot that held values keeps its first value in
    // every column of row 0 and zeros below (so constants survive), an empty slot becomes zeros;
    // with an unchanged shape only slot k is touched and k must name a node (fatal index error).
    void set_var(std::uint64_t k, const VarSeed& seed);
    // Computes every operator node once, in creation order.
    void eval_sweep();
    // set_var(0, x), set_var(1, y), eval_sweep(); with derivatives x is seeded in direction 1
    // and y in direction 2 (rows 3), without them rows is 1.
    void eval_at(std::span<const double> x, std::span<const double> y, bool derivatives);

private:
    std::uint64_t push(Dym slot, ArenaOp op);
    std::uint64_t push_unary(UnaryEval routine, std::uint64_t arg);
    std::uint64_t push_binary(BinaryEval routine, std::uint64_t arg0, std::uint64_t arg1);
    std::uint64_t push_cst(CstEval routine, std::uint64_t arg, double cst);
};

// ---- the evaluation routines. R and n come from `out`, which already has the evaluation
// shape; the inputs have it too during a sweep.
void eval_add(Dym& out, const Dym& a, const Dym& b);
void eval_sub(Dym& out, const Dym& a, const Dym& b);
void eval_mul(Dym& out, const Dym& a, const Dym& b);
void eval_div(Dym& out, const Dym& a, const Dym& b);
void eval_inv(Dym& out, const Dym& a);
void eval_add_f64(Dym& out, double cst, const Dym& a);
void eval_sub_f64(Dym& out, double cst, const Dym& a);
void eval_rev_sub_f64(Dym& out, double cst, const Dym& a);
void eval_mul_f64(Dym& out, double cst, const Dym& a);
void eval_pow(Dym& out, double cst, const Dym& a);
void eval_neg(Dym& out, const Dym& a);
void eval_sqrt(Dym& out, const Dym& a);
void eval_sin(Dym& out, const Dym& a);
void eval_cos(Dym& out, const Dym& a);
void eval_tan(Dym& out, const Dym& a);
void eval_asin(Dym& out, const Dym& a);
void eval_acos(Dym& out, const Dym& a);
void eval_atan(Dym& out, const Dym& a);
void eval_sinh(Dym& out, const Dym& a);
void eval_cosh(Dym& out, const Dym& a);
void eval_tanh(Dym& out, const Dym& a);
void eval_asinh(Dym& out, const Dym& a);
void eval_acosh(Dym& out, const Dym& a);
void eval_atanh(Dym& out, const Dym& a);
void eval_exp(Dym& out, const Dym& a);
void eval_ln(Dym& out, const Dym& a);
void eval_log(Dym& out, const Dym& a);

// The integer exponent of a power node: cst rounded half away from zero (truncation of
// cst + 0.49999999999999994 with the sign of cst), saturated to the i32 range, NaN -> 0 (eval_pow
// gives NaN values for a NaN cst, and asks only for the others).
std::int32_t pow_exponent(double cst);

}  // namespace kv
