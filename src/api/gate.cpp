// The gate of results (gate.hpp): whether the model's inputs are finite, the record of a call's
// result values and own inputs that are not, and the error of a result not finite from finite
// inputs.
#include "api/gate.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>

#include "api/nexus.hpp"
#include "lacc/range.hpp"

namespace kv {

namespace {

// The record of the call running on this thread (calls do not nest).
thread_local std::optional<double> first_result;
thread_local bool own_input = false;

}  // namespace

bool all_inputs_finite(const Nexus& nx) {
    if (!all_finite(nx.consts)) return false;
    for (const Ver& v : nx.vertices)
        if (!std::isfinite(v.x) || !std::isfinite(v.y) || !all_finite(v.vals.data)) return false;
    for (const auto& [key, e] : nx.edges)
        if (!all_finite(e.vals)) return false;
    for (const Elem& cell : nx.cells)
        if (!all_finite(cell.ext_vals.data) || !all_finite(cell.int_vals.data)) return false;
    return true;
}

void begin_call() {
    first_result.reset();
    own_input = false;
}

void note_result(double v) {
    if (!std::isfinite(v) && !first_result) first_result = v;
}

void note_nonfinite_input() { own_input = true; }

bool nonfinite_result_noted() { return first_result.has_value() && !own_input; }

void refuse_result(const char* method) {
    const double value = first_result.value_or(0.0);
    const std::string head = std::string(method) + "(): a value it would hand back ";
    if (std::isinf(value)) throw std::overflow_error(head + "lies beyond the largest double (1.8e+308)");
    fatal(head + "is " + f64_text(value) +
          " though every input of the model is finite: a fault of kestrovan, which a report with the model helps mend!");
}

}  // namespace kv
