// The element kernel: one template over (family, power) for the 36 cell variants, picked by the
// cell's tag from a table built from the template, and the static condensation.
#include "elems/kernel.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "elems/basis.hpp"
#include "elems/quad.hpp"
#include "elems/tri.hpp"
#include "lacc/check.hpp"
#include "lacc/isa.hpp"

namespace kv {

namespace {

// Row items whose weighted arrays are formed together: one pass over the column tables serves
// all of them.
constexpr std::size_t kRowBlock = 8;

constexpr std::size_t pad4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// Grows a list to at least n values; it never shrinks, so its storage serves later cells.
template <class T>
T* room(std::vector<T>& v, std::size_t n) {
    if (v.size() < n) v.resize(n);
    return v.data();
}

// Copies n values into a row of n4, zeros after them.
void put_row(double* dst, const double* src, std::size_t n, std::size_t n4) {
    std::copy(src, src + n, dst);
    std::fill(dst + n, dst + n4, 0.0);
}

// dst[k] = w[k]·src[k], one rounding per point (the pad stays 0).
void weigh(double* dst, const double* w, const double* src, std::size_t n4) {
    for (std::size_t k = 0; k < n4; ++k) dst[k] = w[k] * src[k];
}

// Block shape (rows × cols) with every value 0.0; the list keeps its storage.
void zeroed(Dym& m, std::size_t rows, std::size_t cols) {
    m.resize(rows, cols);
    std::fill(m.data.begin(), m.data.end(), 0.0);
}

// The first n values of output k of an evaluated field: the node list entry and the node are
// checked (index error), and the node's slot must hold a full row.
const double* output_values(const FieldExpr& f, std::uint64_t k, std::size_t n) {
    const Dym& slot = FieldExpr::output_slot(f.arena, f.nodes, k);
    const std::size_t len = std::max<std::size_t>(slot.cols, n);
    if (slot.data.size() < len)
        fatal("range end index " + std::to_string(len) + " out of range for slice of length " +
              std::to_string(slot.data.size()));
    return slot.data.data();
}

FieldExpr& group_field(GroupMap& map, std::int32_t group) {
    auto it = map.find(group);
    if (it == map.end()) fatal("undefined group!");
    return it->second;
}

// The rows of one test function in the blocks: its external-column row (A or C) and its
// interior-column row (B or D).
struct RowTarget {
    double* ext;
    double* in;
};

RowTarget row_target(ElemMatrices& m, std::int32_t id) {
    if (id >= 0) {
        const auto r = static_cast<std::size_t>(id);
        return {m.a.data.data() + r * m.a.cols, m.b.data.data() + r * m.b.cols};
    }
    const auto r = static_cast<std::size_t>(~id);
    return {m.c.data.data() + r * m.c.cols, m.d.data.data() + r * m.d.cols};
}

double& entry(const RowTarget& t, std::int32_t col) {
    return col >= 0 ? t.ext[col] : t.in[~col];
}

double& load_entry(ElemVectors& v, std::int32_t id) {
    return id >= 0 ? v.fe.data[static_cast<std::size_t>(id) * v.fe.cols]
                   : v.fi.data[static_cast<std::size_t>(~id) * v.fi.cols];
}

// What the integration reads of one cell, all tabulated in the scratch.
struct CellSums {
    std::size_t ns;     // scalar items
    std::size_t nc;     // curl items
    std::size_t nm;     // moment outputs that enter the vector load (0, 1 or 2)
    double abs_det;
};

// The integrals of one cell from its tabulated basis (see kernel.hpp for the formulas). Each
// entry receives its one contribution as `entry + v` or `entry − v` on the zeroed block.
void integrate(KernelScratch& sc, const CellSums& cs, ElemRows rows, ElemMatrices& mats,
               ElemVectors& vecs, const std::array<double, 3>& c) {
    const std::size_t n4 = sc.n4, ns = cs.ns, nc = cs.nc;
    const double ad = cs.abs_det;
    const double c0ad = c[0] * ad;
    const double c1 = c[1], c2 = c[2];
    const std::size_t wide = std::max(ns, nc);
    double* w0 = room(sc.w0, kRowBlock * n4);
    double* w1 = room(sc.w1, kRowBlock * n4);
    double* w2 = room(sc.w2, kRowBlock * n4);
    double* t0 = room(sc.t0, kRowBlock * wide);
    double* t1 = room(sc.t1, kRowBlock * wide);
    double* t2 = room(sc.t2, kRowBlock * wide);
    const double* w = sc.w.data();
    std::uint32_t* sel = room(sc.rows, wide);

    auto select = [&](const std::vector<std::int32_t>& ids, std::size_t n) {
        std::size_t k = 0;
        for (std::size_t i = 0; i < n; ++i)
            if (rows == ElemRows::all || ids[i] < 0) sel[k++] = static_cast<std::uint32_t>(i);
        return k;
    };

    // Scalar pass: load, scalar × scalar, scalar × vector of every scalar test function.
    const std::size_t nsr = select(sc.sid, ns);
    for (std::size_t b = 0; b < nsr; b += kRowBlock) {
        const std::size_t nb = std::min(kRowBlock, nsr - b);
        for (std::size_t r = 0; r < nb; ++r) {
            const std::size_t i = sel[b + r];
            weigh(w0 + r * n4, w, sc.sval.data() + i * n4, n4);
            weigh(w1 + r * n4, w, sc.sdx.data() + i * n4, n4);
            weigh(w2 + r * n4, w, sc.sdy.data() + i * n4, n4);
        }
        dot_table(w0, nb, sc.f.data(), 1, n4, t2, 1);
        for (std::size_t r = 0; r < nb; ++r) {
            double& e = load_entry(vecs, sc.sid[sel[b + r]]);
            e = e + t2[r] * ad;
        }
        dot_table(w1, nb, sc.sdx.data(), ns, n4, t0, ns);
        dot_table(w2, nb, sc.sdy.data(), ns, n4, t1, ns);
        for (std::size_t r = 0; r < nb; ++r) {
            const RowTarget row = row_target(mats, sc.sid[sel[b + r]]);
            const double* x = t0 + r * ns;
            const double* y = t1 + r * ns;
            for (std::size_t j = 0; j < ns; ++j) {
                double& e = entry(row, sc.sid[j]);
                e = e + c0ad * (x[j] + y[j]);
            }
        }
        dot_table(w1, nb, sc.vc1.data(), nc, n4, t0, nc);
        dot_table(w2, nb, sc.vc2.data(), nc, n4, t1, nc);
        for (std::size_t r = 0; r < nb; ++r) {
            const RowTarget row = row_target(mats, sc.sid[sel[b + r]]);
            const double* x = t0 + r * nc;
            const double* y = t1 + r * nc;
            for (std::size_t j = 0; j < nc; ++j) {
                double& e = entry(row, sc.vid[j]);
                e = e - ((0.0 + x[j]) + y[j]) * c0ad;
            }
        }
    }

    // Curl pass: load, vector × scalar, vector × vector of every curl test function.
    const std::size_t ncr = select(sc.vid, nc);
    for (std::size_t b = 0; b < ncr; b += kRowBlock) {
        const std::size_t nb = std::min(kRowBlock, ncr - b);
        for (std::size_t r = 0; r < nb; ++r) {
            const std::size_t i = sel[b + r];
            weigh(w0 + r * n4, w, sc.vc1.data() + i * n4, n4);
            weigh(w1 + r * n4, w, sc.vc2.data() + i * n4, n4);
            weigh(w2 + r * n4, w, sc.vcurl.data() + i * n4, n4);
        }
        // The first component pairs with the first moment output, the second with the second.
        if (cs.nm >= 1) dot_table(w0, nb, sc.m1.data(), 1, n4, t0, 1);
        if (cs.nm >= 2) dot_table(w1, nb, sc.m2.data(), 1, n4, t1, 1);
        for (std::size_t r = 0; r < nb; ++r) {
            double s = 0.0;
            if (cs.nm >= 1) s = s + t0[r];
            if (cs.nm >= 2) s = s + t1[r];
            double& e = load_entry(vecs, sc.vid[sel[b + r]]);
            e = e + s * ad;
        }
        dot_table(w0, nb, sc.sdx.data(), ns, n4, t0, ns);
        dot_table(w1, nb, sc.sdy.data(), ns, n4, t1, ns);
        for (std::size_t r = 0; r < nb; ++r) {
            const RowTarget row = row_target(mats, sc.vid[sel[b + r]]);
            const double* x = t0 + r * ns;
            const double* y = t1 + r * ns;
            for (std::size_t j = 0; j < ns; ++j) {
                double& e = entry(row, sc.sid[j]);
                e = e - ((0.0 + x[j]) + y[j]) * c0ad;
            }
        }
        dot_table(w0, nb, sc.vc1.data(), nc, n4, t0, nc);
        dot_table(w1, nb, sc.vc2.data(), nc, n4, t1, nc);
        dot_table(w2, nb, sc.vcurl.data(), nc, n4, t2, nc);
        for (std::size_t r = 0; r < nb; ++r) {
            const RowTarget row = row_target(mats, sc.vid[sel[b + r]]);
            const double* x = t0 + r * nc;
            const double* y = t1 + r * nc;
            const double* z = t2 + r * nc;
            for (std::size_t j = 0; j < nc; ++j) {
                double& e = entry(row, sc.vid[j]);
                e = e + ((c1 * ((0.0 + x[j]) + y[j])) + (c2 * z[j])) * ad;
            }
        }
    }
}

// An id outside the blocks would write outside them; the streams never give one for powers in
// range, and this keeps it that way.
void check_id(std::int32_t id, std::int32_t ne, std::int32_t ni) {
    if (id >= ne) index_error(static_cast<std::size_t>(ne), static_cast<std::size_t>(id));
    if (id < 0 && ~id >= ni) index_error(static_cast<std::size_t>(ni), static_cast<std::size_t>(~id));
}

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

    // Set-up: the map, the two lookups (before any block is touched), both fields at the points.
    const ElemMap em = ElemMap::of(cell.coords);
    FieldExpr& ff = group_field(force, cell.force_group);
    FieldExpr& mf = group_field(moment, cell.moment_group);
    eval_group_fields<N>(cell.coords, ff.arena, mf.arena);
    sc.n4 = n4;
    put_row(room(sc.f, n4), output_values(ff, 0, N), N, n4);
    const std::size_t nm = std::min<std::size_t>(mf.nodes.size(), 2);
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
    integrate(sc, CellSums{ks, kc, nm, em.abs_det}, rows, mats, vecs, consts);
}

using VariantFn = void (*)(const Elem&, ElemRows, ElemMatrices&, ElemVectors&,
                           const std::array<double, 3>&, GroupMap&, GroupMap&, KernelScratch&);

// Entry 9·family + (p − 2): the variant of that tag.
template <std::size_t... I>
constexpr std::array<VariantFn, sizeof...(I)> variant_table(std::index_sequence<I...>) {
    return {&system_variant<static_cast<ElemFamily>(I / 9), static_cast<int>(I % 9) + 2>...};
}

constexpr auto kVariants = variant_table(std::make_index_sequence<36>{});

}  // namespace

void elem_system(const Elem& cell, ElemRows rows, ElemMatrices& mats, ElemVectors& vecs,
                 const std::array<double, 3>& consts, GroupMap& force, GroupMap& moment,
                 KernelScratch& scratch) {
    if (cell.tag >= kVariants.size()) fatal("undefined element power!");
    kVariants[cell.tag](cell, rows, mats, vecs, consts, force, moment, scratch);
}

void condense(ElemMatrices& mats, ElemVectors& vecs) {
    if (mats.d.data.empty()) return;
    mats.d.cholesky();
    mats.d.cholesky_solve_cols(mats.c);
    mats.d.cholesky_solve(vecs.fi);
    mats.a.sub_mul(mats.b, mats.c);
    vecs.fe.sub_mul(mats.b, vecs.fi);
}

}  // namespace kv
