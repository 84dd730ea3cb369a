// The gate of results (gate.hpp): the records of the calls on each thread, innermost first, the
// notes that reach the innermost one, and the decision at the end of a call.
#include "api/gate.hpp"

#include <cmath>
#include <stdexcept>
#include <utility>

#include "api/nexus.hpp"
#include "lacc/check.hpp"
#include "lacc/range.hpp"

namespace kv {

namespace {

// The innermost record of the calling thread; each record links the one it encloses.
thread_local CallRecord* innermost = nullptr;

}  // namespace

CallRecord::CallRecord() noexcept : outer_(innermost) { innermost = this; }

CallRecord::~CallRecord() { innermost = outer_; }

bool CallRecord::read_nonfinite_input() const {
    return own_input_ || (inputs_finite_ != nullptr && !inputs_finite_(*model_));
}

void CallRecord::pass(const char* method) const {
    if (!first_ || read_nonfinite_input()) return;
    const std::string head = std::string(method) + "(): a value it would hand back ";
    if (inf_) throw std::overflow_error(beyond_.empty() ? head + "lies beyond the largest double (1.8e+308)" : beyond_);
    fatal(head + "is " + f64_text(*first_) +
          " though every input it reads is finite: a fault of kestrovan, which a report with the model helps mend!");
}

void note_result(double v) {
    CallRecord* r = innermost;
    if (r == nullptr || std::isfinite(v)) return;
    if (!r->first_) r->first_ = v;
    r->inf_ = r->inf_ || std::isinf(v);
}

void note_nonfinite_input() {
    if (CallRecord* r = innermost) r->own_input_ = true;
}

void note_beyond_range(std::string reason) {
    if (CallRecord* r = innermost; r != nullptr && r->beyond_.empty()) r->beyond_ = std::move(reason);
}

void judge_inputs_by(bool (*inputs_finite)(const Nexus&), const Nexus& model) {
    if (CallRecord* r = innermost) {
        r->inputs_finite_ = inputs_finite;
        r->model_ = &model;
    }
}

bool inputs_finite(const Ver& v) { return std::isfinite(v.x) && std::isfinite(v.y) && all_finite(v.vals.data); }

bool inputs_finite(const Edge& e) { return all_finite(e.coords) && all_finite(e.vals); }

bool inputs_finite(const Elem& c) {
    return all_finite(c.coords) && all_finite(c.ext_vals.data) && all_finite(c.int_vals.data);
}

}  // namespace kv
