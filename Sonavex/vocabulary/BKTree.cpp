/*
 * Builds a Burkhard-Keller tree from vocabulary terms, searches it, and frees it, all with
 * explicit work lists rather than recursion. The constructor makes the first term the root and
 * sorts every later term into buckets by edit distance to a node's lower-cased text. The first
 * term of each bucket becomes that node's child and the rest are queued under it. Search walks the
 * tree with a stack, visiting only children whose distance keys can still hold a match. The shared
 * root is destroyed through IterativeDelete.
 */
#include "Sonavex/vocabulary/BKTree.hpp"

#include <utility>

#include "Platform/text/Unicode.hpp"
#include "Sonavex/vocabulary/CharacterText.hpp"

namespace sonavex {

BKTree::BKTree(const std::vector<CustomVocabularyTerm>& terms) : termCount_(static_cast<int64_t>(terms.size())) {
    if (terms.empty()) return;
    // Bulk build: a node takes the first item of its bucket, the rest go to child buckets by distance, in list
    // order. Done with an explicit work list so that many equal keys (one long chain) cannot exhaust the stack.
    struct Task {
        Node* node;
        std::vector<size_t> rest;
    };
    auto makeNode = [&](size_t index) {
        return std::unique_ptr<Node>(new Node{terms[index], terms[index].textLowercased(), {}});
    };
    // The root is owned from here on, so a throw during the build frees the partial tree through
    // IterativeDelete too.
    std::shared_ptr<Node> root(makeNode(0).release(), IterativeDelete{});
    std::vector<Task> work;
    {
        std::vector<size_t> rest;
        for (size_t i = 1; i < terms.size(); ++i) rest.push_back(i);
        work.push_back({root.get(), std::move(rest)});
    }
    while (!work.empty()) {
        Task task = std::move(work.back());
        work.pop_back();
        // The std::map yields buckets in ascending distance, and each bucket keeps list order, so
        // the earliest term at a distance becomes the child; e.g. under "cat", "bat" and "hat"
        // both land at 1, "bat" becomes the child and "hat" is queued beneath it.
        std::map<int64_t, std::vector<size_t>> buckets;
        for (size_t index : task.rest) {
            buckets[charactertext::editDistance(terms[index].textLowercased(), task.node->normalizedText)].push_back(
                index);
        }
        for (auto& [distance, bucket] : buckets) {
            auto child = makeNode(bucket.front());
            bucket.erase(bucket.begin());
            Node* raw = child.get();
            task.node->children.emplace(distance, std::move(child));
            if (!bucket.empty()) work.push_back({raw, std::move(bucket)});
        }
    }
    root_ = std::move(root);
}

std::vector<BKTree::SearchResult> BKTree::search(std::string_view query, int64_t maxDistance) const {
    std::vector<SearchResult> results;
    if (!root_ || maxDistance < 0) return results;
    const std::string lowered = platform::text::lowercased(query);
    std::vector<const Node*> stack{root_.get()};
    while (!stack.empty()) {
        const Node* node = stack.back();
        stack.pop_back();
        const int64_t d = charactertext::editDistance(lowered, node->normalizedText);
        if (d <= maxDistance) results.push_back({node->term, node->normalizedText, d});
        // By the triangle inequality, a term within maxDistance of the query lies in [d -
        // maxDistance, d + maxDistance] of this node; e.g. d = 5, maxDistance = 2 visits keys 3 to
        // 7, and the low end is clamped at 0 since keys are never negative.
        const int64_t low = std::max<int64_t>(0, d - maxDistance);
        const int64_t high = d + maxDistance;
        for (auto it = node->children.lower_bound(low); it != node->children.end() && it->first <= high; ++it) {
            stack.push_back(it->second.get());
        }
    }
    return results;
}

// Each popped node hands its children to the list before its unique_ptr frees it, so no destructor
// ever reaches a subtree.
void BKTree::IterativeDelete::operator()(Node* node) const {
    std::vector<std::unique_ptr<Node>> pending;
    pending.emplace_back(node);
    while (!pending.empty()) {
        std::unique_ptr<Node> current = std::move(pending.back());
        pending.pop_back();
        for (auto& [distance, child] : current->children) pending.push_back(std::move(child));
    }
}

}  // namespace sonavex
