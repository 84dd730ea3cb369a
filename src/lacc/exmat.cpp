// The default data field and the checked reads of a field's output nodes.
#include "lacc/exmat.hpp"

#include "lacc/check.hpp"

namespace kv {

FieldExpr FieldExpr::zeros(std::uint64_t k) {
    FieldExpr f;
    f.arena.new_var();  // x
    f.arena.new_var();  // y
    const std::uint64_t zero = f.arena.new_cst(0.0);
    f.rows = 1;
    f.cols = k;
    f.nodes.assign(k, zero);
    return f;
}

const Dym& FieldExpr::output_slot(const Arena& arena, std::span<const std::uint64_t> nodes, std::uint64_t k) {
    const std::uint64_t j = nodes[checked(nodes.size(), k)];
    return arena.values[checked(arena.values.size(), j)];
}

}  // namespace kv
