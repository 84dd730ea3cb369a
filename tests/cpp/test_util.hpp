// Helpers shared by the C++ tests: the message of a fatal error, bitwise equality of matrices,
// and a one-group load map.
#pragma once

#include <cstring>
#include <string>
#include <utility>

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

}  // namespace testutil
