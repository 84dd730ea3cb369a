// The run-time curl modes of the plain family, used by its sample curl basis (plots and error
// norms).
#include "elems/tri.hpp"

#include <algorithm>
#include <utility>

namespace kv {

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
        return curl::dym_mode(curl::kPlainModes[held_class][0], std::move(it->val));
    }
    fetch = true;
    return curl::dym_mode(curl::kPlainModes[held_class][1], held_val);
}

}  // namespace kv
