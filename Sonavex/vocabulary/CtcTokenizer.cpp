/*
 * Builds the CTC tokenizer from a model folder and encodes text into 64-bit token ids. load first
 * checks that tokenizer.json exists, then wraps the byte-pair tokenizer. Any load failure other
 * than cancellation becomes initializationFailed, with the cause kept. Encoding calls the
 * byte-pair tokenizer in its boundary and continuation forms and widens its int ids.
 */
#include "Sonavex/vocabulary/CtcTokenizer.hpp"

#include "Platform/system/Error.hpp"
#include "Platform/system/Files.hpp"
#include "Platform/system/Paths.hpp"
#include "Sonavex/hub/Repo.hpp"

namespace sonavex {

namespace fs = std::filesystem;

// Every factory goes through this constructor. The Kind's integer value becomes the error code
// under the "Sonavex.CtcTokenizer" domain.
CtcTokenizer::Error::Error(Kind kind, std::string description, fs::path path, std::exception_ptr underlying)
    : sonavex::Error(std::move(description), "Sonavex.CtcTokenizer", static_cast<long>(kind), std::move(underlying)),
      kind_(kind),
      path_(std::move(path)) {}

CtcTokenizer::Error CtcTokenizer::Error::tokenizerNotFound(const fs::path& file) {
    return Error(Kind::tokenizerNotFound, "tokenizer.json not found at " + file.string(), file, nullptr);
}

CtcTokenizer::Error CtcTokenizer::Error::missingFile(const std::string& name, const fs::path& folder) {
    return Error(Kind::missingFile, "Missing required file '" + name + "' in " + folder.string(), folder, nullptr);
}

CtcTokenizer::Error CtcTokenizer::Error::initializationFailed(std::exception_ptr underlying) {
    return Error(Kind::initializationFailed,
                 "Failed to initialize HuggingFace tokenizer: " + platform::describe(underlying), {}, underlying);
}

CtcTokenizer::Error CtcTokenizer::Error::applicationSupportNotFound() {
    return Error(Kind::applicationSupportNotFound, "Application Support directory not found", {}, nullptr);
}

std::shared_ptr<const CtcTokenizer> CtcTokenizer::load() { return load(getCtcModelDirectory()); }

std::shared_ptr<const CtcTokenizer> CtcTokenizer::load(const fs::path& directory) {
    const fs::path file = directory / "tokenizer.json";
    // Checked before the byte-pair load, so a missing file reports its own path instead of a
    // wrapped load failure.
    if (!platform::fs::exists(file)) throw Error::tokenizerNotFound(file);
    try {
        return std::make_shared<const CtcTokenizer>(BpeTokenizer::load(directory));
    } catch (const platform::CancellationError&) {
        throw;
    } catch (...) {
        throw Error::initializationFailed(std::current_exception());
    }
}

fs::path CtcTokenizer::getCtcModelDirectory() {
    const fs::path support = platform::paths::dataHome();
    // An empty data-home path is taken to mean there is no Application Support folder.
    if (support.empty()) throw Error::applicationSupportNotFound();
    // Always the 110M repository's folder, whichever variant the caller is using.
    return support / "Sonavex" / "Models" / Repo(Repo::parakeetCtc110m).folderName();
}

namespace {
// Keeps the ids in order and only widens each one to int64.
std::vector<int64_t> widened(const std::vector<int>& ids) { return std::vector<int64_t>(ids.begin(), ids.end()); }
}  // namespace

std::vector<int64_t> CtcTokenizer::encode(std::string_view text) const {
    return widened(bpeTokenizer_.encode(text, true, true));
}

std::vector<int64_t> CtcTokenizer::encodeWithoutBoundary(std::string_view text) const {
    return widened(bpeTokenizer_.encode(text, true, false));
}

std::vector<std::vector<int64_t>> CtcTokenizer::encodeVariants(std::string_view text) const {
    std::vector<int64_t> boundary = encode(text);
    std::vector<int64_t> continuation = encodeWithoutBoundary(text);
    // Identical forms collapse into a single variant, so callers never match the same ids twice.
    // For example, if both forms give [5, 9], the result is {[5, 9]}.
    if (boundary == continuation) return {std::move(boundary)};
    return {std::move(boundary), std::move(continuation)};
}

}  // namespace sonavex
