// Out-of-line throw sites of the precondition helpers, kept out of the hot loops that call them,
// and the number text of their messages.
#include "lacc/check.hpp"

#include <charconv>
#include <cmath>

namespace kv {

void fatal(const std::string& msg) { throw Fatal(msg); }

void index_error(std::size_t len, std::size_t index) {
    fatal("index out of bounds: the len is " + std::to_string(len) + " but the index is " +
          std::to_string(index));
}

std::string f64_text(double v) {
    char buf[32];
    const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    std::string text(buf, end);
    if (std::isfinite(v) && text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

}  // namespace kv
