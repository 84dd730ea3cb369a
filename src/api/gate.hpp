// The gate of results: every float a method of the Python classes hands back passes the binding's
// one conversion of result floats (ToPy<double>, api/pyconv.hpp), which notes each value that is
// not finite in the record of the call (note_result); once the result is converted, the method
// binding (api/pyclass.hpp) lets it go or ends the call (CallRecord::pass). A path added later
// converts its floats the same way, so it cannot hand back inf or NaN either. The rule it keeps:
//
//   A call is judged by the inputs it reads: one that is not finite (a constant `energy` reads, a
//   vertex of an edge `plot_sys` draws, a reference field at a rule point of `disp_err` or
//   `flux_err`) is carried into the values that depend on it as IEEE arithmetic carries it, as
//   any float function does; an input the call does not read (a vertex no edge or cell uses, a
//   constant no plot reads) changes nothing.
//
// What a value that is not finite gives, in this order:
//   - the call read an input that is not finite: the result is handed back as it is. The call's
//     path says so on its own error path (note_nonfinite_input: the energy, whose inputs are the
//     constants and every cell, and the norms, the chosen cells and the reference at their rule
//     points), or names a predicate over what it reads (judge_inputs_by: the plots), asked only
//     here, when a value that is not finite was noted;
//   - else ±inf: every path forms its values at unit size and scales them back by a power of two
//     only at the end (the plots' Bernstein sums, whose true values cannot leave the range, are
//     bounded where their rounding does: elems/plot.hpp), so from finite input an infinite value
//     is a true value beyond the largest double: std::overflow_error, OverflowError in Python,
//     with the reason the path gave with its value (note_beyond_range: the energy, the error
//     norms and plot_flux hand back ±inf and name the value's size and, for plot_flux, the cell;
//     the gate is the one place that raises for them) or, where none did, naming the call;
//   - else NaN: a fatal error naming the call; no path makes one from finite input.
// The NaN that ends a polyline of plot_curves and plot_sys is marked as given (AsGiven,
// api/pyconv.hpp) and passes as it is.
//
// Records nest: Python code that runs during a call (a garbage-collector callback, an argument's
// __index__) may call another method on the same thread, whose record is its own; the notes of
// a call reach only the innermost record of its thread, and the enclosing call's record is as it
// was when the nested one ends. Worker threads note nothing: a path notes on the calling thread,
// after its parallel loop. Without a record (C++ callers) the notes are dropped.
#pragma once

#include <optional>
#include <string>

namespace kv {

struct Nexus;
struct Ver;
struct Edge;
struct Elem;

// The record of one call on the calling thread, made on the stack of the method binding: from
// its construction to its end it is the thread's innermost record, then the enclosing one (if
// any) is again. Costs a pointer push and pop; everything else happens only once a value that is
// not finite has been noted.
class CallRecord {
public:
    CallRecord() noexcept;
    ~CallRecord();
    CallRecord(const CallRecord&) = delete;
    CallRecord& operator=(const CallRecord&) = delete;

    // The end of the gate for method `method` ("energy"): returns when every value noted is
    // finite or the call read an input that is not; else, for ±inf among them, throws
    // std::overflow_error with the reason noted by the path or "<method>(): a value it would hand
    // back lies beyond the largest double (1.8e+308)"; else the fatal error "<method>(): a value it
    // would hand back is nan though every input it reads is finite: a fault of kestrovan, ...".
    void pass(const char* method) const;

private:
    friend void note_result(double v);
    friend void note_nonfinite_input();
    friend void note_beyond_range(std::string reason);
    friend void judge_inputs_by(bool (*inputs_finite)(const Nexus&), const Nexus& model);

    bool read_nonfinite_input() const;

    CallRecord* outer_;
    std::optional<double> first_;  // the first value noted that is not finite
    bool inf_ = false;             // one of them is ±inf
    bool own_input_ = false;       // note_nonfinite_input
    bool (*inputs_finite_)(const Nexus&) = nullptr;
    const Nexus* model_ = nullptr;
    std::string beyond_;  // the reason of note_beyond_range; empty when none
};

// Notes for the calling thread's innermost record. note_result: a value handed back that is not
// finite (finite ones are not passed in). note_nonfinite_input: the call read an input that is
// not finite. note_beyond_range: the path hands back ±inf for a true value beyond the largest
// double, for the reason given (the message of the OverflowError; the first one is kept).
// judge_inputs_by: whether every input the call reads is finite is inputs_finite(model), asked
// only by pass and only when a value that is not finite was noted; `model` must outlive the call.
void note_result(double v);
void note_nonfinite_input();
void note_beyond_range(std::string reason);
void judge_inputs_by(bool (*inputs_finite)(const Nexus&), const Nexus& model);

// Whether the inputs a record of the model holds are finite: a vertex's coordinates and stored
// values, an edge's coordinates and coefficients, a cell's coordinates and stored values.
bool inputs_finite(const Ver& v);
bool inputs_finite(const Edge& e);
bool inputs_finite(const Elem& c);

}  // namespace kv
