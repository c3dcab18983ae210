/*
 * Decides whether a multi-array shape meets an input's constraint, and renders that constraint as
 * text for shape error messages; both switch on the constraint type and fall back to the declared
 * shape when it is unspecified.
 */
#include "Platform/ml/ModelDescription.hpp"

#include <algorithm>

namespace platform {

// Enumerated constraints accept only the listed shapes, so the declared shape is accepted only if
// it is listed; range constraints need equal rank and each dimension within its bounds. Example:
// ranges [1...1, 1...] accept [1, 500] and reject [2, 5] and [1].
bool MLMultiArrayConstraint::allowsShape(std::span<const int64_t> candidate) const {
    auto equals = [&](const std::vector<int64_t>& s) { return std::ranges::equal(s, candidate); };
    switch (shapeConstraint.type) {
        case MLMultiArrayShapeConstraint::Type::enumerated:
            return std::ranges::any_of(shapeConstraint.enumeratedShapes, equals);
        case MLMultiArrayShapeConstraint::Type::range: {
            const auto& ranges = shapeConstraint.sizeRangeForDimension;
            if (ranges.size() != candidate.size()) return false;
            for (size_t i = 0; i < ranges.size(); ++i) {
                if (candidate[i] < ranges[i].lower) return false;
                if (ranges[i].upper && candidate[i] > *ranges[i].upper) return false;
            }
            return true;
        }
        case MLMultiArrayShapeConstraint::Type::unspecified: break;
    }
    // Unspecified, or any type value outside the enum, accepts exactly the declared shape.
    return equals(shape);
}

std::string MLMultiArrayConstraint::describeAcceptedShapes() const {
    switch (shapeConstraint.type) {
        case MLMultiArrayShapeConstraint::Type::enumerated: {
            std::string out = "one of ";
            for (size_t i = 0; i < shapeConstraint.enumeratedShapes.size(); ++i) {
                if (i) out += ", ";
                out += formatShape(shapeConstraint.enumeratedShapes[i]);
            }
            return out;
        }
        case MLMultiArrayShapeConstraint::Type::range: {
            std::string out = "[";
            const auto& ranges = shapeConstraint.sizeRangeForDimension;
            for (size_t i = 0; i < ranges.size(); ++i) {
                if (i) out += ", ";
                // Equal bounds print as a single number and a missing upper bound leaves a
                // trailing "...", giving text like "[1, 1...100]" or "[1, 8...]".
                if (ranges[i].upper && *ranges[i].upper == ranges[i].lower) {
                    out += std::to_string(ranges[i].lower);
                } else {
                    out += std::to_string(ranges[i].lower) + "...";
                    if (ranges[i].upper) out += std::to_string(*ranges[i].upper);
                }
            }
            return out + "]";
        }
        case MLMultiArrayShapeConstraint::Type::unspecified: break;
    }
    return formatShape(shape);
}

}  // namespace platform
