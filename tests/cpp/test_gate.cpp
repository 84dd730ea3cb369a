// The gate of results: the model's first input that is not finite, named as a cause, and the
// error of a call whose result is not finite: OverflowError's std::overflow_error only for an
// infinite value from finite inputs, a fatal error otherwise.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "api/gate.hpp"
#include "api/nexus.hpp"
#include "test_util.hpp"

using testutil::fatal_message;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Two cells on the unit square with values stored on every vertex, edge and cell.
kv::Nexus valued() {
    kv::Nexus nx = kv::Nexus::build({{0, 0}, {1, 0}, {0, 1}, {1, 1}},
                                    {{{0, 1}, 3}, {{0, 2}, 3}, {{1, 2}, 3}, {{1, 3}, 3}, {{2, 3}, 3}},
                                    {{{0, 1, 2}, 3, 3}, {{1, 2, 3}, 3, 3}});
    for (kv::Ver& v : nx.vertices) v.vals = kv::Dym(1, 1, 0.5);
    for (auto& [key, e] : nx.edges) e.vals = {0.5, 0.25};
    for (kv::Elem& c : nx.cells) {
        c.ext_vals = kv::Dym(18, 1, 0.5);
        c.int_vals = kv::Dym(4, 1, 0.5);
    }
    return nx;
}

}  // namespace

// The causes in the order they are looked for; each row breaks its input and those of the rows
// below it, so the first broken one is named.
TEST(ResultGate, NamesTheFirstInputThatIsNotFinite) {
    const struct {
        std::function<void(kv::Nexus&)> brk;
        const char* cause;
    } rows[] = {
        {[](kv::Nexus& nx) { nx.consts = {1.0, kInf, 1.0}; },
         "the constants (1.0, inf, 1.0) are not all finite; finite constants help"},
        {[](kv::Nexus& nx) { nx.vertices[2].y = -kInf; }, "vertex 2 lies at (0.0, -inf); finite coordinates help"},
        {[](kv::Nexus& nx) { nx.vertices[3].vals.data[0] = kNaN; },
         "vertex 3 holds the value nan; finite prescribed values and loads help"},
        // the map's order differs between runs: the lowest key of those broken
        {[](kv::Nexus& nx) {
             nx.edges.at({2, 3}).vals[1] = kInf;
             nx.edges.at({1, 2}).vals[0] = -kInf;
         },
         "edge (1, 2) holds the value -inf; finite prescribed values and loads help"},
        {[](kv::Nexus& nx) { nx.cells[1].int_vals.data[3] = kNaN; },
         "cell 1 holds the value nan; finite prescribed values and loads help"},
    };
    kv::Nexus nx = valued();
    EXPECT_EQ(kv::nonfinite_input(nx), std::nullopt);
    for (auto it = std::rbegin(rows); it != std::rend(rows); ++it) {
        it->brk(nx);
        EXPECT_EQ(kv::nonfinite_input(nx), std::optional<std::string>(it->cause));
    }
}

TEST(ResultGate, OverflowOnlyForAnInfiniteValueFromFiniteInputs) {
    const std::string input = "the constants (inf, 1.0, 1.0) are not all finite; finite constants help";
    const struct {
        double value;
        std::optional<std::string> input;
        bool overflow;
        std::string message;
    } rows[] = {
        {kInf, std::nullopt, true, "energy(): a value it would hand back lies beyond the largest double (1.8e+308)"},
        {-kInf, std::nullopt, true, "energy(): a value it would hand back lies beyond the largest double (1.8e+308)"},
        {kInf, input, false, "energy(): a value it would hand back is inf because " + input + "!"},
        {kNaN, input, false, "energy(): a value it would hand back is nan because " + input + "!"},
        {kNaN, std::nullopt, false,
         "energy(): a value it would hand back is nan though every input of the model is finite: a fault of "
         "kestrovan, which a report with the model helps mend!"},
    };
    for (const auto& row : rows) {
        std::string overflow = testutil::kNoError;
        const std::string fatal = fatal_message([&] {
            try {
                kv::refuse_result("energy()", row.value, row.input);
            } catch (const std::overflow_error& e) {
                overflow = e.what();
            }
        });
        EXPECT_EQ(row.overflow ? overflow : fatal, row.message);
        EXPECT_EQ(row.overflow ? fatal : overflow, testutil::kNoError);
    }
}
