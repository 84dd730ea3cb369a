// The gate of stored values: every value the model keeps for its reports (Ver::vals, Edge::vals,
// Elem::ext_vals and Elem::int_vals) and every prescribed value (Nexus::bvals) passes
// check_stored before it is written. Called by Nexus::set_vals and Nexus::embed_bcond
// (api/nexus.cpp), the cell recovery (recover.cpp) and the boundary edge projection (edge.cpp).
//
// From finite input a stored value is finite or the call raises: the plots, the error norms and
// the energy read these values, and a value that is not finite would reach the caller as inf or
// NaN. Each writer computes its values in full, passes them here and only then writes them, so a
// refusal leaves the record as it was; the writer names the record and the cause in the user's
// terms (a prescribed value not finite as given, values whose true size lies beyond the double
// range), built only on the error path.
#pragma once

#include <cmath>
#include <cstddef>
#include <span>
#include <string>

#include "lacc/check.hpp"

namespace kv {

// Returns when every value is finite; otherwise raises the fatal error whose message
// `refusal(i)` builds for the first value i that is not.
template <class Refusal>
void check_stored(std::span<const double> vals, Refusal&& refusal) {
    for (std::size_t i = 0; i < vals.size(); ++i)
        if (!std::isfinite(vals[i])) [[unlikely]]
            fatal(refusal(i));
}

}  // namespace kv
