// Element-wise erfc, exp and expm1 of arrays, for the
// integrands of the parametric constants: four values at a time through
// the C library's vector functions where it has them (glibc 2.35 or later
// on an x86-64 processor with AVX2 and FMA, found at run time), else one
// value at a time through the standard functions. The vector functions
// are accurate to a few units in the last place, not correctly rounded:
// the integrals' error bounds allow for that (normal_integrals.h).
//
// Plain C++: no R API, so worker threads may call them.

#ifndef VARNEL_NORMAL_VECTOR_MATH_H
#define VARNEL_NORMAL_VECTOR_MATH_H

#include "varnel.h"

namespace varnel {
namespace normal {

// out[k] = f(x[k]) for k < n; out may be x.
void erfc_n(const double* x, double* out, int n);
void exp_n(const double* x, double* out, int n);
void expm1_n(const double* x, double* out, int n);

}  // namespace normal
}  // namespace varnel

#endif
