// The player with a device that plays on its own thread: the null device's
// clock, ALSA, and the message thread changing things while they play.

#include "tests/player/PlayerFixture.h"
#include "ui/link/ProToolsLink.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

namespace
{
using kvr::Player;
using kvr::test::decode;
using kvr::test::makeCapture;
using kvr::test::makeComparison;
using kvr::test::NullPlayer;
using kvr::test::pumpUntil;
using kvr::test::rampAt;
using kvr::test::rampCapture;

juce::String logText()
{
    return kvr::ProToolsLink::logFile().loadFileAsString();
}

/** Waits (without sleeping) until the device has played `blocks` more
    blocks; false when it stopped playing. */
bool awaitBlocks (const kvr::NullAudioDevice& device, juce::uint64 blocks)
{
    const auto target = device.blocksPlayed() + blocks;
    const auto deadline = juce::Time::getMillisecondCounter() + 10000;
    while (device.blocksPlayed() < target)
    {
        if (juce::Time::getMillisecondCounter() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

/** Spins for a random while shorter than a block, so that what follows lands
    anywhere inside one. */
void spinAtRandom (std::mt19937& random)
{
    volatile double sink = 0.0;
    const auto spins = std::uniform_int_distribution<int> (0, 20000) (random);
    for (int i = 0; i < spins; ++i)
        sink = sink + 1.0;
}

TEST (PlayerMaterialThreads, NewBStopsAtZeroWithTheLoopCleared)
{
    NullPlayer p (NullPlayer::stepped);
    auto& player = p.player();
    const auto first = rampCapture (48000);
    player.setComparison (makeComparison (first, first, nullptr), 1.0f);
    player.setLoop (1000, 40000);
    player.seek (5000);
    player.play();
    p.step (2);

    // JUCE's stop waits for the audio thread to take one more block: let the
    // clock run while the new B comes.
    p.device().setStepped (false);
    const auto second = rampCapture (24000);
    player.setComparison (makeComparison (second, second, nullptr), 1.0f);
    p.device().setStepped (true);

    EXPECT_FALSE (player.isPlaying());
    EXPECT_EQ (player.position(), 0);
    EXPECT_FALSE (player.source.loop().active());
    EXPECT_EQ (player.source.timelineStart.load(), 0);
    EXPECT_EQ (player.source.timelineEnd.load(), 24000);
}

TEST (PlayerSwapThreads, ReplacedMaterialIsNeverFreedOnTheAudioThread)
{
    // Declared before the player, which frees the last comparison.
    std::mutex lock;
    std::thread::id audioThread;
    std::vector<std::thread::id> freedOn;

    NullPlayer p (NullPlayer::clocked, 48000.0, 64);
    auto& player = p.player();
    p.device().setTap ([&] (const juce::AudioBuffer<float>&) {
        const std::lock_guard<std::mutex> hold (lock);
        audioThread = std::this_thread::get_id();
    });

    // 7.1, DIFF: the audio thread spends as long as it can on each block.
    const juce::StringArray names { "L", "R", "C", "LFE", "Lsr", "Rsr", "Lss", "Rss" };
    const auto b = makeCapture (48000, names, 48000.0, [] (std::int64_t t, int c) { return rampAt (t + c); });
    const auto aOnB = std::make_shared<juce::AudioBuffer<float>> (b->audio);
    const auto deleter = [&] (const kvr::Comparison*) {
        const std::lock_guard<std::mutex> hold (lock);
        freedOn.push_back (std::this_thread::get_id());
    };

    player.source.listen = Player::Diff;
    player.setComparison (makeComparison (b, b, aOnB, deleter), 1.0f);
    player.setLoop (0, 48000);
    player.play();
    ASSERT_TRUE (player.isPlaying());

    // A flag played alone, then the comparison again, back to back: two swaps
    // within one block at times.
    constexpr int swaps = 300;
    for (int i = 0; i < swaps; ++i)
    {
        player.setSolo (b);
        player.setComparison (makeComparison (b, b, aOnB, deleter), 1.0f);
        juce::MessageManager::getInstance()->runDispatchLoopUntil (2);
    }
    EXPECT_TRUE (pumpUntil ([&] {
        const std::lock_guard<std::mutex> hold (lock);
        return freedOn.size() == swaps;   // all but the one playing
    }));
    EXPECT_TRUE (pumpUntil ([&] { return player.source.retiredCount() == 0; }));

    const std::lock_guard<std::mutex> hold (lock);
    ASSERT_NE (audioThread, std::thread::id());
    for (const auto id : freedOn)
        ASSERT_EQ (id, std::this_thread::get_id());
}

TEST (PlayerSeekThreads, SeeksAtRandomMomentsAllTake)
{
    NullPlayer p (NullPlayer::clocked);
    auto& player = p.player();
    constexpr int length = 20 * 48000;
    player.setSolo (rampCapture (length));
    player.play();
    ASSERT_TRUE (player.isPlaying());

    // Each block takes 512 frames and reads 3 ahead.
    constexpr std::int64_t perBlock = 512 + 3;
    std::mt19937 random (20240611);
    for (int i = 0; i < 100; ++i)
    {
        ASSERT_TRUE (awaitBlocks (p.device(), std::uniform_int_distribution<int> (0, 2) (random)));
        spinAtRandom (random);
        const auto target = std::uniform_int_distribution<std::int64_t> (0, length - 96000) (random);
        const auto before = p.device().blocksPlayed();
        player.seek (target);
        const auto landed = player.position();
        const auto blocks = (std::int64_t) (p.device().blocksPlayed() - before);
        ASSERT_GE (landed, target) << "seek " << i;
        ASSERT_LE (landed, target + (blocks + 2) * perBlock) << "seek " << i;
    }
}

TEST (PlayerLoopThreads, AlternatingLoopsNeverPlayOutsideBoth)
{
    NullPlayer p (NullPlayer::clocked, 48000.0, 64);
    auto& player = p.player();
    player.setSolo (rampCapture (4 * 48000));
    const std::int64_t loops[2][2] = { { 10000, 20000 }, { 50000, 60000 } };
    player.setLoop (loops[0][0], loops[0][1]);
    player.seek (loops[0][0]);
    player.play();

    std::mt19937 random (7);
    for (int i = 0; i < 200; ++i)
    {
        const auto& loop = loops[(i + 1) % 2];
        player.setLoop (loop[0], loop[1]);
        ASSERT_TRUE (awaitBlocks (p.device(), std::uniform_int_distribution<int> (0, 3) (random)));
        spinAtRandom (random);
    }
    player.stop();

    const auto l = p.played().left(), r = p.played().right();
    size_t heard = 0;
    for (size_t i = 0; i < l.size(); ++i)
        if (const auto frame = decode (l[i], r[i]))
        {
            const auto t = frame->t;
            const bool inside = (t >= loops[0][0] && t < loops[0][1]) || (t >= loops[1][0] && t < loops[1][1]);
            ASSERT_TRUE (inside) << "frame " << i << " plays position " << t;
            ++heard;
        }
    EXPECT_GT (heard, 0u);
}

TEST (PlayerDeviceThreads, RememberedNullDeviceOpensAtItsOwnRateAndBlockAndChangesAreSaved)
{
    kvr::test::TempHome home;
    kvr::test::ScopedDeviceEnv unforced ("KVR_AUDIO_DEVICE", nullptr);
    // JUCE leaves out a block size that is the device's default.
    struct Stored
    {
        double rate;
        int block;
        bool operator== (const Stored& o) const { return rate == o.rate && block == o.block; }
    };
    const auto stored = [] {
        juce::PropertiesFile file (Player::settingsFile(), {});
        const auto state = file.getXmlValue ("audioDeviceState");
        if (state == nullptr)
            return Stored { 0.0, 0 };
        return Stored { state->getDoubleAttribute ("audioDeviceRate"), state->getIntAttribute ("audioDeviceBufferSize", 512) };
    };
    {
        juce::PropertiesFile file (Player::settingsFile(), {});
        juce::XmlElement state ("DEVICESETUP");
        state.setAttribute ("deviceType", "Null");
        state.setAttribute ("audioOutputDeviceName", "Null output");
        state.setAttribute ("audioInputDeviceName", "");
        state.setAttribute ("audioDeviceRate", 96000.0);
        state.setAttribute ("audioDeviceBufferSize", 4096);
        file.setValue ("audioDeviceState", &state);
        ASSERT_TRUE (file.save());
    }
    ASSERT_TRUE (stored() == (Stored { 96000.0, 4096 }));

    Player player;
    auto* device = player.deviceManager.getCurrentAudioDevice();
    ASSERT_NE (device, nullptr);
    EXPECT_EQ (device->getName(), "Null output");
    EXPECT_EQ (device->getCurrentSampleRate(), 48000.0);
    EXPECT_EQ (device->getCurrentBufferSizeSamples(), 512);
    EXPECT_TRUE (player.deviceError.isEmpty()) << player.deviceError;

    auto setup = player.deviceManager.getAudioDeviceSetup();
    setup.bufferSize = 1024;
    ASSERT_TRUE (player.deviceManager.setAudioDeviceSetup (setup, true).isEmpty());
    EXPECT_TRUE (pumpUntil ([&] { return stored() == Stored { 48000.0, 1024 }; }))
        << Player::settingsFile().loadFileAsString();
}

TEST (PlayerDeviceThreads, NullDeviceStandsInWhenNothingElseOpens)
{
    kvr::test::TempHome home;
    kvr::test::ScopedDeviceEnv unforced ("KVR_AUDIO_DEVICE", nullptr);
    Player player;
    auto* device = player.deviceManager.getCurrentAudioDevice();
    ASSERT_NE (device, nullptr);
    if (device->getTypeName() != "Null")
        GTEST_SKIP() << "this machine has an audio device: " << device->getName();

    EXPECT_EQ (player.deviceError, "No audio output device: playback is silent.");
    EXPECT_TRUE (logText().contains ("  player device: Null output 48000")) << logText();
    EXPECT_TRUE (logText().contains (" Hz, outputs 2, running\r\n")) << logText();

    // It keeps time: the playhead moves.
    player.setSolo (rampCapture (48000));
    player.play();
    EXPECT_TRUE (player.isPlaying());
    EXPECT_TRUE (pumpUntil ([&] { return player.position() > 0; }));
}

TEST (PlayerDeviceThreads, AFifoWhereTheDeviceFileBelongsIsSetAsideUnopened)
{
    kvr::test::TempHome home;
    kvr::test::ScopedDeviceEnv unforced ("KVR_AUDIO_DEVICE", nullptr);
    const auto file = Player::settingsFile();
    ASSERT_TRUE (file.getParentDirectory().createDirectory());
    ASSERT_EQ (::mkfifo (file.getFullPathName().toRawUTF8(), 0644), 0);
    const auto bad = file.getSiblingFile ("KELVARO.settings.bad");

    // Opening the FIFO would wait for a writer for ever: should the player
    // wait, the watchdog opens it for writing after a while, as often as it
    // is waited on, which lets it go on, and the test fails.
    std::atomic<bool> made { false }, waited { false };
    std::thread watchdog ([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (5);
        while (! made)
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (20));
            if (std::chrono::steady_clock::now() < deadline)
                continue;
            for (const auto& path : { file, bad })
                if (const int fd = ::open (path.getFullPathName().toRawUTF8(), O_WRONLY | O_NONBLOCK); fd >= 0)
                {
                    waited = true;
                    ::close (fd);
                }
        }
    });
    {
        Player player;
        made = true;
        EXPECT_NE (player.deviceManager.getCurrentAudioDevice(), nullptr);
    }
    watchdog.join();

    EXPECT_FALSE (waited) << "the player opened the FIFO";
    EXPECT_TRUE (std::filesystem::is_fifo (bad.getFullPathName().toStdString())) << "what stood there is kept";
    EXPECT_TRUE (logText().contains ("KELVARO.settings is a FIFO, not a regular file; kept as KELVARO.settings.bad"))
        << logText();
}

// Its device thread is JUCE's ALSA thread inside alsa-lib, neither of which
// the thread checker can see into (JUCE's close even writes from two threads
// on purpose when a device seems stuck): the plain and address-checked runs
// take it, not the thread-checked one.
TEST (PlayerAlsa, DefaultDeviceThroughAFilePcmGetsWhatPlayed)
{
    kvr::test::TempHome home;
    kvr::test::ScopedDeviceEnv unforced ("KVR_AUDIO_DEVICE", nullptr);
    const auto raw = home.base().getChildFile ("alsa.raw");
    const auto asoundrc = home.base().getChildFile ("config/alsa/asoundrc");
    ASSERT_TRUE (asoundrc.getParentDirectory().createDirectory());
    ASSERT_TRUE (asoundrc.replaceWithText ("pcm.!default {\n    type file\n    slave.pcm \"null\"\n    file \""
                                           + raw.getFullPathName() + "\"\n    format \"raw\"\n}\n"));

    auto player = std::make_unique<Player>();
    auto* device = player->deviceManager.getCurrentAudioDevice();
    ASSERT_NE (device, nullptr);
    ASSERT_EQ (device->getTypeName(), "ALSA") << player->deviceError;
    EXPECT_TRUE (player->deviceError.isEmpty()) << player->deviceError;
    EXPECT_TRUE (logText().contains ("  player device: " + device->getName())) << logText();

    // The null PCM takes frames as fast as they come: play a short ramp at
    // the device's rate and read the file (float32 stereo frames) as it grows.
    constexpr int length = 4800;
    player->setSolo (rampCapture (length, device->getCurrentSampleRate()));
    player->play();

    std::int64_t next = 0;   // the ramp position the next loud frame must hold
    juce::int64 offset = 0;
    juce::MemoryBlock bytes;
    const auto deadline = juce::Time::getMillisecondCounter() + 20000;
    while (next < length && juce::Time::getMillisecondCounter() < deadline)
    {
        juce::FileInputStream in (raw);
        if (! in.openedOk() || in.getTotalLength() < offset + 8)
        {
            std::this_thread::yield();
            continue;
        }
        in.setPosition (offset);
        const auto frames = (in.getTotalLength() - offset) / 8;
        bytes.setSize ((size_t) frames * 8);
        in.read (bytes.getData(), (int) bytes.getSize());
        offset += frames * 8;
        const auto* f = static_cast<const float*> (bytes.getData());
        for (juce::int64 i = 0; i < frames && next < length; ++i)
        {
            const auto frame = decode (f[2 * i], f[2 * i + 1]);
            if (! frame)
            {
                ASSERT_EQ (next, 0) << "a gap in what played";
                continue;
            }
            ASSERT_EQ (frame->t, next);
            ++next;
        }
    }
    player.reset();
    EXPECT_EQ (next, length);
}
} // namespace
