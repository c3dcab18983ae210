#pragma once
// A fake desktop for the hand-off's logic: one agent application whose window holds a composer, a clipboard with a
// change counter, a key poster whose composer gives Command-A, Delete and Command-V their meaning, an image codec
// that accepts data starting with "IMG", and a manual scheduler on a manual clock (the wall clock moves with it).

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CorvaneRecorder/handoff/DesktopHandoff.hpp"

namespace corvane::handoff::testing {

class FakeElement : public AccessibilityElement, public std::enable_shared_from_this<FakeElement> {
public:
    std::optional<std::string> roleValue;
    bool focusedValue = false;
    std::vector<std::shared_ptr<FakeElement>> childElements;
    std::optional<std::string> textValue;
    std::optional<std::string> descriptionValue;
    std::shared_ptr<FakeElement> focusedUI;     // set on an application element only
    std::shared_ptr<FakeElement> window;        // likewise
    mutable int childReads = 0;

    static std::shared_ptr<FakeElement> make(std::optional<std::string> role = std::nullopt);
    std::shared_ptr<FakeElement> add(std::shared_ptr<FakeElement> child);

    std::shared_ptr<AccessibilityElement> focusedUIElement() const override { return focusedUI; }
    std::shared_ptr<AccessibilityElement> focusedWindow() const override { return window; }
    std::optional<std::string> role() const override { return roleValue; }
    std::optional<bool> focused() const override { return focusedValue; }
    std::optional<std::vector<std::shared_ptr<AccessibilityElement>>> children() const override;
    std::optional<std::string> value() const override { return textValue; }
    std::optional<std::string> description() const override { return descriptionValue; }
    bool sameElement(const AccessibilityElement& other) const override { return &other == this; }
};

/// What the fake desktop saw, in order: "key A+cmd", "clear", "write <type>...", "open <url>".
struct FakeDesktop : Accessibility, Applications, Clipboard, KeyPoster, ImageCodec {
    FakeDesktop();

    // Accessibility.
    bool trusted = true;
    std::map<pid_t, std::shared_ptr<FakeElement>> applicationElements;
    bool isTrusted() override { return trusted; }
    std::shared_ptr<AccessibilityElement> applicationElement(pid_t pid) override;

    // Applications.
    std::optional<pid_t> frontmost;
    std::map<std::string, std::vector<pid_t>> running;
    bool acceptURL = true;
    std::vector<std::string> opened;
    /// Runs when a URL is opened (the agent showing up, with its marker).
    std::function<void(const std::string&)> onOpen;
    std::optional<pid_t> frontmostProcess() override { return frontmost; }
    std::vector<pid_t> runningProcesses(const std::string& bundleID) override { return running[bundleID]; }
    bool openURL(const std::string& url) override;

    // Clipboard.
    std::int64_t counter = 1;
    std::vector<ClipboardItem> clipboard;
    std::int64_t changeCount() override { return counter; }
    std::vector<ClipboardItem> items() override { return clipboard; }
    void clear() override;
    void write(const std::vector<ClipboardItem>& items) override;
    /// A copy by another application.
    void userCopies(const std::string& text);

    // Keys and the composer: the text of `composer` and the images pasted into it.
    std::shared_ptr<FakeElement> composer;
    bool selectedAll = false;
    int pastedImages = 0;
    /// When set, Delete leaves this text behind (an editor that refuses to clear).
    std::optional<std::string> deleteLeaves;
    /// When true, pasted text becomes an attachment and the composer stays empty.
    bool textBecomesAttachment = false;
    std::vector<std::string> keys;
    /// Runs after each key post, with the number of keys posted so far.
    std::function<void(std::size_t)> afterKey;
    void post(int virtualKey, bool command) override;

    // Images.
    int decodeCalls = 0;
    bool refusePng = false;
    bool decodes(const Bytes& data) override;
    std::optional<Bytes> png(const Bytes& data) override;

    // Scheduler and clocks.
    double now = 1000.0;
    std::multimap<double, std::function<void()>> pending;
    std::vector<double> waits;
    /// Runs pending work in time order until none is left or `limit` seconds have passed.
    void runFor(double limit = 60.0);

    std::vector<std::string> log;

    /// An environment over this desktop (which must outlive it).
    Environment environment();
    /// Builds the agent "com.anthropic.claudefordesktop" as pid 42, frontmost, whose composer shows `shownText` when
    /// a URL is opened.
    void installAgent(const std::string& bundleID, const std::string& shownText);
};

std::string text(const ClipboardItem& item);

}  // namespace corvane::handoff::testing
