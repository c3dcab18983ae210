#pragma once
// Letting go of a thread that owns what it runs: the object holding the std::thread may be destroyed by the thread
// itself, when its job drops the last reference on the way out.
#include <thread>

namespace platform {

// Waits for `thread` to end, unless the caller is that thread: then it is detached and ends on its own once its job
// returns. A thread that is not joinable is left alone.
inline void joinUnlessSelf(std::thread& thread) {
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
    } else {
        thread.join();
    }
}

}  // namespace platform
