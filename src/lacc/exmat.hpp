// Data fields of the model: an arena copy with its output nodes (force: one output, moment:
// two, reference fields of the error norms), the constant-zero default field, and the checked
// read of an output node's slot after an evaluation. Used by the model and the element kernels.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "lacc/arena.hpp"
#include "lacc/hashmap.hpp"

namespace kv {

struct FieldExpr {
    Arena arena;                       // the field's own copy; evaluation writes its slots
    std::uint64_t rows = 1;            // shape of the output-node matrix: always one row
    std::uint64_t cols = 0;            // k, the number of outputs
    std::vector<std::uint64_t> nodes;  // output node indices, output 0 first

    // k outputs that all evaluate to 0.0: arena [x, y, constant 0.0], nodes all 2.
    static FieldExpr zeros(std::uint64_t k);

    // The slot of output k after an evaluation (see output_slot).
    const Dym& output(std::uint64_t k) const { return output_slot(arena, nodes, k); }

    // The slot of node nodes[k]; both k and the node index are bounds-checked (fatal index
    // error), so a short node list or a node the arena lacks never reads outside a list.
    static const Dym& output_slot(const Arena& arena, std::span<const std::uint64_t> nodes, std::uint64_t k);
};

// Load fields by group id (the model's force and moment maps); group 0 is always present.
using GroupMap = HashMap<std::int32_t, FieldExpr>;

}  // namespace kv
