#pragma once
// Sets the hub's offline mode for one scope and puts back what it was.
#include "Sonavex/hub/ModelHub.hpp"

namespace sonavex::testing {

struct OfflineModeScope {
    explicit OfflineModeScope(bool on) : previous(ModelHub::offlineMode()) { ModelHub::setOfflineMode(on); }
    ~OfflineModeScope() { ModelHub::setOfflineMode(previous); }
    OfflineModeScope(const OfflineModeScope&) = delete;
    OfflineModeScope& operator=(const OfflineModeScope&) = delete;
    bool previous;
};

}  // namespace sonavex::testing
