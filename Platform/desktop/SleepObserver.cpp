#include "Platform/desktop/SleepObserver.hpp"

#include <QDBusConnection>
#include <QObject>

#include "Platform/desktop/MainThread.hpp"

namespace platform::desktop {

namespace {

const QString kService = QStringLiteral("org.freedesktop.login1");
const QString kPath = QStringLiteral("/org/freedesktop/login1");
const QString kInterface = QStringLiteral("org.freedesktop.login1.Manager");
const QString kSignal = QStringLiteral("PrepareForSleep");

// Qt DBus delivers signals only to slots, so the receiver is a small QObject.
class SleepReceiver : public QObject {
    Q_OBJECT
public:
    explicit SleepReceiver(std::function<void()> willSleep) : willSleep_(std::move(willSleep)) {}

public Q_SLOTS:
    void prepareForSleep(bool start) {
        if (!start) return;  // waking up
        // Handed to the main thread as a task of its own, after what is already queued there.
        auto willSleep = willSleep_;
        post([willSleep] { willSleep(); });
    }

private:
    std::function<void()> willSleep_;
};

}  // namespace

std::shared_ptr<void> observeSystemSleep(std::function<void()> willSleep) {
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) return nullptr;
    auto receiver = std::shared_ptr<SleepReceiver>(new SleepReceiver(std::move(willSleep)), [](SleepReceiver* r) {
        QDBusConnection::systemBus().disconnect(kService, kPath, kInterface, kSignal, r, SLOT(prepareForSleep(bool)));
        delete r;
    });
    if (!bus.connect(kService, kPath, kInterface, kSignal, receiver.get(), SLOT(prepareForSleep(bool)))) {
        return nullptr;
    }
    return receiver;
}

}  // namespace platform::desktop

#include "SleepObserver.moc"
