#pragma once
// Hashing for the toolkit's enumeration classes: small classes over an `enum Case` that convert to it. Their
// `std::hash` specialisations derive from this, so hashing goes by the case.
#include <cstddef>

namespace sonavex {

template <class T>
struct CaseHash {
    std::size_t operator()(T value) const noexcept {
        return static_cast<std::size_t>(static_cast<typename T::Case>(value));
    }
};

}  // namespace sonavex
