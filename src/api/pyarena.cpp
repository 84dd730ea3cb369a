// Methods of the Python class Arena: every builder takes the arena exclusively, converts its
// arguments (node indices as u64, constants as f64) and returns the new node's index.
#include "api/pyarena.hpp"

namespace kv::py {

namespace {

// Each entry's quoted names become both the keywords the binding accepts and the parameter list of
// the text signature. They are matched to the bound function's parameters by position, and the
// static_assert only checks their count, so swapping "cst" and "arg" on a rev_ entry would still
// compile yet mislabel both. new_var has no names, so it is registered as METH_NOARGS and the
// interpreter rejects any argument to it. The array is static because the type keeps pointing at
// it, and the final end_methods() entry marks where the interpreter stops reading.
PyMethodDef arena_methods[] = {
    method<"new_var", &Arena::new_var>(
        "Append a variable; returns its index. The model sets node 0 to x and node 1 to y, so\n"
        "create both first."),
    method<"new_cst", &Arena::new_cst, "val">(
        "Append the constant val (a float); returns its index."),
    method<"inv", &Arena::inv, "arg">("Append 1 / arg; returns its index."),
    method<"add", &Arena::add, "arg0", "arg1">("Append arg0 + arg1; returns its index."),
    method<"sub", &Arena::sub, "arg0", "arg1">("Append arg0 - arg1; returns its index."),
    method<"mul", &Arena::mul, "arg0", "arg1">("Append arg0 * arg1; returns its index."),
    method<"div", &Arena::div, "arg0", "arg1">("Append arg0 / arg1; returns its index."),
    method<"pow", &Arena::pow, "arg", "cst">(
        "Append arg to the integer power cst; returns its index. cst is rounded to the nearest\n"
        "integer, halves away from zero (0.5 gives 1, 1/3 gives 0): write x ** c for fractional c as\n"
        "exp(c * ln(x)), or sqrt(x) for c = 0.5."),
    method<"add_f64", &Arena::add_f64, "arg", "cst">(
        "Append arg + cst (cst a float); returns its index."),
    method<"sub_f64", &Arena::sub_f64, "arg", "cst">(
        "Append arg - cst (cst a float); returns its index."),
    method<"mul_f64", &Arena::mul_f64, "arg", "cst">(
        "Append cst * arg (cst a float); returns its index."),
    method<"div_f64", &Arena::div_f64, "arg", "cst">(
        "Append arg / cst (cst a float, stored as its reciprocal); returns its index."),
    method<"rev_add_f64", &Arena::rev_add_f64, "cst", "arg">(
        "Append cst + arg (cst a float); returns its index."),
    method<"rev_sub_f64", &Arena::rev_sub_f64, "cst", "arg">(
        "Append cst - arg (cst a float); returns its index."),
    method<"rev_mul_f64", &Arena::rev_mul_f64, "cst", "arg">(
        "Append cst * arg (cst a float); returns its index."),
    method<"rev_div_f64", &Arena::rev_div_f64, "cst", "arg">(
        "Append cst / arg (cst a float) as two nodes, 1 / arg and then cst times it; returns the\n"
        "index of the second."),
    method<"neg", &Arena::neg, "arg">("Append -arg; returns its index."),
    method<"sqrt", &Arena::sqrt, "arg">("Append the square root of arg; returns its index."),
    method<"sin", &Arena::sin, "arg">("Append the sine of arg; returns its index."),
    method<"cos", &Arena::cos, "arg">("Append the cosine of arg; returns its index."),
    method<"tan", &Arena::tan, "arg">("Append the tangent of arg; returns its index."),
    method<"asin", &Arena::asin, "arg">("Append the arc sine of arg; returns its index."),
    method<"acos", &Arena::acos, "arg">("Append the arc cosine of arg; returns its index."),
    method<"atan", &Arena::atan, "arg">("Append the arc tangent of arg; returns its index."),
    method<"sinh", &Arena::sinh, "arg">("Append the hyperbolic sine of arg; returns its index."),
    method<"cosh", &Arena::cosh, "arg">("Append the hyperbolic cosine of arg; returns its index."),
    method<"tanh", &Arena::tanh, "arg">("Append the hyperbolic tangent of arg; returns its index."),
    method<"asinh", &Arena::asinh, "arg">(
        "Append the inverse hyperbolic sine of arg; returns its index."),
    method<"acosh", &Arena::acosh, "arg">(
        "Append the inverse hyperbolic cosine of arg; returns its index."),
    method<"atanh", &Arena::atanh, "arg">(
        "Append the inverse hyperbolic tangent of arg; returns its index."),
    method<"exp", &Arena::exp, "arg">("Append the exponential of arg; returns its index."),
    method<"ln", &Arena::ln, "arg">("Append the natural logarithm of arg; returns its index."),
    method<"log", &Arena::log, "arg">(
        "Append the base-10 logarithm of arg (ln is the natural one); returns its index."),
    end_methods(),
};

// The part before "\n--\n\n" is the text signature the interpreter exposes to inspect, and the
// rest becomes __doc__; add_class hands the whole string over as Py_tp_doc. The signature shows no
// parameters because tp_new is new_ignoring_args, so if a constructor taking arguments replaces
// it, this line has to change with it. The builder names listed below are written by hand, so a
// new entry in arena_methods needs a matching mention here.
constexpr const char* arena_doc =
    "Arena()\n--\n\n"
    "An expression in x and y, built node by node: the data fields of a Nexus (loads, boundary\n"
    "values, reference fields) are given as an arena and a list of output node indices, and the\n"
    "model keeps its own copy. Every builder appends a node and returns its index; the nodes it\n"
    "reads must be earlier ones, else FatalError \"index out of bounds: ...\". The model sets node 0\n"
    "to x and node 1 to y: create both with new_var() first. Arguments to Arena() are ignored.\n"
    "\n"
    "Variables: new_var().  Constants: new_cst(val).\n"
    "Arithmetic: add, sub, mul, div (arg0, arg1); inv (1/arg), neg (arg); pow (arg, cst) with an\n"
    "  integer exponent: cst is rounded (0.5 gives 1), so write x ** c as exp(c * ln(x)).\n"
    "With a float: add_f64, sub_f64, mul_f64, div_f64 (arg, cst).\n"
    "Reversed, float first: rev_add_f64, rev_sub_f64, rev_mul_f64, rev_div_f64 (cst, arg).\n"
    "Functions: sqrt, exp, ln (natural logarithm), log (base 10), sin, cos, tan, asin, acos,\n"
    "  atan, sinh, cosh, tanh, asinh, acosh, atanh (arg).";

}  // namespace

// define_class fixes the object size as sizeof(Object<Arena>) and the destructor as
// dealloc<Arena>, which deletes the owned record. add_class then stores the type and the short
// name "Arena", cut after the last dot, into Class<Arena>, which is where error messages such as
// "Arena.add()" and FromPy<Arena> read them. Until the module entry has registered this
// definition, Class<Arena>::type is null and instance_of rejects every object.
ClassDef arena_class() {
    // Arena(...) examines no arguments: Arena(5) is an empty arena like Arena().
    return define_class<Arena>("builtins.Arena", arena_doc, &new_ignoring_args<Arena>, arena_methods);
}

}  // namespace kv::py
