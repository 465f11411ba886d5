// The elementary functions of the engine model: sine, cosine, natural
// logarithm, power and the two-argument arctangent, for one value, and the
// sine-cosine and power for two, four or eight lanes at once.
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

// Several pairs side by side: lanes 2j and 2j + 1 in pair[j].
template <int pairs>
struct double_lanes {
    double_pair pair[pairs];
};
using double_quad = double_lanes<2>;
using double_octet = double_lanes<4>;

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

// The widest vector instructions a four- or eight-lane call may use: two-lane
// calls (SSE2, on every x86-64 processor), four-lane calls (AVX) or
// eight-lane calls (AVX-512F). The bits are the same with each.
enum class vector_unit {
    sse2,
    avx,      // only on a processor that has AVX
    avx512f,  // only on a processor that has AVX-512F
};

// The widest one this processor has, asked once at run time.
vector_unit widest_vector_unit();

// Four and eight lanes with the widest vector unit, or with the one given.
void sine_cosine(const double_quad& angle, double_quad& sine, double_quad& cosine);
void sine_cosine(const double_quad& angle, double_quad& sine, double_quad& cosine, vector_unit unit);
double_quad power(const double_quad& x, const double_quad& y);
double_quad power(const double_quad& x, const double_quad& y, vector_unit unit);
void sine_cosine(const double_octet& angle, double_octet& sine, double_octet& cosine);
void sine_cosine(const double_octet& angle, double_octet& sine, double_octet& cosine, vector_unit unit);
double_octet power(const double_octet& x, const double_octet& y);
double_octet power(const double_octet& x, const double_octet& y, vector_unit unit);

// The four-lane AVX calls and the eight-lane AVX-512F calls, each compiled
// for its instruction set in a translation unit of its own; only for a
// processor that has it.
namespace avx_lanes {
void sine_cosine(const double_quad& angle, double_quad& sine, double_quad& cosine);
double_quad power(const double_quad& x, const double_quad& y);
}  // namespace avx_lanes
namespace avx512f_lanes {
void sine_cosine(const double_octet& angle, double_octet& sine, double_octet& cosine);
double_octet power(const double_octet& x, const double_octet& y);
}  // namespace avx512f_lanes

}  // namespace stirling
