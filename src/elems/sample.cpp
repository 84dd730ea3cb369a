// Sample points and the run-time scalar and curl bases of the four families, instantiated here for
// the plots and the error norms.
#include "elems/sample.hpp"

#include <utility>

#include "lacc/check.hpp"

namespace kv {

SamplePoints map_sample_points(const std::array<double, 6>& coords, std::span<const double> s,
                               std::span<const double> t) {
    const std::size_t n = s.size();
    if (n > 0 && t.size() < n) index_error(t.size(), t.size());
    SamplePoints out{Dym(1, n), Dym(1, n)};
    Dym w(1, n);
    for (int v = 0; v < 3; ++v) {
        // a = 1 − s, b = 1 − t: v0 a·b, v1 a·(1 − b), v2 1 − a, as 1 − (1 − t) and 1 − (1 − s).
        for (std::size_t i = 0; i < n; ++i) {
            const double a = 1.0 - s[i];
            const double b = 1.0 - t[i];
            w.data[i] = v == 0 ? a * b : (v == 1 ? a * (1.0 - b) : 1.0 - a);
        }
        fused_pass(out.x.data.data(), w.data.data(), coords[2 * v], n);
        fused_pass(out.y.data.data(), w.data.data(), coords[2 * v + 1], n);
    }
    return out;
}

template <ElemFamily F>
SampleBasis<F> SampleBasis<F>::make(std::int32_t p, std::int32_t m, Points s, Points t) {
    if (s.size() != t.size()) fatal("wrong length!");
    if constexpr (F == ElemFamily::Tri) {
        return SampleBasis{Leaf::make(p, s, t), IdCounters::scalar(F, p, m)};
    } else {
        // Column 0 runs at degree m; the first-run flag then restarts column 1 at p − 1.
        return SampleBasis{Leaf::make(p, m, s, t), IdCounters::scalar(F, p, m)};
    }
}

template <ElemFamily F>
std::optional<SampleItem> SampleBasis<F>::next() {
    auto it = leaf.next();
    if (!it) return std::nullopt;
    return SampleItem{ids.template take_scalar<F>(it->basis_class), std::move(it->val)};
}

template <ElemFamily F>
SampleCurlBasis<F> SampleCurlBasis<F>::make(std::int32_t p, std::int32_t m, Points s, Points t,
                                            const ElemMap& em) {
    if constexpr (F == ElemFamily::Tri) {
        return SampleCurlBasis{Modes::make(p, s, t), &em.block, IdCounters::vector(F, p, m)};
    } else {
        return SampleCurlBasis{Modes::make(p, m, s, t), &em.block, IdCounters::vector(F, p, m)};
    }
}

template <ElemFamily F>
std::optional<SampleCurlItem> SampleCurlBasis<F>::next() {
    auto mode = modes.next();
    if (!mode) return std::nullopt;
    Dym::transform_pair(mode->comp1, mode->comp2, *map);
    return SampleCurlItem{ids.template take<F>(mode->kind), std::move(mode->comp1), std::move(mode->comp2)};
}

template struct SampleBasis<ElemFamily::Tri>;
template struct SampleBasis<ElemFamily::Tri1>;
template struct SampleBasis<ElemFamily::Tri2>;
template struct SampleBasis<ElemFamily::Tri3>;
template struct SampleCurlBasis<ElemFamily::Tri>;
template struct SampleCurlBasis<ElemFamily::Tri1>;
template struct SampleCurlBasis<ElemFamily::Tri2>;
template struct SampleCurlBasis<ElemFamily::Tri3>;

}  // namespace kv
