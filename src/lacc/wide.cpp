// The text of a wide number in messages.
#include "lacc/wide.hpp"

#include <cstdlib>

#include "lacc/check.hpp"

namespace kv {

std::string wide_text(Wide v, int digits) {
    const double plain = v.value();
    if (!v.finite() || v.m == 0.0 || (std::isnormal(plain) && std::isfinite(plain))) return f64_text(plain, digits);
    // log10 of |m|·2^e splits into a decimal exponent and a mantissa in [1, 10), whose rounding
    // may carry it to 10.
    const double lg = std::log10(std::fabs(v.m)) + v.e * std::log10(2.0);
    int exp10 = static_cast<int>(std::floor(lg));
    std::string mant = f64_text(std::pow(10.0, lg - exp10), digits);
    if (mant.rfind("10", 0) == 0) {
        exp10 += 1;
        mant = f64_text(std::pow(10.0, lg - exp10), digits);
    }
    const std::string mag = std::to_string(std::abs(exp10));
    return (v.m < 0 ? "-" : "") + mant + (exp10 < 0 ? "e-" : "e+") + (mag.size() < 2 ? "0" : "") + mag;
}

std::string norm_text(Wide v) {
    return wide_text(v, 6) + (v.finite() && !std::isfinite(v.value()) ? " (beyond the largest double)" : "");
}

}  // namespace kv
