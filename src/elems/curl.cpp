// The run-time curl mode generators of the three transition families, instantiated once here
// for the sample bases of the plots and error norms, and the run-time mode shared by all families.
#include "elems/curl.hpp"

#include <utility>

namespace kv {

DymCurlModeItem curl::dym_mode(const Shape& m, Dym v) {
    const std::size_t n = v.data.size();
    Dym other(1, n);  // zeros
    double* vd = v.data.data();
    if (m.c1 != 0.0 && m.c2 != 0.0) {
        scaled(m.c2, vd, other.data.data(), n);
        scaled(m.c1, vd, vd, n);
        return DymCurlModeItem{m.kind, std::move(v), std::move(other)};
    }
    if (m.c1 != 0.0) {
        scaled(m.c1, vd, vd, n);
        return DymCurlModeItem{m.kind, std::move(v), std::move(other)};
    }
    scaled(m.c2, vd, vd, n);
    return DymCurlModeItem{m.kind, std::move(other), std::move(v)};
}

template struct DymCurlModes<ElemFamily::Tri1>;
template struct DymCurlModes<ElemFamily::Tri2>;
template struct DymCurlModes<ElemFamily::Tri3>;

}  // namespace kv
