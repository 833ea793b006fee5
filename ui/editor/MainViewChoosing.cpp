// Choosing a change or a flag: shown in the lists and on the map, looped on
// the plug-in's own output with the rolls around it, described in the status
// line and followed on the host's timeline; and RESTORE, which puts the
// host's selection back where a capture came from.

#include "ui/editor/MainView.h"

#include "session/FormatTime.h"
#include "ui/link/ProToolsLink.h"

#include <algorithm>
#include <cmath>

namespace kvr
{
namespace
{
    // A REMOVED change has no extent in B: at least this much is heard
    // around the point where it would sit.
    constexpr float removedRollSeconds = 2.0f;
    // A flag is a few samples long: at least this much is heard around it.
    constexpr float flagRollSeconds = 0.2f;
    // The host's selection around a flag, whatever the rolls.
    constexpr double flagMarginSeconds = 0.2;

    const char* const soloSuffix = "  (B does not play this part: A on its own)";

    const char* letter (Slot slot)
    {
        return slot == A ? "A" : "B";
    }

    int64_t lengthOf (const CapturedAudio& capture)
    {
        return capture.audio.getNumSamples();
    }

    // The level flags cover a run of samples; the others one point.
    bool coversARun (Click::Kind kind)
    {
        return kind == Click::Kind::Clip || kind == Click::Kind::Over || kind == Click::Kind::TruePeak
            || kind == Click::Kind::ZeroDbfs;
    }

    // Where a flag of A lies on B's timeline: through the matched span that
    // holds its start; none when no matched span does.
    struct Placement
    {
        bool placed = false;
        int64_t start = 0, end = 0;
    };

    Placement placeOnB (const Alignment* alignment, int64_t start, int64_t end)
    {
        const Span* first = alignment != nullptr ? alignment->spanForA ((double) start) : nullptr;
        if (first == nullptr)
            return {};
        Placement p;
        p.placed = true;
        p.start = std::llround ((double) start - first->offset);
        if (const Span* last = alignment->spanForA ((double) end))
            p.end = std::llround ((double) end - last->offset);
        else
            p.end = std::min (p.start + (end - start), first->bEnd);
        p.end = std::max (p.end, p.start);
        return p;
    }
} // namespace

int64_t MainView::rollSamples (float seconds, float minimumSeconds, double sampleRate)
{
    return (int64_t) ((double) std::max (seconds, minimumSeconds) * sampleRate);
}

//==============================================================================
void MainView::selectRegion (int index, bool loop)
{
    if (regions == nullptr || index < 0 || comparison == nullptr || index >= (int) regions->size()
        || comparison->b == nullptr)
    {
        selectedRegion = -1;
        changeList.setSelected (-1);
        setMapRegion (-1);
        return;
    }

    selectedRegion = index;
    changeList.setSelected (index);
    setMapRegion (index);
    // A chosen change and a chosen flag exclude each other.
    selectedFlag = -1;
    clickList.setSelected (-1);
    setMapFlag (-1);

    const ChangeRegion region = (*regions)[(size_t) index];
    const auto& b = *comparison->b;
    const double rate = b.sampleRate;
    const bool removed = region.kind == ChangeRegion::Kind::Removed;
    const float minimum = removed ? removedRollSeconds : 0.0f;
    const int64_t loopStart = std::max<int64_t> (0, region.bStart - rollSamples (prefs.preRoll(), minimum, rate));
    const int64_t loopEnd = std::min (region.bEnd + rollSamples (prefs.postRoll(), minimum, rate), lengthOf (b));

    map.showRange (region.bStart, std::max (region.bStart + 1, region.bEnd));
    followMapView();

    resumeComparisonPlayback();

    if (loop || loopButton.getToggleState())
    {
        loopButton.setToggleState (true, juce::dontSendNotification);
        player.setLoop (loopStart, loopEnd);
        map.selection = { loopStart, loopEnd };
        map.repaint();
    }
    player.seek (loopStart);

    setStatus (juce::String (index + 1) + "  " + ChangeList::kindName (region) + "  "
               + ChangeList::describe (region, rate, true, std::max<int64_t> (0, origins[A].in),
                                       std::max<int64_t> (0, origins[B].in)));

    followInProTools (B, region.bStart, removed ? region.bStart : region.bEnd, "change");
}

void MainView::selectClick (int row)
{
    if (row < 0 || row >= (int) clickList.rows.size())
        return;
    const auto chosen = clickList.rows[(size_t) row];
    const Slot slot = chosen.slot == A ? A : B;
    const auto capture = session.capture (slot);
    if (capture == nullptr)
        return;

    const Click& flag = chosen.click;
    const int64_t flagStart = flag.position;
    const int64_t flagEnd = coversARun (flag.kind) ? std::max (flag.position, flag.end) : flag.position;
    const double rate = capture->sampleRate;

    // Where it lies on the timeline the player plays.
    Placement placement;
    int64_t length = lengthOf (*capture);
    if (comparison != nullptr && comparison->b != nullptr)
    {
        placement = slot == B ? Placement { true, flagStart, flagEnd }
                              : placeOnB (comparison->alignment.get(), flagStart, flagEnd);
        if (placement.placed)
            length = lengthOf (*comparison->b);
    }
    const int64_t start = placement.placed ? placement.start : flagStart;
    const int64_t end = placement.placed ? placement.end : flagEnd;
    const int64_t loopStart = std::max<int64_t> (0, start - rollSamples (prefs.preRoll(), flagRollSeconds, rate));
    const int64_t loopEnd = std::min (end + rollSamples (prefs.postRoll(), flagRollSeconds, rate), length);

    selectedRegion = -1;
    changeList.setSelected (-1);
    setMapRegion (-1);

    int mapFlag = -1;
    if (comparison == nullptr)
    {
        mapFlag = 0;
        for (int i = 0; i < row; ++i)
            if (clickList.rows[(size_t) i].slot == chosen.slot)
                ++mapFlag;
    }
    setMapFlag (mapFlag);
    selectedFlag = row;
    clickList.setSelected (row);

    map.showRange (loopStart, loopEnd);
    followMapView();

    if (! placement.placed)
    {
        if (comparison != nullptr)
            flagSolo = true;
        player.setSolo (capture);
    }
    else
    {
        resumeComparisonPlayback();
    }
    setListen (slot == A ? Player::A : Player::B);

    loopButton.setToggleState (true, juce::dontSendNotification);
    player.setLoop (loopStart, loopEnd);
    player.seek (loopStart);
    // A flag played alone is not on the map's timeline: its loop marks stay.
    if (placement.placed || comparison == nullptr)
    {
        map.selection = { loopStart, loopEnd };
        map.repaint();
    }

    auto status = juce::String (letter (slot)) + "  "
                + formatTime ((double) (std::max<int64_t> (0, origins[slot].in) + flagStart) / rate, true) + "  "
                + ClickList::kindName (flag);
    if (capture->audio.getNumChannels() >= 2)
        status << "  " << ClickList::channelNames (flag, capture->layout);
    status << "  " << ClickList::valueText (flag);
    if (flagSolo)
        status << soloSuffix;
    setStatus (status);

    const auto margin = (int64_t) (rate * flagMarginSeconds);
    followInProTools (slot, std::max<int64_t> (0, flagStart - margin), std::min (lengthOf (*capture), flagEnd + margin),
                      "flag");
}

void MainView::resumeComparisonPlayback()
{
    if (! flagSolo)
        return;
    flagSolo = false;
    if (comparison != nullptr)
    {
        // A new played capture starts the player on B's own range: the
        // placement gives it the whole timeline and A's offset again.
        player.setComparison (comparison, levelGainOf (comparison.get(), session.settings()));
        syncTimelinePlacement();
    }
}

//==============================================================================
void MainView::followInProTools (Slot slot, int64_t in, int64_t out, const juce::String& what)
{
    const bool linked = prefs.proToolsLink();
    const bool following = prefs.followProTools();
    const auto& origin = origins[slot];
    const bool known = origin.in >= 0;
    if (! (proToolsHost && linked && following && known))
    {
        const auto bit = [] (bool b) { return b ? "1" : "0"; };
        ProToolsLink::log ("follow " + what + " skipped: host " + bit (proToolsHost) + " link " + bit (linked)
                           + " follow " + bit (following) + " origin " + bit (known));
        return;
    }

    out = std::max (out, in);
    proToolsSelects.request (in + origin.in, out + origin.in, origin.track,
                             [editor = SafePointer<MainView> (this)] (const juce::String& error)
                             {
                                 if (editor != nullptr && error.isNotEmpty())
                                     editor->setStatus (error);
                             });
}

void MainView::restoreSelection (Slot slot)
{
    const auto& origin = origins[slot];
    if (origin.in < 0)
        return;
    proToolsSelects.request (origin.in, origin.out, origin.track,
                             [editor = SafePointer<MainView> (this), slot] (const juce::String& error)
                             {
                                 if (editor == nullptr)
                                     return;
                                 editor->setStatus (error.isNotEmpty()
                                                        ? error
                                                        : juce::String ("Pro Tools selection restored to ")
                                                              + letter (slot) + "'s capture.");
                             });
}

std::pair<int64_t, bool> MainView::clickMapForTest (float x)
{
    const auto bounds = map.getLocalBounds().toFloat();
    const juce::Point<float> at (bounds.getX() + 60.0f + (bounds.getWidth() - 80.0f) * x,
                                 bounds.getY() + 0.5f * bounds.getHeight());
    const auto now = juce::Time::getCurrentTime();
    auto mouse = juce::Desktop::getInstance().getMainMouseSource();
    const juce::MouseEvent down (mouse, at, juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier), 1.0f,
                                 0.0f, 0.0f, 0.0f, 0.0f, &map, &map, now, at, now, 1, false);
    const juce::MouseEvent up (mouse, at, juce::ModifierKeys(), 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, &map, &map, now, at,
                               now, 1, false);
    map.mouseDown (down);
    map.mouseUp (up);
    const auto loop = player.source.loop();
    return { player.position(), loop.start < loop.end };
}

} // namespace kvr
