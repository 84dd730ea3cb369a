// The gate of results (gate.hpp): the model's inputs that are not finite, and the error of a call
// whose result is not.
#include "api/gate.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "api/nexus.hpp"

namespace kv {

namespace {

// The first value of `vals` that is not finite, or nothing.
std::optional<double> first_nonfinite(const std::vector<double>& vals) {
    for (const double v : vals)
        if (!std::isfinite(v)) return v;
    return std::nullopt;
}

std::string value_help(const std::string& where, double v) {
    return where + " holds the value " + f64_text(v) + "; finite prescribed values and loads help";
}

}  // namespace

NotFinite::NotFinite(double v) : Fatal("a result value is " + f64_text(v) + ", not a finite number"), value(v) {}

std::optional<std::string> nonfinite_input(const Nexus& nx) {
    const auto& c = nx.consts;
    if (!std::isfinite(c[0]) || !std::isfinite(c[1]) || !std::isfinite(c[2]))
        return "the constants (" + f64_text(c[0]) + ", " + f64_text(c[1]) + ", " + f64_text(c[2]) +
               ") are not all finite; finite constants help";
    for (std::size_t i = 0; i < nx.vertices.size(); ++i) {
        const Ver& v = nx.vertices[i];
        if (!std::isfinite(v.x) || !std::isfinite(v.y))
            return "vertex " + std::to_string(i) + " lies at (" + f64_text(v.x) + ", " + f64_text(v.y) +
                   "); finite coordinates help";
    }
    for (std::size_t i = 0; i < nx.vertices.size(); ++i)
        if (const auto v = first_nonfinite(nx.vertices[i].vals.data)) return value_help("vertex " + std::to_string(i), *v);
    // The map's order differs between runs: the lowest key is named.
    std::optional<std::pair<EdgeKey, double>> edge;
    for (const auto& [key, e] : nx.edges)
        if (const auto v = first_nonfinite(e.vals); v && (!edge || key < edge->first)) edge.emplace(key, *v);
    if (edge)
        return value_help("edge (" + std::to_string(edge->first.first) + ", " + std::to_string(edge->first.second) + ")",
                          edge->second);
    for (std::size_t i = 0; i < nx.cells.size(); ++i) {
        const Elem& cell = nx.cells[i];
        for (const Dym* vals : {&cell.ext_vals, &cell.int_vals})
            if (const auto v = first_nonfinite(vals->data)) return value_help("cell " + std::to_string(i), *v);
    }
    return std::nullopt;
}

void refuse_result(const std::string& call, double value, const std::optional<std::string>& input) {
    const std::string head = call + ": a value it would hand back ";
    if (input) fatal(head + "is " + f64_text(value) + " because " + *input + "!");
    if (std::isinf(value)) throw std::overflow_error(head + "lies beyond the largest double (1.8e+308)");
    fatal(head + "is " + f64_text(value) +
          " though every input of the model is finite: a fault of kestrovan, which a report with the model helps mend!");
}

}  // namespace kv
