/*
 * Splits embeddings by chunk and solves a separate maximum-score assignment for each chunk.
 * Clusters are therefore unique only within a chunk and may repeat across chunks.
 */
#include "Sonavex/diarization/clustering/ConstrainedClusterAssignment.hpp"

#include <map>

#include "Sonavex/diarization/clustering/HungarianAssignment.hpp"

namespace sonavex::ConstrainedClusterAssignment {

std::vector<int> assign(const std::vector<std::vector<double>>& scores, const std::vector<int>& chunkIndices) {
    std::vector<int> result(scores.size(), -2);
    // Any shape mismatch returns the all -2 result before any solving.
    if (scores.size() != chunkIndices.size()) return result;
    for (const auto& row : scores)
        if (row.size() != scores.front().size()) return result;

    std::map<int, std::vector<std::size_t>> groups;
    // std::map visits chunks in ascending order. Each group keeps the rows' original order, so
    // chosen[g] maps back to the embedding through rows[g].
    for (std::size_t i = 0; i < chunkIndices.size(); ++i) groups[chunkIndices[i]].push_back(i);
    for (const auto& [chunk, rows] : groups) {
        std::vector<std::vector<double>> groupScores;
        groupScores.reserve(rows.size());
        for (std::size_t row : rows) groupScores.push_back(scores[row]);
        const std::vector<int> chosen = HungarianAssignment::maxScoreAssignment(groupScores);
        for (std::size_t g = 0; g < rows.size(); ++g) result[rows[g]] = chosen[g] >= 0 ? chosen[g] : -2;
    }
    return result;
}

}  // namespace sonavex::ConstrainedClusterAssignment
