/*
 * Implements the fake desktop's behaviour: a tree of fake accessibility elements, a clipboard
 * whose counter rises on every change, a key poster that edits the composer's text, a
 * prefix-checking image codec and a manual scheduler. Clipboard writes and clears, URL opens and
 * key posts are appended to log in order. installAgent sets onOpen so that opening a URL makes pid
 * 42 running and frontmost with the given text shown. environment() hands all of this to the code
 * under test through non-owning shared pointers, with both the scheduler and the wall clock driven
 * by now.
 */
#include "tests/support/handoff/FakeDesktop.hpp"

namespace corvane::handoff::testing {

std::shared_ptr<FakeElement> FakeElement::make(std::optional<std::string> role) {
    auto element = std::make_shared<FakeElement>();
    element->roleValue = std::move(role);
    return element;
}

// Returns the child so calls can chain down a tree, as installAgent does.
std::shared_ptr<FakeElement> FakeElement::add(std::shared_ptr<FakeElement> child) {
    childElements.push_back(child);
    return child;
}

std::optional<std::vector<std::shared_ptr<AccessibilityElement>>> FakeElement::children() const {
    // Counts reads so tests can see how often a walk touched this element; each call returns a
    // fresh vector of the children upcast to the base type.
    ++childReads;
    return std::vector<std::shared_ptr<AccessibilityElement>>(childElements.begin(), childElements.end());
}

FakeDesktop::FakeDesktop() = default;

std::shared_ptr<AccessibilityElement> FakeDesktop::applicationElement(pid_t pid) {
    auto found = applicationElements.find(pid);
    return found == applicationElements.end() ? nullptr : found->second;
}

bool FakeDesktop::openURL(const std::string& url) {
    log.push_back("open " + url);
    if (!acceptURL) return false;
    opened.push_back(url);
    if (onOpen) onOpen(url);
    return true;
}

// Every clipboard change raises counter, so the change count moves on clear, write and userCopies
// alike.
void FakeDesktop::clear() {
    log.push_back("clear");
    clipboard.clear();
    ++counter;
}

void FakeDesktop::write(const std::vector<ClipboardItem>& items) {
    std::string entry = "write";
    for (const auto& item : items)
        for (const auto& [type, data] : item) entry += " " + type;
    log.push_back(entry);
    clipboard.insert(clipboard.end(), items.begin(), items.end());
    ++counter;
}

void FakeDesktop::userCopies(const std::string& text) {
    // Replaces the clipboard with one plain-text item and counts the change, but logs nothing,
    // since it is not the hand-off's own action.
    clipboard = {{{plainTextType, text}}};
    ++counter;
}

void FakeDesktop::post(int virtualKey, bool command) {
    // Key 0 is named A, 9 is V and 51 is Delete, matching the behaviour below; any other key is
    // logged by its number.
    std::string name = virtualKey == 0 ? "A" : virtualKey == 9 ? "V" : virtualKey == 51 ? "Delete"
                                                                                         : std::to_string(virtualKey);
    keys.push_back(name + (command ? "+cmd" : ""));
    log.push_back("key " + keys.back());
    // A key edits the composer only when one is installed, some process is frontmost and the
    // composer is focused; otherwise it is only recorded.
    if (composer && frontmost && composer->focusedValue) {
        auto& value = composer->textValue;
        if (virtualKey == 0 && command) {
            selectedAll = true;
        } else if (virtualKey == 51 && !command) {
            // Delete takes the first case that applies: a forced leftover, then a prior select-all
            // clearing everything, then removal of one character; every Delete ends the selection.
            if (deleteLeaves) value = *deleteLeaves;
            else if (selectedAll) value = "";
            else if (value && !value->empty()) value->pop_back();
            selectedAll = false;
        } else if (virtualKey == 9 && command && !clipboard.empty()) {
            // Paste reads only the first clipboard item, appending its plain text and counting
            // each PNG entry.
            for (const auto& [type, data] : clipboard.front()) {
                if (type == plainTextType && !textBecomesAttachment) value = value.value_or("") + data;
                if (type == pngType) ++pastedImages;
            }
        }
    }
    // Runs after the composer update, so the hook sees the key's effect.
    if (afterKey) afterKey(keys.size());
}

bool FakeDesktop::decodes(const Bytes& data) {
    ++decodeCalls;
    return data.rfind("IMG", 0) == 0;
}

std::optional<Bytes> FakeDesktop::png(const Bytes& data) {
    if (!decodes(data) || refusePng) return std::nullopt;
    // Replaces the three-byte prefix and keeps the rest, so "IMG123" becomes "PNG123".
    return "PNG" + data.substr(3);
}

// Runs work in time order up to now + limit, moving now to each item's time first; work queued
// during the run also runs if due before the end, equal times run in insertion order, and now
// stays at the last item run.
void FakeDesktop::runFor(double limit) {
    const double end = now + limit;
    while (!pending.empty() && pending.begin()->first <= end) {
        auto first = pending.begin();
        now = first->first;
        auto work = std::move(first->second);
        pending.erase(first);
        work();
    }
}

Environment FakeDesktop::environment() {
    // The fake outlives every hand-off made over it; the shared pointers do not own it.
    auto self = std::shared_ptr<FakeDesktop>(this, [](FakeDesktop*) {});
    Environment environment;
    environment.accessibility = self;
    environment.applications = self;
    environment.clipboard = self;
    environment.keys = self;
    environment.images = self;
    // Each wait is recorded and queued relative to the current now.
    environment.scheduler = [this](double seconds, std::function<void()> work) {
        waits.push_back(seconds);
        pending.emplace(now + seconds, std::move(work));
    };
    environment.wallClock = [this] { return now; };
    return environment;
}

void FakeDesktop::installAgent(const std::string& bundleID, const std::string& shownText) {
    auto application = FakeElement::make("AXApplication");
    auto window = FakeElement::make("AXWindow");
    application->window = window;
    auto group = window->add(FakeElement::make("AXGroup"));
    composer = group->add(FakeElement::make("AXTextArea"));
    composer->focusedValue = true;
    composer->textValue = "";
    applicationElements[42] = application;
    onOpen = [this, bundleID, shownText](const std::string&) {
        // running and frontmost are filled only when a URL is opened, so before that the agent
        // cannot be found.
        running[bundleID] = {42};
        frontmost = 42;
        composer->textValue = shownText;
    };
}

// Returns the first plain-text entry, or an empty string when the item has none.
std::string text(const ClipboardItem& item) {
    for (const auto& [type, data] : item)
        if (type == plainTextType) return data;
    return {};
}

}  // namespace corvane::handoff::testing
