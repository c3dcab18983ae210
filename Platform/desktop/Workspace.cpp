/*
 * Finds, reads and launches desktop applications using the freedesktop conventions. Base folders
 * come from the XDG variables with their usual defaults. Application entries are looked up by id
 * in each data folder's applications directory, and their Exec lines are split into argument
 * vectors with field codes substituted. URL opening maps the URL's scheme to an x-scheme-handler
 * default in the mimeapps.list files, searched from config folders to data folders, and launches
 * that entry with the URL. Settings opening tries a fixed table of settings programs and appends a
 * page name. Programs are started detached through QProcess.
 */
#include "Platform/desktop/Workspace.hpp"

#include <cctype>
#include <fstream>
#include <sstream>

#include <QCoreApplication>
#include <QIcon>
#include <QImage>
#include <QProcess>
#include <QStringList>

#include "Platform/desktop/MainThread.hpp"
#include "Platform/system/Env.hpp"

namespace platform::desktop::workspace {
namespace {

namespace fs = std::filesystem;

// An unset HOME gives an empty string, so the fallbacks below become relative paths such as
// ".local/share".
std::string home() { return platform::env::get("HOME").value_or(""); }

fs::path folderOr(const char* variable, const fs::path& fallback) {
    const auto v = platform::env::get(variable);
    // A variable that is set but empty is treated as unset.
    return v && !v->empty() ? fs::path(*v) : fallback;
}

std::vector<fs::path> folderList(const char* variable, const std::string& fallback) {
    const auto v = platform::env::get(variable);
    std::string list = v && !v->empty() ? *v : fallback;
    std::vector<fs::path> result;
    std::stringstream in(list);
    std::string item;
    // Splits on ':' and drops empty items, so "a::b:" yields a and b.
    while (std::getline(in, item, ':')) {
        if (!item.empty()) result.emplace_back(item);
    }
    return result;
}

fs::path dataHome() { return folderOr("XDG_DATA_HOME", fs::path(home()) / ".local/share"); }
fs::path configHome() { return folderOr("XDG_CONFIG_HOME", fs::path(home()) / ".config"); }
std::vector<fs::path> dataDirs() { return folderList("XDG_DATA_DIRS", "/usr/local/share:/usr/share"); }
std::vector<fs::path> configDirs() { return folderList("XDG_CONFIG_DIRS", "/etc/xdg"); }

// The string-level escapes of a desktop-entry value.
std::string unescapeValue(const std::string& value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        const char c = value[++i];
        switch (c) {
            case 's': out += ' '; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            default:
                out += '\\';
                out += c;
        }
    }
    return out;
}

// The keys of one group of an INI-style file, in order.
std::vector<std::pair<std::string, std::string>> readGroup(const fs::path& path, const std::string& group) {
    std::vector<std::pair<std::string, std::string>> keys;
    std::ifstream in(path);
    std::string line;
    bool inside = false;
    // Keys before the first header and in other groups are skipped. Each header switches the
    // state, so a group that appears twice is read twice. CRLF endings are trimmed and lines
    // without '=' are ignored. Duplicate keys are all returned in file order, and a file that
    // cannot be opened yields no keys.
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            inside = line == "[" + group + "]";
            continue;
        }
        if (!inside) continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        // Strips spaces and tabs at both ends; an all-blank string becomes empty.
        auto trim = [](std::string s) {
            const auto b = s.find_first_not_of(" \t");
            const auto e = s.find_last_not_of(" \t");
            return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
        };
        keys.emplace_back(trim(line.substr(0, eq)), trim(line.substr(eq + 1)));
    }
    return keys;
}

std::string schemeOf(const std::string& url) {
    const auto colon = url.find(':');
    if (colon == std::string::npos || colon == 0) return {};
    for (std::size_t i = 0; i < colon; ++i) {
        const char c = url[i];
        const bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
                        (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
        if (!ok) return {};
    }
    std::string scheme = url.substr(0, colon);
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return scheme;
}

bool startDetached(const std::vector<std::string>& arguments, std::string& error) {
    QStringList rest;
    // arguments.front() is the program and the rest are passed to it as separate arguments, with
    // no shell involved. The caller must pass a non-empty vector; every caller here gets one from
    // execArguments.
    for (std::size_t i = 1; i < arguments.size(); ++i) rest << QString::fromStdString(arguments[i]);
    if (!QProcess::startDetached(QString::fromStdString(arguments.front()), rest)) {
        error = "The application could not be started: " + arguments.front();
        return false;
    }
    return true;
}

bool launch(const DesktopEntry& entry, const std::optional<std::string>& url, std::string& error) {
    // Only %u and %U receive the URL; every other field code expands to nothing.
    const auto arguments = execArguments(entry.exec, url);
    if (!arguments) {
        error = "The application's Exec line is malformed: " + entry.path.string();
        return false;
    }
    return startDetached(*arguments, error);
}

// The desktops' settings programs by desktop-file id, and each one's names for the pages (KDE names its modules).
struct SettingsProgram {
    const char* id;
    const char* sound;
    const char* keyboard;
};
// Entry order is the order openSettings tries them in: GNOME ids first, then KDE.
constexpr SettingsProgram settingsPrograms[] = {
    {"org.gnome.Settings", "sound", "keyboard"},
    {"gnome-control-center", "sound", "keyboard"},
    {"systemsettings", "kcm_pulseaudio", "kcm_keys"},
    {"kdesystemsettings", "kcm_pulseaudio", "kcm_keys"},
};

}  // namespace

// Matches the entry's id exactly against the table, then appends that program's page name after
// its Exec arguments. For example, an org.gnome.Settings entry with Exec "gnome-control-center"
// gives {"gnome-control-center", "sound"}.
std::optional<std::vector<std::string>> settingsCommand(const DesktopEntry& entry, SettingsPage page) {
    for (const auto& program : settingsPrograms) {
        if (entry.id != program.id) continue;
        auto arguments = execArguments(entry.exec, std::nullopt);
        if (!arguments) return std::nullopt;
        arguments->push_back(page == SettingsPage::sound ? program.sound : program.keyboard);
        return arguments;
    }
    return std::nullopt;
}

// Stops at the first program that is found and starts. Errors from earlier attempts are discarded,
// so false only means none succeeded.
bool openSettings(SettingsPage page) {
    for (const auto& program : settingsPrograms) {
        const auto location = applicationLocation(program.id);
        if (!location) continue;
        const auto entry = readEntry(*location);
        if (!entry) continue;
        const auto command = settingsCommand(*entry, page);
        std::string error;
        if (command && startDetached(*command, error)) return true;
    }
    return false;
}

std::optional<DesktopEntry> readEntry(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    DesktopEntry entry;
    entry.path = path;
    // stem drops only the last extension, so "org.gnome.Settings.desktop" gives the id
    // "org.gnome.Settings".
    entry.id = path.stem().string();
    bool application = false;
    // Only exact keys count, so localised keys such as Name[de] are ignored, and a repeated key
    // overwrites the earlier one. An entry whose Type is not Application, or whose Exec is empty,
    // is rejected below.
    for (const auto& [key, value] : readGroup(path, "Desktop Entry")) {
        if (key == "Type") application = value == "Application";
        if (key == "Name") entry.name = unescapeValue(value);
        if (key == "Exec") entry.exec = unescapeValue(value);
        if (key == "Icon") entry.icon = unescapeValue(value);
    }
    if (!application || entry.exec.empty()) return std::nullopt;
    return entry;
}

std::optional<std::vector<std::string>> execArguments(const std::string& exec, const std::optional<std::string>& url) {
    // Characters that must be quoted in an Exec value; unquoted, any of them invalidates the whole
    // line. Tab and newline are included, so only a plain space separates arguments.
    static const std::string reserved = "\t\n\"'\\><~|&;$*?#()`";
    std::vector<std::string> args;
    std::string current;
    bool inArgument = false;
    bool quoted = false;
    // Whether the argument consisted only of one field code, so that it vanishes with the code.
    bool onlyFieldCode = false;
    auto finish = [&] {
        // An empty quoted argument ("") is kept, but an argument left empty only by a dropped
        // field code is not. Repeated spaces add nothing, because inArgument is already false.
        if (inArgument && !(onlyFieldCode && current.empty())) args.push_back(current);
        current.clear();
        inArgument = false;
        onlyFieldCode = false;
    };
    for (std::size_t i = 0; i < exec.size(); ++i) {
        const char c = exec[i];
        if (quoted) {
            if (c == '"') {
                quoted = false;
            } else if (c == '\\') {
                // Inside quotes, a backslash must escape one of the four listed characters. A
                // trailing backslash or any other escape rejects the line.
                if (i + 1 == exec.size()) return std::nullopt;
                const char n = exec[++i];
                if (n != '"' && n != '`' && n != '$' && n != '\\') return std::nullopt;
                current += n;
            } else {
                current += c;
            }
            continue;
        }
        if (c == ' ') {
            finish();
            continue;
        }
        if (c == '"') {
            quoted = true;
            inArgument = true;
            continue;
        }
        if (c == '%') {
            if (i + 1 == exec.size()) return std::nullopt;
            const char code = exec[++i];
            // Records whether the code opens a new argument. "firefox %u" gives {"firefox", url}
            // with a URL and {"firefox"} without one, while "app --file=%f" keeps "--file="
            // because the code did not stand alone.
            const bool alone = !inArgument;
            inArgument = true;
            if (code == '%') {
                current += '%';
            } else if (code == 'u' || code == 'U') {
                if (url) current += *url;
                onlyFieldCode = alone && !url;
            } else {
                onlyFieldCode = alone;
            }
            continue;
        }
        if (reserved.find(c) != std::string::npos) return std::nullopt;
        inArgument = true;
        onlyFieldCode = false;
        current += c;
    }
    // An unclosed quote rejects the line. So does a result whose program is missing or empty: "%f"
    // alone leaves no arguments, and "\"\" x" starts with an empty one.
    if (quoted) return std::nullopt;
    finish();
    if (args.empty() || args.front().empty()) return std::nullopt;
    return args;
}

std::optional<fs::path> applicationLocation(const std::string& identifier) {
    // An id containing '/' is refused, so it can only name a file directly inside an applications
    // folder. The user's data folder is searched before the system ones, and the first file that
    // reads as a valid application entry wins; an invalid file earlier in the order does not hide
    // a valid one later.
    if (identifier.empty() || identifier.find('/') != std::string::npos) return std::nullopt;
    std::vector<fs::path> roots{dataHome()};
    for (const auto& d : dataDirs()) roots.push_back(d);
    for (const auto& root : roots) {
        const fs::path candidate = root / "applications" / (identifier + ".desktop");
        if (readEntry(candidate)) return candidate;
    }
    return std::nullopt;
}

std::optional<std::string> bundleIdentifier(const fs::path& location) {
    // The id is the file stem; a location that is not a valid application entry has none.
    const auto entry = readEntry(location);
    if (!entry) return std::nullopt;
    return entry->id;
}

std::optional<fs::path> applicationForURL(const std::string& url) {
    const std::string scheme = schemeOf(url);
    if (scheme.empty()) return std::nullopt;
    const std::string key = "x-scheme-handler/" + scheme;
    // Search order: the user config folder, the system config folders, the user data applications
    // folder, then the system data applications folders. Within a list, the matching key's ids are
    // tried left to right, and the first one installed wins. The key must match exactly, so it has
    // to be written in lowercase.
    std::vector<fs::path> lists{configHome() / "mimeapps.list"};
    for (const auto& d : configDirs()) lists.push_back(d / "mimeapps.list");
    lists.push_back(dataHome() / "applications" / "mimeapps.list");
    for (const auto& d : dataDirs()) lists.push_back(d / "applications" / "mimeapps.list");
    for (const auto& list : lists) {
        for (const auto& [k, value] : readGroup(list, "Default Applications")) {
            if (k != key) continue;
            std::stringstream ids(value);
            std::string id;
            while (std::getline(ids, id, ';')) {
                // Keeps only names longer than ".desktop" that end with it, then strips the
                // 8-character suffix: "firefox.desktop" looks up "firefox".
                if (id.size() <= 8 || id.substr(id.size() - 8) != ".desktop") continue;
                if (auto location = applicationLocation(id.substr(0, id.size() - 8))) return location;
            }
        }
    }
    return std::nullopt;
}

bool openURL(const std::string& url) {
    const auto location = applicationForURL(url);
    if (!location) return false;
    const auto entry = readEntry(*location);
    std::string error;
    // The launch error text is dropped; only success or failure is reported.
    return entry && launch(*entry, url, error);
}

// The completion receives nullopt on success or an error message. With a QCoreApplication instance
// it is handed to platform::desktop::post instead of being called here; otherwise it runs before
// this function returns.
void openApplication(const fs::path& location, std::function<void(const std::optional<std::string>&)> completion) {
    std::optional<std::string> failure;
    if (const auto entry = readEntry(location)) {
        std::string error;
        if (!launch(*entry, std::nullopt, error)) failure = error;
    } else {
        failure = "No application at " + location.string();
    }
    if (!completion) return;
    if (QCoreApplication::instance() != nullptr) {
        platform::desktop::post([completion = std::move(completion), failure] { completion(failure); });
    } else {
        completion(failure);
    }
}

std::shared_ptr<const QImage> icon(const fs::path& location, int size) {
    const auto entry = readEntry(location);
    if (!entry || entry->icon.empty()) return nullptr;
    const QString name = QString::fromStdString(entry->icon);
    // An absolute Icon value is loaded as a file; any other value is looked up by name in the
    // current icon theme.
    const QIcon found = fs::path(entry->icon).is_absolute() ? QIcon(name) : QIcon::fromTheme(name);
    if (found.isNull()) return nullptr;
    // The pixmap may come back at a different size, so it is scaled again to fit size × size with
    // its aspect ratio kept. A missing entry, icon or image yields nullptr.
    const QImage image = found.pixmap(size, size).toImage();
    if (image.isNull()) return nullptr;
    return std::make_shared<const QImage>(image.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

}  // namespace platform::desktop::workspace
