#include "Platform/desktop/AccessibilityTree.hpp"

#include <atspi/atspi.h>

namespace platform::desktop::accessibility {

struct Element::Handle {
    AtspiAccessible* accessible;
};

namespace {

bool initialised() {
    // atspi_init answers 0 on the first call and 1 when already initialised; other values are failures.
    static const int status = atspi_init();
    return status == 0 || status == 1;
}

std::optional<std::string> taken(gchar* text, GError* error) {
    if (error) {
        g_error_free(error);
        g_free(text);
        return std::nullopt;
    }
    if (!text) return std::nullopt;
    std::string result(text);
    g_free(text);
    return result;
}

std::shared_ptr<Element> wrap(AtspiAccessible* accessible) {
    if (!accessible) return nullptr;
    return std::make_shared<Element>(new Element::Handle{accessible});
}

bool hasState(AtspiAccessible* accessible, AtspiStateType state) {
    AtspiStateSet* states = atspi_accessible_get_state_set(accessible);
    if (!states) return false;
    const bool contains = atspi_state_set_contains(states, state);
    g_object_unref(states);
    return contains;
}

}  // namespace

Element::Element(Handle* handle) : handle_(handle) {}

Element::~Element() {
    g_object_unref(handle_->accessible);
    delete handle_;
}

std::optional<std::string> Element::role() const {
    GError* error = nullptr;
    const AtspiRole role = atspi_accessible_get_role(handle_->accessible, &error);
    if (error) {
        g_error_free(error);
        return std::nullopt;
    }
    switch (role) {
        case ATSPI_ROLE_ENTRY: case ATSPI_ROLE_PASSWORD_TEXT: return "AXTextField";
        case ATSPI_ROLE_TEXT: return "AXTextArea";
        case ATSPI_ROLE_FRAME: case ATSPI_ROLE_WINDOW: case ATSPI_ROLE_DIALOG: return "AXWindow";
        case ATSPI_ROLE_APPLICATION: return "AXApplication";
        default: return "AXUnknown";
    }
}

std::optional<bool> Element::focused() const {
    AtspiStateSet* states = atspi_accessible_get_state_set(handle_->accessible);
    if (!states) return std::nullopt;
    const bool contains = atspi_state_set_contains(states, ATSPI_STATE_FOCUSED);
    g_object_unref(states);
    return contains;
}

std::optional<std::vector<std::shared_ptr<Element>>> Element::children() const {
    GError* error = nullptr;
    const gint count = atspi_accessible_get_child_count(handle_->accessible, &error);
    if (error) {
        g_error_free(error);
        return std::nullopt;
    }
    std::vector<std::shared_ptr<Element>> result;
    for (gint i = 0; i < count; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(handle_->accessible, i, &error);
        if (error) {
            g_error_free(error);
            error = nullptr;
            continue;
        }
        if (auto element = wrap(child)) result.push_back(std::move(element));
    }
    return result;
}

std::optional<std::string> Element::value() const {
    AtspiText* text = atspi_accessible_get_text_iface(handle_->accessible);
    if (!text) return std::nullopt;
    GError* error = nullptr;
    const gint count = atspi_text_get_character_count(text, &error);
    std::optional<std::string> result;
    if (error) {
        g_error_free(error);
    } else {
        gchar* whole = atspi_text_get_text(text, 0, count, &error);
        result = taken(whole, error);
    }
    g_object_unref(text);
    return result;
}

std::optional<std::string> Element::description() const {
    GError* error = nullptr;
    gchar* text = atspi_accessible_get_description(handle_->accessible, &error);
    return taken(text, error);
}

std::shared_ptr<Element> Element::focusedWindow() const {
    auto children = this->children();
    if (!children) return nullptr;
    for (auto& child : *children)
        if (child->role() == "AXWindow" && hasState(child->handle_->accessible, ATSPI_STATE_ACTIVE)) return child;
    return nullptr;
}

bool Element::sameElement(const Element& other) const {
    // An element's identity is its bus name and object path, held by the public parent object.
    const AtspiObject& mine = handle_->accessible->parent;
    const AtspiObject& theirs = other.handle_->accessible->parent;
    if (!mine.app || !theirs.app || !mine.path || !theirs.path) return false;
    return g_strcmp0(mine.app->bus_name, theirs.app->bus_name) == 0 && g_strcmp0(mine.path, theirs.path) == 0;
}

bool trusted() {
    if (!initialised()) return false;
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop) return false;
    GError* error = nullptr;
    const gint count = atspi_accessible_get_child_count(desktop, &error);
    g_object_unref(desktop);
    if (error) {
        g_error_free(error);
        return false;
    }
    return count >= 0;  // the registry answered its list of applications (it may be empty)
}

std::shared_ptr<Element> applicationElement(pid_t pid) {
    if (!initialised()) return nullptr;
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop) return nullptr;
    GError* error = nullptr;
    const gint count = atspi_accessible_get_child_count(desktop, &error);
    std::shared_ptr<Element> found;
    if (error) {
        g_error_free(error);
    } else {
        for (gint i = 0; i < count && !found; ++i) {
            AtspiAccessible* child = atspi_accessible_get_child_at_index(desktop, i, &error);
            if (error) {
                g_error_free(error);
                error = nullptr;
                continue;
            }
            if (!child) continue;
            const guint process = atspi_accessible_get_process_id(child, &error);
            if (error) {
                g_error_free(error);
                error = nullptr;
            } else if (static_cast<pid_t>(process) == pid) {
                found = wrap(child);
                continue;
            }
            g_object_unref(child);
        }
    }
    g_object_unref(desktop);
    return found;
}

}  // namespace platform::desktop::accessibility
