// The four-lane calls as single AVX calls. This file alone is compiled with
// AVX instructions, and its functions run only on a processor that has AVX
// (widest_vector_unit). It includes nothing but SLEEF's header and the
// declarations it defines: an inline function of a shared header compiled
// here would be compiled with AVX instructions, and the linker could keep
// that copy for every caller.
#include "engine/elementary_functions.hpp"

#include <sleef.h>

namespace stirling::avx_lanes {

namespace {

// The two pairs are loaded apart and joined in a register: the caller has
// just stored them as two pairs, and one wide load of two narrower stores
// would stall until both reach the cache.
__m256d load(const double_quad& lanes)
{
    return _mm256_set_m128d(lanes.pair[1], lanes.pair[0]);
}

void store(__m256d value, double_quad& lanes)
{
    _mm256_storeu_pd(reinterpret_cast<double*>(&lanes), value);
}

}  // namespace

void sine_cosine(const double_quad& angle, double_quad& sine, double_quad& cosine)
{
    const Sleef___m256d_2 both = Sleef_cinz_sincosd4_u10avx(load(angle));
    store(both.x, sine);
    store(both.y, cosine);
}

double_quad power(const double_quad& x, const double_quad& y)
{
    double_quad result;
    store(Sleef_cinz_powd4_u10avx(load(x), load(y)), result);
    return result;
}

}  // namespace stirling::avx_lanes
