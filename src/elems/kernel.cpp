// The element kernel: the shared helpers of the per-variant template (kernel_impl.hpp), the
// dispatch of a cell to its variant by tag, and the static condensation. The checks of a cell's
// system against the double range and the refusals live in cellcheck.cpp.
#include "elems/kernel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "elems/kernel_impl.hpp"
#include "lacc/check.hpp"
#include "lacc/range.hpp"

namespace kv {

namespace kernel_detail {

namespace {

// Row items whose weighted arrays are formed together: one pass over the column tables serves
// all of them.
constexpr std::size_t kRowBlock = 8;

// dst[k] = w[k]·src[k], one rounding per point (the pad stays 0).
void weigh(double* dst, const double* w, const double* src, std::size_t n4) {
    for (std::size_t k = 0; k < n4; ++k) dst[k] = w[k] * src[k];
}

}  // namespace

void zeroed(Dym& m, std::size_t rows, std::size_t cols) {
    m.resize(rows, cols);
    std::fill(m.data.begin(), m.data.end(), 0.0);
}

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

namespace {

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

}  // namespace

// Each entry receives its one contribution as `entry + v` or `entry − v` on the zeroed block.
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
    // The loads at unit size come back by 2^2k (scalar rows) and 2^k (curl rows): the largest
    // unit magnitude of each kind, and whether a load, not zero, came back below the normal range.
    // The interior rows of the recovery keep them at unit size with their exponents instead.
    constexpr double kNormal = std::numeric_limits<double>::min();
    double top_s = 0.0, top_c = 0.0;
    bool below = false;
    int* fi_exp = rows == ElemRows::interior ? room(sc.fi_exp, vecs.fi.rows) : nullptr;
    auto add_load = [&](std::int32_t id, double v, int exp) {
        const double f = times_pow2(v, exp);
        double& e = load_entry(vecs, id);
        if (fi_exp) {
            e = e + v;
            fi_exp[~id] = exp;
        } else {
            e = e + f;
        }
        below = below || (v != 0.0 && std::fabs(f) < kNormal);
    };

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
            const double v = t2[r] * ad;
            add_load(sc.sid[sel[b + r]], v, 2 * cs.k);
            top_s = std::max(top_s, std::fabs(v));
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
            const double v = s * ad;
            add_load(sc.vid[sel[b + r]], v, cs.k);
            top_c = std::max(top_c, std::fabs(v));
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
    sc.loads_top = {top_s, top_c, cs.k};
    sc.loads_below = below;
}

void check_id(std::int32_t id, std::int32_t ne, std::int32_t ni) {
    if (id >= ne) index_error(static_cast<std::size_t>(ne), static_cast<std::size_t>(id));
    if (id < 0 && ~id >= ni) index_error(static_cast<std::size_t>(ni), static_cast<std::size_t>(~id));
}

}  // namespace kernel_detail

void elem_system(const Elem& cell, ElemRows rows, ElemMatrices& mats, ElemVectors& vecs,
                 const std::array<double, 3>& consts, GroupMap& force, GroupMap& moment,
                 KernelScratch& scratch) {
    using namespace kernel_detail;
    if (cell.tag >= 36) fatal("undefined element power!");
    const std::size_t p = cell.tag % 9;
    const VariantFn fn = [&] {
        switch (cell.family()) {
            case ElemFamily::Tri: return family_variants<ElemFamily::Tri>()[p];
            case ElemFamily::Tri1: return family_variants<ElemFamily::Tri1>()[p];
            case ElemFamily::Tri2: return family_variants<ElemFamily::Tri2>()[p];
            case ElemFamily::Tri3: return family_variants<ElemFamily::Tri3>()[p];
        }
        fatal("undefined element power!");
    }();
    fn(cell, rows, mats, vecs, consts, force, moment, scratch);
}

std::optional<PivotFault> condense(ElemMatrices& mats, ElemVectors& vecs) {
    if (mats.d.data.empty()) return std::nullopt;
    if (auto fault = mats.d.cholesky_checked()) return fault;
    mats.d.cholesky_solve_cols(mats.c);
    mats.d.cholesky_solve(vecs.fi);
    mats.a.sub_mul(mats.b, mats.c);
    vecs.fe.sub_mul(mats.b, vecs.fi);
    return std::nullopt;
}

}  // namespace kv
