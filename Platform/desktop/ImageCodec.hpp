#pragma once
// Decoding encoded images (any format the Qt image readers know) and their PNG form.

#include <optional>
#include <string>

namespace platform::desktop::images {

/// True when `data` decodes to a non-empty bitmap.
bool decodes(const std::string& data);
/// The PNG encoding of the decoded `data`; none when it does not decode or cannot be encoded.
std::optional<std::string> png(const std::string& data);

}  // namespace platform::desktop::images
