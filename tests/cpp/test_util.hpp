// Helpers shared by the C++ tests: the message of a fatal error, bitwise equality of matrices,
// a one-group load map, and a dense reference solve.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "lacc/check.hpp"
#include "lacc/dym.hpp"
#include "lacc/exmat.hpp"

namespace testutil {

inline constexpr const char* kNoError = "no error";

// The message of the kv::Fatal that f raises, or kNoError.
template <class F>
std::string fatal_message(F&& f) {
    try {
        f();
    } catch (const kv::Fatal& e) {
        return e.what();
    }
    return kNoError;
}

inline bool same_bits(const kv::Dym& a, const kv::Dym& b) {
    return a.rows == b.rows && a.cols == b.cols && a.data.size() == b.data.size() &&
           (a.data.empty() || std::memcmp(a.data.data(), b.data.data(), a.data.size() * sizeof(double)) == 0);
}

// A load map holding f under group 0.
inline kv::GroupMap map_of(kv::FieldExpr f) {
    kv::GroupMap m;
    m.emplace(0, std::move(f));
    return m;
}

// A reference solve of the dense n x n system a x = b (row-major) by Gaussian elimination with
// partial pivoting.
inline std::vector<double> gauss_solve(std::vector<double> a, std::vector<double> b) {
    const std::size_t n = b.size();
    for (std::size_t k = 0; k < n; ++k) {
        std::size_t piv = k;
        for (std::size_t i = k + 1; i < n; ++i)
            if (std::abs(a[i * n + k]) > std::abs(a[piv * n + k])) piv = i;
        for (std::size_t j = 0; j < n; ++j) std::swap(a[k * n + j], a[piv * n + j]);
        std::swap(b[k], b[piv]);
        for (std::size_t i = k + 1; i < n; ++i) {
            const double f = a[i * n + k] / a[k * n + k];
            for (std::size_t j = k; j < n; ++j) a[i * n + j] -= f * a[k * n + j];
            b[i] -= f * b[k];
        }
    }
    std::vector<double> x(n);
    for (std::size_t i = n; i-- > 0;) {
        double s = b[i];
        for (std::size_t j = i + 1; j < n; ++j) s -= a[i * n + j] * x[j];
        x[i] = s / a[i * n + i];
    }
    return x;
}

}  // namespace testutil
