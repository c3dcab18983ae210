// Our Jieba HMM segmenter against jieba.finalseg (Debian's python3-jieba) on generated Han runs, both scoring with
// the same tables (jieba's probabilities rounded to our 32-bit file format).
#include <gtest/gtest.h>

#include <array>
#include <iostream>
#include <limits>
#include <sstream>

#include "Platform/system/Files.hpp"
#include "Sonavex/tts/frontend/mandarin/MandarinJiebaHmm.hpp"
#include "Platform/text/Unicode.hpp"
#include "tests/support/mandarin/MandarinFixtures.hpp"

namespace sonavex {
namespace {

// True when the Viterbi pass over `run` meets an exact tie between predecessors or between the two final states:
// there our first-listed / end-first order and jieba's (greatest state letter) order may choose different paths.
bool hasTie(const MandarinJiebaHmmTables& tables, const std::string& run) {
    static const int predecessors[4][2] = {{2, 3}, {1, 0}, {0, 1}, {3, 2}};
    const auto chars = platform::text::graphemes(run);
    const MandarinJiebaHmmTables::Row unknown = {MandarinJiebaHmmTables::unknownCharLogProb,
                                                 MandarinJiebaHmmTables::unknownCharLogProb,
                                                 MandarinJiebaHmmTables::unknownCharLogProb,
                                                 MandarinJiebaHmmTables::unknownCharLogProb};
    auto emission = [&](size_t t) {
        auto found = tables.emit().find(chars[t]);
        return found == tables.emit().end() ? unknown : found->second;
    };
    const double negInf = -std::numeric_limits<double>::infinity();
    std::array<double, 4> v{};
    auto e = emission(0);
    for (int s = 0; s < 4; ++s) v[s] = (s == 0 || s == 3) ? tables.start()[s] + e[s] : negInf;
    bool tie = false;
    for (size_t t = 1; t < chars.size(); ++t) {
        e = emission(t);
        std::array<double, 4> next{};
        for (int s = 0; s < 4; ++s) {
            const double a = e[s] + (v[predecessors[s][0]] + tables.trans()[predecessors[s][0]][s]);
            const double b = e[s] + (v[predecessors[s][1]] + tables.trans()[predecessors[s][1]][s]);
            tie = tie || a == b;
            next[s] = std::max(a, b);
        }
        v = next;
    }
    return tie || (chars.size() > 1 && v[2] == v[3]);
}

TEST(MandarinJiebaPeer, MatchesJiebaFinalsegOnGeneratedRuns) {
    platform::fs::TemporaryDirectory dir;
    const auto peer = testsupport::runJiebaPeer("compare", dir.path(), 3000, 7);
    if (peer.status == 3) GTEST_SKIP() << "jieba.finalseg is not installed (Debian package python3-jieba)";
    ASSERT_EQ(peer.status, 0) << peer.output;

    const MandarinJiebaHmm hmm(MandarinJiebaHmmTables::load(dir.path()));
    std::istringstream lines(platform::fs::readFile(dir.path() / "runs.txt"));
    std::string line;
    int runs = 0, expectedDifferences = 0, multiCharWords = 0;
    while (std::getline(lines, line)) {
        const size_t tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos);
        const std::string run = line.substr(0, tab);
        std::string ours;
        for (const auto& word : hmm.segment(run)) {
            ours += (ours.empty() ? "" : " ") + word;
            multiCharWords += platform::text::characterCount(word) > 1;
        }
        const std::string theirs = line.substr(tab + 1);
        ++runs;
        if (ours == theirs) continue;
        // Differences by design: a tie (unknown characters swamp every score, so they tie) resolved in a
        // different order.
        if (hasTie(hmm.tables(), run)) {
            ++expectedDifferences;
            continue;
        }
        ADD_FAILURE() << "run " << run << "\n ours:   " << ours << "\n jieba:  " << theirs;
    }
    EXPECT_EQ(runs, 3000);
    EXPECT_GT(multiCharWords, 1000) << "the generated runs should hold real words";
    EXPECT_LT(expectedDifferences, 200);
    std::cout << runs << " runs, " << expectedDifferences << " differ by tie order\n";
}

}  // namespace
}  // namespace sonavex
