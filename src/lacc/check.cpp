// Out-of-line throw sites of the precondition helpers, kept out of the hot loops that call them,
// and the number text of their messages.
#include "lacc/check.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace kv {

void fatal(const std::string& msg) { throw Fatal(msg); }

namespace {

[[noreturn]] void index_text_error(std::size_t len, const std::string& index) {
    fatal("index out of bounds: the len is " + std::to_string(len) + " but the index is " + index);
}

}  // namespace

void index_error(std::size_t len, std::size_t index) { index_text_error(len, std::to_string(index)); }

void id_error(std::size_t len, std::int64_t id) { index_text_error(len, std::to_string(id)); }

std::string f64_text(double v) {
    if (std::isnan(v)) return "nan";  // whatever its sign bit
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    // The shortest digits that read back to v, as d.ddde±x; then laid out as Python's repr does:
    // positional for exponents -4 … 15, else scientific with at least two exponent digits.
    char buf[40];
    const std::string sci(buf, std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr);
    const std::size_t e = sci.find('e');
    const int exp = std::stoi(sci.substr(e + 1));
    const bool neg = sci[0] == '-';
    std::string digits;
    for (std::size_t i = neg ? 1 : 0; i < e; ++i)
        if (sci[i] != '.') digits += sci[i];
    std::string out;
    if (neg) out.push_back('-');
    if (exp < -4 || exp >= 16) {
        out.push_back(digits[0]);
        if (digits.size() > 1) out.append(".").append(digits, 1);
        out.append(exp < 0 ? "e-" : "e+");
        const std::string mag = std::to_string(exp < 0 ? -exp : exp);
        if (mag.size() < 2) out.push_back('0');
        out.append(mag);
    } else if (exp >= 0) {
        const auto whole = static_cast<std::size_t>(exp) + 1;
        out.append(digits, 0, whole);
        if (digits.size() <= whole) out.append(whole - digits.size(), '0').append(".0");
        else out.append(".").append(digits, whole);
    } else {
        out.append("0.").append(static_cast<std::size_t>(-exp - 1), '0').append(digits);
    }
    return out;
}

std::string f64_text(double v, int digits) {
    if (!std::isfinite(v)) return f64_text(v);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.*g", digits, v);  // C's %g is Python's for finite values
    return buf;
}

}  // namespace kv
