// Run lists and edge keys of the cell record.
#include "elems/elem.hpp"

#include <algorithm>

namespace kv {

void Elem::add_run(std::int32_t start, std::int32_t count) {
    if (count == 0) return;
    if (!runs.empty()) {
        DofRun& last = runs.back();
        // A run with a negative start counts downward, so it ends at start − count: {10, 3} ends
        // at 13 and add_run(13, 2) grows it to {10, 5}, while {−1, 2} ends at −3. The sum is taken
        // in 64 bits so it cannot overflow.
        const std::int64_t end = last.start >= 0 ? std::int64_t(last.start) + last.count
                                                 : std::int64_t(last.start) - last.count;
        if (end == start) {
            last.count += count;
            return;
        }
    }
    runs.push_back(DofRun{start, count});
}

std::array<EdgeKey, 3> Elem::edge_keys() const {
    const auto v0 = std::int32_t(verts[0]), v1 = std::int32_t(verts[1]), v2 = std::int32_t(verts[2]);
    std::array<EdgeKey, 3> keys{EdgeKey{v0, v1}, EdgeKey{v0, v2}, EdgeKey{v1, v2}};
    // Only Tri2 and Tri3 keys are reordered to (lower, higher); Tri and Tri1 keep the order in
    // which they are listed.
    if (family() == ElemFamily::Tri2 || family() == ElemFamily::Tri3)
        for (auto& k : keys)
            if (k.second < k.first) std::swap(k.first, k.second);
    return keys;
}

std::int64_t Elem::run_len() const {
    std::int64_t n = 0;
    // A negative count adds nothing to the total.
    for (const DofRun& r : runs) n += std::max(r.count, 0);
    return n;
}

}  // namespace kv
