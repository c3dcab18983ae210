/*
 * Builds model bundles for tests. The fluent setters store features, states, functions, metadata,
 * kernel parameters, MIL text and extra files in the writer, and manifestJson turns them into
 * indented JSON. writeContents recreates the bundle directory and writes model.json, an optional
 * model.mil and each extra file. writeCompiled then adds coremldata.bin, made from the same
 * manifest, and writePackage stops there. Once any function is added, the manifest lists functions
 * in place of the top-level inputs and outputs, so input and output calls are not written.
 */
#include "tests/support/MLBundleWriter.hpp"

#include <nlohmann/json.hpp>

#include "Platform/ml/Model.hpp"
#include "Platform/system/Files.hpp"

namespace sonavex::testsupport {

namespace {

using json = nlohmann::json;
using platform::MLFeatureType;
using platform::MLMultiArrayDataType;
using platform::MLMultiArrayShapeConstraint;

// Name and type are always written, and "optional" appears only when it is true. A feature that is
// not a multi-array returns before data type, shape or constraint are added.
json featureJson(const MLFeatureSpec& f) {
    json j;
    j["name"] = f.name;
    j["type"] = std::string(platform::featureTypeName(f.type));
    if (f.optional) j["optional"] = true;
    if (f.type != MLFeatureType::multiArray) return j;
    j["dataType"] = std::string(platform::dataTypeName(f.dataType));
    j["shape"] = f.shape;
    // A constraint type that is neither enumerated nor range adds no shapeConstraint key.
    if (f.shapeConstraint.type == MLMultiArrayShapeConstraint::Type::enumerated) {
        j["shapeConstraint"] = {{"enumerated", f.shapeConstraint.enumeratedShapes}};
    } else if (f.shapeConstraint.type == MLMultiArrayShapeConstraint::Type::range) {
        json ranges = json::array();
        for (const auto& r : f.shapeConstraint.sizeRangeForDimension) {
            // Each range becomes a two-element array, with null for an absent upper bound: lower 1
            // with no upper gives [1, null].
            ranges.push_back({r.lower, r.upper ? json(*r.upper) : json(nullptr)});
        }
        j["shapeConstraint"] = {{"ranges", ranges}};
    }
    return j;
}

json featuresJson(const std::vector<MLFeatureSpec>& features) {
    json list = json::array();
    for (const auto& f : features) list.push_back(featureJson(f));
    return list;
}

}  // namespace

MLFeatureSpec MLFeatureSpec::array(std::string name, MLMultiArrayDataType dataType, std::vector<int64_t> shape) {
    MLFeatureSpec f;
    f.name = std::move(name);
    f.dataType = dataType;
    f.shape = std::move(shape);
    return f;
}

MLFeatureSpec MLFeatureSpec::enumerated(std::string name, MLMultiArrayDataType dataType,
                                        std::vector<std::vector<int64_t>> shapes) {
    // The declared shape is the first enumerated shape. An empty list gives an empty shape and no
    // enumerated shapes.
    MLFeatureSpec f = array(std::move(name), dataType, shapes.empty() ? std::vector<int64_t>{} : shapes.front());
    f.shapeConstraint.type = MLMultiArrayShapeConstraint::Type::enumerated;
    f.shapeConstraint.enumeratedShapes = std::move(shapes);
    return f;
}

MLFeatureSpec MLFeatureSpec::ranged(std::string name, MLMultiArrayDataType dataType, std::vector<int64_t> shape,
                                    std::vector<MLMultiArrayShapeConstraint::SizeRange> ranges) {
    MLFeatureSpec f = array(std::move(name), dataType, std::move(shape));
    f.shapeConstraint.type = MLMultiArrayShapeConstraint::Type::range;
    f.shapeConstraint.sizeRangeForDimension = std::move(ranges);
    return f;
}

// The default data type and the empty shape stay in the spec, but featureJson never writes them
// for non-array types.
MLFeatureSpec MLFeatureSpec::scalar(std::string name, MLFeatureType type) {
    MLFeatureSpec f;
    f.name = std::move(name);
    f.type = type;
    return f;
}

MLBundleWriter::MLBundleWriter(std::string kernelId) : kernelId_(std::move(kernelId)) {}

MLBundleWriter& MLBundleWriter::input(MLFeatureSpec feature) {
    inputs_.push_back(std::move(feature));
    return *this;
}

MLBundleWriter& MLBundleWriter::output(MLFeatureSpec feature) {
    outputs_.push_back(std::move(feature));
    return *this;
}

MLBundleWriter& MLBundleWriter::state(std::string name, MLMultiArrayDataType dataType, std::vector<int64_t> shape) {
    // Entries are appended in call order, so a repeated name adds a second entry rather than
    // replacing the first.
    states_.emplace_back(std::move(name), std::make_pair(dataType, std::move(shape)));
    return *this;
}

MLBundleWriter& MLBundleWriter::function(std::string name, std::vector<MLFeatureSpec> inputs,
                                         std::vector<MLFeatureSpec> outputs) {
    // Functions are kept in call order and are written in that order under "functions".
    functions_.emplace_back(std::move(name), std::make_pair(std::move(inputs), std::move(outputs)));
    return *this;
}

MLBundleWriter& MLBundleWriter::defaultFunction(std::string name) {
    defaultFunction_ = std::move(name);
    return *this;
}

// This replaces the whole metadata, including any creatorDefined keys set earlier, so call it
// before creatorDefined.
MLBundleWriter& MLBundleWriter::metadata(platform::MLModelMetadata metadata) {
    metadata_ = std::move(metadata);
    return *this;
}

MLBundleWriter& MLBundleWriter::creatorDefined(std::string key, std::string value) {
    // Creates the container on first use, so later keys go into the same one.
    if (!metadata_.creatorDefined) metadata_.creatorDefined.emplace();
    (*metadata_.creatorDefined)[std::move(key)] = std::move(value);
    return *this;
}

// Stored as unparsed text and parsed only in manifestJson, so malformed JSON throws there rather
// than here.
MLBundleWriter& MLBundleWriter::parameters(std::string json) {
    parametersJson_ = std::move(json);
    return *this;
}

MLBundleWriter& MLBundleWriter::mil(std::string text) {
    mil_ = std::move(text);
    return *this;
}

MLBundleWriter& MLBundleWriter::file(std::string relativePath, std::string bytes) {
    files_.emplace_back(std::move(relativePath), std::move(bytes));
    return *this;
}

std::string MLBundleWriter::manifestJson() const {
    json root;
    root["formatVersion"] = 1;
    root["kernel"] = kernelId_;
    if (parametersJson_) root["parameters"] = json::parse(*parametersJson_);
    json meta = json::object();
    if (metadata_.description) meta["description"] = *metadata_.description;
    if (metadata_.author) meta["author"] = *metadata_.author;
    if (metadata_.versionString) meta["version"] = *metadata_.versionString;
    if (metadata_.license) meta["license"] = *metadata_.license;
    if (metadata_.creatorDefined) meta["creatorDefined"] = *metadata_.creatorDefined;
    // The metadata object is written only when at least one field is set.
    if (!meta.empty()) root["metadata"] = meta;
    if (functions_.empty()) {
        root["inputs"] = featuresJson(inputs_);
        root["outputs"] = featuresJson(outputs_);
    } else {
        json functions = json::array();
        for (const auto& [name, io] : functions_) {
            functions.push_back({{"name", name}, {"inputs", featuresJson(io.first)}, {"outputs", featuresJson(io.second)}});
        }
        root["functions"] = functions;
        // A default function is written only in the multi-function form and is ignored without
        // functions.
        if (defaultFunction_) root["defaultFunction"] = *defaultFunction_;
    }
    if (!states_.empty()) {
        json states = json::array();
        for (const auto& [name, state] : states_) {
            states.push_back({{"name", name},
                              {"dataType", std::string(platform::dataTypeName(state.first))},
                              {"shape", state.second}});
        }
        root["states"] = states;
    }
    // nlohmann objects keep their keys sorted, so the output is the same whatever order the
    // setters were called in.
    return root.dump(2);
}

void MLBundleWriter::writeContents(const std::filesystem::path& bundle) const {
    // Removes the old bundle first, so files from an earlier write with the same name do not
    // linger.
    platform::fs::removeAll(bundle);
    platform::fs::createDirectories(bundle);
    platform::fs::writeFile(bundle / "model.json", manifestJson());
    if (mil_) platform::fs::writeFile(bundle / "model.mil", *mil_);
    for (const auto& [relative, bytes] : files_) {
        const auto path = bundle / relative;
        // Creates the parent directories of nested paths, such as "weights/w.bin", before writing
        // the file.
        platform::fs::createDirectories(path.parent_path());
        platform::fs::writeFile(path, bytes);
    }
}

std::filesystem::path MLBundleWriter::writeCompiled(const std::filesystem::path& folder,
                                                    const std::string& name) const {
    const auto bundle = folder / (name + ".mlmodelc");
    writeContents(bundle);
    // Written after writeContents, which would otherwise delete it when it removes the directory.
    // The header is built from a second call to manifestJson, which produces the same text as
    // model.json.
    platform::fs::writeFile(bundle / "coremldata.bin", platform::MLModel::compiledBundleHeader(manifestJson()));
    return bundle;
}

std::filesystem::path MLBundleWriter::writePackage(const std::filesystem::path& folder,
                                                   const std::string& name) const {
    const auto bundle = folder / (name + ".mlpackage");
    writeContents(bundle);
    return bundle;
}

}  // namespace sonavex::testsupport
