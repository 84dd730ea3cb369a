// The one idiom for checked preconditions: every broken precondition throws `Fatal`
// with the system's own message; the binding layer turns it into a Python exception.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace kv {

// A broken precondition of a call. Carries the message shown to the Python caller.
struct Fatal : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A failure that only follows from another task's failure (a lock that task left poisoned).
// A parallel loop reports it only when no task of the loop failed on its own account.
struct KnockOnFatal : Fatal {
    using Fatal::Fatal;
};

[[noreturn]] void fatal(const std::string& msg);

// "index out of bounds: the len is L but the index is I"
[[noreturn]] void index_error(std::size_t len, std::size_t index);

// The same error for an id as the caller wrote it, a negative one included ("... but the index is
// -2"): a caller's id names its item by its own text, never by its wrapped unsigned value.
[[noreturn]] void id_error(std::size_t len, std::int64_t id);

// A double as a message shows it: the shortest digits that read back to the same value, laid out
// as Python's repr of a float ("1.0", "100000.0", "1e-05", "1e+16", "-inf"); NaN is "nan".
std::string f64_text(double v);

// A double to `digits` significant digits, as Python's format(v, ".<digits>g") writes it
// ("3.7e-09", "9", "1e+15"); NaN is "nan" whatever its sign bit, infinities "inf" and "-inf".
std::string f64_text(double v, int digits);

// Returns `index` when it lies below `len`; otherwise raises the index error.
inline std::size_t checked(std::size_t len, std::size_t index) {
    if (index >= len) index_error(len, index);
    return index;
}

// Returns the caller's id as an index when 0 <= id < len; otherwise raises id_error.
inline std::size_t checked_id(std::size_t len, std::int64_t id) {
    if (id < 0 || std::uint64_t(id) >= len) id_error(len, id);
    return std::size_t(id);
}

// Bounds-checked element access on any contiguous container.
template <class C>
inline auto& checked_at(C& c, std::size_t index) {
    return c[checked(c.size(), index)];
}

}  // namespace kv
