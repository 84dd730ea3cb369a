// The gate of results: every float a method of the Python classes hands back passes the binding's
// one conversion of result floats (ToPy<double>, api/pyconv.hpp), which records the first value
// that is not finite (note_result); once the result is converted, the method binding
// (api/pyclass.hpp) lets it go or ends the call (pass_result). A path added later converts its
// floats the same way, so it cannot hand back inf or NaN either. What a value that is not finite
// gives:
//   - an input of the call is not finite (a constant, a vertex coordinate or a stored value of
//     the model: all_inputs_finite; a reference field at a rule point: the norms call
//     note_nonfinite_input): IEEE arithmetic carries it into the result, and the result is
//     handed back as it is, as the model's rules for inputs that are not finite say;
//   - else ±inf: every path forms its values at unit size and scales them back by a power of two
//     only at the end, so from finite input an infinite value is a true value beyond the largest
//     double: std::overflow_error, OverflowError in Python (energy, the error norms and plot_flux
//     raise it themselves first, with the value's size and, for plot_flux, the cell);
//   - else NaN: a fatal error naming the call; no path makes one from finite input.
// The NaN that ends a polyline of plot_curves and plot_sys is marked as given (AsGiven,
// api/pyconv.hpp) and passes as it is.
#pragma once

#include <string>

#include "lacc/check.hpp"

namespace kv {

struct Nexus;
struct Arena;

// Whether every input the model holds is finite: its constants, its vertices' coordinates and
// the values stored on its vertices, edges and cells.
bool all_inputs_finite(const Nexus& nx);
// An arena hands back no floats.
inline bool all_inputs_finite(const Arena&) { return true; }

// The record of one call, on the calling thread: begin_call clears it; note_result keeps the
// first result value that is not finite (finite ones it ignores), note_nonfinite_input that the call read an input of its
// own that is not finite (a reference field).
void begin_call();
void note_result(double v);
void note_nonfinite_input();

// The end of the gate for a call of method `method` ("energy") of the model `inputs`: nothing
// when every value it hands back is finite or an input is not; else std::overflow_error
// "<method>(): a value it would hand back lies beyond the largest double (1.8e+308)" for ±inf,
// Fatal "<method>(): a value it would hand back is nan though every input of the model is
// finite: ..." for NaN.
template <class Model>
void pass_result(const char* method, const Model& inputs);
[[noreturn]] void refuse_result(const char* method);  // the errors of pass_result, from the record

bool nonfinite_result_noted();  // a result value not finite, and no input of the call's own
template <class Model>
void pass_result(const char* method, const Model& inputs) {
    if (nonfinite_result_noted() && all_inputs_finite(inputs)) refuse_result(method);
}

}  // namespace kv
