#include "Platform/desktop/ListeningActivity.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusReply>
#include <QtDBus/QDBusUnixFileDescriptor>

namespace platform::desktop {
namespace {
// A missing or stuck service must not hold up the main thread for long.
constexpr int kCallTimeoutMs = 2000;

class DBusAwakeServices final : public AwakeServices {
public:
    std::optional<std::uint32_t> inhibitIdle(const std::string& reason) override {
        auto bus = QDBusConnection::sessionBus();
        if (!bus.isConnected()) return std::nullopt;
        auto call = QDBusMessage::createMethodCall("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                                   "org.freedesktop.ScreenSaver", "Inhibit");
        call << QStringLiteral("Corvane") << QString::fromStdString(reason);
        const QDBusReply<quint32> reply = bus.call(call, QDBus::Block, kCallTimeoutMs);
        if (!reply.isValid()) return std::nullopt;
        return reply.value();
    }

    void uninhibitIdle(std::uint32_t cookie) override {
        auto bus = QDBusConnection::sessionBus();
        if (!bus.isConnected()) return;
        auto call = QDBusMessage::createMethodCall("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                                   "org.freedesktop.ScreenSaver", "UnInhibit");
        call << static_cast<quint32>(cookie);
        bus.call(call, QDBus::Block, kCallTimeoutMs);
    }

    int inhibitSleep(const std::string& why) override {
        auto bus = QDBusConnection::systemBus();
        if (!bus.isConnected()) return -1;
        auto call = QDBusMessage::createMethodCall("org.freedesktop.login1", "/org/freedesktop/login1",
                                                   "org.freedesktop.login1.Manager", "Inhibit");
        call << QStringLiteral("sleep") << QStringLiteral("Corvane") << QString::fromStdString(why)
             << QStringLiteral("block");
        const QDBusReply<QDBusUnixFileDescriptor> reply = bus.call(call, QDBus::Block, kCallTimeoutMs);
        if (!reply.isValid() || !reply.value().isValid()) return -1;
        // The reply's descriptor closes with the reply; keep a copy of our own.
        return ::fcntl(reply.value().fileDescriptor(), F_DUPFD_CLOEXEC, 3);
    }

    void releaseSleep(int descriptor) override {
        if (descriptor >= 0) ::close(descriptor);
    }
};
}  // namespace

std::shared_ptr<AwakeServices> dbusAwakeServices() { return std::make_shared<DBusAwakeServices>(); }

}  // namespace platform::desktop
