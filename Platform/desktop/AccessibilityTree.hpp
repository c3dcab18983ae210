#pragma once
// Other applications' accessibility trees over AT-SPI (libatspi). Roles read in the desktop's portable names
// ("AXTextField" for an entry, "AXTextArea" for a text, "AXWindow" for a frame, "AXApplication"; others "AXUnknown").
// AT-SPI has no focused-element attribute of an application: callers search the focused window instead.
// Every read is a synchronous D-Bus call; none when it fails.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace platform::desktop::accessibility {

class Element {
public:
    ~Element();
    Element(const Element&) = delete;
    Element& operator=(const Element&) = delete;

    std::optional<std::string> role() const;
    /// The FOCUSED state.
    std::optional<bool> focused() const;
    std::optional<std::vector<std::shared_ptr<Element>>> children() const;
    /// The text interface's whole text.
    std::optional<std::string> value() const;
    std::optional<std::string> description() const;
    /// The application's child frame with the ACTIVE state (on an application element).
    std::shared_ptr<Element> focusedWindow() const;
    /// Same bus name and object path.
    bool sameElement(const Element& other) const;

    struct Handle;
    explicit Element(Handle* handle);

private:
    Handle* handle_;
};

/// True when the accessibility bus answers and its registry lists applications.
bool trusted();
/// The desktop's child application whose process is `pid`; none when there is none.
std::shared_ptr<Element> applicationElement(pid_t pid);

}  // namespace platform::desktop::accessibility
