// The elementary functions of the engine model: sine, cosine, natural
// logarithm, power and the two-argument arctangent, for one value, and the
// sine-cosine and power for two or four lanes at once.
//
// By default they are SLEEF's deterministic functions without fused
// multiply-add, accurate to 1 ulp (the Sleef_cinz_*_u10 family): the library
// gives the same bits for every argument on every processor and at every
// lane width, so a deck gives the same report on every machine. Built with
// STIRLING_PLATFORM_MATH they are the C library's functions instead, whose
// last bit can depend on the variant the library picks for the processor.
//
// Every lane of a wide call is the one-lane function of that lane's
// arguments, bit for bit.
#pragma once

namespace stirling {

// Two doubles side by side; lane-wise arithmetic on them is the same IEEE
// operation as on each double alone.
using double_pair = double __attribute__((vector_size(16)));

// Four lanes as two pairs: lanes 0 and 1 in `low`, 2 and 3 in `high`.
struct double_quad {
    double_pair low;
    double_pair high;
};

#if defined(STIRLING_PLATFORM_MATH)
inline constexpr bool same_bits_on_every_machine = false;  // the C library's functions
#else
inline constexpr bool same_bits_on_every_machine = true;   // SLEEF's deterministic functions
#endif

double sine(double angle);
// Sine and cosine of one angle from a single call, so that the two always
// come from the same evaluation.
void sine_cosine(double angle, double& sine, double& cosine);
double natural_log(double x);
double power(double x, double y);
// The angle in (-pi, pi] whose sine has the sign of y and whose tangent is y / x.
double arc_tangent2(double y, double x);

// Two lanes in one call.
void sine_cosine(double_pair angle, double_pair& sine, double_pair& cosine);
double_pair power(double_pair x, double_pair y);

// How a four-lane call is made: one AVX call, or two two-lane calls. The
// bits are the same either way.
enum class quad_variant {
    two_pairs,
    avx,  // only on a processor that has AVX
};

// AVX when the processor has it, decided once at run time.
quad_variant fastest_quad_variant();

// Four lanes with the fastest variant, or with the one given.
void sine_cosine(const double_quad& angle, double_quad& sine, double_quad& cosine);
void sine_cosine(const double_quad& angle, double_quad& sine, double_quad& cosine, quad_variant variant);
double_quad power(const double_quad& x, const double_quad& y);
double_quad power(const double_quad& x, const double_quad& y, quad_variant variant);

// The AVX variant of the four-lane calls, compiled for AVX in a translation
// unit of its own; only for a processor that has AVX.
namespace avx_lanes {
void sine_cosine(const double_quad& angle, double_quad& sine, double_quad& cosine);
double_quad power(const double_quad& x, const double_quad& y);
}  // namespace avx_lanes

}  // namespace stirling
