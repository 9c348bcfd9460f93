#pragma once

#include <cstdint>

namespace engine {

/**
 * The matrix products a batch's scan may use: the row-major general products of a BLAS loaded at
 * run time by the Python package (zelk/_blas.py), never linked, so the extension runs without one.
 * Each is called from several of a batch's threads at once, each on its own matrices; the library
 * runs every call on the calling thread alone.
 */
struct Blas {
    /** cblas_sgemm's and cblas_dgemm's signatures, with 32-bit integers. */
    using Sgemm = void (*)(int order, int transA, int transB, int m, int n, int k, float alpha, const float* a,
                           int lda, const float* b, int ldb, float beta, float* c, int ldc);
    using Dgemm = void (*)(int order, int transA, int transB, int m, int n, int k, double alpha, const double* a,
                           int lda, const double* b, int ldb, double beta, double* c, int ldc);
    static constexpr int kRowMajor = 101;
    static constexpr int kNoTrans = 111;
    static constexpr int kTrans = 112;

    Sgemm sgemm = nullptr;
    Dgemm dgemm = nullptr;

    /** Whether both products are there. */
    explicit operator bool() const { return sgemm != nullptr && dgemm != nullptr; }

    /** The products now in use (none until the package hands them over). */
    static Blas current();
    /** Uses the functions at these addresses from now on; 0 for either stops using any. */
    static void use(std::uintptr_t sgemm, std::uintptr_t dgemm);
};

}  // namespace engine
