/*
 * Tests a ClickList panel that has three group toggles (GLITCH, CLIP, TP), a glitch-sensitivity
 * slider and a list box that merges the flags of captures A and B into rows. The helpers build
 * Click flags and shared const vectors of them. The List fixture holds a 420 px wide ClickList and
 * records every onSelect and onGroupToggle call, so the tests can tell which calls report to
 * listeners and which stay silent. The tests drive setData, setGroups, setSelected, resized and
 * row painting. They check bounds, text, rendered ink and colours, and some write reference
 * snapshots.
 */
#include "tests/views/support/ViewTesting.h"
#include "ui/look/Text.h"
#include "ui/views/ClickList.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

namespace
{
namespace vt = kvr::viewtest;
using kvr::ChannelLayout;
using kvr::Click;
using kvr::ClickList;
using ClickKind = Click::Kind;
using Flags = std::vector<Click>;

// Sets only kind, position (in samples of its capture), level, count and definite; channel and
// mask keep Click's defaults until onChannels sets them.
Click flag (ClickKind kind, int64_t position, float levelDb = -1.0f, int count = 0, bool definite = false)
{
    Click f;
    f.kind = kind;
    f.position = position;
    f.levelDb = levelDb;
    f.count = count;
    f.definite = definite;
    return f;
}

// Takes the click by value and returns the changed copy, so it can wrap a flag (...) call inline
// in the lists below.
Click onChannels (Click f, int channel, uint32_t mask)
{
    f.channel = channel;
    f.channelMask = mask;
    return f;
}

// Moves the vector into a shared const list, the form that setData and the Case tables take.
std::shared_ptr<const Flags> flagsOf (Flags flags)
{
    return std::make_shared<const Flags> (std::move (flags));
}

// A's flags: a cut, a splice candidate and a definite click; B's: every level
// kind, on several channels.
std::shared_ptr<const Flags> someOfA()
{
    // The third flag is definite, which ClickNamesTest shows turns a Click's name from SPLICE?
    // into CLICK.
    return flagsOf ({ flag (ClickKind::CutToSilence, 96000, -38.2f), flag (ClickKind::Click, 250000, -21.0f),
                      flag (ClickKind::Click, 700000, -15.0f, 0, true) });
}

std::shared_ptr<const Flags> someOfB()
{
    // Masks are bit sets of channels: 0b101 is channels 0 and 2. A mask of 0 leaves only the
    // channel field, which the names test shows is then used alone.
    return flagsOf ({ onChannels (flag (ClickKind::Clip, 48000, 0.3f, 12), 0, 0b101),
                      onChannels (flag (ClickKind::Over, 480000, 1.26f, 3), 1, 0b111111),
                      onChannels (flag (ClickKind::TruePeak, 1440000, 0.42f), 4, 0),
                      onChannels (flag (ClickKind::ZeroDbfs, 2880000, 0.0f, 2), 5, 0b100000),
                      onChannels (flag (ClickKind::CutFromSilence, 2900000, -44.0f), 0, 0b11111) });
}

// Fixture that wires both callbacks into vectors, so a test can assert exactly which calls reached
// listeners and in what order.
struct List
{
    // At the default height of 330 the list box gets 266 px, as the layout test checks.
    explicit List (int height = 330)
    {
        list.setBounds (0, 0, 420, height);
        list.onSelect = [this] (int row) { reported.push_back (row); };
        list.onGroupToggle = [this] (int group, bool shown) { toggled.emplace_back (group, shown); };
    }

    juce::Rectangle<float> rowArea (int row) const
    {
        // getRowPosition with true is relative to the list box, so adding the list box's own
        // position gives the row in the ClickList's coordinates, where renders are sampled.
        return list.listBox.getRowPosition (row, true).toFloat() + list.listBox.getPosition().toFloat();
    }

    ClickList list;
    std::vector<int> reported;
    std::vector<std::pair<int, bool>> toggled;
};

// The tint is stored as a button property; the var is read as int64 and cast to uint32, the ARGB
// form that juce::Colour takes.
juce::Colour tintOf (const juce::Button& b)
{
    return juce::Colour ((juce::uint32) (juce::int64) b.getProperties()["tint"]);
}

// Checks the state straight after construction, before any data, bounds or resized call.
TEST (ClickList, ControlsAsBuilt)
{
    ClickList list;
    const struct
    {
        const char* text;
        juce::Colour tint;
        const char* tooltip;
    } toggles[] = {
        { "GLITCH", Palette::flagGlitch, "Show glitches: sudden cuts into / out of silence" },
        { "CLIP", Palette::flagClip, "Show CLIP (a flat top), 0 dBFS (touching the ceiling) and OVER (above 0 dBFS, float files)" },
        { "TP", Palette::flagTruePeak, "Show TRUE PEAK: inter-sample peaks over the ceiling set in Settings" },
    };
    // Every toggle starts on, flips itself when clicked and is visible.
    for (size_t i = 0; i < 3; ++i)
    {
        auto& b = list.groupToggles[i];
        EXPECT_EQ (b.getButtonText(), toggles[i].text);
        EXPECT_EQ (b.getTooltip(), toggles[i].tooltip);
        EXPECT_EQ (tintOf (b), toggles[i].tint) << toggles[i].text;
        EXPECT_TRUE (b.getToggleState());
        EXPECT_TRUE (b.getClickingTogglesState());
        EXPECT_TRUE (b.isVisible());
    }

    // The slider starts hidden but is already a child of the list, with a range of 0 to 1 in steps
    // of 0.01, starting at 0.
    auto& s = list.glitchSensitivity;
    EXPECT_FALSE (s.isVisible());
    EXPECT_EQ (s.getParentComponent(), &list);
    EXPECT_EQ (s.getSliderStyle(), juce::Slider::LinearHorizontal);
    EXPECT_EQ (s.getTextBoxPosition(), juce::Slider::NoTextBox);
    EXPECT_EQ (s.getMinimum(), 0.0);
    EXPECT_EQ (s.getMaximum(), 1.0);
    EXPECT_EQ (s.getInterval(), 0.01);
    EXPECT_EQ (s.getValue(), 0.0);
    EXPECT_EQ (s.getTooltip(),
               "Glitches: sudden drops into silence are always listed; raise this to also list possible jumps (two "
               "pieces of audio joined abruptly), which drum hits can look like. Level flags are always listed: CLIP "
               "(a flat top), 0 dBFS (touching the ceiling), OVER (above 0 dBFS, float files only) and TRUE PEAK "
               "(ceiling in Settings).");
    // Both capture rates default to 48 kHz until setData gives others.
    EXPECT_EQ (list.listBox.getRowHeight(), 30);
    EXPECT_EQ (list.sampleRate[0], 48000.0);
    EXPECT_EQ (list.sampleRate[1], 48000.0);
}

TEST (ClickList, GroupsSetSilentlyTogglesReported)
{
    List l;
    // Mask 5 is 0b101, so GLITCH and TP are on and CLIP is off; the counts go into the labels
    // after two spaces, and setGroups reports nothing.
    l.list.setGroups ({ 3, 0, 12 }, 5);
    const char* texts[] = { "GLITCH  3", "CLIP  0", "TP  12" };
    const bool on[] = { true, false, true };
    for (size_t i = 0; i < 3; ++i)
    {
        EXPECT_EQ (l.list.groupToggles[i].getButtonText(), texts[i]);
        EXPECT_EQ (l.list.groupToggles[i].getToggleState(), on[i]) << texts[i];
    }
    EXPECT_TRUE (l.toggled.empty());

    // Lays out the toggles so that clicks at their centres land on them.
    l.list.resized();
    const auto clickToggle = [&l] (size_t i) {
        auto& b = l.list.groupToggles[i];
        vt::click (b, b.getLocalBounds().toFloat().getCentre());
    };
    // Trace: GLITCH goes from on to off (0,false), CLIP from off to on (1,true), GLITCH back on
    // (0,true), TP from on to off (2,false).
    clickToggle (0);
    clickToggle (1);
    clickToggle (0);
    clickToggle (2);
    const std::vector<std::pair<int, bool>> expected { { 0, false }, { 1, true }, { 0, true }, { 2, false } };
    EXPECT_EQ (l.toggled, expected);

    // With no listener a click must still flip the toggle without calling the empty function.
    l.list.onGroupToggle = nullptr;
    clickToggle (1);
    EXPECT_FALSE (l.list.groupToggles[1].getToggleState()) << "flips with nobody listening";
}

TEST (ClickList, TogglesShareTheirRowAndTheListTakesTheRest)
{
    List l;
    l.list.resized();
    // Row (12, 33, 396, 22): thirds of 396 - 12 with gaps of 6.
    const juce::Rectangle<int> expected[] = { { 12, 33, 128, 22 }, { 146, 33, 128, 22 }, { 280, 33, 128, 22 } };
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ (l.list.groupToggles[i].getBounds(), expected[i]) << i;
    EXPECT_EQ (l.list.listBox.getBounds(), juce::Rectangle<int> (4, 58, 412, 266));

    // At 30 x 40 the list box starts at the bottom (y 40) with height 0 and is 30 - 8 = 22 wide.
    l.list.setSize (30, 40);   // too small for thirds: nothing negative, nothing outside
    for (auto& b : l.list.groupToggles)
        EXPECT_TRUE (b.getWidth() >= 0 && b.getRight() <= 30) << b.getBounds().toString();
    EXPECT_EQ (l.list.listBox.getBounds(), juce::Rectangle<int> (4, 40, 22, 0));
}

TEST (ClickList, RowsTakeAThenBWithEachCapturesRate)
{
    List l;
    // Rows are A's three flags, then B's five: 8 in all, so rows[3] is B's first flag, the Clip.
    l.list.setData (someOfA(), someOfB(), 44100.0, 48000.0, false);
    ASSERT_EQ (l.list.getNumRows(), 8);
    EXPECT_EQ (l.list.rows[0].slot, 0);
    EXPECT_EQ (l.list.rows[2].click.position, 700000);
    EXPECT_EQ (l.list.rows[3].slot, 1);
    EXPECT_EQ (l.list.rows[3].click.kind, ClickKind::Clip);
    EXPECT_TRUE (l.list.hasFlagsA);

    // A at 44.1 kHz, B at 48 kHz: each row at its own capture's rate.
    EXPECT_EQ (l.list.timeText (l.list.rows[0]), "0:02.177");
    EXPECT_EQ (l.list.timeText (l.list.rows[3]), "0:01.000");

    // Host origins, in int64 sums: 90 minutes into the session plus 90 into the capture.
    const int64_t ninetyMinutes = 90 * 60 * 48000;
    // Row 0 becomes (132300 + 96000) / 44100 = 5.1769 s. For late, (2 x 259,200,000) / 48000 =
    // 10800 s, shown as 180 minutes without rolling into hours.
    l.list.originA = 3 * 44100;
    l.list.originB = ninetyMinutes;
    auto late = l.list.rows[3];
    late.click.position = ninetyMinutes;
    EXPECT_EQ (l.list.timeText (late), "180:00.000");
    EXPECT_EQ (l.list.timeText (l.list.rows[0]), "0:05.177");

    struct Case
    {
        const char* what;
        std::shared_ptr<const Flags> a, b;
        int rows;
        bool hasFlagsA;
    };
    // hasFlagsA follows whether A's list exists, even if it is empty; a null list adds no rows.
    const Case cases[] = {
        { "no lists", nullptr, nullptr, 0, false },
        { "A only", someOfA(), nullptr, 3, true },
        { "A only, clean", flagsOf ({}), nullptr, 0, true },
        { "B only", nullptr, someOfB(), 5, false },
        { "B only, clean", nullptr, flagsOf ({}), 0, false },
    };
    for (const auto& c : cases)
    {
        l.list.setData (c.a, c.b, 48000.0, 48000.0, false);
        EXPECT_EQ (l.list.getNumRows(), c.rows) << c.what;
        EXPECT_EQ (l.list.hasFlagsA, c.hasFlagsA) << c.what;
        // A row has slot 0 only when A is present and the row is one of the first three, because
        // someOfA has three flags; every other row must be B's.
        for (const auto& row : l.list.rows)
            EXPECT_EQ (row.slot, c.a != nullptr && &row < &l.list.rows[3] ? 0 : 1) << c.what;
    }
}

TEST (ClickList, AHundredThousandFlagsMakeOnlyTheVisibleRows)
{
    // Alternating Clip and TruePeak flags 480 samples (10 ms at 48 kHz) apart.
    Flags many (100000);
    for (size_t i = 0; i < many.size(); ++i)
        many[i] = flag (i % 2 == 0 ? ClickKind::Clip : ClickKind::TruePeak, (int64_t) i * 480, 0.2f, 4);
    List l;
    l.list.setData (flagsOf (many), flagsOf ({}), 48000.0, 48000.0, false);
    ASSERT_EQ (l.list.getNumRows(), 100000);
    // The test expects that selecting the last row brings it into view, since the render below
    // must show ink near the bottom.
    l.list.setSelected (99999);
    EXPECT_EQ (l.list.listBox.getSelectedRow(), 99999);
    const auto shot = vt::render (l.list, 1);
    auto* rowsHolder = l.list.listBox.getViewport()->getViewedComponent();
    // The list box makes components only for rows on screen: 266 px of 30 px rows is about nine.
    EXPECT_LT (rowsHolder->getNumChildComponents(), 20) << "about the nine rows on screen";
    EXPECT_GT (vt::inkCount (shot, { 30.0f, 300.0f, 300.0f, 20.0f }), 0) << "the last rows are on screen";
}

// Programmatic calls (setData, setSelected) never fire onSelect; only mouse and keyboard input
// does.
TEST (ClickList, SetDataAndSetSelectedNeverReportButUsersDo)
{
    List l;
    l.list.setData (someOfA(), someOfB(), 48000.0, 48000.0, false);
    l.list.setSelected (5);
    EXPECT_EQ (l.list.listBox.getSelectedRow(), 5);
    l.list.setSelected (-1);
    EXPECT_EQ (l.list.listBox.getSelectedRow(), -1);
    l.list.setSelected (2);
    // Rows run from 0 to 7, so 8 is past the end and clears the selection made by setSelected (2).
    l.list.setSelected (8);
    EXPECT_EQ (l.list.listBox.getSelectedRow(), -1) << "past the end nothing is selected";
    l.list.setSelected (1);
    l.list.setData (someOfA(), someOfB(), 48000.0, 48000.0, false);
    EXPECT_EQ (l.list.listBox.getSelectedRow(), -1) << "new data clears the selection";
    EXPECT_TRUE (l.reported.empty());
    // The updating flag must be back to false once setData returns, or user clicks would go
    // unreported.
    EXPECT_FALSE (l.list.updating);

    // One click may report on both mouse down and mouse up, so one or two reports are allowed, all
    // for row 6.
    vt::clickRow (l.list.listBox, 6);
    ASSERT_FALSE (l.reported.empty());
    EXPECT_LE (l.reported.size(), 2u);
    for (const int row : l.reported)
        EXPECT_EQ (row, 6);

    l.reported.clear();
    // The down key moves the selection from 6 to 7 and reports exactly once.
    l.list.listBox.keyPressed (juce::KeyPress (juce::KeyPress::downKey));
    EXPECT_EQ (l.reported, std::vector<int> { 7 });
}

// channelText shows the channel names when they fit in the given room, and otherwise the count of
// channels as "N ch".
TEST (ClickList, ChannelTextFallsBackToACount)
{
    const auto surround = ChannelLayout::forHostCount (6);   // L C R Ls Rs LFE
    const auto wide = ChannelLayout::generic (34);
    const auto twoOfSix = onChannels (flag (ClickKind::Clip, 0), 0, 0b101);
    // Exactly the width of "L R" in the bold 9.5 mono font, so this room fits and one pixel less
    // does not.
    const auto namesWidth = kvr::textWidth (Theme::mono (9.5f, true), "L R");
    struct Case
    {
        const char* what;
        Click f;
        const ChannelLayout& layout;
        float room;
        const char* text;
    };
    // 0x3F covers all six channels, giving "ALL"; a mask of 0 counts the lone channel as "1 ch";
    // 0x80000001 | 0b110 has four bits set, giving "4 ch".
    const Case cases[] = {
        { "names that fit", twoOfSix, surround, namesWidth, "L R" },
        { "names that do not fit", twoOfSix, surround, namesWidth - 1.0f, "2 ch" },
        { "ALL fits", onChannels (twoOfSix, 0, 0x3F), surround, 40.0f, "ALL" },
        { "channel 33 without a bit", onChannels (twoOfSix, 33, 0), wide, 1.0f, "1 ch" },
        { "four of 34", onChannels (twoOfSix, 0, 0x80000001u | 0b110), wide, 10.0f, "4 ch" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (ClickList::channelText (c.f, c.layout, c.room), juce::String (c.text)) << c.what;
}

// The columns of a row, in the list's coordinates.
struct Columns
{
    // The slot column is 26 px wide starting 2 px into the row, the time column is 76 px after it,
    // and the rest runs to 2 px before the row's right edge; all are 28 px tall from 1 px down.
    explicit Columns (juce::Rectangle<float> row)
        : slot (row.getX() + 2.0f, row.getY() + 1.0f, 26.0f, 28.0f),
          time (slot.getRight(), slot.getY(), 76.0f, 28.0f),
          rest (time.getRight(), slot.getY(), row.getRight() - 2.0f - time.getRight(), 28.0f)
    {
    }

    juce::Rectangle<float> slot, time, rest;
};

TEST (ClickList, ColumnsColoursAndSelection)
{
    List l;
    // B gets six named channels and A a mono layout, so only B's rows draw channel text.
    l.list.layoutB = ChannelLayout::forHostCount (6);
    l.list.layoutA = ChannelLayout::forHostCount (1);
    l.list.setData (someOfA(), someOfB(), 48000.0, 48000.0, false);
    l.list.setSelected (3);
    // Rendered at scale 2 over the well colour, the same background that the expected colours
    // below are blended onto.
    const auto shot = vt::render (l.list, 2, Theme::well);

    const auto well = Theme::well;
    for (int row = 0; row < l.list.getNumRows(); ++row)
    {
        const Columns c (l.rowArea (row));
        const auto& r = l.list.rows[(size_t) row];
        // The selected row's background is the accent at alpha 0.1 over the well; Click rows blend
        // their kind colour onto this background.
        const auto back = row == 3 ? vt::blend (well, { Theme::accent.withAlpha (0.1f) }) : well;
        // The slot column must carry the lane colour of the row's capture: laneA for slot 0, laneB
        // for slot 1.
        EXPECT_TRUE (vt::inkReaches (shot, c.slot, r.slot == 0 ? Palette::laneA : Palette::laneB, 2)) << row;

        // The time fills its 76 px from the left; the kind starts where it ends.
        const auto time = vt::inkBounds (shot, c.time);
        EXPECT_NEAR (time.getX(), c.time.getX(), 2.0f) << row;
        EXPECT_LE (time.getRight(), c.time.getRight()) << row;
        // The kind box is the name's width in bold 9.5 mono with 0.08 kerning, plus 10, and at
        // least 72 px.
        const auto kindWidth = (float) juce::jmax (72, juce::roundToInt (kvr::textWidth (Theme::mono (9.5f, true).withExtraKerningFactor (0.08f), ClickList::kindName (r.click))) + 10);
        const auto kindBox = c.rest.withWidth (kindWidth);
        const auto kind = vt::inkBounds (shot, kindBox);
        EXPECT_NEAR (kind.getX(), kindBox.getX(), 2.0f) << row;
        // Click rows (CLICK and SPLICE?) use the glitch colour at alpha 0.6; Clip, Over and
        // ZeroDbfs use the clip colour; TruePeak has its own colour; the two cuts use the full
        // glitch colour.
        const auto kindColour = r.click.kind == ClickKind::Click ? vt::blend (back, { Palette::flagGlitch.withAlpha (0.6f) })
                                : r.click.kind == ClickKind::Clip || r.click.kind == ClickKind::Over || r.click.kind == ClickKind::ZeroDbfs ? Palette::flagClip
                                : r.click.kind == ClickKind::TruePeak ? Palette::flagTruePeak
                                                                 : Palette::flagGlitch;
        EXPECT_TRUE (vt::inkReaches (shot, kindBox, kindColour, 2)) << ClickList::kindName (r.click);

        // The value ends 6 px before the row's text area ends; the channels,
        // of B only (A is mono), sit between the kind and the value.
        const auto afterKind = c.rest.withTrimmedLeft (kindWidth);
        EXPECT_NEAR (vt::inkBounds (shot, afterKind).getRight(), afterKind.getRight() - 6.0f, 2.0f) << row;
        const auto value = ClickList::valueText (r.click);
        // The value takes its width in 10 pt mono plus 12, and the channel text must fall in
        // whatever lies between the kind box and the value.
        const auto valueWidth = kvr::textWidth (Theme::mono (10.0f, false), value) + 12.0f;
        const auto channels = afterKind.withWidth (afterKind.getWidth() - valueWidth);
        EXPECT_EQ (vt::inkReaches (shot, channels, Theme::muted, 2), r.slot == 1) << row;
    }

    const auto selected = l.rowArea (3);
    // The selected row has a stripe at x + 3.2 in full accent over the tint; away from the stripe
    // only the tint shows, and the unselected row 4 is plain well.
    EXPECT_TRUE (vt::pixelIs (shot, selected.getX() + 3.2f, selected.getCentreY(), vt::blend (well, { Theme::accent.withAlpha (0.1f), Theme::accent }), 2));
    EXPECT_TRUE (vt::pixelIs (shot, selected.getRight() - 4.0f, selected.getY() + 4.0f, vt::blend (well, { Theme::accent.withAlpha (0.1f) })));
    const auto other = l.rowArea (4);
    EXPECT_TRUE (vt::pixelIs (shot, other.getX() + 3.2f, other.getCentreY(), well));

    // Counts and mask are set before the snapshot, so the toggle labels carry numbers and CLIP is
    // shown off.
    l.list.setGroups ({ 3, 0, 1 }, 0b101);
    vt::writeSnapshot (vt::render (l.list, 2), "flag-list", "rows-one-selected");
}

TEST (ClickList, ScanningTextAndNothingFlagged)
{
    // Middle band of the panel where the one-line empty-list message appears.
    const juce::Rectangle<float> message { 16.0f, 74.0f, 388.0f, 40.0f };
    struct Case
    {
        const char* what;
        std::shared_ptr<const Flags> a, b;
        bool scanning;
        bool shown;
        const char* snapshot;   // null: none
    };
    // The message needs A's flag list: B's alone never brings it.
    const Case cases[] = {
        { "nothing captured", nullptr, nullptr, false, false, "empty" },
        { "A scanned clean", flagsOf ({}), nullptr, false, true, "nothing-flagged" },
        { "A and B scanned clean", flagsOf ({}), flagsOf ({}), false, true, nullptr },
        { "B only, scanned clean", nullptr, flagsOf ({}), false, false, "b-only-clean" },
        { "A clean, B still scanning", flagsOf ({}), nullptr, true, false, nullptr },
        { "flags listed", someOfA(), nullptr, false, false, nullptr },
    };
    for (const auto& c : cases)
    {
        List l;
        // Each case starts from a fresh List, so no message or scanning state carries over between
        // cases.
        l.list.setData (c.a, c.b, 48000.0, 48000.0, c.scanning);
        if (c.snapshot != nullptr)
            vt::writeSnapshot (vt::render (l.list, 2), "flag-list", c.snapshot);

        l.list.listBox.setVisible (false);   // the list's own painting only: rows would cover the message
        const auto shot = vt::render (l.list, 2, Theme::well);
        // When shown, the message is centred on x 210, half the 420 px width, and is shorter than
        // 16 px, so it is not wrapped.
        EXPECT_EQ (vt::inkCount (shot, message) > 0, c.shown) << c.what;
        if (c.shown)
        {
            const auto ink = vt::inkBounds (shot, message);
            EXPECT_NEAR (ink.getCentreX(), 210.0f, 4.0f) << c.what;
            EXPECT_LT (ink.getHeight(), 16.0f) << c.what << ": one line";
        }
    }

    // SCANNING ends 150 px left of the header's right margin (14 px in);
    // the last dot's ink stops short of its box by its side bearing and the
    // header's letter spacing.
    List l;
    l.list.setData (flagsOf ({}), nullptr, 48000.0, 48000.0, true);
    // dots is set directly so the render shows three dots after SCANNING.
    l.list.dots = 3;
    const auto shot = vt::render (l.list, 2, Theme::well);
    const juce::Rectangle<float> header { 80.0f, 4.0f, 330.0f, 22.0f };
    const auto scanning = vt::inkBounds (shot, header);
    // 420 - 14 - 150 = 256: the word and dots end at most there and at least 6 px short of it.
    EXPECT_LE (scanning.getRight(), 420.0f - 164.0f);
    EXPECT_GE (scanning.getRight(), 420.0f - 164.0f - 6.0f);
    // SCANNING is drawn in the faint colour, and no empty-list message is drawn while a scan runs.
    EXPECT_TRUE (vt::inkReaches (shot, header, Theme::faint));
    EXPECT_EQ (vt::inkCount (shot, message), 0);
    vt::writeSnapshot (vt::render (l.list, 2), "flag-list", "scanning");

    // The word stays put as the dots step.
    l.list.dots = 0;
    EXPECT_NEAR (vt::inkBounds (vt::render (l.list, 2, Theme::well), header).getX(), scanning.getX(), 0.5f);
}

TEST (ClickList, ManyChannelsAndOutOfRangeRows)
{
    List l;
    // A has 34 generic channels; channels 32 and 33 get a mask of 0, so only their channel field
    // names them. B has 16.
    l.list.layoutA = ChannelLayout::generic (34);
    l.list.layoutB = ChannelLayout::forHostCount (16);
    const auto at = [] (int channel, uint32_t mask) { return onChannels (flag (ClickKind::Over, 4800 * channel, 0.8f), channel, mask); };
    l.list.setData (flagsOf ({ at (0, 1), at (31, 1u << 31), at (32, 0), at (33, 0) }),
                    flagsOf ({ at (0, 0xFFFF), at (3, 0b1010101010) }), 48000.0, 48000.0, false);
    ASSERT_EQ (l.list.getNumRows(), 6);
    vt::writeSnapshot (vt::render (l.list, 2), "flag-list", "34-and-16-channels");

    // Calls paintListBoxItem directly into a 412 x 30 image, as if selected, bypassing the list
    // box.
    const auto paintRow = [&l] (int row) {
        return vt::draw (412, 30, [&] (juce::Graphics& g) { l.list.paintListBoxItem (row, g, 412, 30, true); });
    };
    EXPECT_GT (vt::inkCount (paintRow (5), { 0.0f, 0.0f, 412.0f, 30.0f }), 0);
    // Rows before the start or past the end draw nothing and must not index the rows out of range.
    for (const int row : { -1, 6, 1000 })
        EXPECT_EQ (vt::inkCount (paintRow (row), { 0.0f, 0.0f, 412.0f, 30.0f }), 0) << row;
}
} // namespace
