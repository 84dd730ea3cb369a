// The point sums of the element kernel, taken for a block of row arrays against a table of column
// arrays. Every entry is `point_dot`: lane l of its sum takes the points k = l mod 4 by fused
// multiply-adds in increasing k, and the lanes are added ((s0 + s1) + s2) + s3. On the 256-bit
// path the four lanes of one entry are the four elements of one register, so a register tile of
// 4 rows × 3 columns keeps twelve entries in flight with the same rounding as the scalar loop.
#include <immintrin.h>

#include <cstddef>

#include "elems/kernel.hpp"
#include "lacc/spr.hpp"

namespace kv {

namespace {

void table_portable(const double* a, std::size_t nr, const double* b, std::size_t nc,
                    std::size_t n4, double* out, std::size_t ldo) {
    for (std::size_t i = 0; i < nr; ++i)
        for (std::size_t j = 0; j < nc; ++j) out[i * ldo + j] = point_dot(a + i * n4, b + j * n4, n4);
}

// R rows × C columns of sums; rows at a + r·n4, columns at b + c·n4.
template <int R, int C>
__attribute__((target("avx2,fma"))) inline void tile_wide(const double* a, const double* b,
                                                          std::size_t n4, double* out,
                                                          std::size_t ldo) {
    __m256d acc[R][C];
    for (int r = 0; r < R; ++r)
        for (int c = 0; c < C; ++c) acc[r][c] = _mm256_setzero_pd();
    for (std::size_t k = 0; k < n4; k += 4) {
        __m256d bv[C];
        for (int c = 0; c < C; ++c) bv[c] = _mm256_loadu_pd(b + c * n4 + k);
        for (int r = 0; r < R; ++r) {
            const __m256d av = _mm256_loadu_pd(a + r * n4 + k);
            for (int c = 0; c < C; ++c) acc[r][c] = _mm256_fmadd_pd(av, bv[c], acc[r][c]);
        }
    }
    for (int r = 0; r < R; ++r)
        for (int c = 0; c < C; ++c) {
            alignas(32) double l[4];
            _mm256_store_pd(l, acc[r][c]);
            out[r * ldo + c] = ((l[0] + l[1]) + l[2]) + l[3];
        }
}

template <int R>
__attribute__((target("avx2,fma"))) void rows_wide(const double* a, const double* b,
                                                   std::size_t nc, std::size_t n4, double* out,
                                                   std::size_t ldo) {
    std::size_t j = 0;
    for (; j + 3 <= nc; j += 3) tile_wide<R, 3>(a, b + j * n4, n4, out + j, ldo);
    if (nc - j == 2) tile_wide<R, 2>(a, b + j * n4, n4, out + j, ldo);
    if (nc - j == 1) tile_wide<R, 1>(a, b + j * n4, n4, out + j, ldo);
}

__attribute__((target("avx2,fma"))) void table_wide(const double* a, std::size_t nr,
                                                    const double* b, std::size_t nc,
                                                    std::size_t n4, double* out, std::size_t ldo) {
    std::size_t i = 0;
    for (; i + 4 <= nr; i += 4) rows_wide<4>(a + i * n4, b, nc, n4, out + i * ldo, ldo);
    switch (nr - i) {
        case 3: rows_wide<3>(a + i * n4, b, nc, n4, out + i * ldo, ldo); break;
        case 2: rows_wide<2>(a + i * n4, b, nc, n4, out + i * ldo, ldo); break;
        case 1: rows_wide<1>(a + i * n4, b, nc, n4, out + i * ldo, ldo); break;
        default: break;
    }
}

}  // namespace

namespace detail {

bool wide_dots() { return wide_kernels(); }

void dot_table_on(bool wide, const double* a, std::size_t nr, const double* b, std::size_t nc,
                  std::size_t n4, double* out, std::size_t ldo) {
    if (wide) {
        table_wide(a, nr, b, nc, n4, out, ldo);
    } else {
        table_portable(a, nr, b, nc, n4, out, ldo);
    }
}

}  // namespace detail

void dot_table(const double* a, std::size_t nr, const double* b, std::size_t nc, std::size_t n4,
               double* out, std::size_t ldo) {
    static const bool wide = detail::wide_dots();
    detail::dot_table_on(wide, a, nr, b, nc, n4, out, ldo);
}

}  // namespace kv
