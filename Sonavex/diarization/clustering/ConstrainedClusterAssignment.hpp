#pragma once
// Assigns embeddings to clusters so that two embeddings of one chunk never share a cluster, maximising the total
// score within each chunk.
#include <vector>

namespace sonavex::ConstrainedClusterAssignment {

// `scores[i]`: embedding i's score against every cluster; `chunkIndices[i]`: the chunk embedding i came from.
// Returns the cluster per embedding, or -2 where a chunk has more embeddings than clusters. Arrays of unequal
// length, or score rows of unequal length, give -2 for every embedding.
std::vector<int> assign(const std::vector<std::vector<double>>& scores, const std::vector<int>& chunkIndices);

}  // namespace sonavex::ConstrainedClusterAssignment
