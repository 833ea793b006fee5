/*
 * Tests the change list view by giving a ChangeList a comparison and a list of change regions
 * through setData, then checking the row count, the header and empty message, how selection is
 * reported, how rows are painted, and the static text helpers. The viewtest helpers render the
 * component and measure ink, meaning pixels that differ from the background colour passed to
 * render. Most checks are therefore pixel positions and colours, and snapshots are written under
 * "change-list". The List fixture records every row passed to onSelect, so tests can tell
 * selection made by code apart from selection made by a user.
 */
#include "tests/views/support/ViewTesting.h"
#include "ui/views/ChangeList.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace
{
namespace vt = kvr::viewtest;
using kvr::ChangeList;
using kvr::ChangeRegion;
using kvr::ChannelLayout;
using Kind = kvr::ChangeRegion::Kind;
using Regions = std::vector<ChangeRegion>;

// Turns a UTF-8 literal into a juce::String, so expected text with non-ASCII characters such as
// the en dash compares character by character rather than byte by byte.
juce::String u (const char* text)
{
    return juce::String::fromUTF8 (text);
}

// A comparison whose capture B has the given channels and rate; nothing else
// of it is read by the list.
std::shared_ptr<const kvr::Comparison> comparisonOf (int channels, double rate = 48000.0)
{
    auto b = std::make_shared<kvr::CapturedAudio>();
    b->sampleRate = rate;
    b->audio.setSize (channels, 16);
    // The layout comes from the same channel count, so the channel numbers in regions and the
    // names the list looks up stay consistent.
    b->layout = ChannelLayout::forHostCount (channels);
    auto c = std::make_shared<kvr::Comparison>();
    c->b = b;
    return c;
}

// Builds a Level region over B samples start to end with a fixed 180 Hz to 4.2 kHz band, which is
// why the expected detail lines read "180 Hz – 4.2 kHz". A channel of 0 or more names one channel;
// -1 leaves the choice to the bitmask in bits.
ChangeRegion level (float db, int64_t start, int64_t end, int channel = -1, uint32_t bits = 0)
{
    ChangeRegion r;
    r.kind = Kind::Level;
    r.levelDb = db;
    r.bStart = start;
    r.bEnd = end;
    r.lowHz = 180.0f;
    r.highHz = 4200.0f;
    r.channel = channel;
    r.channelBits = bits;
    return r;
}

// One second in samples at the 48 kHz rate that comparisonOf uses by default, so the region bounds
// below read as seconds.
constexpr int64_t second = 48000;

// A few rows of every look: level changes on one or several channels, new
// material, a missing part, pitch, timing, an edit.
std::shared_ptr<const Regions> someRegions()
{
    // Later tests index these rows by position. Row 0 is a level change on channel 0, row 1 a
    // level change on several channels, row 2 new material, row 3 a removal, row 4 pitch, row 5
    // timing and row 6 an edit, seven rows in all.
    auto rows = std::make_shared<Regions>();
    rows->push_back (level (4.5f, 2 * second, 5 * second, 0));
    // The bitmask 0b10110 marks channels 1, 2 and 4.
    rows->push_back (level (-6.0f, 12 * second, 13 * second + second / 2, -1, 0b10110));
    ChangeRegion added;
    added.kind = Kind::NewInB;
    added.bStart = 20 * second;
    added.bEnd = 23 * second;
    rows->push_back (added);
    ChangeRegion removed;
    removed.kind = Kind::Removed;
    // A removal has no length in B, so bStart equals bEnd; the missing material is described only
    // by its span in A, from 33 to 34 s.
    removed.bStart = removed.bEnd = 31 * second;
    removed.aStart = 33 * second;
    removed.aEnd = 34 * second;
    rows->push_back (removed);
    ChangeRegion pitch;
    pitch.kind = Kind::Pitch;
    pitch.bStart = 40 * second;
    pitch.bEnd = 44 * second;
    pitch.pitchCents = -14.2f;
    pitch.peakCents = -21.0f;
    rows->push_back (pitch);
    ChangeRegion late;
    late.kind = Kind::Timing;
    late.bStart = 50 * second;
    late.bEnd = 52 * second;
    late.timingMs = 12.5f;
    rows->push_back (late);
    ChangeRegion edited;
    edited.kind = Kind::Edited;
    edited.bStart = 60 * second;
    edited.bEnd = 60 * second + second / 4;
    edited.change = 5.0f;
    rows->push_back (edited);
    return rows;
}

// Fixture with a list 380 px wide whose onSelect appends each reported row, so a test can check
// both whether a report happened and which rows were reported.
struct List
{
    explicit List (int height = 360)
    {
        list.setBounds (0, 0, 380, height);
        list.onSelect = [this] (int row) { reported.push_back (row); };
    }

    // The row's rectangle in the list's coordinates.
    juce::Rectangle<float> rowArea (int row) const
    {
        // getRowPosition with true is relative to the list box, so the list box's own position is
        // added to give ChangeList coordinates, which are the coordinates render produces.
        return list.listBox.getRowPosition (row, true).toFloat() + list.listBox.getPosition().toFloat();
    }

    ChangeList list;
    std::vector<int> reported;
};

// Header: the title at the left, the count at the right; the message below.
const juce::Rectangle<float> countBox { 300.0f, 4.0f, 66.0f, 22.0f };
// The message box spans x 16 to 364, so its centre is at 190, the middle of the 380 px list.
const juce::Rectangle<float> messageBox { 16.0f, 46.0f, 348.0f, 60.0f };

// Rows, the count and the message appear only when both the comparison and the region list are
// set. An empty list still shows the count and a message, either the default text or emptyText
// when that is set.
TEST (ChangeList, CountAndMessageOnlyWithAComparisonAndItsList)
{
    struct Case
    {
        const char* what;
        std::shared_ptr<const kvr::Comparison> comparison;
        std::shared_ptr<const Regions> regions;
        const char* emptyText;
        bool count;
        int messageLines;       // 0: no message
        const char* snapshot;   // null: none
    };
    const Case cases[] = {
        { "before any comparison", nullptr, nullptr, "", false, 0, "empty" },
        { "a list without its comparison", nullptr, std::make_shared<Regions>(), "", false, 0, nullptr },
        { "a comparison without a list", comparisonOf (2), nullptr, "", false, 0, nullptr },
        { "nothing above the sensitivity", comparisonOf (2), std::make_shared<Regions>(), "", true, 2, "default-message" },
        { "the editor's own message", comparisonOf (2), std::make_shared<Regions>(), "Waiting for B.", true, 1, nullptr },
        { "some changes", comparisonOf (2), someRegions(), "", true, 0, nullptr },
    };
    for (const auto& c : cases)
    {
        List l;
        l.list.emptyText = c.emptyText;
        l.list.setData (c.comparison, c.regions);
        // The expected row count is the size of the region list only in cases that show a count,
        // for example 7 for someRegions, and 0 in every other case.
        EXPECT_EQ (l.list.getNumRows(), c.count && c.regions != nullptr ? (int) c.regions->size() : 0) << c.what;
        if (c.snapshot != nullptr)
            vt::writeSnapshot (vt::render (l.list, 2), "change-list", c.snapshot);

        const auto shot = vt::render (l.list, 2, Theme::well);   // ink is what differs from the well
        // The title is searched for in a box starting at x 14. In every case, even with no data,
        // it must start within 2 px of that margin and contain the accent colour.
        const auto title = vt::inkBounds (shot, { 14.0f, 4.0f, 200.0f, 22.0f });
        EXPECT_NEAR (title.getX(), 14.0f, 2.0f) << c.what << ": the title from the left margin";
        EXPECT_TRUE (vt::inkReaches (shot, title, Theme::accent, 2)) << c.what;
        // Ink in the count box must match the case's count flag, so an empty list with a
        // comparison still draws a count.
        EXPECT_EQ (vt::inkCount (shot, countBox) > 0, c.count) << c.what;
        if (c.count)
        {
            // The count ends at the right margin, 14 px in, less the
            // header's letter spacing (0.22 of 10 px) after its last digit.
            EXPECT_NEAR (vt::inkBounds (shot, countBox).getRight(), 366.0f - 2.2f, 1.0f) << c.what;
            EXPECT_TRUE (vt::inkReaches (shot, countBox, Theme::faint, 2)) << c.what;
        }
        const auto message = vt::inkBounds (shot, messageBox);
        if (c.messageLines == 0)
        {
            // When rows are present they can put ink inside the message box, so emptiness is
            // required only when there are no rows.
            if (c.regions == nullptr || c.regions->empty())
            {
                EXPECT_TRUE (message.isEmpty()) << c.what;
            }
            continue;
        }
        // Lines of 12.5 px type: one line is under 16 px of ink, two reach past it.
        EXPECT_EQ (message.getHeight() > 16.0f ? 2 : 1, c.messageLines) << c.what;
        EXPECT_NEAR (message.getCentreX(), 190.0f, 4.0f) << c.what << ": centred";
        EXPECT_NEAR (message.getY(), 48.0f, 3.0f) << c.what << ": at the top of its box";
        EXPECT_TRUE (vt::inkReaches (shot, message, Theme::muted, 2)) << c.what;
    }
}

// setData and setSelected change the selection without calling onSelect; only user input, a click
// or a key, reports a row.
TEST (ChangeList, SetDataAndSetSelectedNeverReportButUsersDo)
{
    List l;
    l.list.setData (comparisonOf (2), someRegions());
    l.list.setSelected (2);
    EXPECT_EQ (l.list.listBox.getSelectedRow(), 2);
    l.list.setSelected (-1);
    EXPECT_EQ (l.list.listBox.getSelectedRow(), -1);
    // Selecting 4 and then 99 leaves nothing selected, so an out-of-range index clears the
    // selection rather than keeping the earlier row.
    l.list.setSelected (4);
    l.list.setSelected (99);
    EXPECT_EQ (l.list.listBox.getSelectedRow(), -1) << "past the end nothing is selected";
    l.list.setSelected (1);
    l.list.setData (comparisonOf (2), someRegions());
    EXPECT_EQ (l.list.listBox.getSelectedRow(), -1) << "new data clears the selection";
    EXPECT_TRUE (l.reported.empty());
    // The updating flag must be false again once the calls above return.
    EXPECT_FALSE (l.list.updating);

    // A click reports the row once or twice (the click, and the selection it made).
    vt::clickRow (l.list.listBox, 3);
    ASSERT_FALSE (l.reported.empty());
    EXPECT_LE (l.reported.size(), 2u);
    for (const int row : l.reported)
        EXPECT_EQ (row, 3);
    EXPECT_EQ (l.list.listBox.getSelectedRow(), 3);

    l.reported.clear();
    // From row 3 the down key moves the selection to row 4 and reports it exactly once.
    l.list.listBox.keyPressed (juce::KeyPress (juce::KeyPress::downKey));
    EXPECT_EQ (l.reported, std::vector<int> { 4 });

    // Nobody listening: a click still selects.
    l.list.onSelect = nullptr;
    vt::clickRow (l.list.listBox, 0);
    EXPECT_EQ (l.list.listBox.getSelectedRow(), 0);
}

// The selected row gets a fill of accent at 10% alpha over the well, plus an opaque accent bar
// near its left edge. An unselected row shows the bare well at the same two points.
TEST (ChangeList, SelectedRowIsFilledAndBarred)
{
    List l;
    l.list.setData (comparisonOf (2), someRegions());
    l.list.setSelected (1);
    const auto shot = vt::render (l.list, 2);

    const auto selected = l.rowArea (1);
    const auto other = l.rowArea (2);
    // Right of the time text (it ends 6 px before the row area's end) and
    // above the detail line.
    const float clearX = selected.getRight() - 5.0f;
    const float barX = selected.getX() + 3.2f;
    const auto well = Theme::well;
    // blend lays the listed colours over the well in order; for the bar the fill is then covered
    // by opaque accent.
    EXPECT_TRUE (vt::pixelIs (shot, clearX, selected.getY() + 10.0f, vt::blend (well, { Theme::accent.withAlpha (0.1f) })));
    EXPECT_TRUE (vt::pixelIs (shot, barX, selected.getCentreY(), vt::blend (well, { Theme::accent.withAlpha (0.1f), Theme::accent }), 2));
    EXPECT_TRUE (vt::pixelIs (shot, clearX, other.getY() + 10.0f, well));
    EXPECT_TRUE (vt::pixelIs (shot, barX, other.getCentreY(), well));

    // The number: ink when selected, faint otherwise.
    const auto number = [] (juce::Rectangle<float> row) { return juce::Rectangle<float> (row.getX() + 2.0f, row.getY() + 2.0f, 30.0f, 40.0f); };
    EXPECT_TRUE (vt::inkReaches (shot, number (selected), Theme::ink, 2));
    EXPECT_TRUE (vt::inkReaches (shot, number (other), Theme::faint));
    EXPECT_FALSE (vt::inkReaches (shot, number (other), Theme::ink, 2));
    vt::writeSnapshot (shot, "change-list", "rows-one-selected");
}

// Six channels gives the 5.1 layout, hence the snapshot name. Each row's title must be drawn in
// its kind's colour, with the time at the right and a detail line beneath.
TEST (ChangeList, TitleInTheKindsColourTimeAtTheRight)
{
    List l;
    const auto regions = someRegions();
    l.list.setData (comparisonOf (6), regions);
    const auto shot = vt::render (l.list, 2, Theme::well);
    for (int row = 0; row < l.list.getNumRows(); ++row)
    {
        const auto area = l.rowArea (row);
        // The text area starts 32 px into the row, past the number column, and the upper line is
        // 21 px tall.
        const juce::Rectangle<float> upper (area.getX() + 32.0f, area.getY() + 2.0f, area.getWidth() - 36.0f, 21.0f);
        const auto& r = (*regions)[(size_t) row];
        // The title starts at the left of the text area in the kind's colour.
        const auto titleBox = upper.withWidth (upper.getWidth() / 2.0f - 8.0f);
        EXPECT_TRUE (vt::inkReaches (shot, titleBox, ChangeList::kindColour (r))) << ChangeList::kindName (r);
        const auto title = vt::inkBounds (shot, titleBox);
        EXPECT_NEAR (title.getX(), upper.getX(), 2.0f) << row;
        // The time ends 6 px before the right end of the text area.
        const auto time = vt::inkBounds (shot, upper.withTrimmedLeft (upper.getWidth() / 2.0f));
        // The row's inner area is inset 2 px on each side, hence x + 2 and width - 4, and the time
        // ends 6 px before that area's right edge.
        EXPECT_NEAR (time.getRight(), area.getX() + 2.0f + area.getWidth() - 4.0f - 6.0f, 2.0f) << row;
        // The detail line sits below the upper line.
        EXPECT_GT (vt::inkCount (shot, { upper.getX(), area.getY() + 24.0f, upper.getWidth(), 18.0f }), 0) << row;
    }
    vt::writeSnapshot (vt::render (l.list, 2), "change-list", "rows-5.1");
}

// A single channel is named from the layout, or as "chN" counted from 1 when it lies past the
// names. A bitmask gives names when few channels are set, for example 0b01010101 sets channels 0,
// 2, 4 and 6, giving L C Lsr Lss. Five of eight give a count instead. All channels, none, bits
// lying only past the channel count, mono B, and a bitmask over 32 channels all give no suffix.
TEST (ChangeList, ChannelSuffixes)
{
    const auto octo = ChannelLayout::forCount (8);     // L R C LFE Lsr Rsr Lss Rss
    const auto stereo = ChannelLayout::forHostCount (2);
    const auto r = [] (int channel, uint32_t bits) { return level (1.0f, 0, 1, channel, bits); };
    struct Case
    {
        const char* what;
        ChangeRegion region;
        int channels;
        const ChannelLayout& layout;
        const char* suffix;
    };
    const Case cases[] = {
        { "one channel", r (3, 0), 8, octo, "LFE" },
        { "one channel past the names", r (9, 0), 8, octo, "ch10" },
        { "all eight", r (-1, 0xFF), 8, octo, "" },
        { "five of eight", r (-1, 0b11111000), 8, octo, "5 ch" },
        { "four of eight", r (-1, 0b01010101), 8, octo, "L C Lsr Lss" },
        { "both of stereo", r (-1, 0b11), 2, stereo, "" },
        { "one of stereo by its bit", r (-1, 0b10), 2, stereo, "R" },
        { "no channel, no bits", r (-1, 0), 8, octo, "" },
        { "bits only past the channels", r (-1, 0b1100), 2, stereo, "" },
        { "mono B with a channel", r (0, 1), 1, ChannelLayout::forHostCount (1), "" },
        { "mono B with bits", r (-1, 1), 1, ChannelLayout::forHostCount (1), "" },
        { "32 channels by bits", r (-1, 0b111), 32, ChannelLayout::generic (32), "" },
        { "32 channels, one channel", r (31, 0), 32, ChannelLayout::generic (32), "ch32" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (ChangeList::channelSuffix (c.region, c.channels, c.layout), juce::String (c.suffix)) << c.what;
}

// Uses the 48 kHz rate and an origin in A of one second. A removal at 90 to 92 s in A therefore
// reads as 2.00 s from 1:31.000, and the unknown kind at 2 to 7 s reads as 5.00 s from 0:03.000.
// The change value is shown to one decimal: 1.26 becomes 1.3 and 3.04 becomes 3.0. A pitch with a
// 10.9 cent peak and no timing shows no peak, while 11 cents together with a timing shift adds
// both the peak and the shift.
TEST (ChangeList, DetailLineOfEveryKind)
{
    constexpr double rate = 48000.0;
    auto changed = level (-2.0f, 0, second);
    changed.change = 1.26f;
    ChangeRegion added;
    added.kind = Kind::NewInB;
    added.bEnd = 3 * second / 2;
    ChangeRegion removed;
    removed.kind = Kind::Removed;
    removed.aStart = 90 * second;
    removed.aEnd = 92 * second;
    ChangeRegion pitch;
    pitch.kind = Kind::Pitch;
    pitch.pitchCents = 8.0f;
    pitch.peakCents = 10.9f;
    auto pitchPeak = pitch;
    pitchPeak.peakCents = 11.0f;
    pitchPeak.timingMs = -2.25f;
    ChangeRegion late;
    late.kind = Kind::Timing;
    late.timingMs = 40.0f;
    ChangeRegion edited;
    edited.kind = Kind::Edited;
    edited.change = 3.04f;
    edited.bEnd = second / 2;
    // Kinds past Edited: named as level changes, detailed as removals.
    auto unknown = level (3.0f, 0, second);
    // Kind 6 and the all-ones value both lie past the named kinds; they check that even a far
    // value takes the same path.
    unknown.kind = Kind (6);
    unknown.aStart = 2 * second;
    unknown.aEnd = 7 * second;
    unknown.change = 2.0f;
    auto farUnknown = unknown;
    farUnknown.kind = Kind (0xFFFFFFFFu);
    farUnknown.aStart = 0;
    farUnknown.aEnd = second / 4;

    const std::pair<ChangeRegion, const char*> cases[] = {
        { level (1.5f, 0, second), "180 Hz – 4.2 kHz   +1.5 dB" },
        { changed, "180 Hz – 4.2 kHz   -2.0 dB   change 1.3" },
        { added, "1.50 s not in A" },
        { removed, "2.00 s of A from 1:31.000" },   // origin A: 1 s
        { pitch, "B +8 cent against A" },
        { pitchPeak, "B +8 cent against A   peak +11 cent   -2.2 ms early" },
        { late, "B 40 ms late against A" },
        { edited, "change 3.0   0.50 s" },
        { unknown, "5.00 s of A from 0:03.000" },
        { farUnknown, "0.25 s of A from 0:01.000" },
    };
    for (const auto& [r, text] : cases)
        EXPECT_EQ (ChangeList::detailLine (r, rate, second), u (text)) << text;
}

// paintListBoxItem must draw nothing for rows outside 0 to 6, and nothing at all when the
// comparison has no capture B.
TEST (ChangeList, RowsOutOfRangeOrWithoutCaptureBPaintNothing)
{
    ChangeList list;
    list.setData (comparisonOf (2), someRegions());
    const auto paintRow = [&list] (int row) {
        return vt::draw (376, 44, [&] (juce::Graphics& g) { list.paintListBoxItem (row, g, 376, 44, true); });
    };
    EXPECT_GT (vt::inkCount (paintRow (0), { 0.0f, 0.0f, 376.0f, 44.0f }), 0);
    for (const int row : { -1, 7, 1000 })
        EXPECT_EQ (vt::inkCount (paintRow (row), { 0.0f, 0.0f, 376.0f, 44.0f }), 0) << row;

    // A default-made Comparison has no capture b set, which is the missing-B case checked here.
    auto noB = std::make_shared<kvr::Comparison>();
    list.setData (noB, someRegions());
    EXPECT_EQ (vt::inkCount (paintRow (0), { 0.0f, 0.0f, 376.0f, 44.0f }), 0);
}
} // namespace
