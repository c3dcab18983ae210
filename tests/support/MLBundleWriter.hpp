#pragma once
// Writes model bundles for tests: compiled bundles (`Name.mlmodelc`: model.json, coremldata.bin, optional model.mil,
// weight files) and uncompiled packages (`Name.mlpackage`). A bundle names a kernel id; register the kernel
// (tests/support/MLScriptedKernels.hpp or your own) before loading it.
//
//   auto path = MLBundleWriter("test.echo")
//                   .input(MLFeatureSpec::array("x", MLMultiArrayDataType::float32, {1, 3}))
//                   .output(MLFeatureSpec::array("x_out", MLMultiArrayDataType::float32, {1, 3}))
//                   .creatorDefined("fifo_len", "40")
//                   .writeCompiled(dir, "Echo");   // dir/Echo.mlmodelc
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/ml/Feature.hpp"
#include "Platform/ml/ModelDescription.hpp"
#include "Platform/ml/MultiArray.hpp"

namespace sonavex::testsupport {

struct MLFeatureSpec {
    std::string name;
    platform::MLFeatureType type = platform::MLFeatureType::multiArray;
    platform::MLMultiArrayDataType dataType = platform::MLMultiArrayDataType::float32;
    std::vector<int64_t> shape;
    platform::MLMultiArrayShapeConstraint shapeConstraint;
    bool optional = false;

    static MLFeatureSpec array(std::string name, platform::MLMultiArrayDataType dataType, std::vector<int64_t> shape);
    // An array accepting any of `shapes`; the first is the declared shape.
    static MLFeatureSpec enumerated(std::string name, platform::MLMultiArrayDataType dataType,
                                    std::vector<std::vector<int64_t>> shapes);
    // An array accepting per-dimension ranges (upper absent: unbounded); `shape` is the declared default.
    static MLFeatureSpec ranged(std::string name, platform::MLMultiArrayDataType dataType, std::vector<int64_t> shape,
                                std::vector<platform::MLMultiArrayShapeConstraint::SizeRange> ranges);
    static MLFeatureSpec scalar(std::string name, platform::MLFeatureType type);
    MLFeatureSpec& makeOptional() {
        optional = true;
        return *this;
    }
};

class MLBundleWriter {
public:
    explicit MLBundleWriter(std::string kernelId);

    // Features of a single-function bundle.
    MLBundleWriter& input(MLFeatureSpec feature);
    MLBundleWriter& output(MLFeatureSpec feature);
    // A state tensor, shared by every function of the bundle.
    MLBundleWriter& state(std::string name, platform::MLMultiArrayDataType dataType, std::vector<int64_t> shape);
    // A function of a multi-function bundle (then the bundle has no top-level inputs or outputs).
    MLBundleWriter& function(std::string name, std::vector<MLFeatureSpec> inputs, std::vector<MLFeatureSpec> outputs);
    MLBundleWriter& defaultFunction(std::string name);

    MLBundleWriter& metadata(platform::MLModelMetadata metadata);
    MLBundleWriter& creatorDefined(std::string key, std::string value);
    // The kernel's parameters, as JSON text.
    MLBundleWriter& parameters(std::string json);
    MLBundleWriter& mil(std::string text);
    // A file inside the bundle (weights), at a relative path.
    MLBundleWriter& file(std::string relativePath, std::string bytes);

    std::string manifestJson() const;
    // folder/name.mlmodelc, replacing what is there.
    std::filesystem::path writeCompiled(const std::filesystem::path& folder, const std::string& name) const;
    // folder/name.mlpackage (model.json and the files, no coremldata.bin), replacing what is there.
    std::filesystem::path writePackage(const std::filesystem::path& folder, const std::string& name) const;

private:
    void writeContents(const std::filesystem::path& bundle) const;

    std::string kernelId_;
    std::vector<MLFeatureSpec> inputs_, outputs_;
    std::vector<std::pair<std::string, std::pair<platform::MLMultiArrayDataType, std::vector<int64_t>>>> states_;
    std::vector<std::pair<std::string, std::pair<std::vector<MLFeatureSpec>, std::vector<MLFeatureSpec>>>> functions_;
    std::optional<std::string> defaultFunction_;
    platform::MLModelMetadata metadata_;
    std::optional<std::string> parametersJson_;
    std::optional<std::string> mil_;
    std::vector<std::pair<std::string, std::string>> files_;
};

}  // namespace sonavex::testsupport
