/*
 * Opens the MeCab binary assets as memory-mapped files and answers lookups on them. Lexicon files
 * (sys.dic, unk.dic) give double-array prefix search, token entries and feature strings, char.bin
 * gives a packed category word per character, and matrix.bin holds the connection costs. Each
 * file's size is checked against its header before any offset is derived from it, and the
 * constructor rejects lexicons whose context counts differ from the matrix. Lookups read the
 * mapped bytes in place, so returned string views and `matrixCosts_` are valid only while their
 * owning object keeps its file mapped.
 */
#include "Sonavex/tts/frontend/japanese/JapaneseMecabDictionary.hpp"

#include <cstring>

#include "Platform/system/MappedFile.hpp"
#include "Platform/text/Unicode.hpp"
#include "Sonavex/tts/frontend/TtsErrors.hpp"

namespace sonavex {

namespace {

// All header fields read below lie at offsets 4 to 35, inside these 72 bytes.
constexpr int64_t headerSize = 72;
// char.bin holds one u32 per scalar from U+0000 to U+FFFE after its category names.
constexpr int64_t charInfoWords = 65535;  // U+0000 ... U+FFFE

// These readers do no bounds check; callers must first make sure the whole value lies inside
// `bytes`.
uint32_t u32(std::string_view bytes, int64_t offset) {
    uint32_t v;
    std::memcpy(&v, bytes.data() + offset, 4);
    return v;  // little-endian host
}
uint16_t u16(std::string_view bytes, int64_t offset) {
    uint16_t v;
    std::memcpy(&v, bytes.data() + offset, 2);
    return v;
}
int16_t i16(std::string_view bytes, int64_t offset) {
    int16_t v;
    std::memcpy(&v, bytes.data() + offset, 2);
    return v;
}

// Invalid UTF-8 reads as U+FFFD per maximal subpart.
std::string decodeReplacing(std::string_view bytes) {
    // Valid input is copied as it is, without a decode and re-encode.
    if (platform::text::isValidUtf8(bytes)) return std::string(bytes);
    return platform::text::fromScalars(platform::text::scalars(bytes));
}

// Placed between the two context counts in error messages.
const char* const multiplicationSign = "\xC3\x97";

}  // namespace

// The size is checked before any header field is read. Double-array units are 8 bytes and token
// records 16, so the section lengths must be multiples of these. The file must be exactly header
// plus sections: darts 800, tokens 1600 and features 500 require 72 + 800 + 1600 + 500 = 2972
// bytes.
void JapaneseMecabDictionary::validateLexicon(std::string_view bytes, const std::string& name) {
    const std::string prefix = "MeCab dictionary " + name;
    const int64_t size = static_cast<int64_t>(bytes.size());
    if (size < headerSize) throw VudiriDarError::modelNotLoaded(prefix + " is truncated");
    const uint32_t version = u32(bytes, 4);
    if (version != 102) {
        throw VudiriDarError::modelNotLoaded(prefix + " has version " + std::to_string(version) + ", expected 102");
    }
    const int64_t words = u32(bytes, 12), left = u32(bytes, 16), right = u32(bytes, 20);
    const int64_t darts = u32(bytes, 24), tokens = u32(bytes, 28), features = u32(bytes, 32);
    if (words == 0 || left == 0 || right == 0 || darts == 0 || tokens == 0 || features == 0 || darts % 8 != 0 ||
        tokens % 16 != 0) {
        throw VudiriDarError::modelNotLoaded(prefix + " has an empty section");
    }
    // Three u32 sections plus the header cannot overflow 64 bits.
    const int64_t expected = headerSize + darts + tokens + features;
    if (expected != size) {
        throw VudiriDarError::modelNotLoaded(prefix + " is " + std::to_string(size) + " bytes, header implies " +
                                             std::to_string(expected));
    }
}

// Layout: a u32 count n, n name slots of 32 bytes each, then 65535 u32 words. With n = 10 the file
// must be 4 + 320 + 262140 = 262464 bytes.
void JapaneseMecabDictionary::validateCharCategories(std::string_view bytes) {
    const int64_t size = static_cast<int64_t>(bytes.size());
    if (size < 4) throw VudiriDarError::modelNotLoaded("MeCab char.bin is truncated");
    const int64_t n = u32(bytes, 0);
    if (n == 0 || size != 32 * n + 4 + 4 * charInfoWords) {
        throw VudiriDarError::modelNotLoaded("MeCab char.bin is " + std::to_string(size) + " bytes with " +
                                             std::to_string(n) + " categories");
    }
}

// Layout: two u16 context counts, then l×r two-byte costs. A 10×20 matrix must be 2·10·20 + 4 =
// 404 bytes.
void JapaneseMecabDictionary::validateConnectionMatrix(std::string_view bytes) {
    const int64_t size = static_cast<int64_t>(bytes.size());
    if (size < 4) throw VudiriDarError::modelNotLoaded("MeCab matrix.bin is truncated");
    const int64_t l = u16(bytes, 0), r = u16(bytes, 2);
    if (l == 0 || r == 0 || size != 2 * l * r + 4) {
        throw VudiriDarError::modelNotLoaded("MeCab matrix.bin is " + std::to_string(size) + " bytes for " +
                                             std::to_string(l) + multiplicationSign + std::to_string(r) + " contexts");
    }
}

// Checks a file by its name. Names without a known layout only need to be non-empty. The mapping
// is released when the function returns.
void JapaneseMecabDictionary::validateAsset(const std::string& name, const std::filesystem::path& at) {
    const auto file = platform::fs::MappedFile::open(at);
    const std::string_view bytes = file->bytes();
    if (name == "sys.dic" || name == "unk.dic") {
        validateLexicon(bytes, name);
    } else if (name == "char.bin") {
        validateCharCategories(bytes);
    } else if (name == "matrix.bin") {
        validateConnectionMatrix(bytes);
    } else if (bytes.empty()) {
        throw VudiriDarError::modelNotLoaded("Japanese G2P asset " + name + " is empty");
    }
}

// The section offsets are computed once here, after validation, so lookups never read the header
// again.
JapaneseMecabDictionary::Lexicon::Lexicon(const std::filesystem::path& url)
    : file_(platform::fs::MappedFile::open(url)) {
    const std::string_view bytes = file_->bytes();
    validateLexicon(bytes, url.filename().string());
    const int64_t darts = u32(bytes, 24), tokens = u32(bytes, 28), features = u32(bytes, 32);
    dartsUnits_ = darts / 8;
    tokensOffset_ = headerSize + darts;
    tokenCount_ = tokens / 16;
    featuresOffset_ = headerSize + darts + tokens;
    featuresLength_ = features;
    leftSize_ = u32(bytes, 16);
    rightSize_ = u32(bytes, 20);
}

std::string_view JapaneseMecabDictionary::Lexicon::data() const { return file_->bytes(); }

namespace {
// Walks the double-array along bytes[from...] and calls found(value, length) for every key that ends on the way.
// Unit indices outside the array are never read.
template <class Found>
void walkPrefixes(std::string_view d, int64_t units, std::string_view bytes, size_t from, Found&& found) {
    // Unit 0 is the root, so an empty array has nothing to walk.
    if (units < 1) return;
    const char* unitData = d.data() + headerSize;
    const auto base = [&](int64_t i) {
        int32_t v;
        std::memcpy(&v, unitData + 8 * i, 4);
        return static_cast<int64_t>(v);
    };
    const auto check = [&](int64_t i) {
        uint32_t v;
        std::memcpy(&v, unitData + 8 * i + 4, 4);
        return static_cast<int64_t>(v);
    };
    // A key ends at node b when unit b has check equal to b and a negative base n. Its value is
    // -n-1, so a base of -5 gives value 4.
    const auto record = [&](int64_t b, int64_t length) {
        if (b < units && check(b) == b) {
            const int64_t n = base(b);
            if (n < 0) found(-n - 1, length);
        }
    };
    // Each step on byte c moves from node b to unit b + c + 1. The step is taken only if that unit
    // exists and its check points back to b; otherwise no longer key can match.
    int64_t b = base(0);
    for (size_t i = from; i < bytes.size(); ++i) {
        // A negative base marks a leaf value, not a node with children, so the walk stops there.
        if (b < 0) return;
        record(b, static_cast<int64_t>(i - from));
        const int64_t p = b + static_cast<uint8_t>(bytes[i]) + 1;
        if (p >= units || check(p) != b) return;
        b = base(p);
    }
    // The match covering all remaining bytes is tested after the loop. The `from` guard skips it
    // when `from` lies past the end, where the length would underflow.
    if (b >= 0 && from <= bytes.size()) record(b, static_cast<int64_t>(bytes.size() - from));
}
}  // namespace

std::vector<JapaneseMecabDictionary::PrefixMatch> JapaneseMecabDictionary::Lexicon::commonPrefixSearch(
    std::string_view bytes, size_t from) const {
    std::vector<PrefixMatch> out;
    walkPrefixes(file_->bytes(), dartsUnits_, bytes, from,
                 [&](int64_t value, int64_t length) { out.push_back({value, length}); });
    return out;
}

void JapaneseMecabDictionary::Lexicon::appendEntries(std::string_view bytes, size_t from,
                                                     std::vector<Entry>& out) const {
    const std::string_view d = file_->bytes();
    walkPrefixes(d, dartsUnits_, bytes, from, [&](int64_t value, int64_t length) {
        // The value packs a token count in its low 8 bits and the first token index above them:
        // 0x1203 means 3 tokens starting at index 18. Indices at or past the token count are
        // skipped.
        const int64_t count = value & 0xFF;
        const int64_t first = value >> 8;
        for (int64_t k = 0; k < count; ++k) {
            const int64_t token = first + k;
            if (token >= tokenCount_) continue;
            const int64_t at = tokensOffset_ + 16 * token;
            // Entry takes the match length, then the u16 at offsets 0 and 2, the i16 at 6 and the
            // u32 at 8 of the 16-byte record; bytes 4–5 and 12–15 are not read.
            out.push_back(Entry{length, u16(d, at), u16(d, at + 2), i16(d, at + 6), u32(d, at + 8)});
        }
    });
}

std::vector<JapaneseMecabDictionary::Entry> JapaneseMecabDictionary::Lexicon::entries(std::string_view bytes,
                                                                                     size_t from) const {
    std::vector<Entry> out;
    appendEntries(bytes, from, out);
    return out;
}

// Only entries whose length equals the whole key are kept, so matches on shorter prefixes of the
// key are dropped.
std::vector<JapaneseMecabDictionary::Entry> JapaneseMecabDictionary::Lexicon::entriesForExactKey(
    std::string_view key) const {
    std::vector<Entry> out;
    for (const Entry& e : entries(key, 0)) {
        if (e.byteLength == static_cast<int64_t>(key.size())) out.push_back(e);
    }
    return out;
}

// Returns false, writing nothing, for offsets outside the feature section. If fewer than three
// fields come before the NUL, the later elements keep what the caller put there; both callers pass
// fresh arrays, so those stay empty.
bool JapaneseMecabDictionary::Lexicon::featureFields(int64_t offset, std::string_view (&fields)[3]) const {
    if (offset < 0 || offset >= featuresLength_) return false;
    const std::string_view section = file_->bytes().substr(featuresOffset_, featuresLength_);
    const std::string_view rest = section.substr(offset);
    // Split on the raw bytes up to the terminating NUL, reading no further than the third field, and decode only
    // those fields: a comma is never part of an ill-formed sequence, so this is the same as decoding the whole
    // string first.
    size_t start = 0, i = 0;
    for (size_t k = 0;; ++k) {
        // Reaching the end of the section also ends a field, so a final record without a NUL is
        // still read.
        const bool end = k == rest.size() || rest[k] == '\0';
        if (end || rest[k] == ',') {
            fields[i++] = rest.substr(start, k - start);
            start = k + 1;
            if (end || i == 3) break;
        }
    }
    return true;
}

JapaneseMecabDictionary::Feature JapaneseMecabDictionary::Lexicon::feature(int64_t offset) const {
    Feature f;
    std::string_view fields[3];
    if (!featureFields(offset, fields)) return f;
    // A "*" field becomes an empty string. An out-of-range offset returns a default Feature.
    const auto field = [](std::string_view bytes) { return bytes == "*" ? std::string() : decodeReplacing(bytes); };
    f.lead = field(fields[0]);
    f.pron = field(fields[1]);
    f.kana = field(fields[2]);
    return f;
}

namespace {
// One feature field into `out` by the rules of `feature`, reusing the string's storage when the bytes are valid.
void assignDictionaryField(std::string_view bytes, std::string& out) {
    if (bytes == "*") {
        out.clear();
    } else if (platform::text::isValidUtf8(bytes)) {
        out.assign(bytes);
    } else {
        out = decodeReplacing(bytes);
    }
}
}  // namespace

// Only the second and third fields are read. On a bad offset both outputs are cleared so that
// values from an earlier call do not remain.
void JapaneseMecabDictionary::Lexicon::readings(int64_t offset, std::string& pron, std::string& kana) const {
    std::string_view fields[3];
    if (!featureFields(offset, fields)) {
        pron.clear();
        kana.clear();
        return;
    }
    assignDictionaryField(fields[1], pron);
    assignDictionaryField(fields[2], kana);
}

JapaneseMecabDictionary::JapaneseMecabDictionary(const std::filesystem::path& directory)
    : system_(directory / "sys.dic"), unknown_(directory / "unk.dic") {
    charFile_ = platform::fs::MappedFile::open(directory / "char.bin");
    const std::string_view chars = charFile_->bytes();
    validateCharCategories(chars);
    const int64_t n = u32(chars, 0);
    categoryNames_.reserve(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        // Names sit in NUL-padded 32-byte slots. A name that fills all 32 bytes has no NUL and is
        // taken whole.
        std::string_view name = chars.substr(4 + 32 * i, 32);
        const size_t nul = name.find('\0');
        if (nul != std::string_view::npos) name = name.substr(0, nul);
        categoryNames_.push_back(decodeReplacing(name));
    }
    // The per-character words start right after the last name slot.
    charMapOffset_ = 4 + 32 * n;

    matrixFile_ = platform::fs::MappedFile::open(directory / "matrix.bin");
    validateConnectionMatrix(matrixFile_->bytes());
    leftSize_ = u16(matrixFile_->bytes(), 0);
    rightSize_ = u16(matrixFile_->bytes(), 2);
    // Points at the costs just after the two u16 counts. It is valid only while `matrixFile_`
    // stays mapped.
    matrixCosts_ = matrixFile_->bytes().data() + 4;

    // Every lexicon's context counts must equal the matrix dimensions.
    for (const Lexicon* lexicon : {&system_, &unknown_}) {
        if (lexicon->leftSize() != leftSize_ || lexicon->rightSize() != rightSize_) {
            throw VudiriDarError::modelNotLoaded(
                "MeCab dictionary contexts " + std::to_string(lexicon->leftSize()) + multiplicationSign +
                std::to_string(lexicon->rightSize()) + " do not match matrix.bin " + std::to_string(leftSize_) +
                multiplicationSign + std::to_string(rightSize_));
        }
    }
}

std::string_view JapaneseMecabDictionary::charData() const { return charFile_->bytes(); }
std::string_view JapaneseMecabDictionary::matrix() const { return matrixFile_->bytes(); }

uint32_t JapaneseMecabDictionary::charInfoWord(char32_t scalar) const {
    // Scalars at or above U+FFFF have no slot of their own and read the word for U+0000.
    const int64_t index = scalar < 0xFFFF ? static_cast<int64_t>(scalar) : 0;
    return u32(charFile_->bytes(), charMapOffset_ + 4 * index);
}

// Bits 0–17 hold the type, 18–25 the default type, 26–29 the length, bit 30 the group flag and bit
// 31 the invoke flag. For example, w = 0x84080002 gives type 2, default type 2, length 1, group
// false and invoke true.
JapaneseMecabDictionary::CharInfo JapaneseMecabDictionary::charInfo(char32_t scalar) const {
    const uint32_t w = charInfoWord(scalar);
    CharInfo info;
    info.type = w & 0x3FFFF;
    info.defaultType = (w >> 18) & 0xFF;
    info.length = (w >> 26) & 0xF;
    info.group = ((w >> 30) & 1) != 0;
    info.invoke = ((w >> 31) & 1) != 0;
    return info;
}

}  // namespace sonavex
