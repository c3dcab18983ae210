#include "Platform/dsp/Blas.hpp"

#include <cblas.h>

#include <algorithm>
#include <map>
#include <mutex>

namespace platform::dsp::blas {

namespace {
CBLAS_ORDER toCblas(Order order) { return order == Order::rowMajor ? CblasRowMajor : CblasColMajor; }
CBLAS_TRANSPOSE toCblas(Transpose t) { return t == Transpose::none ? CblasNoTrans : CblasTrans; }
}  // namespace

void scopy(int n, const float* x, int incx, float* y, int incy) noexcept {
    if (n > 0) cblas_scopy(n, x, incx, y, incy);
}

void saxpy(int n, float alpha, const float* x, int incx, float* y, int incy) noexcept {
    if (n > 0) cblas_saxpy(n, alpha, x, incx, y, incy);
}

void sscal(int n, float alpha, float* x, int incx) noexcept {
    if (n > 0) cblas_sscal(n, alpha, x, incx);
}

float sdot(int n, const float* x, int incx, const float* y, int incy) noexcept {
    return n > 0 ? cblas_sdot(n, x, incx, y, incy) : 0.0f;
}

float snrm2(int n, const float* x, int incx) noexcept { return n > 0 ? cblas_snrm2(n, x, incx) : 0.0f; }

double ddot(int n, const double* x, int incx, const double* y, int incy) noexcept {
    return n > 0 ? cblas_ddot(n, x, incx, y, incy) : 0.0;
}

void sgemv(Order order, Transpose transA, int m, int n, float alpha, const float* a, int lda, const float* x,
           int incx, float beta, float* y, int incy) noexcept {
    if (m <= 0 || n <= 0) return;
    cblas_sgemv(toCblas(order), toCblas(transA), m, n, alpha, a, lda, x, incx, beta, y, incy);
}

void sgemm(Order order, Transpose transA, Transpose transB, int m, int n, int k, float alpha, const float* a,
           int lda, const float* b, int ldb, float beta, float* c, int ldc) noexcept {
    if (m <= 0 || n <= 0) return;
    cblas_sgemm(toCblas(order), toCblas(transA), toCblas(transB), m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

void dgemm(Order order, Transpose transA, Transpose transB, int m, int n, int k, double alpha, const double* a,
           int lda, const double* b, int ldb, double beta, double* c, int ldc) noexcept {
    if (m <= 0 || n <= 0) return;
    cblas_dgemm(toCblas(order), toCblas(transA), toCblas(transB), m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

namespace {
struct Limits {
    std::mutex mutex;
    std::map<int, int> alive;  // cap -> how many limits hold it
    int before = 0;           // the count to return to
};
Limits& limits() {
    static Limits l;
    return l;
}
}  // namespace

ThreadLimit::ThreadLimit(int threads) : threads_(std::max(threads, 1)) {
    Limits& l = limits();
    std::lock_guard lock(l.mutex);
    if (l.alive.empty()) l.before = openblas_get_num_threads();
    ++l.alive[threads_];
    openblas_set_num_threads(std::min(l.alive.begin()->first, l.before));
}

ThreadLimit::~ThreadLimit() {
    Limits& l = limits();
    std::lock_guard lock(l.mutex);
    if (--l.alive[threads_] == 0) l.alive.erase(threads_);
    openblas_set_num_threads(l.alive.empty() ? l.before : std::min(l.alive.begin()->first, l.before));
}

}  // namespace platform::dsp::blas
