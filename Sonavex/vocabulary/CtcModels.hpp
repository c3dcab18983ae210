#pragma once
// The keyword spotter's CTC model set: two variants from the model hub, the loaded mel-spectrogram and encoder models
// with their configuration and token vocabulary, and the operations that locate, download, load and check the folder.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/ml/Model.hpp"
#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/hub/Repo.hpp"

namespace sonavex {

// Token id -> piece text, as "vocab.json" lists it.
using CtcVocabulary = std::map<int64_t, std::string>;

class CtcModelVariant {
public:
    enum Case { ctc110m, ctc06b };

    constexpr CtcModelVariant(Case c) : case_(c) {}  // NOLINT: implicit, so cases read as values
    constexpr operator Case() const { return case_; }

    static const std::vector<CtcModelVariant>& allCases();
    // Exactly "ctc110m" or "ctc06b" (case-sensitive).
    static std::optional<CtcModelVariant> fromRawValue(std::string_view raw);

    std::string_view rawValue() const;
    std::string_view displayName() const;
    Repo repo() const;

private:
    Case case_;
};

struct CtcModels {
    std::shared_ptr<platform::MLModel> melSpectrogram;
    std::shared_ptr<platform::MLModel> encoder;
    platform::MLModelConfiguration configuration;
    CtcVocabulary vocabulary;
    CtcModelVariant variant = CtcModelVariant::ctc110m;

    CtcModels(std::shared_ptr<platform::MLModel> melSpectrogram, std::shared_ptr<platform::MLModel> encoder,
              platform::MLModelConfiguration configuration, CtcVocabulary vocabulary, CtcModelVariant variant);

    static const AppLogger& logger();

    // <Application Support>/Sonavex/Models/<the variant's repository folder>. Creates nothing.
    static std::filesystem::path defaultCacheDirectory(CtcModelVariant variant);
    // Compute units CPU and Neural Engine, low-precision GPU accumulation allowed.
    static platform::MLModelConfiguration defaultConfiguration();
    // True when both compiled models and "vocab.json" exist in the folder (presence only).
    static bool modelsExist(const std::filesystem::path& directory);

    // Makes the variant's files present and loadable and returns the target folder (the given one, or the default).
    // The hub fills <target's parent>/<repository folder>; `force` first removes that folder (only that one).
    // Throws the hub's errors unchanged, and the platform's file error when the removal fails.
    static std::filesystem::path download(const std::optional<std::filesystem::path>& directory,
                                          CtcModelVariant variant = CtcModelVariant::ctc110m, bool force = false);
    // Loads both models through the hub from <directory's parent>/<repository folder>, then the vocabulary from
    // `directory` itself. Throws AsrModelsError, the hub's errors and the vocabulary reader's errors.
    static CtcModels load(const std::filesystem::path& directory, CtcModelVariant variant = CtcModelVariant::ctc110m);
    static CtcModels downloadAndLoad(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                     CtcModelVariant variant = CtcModelVariant::ctc110m);
    // Loads both compiled models straight from the folder (no hub), compiling a bundle once when its load fails.
    static CtcModels loadDirect(const std::filesystem::path& directory,
                                CtcModelVariant variant = CtcModelVariant::ctc110m);
    // Reads <directory>/vocab.json. Missing: AsrModelsError::modelNotFound; unreadable or not JSON: the platform's
    // error. A document of another shape gives an empty vocabulary.
    static CtcVocabulary loadVocabulary(const std::filesystem::path& directory);
    // The rules of loadVocabulary applied to a document's text.
    static CtcVocabulary parseVocabulary(std::string_view jsonText);
};

}  // namespace sonavex
