// The nine element-kernel variants of the family Tri3 (powers 2..10).
#include "elems/kernel_impl.hpp"

namespace kv::kernel_detail {

template <>
const std::array<VariantFn, 9>& family_variants<ElemFamily::Tri3>() {
    static constexpr auto table = make_family_variants<ElemFamily::Tri3>(std::make_index_sequence<9>{});
    return table;
}

}  // namespace kv::kernel_detail
