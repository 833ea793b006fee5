#include "ui/prefs/Prefs.h"

#include "platform/UserFolders.h"
#include "ui/prefs/FileKind.h"
#include "ui/link/ProToolsLink.h"

#include <juce_data_structures/juce_data_structures.h>
#include <juce_events/juce_events.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

namespace kvr
{
namespace
{
    constexpr int saveDelayMs = 3000;
    // A preferences file holds a dozen short values: anything this large is
    // not ours, and parsing it would stall the window that opens it.
    constexpr juce::int64 largestFile = 1024 * 1024;

    const char* const uiWidthKey = "uiWidth";
    const char* const uiHeightKey = "uiHeight";
    const char* const compareModeKey = "compareMode";
    const char* const truePeakCeilingKey = "truePeakCeiling";
    const char* const playbackDbKey = "playbackDb";
    const char* const showTooltipsKey = "showTooltips";
    const char* const proToolsLinkKey = "proToolsLink";
    const char* const followProToolsKey = "followProTools";
    const char* const preRollKey = "preRoll";
    const char* const postRollKey = "postRoll";
    const char* const scratchFolderKey = "scratchFolder";
    const char* const flagGroupsKey = "flagGroups";

    constexpr int defaultWidth = 1120, defaultHeight = 780;

    juce::PropertiesFile::Options fileOptions()
    {
        juce::PropertiesFile::Options options;
        options.applicationName = "KELVARO";
        options.filenameSuffix = "prefs";
        options.folderName = "orvanel";
        options.osxLibrarySubFolder = "Application Support";
        // Saved by the store, which logs a failure and tries again.
        options.millisecondsBeforeSaving = -1;
        return options;
    }

    /** The stored text as a finite number, read the same in every locale;
        nothing when it is not one. */
    std::optional<double> number (const juce::String& stored)
    {
        auto text = stored.trim().toStdString();
        if (! text.empty() && text.front() == '+')
            text.erase (0, 1);
        if (text.empty())
            return std::nullopt;
        double value = 0.0;
        const auto* end = text.data() + text.size();
        const auto [stop, error] = std::from_chars (text.data(), end, value);
        if (error != std::errc() || stop != end || ! std::isfinite (value))
            return std::nullopt;
        return value;
    }

    /** A whole number for an int key: clamped into int's range before the
        conversion, which is undefined outside it; the fraction dropped as
        JUCE's own int reader does. */
    std::optional<int> integer (const juce::String& stored)
    {
        const auto value = number (stored);
        if (! value)
            return std::nullopt;
        constexpr double lowest = std::numeric_limits<int>::min(), highest = std::numeric_limits<int>::max();
        return (int) std::trunc (std::clamp (*value, lowest, highest));
    }
} // namespace

//==============================================================================
class Prefs::Store : private juce::Timer
{
public:
    Store()
        : path (Prefs::file())
    {
        // Opening a FIFO waits for a writer, for ever, and a device may be
        // read for ever: only a regular file is read (a folder stays, below).
        if (const auto why = whyNotRegularFile (path); why.isNotEmpty())
            setAside (why);
        else if (path.existsAsFile() && path.getSize() > largestFile)
            setAside ("is over 1 MiB");

        properties = std::make_unique<juce::PropertiesFile> (path, fileOptions());

        // A folder where the file belongs is not something to move aside: it
        // stops saving, which is logged when a save fails.
        if (! properties->isValidFile() && path.existsAsFile())
        {
            properties.reset();
            setAside ("cannot be read");
            properties = std::make_unique<juce::PropertiesFile> (path, fileOptions());
        }
    }

    ~Store() override
    {
        stopTimer();
        save();
        // A save that failed has been logged; the values cannot be kept, and
        // JUCE's own last attempt would only fail again.
        properties->setNeedsToBeSaved (false);
    }

    juce::String text (const char* key) const { return properties->getValue (key); }

    void set (const char* key, const juce::var& value)
    {
        properties->setValue (key, value);
        if (properties->needsToBeSaved())
            startTimer (saveDelayMs);
    }

    /** Writes the pending changes; a failure is logged once until a save
        succeeds, and the changes stay pending. */
    void save()
    {
        stopTimer();
        if (! properties->needsToBeSaved())
            return;
        if (properties->save())
        {
            failureLogged = false;
            return;
        }
        if (! failureLogged)
            ProToolsLink::log ("prefs: cannot save " + path.getFullPathName()
                               + "; the values stay in force and are saved at the next change or close");
        failureLogged = true;
    }

private:
    void timerCallback() override { save(); }

    void setAside (const juce::String& why)
    {
        const auto bad = path.getSiblingFile (path.getFileName() + ".bad");
        const bool moved = path.moveFileTo (bad);
        ProToolsLink::log ("prefs: " + path.getFullPathName() + " " + why
                           + (moved ? "; kept as " + bad.getFileName() : juce::String ("; it could not be moved aside"))
                           + ", defaults apply");
        if (! moved)
            path.deleteFile();
    }

    const juce::File path;
    std::unique_ptr<juce::PropertiesFile> properties;
    bool failureLogged = false;
};

namespace
{
    std::shared_ptr<Prefs::Store> sharedStore()
    {
        // Message thread only, as every handle.
        static std::weak_ptr<Prefs::Store> open;
        auto store = open.lock();
        if (store == nullptr)
        {
            store = std::make_shared<Prefs::Store>();
            open = store;
        }
        return store;
    }
} // namespace

//==============================================================================
Prefs::Prefs()
    : store (sharedStore())
{
}

Prefs::~Prefs()
{
    store->save();
}

juce::File Prefs::file()
{
    // Passed explicitly: JUCE's own choice on Linux would be ~/orvanel.
    return platform::homeChild ("Library/Application Support/orvanel/KELVARO.prefs");
}

namespace
{
    int uiDimension (const juce::String& stored, int unset, int lowest, int highest)
    {
        const auto value = integer (stored);
        if (! value || *value <= 0)
            return unset;
        return std::clamp (*value, lowest, highest);
    }

    float ranged (const juce::String& stored, float fallback, float lowest, float highest)
    {
        const auto value = number (stored);
        return value ? std::clamp ((float) *value, lowest, highest) : fallback;
    }

    bool flag (const juce::String& stored, bool fallback)
    {
        // JUCE writes a bool as "1" or "0" and reads any non-zero int as true.
        const auto value = integer (stored);
        return value ? *value != 0 : fallback;
    }
} // namespace

int Prefs::uiWidth() const
{
    return uiDimension (store->text (uiWidthKey), defaultWidth, 1000, 2560);
}

int Prefs::uiHeight() const
{
    return uiDimension (store->text (uiHeightKey), defaultHeight, 680, 1600);
}

juce::Point<int> Prefs::viewSize() const
{
    const auto width = integer (store->text (uiWidthKey)), height = integer (store->text (uiHeightKey));
    if (! width || ! height || *width <= 0 || *height <= 0)
        return { defaultWidth, defaultHeight };
    return { uiWidth(), uiHeight() };
}

Prefs::CompareMode Prefs::compareMode() const
{
    const auto value = integer (store->text (compareModeKey)).value_or (0);
    return value <= 0 ? autoMode : value == 1 ? overall : detail;
}

float Prefs::truePeakCeiling() const
{
    return ranged (store->text (truePeakCeilingKey), -1.0f, -6.0f, 0.0f);
}

float Prefs::playbackDb() const
{
    return ranged (store->text (playbackDbKey), 0.0f, -36.0f, 10.0f);
}

bool Prefs::showTooltips() const
{
    return flag (store->text (showTooltipsKey), true);
}

bool Prefs::proToolsLink() const
{
    return flag (store->text (proToolsLinkKey), true);
}

bool Prefs::followProTools() const
{
    return flag (store->text (followProToolsKey), true);
}

float Prefs::preRoll() const
{
    return ranged (store->text (preRollKey), 0.5f, 0.0f, 5.0f);
}

float Prefs::postRoll() const
{
    return ranged (store->text (postRollKey), 0.5f, 0.0f, 5.0f);
}

juce::File Prefs::scratchFolder() const
{
    const auto path = store->text (scratchFolderKey);
    // Only a full path names a folder; juce::File asserts on anything else.
    return juce::File::isAbsolutePath (path) ? juce::File (path) : juce::File();
}

int Prefs::flagGroups() const
{
    return integer (store->text (flagGroupsKey)).value_or (7) & 7;
}

void Prefs::setUiSize (int width, int height)
{
    store->set (uiWidthKey, width);
    store->set (uiHeightKey, height);
}

void Prefs::setCompareMode (int mode) { store->set (compareModeKey, mode); }
void Prefs::setTruePeakCeiling (double dBTP) { store->set (truePeakCeilingKey, dBTP); }
void Prefs::setPlaybackDb (double dB) { store->set (playbackDbKey, dB); }
void Prefs::setShowTooltips (bool on) { store->set (showTooltipsKey, on); }
void Prefs::setProToolsLink (bool on) { store->set (proToolsLinkKey, on); }
void Prefs::setFollowProTools (bool on) { store->set (followProToolsKey, on); }
void Prefs::setPreRoll (double seconds) { store->set (preRollKey, seconds); }
void Prefs::setPostRoll (double seconds) { store->set (postRollKey, seconds); }

void Prefs::setScratchFolder (const juce::File& folder)
{
    store->set (scratchFolderKey, folder == juce::File() ? juce::String() : folder.getFullPathName());
}

void Prefs::setFlagGroups (int bits) { store->set (flagGroupsKey, bits & 7); }

} // namespace kvr
