// Processor feature test behind with_fast_isa, evaluated once.
#include "lacc/isa.hpp"

#include <cstdlib>

namespace kv {

bool cpu_has_avx2_fma() {
#if defined(__x86_64__) && defined(__GNUC__)
    // KESTROVAN_BASELINE_ISA=1 forces the baseline copies (used by the tests comparing both).
    static const bool has = [] {
        const char* force = std::getenv("KESTROVAN_BASELINE_ISA");
        if (force != nullptr && force[0] == '1') return false;
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    }();
    return has;
#else
    return false;
#endif
}

}  // namespace kv
