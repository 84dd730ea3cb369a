// The nine element-kernel variants of the family Tri (powers 2..10).
#include "elems/kernel_impl.hpp"

namespace kv::kernel_detail {

template <>
const std::array<VariantFn, 9>& family_variants<ElemFamily::Tri>() {
    static constexpr auto table = make_family_variants<ElemFamily::Tri>(std::make_index_sequence<9>{});
    return table;
}

}  // namespace kv::kernel_detail
