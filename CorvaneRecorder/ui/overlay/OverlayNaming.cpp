// The speaker-naming panel: one field per diarized speaker with a few quoted sample lines, reported through
// `onNames` as a map from speaker label to the trimmed name.

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include <QDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "CorvaneRecorder/ui/common/Style.hpp"
#include "CorvaneRecorder/ui/common/Widgets.hpp"
#include "CorvaneRecorder/ui/overlay/Overlay.hpp"
#include "Platform/desktop/CorvaneSurface.hpp"
#include "Platform/desktop/OverlayPanel.hpp"
#include "Platform/desktop/Symbols.hpp"
#include "Platform/text/Unicode.hpp"

namespace corvane {
namespace {

using platform::desktop::Rect;


constexpr double panelWidth = 560;
constexpr double panelHeight = 480;
constexpr int secondaryTag = 1;
constexpr int primaryTag = 2;
constexpr std::size_t maxNameCharacters = 80;
constexpr std::size_t excerptWords = 14;
// Speaker rows made at a time (the panel shows about five).
constexpr std::size_t rowsPerBatch = 40;

// Places a view by a frame given from the panel content's bottom-left corner.
void place(QWidget& view, const Rect& bottomLeftFrame) {
    // The frame is measured from the content's bottom edge, so it is flipped against panelHeight
    // before setFrame receives it; heading, hint, scroll area, rule and buttons are all placed
    // this way.
    setFrame(view, platform::desktop::flipped(bottomLeftFrame, panelHeight));
}

// Splits a joined label at each " / " into its parts, for example "Speaker 1 / Speaker 3" gives
// "Speaker 1" and "Speaker 3". A label without the separator gives a one-element vector holding
// the whole string.
std::vector<std::string> splitLabels(const std::string& label) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t at = label.find(" / ", start);
        parts.push_back(label.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) break;
        // Skip the three characters of " / " so that the next part starts just after the
        // separator.
        start = at + 3;
    }
    return parts;
}

// The texts of each label's words, in order: one pass over the transcript, whatever the number of speakers.
std::map<std::string, std::vector<std::string>> textsByLabel(const std::vector<TranscriptWord>& words) {
    std::map<std::string, std::vector<std::string>> texts;
    for (const TranscriptWord& w : words) texts[w.speaker].push_back(w.text);
    return texts;
}

// Builds up to three quoted excerpts of at most excerptWords words, starting at 0, n/3 and 2n/3.
// With 30 words they start at 0, 10 and 20. With 2 words the starts are 0, 0 and 1, so the
// repeated excerpt is dropped and "w0 w1" and "w1" remain. No words gives an empty string.
std::string sampleText(const std::vector<std::string>& texts) {
    const std::size_t n = texts.size();
    std::vector<std::string> excerpts;
    for (std::size_t start : {std::size_t{0}, n / 3, 2 * n / 3}) {
        // A start past the end can only happen for tiny counts; with one word, n/3 and 2n/3 are
        // both 0 and are caught as duplicates below.
        if (start >= n) continue;
        std::string excerpt;
        for (std::size_t i = start; i < std::min(n, start + excerptWords); ++i) {
            if (!excerpt.empty()) excerpt += ' ';
            excerpt += texts[i];
        }
        if (std::find(excerpts.begin(), excerpts.end(), excerpt) == excerpts.end()) excerpts.push_back(excerpt);
    }
    std::string sample;
    for (const std::string& excerpt : excerpts) {
        if (!sample.empty()) sample += '\n';
        // The last user-perceived character is checked rather than the last byte, so a multi-byte
        // ending is compared whole.
        const auto characters = platform::text::graphemes(excerpt);
        const std::string last = characters.empty() ? std::string() : characters.back();
        const bool closed = last == "." || last == "?" || last == "!";
        // An excerpt that ends a sentence is closed with a plain closing quote; any other is cut
        // off with an ellipsis inside the quote.
        sample += "\u201C" + excerpt + (closed ? "\u201D" : "\u2026\u201D");
    }
    return sample;
}

// The first `limit` user-perceived characters of `text`.
std::string firstCharacters(const std::string& text, std::size_t limit) {
    // Counting graphemes rather than bytes keeps the cut from splitting a multi-byte character or
    // a combining sequence.
    const auto characters = platform::text::graphemes(text);
    std::string result;
    for (std::size_t i = 0; i < std::min(limit, characters.size()); ++i) result += characters[i];
    return result;
}

}  // namespace

void Overlay::nameSpeakers(const std::vector<TranscriptWord>& words) {
    std::set<std::string> labelSet;
    for (const TranscriptWord& w : words) {
        // Only words whose whole speaker string starts with "Speaker " are considered. The parts
        // of a joined label are not checked again, and the set sorts and deduplicates them.
        if (w.speaker.rfind("Speaker ", 0) != 0) continue;
        for (const std::string& part : splitLabels(w.speaker)) labelSet.insert(part);
    }
    if (labelSet.empty()) {
        // With no speaker labels no panel is shown, and onNames reports an empty map at once.
        onNames({});
        return;
    }
    const std::vector<std::string> labels(labelSet.begin(), labelSet.end());
    // One panel at a time: a panel left behind would keep buttons that act on the new panel's fields.
    dismissSpeakerNames();

    auto* dialog = new QDialog(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                            Qt::WindowStaysOnTopHint);
    // Closing only hides the dialog; dismissSpeakerNames deletes it with deleteLater.
    dialog->setAttribute(Qt::WA_DeleteOnClose, false);
    dialog->setWindowTitle(QStringLiteral("Name speakers"));
    dialog->setFixedSize(static_cast<int>(panelWidth), static_cast<int>(panelHeight));
    // Keeps the panel above the overlay panel and at least one level above 3.
    dialog->setProperty("level", std::max(panel->level(), 3) + 1);
    // On every desktop and beside full-screen windows, like the overlay (can join all spaces | full-screen auxiliary).
    dialog->setProperty("collectionBehavior", 0x101U);
    // fields is rebuilt here from scratch by addRows, holding only this panel's rows.
    fields.clear();

    auto* background = new platform::desktop::LayerView(dialog);
    background->setObjectName(QStringLiteral("background"));
    background->setGeometry(0, 0, static_cast<int>(panelWidth), static_cast<int>(panelHeight));

    auto* heading = new TextLabel("Name speakers", background);
    heading->setFont(CorvaneStyle::heading());
    place(*heading, {20, 434, 300, 26});
    auto* hint = new TextLabel("Blank names stay as Speaker 1, Speaker 2 and so on.", background);
    hint->setFont(CorvaneStyle::font(11));
    hint->setProperty("tag", secondaryTag);
    place(*hint, {20, 412, 400, 18});
    auto* product = new TextLabel("Corvane", background);
    product->setFont(CorvaneStyle::font(15, FontWeight::semibold));
    product->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    place(*product, {392, 432, 148, 30});

    auto* scroll = new QScrollArea(background);
    scroll->setObjectName(QStringLiteral("speakers"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    place(*scroll, {0, 62, 560, 340});
    auto* stack = new QWidget();
    stack->setObjectName(QStringLiteral("stack"));
    stack->setAutoFillBackground(false);
    scroll->setStyleSheet(QStringLiteral("QScrollArea, QWidget#stack { background: transparent; }"));
    auto* column = new QVBoxLayout(stack);
    column->setSpacing(6);
    column->setContentsMargins(20, 8, 20, 20);
    column->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    // Rows are made as they come into view: a meeting with thousands of speakers costs what is shown, not what
    // exists. A label without a row keeps its "Speaker N" name, as a blank field does.
    struct Rows {
        std::vector<std::string> labels;
        std::map<std::string, std::vector<std::string>> texts;
        std::size_t made = 0;
        QPushButton* primary = nullptr;  // Return in a field presses it
    };
    // Shared so that the first call and the scroll handler both advance the same made counter
    // after this function returns.
    auto rows = std::make_shared<Rows>();
    rows->labels = labels;
    // The texts are keyed by the unsplit speaker string. operator[] below inserts an empty vector
    // for a part that never appears alone, and that row then gets an empty sample.
    rows->texts = textsByLabel(words);
    const auto addRows = [this, rows, column, stack] {
        // Each call makes at most rowsPerBatch rows. With 100 labels the calls make rows 0–39,
        // 40–79 and 80–99.
        const std::size_t end = std::min(rows->labels.size(), rows->made + rowsPerBatch);
        for (; rows->made < end; ++rows->made) {
            const std::string& label = rows->labels[rows->made];
            if (rows->made > 0) column->addSpacing(18);
            auto* title = new TextLabel(label);
            title->setFont(CorvaneStyle::font(12, FontWeight::medium));
            column->addWidget(title);
            column->addSpacing(4);
            auto* sample = new TextLabel(sampleText(rows->texts[label]));
            sample->setWordWrap(true);
            sample->setFont(CorvaneStyle::font(11));
            sample->setFixedWidth(504);
            sample->setProperty("tag", secondaryTag);
            column->addWidget(sample);
            auto* field = new QLineEdit();
            field->setFixedWidth(504);
            field->setPlaceholderText(qs(label));
            field->setAccessibleName(qs("Name for " + label));
            column->addWidget(field);
            fields[label] = field;
            // On the first call primary is still null, and those fields are connected at the loop
            // further down; later batches connect here.
            if (QPushButton* primary = rows->primary)
                QObject::connect(field, &QLineEdit::returnPressed, primary, [primary] { primary->click(); });
        }
        // At least 340 high, the visible height of the scroll area, so a short list still fills
        // the viewport.
        stack->setMinimumHeight(std::max(340, column->sizeHint().height()));
        stack->adjustSize();
    };
    stack->setFixedWidth(548);
    addRows();
    // After the first batch, labels.front() always has a field because labels is non-empty and
    // making starts at index 0.
    QLineEdit* firstField = fields.empty() ? nullptr : fields.at(labels.front());
    // The scroll area takes ownership of stack from here.
    scroll->setWidget(stack);

    auto* rule = new platform::desktop::LayerView(background);
    place(*rule, {0, 61, 560, 1});

    auto* cancelButton = new PushButton("Cancel meeting", background);
    cancelButton->setToolTip(QStringLiteral("Discard this transcript without creating a recap."));
    cancelButton->setHidden(linked);
    place(*cancelButton, {20, 16, 130, 30});
    auto* skip = new PushButton("Skip names", background);
    place(*skip, {280, 16, 120, 30});
    auto* primary = new PushButton(linked && desktopClient ? "Return to chat" : "Create recap", background);
    primary->tag = primaryTag;
    primary->setObjectName(QStringLiteral("primary"));
    place(*primary, {410, 16, 130, 30});
    for (PushButton* b : {cancelButton, skip, primary}) {
        b->setAutoDefault(false);
        CorvaneStyle::button(*b, b->tag == primaryTag);
    }

    // The weak pointer lets each handler check that the Overlay's lifetime_ still exists before
    // calling into it.
    std::weak_ptr<int> alive = lifetime_;
    QObject::connect(cancelButton, &QPushButton::clicked, cancelButton, [this, alive] {
        if (!alive.expired()) cancelled();
    });
    QObject::connect(skip, &QPushButton::clicked, skip, [this, alive] {
        if (!alive.expired()) skipped();
    });
    QObject::connect(primary, &QPushButton::clicked, primary, [this, alive] {
        if (!alive.expired()) named();
    });
    // Return in any field presses the primary button.
    for (auto& [label, field] : fields) {
        QObject::connect(field, &QLineEdit::returnPressed, primary, [primary] { primary->click(); });
    }
    // Set only after the loop above, so each field gets exactly one returnPressed connection.
    rows->primary = primary;
    // Near the end of what is made, the next rows are made, in the panel's look.
    QScrollBar* bar = scroll->verticalScrollBar();
    QObject::connect(bar, &QScrollBar::valueChanged, scroll, [this, alive, rows, bar, addRows](int value) {
        // Rows are added once the bar is within one page of its bottom. With maximum 2000 and
        // pageStep 340 this happens from value 1660 on, and it stops once every label has a row.
        if (alive.expired() || rows->made >= rows->labels.size() || value < bar->maximum() - bar->pageStep()) return;
        addRows();
        // The new labels and fields are given the current colours and palettes.
        applyNameAppearance();
    });

    namePanel = dialog;
    applyNameAppearance();
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        dialog->move(area.center() - QPoint(dialog->width() / 2, dialog->height() / 2));
    }
    // In a control test the dialog is built but not shown, and the scroll position and focus are
    // still set.
    if (!environment_.launch.controlTest) {
        dialog->show();
        dialog->raise();
        dialog->activateWindow();
    }
    scroll->verticalScrollBar()->setValue(0);
    if (firstField != nullptr) firstField->setFocus();
}

void Overlay::named() {
    std::map<std::string, std::string> names;
    // The names must be read before dismissSpeakerNames clears fields.
    for (const auto& [label, field] : fields) {
        const std::string name =
            firstCharacters(platform::text::trimmedWhitespace(field->text().toStdString()), maxNameCharacters);
        // A field left blank is omitted, so that label keeps its "Speaker N" name.
        if (!name.empty()) names[label] = name;
    }
    dismissSpeakerNames();
    onNames(names);
}

void Overlay::skipped() {
    dismissSpeakerNames();
    onNames({});
}

void Overlay::dismissSpeakerNames() {
    fields.clear();
    if (namePanel != nullptr) {
        QDialog* dialog = namePanel;
        // namePanel is cleared before close(), so applyNameAppearance or a second dismissal sees
        // no panel while this one is closing.
        namePanel = nullptr;
        dialog->close();
        // Called from one of the panel's own buttons: delete it once that click has finished.
        dialog->deleteLater();
    }
}

// Re-colours every widget of the open panel for the current light or dark style. It runs on
// creation, after each new batch of rows, and whenever it is called again.
void Overlay::applyNameAppearance() {
    if (namePanel == nullptr) return;
    const bool dark = CorvaneStyle::dark();
    namePanel->setProperty("appearance", dark ? QStringLiteral("DarkAqua") : QStringLiteral("Aqua"));
    CorvaneStyle::applyControlPalette(*namePanel);
    // Under the scroll view's style sheet the scroll bar does not follow its window's look.
    if (auto* speakers = namePanel->findChild<QScrollArea*>(QStringLiteral("speakers")))
        CorvaneStyle::scrollBar(*speakers->verticalScrollBar());
    if (auto* background = namePanel->findChild<platform::desktop::LayerView*>(QStringLiteral("background"))) {
        background->setBackgroundColor(dark ? Color::rgb255(16, 26, 43) : Color::white());
    }
    const Color ink = CorvaneStyle::ink();
    // findChildren searches recursively, so it reaches the rows inside the scroll area as well as
    // the header and buttons.
    for (QWidget* v : namePanel->findChildren<QWidget*>()) {
        if (auto* label = dynamic_cast<QLabel*>(v)) {
            // Labels tagged secondaryTag (the hint and the samples) get the muted colour, and all
            // other labels get ink.
            setTextColor(*label, label->property("tag").toInt() == secondaryTag ? CorvaneStyle::muted() : ink);
        } else if (auto* field = dynamic_cast<QLineEdit*>(v)) {
            // A field of its own palette: light ink on a white field would be unreadable.
            CorvaneStyle::applyControlPalette(*field);
            setTextColor(*field, ink);
        } else if (auto* icon = dynamic_cast<platform::desktop::SymbolView*>(v)) {
            icon->setTint(ink);
        } else if (auto* b = dynamic_cast<PushButton*>(v)) {
            CorvaneStyle::button(*b, b->tag == primaryTag);
        } else if (auto* rule = dynamic_cast<platform::desktop::LayerView*>(v)) {
            // Only unnamed layer views (the rule) get the separator colour; the one named
            // "background" keeps the colour set above.
            if (rule->objectName().isEmpty()) rule->setBackgroundColor(CorvaneStyle::separator());
        }
    }
}

}  // namespace corvane
