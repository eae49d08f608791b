// The element-wise functions of normal_vector_math.h. The vector versions
// are looked up once, by name, in the C library's vector math library
// (libmvec), so the package links and runs without it; the environment
// variable VARNEL_SCALAR_MATH, set to anything, keeps the standard
// functions (to compare the two).

#include "varnel.h"

#include "normal_vector_math.h"

#include <cmath>
#include <cstdlib>

#if VARNEL_HAVE_AVX2_CLONES && defined(__linux__)
#define VARNEL_VECTOR_MATH 1
#include <dlfcn.h>
#include <immintrin.h>
#else
#define VARNEL_VECTOR_MATH 0
#endif

namespace varnel {
namespace normal {

namespace {

#if VARNEL_VECTOR_MATH
// A function of four doubles in the x86-64 vector ABI for AVX2.
typedef __m256d (*Vector4)(__m256d);

struct VectorFunctions {
    Vector4 erfc = nullptr, exp = nullptr, expm1 = nullptr;
    bool complete() const { return erfc && exp && expm1; }
};

VectorFunctions find_vector_functions() {
    VectorFunctions v;
    if (std::getenv("VARNEL_SCALAR_MATH") != nullptr) return v;
    if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) return v;
    void* library = dlopen("libmvec.so.1", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return v;
    auto find = [library](const char* name) {
        return reinterpret_cast<Vector4>(dlsym(library, name));
    };
    v.erfc = find("_ZGVdN4v_erfc");
    v.exp = find("_ZGVdN4v_exp");
    v.expm1 = find("_ZGVdN4v_expm1");
    if (!v.complete()) v = VectorFunctions();
    return v;
}

// Found once, on first use (thread-safe: a function-local static).
const VectorFunctions& vector_functions() {
    static const VectorFunctions v = find_vector_functions();
    return v;
}

// Four at a time; a last partial group is padded with its first value.
VARNEL_TARGET_AVX2 void apply_vector(Vector4 f, const double* x, double* out, int n) {
    int k = 0;
    for (; k + 4 <= n; k += 4) {
        _mm256_storeu_pd(out + k, f(_mm256_loadu_pd(x + k)));
    }
    if (k < n) {
        double in[4], res[4];
        for (int i = 0; i < 4; ++i) in[i] = x[k + (k + i < n ? i : 0)];
        _mm256_storeu_pd(res, f(_mm256_loadu_pd(in)));
        for (int i = 0; k + i < n; ++i) out[k + i] = res[i];
    }
}
#endif

template <class F>
void apply_scalar(F f, const double* x, double* out, int n) {
    for (int k = 0; k < n; ++k) out[k] = f(x[k]);
}

}  // namespace

#if VARNEL_VECTOR_MATH
#define VARNEL_ELEMENTWISE(name, scalar)                               \
    void name##_n(const double* x, double* out, int n) {               \
        const VectorFunctions& v = vector_functions();                 \
        if (v.name != nullptr) return apply_vector(v.name, x, out, n); \
        apply_scalar([](double t) { return scalar(t); }, x, out, n);   \
    }
#else
#define VARNEL_ELEMENTWISE(name, scalar)                             \
    void name##_n(const double* x, double* out, int n) {             \
        apply_scalar([](double t) { return scalar(t); }, x, out, n); \
    }
#endif

VARNEL_ELEMENTWISE(erfc, std::erfc)
VARNEL_ELEMENTWISE(exp, std::exp)
VARNEL_ELEMENTWISE(expm1, std::expm1)

}  // namespace normal
}  // namespace varnel
