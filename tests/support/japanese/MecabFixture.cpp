/*
 * Builds a tiny MeCab dictionary from inline sources, finds the installed mecab tools, and runs
 * mecab on test sentences to parse its per-token output. compileDictionary writes the sources and
 * calls mecab-dict-index. standardDictionary caches one compiled copy for the whole process.
 * runMecab feeds lines through a temporary input file and splits the output into one token list
 * per input line. Every external command goes through the shell with quoted paths and throws when
 * it fails.
 */
#include "tests/support/japanese/MecabFixture.hpp"

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "Platform/system/Files.hpp"

namespace sonavex::testing {

namespace fs = std::filesystem;

MecabSources MecabSources::standard() {
    MecabSources s;
    // Category definitions come first (name followed by three flags), then code-point ranges
    // mapped to categories; the KANJINUMERIC lines give three single code points a second category
    // besides KANJI.
    s.charDef =
        "DEFAULT 0 1 0\n"
        "SPACE 0 1 0\n"
        "KANJI 0 0 2\n"
        "SYMBOL 1 1 0\n"
        "NUMERIC 1 1 0\n"
        "ALPHA 1 1 0\n"
        "HIRAGANA 0 1 2\n"
        "KATAKANA 1 1 2\n"
        "KANJINUMERIC 1 1 0\n"
        "GREEK 0 0 0\n"
        "0x0391..0x03C9 GREEK\n"
        "0x0020 SPACE\n"
        "0x00A0 SPACE\n"
        "0x3000 SPACE\n"
        "0x0021..0x002F SYMBOL\n"
        "0x003A..0x0040 SYMBOL\n"
        "0x0030..0x0039 NUMERIC\n"
        "0x0041..0x005A ALPHA\n"
        "0x0061..0x007A ALPHA\n"
        "0x3001..0x3003 SYMBOL\n"
        "0x3008..0x3011 SYMBOL\n"
        "0xFF01..0xFF0F SYMBOL\n"
        "0x3041..0x309F HIRAGANA\n"
        "0x30A1..0x30FA KATAKANA\n"
        "0x30FC KATAKANA\n"
        "0x4E00..0x9FFF KANJI\n"
        "0x4E00 KANJINUMERIC KANJI\n"
        "0x4E8C KANJINUMERIC KANJI\n"
        "0x4E09 KANJINUMERIC KANJI\n";
    // Templates with feature strings that name a reading, to show that unknown words never carry one.
    s.unkDef =
        "DEFAULT,0,0,5000,unk,ダミー,ダミー\n"
        "SPACE,0,0,5000,unk,*,*\n"
        "KANJI,1,1,8000,unk,カンジ,カンジ\n"
        "KANJI,3,1,8500,unk,*,*\n"
        "SYMBOL,2,2,3000,unk,*,*\n"
        "NUMERIC,3,3,2500,unk,*,*\n"
        "ALPHA,3,3,3000,unk,*,*\n"
        "HIRAGANA,2,2,6000,unk,*,*\n"
        "KATAKANA,3,3,4000,unk,*,*\n"
        "KANJINUMERIC,3,3,2000,unk,*,*\n"
        "GREEK,3,3,3000,unk,*,*\n";
    // The header "4 4" gives the number of right and left context IDs, followed by a connection
    // cost for each of the 16 pairs of IDs 0 to 3, the only IDs the entries use.
    s.matrixDef =
        "4 4\n"
        "0 0 0\n0 1 10\n0 2 20\n0 3 30\n"
        "1 0 5\n1 1 100\n1 2 -50\n1 3 70\n"
        "2 0 15\n2 1 -20\n2 2 200\n2 3 40\n"
        "3 0 25\n3 1 35\n3 2 45\n3 3 300\n";
    s.dicrc =
        "cost-factor = 800\n"
        "bos-feature = BOS/EOS,*,*\n"
        "eval-size = 6\n"
        "unk-eval-size = 4\n"
        "config-charset = UTF-8\n";
    // Each row holds surface, left ID, right ID, cost and features; the last two rows carry "*" in
    // one feature column and no feature past "noun".
    s.wordsCsv =
        "こんにちは,1,1,100,greeting,コンニチワ,コンニチハ\n"
        "こん,2,2,300,noun,コン,コン\n"
        "にち,1,2,200,noun,ニチ,ニチ\n"
        "は,2,1,50,particle,ワ,ハ\n"
        "日本,1,1,500,noun,ニッポン,ニホン\n"
        "日本語,1,3,400,noun,ニホンゴ,ニホンゴ\n"
        "日,1,1,900,noun,ヒ,ヒ\n"
        "本,1,1,900,noun,ホン,ホン\n"
        "語,1,1,900,noun,ゴ,ゴ\n"
        "東京,1,1,300,noun,トーキョー,トウキョウ\n"
        "京都,1,1,300,noun,キョート,キョウト\n"
        "東,1,1,800,noun,ヒガシ,ヒガシ\n"
        "都,1,1,800,noun,ト,ト\n"
        "です,2,2,100,aux,デス,デス\n"
        "でした,2,2,150,aux,デシタ,デシタ\n"
        "ます,2,2,100,aux,マス,マス\n"
        "さん,2,1,200,suffix,サン,サン\n"
        "がっこう,1,1,300,noun,ガッコー,ガッコウ\n"
        "学校,1,1,300,noun,ガッコー,ガッコウ\n"
        "しんぶん,1,1,300,noun,シンブン,シンブン\n"
        "新聞,1,1,300,noun,シンブン,シンブン\n"
        "きって,1,1,300,noun,キッテ,キッテ\n"
        "カメラ,3,3,200,noun,カメラ,カメラ\n"
        "テレビ,3,3,200,noun,テレビ,テレビ\n"
        "ラーメン,3,3,250,noun,ラーメン,ラーメン\n"
        "の,2,2,40,particle,ノ,ノ\n"
        "を,2,2,40,particle,ヲ,ヲ\n"
        "に,2,2,60,particle,ニ,ニ\n"
        "が,2,2,60,particle,ガ,ガ\n"
        "、,2,2,0,symbol,、,、\n"
        "。,2,0,0,symbol,。,。\n"
        "星,1,1,700,noun,*,ホシ\n"
        "空,1,1,700,noun\n";
    return s;
}

// Checks fixed install paths in order and returns the first that exists; nullopt lets callers skip
// when the tool is absent.
std::optional<fs::path> mecabDictIndexProgram() {
    for (const char* p : {"/usr/lib/mecab/mecab-dict-index", "/usr/libexec/mecab/mecab-dict-index",
                          "/usr/lib/x86_64-linux-gnu/mecab/mecab-dict-index"}) {
        if (fs::exists(p)) return fs::path(p);
    }
    return std::nullopt;
}

std::optional<fs::path> mecabProgram() {
    for (const char* p : {"/usr/bin/mecab", "/usr/local/bin/mecab"}) {
        if (fs::exists(p)) return fs::path(p);
    }
    return std::nullopt;
}

// A folder counts only if it holds sys.dic.
std::optional<fs::path> ipadicDirectory() {
    for (const char* p : {"/var/lib/mecab/dic/ipadic-utf8", "/usr/lib/x86_64-linux-gnu/mecab/dic/ipadic-utf8"}) {
        if (fs::exists(fs::path(p) / "sys.dic")) return fs::path(p);
    }
    return std::nullopt;
}

namespace {

// Single-quotes a path for the shell by turning each ' into '\'' (close, escaped quote, reopen),
// so /tmp/it's becomes '/tmp/it'\''s'.
std::string quoted(const fs::path& p) {
    std::string out = "'";
    for (char c : p.string()) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// Reads all of stdout to the end before pclose. It throws unless the command exited normally with
// status 0, and puts the captured output in the message.
std::string runCapturing(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("could not run " + command);
    std::string out;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    const int status = ::pclose(pipe);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("command failed (" + std::to_string(status) + "): " + command + "\n" + out);
    }
    return out;
}

}  // namespace

// Besides the sources in src, dicrc is also copied into dic, the folder that is returned and later
// passed to mecab's -d.
fs::path compileDictionary(const MecabSources& sources, const fs::path& work) {
    const auto compiler = mecabDictIndexProgram();
    if (!compiler) throw std::runtime_error("mecab-dict-index is not installed (Debian package mecab-utils)");
    const fs::path src = work / "src", dic = work / "dic";
    platform::fs::createDirectories(src);
    platform::fs::createDirectories(dic);
    platform::fs::writeFile(src / "char.def", sources.charDef);
    platform::fs::writeFile(src / "unk.def", sources.unkDef);
    platform::fs::writeFile(src / "matrix.def", sources.matrixDef);
    platform::fs::writeFile(src / "dicrc", sources.dicrc);
    platform::fs::writeFile(src / "words.csv", sources.wordsCsv);
    platform::fs::writeFile(dic / "dicrc", sources.dicrc);
    // "2>&1" merges stderr into the captured output, so a compile failure reports the compiler's
    // messages.
    runCapturing(quoted(*compiler) + " -d " + quoted(src) + " -o " + quoted(dic) + " -f utf-8 -t utf-8 2>&1");
    return dic;
}

std::optional<fs::path> standardDictionary() {
    // The function-local static compiles at most once per process; a missing compiler is cached as
    // nullopt too. The static TemporaryDirectory keeps the compiled files for the life of the
    // program.
    static const std::optional<fs::path> dictionary = []() -> std::optional<fs::path> {
        if (!mecabDictIndexProgram()) return std::nullopt;
        static platform::fs::TemporaryDirectory work("japanese-dictionary");
        return compileDictionary(MecabSources::standard(), work.path());
    }();
    return dictionary;
}

std::vector<std::vector<MecabNode>> runMecab(const fs::path& dictionary, const std::vector<std::string>& lines,
                                             const fs::path& work) {
    const auto mecab = mecabProgram();
    if (!mecab) throw std::runtime_error("mecab is not installed (Debian package mecab)");
    const fs::path input = work / "mecab-input.txt";
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    platform::fs::writeFile(input, text);
    // Each token prints surface, left ID, right ID, word cost and status, tab-separated. -U
    // applies the same format to unknown words, and each sentence ends with an "EOS" line.
    const std::string format = "'%m\\t%phl\\t%phr\\t%pw\\t%s\\n'";
    const std::string out = runCapturing(quoted(*mecab) + " -d " + quoted(dictionary) + " -b 1048576 -F " + format +
                                         " -U " + format + " -E 'EOS\\n' < " + quoted(input));
    // Starts with one empty sentence, and every EOS opens a new one. For example, two lines give
    // rows, EOS, rows, EOS, which makes three lists, and the pop leaves two.
    std::vector<std::vector<MecabNode>> result(1);
    std::istringstream in(out);
    std::string row;
    while (std::getline(in, row)) {
        if (row == "EOS") {
            result.emplace_back();
            continue;
        }
        std::istringstream fields(row);
        MecabNode node;
        std::string left, right, cost, status;
        std::getline(fields, node.surface, '\t');
        std::getline(fields, left, '\t');
        std::getline(fields, right, '\t');
        std::getline(fields, cost, '\t');
        std::getline(fields, status, '\t');
        // stoll throws on a non-numeric field; a status of "1" marks an unknown word in mecab's %s
        // output.
        node.leftID = std::stoll(left);
        node.rightID = std::stoll(right);
        node.wordCost = std::stoll(cost);
        node.isUnknown = status == "1";
        result.back().push_back(std::move(node));
    }
    result.pop_back();  // after the last EOS
    // The counts differ when, for example, an input line contains a newline, because mecab then
    // reports it as two sentences.
    if (result.size() != lines.size()) {
        throw std::runtime_error("mecab returned " + std::to_string(result.size()) + " sentences for " +
                                 std::to_string(lines.size()));
    }
    return result;
}

}  // namespace sonavex::testing
