// The eight-lane calls as single AVX-512F calls. This file alone is compiled
// with AVX-512F instructions, and its functions run only on a processor that
// has them (widest_vector_unit). It includes nothing but SLEEF's header and
// the declarations it defines: an inline function of a shared header
// compiled here would be compiled with AVX-512F instructions, and the linker
// could keep that copy for every caller.
#include "engine/elementary_functions.hpp"

// GCC 12's AVX-512 intrinsics fill the unused operand of a lane insert with
// a deliberately uninitialised value, which -Wuninitialized reports.
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <sleef.h>

namespace stirling::avx512f_lanes {

namespace {

// The pairs are loaded one by one and joined in registers: the caller has
// just stored them as pairs, and one wide load of several narrower stores
// would stall until they all reach the cache.
__m512d load(const double_octet& lanes)
{
    const __m256d low = _mm256_set_m128d(lanes.pair[1], lanes.pair[0]);
    const __m256d high = _mm256_set_m128d(lanes.pair[3], lanes.pair[2]);
    return _mm512_insertf64x4(_mm512_insertf64x4(_mm512_setzero_pd(), low, 0), high, 1);
}

void store(__m512d value, double_octet& lanes)
{
    _mm512_storeu_pd(reinterpret_cast<double*>(&lanes), value);
}

}  // namespace

void sine_cosine(const double_octet& angle, double_octet& sine, double_octet& cosine)
{
    const Sleef___m512d_2 both = Sleef_cinz_sincosd8_u10avx512fnofma(load(angle));
    store(both.x, sine);
    store(both.y, cosine);
}

double_octet power(const double_octet& x, const double_octet& y)
{
    double_octet result;
    store(Sleef_cinz_powd8_u10avx512fnofma(load(x), load(y)), result);
    return result;
}

}  // namespace stirling::avx512f_lanes
