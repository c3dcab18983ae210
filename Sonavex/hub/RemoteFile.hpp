#pragma once
#include <cstdint>
#include <string>

namespace sonavex {

// One listed repository file: its "/"-separated path inside the repository and its published size (-1 when the
// listing gave none).
struct RemoteFile {
    std::string path;
    int64_t size = -1;
    bool operator==(const RemoteFile&) const = default;
};

}  // namespace sonavex
