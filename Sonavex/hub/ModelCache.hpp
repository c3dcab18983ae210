#pragma once
// The rules that keep a repository's cache folder trustworthy: the revision marker, folder creation that repairs a
// path blocked by a stray file, the presence and completeness checks of required models, the report of files smaller
// than published, and the removal of a corrupted folder.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Sonavex/foundation/Error.hpp"
#include "Sonavex/hub/RemoteFile.hpp"

namespace sonavex::ModelCache {

inline constexpr const char* revisionMarkerName = ".sonavex-revision";
// The download record: a file in a download's target folder naming, one per line, the items that download is
// filling and has not verified yet ("." for the whole folder). Items a record names count as incomplete, however
// complete they look, until the download that wrote it finished and checked every file. Folders without a record
// (caches made before records existed, or never cut) are judged by their layout alone.
inline constexpr const char* downloadRecordName = ".sonavex-download";

// A file error of the toolkit's data domain, code noSuchFile or corruptFile, with the path it concerns.
class FileError : public Error {
public:
    static constexpr long fileNoSuchFile = platform::DataErrorCode::noSuchFile;
    static constexpr long fileReadCorruptFile = platform::DataErrorCode::corruptFile;
    FileError(long code, std::filesystem::path filePath, std::string description);
    const std::filesystem::path& filePath() const { return filePath_; }

private:
    std::filesystem::path filePath_;
};

// Empties the folder when its marker names another revision (or is missing while a pinned revision is wanted),
// writing the marker for pinned revisions; otherwise only makes sure the folder exists. "main" carries no marker.
void prepareForDownload(const std::filesystem::path& folder, const std::string& revision);

// Creates `target` and its parents, replacing a stray non-folder item anywhere on the path by an empty folder. Only
// components inside `root` are ever replaced; `target` must lie within `root` (else a FileError is thrown).
void createDirectoryRobustly(const std::filesystem::path& target, const std::filesystem::path& root);

// Names with nothing at folder/name, sorted.
std::vector<std::string> missingModels(const std::filesystem::path& folder, const std::set<std::string>& models);
// Throws DownloadError::modelNotFound with the first missing name (sorted).
void verifyModelsPresent(const std::filesystem::path& folder, const std::set<std::string>& models);
// Adds `names` (relative to `folder`; "." for all of it) to the folder's download record, creating the folder.
void recordDownloadStarted(const std::filesystem::path& folder, const std::set<std::string>& names);
// Removes `names` from the folder's download record, and the record once it names nothing.
void recordDownloadVerified(const std::filesystem::path& folder, const std::set<std::string>& names);
// True when a download record in `folder`, in a folder between it and folder/name, or in folder/name itself names
// an item that is folder/name, holds it or lies inside it: a download of it was cut before it was verified.
bool awaitsVerification(const std::filesystem::path& folder, const std::string& name);

// Something exists at folder/name and no download record holds it: the completeness test for stores that judge
// their items by existence.
bool isPresent(const std::filesystem::path& folder, const std::string& name);

// Missing names, names a download record holds (see above), and ".mlmodelc" bundles with an invalid layout or
// holding a ".partial" item; sorted.
std::vector<std::string> incompleteFiles(const std::filesystem::path& folder,
                                         const std::set<std::string>& requiredFiles);
// A compiled bundle is a folder holding "coremldata.bin". Throws FileError otherwise.
void validateCompiledModelLayout(const std::filesystem::path& bundle, const std::string& name);
// "relative (local/published bytes)" for every listed file with a published size above its local size; sorted.
std::vector<std::string> undersizedFiles(const std::vector<RemoteFile>& remote, const std::filesystem::path& folder,
                                         const std::optional<std::string>& subPath);
// Removes the folder and everything in it; never throws.
void purgeCorruptedCache(const std::filesystem::path& folder) noexcept;

// True when the folder's marker matches `revision` (no marker matches "main" only).
bool revisionMatches(const std::filesystem::path& folder, const std::string& revision);

}  // namespace sonavex::ModelCache
