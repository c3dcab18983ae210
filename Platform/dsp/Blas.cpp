#include "Platform/dsp/Blas.hpp"

#include <cblas.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

// The link wraps OpenBLAS's setter (see CMakeLists.txt): a count set by anyone in the program passes through the
// gate below, which is how a caller's count can be told from the one a one-thread call sets for itself.
extern "C" {
void __real_openblas_set_num_threads(int count);
void __wrap_openblas_set_num_threads(int count);
}

namespace platform::dsp::blas {

namespace {
CBLAS_ORDER toCblas(Order order) { return order == Order::rowMajor ? CblasRowMajor : CblasColMajor; }
CBLAS_TRANSPOSE toCblas(Transpose t) { return t == Transpose::none ? CblasNoTrans : CblasTrans; }

// OpenBLAS has one thread count for the process (no per-thread count before 0.3.27). A one-thread call lowers it
// while it runs, and a call at the process count must not start under that cap, nor may the count it reads change
// before OpenBLAS has read it. So the gate admits one of two groups at a time: calls at the process count, or
// one-thread calls (the first of those lowers the count, the last puts it back). Neither starves the other: while
// one group waits, the running one takes no newcomers, and when it drains the turn passes to the waiting group. A
// one-thread call therefore waits at most for the products already running. While the count is the process's own
// 1 the one-thread calls change nothing and pass by the gate, so they never wait on each other nor on anyone.
class Gate {
public:
    // False when the call passed by the gate (and must not leave it).
    bool enter(Threads group) {
        std::unique_lock lock(mutex_);
        if (group == Threads::one && !lowered_ && openblas_get_num_threads() <= 1) return false;
        const auto admitted = [&] {
            if (members_ == 0) return waiting(other(group)) == 0 || turn_ == group;
            return active_ == group && waiting(other(group)) == 0;
        };
        if (!admitted()) {
            ++waiting(group);
            lock.unlock();
            observe(group, GateEvent::waiting);
            lock.lock();
            changed_.wait(lock, admitted);
            --waiting(group);
        }
        if (members_++ == 0) {
            active_ = group;
            if (group == Threads::one) {
                const int count = openblas_get_num_threads();
                if (count > 1) {
                    restore_ = count;
                    lowered_ = true;
                    __real_openblas_set_num_threads(1);
                }
            }
        }
        lock.unlock();
        observe(group, GateEvent::entered);
        return true;
    }

    void leave(Threads group) {
        std::lock_guard lock(mutex_);
        if (--members_ > 0) return;
        if (lowered_) {
            lowered_ = false;
            // A count other than ours was set past the wrapper (by a library linked without it): that one stands.
            if (openblas_get_num_threads() == 1) __real_openblas_set_num_threads(restore_);
        }
        turn_ = other(group);
        changed_.notify_all();
    }

    // A count set from outside while ours is lowered is the one put back: it is not applied at once, so the
    // one-thread calls still running keep their one thread, and the caller's count is not lost to ours.
    void set(int count) {
        std::lock_guard lock(mutex_);
        if (lowered_) {
            restore_ = count;
            return;
        }
        __real_openblas_set_num_threads(count);
    }

    std::atomic<GateObserver> observer{nullptr};

private:
    static Threads other(Threads group) { return group == Threads::one ? Threads::process : Threads::one; }
    int& waiting(Threads group) { return waiting_[group == Threads::one ? 1 : 0]; }
    void observe(Threads group, GateEvent event) const {
        if (const auto call = observer.load()) call(group, event);
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    int members_ = 0;
    int waiting_[2] = {0, 0};
    Threads active_ = Threads::process;
    Threads turn_ = Threads::one;
    bool lowered_ = false;
    int restore_ = 0;
};

Gate& gate() {
    static Gate g;
    return g;
}

// How many sections this thread holds the one-thread turn for; its calls meanwhile pass the gate.
thread_local int heldSections = 0;

// OpenBLAS 0.3 runs level-1 calls under 10 000 elements, gemv under 9 216 and gemm under 262 144 multiply-adds on
// the calling thread alone: those skip the gate, which keeps it off the engines' small hot calls.
constexpr double kMaySpread = 8192;

template <class Call>
void gated(Threads group, double work, Call&& call) noexcept {
    if (work < kMaySpread || heldSections > 0 || !gate().enter(group)) {
        call();
        return;
    }
    call();
    gate().leave(group);
}

template <class Call>
void shared(double work, Call&& call) noexcept {
    gated(Threads::process, work, call);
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
    gated(threads, work(m, n, k), call);
}

OneThreadSection::OneThreadSection() noexcept {
    if (heldSections > 0) {
        ++heldSections;
        held_ = true;
    } else if (gate().enter(Threads::one)) {
        heldSections = 1;
        held_ = true;
    }
}

OneThreadSection::~OneThreadSection() {
    if (!held_) return;
    if (--heldSections == 0) gate().leave(Threads::one);
}

void setGateObserver(GateObserver observer) noexcept { gate().observer.store(observer); }

}  // namespace platform::dsp::blas

void __wrap_openblas_set_num_threads(int count) { platform::dsp::blas::gate().set(count); }
