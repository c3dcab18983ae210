#pragma once
// BLAS level 1–3 calls used by the engines, over OpenBLAS's cblas. Sizes and strides follow the BLAS conventions
// (leading dimensions in elements). The cblas header stays out of this one.
#include <cstddef>

namespace platform::dsp::blas {

enum class Order { rowMajor, columnMajor };
enum class Transpose { none, transpose };
// How many threads one call may use. OpenBLAS keeps a single thread count for the whole process; `one` runs this
// call alone on the calling thread without touching the count any other call sees. For products too narrow to gain
// from BLAS threads (their start-up and hand-offs cost more than they save, and they compete with the project's own
// workers), and for a fixed rounding: OpenBLAS may split a long inner dimension between threads.
enum class Threads { process, one };

// y = x (n elements with strides incx, incy).
void scopy(int n, const float* x, int incx, float* y, int incy) noexcept;
// y = alpha·x + y
void saxpy(int n, float alpha, const float* x, int incx, float* y, int incy) noexcept;
// x = alpha·x
void sscal(int n, float alpha, float* x, int incx) noexcept;
float sdot(int n, const float* x, int incx, const float* y, int incy) noexcept;
float snrm2(int n, const float* x, int incx) noexcept;
double ddot(int n, const double* x, int incx, const double* y, int incy) noexcept;

// y = alpha·op(A)·x + beta·y, A is m × n.
void sgemv(Order order, Transpose transA, int m, int n, float alpha, const float* a, int lda, const float* x,
           int incx, float beta, float* y, int incy) noexcept;
// C = alpha·op(A)·op(B) + beta·C, op(A) m × k, op(B) k × n.
void sgemm(Order order, Transpose transA, Transpose transB, int m, int n, int k, float alpha, const float* a,
           int lda, const float* b, int ldb, float beta, float* c, int ldc) noexcept;
void dgemm(Order order, Transpose transA, Transpose transB, int m, int n, int k, double alpha, const double* a,
           int lda, const double* b, int ldb, double beta, double* c, int ldc,
           Threads threads = Threads::process) noexcept;

// Holds the one-thread turn for a stretch of calls on this thread: a routine that makes many one-thread products
// in a row (VBx's iterations) waits at most once, for the products already running, instead of once a product behind
// each process-count product that came meanwhile. Every call this thread makes inside runs at one thread and passes
// the gate (a process-count call too: it would otherwise wait for this thread's own turn to end). Calls at the
// process count from other threads wait until the section ends. While the count is already the process's own 1 it
// holds nothing, and the calls inside go through the gate one by one as usual. Sections nest.
class OneThreadSection {
public:
    OneThreadSection() noexcept;
    ~OneThreadSection();
    OneThreadSection(const OneThreadSection&) = delete;
    OneThreadSection& operator=(const OneThreadSection&) = delete;

private:
    bool held_ = false;
};

// The gate that keeps one-thread calls and calls at the process count apart (see Blas.cpp). A test seam: the
// observer, when set, is told as a call starts to wait for the gate and once it holds it.
enum class GateEvent { waiting, entered };
using GateObserver = void (*)(Threads threads, GateEvent event);
void setGateObserver(GateObserver observer) noexcept;

}  // namespace platform::dsp::blas
