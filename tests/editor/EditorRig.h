#pragma once

// An editor on a session of its own, as the tests drive it: prefs and log in a
// temporary home, the player on the null device, captures and results put
// into the session as its workers would publish them.

#include "engine/compare/Comparison.h"
#include "session/Session.h"
#include "tests/support/StorageFixture.h"
#include "ui/editor/MainView.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kvr::test
{

/** Sets an environment variable (unsets it for null) while it lives. */
class EnvSetting
{
public:
    EnvSetting (const char* name, const char* value);
    ~EnvSetting();
    EnvSetting (const EnvSetting&) = delete;
    EnvSetting& operator= (const EnvSetting&) = delete;

private:
    std::string name;
    std::optional<std::string> saved;
};

/** A capture of seeded music: seconds long, channels, rate, with a label. */
std::shared_ptr<const CapturedAudio> music (double seconds, int channels = 2, double rate = 48000.0,
                                            uint64_t seed = 1);

/** A real comparison of 4 s of stereo music against itself with a bell in
    its middle second, made once per process. Copy it to vary a field. */
std::shared_ptr<const Comparison> realPair();

/** A copy of realPair() with suitsDetail and the alignment's anyMatch,
    polarity and edits as given (edits: that many unmatched spans inside B). */
std::shared_ptr<const Comparison> pairWith (bool suitsDetail, bool anyMatch = true, int polarity = 1,
                                            int edits = 0);

/** n regions of the given kind over B; channel -1 and no channel bits unless
    given. */
std::shared_ptr<const std::vector<ChangeRegion>> regionsOf (int n, int channel = -1, uint32_t channelBits = 0);

/** A flag of a kind on a channel (mask 0: its own channel). */
Click flagOf (Click::Kind kind, int64_t position, int channel = 0, uint32_t mask = 0);

class EditorRig
{
public:
    enum Device
    {
        stepped,   // the null device plays only when stepped: no audio thread
        clocked    // the null device plays in real time on its own thread
    };

    explicit EditorRig (Device device = stepped);
    ~EditorRig();

    /** Makes the editor (after the prefs and session state the test set). */
    MainView& open();
    MainView& editor() { return *view; }
    void close();

    /** Publishes a capture into the slot (loadCapture) and waits for the
        workers it starts, which store nothing in a rig's session. */
    void load (Slot slot, std::shared_ptr<const CapturedAudio> capture);
    /** Stores results as the workers would, without a change message. */
    void putComparison (std::shared_ptr<const Comparison> comparison,
                        std::shared_ptr<const std::vector<ChangeRegion>> regions);
    void putFlags (Slot slot, std::vector<Click> flags);
    void putSpectrogram (Slot slot);
    void putLevels (Slot slot, PeakLevels levels);
    void putSettings (const std::function<void (DiffSettings&)>& edit);

    /** Delivers the session's pending change messages (the editor syncs). */
    void deliver();

    TempHome home;
    Session session;

private:
    EnvSetting nullDevice { "KVR_AUDIO_DEVICE", "null" };
    const Device device;
    std::unique_ptr<MainView> view;
};

} // namespace kvr::test
