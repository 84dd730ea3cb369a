// Methods of the Python class Arena: every builder takes the arena exclusively, converts its
// arguments (node indices as u64, constants as f64) and returns the new node's index.
#include "api/pyarena.hpp"

namespace kv::py {

namespace {

PyMethodDef arena_methods[] = {
    method<"new_var", &Arena::new_var>(),
    method<"new_cst", &Arena::new_cst, "val">(),
    method<"inv", &Arena::inv, "arg">(),
    method<"add", &Arena::add, "arg0", "arg1">(),
    method<"sub", &Arena::sub, "arg0", "arg1">(),
    method<"mul", &Arena::mul, "arg0", "arg1">(),
    method<"div", &Arena::div, "arg0", "arg1">(),
    method<"pow", &Arena::pow, "arg", "cst">(),
    method<"add_f64", &Arena::add_f64, "arg", "cst">(),
    method<"sub_f64", &Arena::sub_f64, "arg", "cst">(),
    method<"mul_f64", &Arena::mul_f64, "arg", "cst">(),
    method<"div_f64", &Arena::div_f64, "arg", "cst">(),
    method<"rev_add_f64", &Arena::rev_add_f64, "cst", "arg">(),
    method<"rev_sub_f64", &Arena::rev_sub_f64, "cst", "arg">(),
    method<"rev_mul_f64", &Arena::rev_mul_f64, "cst", "arg">(),
    method<"rev_div_f64", &Arena::rev_div_f64, "cst", "arg">(),
    method<"neg", &Arena::neg, "arg">(),
    method<"sqrt", &Arena::sqrt, "arg">(),
    method<"sin", &Arena::sin, "arg">(),
    method<"cos", &Arena::cos, "arg">(),
    method<"tan", &Arena::tan, "arg">(),
    method<"asin", &Arena::asin, "arg">(),
    method<"acos", &Arena::acos, "arg">(),
    method<"atan", &Arena::atan, "arg">(),
    method<"sinh", &Arena::sinh, "arg">(),
    method<"cosh", &Arena::cosh, "arg">(),
    method<"tanh", &Arena::tanh, "arg">(),
    method<"asinh", &Arena::asinh, "arg">(),
    method<"acosh", &Arena::acosh, "arg">(),
    method<"atanh", &Arena::atanh, "arg">(),
    method<"exp", &Arena::exp, "arg">(),
    method<"ln", &Arena::ln, "arg">(),
    method<"log", &Arena::log, "arg">(),
    end_methods(),
};

}  // namespace

ClassDef arena_class() {
    // Arena(...) examines no arguments: Arena(5) is an empty arena like Arena().
    return define_class<Arena>("builtins.Arena", &new_ignoring_args<Arena>, arena_methods);
}

}  // namespace kv::py
