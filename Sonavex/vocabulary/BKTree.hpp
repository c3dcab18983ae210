#pragma once
// A Burkhard-Keller tree over vocabulary terms keyed by the edit distance (in characters) between their lower-cased
// texts. Built once from a term list, then only searched; an immutable value.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Sonavex/vocabulary/CustomVocabularyContext.hpp"

namespace sonavex {

class BKTree {
public:
    struct SearchResult {
        CustomVocabularyTerm term;
        std::string normalizedText;
        int64_t distance = 0;
    };

    explicit BKTree(const std::vector<CustomVocabularyTerm>& terms);

    // Terms whose key lies within maxDistance of the lower-cased query, in the order found (callers sort).
    std::vector<SearchResult> search(std::string_view query, int64_t maxDistance) const;

    bool isEmpty() const { return root_ == nullptr; }
    int64_t count() const { return termCount_; }

private:
    struct Node {
        CustomVocabularyTerm term;
        std::string normalizedText;
        // Ascending distance, so searches visit children in one fixed order.
        std::map<int64_t, std::unique_ptr<Node>> children;
    };
    // Frees a tree without recursion: a chain of equal keys is as deep as it is long.
    struct IterativeDelete {
        void operator()(Node* node) const;
    };

    // Copies of the tree share its nodes: they never change after the build.
    std::shared_ptr<const Node> root_;
    int64_t termCount_ = 0;
};

}  // namespace sonavex
