// Internals of the element kernel shared by its translation units: the per-variant template
// (instantiated per family in kernel_tri*.cpp, so the 36 variants compile in parallel) and the
// helpers it calls, defined in kernel.cpp.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "elems/basis.hpp"
#include "elems/kernel.hpp"
#include "elems/quad.hpp"
#include "elems/tri.hpp"
#include "lacc/check.hpp"
#include "lacc/isa.hpp"

namespace kv::kernel_detail {

constexpr std::size_t pad4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// Grows a list to at least n values; it never shrinks, so its storage serves later cells.
template <class T>
T* room(std::vector<T>& v, std::size_t n) {
    if (v.size() < n) v.resize(n);
    return v.data();
}

// Copies n values into a row of n4, zeros after them.
inline void put_row(double* dst, const double* src, std::size_t n, std::size_t n4) {
    std::copy(src, src + n, dst);
    std::fill(dst + n, dst + n4, 0.0);
}

// Block shape (rows × cols) with every value 0.0; the list keeps its storage.
void zeroed(Dym& m, std::size_t rows, std::size_t cols);

// The first n values of output k of an evaluated field: the node list entry and the node are
// checked (index error), and the node's slot must hold a full row.
const double* output_values(const FieldExpr& f, std::uint64_t k, std::size_t n);

// The field of a group, or "undefined group!".
FieldExpr& group_field(GroupMap& map, std::int32_t group);

// What the integration reads of one cell, all tabulated in the scratch; the items are those of
// the cell at unit size (ElemMap::unit, 2^−k times the cell).
struct CellSums {
    std::size_t ns;     // scalar items
    std::size_t nc;     // curl items
    std::size_t nm;     // moment outputs that enter the vector load (0, 1 or 2)
    double abs_det;     // |det'| at unit size
    int k;              // the loads are scaled back by 2^2k (scalar rows) and 2^k (curl rows)
};

// The integrals of one cell from its tabulated basis (see kernel.hpp for the formulas).
void integrate(KernelScratch& sc, const CellSums& cs, ElemRows rows, ElemMatrices& mats,
               ElemVectors& vecs, const std::array<double, 3>& c);

// An id outside the blocks would write outside them; the streams never give one for powers in
// range, and this keeps it that way.
void check_id(std::int32_t id, std::int32_t ne, std::int32_t ni);

using VariantFn = void (*)(const Elem&, ElemRows, ElemMatrices&, ElemVectors&,
                           const std::array<double, 3>&, GroupMap&, GroupMap&, KernelScratch&);

template <ElemFamily F, int P>
void system_variant(const Elem& cell, ElemRows rows, ElemMatrices& mats, ElemVectors& vecs,
                    const std::array<double, 3>& consts, GroupMap& force, GroupMap& moment,
                    KernelScratch& sc) {
    constexpr int N = static_cast<int>(quad_points(P));
    constexpr std::size_t n4 = pad4(N);
    // The second power is the power of edge A: 2..10 like every power of the model.
    const std::int64_t q = F == ElemFamily::Tri ? P : std::int64_t{cell.q};
    if (q < 2 || q > 10) fatal("undefined element power!");
    const auto m = static_cast<std::int32_t>(q);

    // Set-up: the map at unit size, the two lookups (before any block is touched), both fields
    // at the cell's own rule points.
    const ElemMap em = ElemMap::unit(cell.coords);
    FieldExpr& ff = group_field(force, cell.force_group);
    FieldExpr& mf = group_field(moment, cell.moment_group);
    eval_group_fields<N>(cell.coords, ff.arena, mf.arena);
    sc.n4 = n4;
    put_row(room(sc.f, n4), output_values(ff, 0, N), N, n4);
    const std::size_t nm = std::min<std::size_t>(mf.nodes.size(), 2);
    sc.nm = nm;
    if (nm >= 1) put_row(room(sc.m1, n4), output_values(mf, 0, N), N, n4);
    if (nm >= 2) put_row(room(sc.m2, n4), output_values(mf, 1, N), N, n4);
    put_row(room(sc.w, n4), quad_rule<static_cast<std::size_t>(N)>().w.data(), N, n4);

    // The blocks, in the order A, B, C, D, fe, fi.
    const LocalDofs dofs = local_dofs(P, m);
    const auto ne = static_cast<std::size_t>(dofs.ne);
    const auto ni = static_cast<std::size_t>(dofs.ni);
    const std::size_t ner = rows == ElemRows::all ? ne : 0;
    zeroed(mats.a, ner, ner);
    zeroed(mats.b, ner, rows == ElemRows::all ? ni : 0);
    zeroed(mats.c, ni, ne);
    zeroed(mats.d, ni, ni);
    zeroed(vecs.fe, ner, 1);
    zeroed(vecs.fi, ni, 1);

    // The basis, each stream run once: scalar items, then curl items.
    const auto ns = static_cast<std::size_t>(m + 1 + P * (P + 1) / 2);
    const auto nc = static_cast<std::size_t>(m + P * P);
    room(sc.sval, ns * n4);
    room(sc.sdx, ns * n4);
    room(sc.sdy, ns * n4);
    room(sc.sid, ns);
    room(sc.vc1, nc * n4);
    room(sc.vc2, nc * n4);
    room(sc.vcurl, nc * n4);
    room(sc.vid, nc);
    // Both streams run once each, compiled for AVX2/FMA where the processor has them.
    std::size_t ks = 0, kc = 0;
    with_fast_isa([&] {
        {
            auto stream = ScalarBasisIter<N, F>::make(P, m, em);
            BasisItem<N> it;
            for (; ks < ns && stream.next(it); ++ks) {
                check_id(it.id, dofs.ne, dofs.ni);
                put_row(sc.sval.data() + ks * n4, it.values.data(), N, n4);
                put_row(sc.sdx.data() + ks * n4, it.dx.data(), N, n4);
                put_row(sc.sdy.data() + ks * n4, it.dy.data(), N, n4);
                sc.sid[ks] = it.id;
            }
        }
        {
            auto stream = CurlBasisIter<N, F>::make(P, m, em);
            CurlBasisItem<N> it;
            for (; kc < nc && stream.next(it); ++kc) {
                check_id(it.id, dofs.ne, dofs.ni);
                put_row(sc.vc1.data() + kc * n4, it.comp1.data(), N, n4);
                put_row(sc.vc2.data() + kc * n4, it.comp2.data(), N, n4);
                put_row(sc.vcurl.data() + kc * n4, it.curl.data(), N, n4);
                sc.vid[kc] = it.id;
            }
        }
    });
    // At unit size the curl sums carry 2^4k and |det'| 2^−2k of the cell's: c2 takes 2^−2k, and
    // every other entry is the cell's own (kernel.hpp).
    const std::array<double, 3> unit_consts{consts[0], consts[1], times_pow2(consts[2], -2 * em.k)};
    sc.ns = ks;
    integrate(sc, CellSums{ks, kc, nm, em.abs_det, em.k}, rows, mats, vecs, unit_consts);
}

// The nine variants of family F, entry p - 2 for power p (one translation unit per family).
template <ElemFamily F>
const std::array<VariantFn, 9>& family_variants();

// Defines family_variants<F> from the template; used once in each kernel_tri*.cpp.
template <ElemFamily F, std::size_t... I>
constexpr std::array<VariantFn, 9> make_family_variants(std::index_sequence<I...>) {
    return {&system_variant<F, static_cast<int>(I) + 2>...};
}

}  // namespace kv::kernel_detail
