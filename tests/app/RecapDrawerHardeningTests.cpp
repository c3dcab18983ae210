// A recap row without an id must not lend its controls to another row: with ids skipped, a click below an id-less
// row would open, retry or remove the recap of the next row, and removing an unsaved one loses its transcript.
#include <gtest/gtest.h>

#include <QLabel>
#include <QWidget>

#include <nlohmann/json.hpp>

#include "CorvaneRecorder/ui/common/Style.hpp"
#include "CorvaneRecorder/ui/panels/RecapDrawer.hpp"
#include "Platform/desktop/CorvaneSurface.hpp"
#include "Platform/system/Env.hpp"
#include "tests/support/overlay/OverlayFixture.hpp"

using namespace corvane;
using namespace corvane::testing;

TEST(RecapDrawerHardening, ControlsOfARowWithoutAnIdDoNothing) {
    ensureApplication();
    platform::env::ScopedEnv dataDirs("XDG_DATA_DIRS", "/nonexistent");
    QWidget window;
    RecapDrawer drawer;
    drawer.view->setParent(&window);
    setFrame(*drawer.view, {0, 0, 300, 400});
    window.show();
    std::vector<std::string> calls;
    drawer.onOpen = [&](const std::string& id) { calls.push_back("open " + id); };
    drawer.onRetry = [&](const std::string& id) { calls.push_back("retry " + id); };
    drawer.onRemove = [&](const std::string& id) { calls.push_back("remove " + id); };
    const auto rows = nlohmann::json::parse(R"([
        {"id": "unsaved", "client": "T3 Code", "status": "Ready", "canDiscard": true},
        {"id": 42, "client": "ChatGPT", "status": "Failed", "canRetry": true},
        {"title": "No id at all", "status": "Failed", "canRetry": true}
    ])");
    drawer.update(std::vector<nlohmann::json>(rows.begin(), rows.end()));
    ASSERT_EQ(drawer.ids, (std::vector<std::string>{"", "", "unsaved"}));
    for (int row : {0, 1}) {
        const auto& views = drawer.rowViews[static_cast<std::size_t>(row)];
        views.open->click();
        ASSERT_NE(views.retry, nullptr);
        views.retry->click();
        views.remove->click();
        EXPECT_EQ(drawer.removalAlert, nullptr) << row;
    }
    EXPECT_TRUE(calls.empty());
    drawer.rowViews[2].open->click();
    EXPECT_EQ(calls, std::vector<std::string>{"open unsaved"});
}
