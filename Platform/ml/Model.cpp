/*
 * Loads, compiles and runs model bundles: a bundle is a folder holding a JSON manifest
 * (model.json) and a 16-byte header (coremldata.bin) whose checksum ties it to that manifest.
 * compileModel checks a package's manifest and writes a bundle into a per-process temporary
 * folder; load checks the header, parses the manifest into a model description, picks one function
 * and asks the registered kernel factory for a kernel. predict validates and converts inputs
 * against that description, checks output backings and the state, runs the kernel on an
 * MLKernelInvocation, and then gathers the outputs the kernel left pending. MLState holds named
 * tensors behind a recursive mutex that predict keeps locked for the whole call.
 */
#include "Platform/ml/Model.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "Platform/ml/Kernel.hpp"
#include "Platform/ml/OutputPool.hpp"
#include "Platform/system/Cancellation.hpp"
#include "Platform/system/Files.hpp"
#include "Platform/system/Uuid.hpp"

namespace platform {

namespace detail {
// Looks up the factory registered for a kernel id; an empty result means nothing is registered
// under that id.
std::optional<MLKernelFactory> findMLKernelFactory(const std::string& id);
}

namespace {

namespace stdfs = std::filesystem;
using json = nlohmann::json;

// The first eight bytes of every bundle header; load rejects a header that does not start with
// them.
constexpr char kMagic[8] = {'S', 'V', 'X', 'M', 'L', 'C', '0', '1'};
// Written into each header and required by load; a manifest's optional "formatVersion" field must
// also equal it.
constexpr uint32_t kFormatVersion = 1;

// Standard reflected CRC-32 over the given bytes, computed with a 256-entry lookup table. The
// table is built once, on the first call, and thread-safely, because it is a function-local
// static.
uint32_t crc32(std::string_view bytes) {
    static const auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    uint32_t c = 0xFFFFFFFFu;
    // Each byte picks a table entry by its XOR with the low byte of the running value; the final
    // inversion undoes the starting all-ones value.
    for (unsigned char b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// Builds the 16-byte header: the magic, then the format version and the CRC-32 of the manifest
// text, each as 4 little-endian bytes. For version 1 the bytes at offsets 8 to 11 are 01 00 00 00.
std::string coremlData(std::string_view manifest) {
    std::string out(kMagic, sizeof kMagic);
    auto put32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    put32(kFormatVersion);
    put32(crc32(manifest));
    return out;
}

// Reads a little-endian 32-bit value at offset `at`. There is no bounds check, so the caller must
// make sure at + 4 <= size; load does this by requiring exactly 16 bytes first.
uint32_t get32(std::string_view bytes, size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return v;
}

// Gives the bundle name without folder or extension. A trailing separator leaves an empty filename
// after normalizing, so the parent is used instead: "/m/Foo.mlmodelc/" gives "Foo".
std::string modelNameOf(const stdfs::path& bundle) {
    stdfs::path p = bundle.lexically_normal();
    if (p.filename().empty()) p = p.parent_path();
    return p.stem().string();
}

// Thrown only inside this file while a manifest is parsed. load and compileModel turn it into an
// io MLModelError that carries the detail text.
struct ManifestError {
    std::string detail;
};

[[noreturn]] void bad(std::string detail) { throw ManifestError{std::move(detail)}; }

// A shape must be a JSON list of non-negative integers. An empty list is accepted and gives a
// rank-0 shape.
std::vector<int64_t> parseShape(const json& j, const std::string& what) {
    if (!j.is_array()) bad(what + " must be a list of integers");
    std::vector<int64_t> shape;
    for (const auto& d : j) {
        if (!d.is_number_integer() || d.get<int64_t>() < 0) bad(what + " must be a list of non-negative integers");
        shape.push_back(d.get<int64_t>());
    }
    return shape;
}

// Called with a null JSON value when "dataType" is absent, so a missing key and a non-string value
// fail with the same message.
MLMultiArrayDataType parseDataType(const json& j, const std::string& what) {
    if (!j.is_string()) bad(what + " needs a \"dataType\"");
    auto t = dataTypeFromName(j.get<std::string>());
    if (!t) bad(what + " has unknown data type \"" + j.get<std::string>() + "\"");
    return *t;
}

// Parses one input or output. "type" defaults to multiArray when absent. "state" is refused here
// because states are declared only in the top-level "states" list. Features that are not
// multi-arrays return before any shape is read, so their "dataType" and "shape" keys are ignored.
MLFeatureDescription parseFeature(const json& j, const std::string& role) {
    if (!j.is_object() || !j.contains("name") || !j["name"].is_string() || j["name"].get<std::string>().empty()) {
        bad("every " + role + " needs a non-empty \"name\"");
    }
    MLFeatureDescription d;
    d.name = j["name"].get<std::string>();
    const std::string what = role + " \"" + d.name + "\"";
    const std::string typeName = j.value("type", std::string("multiArray"));
    auto type = featureTypeFromName(typeName);
    if (!type || *type == MLFeatureType::state) bad(what + " has unknown type \"" + typeName + "\"");
    d.type = *type;
    if (j.contains("optional")) {
        if (!j["optional"].is_boolean()) bad(what + ": \"optional\" must be true or false");
        d.isOptional = j["optional"].get<bool>();
    }
    if (d.type != MLFeatureType::multiArray) return d;

    MLMultiArrayConstraint c;
    // A multi-array needs both a data type and a shape; either one missing makes the manifest
    // malformed.
    c.dataType = parseDataType(j.value("dataType", json()), what);
    c.shape = parseShape(j.value("shape", json()), what + ": \"shape\"");
    // Without "shapeConstraint" the constraint keeps its default type. With it, exactly one of
    // "enumerated" (a non-empty list of shapes) or "ranges" is used, and "enumerated" wins when
    // both are present.
    if (j.contains("shapeConstraint")) {
        const json& sc = j["shapeConstraint"];
        if (sc.is_object() && sc.contains("enumerated")) {
            c.shapeConstraint.type = MLMultiArrayShapeConstraint::Type::enumerated;
            if (!sc["enumerated"].is_array() || sc["enumerated"].empty()) bad(what + ": enumerated shapes are empty");
            for (const auto& s : sc["enumerated"]) {
                c.shapeConstraint.enumeratedShapes.push_back(parseShape(s, what + ": an enumerated shape"));
            }
        } else if (sc.is_object() && sc.contains("ranges")) {
            c.shapeConstraint.type = MLMultiArrayShapeConstraint::Type::range;
            if (!sc["ranges"].is_array()) bad(what + ": \"ranges\" must be a list");
            // Each range is [lower, upper], with null meaning no upper bound. For example [[1,
            // null], [3, 3]] allows any first size of 1 or more and a second size of exactly 3.
            for (const auto& r : sc["ranges"]) {
                if (!r.is_array() || r.size() != 2 || !r[0].is_number_integer() ||
                    !(r[1].is_null() || r[1].is_number_integer())) {
                    bad(what + ": each range is [lower, upper] with upper an integer or null");
                }
                MLMultiArrayShapeConstraint::SizeRange range;
                range.lower = r[0].get<int64_t>();
                if (!r[1].is_null()) range.upper = r[1].get<int64_t>();
                if (range.lower < 0 || (range.upper && *range.upper < range.lower)) bad(what + ": invalid range");
                c.shapeConstraint.sizeRangeForDimension.push_back(range);
            }
            // There is one range per dimension, so a 2-element shape needs exactly 2 ranges.
            if (c.shapeConstraint.sizeRangeForDimension.size() != c.shape.size()) {
                bad(what + ": the ranges do not match the rank of the shape");
            }
        } else {
            bad(what + ": \"shapeConstraint\" holds neither \"enumerated\" nor \"ranges\"");
        }
    }
    d.multiArrayConstraint = std::move(c);
    return d;
}

// An absent key gives an empty map, not an error. Features are kept by name in a std::map, so
// declaration order is lost, and a repeated name fails the parse.
std::map<std::string, MLFeatureDescription> parseFeatures(const json& root, const char* key, const std::string& role) {
    std::map<std::string, MLFeatureDescription> out;
    if (!root.contains(key)) return out;
    if (!root[key].is_array()) bad(std::string("\"") + key + "\" must be a list");
    for (const auto& f : root[key]) {
        auto d = parseFeature(f, role);
        std::string name = d.name;
        if (!out.emplace(name, std::move(d)).second) bad("duplicate " + role + " \"" + name + "\"");
    }
    return out;
}

// Every state is a multi-array buffer with a fixed shape and data type. Range or enumerated
// constraints are not read here.
std::map<std::string, MLFeatureDescription> parseStates(const json& root) {
    std::map<std::string, MLFeatureDescription> out;
    if (!root.contains("states")) return out;
    if (!root["states"].is_array()) bad("\"states\" must be a list");
    for (const auto& s : root["states"]) {
        if (!s.is_object() || !s.contains("name") || !s["name"].is_string() || s["name"].get<std::string>().empty()) {
            bad("every state needs a non-empty \"name\"");
        }
        MLFeatureDescription d;
        d.name = s["name"].get<std::string>();
        d.type = MLFeatureType::state;
        MLStateConstraint c;
        c.dataType = parseDataType(s.value("dataType", json()), "state \"" + d.name + "\"");
        c.bufferShape = parseShape(s.value("shape", json()), "state \"" + d.name + "\": \"shape\"");
        d.stateConstraint = std::move(c);
        std::string name = d.name;
        if (!out.emplace(name, std::move(d)).second) bad("duplicate state \"" + name + "\"");
    }
    return out;
}

// A present key must hold a string; an absent one stays unset, so an empty string still counts as
// set.
std::optional<std::string> optionalString(const json& j, const char* key) {
    if (!j.contains(key)) return std::nullopt;
    if (!j[key].is_string()) bad(std::string("metadata \"") + key + "\" must be a string");
    return j[key].get<std::string>();
}

// The manifest's "version" key fills versionString. Every value under "creatorDefined" must be a
// string; a number makes the manifest malformed.
MLModelMetadata parseMetadata(const json& root) {
    MLModelMetadata m;
    if (!root.contains("metadata")) return m;
    const json& j = root["metadata"];
    if (!j.is_object()) bad("\"metadata\" must be an object");
    m.description = optionalString(j, "description");
    m.author = optionalString(j, "author");
    m.versionString = optionalString(j, "version");
    m.license = optionalString(j, "license");
    if (j.contains("creatorDefined")) {
        if (!j["creatorDefined"].is_object()) bad("\"creatorDefined\" must be an object");
        std::map<std::string, std::string> map;
        for (const auto& [k, v] : j["creatorDefined"].items()) {
            if (!v.is_string()) bad("creator-defined metadata \"" + k + "\" must be a string");
            map[k] = v.get<std::string>();
        }
        m.creatorDefined = std::move(map);
    }
    return m;
}

struct FunctionSpec {
    std::map<std::string, MLFeatureDescription> inputs;
    std::map<std::string, MLFeatureDescription> outputs;
};

struct Manifest {
    std::string kernel;
    // Stays "null" when the manifest has no "parameters", which is what the kernel factory then
    // receives.
    std::string parametersJson = "null";
    MLModelMetadata metadata;
    std::map<std::string, MLFeatureDescription> states;
    // Function name -> features, in declaration order; one unnamed entry ("") for a single-function bundle.
    std::vector<std::pair<std::string, FunctionSpec>> functions;
    // Set for every multi-function manifest: either the declared default, checked to exist, or the
    // first function. It stays empty for a single-function manifest.
    std::optional<std::string> defaultFunction;
};

Manifest parseManifestJson(const std::string& text);

// Any JSON access error (a field of the wrong JSON type) is a malformed manifest too.
Manifest parseManifest(const std::string& text) {
    // The nested parsers call json accessors such as get<bool>() without checking every type
    // first. Catching json::exception here turns such a failure into a ManifestError instead of
    // letting a library exception escape.
    try {
        return parseManifestJson(text);
    } catch (const json::exception& e) {
        bad(std::string("a field has the wrong type (") + e.what() + ")");
    }
}

Manifest parseManifestJson(const std::string& text) {
    json root;
    try {
        root = json::parse(text);
    } catch (const json::exception& e) {
        bad(std::string("it is not valid JSON (") + e.what() + ")");
    }
    // A top-level array or scalar is refused before any key is looked up.
    if (!root.is_object()) bad("it is not a JSON object");
    if (root.contains("formatVersion") &&
        (!root["formatVersion"].is_number_integer() || root["formatVersion"].get<int64_t>() != kFormatVersion)) {
        bad("its format version is not supported");
    }
    Manifest m;
    if (!root.contains("kernel") || !root["kernel"].is_string() || root["kernel"].get<std::string>().empty()) {
        bad("it names no kernel");
    }
    m.kernel = root["kernel"].get<std::string>();
    // dump() turns the value back into compact JSON text, whatever its JSON type, so the factory
    // can parse it in its own way.
    if (root.contains("parameters")) m.parametersJson = root["parameters"].dump();
    m.metadata = parseMetadata(root);
    m.states = parseStates(root);
    // The two layouts cannot be mixed: with "functions", each function carries its own inputs and
    // outputs and top-level ones are refused; without it, the top-level lists form a single
    // unnamed function.
    if (root.contains("functions")) {
        if (!root["functions"].is_array() || root["functions"].empty()) bad("\"functions\" must be a non-empty list");
        if (root.contains("inputs") || root.contains("outputs")) {
            bad("a multi-function bundle declares its inputs and outputs per function");
        }
        for (const auto& f : root["functions"]) {
            if (!f.is_object() || !f.contains("name") || !f["name"].is_string() ||
                f["name"].get<std::string>().empty()) {
                bad("every function needs a non-empty \"name\"");
            }
            const std::string name = f["name"].get<std::string>();
            // A linear scan over the vector catches duplicates while keeping declaration order,
            // which load later reports as functionNames.
            for (const auto& existing : m.functions) {
                if (existing.first == name) bad("duplicate function \"" + name + "\"");
            }
            // Function names are required to be non-empty, so an empty name at the front of
            // functions can only come from the single-function branch. load relies on this to tell
            // the two layouts apart.
            m.functions.emplace_back(name, FunctionSpec{parseFeatures(f, "inputs", "input of function " + name),
                                                        parseFeatures(f, "outputs", "output of function " + name)});
        }
        if (root.contains("defaultFunction")) {
            if (!root["defaultFunction"].is_string()) bad("\"defaultFunction\" must be a string");
            m.defaultFunction = root["defaultFunction"].get<std::string>();
            if (std::none_of(m.functions.begin(), m.functions.end(),
                             [&](const auto& f) { return f.first == *m.defaultFunction; })) {
                bad("the default function \"" + *m.defaultFunction + "\" is not declared");
            }
        } else {
            m.defaultFunction = m.functions.front().first;
        }
    } else {
        m.functions.emplace_back("", FunctionSpec{parseFeatures(root, "inputs", "input"),
                                                  parseFeatures(root, "outputs", "output")});
    }
    return m;
}

// Owns the per-process folder of bundles made by compileModel and removes it at normal process exit.
class CompiledBundleFolder {
public:
    // Creates the shared temporary root on first use, under the mutex so concurrent compiles make
    // only one. Each call then returns a fresh folder named by a UUID, so compiling two packages
    // with the same name does not collide.
    stdfs::path newSlot() {
        std::lock_guard lock(mutex_);
        if (root_.empty()) root_ = fs::makeTemporaryDirectory("sonavex-ml-compiled");
        stdfs::path slot = root_ / makeUuidString();
        fs::createDirectories(slot);
        return slot;
    }
    // Runs when the function-local static is destroyed at normal process exit. Errors while
    // removing are collected in the error code and not thrown, since a destructor must not throw.
    ~CompiledBundleFolder() {
        if (root_.empty()) return;
        std::error_code ec;
        stdfs::remove_all(root_, ec);
    }

private:
    std::mutex mutex_;
    stdfs::path root_;
};

CompiledBundleFolder& compiledBundles() {
    static CompiledBundleFolder folder;
    return folder;
}

// Builds the io error that load uses for every failure to find, read or parse a bundle, optionally
// carrying the underlying exception.
MLModelError ioError(const std::string& model, const std::string& detail, std::exception_ptr cause = nullptr) {
    return MLModelError(MLModelError::Code::io, "Failed to load model \"" + model + "\": " + detail + ".",
                        std::move(cause));
}

}  // namespace

struct MLState::Impl {
    // Recursive: a withMultiArray body may read another tensor or predict with this state on its own thread.
    std::recursive_mutex mutex;
    std::map<std::string, std::shared_ptr<MLMultiArray>> tensors;
};

// The tensors are built by MLModel::makeState, one per declared state, with the declared shape and
// data type.
MLState::MLState(std::map<std::string, std::shared_ptr<MLMultiArray>> tensors) : impl_(std::make_unique<Impl>()) {
    impl_->tensors = std::move(tensors);
}

MLState::~MLState() = default;

std::vector<std::string> MLState::stateNames() const {
    std::vector<std::string> names;
    for (const auto& entry : impl_->tensors) names.push_back(entry.first);
    return names;
}

// The body runs with the state's mutex held, so it cannot overlap a prediction that uses this
// state. An unknown name throws before the body runs.
void MLState::withMultiArray(const std::string& name, const std::function<void(MLMultiArray&)>& body) {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->tensors.find(name);
    if (it == impl_->tensors.end()) {
        throw MLModelError(MLModelError::Code::generic, "The model state has no tensor named \"" + name + "\".");
    }
    body(*it->second);
}

struct MLModel::Impl {
    stdfs::path bundlePath;
    std::string name;
    std::string kernelId;
    MLModelConfiguration configuration;
    MLModelDescription description;
    MLKernel kernel;
    // Outputs released by earlier predictions, handed to the next ones (see OutputPool.hpp).
    std::shared_ptr<detail::MLOutputPool> outputPool = std::make_shared<detail::MLOutputPool>();
};

MLModel::MLModel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MLModel::~MLModel() = default;

const MLModelDescription& MLModel::modelDescription() const { return impl_->description; }
const MLModelConfiguration& MLModel::configuration() const { return impl_->configuration; }
const std::filesystem::path& MLModel::bundlePath() const { return impl_->bundlePath; }
const std::string& MLModel::name() const { return impl_->name; }

// Checks the bundle in this order: the folder exists, both files can be read, the header has the
// right size, magic and version, and the checksum matches the manifest. Only then is the manifest
// parsed, the function chosen and the kernel built. Each failure is reported with the most
// specific message available.
std::shared_ptr<MLModel> MLModel::load(const std::filesystem::path& compiledBundle,
                                       const MLModelConfiguration& configuration) {
    const std::string name = modelNameOf(compiledBundle);
    std::error_code ec;
    // With an error code, a failing filesystem query returns false instead of throwing, so an
    // unreadable path is reported as absent.
    if (!stdfs::exists(compiledBundle, ec)) {
        throw ioError(name, "no compiled model bundle at " + compiledBundle.string());
    }
    if (!stdfs::is_directory(compiledBundle, ec)) {
        throw ioError(name, compiledBundle.string() + " is not a compiled model bundle folder");
    }
    const auto data = fs::tryReadFile(compiledBundle / "coremldata.bin");
    const auto manifestText = fs::tryReadFile(compiledBundle / "model.json");
    if (!data || !manifestText) {
        // When a file is missing, a package extension suggests an uncompiled package, and the
        // message points to compileModel.
        const std::string ext = compiledBundle.extension().string();
        if (ext == ".mlpackage" || ext == ".mlmodel") {
            throw ioError(name, compiledBundle.string() + " is an uncompiled package; compile it first");
        }
        throw ioError(name, compiledBundle.string() + (data ? " has no model.json" : " has no coremldata.bin"));
    }
    // The exact 16-byte size is checked first; it makes the get32 reads at offsets 8 and 12 stay
    // within the data.
    if (data->size() != 16 || std::memcmp(data->data(), kMagic, sizeof kMagic) != 0) {
        throw ioError(name, "coremldata.bin is not in this runtime's bundle format");
    }
    if (get32(*data, 8) != kFormatVersion) throw ioError(name, "the bundle format version is not supported");
    // The checksum detects a manifest edited or truncated after compilation, because compileModel
    // wrote both files from the same text.
    if (get32(*data, 12) != crc32(*manifestText)) {
        throw ioError(name, "model.json does not match coremldata.bin (the bundle is damaged)");
    }
    Manifest manifest;
    try {
        manifest = parseManifest(*manifestText);
    } catch (const ManifestError& e) {
        throw ioError(name, "model.json is malformed: " + e.detail);
    }

    auto impl = std::make_unique<Impl>();
    impl->bundlePath = compiledBundle;
    impl->name = name;
    impl->kernelId = manifest.kernel;
    impl->configuration = configuration;

    // Pick the function.
    const std::pair<std::string, FunctionSpec>* function = nullptr;
    // The parser gives a single-function manifest exactly one function with an empty name, and a
    // multi-function one only non-empty names, so the first name is enough to tell them apart.
    const bool multiFunction = !manifest.functions.front().first.empty();
    if (!multiFunction) {
        // Asking a single-function bundle for a named function is a parameters error, not a silent
        // fallback to its only function.
        if (configuration.functionName) {
            throw MLModelError(MLModelError::Code::parameters,
                               "Failed to load model \"" + name + "\": the bundle has no function \"" +
                                   *configuration.functionName + "\".");
        }
        function = &manifest.functions.front();
    } else {
        // defaultFunction is always set for a multi-function manifest, so dereferencing it here is
        // sound. The loop below also gathers every name, comma-separated, for the error message.
        const std::string wanted = configuration.functionName.value_or(*manifest.defaultFunction);
        std::string all;
        for (const auto& f : manifest.functions) {
            if (f.first == wanted) function = &f;
            all += (all.empty() ? "" : ", ") + f.first;
        }
        if (!function) {
            throw MLModelError(MLModelError::Code::parameters, "Failed to load model \"" + name +
                                                                   "\": the bundle has no function \"" + wanted +
                                                                   "\" (functions: " + all + ").");
        }
        // functionName and functionNames are filled only for multi-function bundles. predict later
        // passes an empty function name to the kernel when functionName is unset.
        impl->description.functionName = wanted;
        for (const auto& f : manifest.functions) impl->description.functionNames.push_back(f.first);
    }
    impl->description.inputDescriptionsByName = function->second.inputs;
    impl->description.outputDescriptionsByName = function->second.outputs;
    // States and metadata belong to the whole bundle, so every function of one bundle gets the
    // same ones.
    impl->description.stateDescriptionsByName = manifest.states;
    impl->description.metadata = manifest.metadata;

    auto factory = detail::findMLKernelFactory(manifest.kernel);
    if (!factory) {
        throw MLModelError(MLModelError::Code::customModel, "Failed to load model \"" + name + "\": its kernel \"" +
                                                                manifest.kernel +
                                                                "\" is not registered in this process.");
    }
    // The context refers to impl's own description and configuration, so the factory sees the
    // final description. The model.mil text is read here and stays unset when the file is absent.
    const MLKernelLoadContext context{compiledBundle,         name, impl->description, impl->configuration,
                                      manifest.parametersJson, fs::tryReadFile(compiledBundle / "model.mil")};
    try {
        // Errors of the runtime's Error type pass through unchanged. Any other standard exception
        // becomes a customModel error that keeps the original exception as its cause, so one
        // failing factory fails just this load.
        impl->kernel = (*factory)(context);
    } catch (const Error&) {
        throw;
    } catch (const std::exception& e) {
        throw MLModelError(MLModelError::Code::customModel,
                           "Failed to load model \"" + name + "\": " + e.what(), std::current_exception());
    }
    // A factory that returns an empty std::function fails the load here, so predict never calls an
    // empty kernel.
    if (!impl->kernel) {
        throw MLModelError(MLModelError::Code::customModel,
                           "Failed to load model \"" + name + "\": kernel \"" + manifest.kernel + "\" gave no function.");
    }
    return std::make_shared<MLModel>(std::move(impl));
}

// The package is either a folder holding model.json or a single manifest file. The manifest is
// fully parsed before anything is written, so a malformed package leaves no bundle behind. The
// bundle is created inside the per-process folder and is removed with it at normal exit.
std::filesystem::path MLModel::compileModel(const std::filesystem::path& package) {
    const std::string name = modelNameOf(package);
    auto fail = [&](const std::string& detail, std::exception_ptr cause = nullptr) {
        return MLModelError(MLModelError::Code::io, "Failed to compile model \"" + name + "\": " + detail + ".",
                            std::move(cause));
    };
    std::error_code ec;
    if (!stdfs::exists(package, ec)) throw fail("nothing at " + package.string());
    const bool isFolder = stdfs::is_directory(package, ec);
    // For a folder only model.json is read here; for a file the whole file is the manifest.
    const auto manifestText = fs::tryReadFile(isFolder ? package / "model.json" : package);
    if (!manifestText) throw fail(package.string() + " holds no readable model.json");
    try {
        parseManifest(*manifestText);
    } catch (const ManifestError& e) {
        throw fail("model.json is malformed: " + e.detail);
    }
    try {
        // The bundle folder takes the package's name with the .mlmodelc extension, so load's
        // modelNameOf gives the same name back.
        const stdfs::path bundle = compiledBundles().newSlot() / (name + ".mlmodelc");
        if (isFolder) {
            // Symbolic links are copied as links, never followed out of the package.
            stdfs::copy(package, bundle, stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
        } else {
            // A single-file package has no other files, so an empty folder is enough before the
            // two files are written.
            fs::createDirectories(bundle);
        }
        // Replace (never write through) whatever the package had under these names: a symbolic link there must not
        // lead the write out of the bundle.
        stdfs::remove(bundle / "model.json");
        stdfs::remove(bundle / "coremldata.bin");
        fs::writeFile(bundle / "model.json", *manifestText);
        // The header is computed from the same text just written as model.json, which is what
        // load's checksum test compares.
        fs::writeFile(bundle / "coremldata.bin", coremlData(*manifestText));
        return bundle;
    } catch (const std::exception& e) {
        // Copy and write failures, from the filesystem library or the Files helpers, are wrapped
        // as io errors that keep the cause.
        throw fail(e.what(), std::current_exception());
    }
}

// Lets other code build a matching 16-byte header for a manifest it writes itself, in the same
// format load checks.
std::string MLModel::compiledBundleHeader(std::string_view manifestJson) { return coremlData(manifestJson); }

// Makes one tensor per declared state, of its buffer shape and data type. Every state description
// has a stateConstraint because parseStates always sets one, so the dereferences hold. A model
// without states throws instead of returning an empty state.
std::shared_ptr<MLState> MLModel::makeState() const {
    const auto& states = impl_->description.stateDescriptionsByName;
    if (states.empty()) {
        throw MLModelError(MLModelError::Code::generic, "Model \"" + impl_->name + "\" declares no state.");
    }
    std::map<std::string, std::shared_ptr<MLMultiArray>> tensors;
    for (const auto& [name, d] : states) {
        tensors[name] = MLMultiArray::make(d.stateConstraint->bufferShape, d.stateConstraint->dataType);
    }
    return std::make_shared<MLState>(std::move(tensors));
}

std::shared_ptr<MLFeatureProvider> MLModel::prediction(const MLFeatureProvider& input,
                                                       const MLPredictionOptions& options) const {
    // Single predictions honour options.outputBackings.
    return predict(input, nullptr, options, true);
}

std::shared_ptr<MLFeatureProvider> MLModel::prediction(const MLFeatureProvider& input, MLState& state,
                                                       const MLPredictionOptions& options) const {
    return predict(input, &state, options, true);
}

// Runs the inputs one after another with output backings off, since one backing array cannot hold
// the results of several predictions. A null provider throws at its position, and results already
// made are discarded.
std::vector<std::shared_ptr<MLFeatureProvider>> MLModel::predictions(
    const std::vector<std::shared_ptr<MLFeatureProvider>>& inputs, const MLPredictionOptions& options) const {
    std::vector<std::shared_ptr<MLFeatureProvider>> results;
    results.reserve(inputs.size());
    for (const auto& input : inputs) {
        if (!input) {
            throw MLModelError(MLModelError::Code::generic,
                               "Batch prediction of model \"" + impl_->name + "\" was given a null provider.");
        }
        results.push_back(predict(*input, nullptr, options, false));
    }
    return results;
}

std::shared_ptr<MLFeatureProvider> MLModel::predict(const MLFeatureProvider& input, MLState* state,
                                                    const MLPredictionOptions& options, bool useBackings) const {
    // A cancellation requested before the call stops it here, before any input is read.
    checkCancellation();
    const auto& d = impl_->description;
    const std::string& model = impl_->name;
    auto featureError = [&](const std::string& text) {
        return MLModelError(MLModelError::Code::featureType, "Model \"" + model + "\": " + text);
    };

    std::map<std::string, MLFeatureValue> inputs;
    // Only described inputs are read; extra features in the provider are ignored. A value of type
    // invalid counts as missing, so it is allowed only for an optional input.
    for (const auto& [name, desc] : d.inputDescriptionsByName) {
        auto value = input.featureValue(name);
        if (!value || value->type() == MLFeatureType::invalid) {
            if (desc.isOptional) continue;
            throw featureError("required input \"" + name + "\" is missing.");
        }
        if (value->type() != desc.type) {
            throw featureError("input \"" + name + "\" must be " + std::string(featureTypeName(desc.type)) +
                               ", not " + std::string(featureTypeName(value->type())) + ".");
        }
        // The shape must satisfy the constraint exactly. A different data type is only converted:
        // the array is copied into a new array of the declared type, and the caller's array is
        // left untouched.
        if (desc.type == MLFeatureType::multiArray) {
            const auto& array = value->multiArrayValue();
            if (!array) throw featureError("input \"" + name + "\" is a null multi-array.");
            const auto& c = *desc.multiArrayConstraint;
            if (!c.allowsShape(array->shape())) {
                throw featureError("input \"" + name + "\" has shape " + formatShape(array->shape()) +
                                   " but the model accepts " + c.describeAcceptedShapes() + ".");
            }
            if (array->dataType() != c.dataType) {
                auto converted = MLMultiArray::make(array->shape(), c.dataType);
                converted->copyFrom(*array);
                value = MLFeatureValue(converted);
            }
        }
        inputs.emplace(name, std::move(*value));
    }

    // A static empty map gives the invocation's stored reference to the backings something that
    // outlives the call when backings are off.
    static const std::map<std::string, std::shared_ptr<MLMultiArray>> noBackings;
    const auto& backings = useBackings ? options.outputBackings : noBackings;
    for (const auto& [name, backing] : backings) {
        auto out = d.outputDescriptionsByName.find(name);
        if (out == d.outputDescriptionsByName.end()) {
            throw featureError("an output backing names \"" + name + "\", which the model does not produce.");
        }
        // A backing must name a described multi-array output and be non-null; its shape is checked
        // later, when the kernel asks for that output.
        if (!backing || out->second.type != MLFeatureType::multiArray) {
            throw featureError("the output backing for \"" + name + "\" is not usable.");
        }
    }

    // A stateful model needs a state and a stateless one refuses one, so a kernel can rely on
    // state() being non-null exactly when states are declared.
    if (!d.stateDescriptionsByName.empty() && !state) {
        throw MLModelError(MLModelError::Code::generic,
                           "Model \"" + model + "\" is stateful: predict with a state made by makeState().");
    }
    if (d.stateDescriptionsByName.empty() && state) {
        throw MLModelError(MLModelError::Code::generic, "Model \"" + model + "\" declares no state.");
    }
    std::unique_lock<std::recursive_mutex> stateLock;
    std::map<std::string, std::shared_ptr<MLMultiArray>> stateTensors;
    if (state) {
        // The lock is held until predict returns: through the tensor checks, the kernel call and
        // the collecting of outputs. This is why another thread's withMultiArray on the same state
        // waits for the whole prediction.
        stateLock = std::unique_lock(state->impl_->mutex);
        for (const auto& [name, desc] : d.stateDescriptionsByName) {
            auto it = state->impl_->tensors.find(name);
            // A state made by another model is caught here by a missing name, a different data
            // type or a different buffer shape.
            if (it == state->impl_->tensors.end() || it->second->dataType() != desc.stateConstraint->dataType ||
                it->second->shape() != desc.stateConstraint->bufferShape) {
                throw MLModelError(MLModelError::Code::generic, "Model \"" + model +
                                                                    "\": the state was made for another model (tensor \"" +
                                                                    name + "\" is missing or differs).");
            }
            stateTensors.emplace(name, it->second);
        }
    }

    // Inputs and state tensors are moved into the call. The description and backings are held
    // there by reference, which stays valid because both outlive the call.
    MLKernelInvocation call(model, d.functionName.value_or(""), d, std::move(inputs), backings, state,
                            std::move(stateTensors), impl_->outputPool);
    try {
        // Error-derived exceptions, including MLModelError, pass through as they are. Any other
        // standard exception becomes a generic error naming the model and keeping the cause.
        impl_->kernel(call);
    } catch (const Error&) {
        throw;
    } catch (const std::exception& e) {
        throw MLModelError(MLModelError::Code::generic, "Model \"" + model + "\" failed: " + e.what(),
                           std::current_exception());
    }

    std::map<std::string, MLFeatureValue> outputs;
    auto& pending = call.pendingOutputs();
    // Only described outputs are collected, so anything the kernel sets under another name is
    // dropped. A missing optional output is simply absent from the result, while a missing
    // required output fails the prediction.
    for (const auto& [name, desc] : d.outputDescriptionsByName) {
        auto it = pending.find(name);
        if (it == pending.end()) {
            if (desc.isOptional) continue;
            throw MLModelError(MLModelError::Code::generic, "Model \"" + model + "\": kernel \"" + impl_->kernelId +
                                                                "\" produced no value for output \"" + name + "\".");
        }
        auto& p = it->second;
        // A value given to setOutput wins. Otherwise, when the kernel wrote into a separate array,
        // it is copied into the caller's backing and the backing is returned. If neither applies,
        // the array the kernel wrote is returned as it is.
        if (p.value) {
            outputs.emplace(name, *p.value);
        } else if (p.backing) {
            p.backing->copyFrom(*p.array);
            outputs.emplace(name, MLFeatureValue(p.backing));
        } else {
            outputs.emplace(name, MLFeatureValue(p.array));
        }
    }
    return std::make_shared<MLDictionaryFeatureProvider>(std::move(outputs));
}

}  // namespace platform
