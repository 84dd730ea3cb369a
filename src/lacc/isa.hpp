// Runs a hot loop compiled for AVX2 and FMA when the processor has them, and as baseline
// x86-64 code otherwise. Everything the loop calls that the compiler can see is inlined into
// the AVX2 copy (flatten), so std::fma becomes one instruction there instead of a library call.
// Both copies give identical bits: the build never contracts or reassociates floating-point
// operations, and fma is correctly rounded either way.
//
// Builds defining KESTROVAN_SINGLE_ISA (the sanitizer builds) keep the baseline copy only.
// Use it inside a chunk body, around the per-item loop (not around a parallel loop: calls
// through the pool's type-erased bodies cannot be inlined).
#pragma once

namespace kv {

bool cpu_has_avx2_fma();

namespace isa_detail {

#if defined(__x86_64__) && defined(__GNUC__) && !defined(KESTROVAN_SINGLE_ISA)
template <class F>
__attribute__((target("avx2,fma"), flatten)) void run_avx2(F& f) {
    f();
}
#endif

}  // namespace isa_detail

template <class F>
void with_fast_isa(F&& f) {
#if defined(__x86_64__) && defined(__GNUC__) && !defined(KESTROVAN_SINGLE_ISA)
    if (cpu_has_avx2_fma()) {
        isa_detail::run_avx2(f);
        return;
    }
#endif
    f();
}

}  // namespace kv
