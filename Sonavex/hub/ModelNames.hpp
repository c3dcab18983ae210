#pragma once
// The one place where the toolkit spells the names of its model files: compiled bundles ("Name.mlmodelc" folders),
// packages, side files, the sets of names a repository folder must hold, and the rules that pick names by precision,
// variant or step size. Nothing here touches the file system. A name holding "/" names a file in a sub-folder of the
// repository folder.
//
// Each engine has a namespace of constants (base names and file names), sets (built once on first use and shared,
// unless said otherwise) and name-composing functions. Names composed from caller text are checked so that they stay
// inside the repository folder (`ModelNameError`). The engines' namespaces live in one header per engine family under
// Sonavex/hub/names/ (with the small enumerations they read), so an engine includes only its own names and a change
// to one family rebuilds only that family's engines and this catalogue.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Sonavex/foundation/Error.hpp"
#include "Sonavex/hub/Repo.hpp"

namespace sonavex {

// Thrown when caller text (a variant, a suffix) would make a model name that leaves its repository folder.
class ModelNameError : public Error {
public:
    enum class Kind { unsafeName };
    static ModelNameError unsafeName(std::string text);
    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }

private:
    ModelNameError(Kind kind, std::string text);
    Kind kind_;
    std::string text_;
};

namespace ModelNames {

using NameSet = std::set<std::string>;

// The names the local folder of `repo` must hold. `variant` is free text whose meaning depends on the repository
// (a precision, a bundle path, a variant folder...); repositories that take none ignore it. Pass the same variant to
// download and to loading so both see the same set. Throws `ModelNameError` for a variant that would name a path
// outside the repository folder.
NameSet getRequiredModelNames(Repo repo, std::optional<std::string_view> variant = std::nullopt);

}  // namespace ModelNames
}  // namespace sonavex
