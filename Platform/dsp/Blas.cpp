#include "Platform/dsp/Blas.hpp"

#include <cblas.h>

#include <mutex>
#include <shared_mutex>

namespace platform::dsp::blas {

namespace {
CBLAS_ORDER toCblas(Order order) { return order == Order::rowMajor ? CblasRowMajor : CblasColMajor; }
CBLAS_TRANSPOSE toCblas(Transpose t) { return t == Transpose::none ? CblasNoTrans : CblasTrans; }

// OpenBLAS has one thread count for the process (no per-thread count before 0.3.27). A call that must run on one
// thread lowers it for its own length only, holding this gate alone; every call large enough for OpenBLAS to thread
// holds the gate shared, so none of them runs under that cap, and the count it restores is one nobody here changed.
std::shared_mutex& gate() {
    static std::shared_mutex m;
    return m;
}

// OpenBLAS 0.3 runs level-1 calls under 10 000 elements, gemv under 9 216 and gemm under 262 144 multiply-adds on
// the calling thread alone: those skip the gate, which keeps it off the engines' small hot calls.
constexpr double kMaySpread = 8192;

template <class Call>
void shared(double work, Call&& call) noexcept {
    if (work < kMaySpread) {
        call();
        return;
    }
    std::shared_lock lock(gate());
    call();
}

template <class Call>
void alone(double work, Call&& call) noexcept {
    if (work < kMaySpread) {
        call();
        return;
    }
    std::unique_lock lock(gate());
    const int before = openblas_get_num_threads();
    if (before <= 1) {
        call();
        return;
    }
    openblas_set_num_threads(1);
    call();
    // A count set meanwhile from outside this layer stands.
    if (openblas_get_num_threads() == 1) openblas_set_num_threads(before);
}

double work(int m, int n, int k = 1) { return static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(k); }
}  // namespace

void scopy(int n, const float* x, int incx, float* y, int incy) noexcept {
    if (n > 0) cblas_scopy(n, x, incx, y, incy);
}

void saxpy(int n, float alpha, const float* x, int incx, float* y, int incy) noexcept {
    if (n > 0) shared(n, [&] { cblas_saxpy(n, alpha, x, incx, y, incy); });
}

void sscal(int n, float alpha, float* x, int incx) noexcept {
    if (n > 0) shared(n, [&] { cblas_sscal(n, alpha, x, incx); });
}

float sdot(int n, const float* x, int incx, const float* y, int incy) noexcept {
    float out = 0.0f;
    if (n > 0) shared(n, [&] { out = cblas_sdot(n, x, incx, y, incy); });
    return out;
}

float snrm2(int n, const float* x, int incx) noexcept {
    float out = 0.0f;
    if (n > 0) shared(n, [&] { out = cblas_snrm2(n, x, incx); });
    return out;
}

double ddot(int n, const double* x, int incx, const double* y, int incy) noexcept {
    double out = 0.0;
    if (n > 0) shared(n, [&] { out = cblas_ddot(n, x, incx, y, incy); });
    return out;
}

void sgemv(Order order, Transpose transA, int m, int n, float alpha, const float* a, int lda, const float* x,
           int incx, float beta, float* y, int incy) noexcept {
    if (m <= 0 || n <= 0) return;
    shared(work(m, n),
           [&] { cblas_sgemv(toCblas(order), toCblas(transA), m, n, alpha, a, lda, x, incx, beta, y, incy); });
}

void sgemm(Order order, Transpose transA, Transpose transB, int m, int n, int k, float alpha, const float* a,
           int lda, const float* b, int ldb, float beta, float* c, int ldc) noexcept {
    if (m <= 0 || n <= 0) return;
    shared(work(m, n, k), [&] {
        cblas_sgemm(toCblas(order), toCblas(transA), toCblas(transB), m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
    });
}

void dgemm(Order order, Transpose transA, Transpose transB, int m, int n, int k, double alpha, const double* a,
           int lda, const double* b, int ldb, double beta, double* c, int ldc, Threads threads) noexcept {
    if (m <= 0 || n <= 0) return;
    const auto call = [&] {
        cblas_dgemm(toCblas(order), toCblas(transA), toCblas(transB), m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
    };
    if (threads == Threads::one) {
        alone(work(m, n, k), call);
    } else {
        shared(work(m, n, k), call);
    }
}

}  // namespace platform::dsp::blas
