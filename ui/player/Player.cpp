#include "ui/player/Player.h"

#include "platform/UserFolders.h"
#include "ui/link/ProToolsLink.h"
#include "ui/player/NullAudioDevice.h"
#include "ui/prefs/FileKind.h"

#include <algorithm>
#include <cmath>

namespace kvr
{
namespace
{
    const char* const deviceStateKey = "audioDeviceState";
    const char* const standInText = "No audio output device: playback is silent.";
    const char* const noDeviceText = "No audio output device.";

    // Far beyond any capture, near enough to zero that sums stay exact.
    constexpr std::int64_t farthest = std::int64_t (1) << 52;

    struct Weights
    {
        float left, right;
    };

    Weights weightsOf (const juce::String& name, int index)
    {
        constexpr float side = 0.707f, half = 0.5f;
        if (name == "L")
            return { 1.0f, 0.0f };
        if (name == "R")
            return { 0.0f, 1.0f };
        if (name == "LFE")
            return { half, half };
        if (name == "C")
            return { side, side };
        if (name == "Cs" || name == "S" || name == "M")
            return { half, half };
        if (name.startsWith ("L"))
            return { side, 0.0f };
        if (name.startsWith ("R"))
            return { 0.0f, side };
        if (name.startsWith ("ch"))
            return index % 2 == 0 ? Weights { side, 0.0f } : Weights { 0.0f, side };
        return { half, half };
    }

    juce::PropertiesFile::Options settingsOptions()
    {
        juce::PropertiesFile::Options options;
        options.applicationName = "KELVARO";
        options.filenameSuffix = "settings";
        options.folderName = "orvanel";
        options.osxLibrarySubFolder = "Application Support";
        options.millisecondsBeforeSaving = -1;   // saved on every device change
        return options;
    }

    juce::String describe (juce::AudioIODevice& device)
    {
        return device.getName() + " " + juce::String (device.getCurrentSampleRate()) + " Hz, outputs "
               + juce::String (device.getActiveOutputChannels().countNumberOfSetBits())
               + (device.isPlaying() ? ", running" : ", NOT running");
    }
} // namespace

//==============================================================================
const CapturedAudio* Player::Material::played() const
{
    if (solo != nullptr)
        return solo.get();
    return comparison != nullptr ? comparison->b.get() : nullptr;
}

void Player::Material::prepareDownmix (int maxBlock)
{
    const auto* p = played();
    if (p == nullptr)
        return;
    const int n = p->audio.getNumChannels();
    if (comparison != nullptr)
        scratch.setSize (n, maxBlock);   // nothing to do when it has that size

    leftGains.assign ((size_t) n, 0.0f);
    rightGains.assign ((size_t) n, 0.0f);
    if (n == 1)
    {
        leftGains[0] = rightGains[0] = 1.0f;
        return;
    }
    for (int c = 0; c < n; ++c)
    {
        const auto w = weightsOf (p->layout.channel (c), c);
        leftGains[(size_t) c] = w.left;
        rightGains[(size_t) c] = w.right;
    }
}

//==============================================================================
juce::File Player::settingsFile()
{
    return platform::homeChild ("Library/Application Support/orvanel/KELVARO.settings");
}

Player::Player()
{
    openDevice();
    sourcePlayer.setSource (&transport);
    deviceManager.addAudioCallback (&sourcePlayer);
    deviceManager.addChangeListener (this);

    if (auto* device = deviceManager.getCurrentAudioDevice())
        ProToolsLink::log ("player device: " + describe (*device));
    else
        ProToolsLink::log ("player device: none (" + deviceError + ")");
}

void Player::openDevice()
{
    if (deviceManager.environmentProblem().isNotEmpty())
        ProToolsLink::log ("player device: " + deviceManager.environmentProblem());

    // The remembered device and channels, at the device's own rate and block.
    std::unique_ptr<juce::XmlElement> state;
    if (! deviceManager.forcedNull())
    {
        if (settingsFileMayBeOpened())
        {
            settings = std::make_unique<juce::PropertiesFile> (settingsFile(), settingsOptions());
            state = settings->getXmlValue (deviceStateKey);
        }
        if (state != nullptr)
        {
            state->removeAttribute ("audioDeviceRate");
            state->removeAttribute ("audioDeviceBufferSize");
        }
    }

    deviceError = deviceManager.initialise (0, 2, state.get(), true, {}, nullptr);
    if (deviceError.isNotEmpty())
        deviceError = deviceManager.initialiseWithDefaultDevices (0, 2);

    auto* device = deviceManager.getCurrentAudioDevice();
    if (device == nullptr && ! deviceManager.forcedNull())
    {
        // JUCE's types opened nothing: the null device stands in, so that
        // the player keeps time and says why it is silent.
        if (deviceError.isNotEmpty())
            ProToolsLink::log ("player device: none (" + deviceError + ")");
        deviceManager.setCurrentAudioDeviceType (NullAudioDevice::typeName, false);
        device = deviceManager.getCurrentAudioDevice();
    }

    const bool restored = state != nullptr && device != nullptr
                          && device->getTypeName() == state->getStringAttribute ("deviceType")
                          && device->getName() == state->getStringAttribute ("audioOutputDeviceName");
    const bool nullStandsIn = device != nullptr && device->getTypeName() == NullAudioDevice::typeName
                              && ! deviceManager.forcedNull() && ! restored;
    if (nullStandsIn)
        deviceError = standInText;
    else if (device == nullptr && deviceError.isEmpty())
        deviceError = noDeviceText;
}

bool Player::settingsFileMayBeOpened()
{
    const auto file = settingsFile();
    const auto why = whyNotRegularFile (file);
    if (why.isEmpty())
        return true;
    // Set aside as the preferences are, so that the device chosen next can be
    // saved. When it cannot be moved, the file is left alone and the device's
    // state is not kept.
    const auto bad = file.getSiblingFile (file.getFileName() + ".bad");
    const bool moved = file.moveFileTo (bad);
    ProToolsLink::log ("player device: " + file.getFullPathName() + " " + why
                       + (moved ? "; kept as " + bad.getFileName() : juce::String ("; it could not be moved aside, and the device chosen is not kept"))
                       + "; the default device opens");
    return moved;
}

Player::~Player()
{
    deviceManager.removeChangeListener (this);
    // JUCE's stop waits for the audio thread to take one more block; with no
    // device calling back, detaching the source stops it as well.
    if (deviceCallsBack())
        transport.stop();
    transport.setSource (nullptr);
    deviceManager.removeAudioCallback (&sourcePlayer);
    sourcePlayer.setSource (nullptr);
    shownCapture.reset();
    settings.reset();
}

bool Player::deviceRunning()
{
    auto* device = deviceManager.getCurrentAudioDevice();
    return device != nullptr && device->isPlaying();
}

bool Player::deviceCallsBack()
{
    if (! deviceRunning())
        return false;
    // A stepped null device plays a block only when a test asks for one.
    const auto* null = dynamic_cast<const NullAudioDevice*> (deviceManager.getCurrentAudioDevice());
    return null == nullptr || ! null->isStepped();
}

//==============================================================================
void Player::setComparison (std::shared_ptr<const Comparison> comparison, float gainA)
{
    std::shared_ptr<Material> m;
    std::shared_ptr<const CapturedAudio> played = comparison != nullptr ? comparison->b : nullptr;
    if (played != nullptr)
    {
        m = std::make_shared<Material>();
        m->comparison = std::move (comparison);
        m->gain = std::isfinite (gainA) ? gainA : 0.0f;
        m->prepareDownmix (Source::chunk);
    }
    setMaterial (std::move (m), std::move (played));
}

void Player::setSolo (std::shared_ptr<const CapturedAudio> capture)
{
    std::shared_ptr<Material> m;
    if (capture != nullptr)
    {
        m = std::make_shared<Material>();
        m->solo = capture;
        m->prepareDownmix (Source::chunk);
    }
    setMaterial (std::move (m), std::move (capture));
}

void Player::setMaterial (std::shared_ptr<const Material> m, std::shared_ptr<const CapturedAudio> played)
{
    const bool sameCapture = played != nullptr && played == shownCapture;
    if (! sameCapture)
    {
        if (deviceCallsBack())
            transport.stop();
        transport.setSource (nullptr);
    }

    source.set (std::move (m));
    shownCapture = std::move (played);
    sampleRate = shownCapture != nullptr ? shownCapture->sampleRate : 48000.0;
    length = shownCapture != nullptr ? shownCapture->audio.getNumSamples() : 0;

    // The same capture: the swap between two blocks is all it takes. Seeking
    // again would jump back by what the rate conversion had read ahead.
    if (sameCapture)
        return;

    source.timelineStart.store (0);
    source.timelineEnd.store (length);
    source.aOffset.store (0.0);
    source.position.store (0);
    source.setLoop (0, 0);
    if (shownCapture != nullptr)
        transport.setSource (&source, 0, nullptr, sampleRate, 2);
}

void Player::setTimeline (std::int64_t start, std::int64_t end, double aOffset)
{
    if (length < 1)
        return;
    start = std::clamp (start, -farthest, farthest);
    end = std::max (start + 1, std::min (end, farthest + 1));
    source.timelineStart.store (start);
    source.timelineEnd.store (end);
    source.aOffset.store (std::isfinite (aOffset) ? std::clamp (aOffset, -(double) farthest, (double) farthest) : 0.0);

    const auto pos = source.position.load();
    if (pos < start || pos > end)
        seek (std::clamp (pos, start, end));
}

void Player::setLoop (std::int64_t start, std::int64_t end)
{
    source.setLoop (start, end);
}

void Player::seek (std::int64_t pos)
{
    if (length < 1)
        return;
    const auto p = std::clamp (pos, source.timelineStart.load(), source.timelineEnd.load());

    auto* device = deviceManager.getCurrentAudioDevice();
    const double deviceRate = device != nullptr ? device->getCurrentSampleRate() : 0.0;
    if (! transport.isPlaying() || ! (deviceRate > 0.0))
    {
        source.position.store (p);
        return;
    }

    // Through the transport, so that its rate conversion restarts at the new
    // place. It takes device samples and truncates on the way back to the
    // material's: choose the device position that lands on p.
    const auto landing = [&] (std::int64_t d) { return (std::int64_t) ((double) d * sampleRate / deviceRate); };
    auto d = (std::int64_t) std::llround ((double) p * deviceRate / sampleRate);
    for (int i = 0; i < 4 && landing (d) < p; ++i)
        ++d;
    for (int i = 0; i < 4 && landing (d) > p; ++i)
        --d;
    transport.setNextReadPosition (d);
    // A material faster than the device has places no device sample lands on.
    if (landing (d) != p)
        source.position.store (p);
}

void Player::play()
{
    if (length < 1 || ! deviceRunning())
        return;
    if (! source.loop().active() && source.position.load() >= source.timelineEnd.load() - 1)
        seek (source.timelineStart.load());
    transport.start();
}

void Player::stop()
{
    if (! transport.isPlaying())
        return;
    if (deviceCallsBack())
    {
        transport.stop();
        return;
    }
    // Nothing takes the block JUCE's stop would wait a second for: detaching
    // the source stops the transport at once. Attaching it again rewinds it,
    // so the position is put back.
    const auto at = source.position.load();
    transport.setSource (nullptr);
    transport.setSource (&source, 0, nullptr, sampleRate, 2);
    source.position.store (at);
}

void Player::toggle()
{
    if (transport.isPlaying())
        stop();
    else
        play();
}

void Player::setGainDb (float dB)
{
    transport.setGain (std::isnan (dB) ? 0.0f : std::pow (10.0f, std::clamp (dB, -36.0f, 10.0f) / 20.0f));
}

std::int64_t Player::position() const
{
    return source.position.load();
}

bool Player::isPlaying() const
{
    return transport.isPlaying();
}

void Player::saveDeviceState()
{
    if (settings == nullptr)
        return;
    if (auto state = deviceManager.createStateXml())
        settings->setValue (deviceStateKey, state.get());
    else
        settings->removeValue (deviceStateKey);
    settings->saveIfNeeded();
}

void Player::changeListenerCallback (juce::ChangeBroadcaster*)
{
    saveDeviceState();
}

} // namespace kvr
