// The gate of results: the decision at the end of a call from what it noted (values that are not
// finite, a reason for a value beyond the range, whether it read an input that is not finite),
// the records of nested calls, and the inputs each plot request reads.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/gate.hpp"
#include "api/nexus.hpp"
#include "api/plot.hpp"
#include "test_util.hpp"

using testutil::fatal_message;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const std::string kBeyond = "energy(): a value it would hand back lies beyond the largest double (1.8e+308)";
const std::string kReason = "energy(): the energy, about 3.51e+308, lies beyond the largest double (1.8e+308)";

// What pass does for "energy" on `record`: "" when it lets the result go, else its message.
std::string verdict(const kv::CallRecord& record) {
    std::string overflow;
    const std::string fatal = fatal_message([&] {
        try {
            record.pass("energy");
        } catch (const std::overflow_error& e) {
            overflow = e.what();
        }
    });
    return fatal == testutil::kNoError ? overflow : fatal;
}

// Two cells on the unit square with values stored on every vertex, edge and cell, and a fifth
// vertex that no edge or cell uses.
kv::Nexus valued() {
    kv::Nexus nx = kv::Nexus::build({{0, 0}, {1, 0}, {0, 1}, {1, 1}, {2, 2}},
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

bool reads_finite(const kv::Nexus&) { return true; }
bool reads_nonfinite(const kv::Nexus&) { return false; }

}  // namespace

// Each row: the values a call noted, whether its path noted an input that is not finite, the
// reason it gave, what its predicate over the inputs it reads says, and the verdict.
TEST(ResultGate, ACallIsJudgedByWhatItNotedAndTheInputsItReads) {
    const std::string nan_fault =
        "energy(): a value it would hand back is nan though every input it reads is finite: a fault of kestrovan, "
        "which a report with the model helps mend!";
    const struct {
        std::vector<double> values;
        bool own_input;
        std::string reason;
        bool (*inputs)(const kv::Nexus&);
        std::string verdict;
    } cases[] = {
        {{2.0, -0.0}, false, "", reads_finite, ""},
        {{kInf}, false, "", reads_finite, kBeyond},
        {{-kInf}, false, "", nullptr, kBeyond},
        {{kNaN}, false, "", reads_finite, nan_fault},
        {{kNaN, kInf}, false, "", reads_finite, kBeyond},  // an infinite value among them
        {{kInf}, false, kReason, reads_finite, kReason},
        {{kNaN, -kInf}, false, kReason, nullptr, kReason},
        {{2.0}, false, kReason, reads_finite, ""},  // a reason with no value not finite
        // an input of the call that is not finite: IEEE arithmetic made the values
        {{kNaN}, true, "", nullptr, ""},
        {{kInf}, false, "", reads_nonfinite, ""},
        {{kInf}, true, kReason, reads_finite, ""},
        {{kNaN, kInf}, false, kReason, reads_nonfinite, ""},
    };
    const kv::Nexus nx = valued();
    for (const auto& c : cases) {
        kv::CallRecord record;
        if (c.inputs) kv::judge_inputs_by(c.inputs, nx);
        if (!c.reason.empty()) kv::note_beyond_range(c.reason);
        if (c.own_input) kv::note_nonfinite_input();
        for (const double v : c.values)
            if (!std::isfinite(v)) kv::note_result(v);
        EXPECT_EQ(verdict(record), c.verdict) << c.values.size() << " " << c.reason;
    }
}

// The predicate over the inputs is asked only where a value that is not finite was noted.
TEST(ResultGate, TheInputsAreJudgedOnlyOnTheErrorPath) {
    static int asked = 0;
    const auto count = [](const kv::Nexus&) {
        ++asked;
        return true;
    };
    const kv::Nexus nx = valued();
    {
        kv::CallRecord record;
        kv::judge_inputs_by(count, nx);
        EXPECT_EQ(verdict(record), "");
    }
    EXPECT_EQ(asked, 0);
    {
        kv::CallRecord record;
        kv::judge_inputs_by(count, nx);
        kv::note_result(kInf);
        EXPECT_EQ(verdict(record), kBeyond);
    }
    EXPECT_EQ(asked, 1);
}

// A call made while another runs on the same thread (Python code run by the outer one) notes in
// its own record, and the outer record is as it was when the inner one ends; without a record
// the notes are dropped.
TEST(ResultGate, NestedCallsKeepRecordsOfTheirOwn) {
    kv::note_result(kNaN);
    kv::note_beyond_range(kReason);
    {
        kv::CallRecord outer;
        EXPECT_EQ(verdict(outer), "");
        {
            kv::CallRecord inner;
            kv::note_result(kNaN);
            kv::note_nonfinite_input();
            EXPECT_EQ(verdict(inner), "");
        }
        EXPECT_EQ(verdict(outer), "");
        kv::note_result(kInf);
        {
            kv::CallRecord inner;
            kv::note_beyond_range("inner");
            kv::note_result(2.0);
            EXPECT_EQ(verdict(inner), "");
        }
        EXPECT_EQ(verdict(outer), kBeyond);
    }
    kv::CallRecord fresh;
    EXPECT_EQ(verdict(fresh), "");
}

// Each row breaks one input of the model: the requests that read it say so, the others do not.
// The fifth vertex belongs to no edge or cell; cell 1 reads vertex 3 and the edges (1, 3), (2, 3).
TEST(ResultGate, EachPlotRequestReadsItsOwnInputs) {
    const struct {
        std::function<void(kv::Nexus&)> brk;
        bool sys, curves, disp, flux;
    } cases[] = {
        {[](kv::Nexus&) {}, true, true, true, true},
        {[](kv::Nexus& nx) { nx.vertices[4].x = kNaN; }, true, true, true, true},
        {[](kv::Nexus& nx) { nx.consts = {kInf, 1.0, kNaN}; }, true, true, true, true},
        {[](kv::Nexus& nx) { nx.vertices[3].vals.data[0] = kNaN; }, true, false, false, true},
        {[](kv::Nexus& nx) { nx.edges.at({1, 3}).vals[1] = -kInf; }, true, false, false, true},
        {[](kv::Nexus& nx) { nx.edges.at({2, 3}).coords[3] = kInf; }, false, false, false, true},
        {[](kv::Nexus& nx) { nx.cells[1].int_vals.data[3] = kNaN; }, true, true, false, false},
        {[](kv::Nexus& nx) { nx.cells[0].coords[4] = kNaN; }, true, true, false, false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        kv::Nexus nx = valued();
        cases[i].brk(nx);
        EXPECT_EQ(kv::plot_sys_reads_finite(nx), cases[i].sys) << i;
        EXPECT_EQ(kv::plot_curves_reads_finite(nx), cases[i].curves) << i;
        EXPECT_EQ(kv::plot_disp_reads_finite(nx), cases[i].disp) << i;
        EXPECT_EQ(kv::plot_flux_reads_finite(nx), cases[i].flux) << i;
    }
}
