/*
 * Builds what the editor tests need and drives an editor through its session. The free functions
 * make seeded captures, one shared real comparison and copies of it, change regions and click
 * flags, with fixed positions the tests can check. An EditorRig owns a session and, after open(),
 * one MainView on it. Its put methods write results straight into the session's state under the
 * session mutex, with no change message. So the editor sees those results only when the test calls
 * syncFromSession() or deliver(), and stepped rigs must close their audio device before the view
 * goes.
 */
#include "tests/editor/EditorRig.h"

#include "engine/overview/Spectrogram.h"
#include "tests/session/SessionAccess.h"
#include "tests/support/CompareScenarios.h"
#include "tests/support/JuceShutdownRaces.h"
#include "tests/support/TestMaterial.h"
#include "ui/player/NullAudioDevice.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#if defined(__SANITIZE_THREAD__)
// Built only under the thread sanitizer; it hands the sanitizer the shared suppression text for
// JUCE's shutdown races.
extern "C" const char* __tsan_default_suppressions()
{
    return kvr::test::juceShutdownRaces;
}
#endif

namespace kvr::test
{

EnvSetting::EnvSetting (const char* n, const char* value) : name (n)
{
    // The previous value is kept so the destructor puts it back; a variable that was unset is
    // unset again.
    if (const char* old = std::getenv (n))
        saved = old;
    if (value != nullptr)
        ::setenv (n, value, 1);
    else
        ::unsetenv (n);
}

EnvSetting::~EnvSetting()
{
    if (saved)
        ::setenv (name.c_str(), saved->c_str(), 1);
    else
        ::unsetenv (name.c_str());
}

// The length truncates seconds times rate: 4.0 s at 48000 Hz gives 192000 frames per channel.
std::shared_ptr<const CapturedAudio> music (double seconds, int channels, double rate, uint64_t seed)
{
    auto capture = std::make_shared<CapturedAudio>();
    capture->sampleRate = rate;
    capture->audio = makeMusic ((int64_t) (seconds * rate), channels, rate, seed);
    capture->layout = ChannelLayout::forCount (channels);
    return capture;
}

std::shared_ptr<const Comparison> realPair()
{
    static std::shared_ptr<const Comparison> pair;
    static std::once_flag made;
    // call_once builds the pair once, even under concurrent callers, and every later call returns
    // the same shared object.
    std::call_once (made, []
    {
        constexpr double rate = 48000.0;
        const auto a = music (4.0, 2, rate);
        // The bell's span runs from sample 96000 to 144000, which is 2.0 s to 3.0 s at 48000 Hz.
        auto bAudio = withBellBetween (a->audio, rate, 2000.0, 1.0, 6.0, 96000, 144000, 4800);
        auto b = std::make_shared<CapturedAudio>();
        b->sampleRate = rate;
        b->audio = std::move (bAudio);
        b->layout = a->layout;
        pair = alignAndCompare (a, b);
    });
    return pair;
}

std::shared_ptr<const Comparison> pairWith (bool suitsDetail, bool anyMatch, int polarity, int edits)
{
    // The copy shares the original's members, so the alignment is copied separately before it is
    // changed. Otherwise the cached realPair() would change for every later test.
    auto copy = std::make_shared<Comparison> (*realPair());
    copy->suitsDetail = suitsDetail;
    auto alignment = std::make_shared<Alignment> (*copy->alignment);
    alignment->anyMatch = anyMatch;
    alignment->polarity = polarity;
    alignment->removed.clear();
    for (int i = 0; i < edits; ++i)
        alignment->removed.push_back ({ 1000 * (i + 1), 1000 * (i + 1) + 100, 1000 * (i + 1), false });
    copy->alignment = std::move (alignment);
    return copy;
}

std::shared_ptr<const std::vector<ChangeRegion>> regionsOf (int n, int channel, uint32_t channelBits)
{
    auto list = std::make_shared<std::vector<ChangeRegion>>();
    for (int i = 0; i < n; ++i)
    {
        ChangeRegion r;
        r.kind = ChangeRegion::Kind::Level;
        // Region i covers B from 20000 * (i + 1) for 9600 samples, with the same span in A. For
        // example, region 1 spans 40000 to 49600.
        r.bStart = 20000 * (i + 1);
        r.bEnd = r.bStart + 9600;
        r.aStart = r.bStart;
        r.aEnd = r.bEnd;
        r.lowHz = 1000.0f;
        r.highHz = 4000.0f;
        r.levelDb = 3.0f;
        r.channel = channel;
        r.channelBits = channelBits;
        list->push_back (r);
    }
    return list;
}

Click flagOf (Click::Kind kind, int64_t position, int channel, uint32_t mask)
{
    Click c;
    c.kind = kind;
    c.position = position;
    // Each flag is one sample long.
    c.end = position + 1;
    c.channel = channel;
    c.channelMask = mask;
    c.levelDb = -3.0f;
    return c;
}

//==============================================================================
EditorRig::EditorRig (Device d) : device (d)
{
    // The test puts every result in itself: the workers a publish or a
    // settings change starts store nothing.
    SessionTestAccess::quietWorkers (session);
}

EditorRig::~EditorRig()
{
    close();
}

MainView& EditorRig::open()
{
    // Stepping is on only while the MainView is built, so only the device it creates then is
    // stepped; devices made later are not.
    NullAudioDevice::stepNewDevices (device == stepped);
    view = std::make_unique<MainView> (session);
    NullAudioDevice::stepNewDevices (false);
    return *view;
}

void EditorRig::close()
{
    // Lets close() run twice, as it does when a test closes and the destructor closes again.
    if (view == nullptr)
        return;
    // A stepped device never takes the block JUCE's transport waits for when
    // it stops: close it first, as the host closes a window's device.
    if (device == stepped)
    {
        view->player.stop();
        view->player.deviceManager.closeAudioDevice();
    }
    view.reset();
}

void EditorRig::load (Slot slot, std::shared_ptr<const CapturedAudio> capture)
{
    session.loadCapture (slot, std::move (capture));
    // Waiting for the workers keeps them from running on into the test's later puts and checks.
    SessionTestAccess::joinWorkers (session);
}

void EditorRig::putComparison (std::shared_ptr<const Comparison> comparison,
                               std::shared_ptr<const std::vector<ChangeRegion>> regions)
{
    // Written under the session mutex, as a worker publishing would do.
    const std::lock_guard<std::mutex> lock (session.mutex);
    SessionTestAccess::comparisonResult (session) = std::move (comparison);
    SessionTestAccess::regionList (session) = std::move (regions);
}

void EditorRig::putFlags (Slot slot, std::vector<Click> flags)
{
    // The same list becomes both the raw and the shown flags of the slot.
    auto list = std::make_shared<const std::vector<Click>> (std::move (flags));
    const std::lock_guard<std::mutex> lock (session.mutex);
    SessionTestAccess::rawClicks (session)[slot] = list;
    SessionTestAccess::shownClicks (session)[slot] = list;
}

void EditorRig::putSpectrogram (Slot slot)
{
    const auto capture = session.capture (slot);
    // On failure the assertion returns from this void method, so nothing is stored.
    ASSERT_NE (capture, nullptr);
    // Analysed before the lock is taken, so the lock is held only for the store.
    std::shared_ptr<const Spectrogram> spectrogram = analyseSpectrogram (*capture, {}, -1);
    const std::lock_guard<std::mutex> lock (session.mutex);
    SessionTestAccess::spectrograms (session)[slot] = std::move (spectrogram);
}

void EditorRig::putLevels (Slot slot, PeakLevels levels)
{
    const std::lock_guard<std::mutex> lock (session.mutex);
    SessionTestAccess::measuredLevels (session)[slot] = levels;
}

void EditorRig::putSettings (const std::function<void (DiffSettings&)>& edit)
{
    const std::lock_guard<std::mutex> lock (session.mutex);
    edit (SessionTestAccess::diffSettings (session));
}

void EditorRig::deliver()
{
    session.dispatchPendingMessages();
}

} // namespace kvr::test
