// The gate of results: every float a method of the Python classes hands back passes the binding's
// one conversion of result floats (ToPy<double>, api/pyconv.hpp), which lets only finite values
// through; a value that is not finite throws NotFinite there, and the method binding
// (api/pyclass.hpp) ends the call with refuse_result. A path added later converts its floats the
// same way, so it cannot hand back inf or NaN either. What the gate makes of such a value:
//   - an input the model holds is not finite (nonfinite_input: a constant, a vertex coordinate,
//     a stored value): a fatal error naming the call and that input;
//   - else ±inf: every path forms its values at unit size and scales them back by a power of two
//     only at the end, so from finite input an infinite value is a true value beyond the largest
//     double: std::overflow_error, OverflowError in Python (energy, the error norms and plot_flux
//     raise it themselves first, with the value's size and, for plot_flux, the cell);
//   - else NaN: a fatal error naming the call; no path makes one from finite input.
// The one way past the gate is a float the binding marks as given (AsGiven, api/pyconv.hpp): the
// NaN that ends a polyline of plot_curves and plot_sys, and the coordinates plot_sys copies as
// the model holds them.
#pragma once

#include <optional>
#include <string>

#include "lacc/check.hpp"

namespace kv {

struct Nexus;
struct Arena;

// A result value that is not finite on its way to the caller. A Fatal, so that one met outside a
// method binding still ends the call with a fatal error.
struct NotFinite : Fatal {
    explicit NotFinite(double v);
    double value;
};

// The first input of the model that is not finite, as the text of a cause and what helps: its
// constants, then its vertices' coordinates, then the values stored on vertices, edges (the
// lowest key first) and cells. None: nothing.
std::optional<std::string> nonfinite_input(const Nexus& nx);
// An arena hands back no floats.
inline std::optional<std::string> nonfinite_input(const Arena&) { return std::nullopt; }

// Ends call `call` ("energy()") that would hand back `value`, which is not finite, as the top of
// this file says: std::overflow_error "<call>: a value it would hand back lies beyond the largest
// double (1.8e+308)", or Fatal "<call>: a value it would hand back is nan: <input>!" and, without
// such an input, "<call>: a value it would hand back is nan though every input is finite: ...".
[[noreturn]] void refuse_result(const std::string& call, double value, const std::optional<std::string>& input);

}  // namespace kv
