// The timeline's reset predicate runs outside the timeline's lock, so it may read the timeline it judges.
#include <gtest/gtest.h>

#include "Sonavex/diarization/streaming/DiarizerTimeline.hpp"

using namespace sonavex;

// Builds three speakers in slots 0 to 2, with no predictions added, so every speaker starts
// without segments.
TEST(TimelineCallbacks, TheResetPredicateMayReadTheTimeline) {
    DiarizerTimeline timeline(DiarizerTimelineConfig::sortformerDefault());
    timeline.upsertSpeaker(std::string("Ada"), 0);
    timeline.upsertSpeaker(std::nullopt, 1);
    timeline.upsertSpeaker(std::string("Grace"), 2);
    std::vector<size_t> countsSeen;
    timeline.resetKeepingSpeakersWhere([&](const DiarizerSpeaker& speaker) {
        countsSeen.push_back(timeline.speakers().size());
        // Because no predictions were added, hasSegments() stays false, so only the two named
        // speakers are kept.
        return speaker.name().has_value() && timeline.hasSegments() == false;
    });
    EXPECT_EQ(countsSeen, (std::vector<size_t>{3, 3, 3})) << "the predicate sees the speakers before the reset";
    auto kept = timeline.speakers();
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept.at(0)->name(), "Ada");
    // speakers() is keyed by slot, so at(2) still finds Grace after slot 1 is dropped, even though
    // the size is 2.
    EXPECT_EQ(kept.at(2)->name(), "Grace");
}
