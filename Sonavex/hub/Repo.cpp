/*
 * Builds every Repo answer from one constexpr table with one Entry per case in case order, which
 * static_asserts check against caseCount and the enumeration. On first use resolved() turns each
 * entry into a Resolved record of composed strings. Every accessor indexes that vector by the case
 * value through at() and returns a reference into it, valid for the rest of the process. allCases
 * and fromRawValue walk the same table order, so fromRawValue is a linear scan over the raw
 * values.
 */
#include "Sonavex/hub/Repo.hpp"

#include <utility>
#include <vector>

namespace sonavex {
namespace {

// How a case's local folder comes about.
enum class Folder {
    derived,  // the name with every "-coreml" removed
    asName,   // the name itself, unchanged (repository name, plus "/" + suffix where there is one)
    fixed,    // the literal folder of the entry
};

// One catalogue row. `suffix` shapes the name and raw value, while `subPath` names the folder
// inside the repository; the two may differ, as in the Nemotron streaming rows ("2240ms" against
// "nemotron_coreml_2240ms").
struct Entry {
    Repo::Case repo;
    std::string_view repository;  // hub repository name, without the owner
    std::string_view suffix;      // variant part of the raw value; empty when none
    std::string_view subPath;     // folder inside the repository; empty when none
    Folder folder;
    // Read only when `folder` is Folder::fixed.
    std::string_view fixedFolder;
    // True selects diarizerCommit as the revision instead of "main".
    bool pinned;
};

// The diarizer repository is pinned to a reviewed commit; every other repository follows "main".
constexpr std::string_view diarizerCommit = "8c4f2a9d17e3b6055c2d9e41a7f03b8e6d15c942";
// Checks that diarizerCommit holds forty characters, the length of a full hexadecimal commit hash.
static_assert(diarizerCommit.size() == 40);

// Hub repository names. Groups of cases share one repository and differ by a variant folder inside it.
constexpr std::string_view eouRepository = "parakeet-eou-streaming-120m-coreml";
constexpr std::string_view nemotronStreamingRepository = "nemotron-streaming-en-coreml";
constexpr std::string_view kokoroRepository = "kokoro-82m-coreml";
constexpr std::string_view lseendRepository = "ls-eend-coreml";
constexpr std::string_view warbleRepository = "warble-coreml";

constexpr Entry entries[] = {
    {Repo::ombrel, "ombrel-coreml", "", "", Folder::derived, "", false},
    {Repo::vad, "silero-vad-coreml", "", "", Folder::derived, "", false},
    {Repo::parakeetV3, "parakeet-tdt-0.6b-v3-coreml", "", "", Folder::derived, "", false},
    {Repo::parakeetV2, "parakeet-tdt-0.6b-v2-coreml", "", "", Folder::derived, "", false},
    {Repo::parakeetCtc110m, "parakeet-ctc-110m-coreml", "", "", Folder::asName, "", false},
    {Repo::parakeetCtc06b, "parakeet-ctc-0.6b-coreml", "", "", Folder::asName, "", false},
    {Repo::senseVoiceSmall, "sensevoice-small-coreml", "", "", Folder::derived, "", false},
    {Repo::campPlus, "campplus-coreml", "", "", Folder::derived, "", false},
    {Repo::fsmnVad, "fsmn-vad-coreml", "", "", Folder::derived, "", false},
    {Repo::paraformerLargeZh, "paraformer-large-zh-coreml", "", "", Folder::derived, "", false},
    {Repo::parakeetJa, "parakeet-0.6b-ja-coreml", "", "", Folder::fixed, "parakeet-ja", false},
    {Repo::parakeetEou160, eouRepository, "160ms", "160ms", Folder::fixed, "parakeet-eou-streaming/160ms", false},
    {Repo::parakeetEou320, eouRepository, "320ms", "320ms", Folder::fixed, "parakeet-eou-streaming/320ms", false},
    {Repo::parakeetEou1280, eouRepository, "1280ms", "1280ms", Folder::fixed, "parakeet-eou-streaming/1280ms",
     false},
    {Repo::nemotronStreaming2240, nemotronStreamingRepository, "2240ms", "nemotron_coreml_2240ms", Folder::fixed,
     "nemotron-streaming/2240ms", false},
    {Repo::nemotronStreaming1120, nemotronStreamingRepository, "1120ms", "nemotron_coreml_1120ms", Folder::fixed,
     "nemotron-streaming/1120ms", false},
    {Repo::nemotronStreaming560, nemotronStreamingRepository, "560ms", "nemotron_coreml_560ms", Folder::fixed,
     "nemotron-streaming/560ms", false},
    {Repo::parakeetUnified, "parakeet-unified-en-0.6b-coreml", "", "", Folder::derived, "", false},
    // The one repository whose name does not end in "-coreml"; its folder is fixed, never derived.
    {Repo::nemotronMultilingual, "nemotron-multilingual-streaming", "", "", Folder::fixed, "nemotron-multilingual",
     false},
    {Repo::diarizer, "speaker-diarization-coreml", "", "", Folder::derived, "", true},
    {Repo::kokoro, kokoroRepository, "", "", Folder::fixed, "kokoro", false},
    {Repo::vudiriDar, kokoroRepository, "ANE", "ANE", Folder::asName, "", false},
    {Repo::vudiriDarZh, kokoroRepository, "ANE-zh", "ANE-zh", Folder::asName, "", false},
    {Repo::vudiriDarJa, kokoroRepository, "ANE-ja", "ANE-ja", Folder::asName, "", false},
    {Repo::sortformer, "sortformer-coreml", "", "", Folder::fixed, "sortformer", false},
    {Repo::lseendAmi, lseendRepository, "optimized/ami", "optimized/ami", Folder::fixed, "ls-eend/ami", false},
    {Repo::lseendCallHome, lseendRepository, "optimized/ch", "optimized/ch", Folder::fixed, "ls-eend/ch", false},
    {Repo::lseendDihard2, lseendRepository, "optimized/dih2", "optimized/dih2", Folder::fixed, "ls-eend/dih2", false},
    {Repo::lseendDihard3, lseendRepository, "optimized/dih3", "optimized/dih3", Folder::fixed, "ls-eend/dih3", false},
    {Repo::pocketTts, "pocket-tts-coreml", "", "", Folder::derived, "", false},
    {Repo::multilingualG2p, "charsiu-g2p-byt5-coreml", "", "", Folder::derived, "", false},
    {Repo::parakeetTdtCtc110m, "parakeet-tdt-ctc-110m-coreml", "", "", Folder::fixed, "parakeet-tdt-ctc-110m", false},
    {Repo::cohereTranscribeCoreml, "cohere-transcribe-coreml", "q8", "q8", Folder::fixed, "cohere-transcribe/q8",
     false},
    {Repo::canary1bV2, "canary-1b-v2-coreml", "", "", Folder::derived, "", false},
    {Repo::styletts2, "styletts2-coreml", "iteration_3/compiled", "iteration_3/compiled", Folder::fixed, "styletts2",
     false},
    {Repo::supertonic3, "supertonic-3-coreml", "", "", Folder::fixed, "supertonic-3", false},
    {Repo::neuTts, "neutts-2e-coreml", "", "", Folder::derived, "", false},
    {Repo::luxtts, "luxtts-coreml", "", "", Folder::derived, "", false},
    {Repo::warbleMicro, warbleRepository, "micro", "micro", Folder::asName, "", false},
    {Repo::warbleNano, warbleRepository, "nano", "nano", Folder::asName, "", false},
    {Repo::chatterbox, "chatterbox-multilingual-coreml", "", "", Folder::derived, "", false},
    {Repo::chatterboxNano, "chatterbox-nano-coreml", "", "", Folder::derived, "", false},
};
// Adding a case without a row, or a row without a case, fails to compile here.
static_assert(std::size(entries) == Repo::caseCount);

// at() indexes the resolved table by case value, so row i must describe case i; the static_assert
// below rejects a reordered table at compile time.
constexpr bool entriesFollowCaseOrder() {
    for (std::size_t i = 0; i < std::size(entries); ++i) {
        if (static_cast<std::size_t>(entries[i].repo) != i) return false;
    }
    return true;
}
static_assert(entriesFollowCaseOrder());

// Removes each occurrence, resuming the search where the text was cut; for example
// "silero-vad-coreml" becomes "silero-vad".
std::string removeAll(std::string text, std::string_view needle) {
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at)) {
        text.erase(at, needle.size());
    }
    return text;
}

// Composed strings of one case. Example for parakeetEou160: name
// "parakeet-eou-streaming-120m-coreml/160ms", rawValue "Tarnwell/" plus that name, remotePath
// "Tarnwell/parakeet-eou-streaming-120m-coreml", subPath "160ms", folderName
// "parakeet-eou-streaming/160ms", revision "main".
struct Resolved {
    std::string rawValue;
    std::string name;
    std::string remotePath;
    std::optional<std::string> subPath;
    std::string folderName;
    std::string revision;
};

// Every answer is a pure function of the case, so the strings are composed once and shared.
const std::vector<Resolved>& resolved() {
    // Built once by the thread-safe initialisation of function-local statics and never changed
    // afterwards, so the references the accessors hand out stay valid. Folder examples: vad
    // (derived) gives "silero-vad"; vudiriDar (asName) gives "kokoro-82m-coreml/ANE", a nested
    // folder.
    static const std::vector<Resolved> table = [] {
        std::vector<Resolved> out;
        out.reserve(std::size(entries));
        const std::string ownerPrefix = std::string(Repo::owner) + "/";
        for (const Entry& e : entries) {
            Resolved r;
            r.name = std::string(e.repository);
            if (!e.suffix.empty()) r.name += "/" + std::string(e.suffix);
            r.rawValue = ownerPrefix + r.name;
            r.remotePath = ownerPrefix + std::string(e.repository);
            if (!e.subPath.empty()) r.subPath = std::string(e.subPath);
            switch (e.folder) {
                case Folder::derived: r.folderName = removeAll(r.name, "-coreml"); break;
                case Folder::asName: r.folderName = r.name; break;
                case Folder::fixed: r.folderName = std::string(e.fixedFolder); break;
            }
            r.revision = e.pinned ? std::string(diarizerCommit) : std::string("main");
            out.push_back(std::move(r));
        }
        return out;
    }();
    return table;
}

// Expands to the case of every row in table order; because rows follow case order, allCases lists
// the cases in declaration order.
template <std::size_t... I>
constexpr std::array<Repo, Repo::caseCount> casesInTableOrder(std::index_sequence<I...>) {
    return {Repo(entries[I].repo)...};
}

// Expects a declared case; the index is the enumerator's value, which the order check ties to its
// row.
const Resolved& at(Repo repo) { return resolved()[static_cast<std::size_t>(static_cast<Repo::Case>(repo))]; }

}  // namespace

// Compares whole raw values, so "Tarnwell/kokoro-82m-coreml" matches kokoro and not vudiriDar,
// whose raw value adds "/ANE".
std::optional<Repo> Repo::fromRawValue(std::string_view rawValue) {
    for (Repo repo : allCases()) {
        if (at(repo).rawValue == rawValue) return repo;
    }
    return std::nullopt;
}

const std::array<Repo, Repo::caseCount>& Repo::allCases() {
    // constexpr, so the array is filled at compile time and needs no run-time initialisation.
    static constexpr std::array<Repo, caseCount> cases = casesInTableOrder(std::make_index_sequence<caseCount>{});
    return cases;
}

// Each accessor returns a reference into the shared table, never a copy.
const std::string& Repo::rawValue() const { return at(*this).rawValue; }
const std::string& Repo::name() const { return at(*this).name; }
const std::string& Repo::remotePath() const { return at(*this).remotePath; }
const std::optional<std::string>& Repo::subPath() const { return at(*this).subPath; }
const std::string& Repo::folderName() const { return at(*this).folderName; }
const std::string& Repo::revision() const { return at(*this).revision; }

}  // namespace sonavex
