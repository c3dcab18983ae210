/*
 * These limits are shared by the vocabulary, the voice pack and the synthesizer. encode checks
 * maxPhonemeLength and adds one boundary id at each end, which is why maxInputTokens is two more.
 * A voice pack holds voicePackRows × voicePackCols floats. Each voice list is a function-local
 * static, so it is built on its first call and every later call returns the same vector.
 */
#pragma once
// The Kokoro engine's fixed values: output rate, token ids and limits, voice-pack geometry, default voices and voice
// lists, and the file and folder names of the Mandarin and Japanese pronunciation assets. Header-only.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Sonavex/hub/Repo.hpp"

namespace sonavex::VudiriDarConstants {

// The default rate of every synthesis result; durationSeconds divides by it, so 48000 samples give
// 2.0 seconds.
inline constexpr int sampleRate = 24000;
// The start and end markers share id 0, so every encoded sequence begins and ends with 0.
inline constexpr std::int32_t bosTokenId = 0;
inline constexpr std::int32_t eosTokenId = 0;
inline constexpr int maxPhonemeLength = 510;
// 510 + 2 = 512: the phoneme limit plus one boundary id at each end.
inline constexpr int maxInputTokens = maxPhonemeLength + 2;
// One row per phoneme count from 1 to 510, matching maxPhonemeLength, so an accepted sequence
// never needs a row past 509.
inline constexpr int voicePackRows = 510;
inline constexpr int voicePackCols = 256;
// The cap on each predicted duration and on the sum of all frames.
inline constexpr int maxAcousticFrames = 2000;
inline constexpr float defaultSpeed = 1.0f;

// Each default appears in its variant's list: af_heart in englishVoices, zf_001 among the
// generated Mandarin names, jf_alpha in japaneseVoices.
inline constexpr std::string_view defaultVoice = "af_heart";
inline constexpr std::string_view defaultVoiceMandarin = "zf_001";
inline constexpr std::string_view defaultVoiceJapanese = "jf_alpha";

// Each list is sorted by code point, without duplicates; built once on first use.
inline const std::vector<std::string>& englishVoices() {
    static const std::vector<std::string> voices = {
        "af_alloy",   "af_aoede",    "af_bella",   "af_heart",   "af_jessica",  "af_kore",     "af_nicole",
        "af_nova",    "af_river",    "af_sarah",   "af_sky",     "am_adam",     "am_echo",     "am_eric",
        "am_fenrir",  "am_liam",     "am_michael", "am_onyx",    "am_puck",     "am_santa",    "bf_alice",
        "bf_emma",    "bf_isabella", "bf_lily",    "bm_daniel",  "bm_fable",    "bm_george",   "bm_lewis",
        "ef_dora",    "em_alex",     "em_santa",   "ff_siwis",   "hf_alpha",    "hf_beta",     "hm_omega",
        "hm_psi",     "if_sara",     "im_nicola",  "jf_alpha",   "jf_gongitsune", "jf_nezumi", "jf_tebukuro",
        "jm_kumo",    "pf_dora",     "pm_alex",    "pm_santa",   "zf_xiaobei",  "zf_xiaoni",   "zf_xiaoxiao",
        "zf_xiaoyi",  "zm_yunjian",  "zm_yunxi",   "zm_yunxia",  "zm_yunyang",
    };
    return voices;
}

inline const std::vector<std::string>& mandarinVoices() {
    // An immediately invoked lambda generates the numbered names inside the one-time static
    // initialization.
    static const std::vector<std::string> voices = [] {
        std::vector<std::string> v = {"af_maple", "af_sol", "bf_vale"};
        auto numbered = [&v](const char* prefix, int count) {
            for (int i = 1; i <= count; ++i) {
                std::string digits = std::to_string(i);
                // Pads to three digits: 7 gives "zf_007" and 55 gives "zf_055". The padding
                // assumes counts of at most three digits.
                v.push_back(prefix + std::string(3 - digits.size(), '0') + digits);
            }
        };
        // 55 + 45 generated names plus the three fixed ones make 103 entries. They stay in
        // code-point order because the "af" and "bf" names sort before "zf", and "zf" sorts before
        // "zm".
        numbered("zf_", 55);
        numbered("zm_", 45);
        return v;
    }();
    return voices;
}

inline const std::vector<std::string>& japaneseVoices() {
    // All five names also appear in englishVoices.
    static const std::vector<std::string> voices = {"jf_alpha", "jf_gongitsune", "jf_nezumi", "jf_tebukuro",
                                                    "jm_kumo"};
    return voices;
}

inline constexpr std::string_view g2pSubdir = "g2p";
// The repository of the Kokoro models, without a variant folder.
inline const std::string& g2pRemoteRepo() { return Repo(Repo::vudiriDar).remotePath(); }
inline constexpr std::string_view g2pRemoteSubdir = "ANE-zh/assets";
inline constexpr std::string_view g2pPinyinSingleFile = "pinyin_single.bin";
inline constexpr std::string_view g2pPinyinPhrasesFile = "pinyin_phrases.bin";
inline constexpr std::string_view jiebaHmmStartFile = "jieba_hmm_start.bin";
inline constexpr std::string_view jiebaHmmTransFile = "jieba_hmm_trans.bin";
inline constexpr std::string_view jiebaHmmEmitFile = "jieba_hmm_emit.bin";
inline constexpr std::string_view g2pwSubdir = "g2pw";
inline constexpr std::string_view g2pwModelBundle = "g2pw.mlmodelc";
inline constexpr std::string_view g2pwVocabFile = "vocab.txt";
inline constexpr std::string_view g2pwPolyphonicCharsFile = "POLYPHONIC_CHARS.txt";
inline constexpr std::string_view g2pwRemoteSubdir = "ANE-zh/g2pw";
inline constexpr std::string_view japaneseG2PRemoteSubdir = "ANE-ja/assets";
inline constexpr std::string_view japaneseSystemDictionaryFile = "sys.dic";
inline constexpr std::string_view japaneseUnknownDictionaryFile = "unk.dic";
inline constexpr std::string_view japaneseCharCategoryFile = "char.bin";
inline constexpr std::string_view japaneseConnectionMatrixFile = "matrix.bin";
inline constexpr std::string_view japaneseWordListFile = "ja_words.txt";

// An asset's name in its remote folder is its local name.
inline constexpr std::string_view g2pPinyinSingleRemoteFile = g2pPinyinSingleFile;
inline constexpr std::string_view g2pPinyinPhrasesRemoteFile = g2pPinyinPhrasesFile;
inline constexpr std::string_view jiebaHmmStartRemoteFile = jiebaHmmStartFile;
inline constexpr std::string_view jiebaHmmTransRemoteFile = jiebaHmmTransFile;
inline constexpr std::string_view jiebaHmmEmitRemoteFile = jiebaHmmEmitFile;
inline constexpr std::string_view g2pwVocabRemoteFile = g2pwVocabFile;
inline constexpr std::string_view g2pwPolyphonicCharsRemoteFile = g2pwPolyphonicCharsFile;

// The Japanese assets in fetch order.
inline const std::vector<std::string>& japaneseG2PFiles() {
    // Owned strings are built from the string_view constants, so renaming a constant changes the
    // list too.
    static const std::vector<std::string> files = {
        std::string(japaneseSystemDictionaryFile), std::string(japaneseUnknownDictionaryFile),
        std::string(japaneseCharCategoryFile), std::string(japaneseConnectionMatrixFile),
        std::string(japaneseWordListFile)};
    return files;
}

}  // namespace sonavex::VudiriDarConstants
