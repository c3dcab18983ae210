#include "Platform/desktop/MainThread.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

namespace platform::desktop {

bool isMainThread() {
    const QCoreApplication* app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

bool post(std::function<void()> work) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) return false;
    return QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
}

namespace {
// Where a waiting worker learns that its work ran, or that it never will.
struct Rendezvous {
    std::mutex mutex;
    std::condition_variable changed;
    bool finished = false;
    bool ran = false;
    std::exception_ptr error;
};

// Destroyed with the queued work, whether or not the work ran: an application that shuts down with work still
// queued must release the worker that waits for it.
struct Release {
    explicit Release(std::shared_ptr<Rendezvous> r) : rendezvous(std::move(r)) {}
    Release(const Release&) = delete;
    Release& operator=(const Release&) = delete;
    std::shared_ptr<Rendezvous> rendezvous;
    ~Release() {
        std::lock_guard lock(rendezvous->mutex);
        rendezvous->finished = true;
        rendezvous->changed.notify_all();
    }
};
}  // namespace

bool postAndWait(std::function<void()> work) {
    if (isMainThread()) {
        work();
        return true;
    }
    auto rendezvous = std::make_shared<Rendezvous>();
    auto release = std::make_shared<Release>(rendezvous);
    const bool queued = post([rendezvous, release = std::move(release), work = std::move(work)]() mutable {
        std::exception_ptr error;
        try {
            work();
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard lock(rendezvous->mutex);
        rendezvous->ran = true;
        rendezvous->error = error;
    });
    if (!queued) return false;
    std::unique_lock lock(rendezvous->mutex);
    rendezvous->changed.wait(lock, [&] { return rendezvous->finished; });
    if (rendezvous->error) std::rethrow_exception(rendezvous->error);
    return rendezvous->ran;
}

void runEventsFor(std::chrono::milliseconds duration) {
    if (QCoreApplication::instance() == nullptr) return;
    QEventLoop loop;
    QTimer::singleShot(duration, &loop, &QEventLoop::quit);
    loop.exec();
}

struct Timer::Impl {
    std::unique_ptr<QTimer> timer;
    std::function<void()> fire;
};

Timer::Timer() = default;
Timer::~Timer() { invalidate(); }
Timer::Timer(Timer&&) noexcept = default;
Timer& Timer::operator=(Timer&& other) noexcept {
    if (this != &other) {
        invalidate();
        impl_ = std::move(other.impl_);
    }
    return *this;
}

Timer Timer::repeating(Seconds interval, std::function<void()> fire) {
    Timer t;
    t.impl_ = std::make_unique<Impl>();
    t.impl_->fire = std::move(fire);
    t.impl_->timer = std::make_unique<QTimer>();
    QTimer* q = t.impl_->timer.get();
    q->setTimerType(Qt::PreciseTimer);
    q->setInterval(std::chrono::milliseconds(static_cast<long long>(interval.count() * 1000.0 + 0.5)));
    Impl* impl = t.impl_.get();  // stable: the Impl moves with the Timer as a pointer
    QObject::connect(q, &QTimer::timeout, q, [impl] {
        // Copy first: the callback may invalidate the very timer that is firing.
        auto fire = impl->fire;
        if (fire) fire();
    });
    q->start();
    return t;
}

Timer Timer::singleShot(Seconds delay, std::function<void()> fire) {
    Timer t = repeating(delay, {});
    QTimer* q = t.impl_->timer.get();
    q->setSingleShot(true);
    Impl* impl = t.impl_.get();
    impl->fire = [impl, fire = std::move(fire)] {
        impl->fire = nullptr;  // from here on the timer counts as spent
        fire();
    };
    return t;
}

void Timer::invalidate() {
    if (!impl_) return;
    if (impl_->timer) {
        impl_->timer->stop();
        // The timer may be the one whose signal is being delivered right now; let the event loop delete it.
        impl_->timer.release()->deleteLater();
    }
    impl_.reset();
}

bool Timer::isValid() const { return impl_ && impl_->timer && impl_->timer->isActive(); }

}  // namespace platform::desktop
