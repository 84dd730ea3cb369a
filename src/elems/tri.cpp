// The run-time curl modes of the plain family, used by its sample curl basis (plots and error
// norms).
#include "elems/tri.hpp"

#include <algorithm>
#include <utility>

namespace kv {

namespace {

// The mode of shape m from the values in v, whose storage becomes one of the components; a zero
// component is a fresh row of zeros.
DymCurlModeItem plain_mode(const curl::Shape& m, Dym v) {
    const std::size_t n = v.data.size();
    Dym other(1, n);
    double* vd = v.data.data();
    if (m.c1 != 0.0 && m.c2 != 0.0) {
        curl::scaled(m.c2, vd, other.data.data(), n);
        curl::scaled(m.c1, vd, vd, n);
        return DymCurlModeItem{m.kind, std::move(v), std::move(other)};
    }
    if (m.c1 != 0.0) {
        curl::scaled(m.c1, vd, vd, n);
        return DymCurlModeItem{m.kind, std::move(v), std::move(other)};
    }
    curl::scaled(m.c2, vd, vd, n);
    return DymCurlModeItem{m.kind, std::move(other), std::move(v)};
}

}  // namespace

DymTriCurlModes DymTriCurlModes::make(std::int32_t p, Points s, Points t) {
    if (s.size() != t.size()) fatal("wrong length!");
    return DymTriCurlModes{DymTriBernsteinIter::make(p - 1, s, t), Dym(1, s.size()), 0, true};
}

std::optional<DymCurlModeItem> DymTriCurlModes::next() {
    if (fetch) {
        auto it = leaf.next();
        if (!it) return std::nullopt;
        std::copy(it->val.data.begin(), it->val.data.end(), held_val.data.begin());
        held_class = it->basis_class;
        fetch = false;
        return plain_mode(curl::kPlainModes[held_class][0], std::move(it->val));
    }
    fetch = true;
    return plain_mode(curl::kPlainModes[held_class][1], held_val);
}

}  // namespace kv
