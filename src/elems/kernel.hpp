// The element kernel of the two-field system: one cell's element blocks, loads and static
// condensation, for all 36 variants (four families times powers 2..10). Called per cell by the
// assembly loop (api/assemble.cpp) and, for the interior rows only, by the cell recovery.
//
// Per cell, with |det| the area factor, w the rule weights, a/b scalar and ψ/φ curl basis items:
//   A-D entries (row = test function, column = trial function):
//     scalar × scalar   + c0·|det|·(Σ w·∂x a·∂x b + Σ w·∂y a·∂y b)
//     scalar × vector   − c0·|det|·((0 + Σ w·∂x a·φ1) + Σ w·∂y a·φ2)
//     vector × scalar   − c0·|det|·((0 + Σ w·ψ1·∂x b) + Σ w·ψ2·∂y b)
//     vector × vector   + |det|·(c1·((0 + Σ w·ψ1·φ1) + Σ w·ψ2·φ2) + c2·Σ w·curl ψ·curl φ)
//   loads: |det|·Σ w·a·f  and  |det|·((0 + Σ w·ψ1·m1) + Σ w·ψ2·m2)
// Every Σ is `point_dot` of the weighted row array (w·row rounded once per point) with the column
// array; nothing is mirrored. An id c >= 0 owns row/column c of A (ne × ne) and fe, an id c < 0
// index ~c of the interior blocks D (ni × ni) and fi; B is (external, interior), C (interior,
// external). Condensation with D = L·Lᵀ (no pivoting; a pivot that is not positive beyond
// rounding stops it, see condense):
//   C := D⁻¹·C,  fi := D⁻¹·fi,  A := A − B·C,  fe := fe − B·fi
// so A = A − B·D⁻¹·C and fe = fe − B·D⁻¹·fi over the external dofs.
//
// The sums for every ordered pair are computed from the cell's basis tabulated once per cell (the
// streams of basis.hpp, run once each), with the same per-entry rounding as regenerating the
// column streams for every row item.
//
// Every cell is integrated at unit size: the items are those of the cell's edges scaled by 2^−k
// (ElemMap::unit), so ∂ and ψ carry 2^k, curl 2^2k and |det| 2^−2k of the cell's own. The matrix
// entries do not change under that scaling once c2 takes 2^−2k (the curl term carries 2^4k·2^−2k),
// and the loads, with the fields at the cell's own points, come back by exact powers of two:
//   A-D entries as above with c2·2^−2k in place of c2;  loads 2^2k·(scalar)  and  2^k·(vector)
// Scaling by a power of two is exact, so wherever the cell's own products and the unit ones are
// normal numbers both give the same bits; at unit size no square of 1/det' and no product with a
// tiny or huge |det| leaves the range, so the system of a cell of any size that fits the double
// range is that of its unit cell with c2/L², L its size, and only the constants, the loads and
// the cell's shape can take its values out of the range (check_cell_system, check_cell_loads of
// cellcheck.hpp; loads that come back below the normal range: KernelScratch::loads_below).
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "elems/elem.hpp"
#include "lacc/dym.hpp"
#include "lacc/exmat.hpp"
#include "lacc/hashmap.hpp"

namespace kv {


// The four element blocks of one cell: A (ne × ne), B (ne × ni), C (ni × ne), D (ni × ni).
struct ElemMatrices {
    Dym a, b, c, d;
};

// The two load columns of one cell: fe (ne × 1) and fi (ni × 1).
struct ElemVectors {
    Dym fe, fi;
};

// Which test functions get their rows: all (assembly) or the interior ones only (recovery, which
// needs C, D and fi alone).
enum class ElemRows { all, interior };

// Per-chunk working storage of the kernel: the cell's basis tabulated at the rule points, the
// weighted row arrays and the point-sum tiles. Every array has its row length padded to a
// multiple of 4 with zeros. The lists grow to the largest variant met and are reused by every
// later cell, so a cell allocates nothing once they have grown.
struct KernelScratch {
    std::size_t n4 = 0;  // padded point count of the current cell
    std::vector<double> w;                   // weights
    std::vector<double> f, m1, m2;           // force and moment values
    std::vector<double> sval, sdx, sdy;      // scalar items, ns rows
    std::vector<double> vc1, vc2, vcurl;     // curl items, nc rows
    std::vector<std::int32_t> sid, vid;      // their local ids
    std::size_t ns = 0;                      // the current cell's scalar items: sid's first ns
    std::vector<std::uint32_t> rows;         // the items whose rows are formed
    std::vector<double> w0, w1, w2;          // weighted row arrays of one row block
    std::vector<double> t0, t1, t2;          // point sums of one row block
    std::size_t nm = 0;                      // moment outputs read by the current cell (0, 1, 2)
    Dym held, held_loads;                    // check_cell_solution at power 2: its free edge rows,
    std::vector<std::size_t> held_rows;      // their rows in A
    // The loads the current cell formed (fe and fi) against the double range: the largest of
    // their magnitudes at unit size, scalar rows and curl rows, which come back by 2^2k and 2^k
    // (the cell's own values need not fit a double), and whether one of them, not zero, came back
    // below the smallest normal double, where a value keeps fewer digits than a double holds
    // (check_load_floor of api/assemble.hpp).
    struct {
        double scalar = 0.0, curl = 0.0;
        int k = 0;
    } loads_top;
    bool loads_below = false;
    // With rows = interior: the exponent of each row of fi, which holds the loads at unit size
    // (the cell's own load of row i is fi_i·2^fi_exp[i]); its first ni entries are the cell's.
    std::vector<int> fi_exp;
};

// The element system of one cell into `mats` and `vecs` (no condensation): the cell's map at unit size,
// the lookups of its force and moment groups ("undefined group!" before any block is touched),
// the evaluation of both fields at the rule points (which writes their arenas), the sizing and
// zeroing of the blocks, and the integrals above. With rows = interior only C, D and fi are
// formed (A, B and fe are left empty) and only the interior items are test functions; C and D
// are bit for bit those of rows = all, and fi holds the loads at unit size, the cell's own load
// of row i being fi_i·2^scratch.fi_exp[i] (2k on scalar rows, k on curl rows): bit for bit the
// fi of rows = all wherever that is a normal number, and never formed at the cell's own size,
// where it may lie below or beyond the double range. So the recovery of a cell's interior values
//   fi := fi − C·ue,  D := L (Dym::cholesky_checked),  fi := D⁻¹·fi (Dym::cholesky_solve)
// solves exactly the rows that assembly condensed, with the exponents of fi folded into its
// scaling (elems/recover.hpp). (A power-2 cell has no interior rows; its recovery needs no call
// here.) The cell's output nodes are read checked (index error); a second power outside 2..10 is
// fatal "undefined element power!".
void elem_system(const Elem& cell, ElemRows rows, ElemMatrices& mats, ElemVectors& vecs,
                 const std::array<double, 3>& consts, GroupMap& force, GroupMap& moment,
                 KernelScratch& scratch);

// Static condensation in place (see the top of this file); nothing when D holds no values. The
// factorisation of D tests its pivots (Dym::cholesky_checked): at a pivot that is not positive
// beyond rounding it stops and returns it, leaving A and fe as integrated.
[[nodiscard]] std::optional<PivotFault> condense(ElemMatrices& mats, ElemVectors& vecs);

// The condensed system of one cell: A and fe hold it on return, unless a pivot of D failed
// (returned as by condense).
[[nodiscard]] inline std::optional<PivotFault> elem_assemble(const Elem& cell, ElemMatrices& mats,
                                                             ElemVectors& vecs,
                                                             const std::array<double, 3>& consts,
                                                             GroupMap& force, GroupMap& moment,
                                                             KernelScratch& scratch) {
    elem_system(cell, ElemRows::all, mats, vecs, consts, force, moment, scratch);
    return condense(mats, vecs);
}

// The power of two by which a cell's loads, up to `top` in magnitude, are divided before they are
// solved for (condensation, check_cell_solution's power-2 rows): 0 while they lie below 2^512,
// which keeps every ordinary cell's bits, else what brings the largest to 2^511. The solves are
// linear in the loads, but their partial sums (a forward substitution adds products of L with
// values of the size of the solution, A − B·D⁻¹ adds products of B with them) pass the largest
// double where loads near it and the values they give fit; scaled, the loads have the room of
// loads below 2^512, and the results come back by 2^shift, exact wherever they are normal. A
// higher bound is safe only as far as those partial sums keep below the largest double; a lower
// one only costs a scaling of the loads.
inline int condensation_shift(double top) { return top < 0x1p512 ? 0 : std::ilogb(top) - 511; }

// Sum over the points of a[k]·b[k]: four partial sums, point k fused into s[k mod 4] in
// increasing k, result ((s0 + s1) + s2) + s3. Zero padding past the last point changes nothing.
inline double point_dot(const double* a, const double* b, std::size_t n) {
    double s[4] = {0.0, 0.0, 0.0, 0.0};
    for (std::size_t k = 0; k < n; ++k) s[k & 3] = std::fma(a[k], b[k], s[k & 3]);
    return ((s[0] + s[1]) + s[2]) + s[3];
}

// out[i·ldo + j] = point_dot(a_i, b_j) for i < nr, j < nc, rows a_i = a + i·n4 and b_j = b + j·n4,
// n4 a multiple of 4. The 256-bit path (when the processor has it) holds the four partial sums
// of an entry in one register; both paths give the same bits.
void dot_table(const double* a, std::size_t nr, const double* b, std::size_t nc, std::size_t n4,
               double* out, std::size_t ldo);

namespace detail {
bool wide_dots();
void dot_table_on(bool wide, const double* a, std::size_t nr, const double* b, std::size_t nc,
                  std::size_t n4, double* out, std::size_t ldo);
}  // namespace detail

}  // namespace kv
