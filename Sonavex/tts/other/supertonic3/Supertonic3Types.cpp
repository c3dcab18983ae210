/*
 * Decodes and encodes the engine's JSON model configuration and voice-style files, and loads a
 * style file into flat float buffers after checking its dimensions. The decode helpers throw
 * platform::json::DecodingError of kind typeMismatch, naming the key that had the wrong type. load
 * reports read and decode failures separately through Supertonic3Error. Each encode writes the
 * same keys its decode reads. The estimator's accessors map its kind and quantization to an
 * optional quantization and a download variant name.
 */
#include "Sonavex/tts/other/supertonic3/Supertonic3Types.hpp"

#include "Platform/system/Files.hpp"
#include "Platform/text/Json.hpp"
#include "Platform/text/Unicode.hpp"
#include "Sonavex/tts/other/supertonic3/Supertonic3Constants.hpp"

namespace sonavex {

namespace json = platform::json;
using json::Json;

namespace {

// [[noreturn]] lets callers use it as the whole branch of an if, with no fallthrough.
[[noreturn]] void mistyped(std::string key) { throw json::DecodingError(json::DecodingError::Kind::typeMismatch, std::move(key)); }

// The key only labels the error; a non-object value is reported under it.
const Json& requireObject(const Json& value, std::string_view key) {
    if (!value.is_object()) mistyped(std::string(key));
    return value;
}

// The object is checked first, so a non-object is reported as typeMismatch under this key before
// any lookup.
const Json& requireMember(const Json& object, std::string_view key) {
    return json::require(requireObject(object, key), key);
}

// Only used for entries of "data", so that is the key reported. The double is narrowed to float.
float requireFloat(const Json& value) {
    const auto number = json::asDouble(value);
    if (!number) mistyped("data");
    return static_cast<float>(*number);
}

// Each of the three levels of "data" must be an array and each leaf a number. Row lengths are not
// compared with "dims" here, so ragged data decodes.
Supertonic3VoiceStyleData::Component decodeComponent(const Json& value) {
    Supertonic3VoiceStyleData::Component component;
    const Json& data = requireMember(value, "data");
    if (!data.is_array()) mistyped("data");
    for (const Json& outer : data) {
        if (!outer.is_array()) mistyped("data");
        auto& rows = component.data.emplace_back();
        for (const Json& middle : outer) {
            if (!middle.is_array()) mistyped("data");
            auto& row = rows.emplace_back();
            row.reserve(middle.size());
            for (const Json& number : middle) row.push_back(requireFloat(number));
        }
    }
    const Json& dims = requireMember(value, "dims");
    if (!dims.is_array()) mistyped("dims");
    for (const Json& dim : dims) {
        const auto v = json::asInt(dim);
        if (!v) mistyped("dims");
        component.dims.push_back(*v);
    }
    // "type" must be a string, but its contents are not checked.
    component.type = json::requireString(requireObject(value, "type"), "type");
    return component;
}

Json encodeComponent(const Supertonic3VoiceStyleData::Component& component) {
    Json out = Json::object();
    out["data"] = component.data;
    out["dims"] = component.dims;
    out["type"] = component.type;
    return out;
}

// The values are concatenated in nesting order; their count is not compared with dims here.
std::vector<float> flatten(const std::vector<std::vector<std::vector<float>>>& data, const std::vector<int64_t>& dims) {
    std::vector<float> out;
    int64_t product = 1;
    // The product of dims is only a reserve hint. A factor is applied only when positive and when
    // the result stays within 2^40, so the multiplication cannot overflow. For example, [1, 50,
    // 256] gives 12800.
    for (const int64_t d : dims) product = d > 0 && product <= (int64_t{1} << 40) / d ? product * d : product;
    out.reserve(static_cast<size_t>(product));
    for (const auto& rows : data)
        for (const auto& row : rows) out.insert(out.end(), row.begin(), row.end());
    return out;
}

}  // namespace

Supertonic3Config Supertonic3Config::decode(std::string_view jsonText) {
    const Json root = json::parse(jsonText);
    Supertonic3Config config;
    // requireMember checks that the root is an object; requireObject then checks "ae" itself.
    const Json& ae = requireObject(requireMember(root, "ae"), "ae");
    const Json& ttl = requireObject(requireMember(root, "ttl"), "ttl");
    config.ae.sampleRate = json::requireInt(ae, "sample_rate");
    // Every length the engine derives (latent, trim, silence) scales with the rate: an unusable one is refused here,
    // so the store keeps the defaults, rather than sizing an allocation later.
    if (config.ae.sampleRate < 1 || config.ae.sampleRate > Supertonic3Constants::maxConfigSampleRate)
        throw json::DecodingError(json::DecodingError::Kind::dataCorrupted, "sample_rate");
    // The other three integers are taken without range checks.
    config.ae.baseChunkSize = json::requireInt(ae, "base_chunk_size");
    config.ttl.chunkCompressFactor = json::requireInt(ttl, "chunk_compress_factor");
    config.ttl.latentDim = json::requireInt(ttl, "latent_dim");
    return config;
}

// Writes exactly the four keys decode requires, so a config with a valid rate decodes back equal.
std::string Supertonic3Config::encode() const {
    Json out = Json::object();
    out["ae"] = {{"sample_rate", ae.sampleRate}, {"base_chunk_size", ae.baseChunkSize}};
    out["ttl"] = {{"chunk_compress_factor", ttl.chunkCompressFactor}, {"latent_dim", ttl.latentDim}};
    return out.dump();
}

std::optional<Supertonic3Voice> Supertonic3Voice::fromName(std::string_view name) {
    // Matching is done on the raw values after upper-casing; a name that matches none gives
    // nullopt.
    return fromRawValue(platform::text::uppercased(name));
}

std::string Supertonic3Voice::fileName() const { return "voice_styles/" + std::string(rawValue()) + ".json"; }

Supertonic3VoiceStyleData Supertonic3VoiceStyleData::decode(std::string_view jsonText) {
    const Json root = json::parse(jsonText);
    Supertonic3VoiceStyleData data;
    data.styleTtl = decodeComponent(requireMember(root, "style_ttl"));
    data.styleDp = decodeComponent(requireMember(root, "style_dp"));
    return data;
}

std::string Supertonic3VoiceStyleData::encode() const {
    Json out = Json::object();
    out["style_ttl"] = encodeComponent(styleTtl);
    out["style_dp"] = encodeComponent(styleDp);
    return out.dump();
}

// The read and the decode each have their own catch, so a decode failure is marked "decode: " and
// a read failure is not.
Supertonic3VoiceStyle Supertonic3VoiceStyle::load(const std::filesystem::path& url) {
    std::string bytes;
    try {
        bytes = platform::fs::readFile(url);
    } catch (...) {
        throw Supertonic3Error::voiceStyleLoadFailed(url.string(), platform::describe(std::current_exception()));
    }
    Supertonic3VoiceStyleData data;
    try {
        data = Supertonic3VoiceStyleData::decode(bytes);
    } catch (...) {
        throw Supertonic3Error::voiceStyleLoadFailed(url.string(),
                                                     "decode: " + platform::describe(std::current_exception()));
    }
    using C = Supertonic3Constants;
    const std::vector<int64_t> ttlShape{1, C::ttlStyleTokens, C::ttlStyleDim};
    const std::vector<int64_t> dpShape{1, C::dpStyleTokens, C::dpStyleDim};
    // Dims must equal the expected shape exactly, element for element, including the leading 1.
    if (data.styleTtl.dims != ttlShape)
        throw Supertonic3Error::voiceStyleShapeMismatch("style_ttl", ttlShape, data.styleTtl.dims);
    if (data.styleDp.dims != dpShape)
        throw Supertonic3Error::voiceStyleShapeMismatch("style_dp", dpShape, data.styleDp.dims);
    Supertonic3VoiceStyle style;
    // The name is the file stem: "voice_styles/M1.json" gives "M1".
    style.name = url.stem().string();
    style.ttlValues = flatten(data.styleTtl.data, data.styleTtl.dims);
    style.ttlDims = data.styleTtl.dims;
    style.dpValues = flatten(data.styleDp.data, data.styleDp.dims);
    style.dpDims = data.styleDp.dims;
    return style;
}

std::optional<Supertonic3Quantization> Supertonic3VectorEstimator::quantization() const {
    // fp16Dynamic has no quantization, matching operator==, which ignores quantization for that
    // kind.
    if (kind_ == Kind::fp16Dynamic) return std::nullopt;
    return quantization_;
}

std::optional<std::string> Supertonic3VectorEstimator::downloadVariant() const {
    // For example, the default aneBucketed(int4) gives "ane-int4". fp16Dynamic breaks out to
    // nullopt.
    switch (kind_) {
        case Kind::dynamic:
            return "dyn-" + std::string(quantization_.rawValue());
        case Kind::aneBucketed:
            return "ane-" + std::string(quantization_.rawValue());
        case Kind::fp16Dynamic:
            break;
    }
    return std::nullopt;
}

}  // namespace sonavex
