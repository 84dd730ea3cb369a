// Runs of degree-of-freedom ids, shared by the model's numbering, the cells' run lists and the
// sparse pattern.
//
// Dof ids: free dofs count upward from 0 and index the global system; constrained dofs count
// downward from -1, the prescribed value of dof d < 0 sitting at bvals[-d].
#pragma once

#include <cstdint>
#include <span>

namespace kv {

// A run of ids: start, start + 1, ... when start >= 0 (free dofs), start, start - 1, ... when
// start < 0 (prescribed dofs); count <= 0 holds no id (count 0: "not numbered").
struct DofRun {
    std::int32_t start = 0;
    std::int32_t count = 0;

    bool numbered() const { return count > 0; }
    bool constrained() const { return start < 0 && count > 0; }
    // Index of the i-th id in the value list it addresses: the free id itself, or -id into bvals.
    std::uint32_t slot(std::int32_t i) const {
        return start >= 0 ? std::uint32_t(start) + std::uint32_t(i)
                          : std::uint32_t(0) - std::uint32_t(start) + std::uint32_t(i);
    }
    bool operator==(const DofRun&) const = default;
};

// Id i of a run, in wrapping 32-bit arithmetic (a run that wraps yields ids of the other sign).
inline std::int32_t run_id(DofRun r, std::int32_t i) {
    const auto s = static_cast<std::uint32_t>(r.start);
    const auto u = static_cast<std::uint32_t>(i);
    return static_cast<std::int32_t>(r.start >= 0 ? s + u : s - u);
}

// Calls f(id) for every id of the runs, run by run, in walk order.
template <class F>
void for_each_id(std::span<const DofRun> runs, F&& f) {
    for (const DofRun& r : runs) {
        for (std::int32_t i = 0; i < r.count; ++i) f(run_id(r, i));
    }
}

}  // namespace kv
