// Argument handling of Nexus.disp_err, Nexus.flux_err and Nexus.energy; the sums themselves
// live in errnorm.cpp and energy.cpp and never see a Python object. A value beyond the largest
// double comes back as inf with its reason, which the gate of results (api/gate.hpp) raises as
// the interpreter's OverflowError.
#include "api/pyreport.hpp"

#include "api/energy.hpp"
#include "api/errnorm.hpp"
#include "api/pyref.hpp"

namespace kv::py {

namespace {

// The reference as a field of `outputs` outputs; its node list is passed on unchecked.
FieldExpr reference(RefArg arg, std::uint64_t outputs) {
    return FieldExpr{std::move(std::get<0>(arg)), 1, outputs, std::move(std::get<1>(arg))};
}

}  // namespace

double report_disp_err(const Nexus& nx, RefArg disp, Set<std::uint64_t> cells) {
    return disp_err(nx, reference(std::move(disp), 1), std::move(cells.items));
}

double report_flux_err(const Nexus& nx, RefArg flux, Set<std::uint64_t> cells) {
    return flux_err(nx, reference(std::move(flux), 2), std::move(cells.items));
}

double report_energy(const Nexus& nx) { return energy(nx); }

}  // namespace kv::py
