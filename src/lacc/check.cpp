// Out-of-line throw sites of the precondition helpers, kept out of the hot loops that call them.
#include "lacc/check.hpp"

namespace kv {

void fatal(const std::string& msg) { throw Fatal(msg); }

void index_error(std::size_t len, std::size_t index) {
    fatal("index out of bounds: the len is " + std::to_string(len) + " but the index is " +
          std::to_string(index));
}

}  // namespace kv
