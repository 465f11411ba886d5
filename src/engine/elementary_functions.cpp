#include "engine/elementary_functions.hpp"

#if defined(STIRLING_PLATFORM_MATH)
#include <cmath>
#include <math.h>
#else
#include <sleef.h>
#endif

// The two- and four-lane calls use SLEEF's SSE2 and AVX entry points on
// x86-64; SSE2 belongs to every x86-64 processor, AVX is asked for at run
// time. Elsewhere, and with the C library's functions, a wide call is the
// one-lane call lane by lane.
#if !defined(STIRLING_PLATFORM_MATH) && defined(__x86_64__)
#define STIRLING_SLEEF_X86_LANES 1
#endif

namespace stirling {

#if defined(STIRLING_PLATFORM_MATH)

double sine(double angle)
{
    return std::sin(angle);
}

void sine_cosine(double angle, double& sine, double& cosine)
{
#if defined(__GLIBC__)
    ::sincos(angle, &sine, &cosine);
#else
    sine = std::sin(angle);
    cosine = std::cos(angle);
#endif
}

double natural_log(double x)
{
    return std::log(x);
}

double power(double x, double y)
{
    return std::pow(x, y);
}

double arc_tangent2(double y, double x)
{
    return std::atan2(y, x);
}

#else

double sine(double angle)
{
    return Sleef_cinz_sind1_u10purec(angle);
}

void sine_cosine(double angle, double& sine, double& cosine)
{
    const Sleef_double_2 both = Sleef_cinz_sincosd1_u10purec(angle);
    sine = both.x;
    cosine = both.y;
}

double natural_log(double x)
{
    return Sleef_cinz_logd1_u10purec(x);
}

double power(double x, double y)
{
    return Sleef_cinz_powd1_u10purec(x, y);
}

double arc_tangent2(double y, double x)
{
    return Sleef_cinz_atan2d1_u10purec(y, x);
}

#endif

#if defined(STIRLING_SLEEF_X86_LANES)

void sine_cosine(double_pair angle, double_pair& sine, double_pair& cosine)
{
    const Sleef___m128d_2 both = Sleef_cinz_sincosd2_u10sse2(angle);
    sine = both.x;
    cosine = both.y;
}

double_pair power(double_pair x, double_pair y)
{
    return Sleef_cinz_powd2_u10sse2(x, y);
}

quad_variant fastest_quad_variant()
{
    static const quad_variant fastest = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx") ? quad_variant::avx : quad_variant::two_pairs;
    }();
    return fastest;
}

#else

void sine_cosine(double_pair angle, double_pair& sine, double_pair& cosine)
{
    double sine_0 = 0.0;
    double cosine_0 = 0.0;
    double sine_1 = 0.0;
    double cosine_1 = 0.0;
    sine_cosine(angle[0], sine_0, cosine_0);
    sine_cosine(angle[1], sine_1, cosine_1);
    sine = double_pair{sine_0, sine_1};
    cosine = double_pair{cosine_0, cosine_1};
}

double_pair power(double_pair x, double_pair y)
{
    return double_pair{power(x[0], y[0]), power(x[1], y[1])};
}

quad_variant fastest_quad_variant()
{
    return quad_variant::two_pairs;
}

#endif

void sine_cosine(const double_quad& angle, double_quad& sine, double_quad& cosine, quad_variant variant)
{
#if defined(STIRLING_SLEEF_X86_LANES)
    if (variant == quad_variant::avx) {
        avx_lanes::sine_cosine(angle, sine, cosine);
        return;
    }
#else
    (void)variant;
#endif
    sine_cosine(angle.low, sine.low, cosine.low);
    sine_cosine(angle.high, sine.high, cosine.high);
}

void sine_cosine(const double_quad& angle, double_quad& sine, double_quad& cosine)
{
    sine_cosine(angle, sine, cosine, fastest_quad_variant());
}

double_quad power(const double_quad& x, const double_quad& y, quad_variant variant)
{
#if defined(STIRLING_SLEEF_X86_LANES)
    if (variant == quad_variant::avx) {
        return avx_lanes::power(x, y);
    }
#else
    (void)variant;
#endif
    return {power(x.low, y.low), power(x.high, y.high)};
}

double_quad power(const double_quad& x, const double_quad& y)
{
    return power(x, y, fastest_quad_variant());
}

}  // namespace stirling
