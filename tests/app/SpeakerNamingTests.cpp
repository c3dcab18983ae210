// The speaker-naming panel: which speakers get a field, the quoted samples, and the names reported.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QScrollArea>
#include <QScrollBar>

#include "CorvaneRecorder/checks/OverlayProbe.hpp"
#include "CorvaneRecorder/ui/common/Style.hpp"
#include "tests/support/overlay/OverlayFixture.hpp"

using namespace corvane;
using namespace corvane::testing;

namespace {

// Builds `count` words for one speaker, texted prefix plus index, so wordsOf("Speaker 1", 3) gives
// w0, w1, w2; every other TranscriptWord field keeps its default.
std::vector<TranscriptWord> wordsOf(const std::string& speaker, int count, const std::string& prefix = "w") {
    std::vector<TranscriptWord> words;
    for (int i = 0; i < count; ++i) {
        TranscriptWord w;
        w.text = prefix + std::to_string(i);
        w.speaker = speaker;
        words.push_back(w);
    }
    return words;
}

// The sample label shown under a speaker's title.
std::string sampleOf(const Overlay& overlay, const std::string& label) {
    // `at` throws std::out_of_range when the panel made no field for this label. The title and
    // sample labels are looked up among the children of the field's own parent widget.
    QLineEdit* field = probe(overlay).fields().at(label);
    QWidget* stack = field->parentWidget();
    const auto labels = stack->findChildren<QLabel*>();
    for (std::size_t i = 0; i + 1 < static_cast<std::size_t>(labels.size()); ++i) {
        if (labels[static_cast<qsizetype>(i)]->text().toStdString() == label) {
            return labels[static_cast<qsizetype>(i) + 1]->text().toStdString();
        }
    }
    return "<none>";
}

// Records what the overlay reports: how many times onNames fired and the map from the latest call,
// which replaces the previous one.
struct Reported {
    int calls = 0;
    std::map<std::string, std::string> names;
};

// The lambda holds `reported` by reference, so `reported` must stay alive for as long as the
// overlay can call onNames.
Overlay& withReporter(OverlayHarness& harness, Reported& reported) {
    Overlay& overlay = harness.make();
    overlay.onNames = [&reported](const std::map<std::string, std::string>& names) {
        ++reported.calls;
        reported.names = names;
    };
    return overlay;
}

}  // namespace

// "You" and "Remote unknown" are not numbered speakers. A meeting with only those gets no panel,
// and an empty map is reported at once, exactly one time.
TEST(SpeakerNaming, OnlyDiarizedSpeakersGetFieldsAndNoneReportsAtOnce) {
    OverlayHarness harness;
    Reported reported;
    Overlay& overlay = withReporter(harness, reported);
    auto words = wordsOf("You", 3);
    auto remote = wordsOf("Remote unknown", 2);
    words.insert(words.end(), remote.begin(), remote.end());
    overlay.nameSpeakers(words);
    EXPECT_EQ(reported.calls, 1);
    EXPECT_TRUE(reported.names.empty());
    EXPECT_EQ(probe(overlay).namePanel(), nullptr);

    // One word carrying a joined label yields one field per named part, here two. The word is not
    // counted as either speaker's own, so both samples come out empty.
    TranscriptWord joined;
    joined.text = "hello";
    joined.speaker = "Speaker 2 / Speaker 1";
    overlay.nameSpeakers({joined});
    ASSERT_NE(probe(overlay).namePanel(), nullptr);
    ASSERT_EQ(probe(overlay).fields().size(), 2U);
    EXPECT_EQ(sampleOf(overlay, "Speaker 1"), "");
    EXPECT_EQ(sampleOf(overlay, "Speaker 2"), "");
    // The placeholder repeats the label, and the accessible name prefixes it with "Name for ".
    EXPECT_EQ(probe(overlay).fields().at("Speaker 1")->placeholderText().toStdString(), "Speaker 1");
    EXPECT_EQ(probe(overlay).fields().at("Speaker 1")->accessibleName().toStdString(), "Name for Speaker 1");
}

// Speaker 1 has 30 words, so its three excerpts start at the thirds 0, 10 and 20. Each runs for at
// most 14 words and is cut at the end of the list. Speaker 2 has two words and Speaker 3 has one.
TEST(SpeakerNaming, SamplesAreExcerptsAtThirdsWithQuoteEndings) {
    OverlayHarness harness;
    Reported reported;
    Overlay& overlay = withReporter(harness, reported);
    auto words = wordsOf("Speaker 1", 30);
    auto two = wordsOf("Speaker 2", 2, "x");
    two[1].text = "done.";
    words.insert(words.end(), two.begin(), two.end());
    auto three = wordsOf("Speaker 3", 1, "y");
    three[0].text = "Really?";
    words.insert(words.end(), three.begin(), three.end());
    overlay.nameSpeakers(words);

    // Rebuilds the expected text "w<from> … w<to-1>", with words joined by single spaces.
    const auto excerpt = [](int from, int to) {
        std::string s;
        for (int i = from; i < to; ++i) s += (s.empty() ? "" : " ") + ("w" + std::to_string(i));
        return s;
    };
    // excerpt(20, 30) holds only ten words and ends on the last word, yet it still gets the
    // closing mark. By contrast, "done." and "Really?" end bare, so the mark depends on the last
    // word's ending punctuation, not on whether words were cut.
    EXPECT_EQ(sampleOf(overlay, "Speaker 1"), "\u201C" + excerpt(0, 14) + "\u2026\u201D\n\u201C" + excerpt(10, 24) +
                                                  "\u2026\u201D\n\u201C" + excerpt(20, 30) + "\u2026\u201D");
    // Starts 0, 0 and 1: the repeated excerpt is dropped.
    EXPECT_EQ(sampleOf(overlay, "Speaker 2"), "\u201Cx0 done.\u201D\n\u201Cdone.\u201D");
    EXPECT_EQ(sampleOf(overlay, "Speaker 3"), "\u201CReally?\u201D");
}

// Four fields cover trimming, the length cap, a blank name and a name equal to another speaker's
// label.
TEST(SpeakerNaming, NamesAreTrimmedCutTo80CharactersAndBlanksLeftOut) {
    OverlayHarness harness;
    Reported reported;
    Overlay& overlay = withReporter(harness, reported);
    auto words = wordsOf("Speaker 1", 2);
    for (const char* s : {"Speaker 2", "Speaker 3", "Speaker 4"}) {
        auto more = wordsOf(s, 1);
        words.insert(words.end(), more.begin(), more.end());
    }
    overlay.nameSpeakers(words);
    ASSERT_EQ(probe(overlay).fields().size(), 4U);
    std::string longName;
    // Each repeat is two code points but one character. The cut below therefore counts characters,
    // not code points, and the trailing "Z" as the 100th character is dropped.
    for (int i = 0; i < 99; ++i) longName += "e\u0301";  // 99 characters of two scalars each
    longName += "Z";
    probe(overlay).fields().at("Speaker 1")->setText(QString::fromStdString("  Ada Lovelace \n"));
    probe(overlay).fields().at("Speaker 2")->setText(QString::fromStdString(longName));
    probe(overlay).fields().at("Speaker 3")->setText(QStringLiteral("   "));
    probe(overlay).fields().at("Speaker 4")->setText(QStringLiteral("Speaker 1"));
    // named() reports once and closes the panel. Speaker 3's whitespace-only text is left out, and
    // Speaker 4's "Speaker 1" is kept as typed.
    overlay.named();
    EXPECT_EQ(reported.calls, 1);
    std::string first80;
    // Exactly what an 80-character cut of longName keeps: 160 code points.
    for (int i = 0; i < 80; ++i) first80 += "e\u0301";
    EXPECT_EQ(reported.names, (std::map<std::string, std::string>{
                                  {"Speaker 1", "Ada Lovelace"}, {"Speaker 2", first80}, {"Speaker 4", "Speaker 1"}}));
    EXPECT_EQ(probe(overlay).namePanel(), nullptr);
    EXPECT_TRUE(probe(overlay).fields().empty());
}

// With a destination set, the primary button reads "Return to chat" and is drawn blue.
TEST(SpeakerNaming, ReturnPressesThePrimaryButtonAndSkipOrDismissReportAccordingly) {
    OverlayHarness harness;
    Reported reported;
    Overlay& overlay = withReporter(harness, reported);
    overlay.setDestination(std::string("Sync"), std::string("Claude Desktop"));
    overlay.nameSpeakers(wordsOf("Speaker 1", 3));
    auto* primary = probe(overlay).namePanel()->findChild<PushButton*>(QStringLiteral("primary"));
    ASSERT_NE(primary, nullptr);
    EXPECT_EQ(primary->title(), "Return to chat");
    EXPECT_EQ(primary->layerBackground, CorvaneStyle::blue());
    QLineEdit* field = probe(overlay).fields().at("Speaker 1");
    field->setText(QStringLiteral("Grace"));
    // A Return key press sent to the field triggers the primary button, which reports the typed
    // name just as named() would.
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(field, &press);
    EXPECT_EQ(reported.calls, 1);
    EXPECT_EQ(reported.names, (std::map<std::string, std::string>{{"Speaker 1", "Grace"}}));

    // Without a destination, the primary button becomes "Create recap".
    overlay.setDestination(std::nullopt, std::nullopt);
    overlay.nameSpeakers(wordsOf("Speaker 1", 3));
    EXPECT_EQ(probe(overlay).namePanel()->findChild<PushButton*>(QStringLiteral("primary"))->title(), "Create recap");
    probe(overlay).fields().at("Speaker 1")->setText(QStringLiteral("Grace"));
    // skipped() reports an empty map even though a name was typed, and it counts as a second call.
    overlay.skipped();
    EXPECT_EQ(reported.calls, 2);
    EXPECT_TRUE(reported.names.empty());

    // Opening a panel while one is shown replaces it. The old panel is hidden without reporting,
    // and its fields are dropped from the probe.
    overlay.nameSpeakers(wordsOf("Speaker 1", 3));
    QDialog* first = probe(overlay).namePanel();
    overlay.nameSpeakers(wordsOf("Speaker 2", 3));
    EXPECT_NE(probe(overlay).namePanel(), first);
    EXPECT_FALSE(first->isVisible()) << "the earlier panel is closed without a report";
    EXPECT_EQ(probe(overlay).fields().count("Speaker 1"), 0U);
    // Dismissing reports nothing, so the call count stays at 2 and the panel is gone.
    overlay.dismissSpeakerNames();
    EXPECT_EQ(reported.calls, 2);
    EXPECT_EQ(probe(overlay).namePanel(), nullptr);
}

// CorvaneStyle::setDark is set before the overlay is made, so each look builds a fresh harness and
// overlay.
TEST(OverlaySnapshots, NamingPanelInBothLooks) {
    for (bool dark : {false, true}) {
        OverlayHarness harness;
        CorvaneStyle::setDark(dark);
        Overlay& overlay = harness.make();
        std::vector<TranscriptWord> words;
        const std::vector<std::string> sentence{"So", "the", "plan", "is", "to", "ship", "the", "beta", "next",
                                                "week,", "then", "collect", "feedback."};
        for (const char* speaker : {"Speaker 1", "Speaker 2"}) {
            for (const std::string& text : sentence) {
                TranscriptWord w;
                w.text = text;
                w.speaker = speaker;
                words.push_back(w);
            }
        }
        overlay.nameSpeakers(words);
        probe(overlay).fields().at("Speaker 1")->setText(QStringLiteral("Ada"));
        // The name is readable: the field's background is as dark as the look (its ink is light in the dark look).
        const int field = probe(overlay).fields().at("Speaker 1")->palette().color(QPalette::Base).lightness();
        // QColor::lightness runs from 0 to 255. A dark field must stay below 96 and a light one
        // above 160.
        if (dark) {
            EXPECT_LT(field, 96);
        } else {
            EXPECT_GT(field, 160);
        }
        saveSnapshot(*probe(overlay).namePanel(), std::string("naming-") + (dark ? "dark" : "light"));
        overlay.dismissSpeakerNames();
    }
}

// With more speakers than fit, the panel opens on the first speaker and its scroll bar says so: the bar's value is
// its minimum and the thumb sits at the top of the groove, once the panel is laid out as a snapshot or a screen
// shows it.
TEST(OverlaySnapshots, NamingPanelScrollBarShowsTheTop) {
    // Five speakers with 40 words each make the rows taller than the scroll view, so the bar has a
    // range to test.
    for (bool dark : {false, true}) {
        OverlayHarness harness;
        CorvaneStyle::setDark(dark);
        Overlay& overlay = harness.make();
        std::vector<TranscriptWord> words;
        for (int k = 1; k <= 5; ++k) {
            auto speaker = wordsOf("Speaker " + std::to_string(k), 40, "word");
            words.insert(words.end(), speaker.begin(), speaker.end());
        }
        overlay.nameSpeakers(words);
        ASSERT_NE(probe(overlay).namePanel(), nullptr);
        auto* scroll = probe(overlay).namePanel()->findChild<QScrollArea*>(QStringLiteral("speakers"));
        ASSERT_NE(scroll, nullptr);
        // Laying out and painting the panel, as the snapshot does, must not move the view or the bar.
        saveSnapshot(*probe(overlay).namePanel(), std::string("naming-scroll-") + (dark ? "dark" : "light"));
        // The bar is read after the snapshot so that the checks see the geometry left by layout
        // and painting.
        QScrollBar* bar = scroll->verticalScrollBar();
        ASSERT_GT(bar->maximum(), bar->minimum()) << "five speakers need more room than the view";
        // The range must equal the content height minus the viewport height, which means it was
        // computed for the laid-out rows.
        EXPECT_EQ(bar->maximum(), scroll->widget()->height() - scroll->viewport()->height()) << "a stale range";
        EXPECT_EQ(bar->value(), bar->minimum());
        // A content widget at y 0 means the view is not scrolled at all.
        EXPECT_EQ(scroll->widget()->y(), 0) << "the view shows the first speaker";

        // paintedThumb paints the panel and reports the groove and thumb rectangles plus two
        // sampled values: one on the thumb and one on the free track.
        const ScrollThumb painted = paintedThumb(*probe(overlay).namePanel(), *bar);
        ASSERT_TRUE(painted.groove.isValid() && painted.thumb.isValid());
        // Allows up to 4 pixels of inset between the groove's top and the thumb's top. The thumb's
        // bottom must then sit more than 8 pixels above the groove's bottom.
        EXPECT_LE(painted.thumb.top() - painted.groove.top(), 4) << "the thumb sits at the top of the groove";
        ASSERT_LT(painted.thumb.bottom() + 8, painted.groove.bottom()) << "and leaves the rest of the groove free";
        // What a person reads as the thumb is what stands out from the track: darker than it in the light look,
        // lighter in the dark one. A thumb painted like the panel with the free track shaded reads as a thumb at
        // the bottom.
        const int onThumb = painted.onThumb;
        // The thumb must differ from the track by more than 30 in the look's direction.
        const int onTrack = painted.onTrack;
        if (dark) {
            EXPECT_GT(onThumb, onTrack + 30) << "thumb " << onThumb << ", track " << onTrack;
        } else {
            EXPECT_LT(onThumb + 30, onTrack) << "thumb " << onThumb << ", track " << onTrack;
        }
        overlay.dismissSpeakerNames();
    }
}

// Ten thousand speakers: the panel makes the rows in view, each sample from that speaker's own words; scrolling to
// the end makes the next rows, and a name typed there is reported like any other.
TEST(SpeakerNaming, ThousandsOfSpeakersCostWhatIsShown) {
    // Ten thousand speakers with three words each, texted s<n>w0 to s<n>w2 so that every sample
    // can be traced to its speaker.
    OverlayHarness harness;
    Reported reported;
    Overlay& overlay = withReporter(harness, reported);
    std::vector<TranscriptWord> words;
    constexpr int speakers = 10000;
    for (int s = 0; s < speakers; ++s) {
        for (const auto& w : wordsOf("Speaker " + std::to_string(s + 1), 3, "s" + std::to_string(s + 1) + "w"))
            words.push_back(w);
    }
    overlay.nameSpeakers(words);
    ASSERT_NE(probe(overlay).namePanel(), nullptr);
    // Only the rows in view get fields, so the first count must lie between 6 and 199 rather than
    // reach 10000.
    const std::size_t first = probe(overlay).fields().size();
    EXPECT_GT(first, 5u);
    EXPECT_LT(first, 200u);
    // Three words: excerpts from each third.
    const auto sample = [](const std::string& n) {
        // With three words the thirds start at 0, 1 and 2. Each excerpt runs to the end and
        // carries the closing mark.
        const std::string w0 = "s" + n + "w0", w1 = "s" + n + "w1", w2 = "s" + n + "w2";
        return "\u201C" + w0 + " " + w1 + " " + w2 + "\u2026\u201D\n\u201C" + w1 + " " + w2 + "\u2026\u201D\n\u201C" + w2 +
               "\u2026\u201D";
    };
    EXPECT_EQ(sampleOf(overlay, "Speaker 1"), sample("1"));

    auto* scroll = probe(overlay).namePanel()->findChild<QScrollArea*>(QStringLiteral("speakers"));
    ASSERT_NE(scroll, nullptr);
    QScrollBar* bar = scroll->verticalScrollBar();
    // Jumping to the bottom and processing events lets the panel make the next rows. The new rows
    // must at most double the first count.
    bar->setValue(bar->maximum());
    QCoreApplication::processEvents();
    EXPECT_GT(probe(overlay).fields().size(), first);
    EXPECT_LT(probe(overlay).fields().size(), 2 * first + 1);
    // Labels sort as text: the rows made last are far into the list.
    const std::string later = std::prev(probe(overlay).fields().end())->first;
    // The probe's fields are keyed by label text, so the last key is the greatest string, for
    // example "Speaker 10" sorts before "Speaker 2".
    probe(overlay).fields().at(later)->setText(QStringLiteral("Dana"));
    // Strips "Speaker " to recover the number, which rebuilds the expected sample.
    const std::string n = later.substr(std::string("Speaker ").size());
    EXPECT_EQ(sampleOf(overlay, later), sample(n));
    overlay.named();
    EXPECT_EQ(reported.calls, 1);
    // Only the typed row is reported. Every row left blank, whether made early or late, is left
    // out.
    EXPECT_EQ(reported.names, (std::map<std::string, std::string>{{later, "Dana"}}));
}
