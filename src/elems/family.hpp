// The element families of a cell: the plain family and the three transition families whose
// edge v0–v1 carries a second power. Chosen once by the model constructor; the family value and
// the power form the cell's variant tag (9 · family + power − 2).
#pragma once

#include <cstdint>

namespace kv {

// Family of a cell ((v0, v1, v2), (pa, pb)), in the order of choice:
//   Tri  pa == pb;  Tri1 v0 < v1 < v2;  Tri2 otherwise when v0 < v2;  Tri3 every other cell.
enum class ElemFamily : std::uint32_t { Tri = 0, Tri1 = 1, Tri2 = 2, Tri3 = 3 };

// True for the families whose edge v0–v1 has a power of its own.
constexpr bool is_transition(ElemFamily f) { return f != ElemFamily::Tri; }

}  // namespace kv
