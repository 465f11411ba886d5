/*
 * Computes the elementary functions through one of two back ends chosen at compile time, and
 * builds wide calls out of narrower ones. Eight lanes split into two calls of four, four into two
 * pairs, and a pair is either one SSE2 call or two one-lane calls. The vector unit is handed down
 * unchanged, and each level uses it to decide whether a single wide call replaces the split.
 * Overloads without that argument take it from widest_vector_unit, whose cached answer on x86-64
 * is the only state kept here.
 */
#include "engine/elementary_functions.hpp"

#if defined(STIRLING_PLATFORM_MATH)
#include <cmath>
#include <math.h>
#else
#include <sleef.h>
#endif

// The two-, four- and eight-lane calls use SLEEF's SSE2, AVX and AVX-512F
// entry points on x86-64; SSE2 belongs to every x86-64 processor, AVX and
// AVX-512F are asked for at run time, and a wide call the processor cannot
// make in one is made of narrower ones. Elsewhere, and with the C library's
// functions, a wide call is the one-lane call lane by lane.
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
    // The angle is a copy, so writing the sine first cannot disturb the cosine even if the caller
    // passes one variable as both angle and sine.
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
    // SLEEF returns the sine in x and the cosine in y, here and in the two-lane call.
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

vector_unit widest_vector_unit()
{
    // A function-local static is initialised once, even when several threads make the first call
    // together; later calls only read it.
    static const vector_unit widest = [] {
        // Fills in the processor data that __builtin_cpu_supports reads. The explicit call matters
        // if this runs before the static constructors have done so.
        __builtin_cpu_init();
        // The widest unit is tested first: a processor with AVX-512F also has AVX, so the reverse
        // order would never choose avx512f.
        if (__builtin_cpu_supports("avx512f")) {
            return vector_unit::avx512f;
        }
        return __builtin_cpu_supports("avx") ? vector_unit::avx : vector_unit::sse2;
    }();
    return widest;
}

#else

void sine_cosine(double_pair angle, double_pair& sine, double_pair& cosine)
{
    double sine_0 = 0.0;
    double cosine_0 = 0.0;
    double sine_1 = 0.0;
    double cosine_1 = 0.0;
    // Each lane goes through the one-lane function, which is what keeps a wide call equal to it
    // bit for bit.
    sine_cosine(angle[0], sine_0, cosine_0);
    sine_cosine(angle[1], sine_1, cosine_1);
    sine = double_pair{sine_0, sine_1};
    cosine = double_pair{cosine_0, cosine_1};
}

double_pair power(double_pair x, double_pair y)
{
    return double_pair{power(x[0], y[0]), power(x[1], y[1])};
}

vector_unit widest_vector_unit()
{
    // Stands for the narrowest choice, not for a processor feature: in this build the four-lane
    // calls ignore the unit and always work pair by pair.
    return vector_unit::sse2;
}

#endif

void sine_cosine(const double_quad& angle, double_quad& sine, double_quad& cosine, vector_unit unit)
{
#if defined(STIRLING_SLEEF_X86_LANES)
    // A request for avx512f also takes the AVX call, since four lanes fit one AVX register and
    // such a processor has AVX too.
    if (unit != vector_unit::sse2) {
        avx_lanes::sine_cosine(angle, sine, cosine);
        return;
    }
#else
    (void)unit;
#endif
    sine_cosine(angle.pair[0], sine.pair[0], cosine.pair[0]);
    sine_cosine(angle.pair[1], sine.pair[1], cosine.pair[1]);
}

void sine_cosine(const double_quad& angle, double_quad& sine, double_quad& cosine)
{
    sine_cosine(angle, sine, cosine, widest_vector_unit());
}

double_quad power(const double_quad& x, const double_quad& y, vector_unit unit)
{
#if defined(STIRLING_SLEEF_X86_LANES)
    if (unit != vector_unit::sse2) {
        return avx_lanes::power(x, y);
    }
#else
    (void)unit;
#endif
    return {{power(x.pair[0], y.pair[0]), power(x.pair[1], y.pair[1])}};
}

double_quad power(const double_quad& x, const double_quad& y)
{
    return power(x, y, widest_vector_unit());
}

void sine_cosine(const double_octet& angle, double_octet& sine, double_octet& cosine, vector_unit unit)
{
#if defined(STIRLING_SLEEF_X86_LANES)
    // Only avx512f can do eight lanes at once. With avx the loop below makes two AVX calls, and
    // with sse2 it ends in four two-lane calls.
    if (unit == vector_unit::avx512f) {
        avx512f_lanes::sine_cosine(angle, sine, cosine);
        return;
    }
#endif
    // Two four-lane calls.
    for (int half = 0; half < 4; half += 2) {
        double_quad part_sine;
        double_quad part_cosine;
        // half is the index of a pair and takes the values 0 and 2. Lane 5, for example, is
        // element 1 of pair[2]: it is computed in the second round as element 1 of
        // part_sine.pair[0] and copied back to sine.pair[2].
        sine_cosine(double_quad{{angle.pair[half], angle.pair[half + 1]}}, part_sine, part_cosine, unit);
        sine.pair[half] = part_sine.pair[0];
        sine.pair[half + 1] = part_sine.pair[1];
        cosine.pair[half] = part_cosine.pair[0];
        cosine.pair[half + 1] = part_cosine.pair[1];
    }
}

void sine_cosine(const double_octet& angle, double_octet& sine, double_octet& cosine)
{
    sine_cosine(angle, sine, cosine, widest_vector_unit());
}

double_octet power(const double_octet& x, const double_octet& y, vector_unit unit)
{
#if defined(STIRLING_SLEEF_X86_LANES)
    if (unit == vector_unit::avx512f) {
        return avx512f_lanes::power(x, y);
    }
#endif
    // Two four-lane calls.
    double_octet result;
    // Same split as in sine_cosine: pairs 0 and 1 first, then 2 and 3, with x and y cut at the
    // same place so that each base keeps its own exponent.
    for (int half = 0; half < 4; half += 2) {
        const double_quad part = power(double_quad{{x.pair[half], x.pair[half + 1]}},
                                       double_quad{{y.pair[half], y.pair[half + 1]}}, unit);
        result.pair[half] = part.pair[0];
        result.pair[half + 1] = part.pair[1];
    }
    return result;
}

double_octet power(const double_octet& x, const double_octet& y)
{
    return power(x, y, widest_vector_unit());
}

}  // namespace stirling
