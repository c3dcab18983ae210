#pragma once
// The toolkit's names for the project-wide error base and cancellation (see Platform/system).
#include "Platform/system/Cancellation.hpp"
#include "Platform/system/Error.hpp"

namespace sonavex {
using Error = platform::Error;
using CancellationError = platform::CancellationError;
using CancellationToken = platform::CancellationToken;
using CancellationScope = platform::CancellationScope;
using platform::checkCancellation;
using platform::describe;
using platform::isCancellation;
}  // namespace sonavex
