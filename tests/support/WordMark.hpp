#pragma once

#include <string>

namespace sonavex::testsupport {

// The mark that opens a word's first piece in the synthetic sentencepiece vocabularies; test files take it in with
// `using sonavex::testsupport::B;`, which may repeat where their sources share a translation unit.
inline const std::string B = "\xE2\x96\x81";

}  // namespace sonavex::testsupport
