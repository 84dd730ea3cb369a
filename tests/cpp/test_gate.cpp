// The gate of results: whether the model's inputs are all finite, and the error of a call whose
// result is not finite though they are: OverflowError's std::overflow_error for an infinite
// value, a fatal error for NaN, nothing where an input of the call's own was not finite.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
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

// What pass_result does after a call that noted `result` (and, with `own`, an input of its own
// that is not finite) on `nx`: "" when it lets the result go, else its message.
std::string gate(const kv::Nexus& nx, double result, bool own = false) {
    kv::begin_call();
    kv::note_result(result);
    if (own) kv::note_nonfinite_input();
    std::string overflow;
    const std::string fatal = fatal_message([&] {
        try {
            kv::pass_result("energy", nx);
        } catch (const std::overflow_error& e) {
            overflow = e.what();
        }
    });
    return fatal == testutil::kNoError ? overflow : fatal;
}

}  // namespace

// Each row breaks one input of the model: the result then passes as IEEE arithmetic made it.
TEST(ResultGate, ANonFiniteInputLetsItsResultPass) {
    const std::function<void(kv::Nexus&)> breaks[] = {
        [](kv::Nexus& nx) { nx.consts = {1.0, kInf, 1.0}; },
        [](kv::Nexus& nx) { nx.vertices[2].y = -kInf; },
        [](kv::Nexus& nx) { nx.vertices[3].vals.data[0] = kNaN; },
        [](kv::Nexus& nx) { nx.edges.at({1, 2}).vals[0] = -kInf; },
        [](kv::Nexus& nx) { nx.cells[1].int_vals.data[3] = kNaN; },
    };
    EXPECT_TRUE(kv::all_inputs_finite(valued()));
    for (const auto& brk : breaks) {
        kv::Nexus nx = valued();
        brk(nx);
        EXPECT_FALSE(kv::all_inputs_finite(nx));
        EXPECT_EQ(gate(nx, kNaN), "");
    }
    EXPECT_EQ(gate(valued(), kInf, true), "");
}

TEST(ResultGate, FromFiniteInputsInfIsOverflowAndNaNAFault) {
    const kv::Nexus nx = valued();
    EXPECT_EQ(gate(nx, 2.0), "");
    EXPECT_EQ(gate(nx, kInf), "energy(): a value it would hand back lies beyond the largest double (1.8e+308)");
    EXPECT_EQ(gate(nx, -kInf), "energy(): a value it would hand back lies beyond the largest double (1.8e+308)");
    EXPECT_EQ(gate(nx, kNaN),
              "energy(): a value it would hand back is nan though every input of the model is finite: a fault of "
              "kestrovan, which a report with the model helps mend!");
}
