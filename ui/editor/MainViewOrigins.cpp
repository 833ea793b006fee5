/*
 * Ties each captured slot to the place on the host timeline it came from. rememberOrigin starts
 * this for a capture: it reuses an origin the session kept, or asks the host for its current
 * selection. takeOrigin accepts the reply only when it still concerns the same capture and the
 * lengths match. Accepted origins feed syncRestoreButton and syncTimelinePlacement, which push
 * them into the map, lists and player, and checkOrigins, which warns when B's audio is shifted
 * against A's. linkState, shared by these methods, becomes 1 after an accepted answer, 2 when the
 * host reports itself unavailable, and 0 when the link is switched.
 */
#include "ui/editor/MainView.h"

#include "ui/link/HelperReply.h"

#include <cmath>
#include <cstdlib>
#include <mutex>

namespace kvr
{
namespace
{
    // A selection whose length is the capture's within this many samples is
    // the capture's origin: the host rounds selection edges to its grid.
    constexpr int64_t lengthTolerance = 2;

    // Main offsets smaller than this are no offset at all.
    constexpr double offsetFloor = 0.005;

    // Appended to the host's own error text when it reports itself unavailable.
    const char* const unansweredNote = "  Times read from the clip start; follow and RESTORE are off. Reopen the "
                                       "window to try again, or turn the Pro Tools link off in Settings.";

    const char* slotName (Slot slot)
    {
        return slot == A ? "A" : "B";
    }

    /** The very capture asked about, even when one was freed and another made
        at its address since: weak references compare by their control block. */
    bool isAsked (const std::shared_ptr<const CapturedAudio>& current, const std::weak_ptr<const CapturedAudio>& asked)
    {
        // Neither owner orders before the other only when both share one control block, so a new
        // capture at a freed one's address does not match, and an expired weak reference still
        // compares by identity.
        return current != nullptr && ! current.owner_before (asked) && ! asked.owner_before (current);
    }

    /** A text from the host fit for one log line. */
    juce::String logged (const juce::String& text)
    {
        return link::escapeControls (text);
    }
} // namespace

//==============================================================================
void MainView::forgetOrigin (Slot slot, bool syncButtons)
{
    // Clearing the tracked capture too means a later rememberOrigin for the same capture does not
    // stop at its same-capture return.
    origins[slot] = {};
    originCaptures[slot] = nullptr;
    // Passing false lets setProToolsLink clear both slots and then sync the buttons once.
    if (syncButtons)
        syncRestoreButton();
}

void MainView::rememberOrigin (Slot slot, std::shared_ptr<const CapturedAudio> capture)
{
    // A null capture, a host that is not Pro Tools, or a link turned off each leaves the slot
    // without an origin.
    if (capture == nullptr)
    {
        forgetOrigin (slot);
        return;
    }
    if (! proToolsHost)
    {
        ProToolsLink::log ("origin: not hosted by Pro Tools");
        forgetOrigin (slot);
        return;
    }
    if (! prefs.proToolsLink())
    {
        ProToolsLink::log ("origin: link off (Settings)");
        forgetOrigin (slot);
        return;
    }
    // Same capture as already tracked: its origin or pending question stands, and no second query
    // goes out.
    if (originCaptures[slot] == capture)
        return;

    // Reset before any answer arrives, so RESTORE hides while the question is open.
    origins[slot] = {};
    originCaptures[slot] = capture;
    syncRestoreButton();

    // A window opened again finds what the session kept, unasked.
    if (const auto kept = session.hostOrigin (slot, capture); kept.in >= 0)
    {
        // A kept origin carries no session name, hence the empty third field.
        origins[slot] = { kept.in, kept.out, {}, kept.track };
        syncRestoreButton();
        resized();
        checkOrigins();
        return;
    }

    // Once the host has reported itself unavailable, no more questions go out until the link is
    // switched, which resets linkState.
    if (linkState == 2)
    {
        ProToolsLink::log ("origin: not asked, Pro Tools unavailable in this window");
        return;
    }
    // The reply comes later: the SafePointer drops it if the editor is gone, and the weak
    // reference lets takeOrigin tell whether the slot still holds this capture without keeping it
    // alive.
    ProToolsLink::querySelection ([editor = SafePointer<MainView> (this), slot,
                                   asked = std::weak_ptr<const CapturedAudio> (capture)] (ProToolsLink::Outcome o)
                                  {
                                      if (editor != nullptr)
                                          editor->takeOrigin (slot, asked, o);
                                  });
}

void MainView::takeOrigin (Slot slot, const std::weak_ptr<const CapturedAudio>& asked, const ProToolsLink::Outcome& o)
{
    // A reply for a capture since replaced or forgotten is ignored.
    if (! isAsked (originCaptures[slot], asked))
        return;
    const auto length = (int64_t) originCaptures[slot]->audio.getNumSamples();

    juce::String line;
    line << "origin " << slotName (slot) << ": selection " << o.in << ".." << o.out << " (" << (o.out - o.in)
         << "), capture " << length;
    if (o.error.isNotEmpty())
        line << "  error: " << logged (o.error);
    if (o.unavailable)
        line << "  [unavailable]";
    ProToolsLink::log (line);

    // Accepted when the selection start is valid and its length is within 2 samples of the
    // capture's: a 48000-sample capture matches 1000..49002 (48002) but not 1000..49003 (48003).
    const bool accepted = o.in >= 0 && std::llabs ((o.out - o.in) - length) <= lengthTolerance;
    // A rejected answer clears the origin rather than leaving an older one in place.
    origins[slot] = accepted ? Origin { o.in, o.out, o.session, o.track } : Origin {};
    if (accepted)
        session.setHostOrigin (slot, originCaptures[slot], { o.in, o.out, o.track });
    if (o.session.isNotEmpty())
    {
        // checkKeptCaptures reads sourceSession under the same mutex.
        const std::lock_guard<std::mutex> hold (session.mutex);
        session.sourceSession = o.session;
    }

    syncRestoreButton();
    // RESTORE visibility, and with it the lane widths, may have changed.
    resized();

    if (! accepted)
    {
        if (o.unavailable)
        {
            // Marks the host unavailable so that rememberOrigin stops asking.
            linkState = 2;
            setStatus (o.error + unansweredNote);
        }
        else
        {
            setStatus (juce::String ("Pro Tools did not report the selection for ") + slotName (slot)
                       + " (marks will not move the timeline).");
        }
        return;
    }
    linkState = 1;
    // A newly known origin can change the timeline difference the warning depends on.
    checkOrigins();
}

//==============================================================================
void MainView::checkOrigins()
{
    // The panel gets a timeline difference only when both origins are known.
    const bool both = origins[A].in >= 0 && origins[B].in >= 0;
    const auto difference = both ? std::optional<int64_t> (origins[B].in - origins[A].in) : std::nullopt;
    globalPanel.originOffset = difference;
    globalPanel.repaint();

    // The warning needs a comparison with a B capture, a main offset at or above the floor, and an
    // offset that offsetIsShift counts as a shift.
    if (comparison == nullptr || comparison->b == nullptr)
        return;
    const auto offset = GlobalPanel::mainOffset (*comparison);
    if (! offset || std::abs (*offset) < offsetFloor)
        return;
    const double rate = comparison->b->sampleRate;
    if (! GlobalPanel::offsetIsShift (*offset, difference, rate))
        return;

    // B's copy of a passage sits -d samples after A's on the timeline (or in
    // the clips, without origins): below 0, B's audio comes later.
    const double d = difference ? *offset - (double) *difference : *offset;
    // Under a millisecond the shift is given in whole samples, otherwise in milliseconds to one
    // decimal. At 48000 Hz with offset 120 and origin difference 100, d = 20 is under 48 and reads
    // "20 samples earlier"; d = -96 reads "2.0 ms later".
    juce::String amount;
    if (std::abs (d) < 0.001 * rate)
    {
        const auto samples = std::llabs (std::llround (d));
        amount << (juce::int64) samples << (samples == 1 ? " sample" : " samples");
    }
    else
    {
        amount << juce::String (std::abs (d) / rate * 1000.0, 1) << " ms";
    }
    setStatus ("CAUTION: B's audio sits " + amount + " " + (d < 0 ? "later" : "earlier") + " than A's"
               + (both ? " at the same timeline position" : "")
               + ". The comparison aligns them; RENDER keeps B where it is.");
}

//==============================================================================
void MainView::checkKeptCaptures()
{
    // Without this host and the link turned on, there are no session names to compare.
    if (! proToolsHost || ! prefs.proToolsLink())
        return;

    std::array<std::weak_ptr<const CapturedAudio>, 2> asked;
    juce::String keptSession;
    {
        // The captures and the session name are copied under the mutex; the question then goes out
        // without holding it.
        const std::lock_guard<std::mutex> hold (session.mutex);
        asked = { session.captures[A], session.captures[B] };
        keptSession = session.sourceSession;
    }
    // Nothing to check when both kept captures are gone or no session name was recorded.
    if ((asked[A].expired() && asked[B].expired()) || keptSession.isEmpty())
        return;

    // The weak references travel with the question so that only the captures present when it was
    // asked can be let go.
    ProToolsLink::querySelection ([editor = SafePointer<MainView> (this), asked, keptSession] (ProToolsLink::Outcome o)
                                  {
                                      if (editor != nullptr)
                                          editor->letGoOfKeptCaptures (asked, keptSession, o);
                                  });
}

void MainView::letGoOfKeptCaptures (const std::array<std::weak_ptr<const CapturedAudio>, 2>& asked,
                                    const juce::String& keptSession, const ProToolsLink::Outcome& o)
{
    ProToolsLink::log ("kept captures: from session '" + logged (keptSession) + "', Pro Tools now in '"
                       + logged (o.session) + "'" + (o.unavailable ? "  [unavailable]" : ""));
    // An unavailable host also stops later origin questions.
    if (o.unavailable)
        linkState = 2;
    // An unknown current session, or the same one, leaves the captures in place.
    if (o.session.isEmpty() || o.session == keptSession)
        return;

    // Only the captures asked about go: one taken since the question was
    // asked belongs to the session open now.
    const bool keptA = isAsked (session.capture (A), asked[A]);
    const bool keptB = isAsked (session.capture (B), asked[B]);
    // Both asked captures still present clears the whole session, one clears only its slot, and
    // none means both were replaced, so nothing is said.
    if (keptA && keptB)
        session.clear();
    else if (keptA || keptB)
        session.clearSlot (keptA ? A : B);
    else
        return;
    setStatus ("The captures from the previous window were taken in another session (" + keptSession
               + ") and were let go.");
}

//==============================================================================
void MainView::setProToolsHost (bool on)
{
    proToolsHost = on;
    if (! on)
        return;
    for (auto slot : { A, B })
    {
        // Clearing the tracked capture forces rememberOrigin past its same-capture return, so each
        // slot asks again now that the host is known.
        originCaptures[slot] = nullptr;
        rememberOrigin (slot, session.capture (slot));
    }
    checkKeptCaptures();
}

void MainView::setProToolsLink (bool on)
{
    // Switching either way resets linkState, so an earlier unavailable mark no longer blocks
    // questions.
    prefs.setProToolsLink (on);
    linkState = 0;
    // Both slots are cleared without syncing and then synced once.
    forgetOrigin (A, false);
    forgetOrigin (B, false);
    syncRestoreButton();
    if (on)
    {
        for (auto slot : { A, B })
            rememberOrigin (slot, session.capture (slot));
    }
    else
    {
        setStatus ("Pro Tools link off: times read from the clip start; follow and RESTORE are off.");
    }
}

//==============================================================================
void MainView::syncRestoreButton()
{
    // Placement goes first, so the timeline follows the origins even when the buttons do not
    // change.
    syncTimelinePlacement();
    const bool showA = proToolsHost && origins[A].in >= 0;
    const bool showB = proToolsHost && origins[B].in >= 0;
    // Layout is redone only when a RESTORE button appears or disappears.
    if (restoreA.isVisible() == showA && restoreB.isVisible() == showB)
        return;
    restoreA.setVisible (showA);
    restoreB.setVisible (showB);
    resized();
}

void MainView::syncTimelinePlacement()
{
    // The fixed anchor is B's origin minus A's, set only when both are known: origins 1000 and
    // 1480 give 480.
    const auto fixed = origins[A].in >= 0 && origins[B].in >= 0
                           ? std::optional<int64_t> (origins[B].in - origins[A].in) : std::nullopt;
    if (map.fixedAnchor != fixed)
    {
        map.fixedAnchor = fixed;
        // A new anchor can move the view's limits, so the view is clamped before it is followed.
        map.clampView();
        map.repaint();
        followMapView();
    }
    if (overview.fixedAnchor != fixed)
    {
        overview.fixedAnchor = fixed;
        overview.repaint();
    }

    // Times read against B's origin whenever there is a comparison or a B capture shown, else
    // against A's; an unknown origin counts as 0.
    const Slot timeSlot = comparison != nullptr || shownB != nullptr ? B : A;
    const int64_t timeOrigin = std::max<int64_t> (0, origins[timeSlot].in);
    if (map.timeOrigin != timeOrigin)
    {
        map.timeOrigin = timeOrigin;
        map.repaint();
    }

    const int64_t originA = std::max<int64_t> (0, origins[A].in);
    const int64_t originB = std::max<int64_t> (0, origins[B].in);
    if (changeList.originA != originA || changeList.originB != originB)
    {
        changeList.originA = originA;
        changeList.originB = originB;
        changeList.repaint();
    }
    if (clickList.originA != originA || clickList.originB != originB)
    {
        clickList.originA = originA;
        clickList.originB = originB;
        clickList.repaint();
    }

    // The timeline of what the map shows once this sync is done: the
    // comparison's B, else the capture shown alone. Taken from the editor's
    // own state, which the sync updates before the map takes a lone capture.
    const auto* timeline = comparison != nullptr ? comparison->b.get() : shownA != nullptr ? shownA.get() : shownB.get();
    const int64_t length = timeline != nullptr ? (int64_t) timeline->audio.getNumSamples() : 1;
    const auto extent = timelineExtent (comparison.get(), length, fixed);
    player.setTimeline (extent.start, extent.end, displayAnchor (comparison.get(), fixed));
}

//==============================================================================
int64_t MainView::timelineOffset() const
{
    // Zero unless both origins are known.
    return origins[A].in >= 0 && origins[B].in >= 0 ? origins[B].in - origins[A].in : 0;
}

int64_t MainView::originOf (Slot slot) const
{
    // Unknown (negative) and zero origins both read as 0.
    return origins[slot].in < 1 ? 0 : origins[slot].in;
}

} // namespace kvr
