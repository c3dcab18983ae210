#pragma once
// The toolkit's concurrency vocabulary: the shared pool, bounded task groups, serial executors, and the result
// channel.
#include "Platform/system/Channel.hpp"
#include "Platform/system/TaskGroup.hpp"
#include "Platform/system/ThreadPool.hpp"

namespace sonavex {
using platform::Channel;
using platform::ChannelPtr;
using platform::SerialExecutor;
using platform::TaskGroup;
using platform::TerminationReason;
using platform::ThreadPool;
}  // namespace sonavex
