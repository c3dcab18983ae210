#include "Sonavex/hub/ModelCache.hpp"

#include <algorithm>
#include <system_error>

#include "Platform/system/Files.hpp"
#include "Platform/text/Unicode.hpp"
#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/hub/DownloadError.hpp"
#include "Sonavex/hub/DownloadUtils.hpp"

namespace sonavex::ModelCache {

namespace fs = std::filesystem;

namespace {
// A folder (following links, as the file manager's folder test does).
bool isFolder(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

[[noreturn]] void throwFs(const std::string& what, const fs::path& p, const std::error_code& ec) {
    throw Error(what + " " + p.string() + ": " + ec.message(), "POSIX", ec.value());
}

void removeItem(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
    if (ec) throwFs("Could not remove", p, ec);
}

// The non-empty components of a relative name other than ".", joined by "/" ("" for the folder itself).
std::string normalisedName(const std::string& name) {
    std::string out;
    for (size_t start = 0; start <= name.size();) {
        size_t slash = name.find('/', start);
        if (slash == std::string::npos) slash = name.size();
        const std::string part = name.substr(start, slash - start);
        if (!part.empty() && part != ".") out += (out.empty() ? "" : "/") + part;
        start = slash + 1;
    }
    return out;
}

// A record names a download's required items, a few dozen short lines; the bound only keeps a damaged or foreign
// file from being read in full for every item checked.
constexpr std::uintmax_t maximumRecordBytes = 64 * 1024;

// A name a record may hold, normalised: "" (the whole folder, written ".") or a plain relative path inside the folder,
// in UTF-8. Names are text, so bytes that are not UTF-8 are damage and name nothing.
std::optional<std::string> recordableName(const std::string& name) {
    if (!platform::text::isValidUtf8(name)) return std::nullopt;
    if (!name.empty() && name.front() == '/') return std::nullopt;
    std::string normal = normalisedName(name);
    if (normal.empty() || platform::fs::isSafeRelativePath(normal)) return normal;
    return std::nullopt;
}

struct DownloadRecord {
    std::set<std::string> names;
    // Unreadable, or no record this toolkit wrote: it holds the whole folder, and the next download replaces it.
    bool damaged = false;
};

// A folder's download record; nothing without one. It is outside input: read only when it is a small regular file
// (not through a link), and trusted only when it is whole (every line ended, records are written atomically) and
// names something recognisable. Names that are no plain relative path in UTF-8 are dropped.
std::optional<DownloadRecord> readDownloadRecord(const fs::path& folder) {
    const auto file = platform::fs::readSmallRegularFile(folder / downloadRecordName, maximumRecordBytes);
    using State = platform::fs::SmallFile::State;
    if (file.state == State::absent) return std::nullopt;
    DownloadRecord record;
    if (file.state == State::read && !file.bytes.empty() && file.bytes.back() == '\n') {
        std::string_view text(file.bytes);
        for (size_t start = 0; start < text.size();) {
            const size_t end = text.find('\n', start);
            const std::string_view raw = text.substr(start, end - start);
            // Checked before trimming, which would turn invalid bytes into replacement characters.
            const std::string line = platform::text::isValidUtf8(raw) ? platform::text::trimmedWhitespace(raw) : "";
            if (!line.empty())
                if (auto name = recordableName(line)) record.names.insert(std::move(*name));
            start = end + 1;
        }
    }
    if (record.names.empty()) record = DownloadRecord{{""}, true};
    return record;
}

// Writes the record (or removes it when it names nothing). Whatever stands at its path that is no regular file is
// removed first: the rename cannot replace a folder, and a folder there would fail every later download.
void writeDownloadRecord(const fs::path& folder, const std::set<std::string>& names) {
    const fs::path record = folder / downloadRecordName;
    std::error_code ec;
    const auto type = fs::symlink_status(record, ec).type();
    if (names.empty() || (!ec && type != fs::file_type::not_found && type != fs::file_type::regular)) {
        fs::remove_all(record, ec);
        if (ec) throwFs("Could not remove", record, ec);
    }
    if (names.empty()) return;
    std::string text;
    for (const auto& name : names) text += (name.empty() ? "." : name) + "\n";
    platform::fs::atomicWrite(record, text);
}

// One path is the other or lies inside it ("" holds everything).
bool nested(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty() || a == b) return true;
    const std::string& shorter = a.size() < b.size() ? a : b;
    const std::string& longer = a.size() < b.size() ? b : a;
    return longer.compare(0, shorter.size(), shorter) == 0 && longer[shorter.size()] == '/';
}
}  // namespace

FileError::FileError(long code, fs::path filePath, std::string description)
    : Error(std::move(description), platform::kDataErrorDomain, code), filePath_(std::move(filePath)) {}

bool revisionMatches(const fs::path& folder, const std::string& revision) {
    // Read as the record is: a FIFO, a link or a huge file at the marker's path counts as no marker, never blocks.
    const auto marker = platform::fs::readSmallRegularFile(folder / revisionMarkerName, maximumRecordBytes);
    if (marker.state != platform::fs::SmallFile::State::read) return revision == "main";
    if (!platform::text::isValidUtf8(marker.bytes)) return false;
    return platform::text::trimmedWhitespace(marker.bytes) == revision;
}

void prepareForDownload(const fs::path& folder, const std::string& revision) {
    if (revisionMatches(folder, revision)) {
        platform::fs::createDirectories(folder);
        return;
    }
    DownloadUtils::logger().info("Revision changed for " + folder.string() +
                                 "; clearing the folder before downloading " + revision);
    if (DownloadUtils::itemExists(folder)) removeItem(folder);
    platform::fs::createDirectories(folder);
    if (revision != "main") platform::fs::atomicWrite(folder / revisionMarkerName, revision + "\n");
}

void createDirectoryRobustly(const fs::path& target, const fs::path& root) {
    const fs::path normalRoot = root.lexically_normal();
    const fs::path normalTarget = target.lexically_normal();
    if (!platform::fs::isWithin(normalRoot, normalTarget))
        throw FileError(FileError::fileNoSuchFile, target,
                        "Refusing to create " + target.string() + " outside " + root.string());
    if (isFolder(normalTarget)) return;
    // Above the root only ordinary creation: nothing outside the models folder is ever removed.
    platform::fs::createDirectories(normalRoot);
    fs::path prefix = normalRoot;
    const fs::path rest = normalTarget.lexically_relative(normalRoot);
    for (const auto& component : rest) {
        if (component.empty() || component == ".") continue;
        prefix /= component;
        if (!DownloadUtils::itemExists(prefix)) {
            platform::fs::createDirectories(normalTarget);
            return;
        }
        if (!isFolder(prefix)) {
            DownloadUtils::logger().warning("Replacing the file that blocks the folder " + prefix.string());
            std::error_code ec;
            fs::remove(prefix, ec);
            if (ec) throwFs("Could not remove", prefix, ec);
            fs::create_directory(prefix, ec);
            if (ec) throwFs("Could not create folder", prefix, ec);
        }
    }
}

std::vector<std::string> missingModels(const fs::path& folder, const std::set<std::string>& models) {
    std::vector<std::string> out;
    for (const auto& name : models)
        if (!DownloadUtils::itemExists(folder / name)) out.push_back(name);
    std::sort(out.begin(), out.end());
    return out;
}

void verifyModelsPresent(const fs::path& folder, const std::set<std::string>& models) {
    auto missing = missingModels(folder, models);
    if (!missing.empty()) throw DownloadError::modelNotFound(missing.front());
}

void validateCompiledModelLayout(const fs::path& bundle, const std::string& name) {
    if (!DownloadUtils::itemExists(bundle))
        throw FileError(FileError::fileNoSuchFile, bundle, "Model file not found: " + name);
    if (!isFolder(bundle))
        throw FileError(FileError::fileReadCorruptFile, bundle, "Model path is not a directory: " + name);
    if (!DownloadUtils::itemExists(bundle / "coremldata.bin"))
        throw FileError(FileError::fileReadCorruptFile, bundle / "coremldata.bin",
                        "Missing coremldata.bin in model: " + name);
}

void recordDownloadStarted(const fs::path& folder, const std::set<std::string>& names) {
    platform::fs::createDirectories(folder);
    std::set<std::string> held;
    if (auto record = readDownloadRecord(folder); record && !record->damaged) held = std::move(record->names);
    for (const auto& name : names)
        if (auto recordable = recordableName(name)) held.insert(std::move(*recordable));
    writeDownloadRecord(folder, held);
}

void recordDownloadVerified(const fs::path& folder, const std::set<std::string>& names) {
    auto record = readDownloadRecord(folder);
    if (!record) return;
    for (const auto& name : names) record->names.erase(normalisedName(name));
    writeDownloadRecord(folder, record->names);
}

bool awaitsVerification(const fs::path& folder, const std::string& name) {
    const std::string relative = normalisedName(name);
    fs::path level = folder;
    size_t consumed = 0;  // characters of `relative` that lead from `folder` to `level`
    while (true) {
        const std::string rest = consumed >= relative.size() ? std::string() : relative.substr(consumed);
        if (auto record = readDownloadRecord(level)) {
            for (const auto& entry : record->names)
                if (nested(entry, rest)) return true;
        }
        if (rest.empty()) return false;
        const size_t slash = rest.find('/');
        const std::string part = rest.substr(0, slash);
        level /= part;
        consumed += part.size() + (slash == std::string::npos ? 0 : 1);
        if (!isFolder(level)) return false;
    }
}

bool isPresent(const fs::path& folder, const std::string& name) {
    return DownloadUtils::itemExists(folder / name) && !awaitsVerification(folder, name);
}

std::vector<std::string> incompleteFiles(const fs::path& folder, const std::set<std::string>& requiredFiles) {
    std::vector<std::string> out;
    for (const auto& name : requiredFiles) {
        const fs::path item = folder / name;
        if (name.size() >= 9 && name.compare(name.size() - 9, 9, ".mlmodelc") == 0) {
            bool incomplete = false;
            try {
                validateCompiledModelLayout(item, name);
            } catch (const FileError&) {
                incomplete = true;
            }
            if (!incomplete) {
                std::error_code ec;
                fs::recursive_directory_iterator it(item, ec), end;
                if (!ec) {
                    for (; it != end; it.increment(ec)) {
                        if (ec) break;
                        if (it->path().extension() == ".partial") {
                            incomplete = true;
                            break;
                        }
                    }
                }
            }
            if (incomplete || awaitsVerification(folder, name)) out.push_back(name);
        } else if (!DownloadUtils::itemExists(item) || awaitsVerification(folder, name)) {
            out.push_back(name);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> undersizedFiles(const std::vector<RemoteFile>& remote, const fs::path& folder,
                                         const std::optional<std::string>& subPath) {
    std::vector<std::string> out;
    for (const auto& file : remote) {
        if (file.size <= 0) continue;
        std::string relative = file.path;
        if (subPath && relative.rfind(*subPath + "/", 0) == 0) relative = relative.substr(subPath->size() + 1);
        int64_t local = 0;
        if (platform::fs::isSafeRelativePath(relative)) {
            if (auto size = platform::fs::fileSize(folder / relative)) local = static_cast<int64_t>(*size);
        }
        if (local < file.size)
            out.push_back(relative + " (" + std::to_string(local) + "/" + std::to_string(file.size) + " bytes)");
    }
    std::sort(out.begin(), out.end());
    return out;
}

void purgeCorruptedCache(const fs::path& folder) noexcept {
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (ec) DownloadUtils::logger().warning("Could not purge " + folder.string() + ": " + ec.message());
}

}  // namespace sonavex::ModelCache
