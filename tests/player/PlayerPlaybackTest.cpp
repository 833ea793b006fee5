// What the player plays, block by block on the stepped null device: the tap
// shows every frame, and ramp material says where each frame came from.

#include "tests/player/PlayerFixture.h"
#include "tests/support/OutOfMemory.h"
#include "ui/link/ProToolsLink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace
{
using kvr::Player;
using kvr::test::decode;
using kvr::test::Heard;
using kvr::test::makeCapture;
using kvr::test::makeComparison;
using kvr::test::NullPlayer;
using kvr::test::pumpUntil;
using kvr::test::rampAt;
using kvr::test::rampCapture;
using kvr::test::sideLevel;

// Matches NullPlayer's default block size, so frame indices such as 2 * block + i below count
// whole blocks played.
constexpr int block = 512;

/** The frames recorded, decoded; nothing where a frame was silent. */
std::vector<std::optional<Heard>> framesHeard (const kvr::test::Recording& recording)
{
    // Each side is copied once; the loop takes its count from the left side and indexes the right
    // side by it.
    const auto l = recording.left(), r = recording.right();
    std::vector<std::optional<Heard>> frames;
    for (size_t i = 0; i < l.size(); ++i)
        frames.push_back (decode (l[i], r[i]));
    return frames;
}

// 20 ms and 8 ms give 960 and 384 samples at 48000 Hz, and 882 and 352 (352.8 cut down) at 44100
// Hz. At 3000 Hz the same spans would be 60 and 24 samples; the expected 64 and 32 show a lower
// bound on each fade.
TEST (PlayerSource, FadesFollowTheMaterialRate)
{
    struct Case
    {
        double rate;
        int crossfade, edgeFade;
    };
    for (const auto c : { Case { 48000.0, 960, 384 }, Case { 44100.0, 882, 352 }, Case { 3000.0, 64, 32 } })
    {
        Player::Source source;
        // Only the rate varies between cases; the block size of 512 is the same for all three.
        source.prepareToPlay (512, c.rate);
        EXPECT_EQ (source.crossfadeSamples(), c.crossfade) << c.rate;
        EXPECT_EQ (source.edgeFadeSamples(), c.edgeFade) << c.rate;
    }
}

TEST (PlayerPlayback, ListenChangeCrossfadesOverTwentyMilliseconds)
{
    struct Case
    {
        double rate;
        int crossfade;
    };
    for (const auto c : { Case { 48000.0, 960 }, Case { 44100.0, 882 } })
    {
        NullPlayer p (NullPlayer::stepped, c.rate);
        const auto b = rampCapture ((int) c.rate, c.rate);
        p.player().setComparison (makeComparison (b, b, nullptr), 1.0f);   // A silent
        p.player().play();
        // Two blocks at full B, so the right side holds sideLevel before the listen change lands.
        p.step (2);
        p.player().source.listen = Player::A;
        p.step (4);

        // B fades from full to nothing, one step of 1/crossfade per frame.
        const auto r = p.played().right();
        // The first frame whose right side is exactly zero is the first one after the fade has
        // ended.
        const auto firstSilent = std::find (r.begin(), r.end(), 0.0f) - r.begin();
        // The reverse iterator's base() points one past the frame it found, so subtracting begin
        // and then 1 gives the forward index of the last frame still at sideLevel.
        const auto lastFull = std::find (r.rbegin(), r.rend(), sideLevel).base() - r.begin() - 1;
        EXPECT_EQ (firstSilent - lastFull, c.crossfade) << c.rate;
        // Frame lastFull + k is expected at gain 1 - k / crossfade: full at k = 0 and nothing at k
        // = crossfade. At 48000 Hz, k = 480 reads back as half of sideLevel.
        for (auto i = lastFull; i < firstSilent; ++i)
            ASSERT_NEAR (r[(size_t) i] / sideLevel, 1.0f - (float) (i - lastFull) / (float) c.crossfade, 1e-6f)
                << c.rate << " frame " << i;

        // Through the fade the timeline runs on without a break.
        const auto frames = framesHeard (p.played());
        // Every frame before firstSilent is loud, so each decodes, and each position must be one
        // past the previous one: the fade changes gain, never position.
        for (auto i = 1; i < firstSilent; ++i)
            ASSERT_EQ (frames[(size_t) i]->t, frames[(size_t) i - 1]->t + 1) << c.rate << " frame " << i;
    }
}

// Gain rises over the loop's first 384 positions and falls over its last 384. In the short case
// the loop is 500 long, so its middle position 10250 is at min (250 / 384, 250 / 384, 1) and never
// reaches full gain.
TEST (PlayerPlayback, LoopFadesItsEdgesAndWrapsToItsStart)
{
    struct Case
    {
        std::int64_t start, end, from;
        float loudest;
    };
    const Case cases[] = {
        { 10000, 20000, 9000, 1.0f },         // a position before the loop jumps to its start
        { 10000, 10500, 9000, 250.0f / 384.0f },    // shorter than two fades: never full
    };
    for (const auto& c : cases)
    {
        NullPlayer p (NullPlayer::stepped);
        p.player().setSolo (rampCapture (48000));
        p.player().setLoop (c.start, c.end);
        p.player().seek (c.from);
        p.player().play();
        // Enough blocks for more than one pass: for 10000..20000 that is 19 + 4 = 23 blocks (11776
        // frames); for 10000..10500 it is 4 blocks (2048 frames), about four passes.
        p.step ((int) (c.end - c.start) / block + 4);

        const auto frames = framesHeard (p.played());
        // Playing starts from the loop's start, where the fade-in gain (t - start) / 384 is 0, so
        // that frame decodes as silence.
        ASSERT_FALSE (frames.front().has_value()) << "the loop's first frame is silent";
        ASSERT_EQ (frames[1]->t, c.start + 1);
        float loudest = 0.0f;
        int wraps = 0;
        for (size_t i = 1; i < frames.size(); ++i)
        {
            // The only frame of zero gain is the loop's start. Its last frame, end - 1, still
            // plays at 1 / 384, so a silent frame must follow it.
            if (! frames[i])
            {
                // Silent only at the loop's start, right after its last frame.
                ASSERT_EQ (frames[i - 1]->t, c.end - 1) << "frame " << i;
                // A wrap on the very last recorded frame has no following frame to check.
                if (i + 1 < frames.size())
                {
                    ASSERT_EQ (frames[i + 1]->t, c.start + 1) << "frame " << i;
                }
                ++wraps;
                continue;
            }
            const auto [t, g] = *frames[i];
            ASSERT_GE (t, c.start);
            ASSERT_LT (t, c.end);
            // Expected gain, as in the worked cases: position 10100 plays at 100 / 384, position
            // 19990 at 10 / 384, and anything at least 384 from both edges plays at 1.
            const float expected = std::min ({ (float) (c.end - t) / 384.0f, (float) (t - c.start) / 384.0f, 1.0f });
            ASSERT_NEAR (g, expected, 1e-6f) << "position " << t;
            loudest = std::max (loudest, g);
        }
        EXPECT_GE (wraps, 1);
        EXPECT_NEAR (loudest, c.loudest, 1e-6f);
    }
}

// The loop is set while playing at 30000 or later, well past the loop's end of 20000.
TEST (PlayerPlayback, LoopEndingBeforeThePositionRestartsAtItsStart)
{
    NullPlayer p (NullPlayer::stepped);
    p.player().setSolo (rampCapture (48000));
    p.player().seek (30000);
    p.player().play();
    p.step (2);
    p.player().setLoop (10000, 20000);
    p.step (2);

    // The next block starts with the three frames the rate conversion read
    // ahead, then the loop's silent first frame, then the loop.
    const auto frames = framesHeard (p.played());
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ (frames[(size_t) (2 * block + i)]->t, 30000 + 2 * block + i);
    EXPECT_FALSE (frames[2 * block + 3].has_value());
    EXPECT_EQ (frames[2 * block + 4]->t, 10001);
    // Frame 2 * block + 3 holds position 10000, so the last frame recorded, 4 * block - 1, holds
    // 10000 + (2 * block - 4).
    EXPECT_EQ (frames.back()->t, 10000 + 2 * block - 4);
}

TEST (PlayerPlayback, PlayAtTheEndRewindsOnlyWithoutALoop)
{
    for (const bool looping : { false, true })
    {
        NullPlayer p (NullPlayer::stepped);
        auto& player = p.player();
        player.setSolo (rampCapture (4800));
        player.seek (4000);
        player.play();
        // Three blocks are 1536 frames, more than the 800 left after position 4000, so the player
        // reaches 4800 and stays there.
        p.step (3);
        // Held at the end: still playing, silent.
        ASSERT_EQ (player.position(), 4800);
        ASSERT_TRUE (player.isPlaying());
        ASSERT_EQ (p.played().right().back(), 0.0f);

        if (looping)
            player.setLoop (1000, 2000);
        player.play();
        // Without a loop, play at the end rewinds to 0. With a loop set, play leaves the position
        // at 4800, and the loop takes over in the next block.
        EXPECT_EQ (player.position(), looping ? 4800 : 0) << looping;
        // Cleared so that the frame indices below count from the start of the next block.
        p.played().clear();
        p.step (1);
        const auto frames = framesHeard (p.played());
        if (looping)
        {
            EXPECT_FALSE (frames[3].has_value());   // after the silent read-ahead: the loop's start
            EXPECT_EQ (frames[4]->t, 1001);
        }
        else
        {
            // A rewound play starts loud at position 0, with no silent frame in front of it.
            EXPECT_EQ (frames[0]->t, 0);
        }
    }
}

TEST (PlayerPlayback, FoldsEveryLayoutToStereo)
{
    // Channel c holds (c + 1) / 64, so each side is a weighted sum of known
    // constants.
    const auto k = [] (int c) { return (float) (c + 1) / 64.0f; };
    // The fold's two weights: 0.707 for channels mixed toward a side and 0.5 for channels spread
    // to both sides.
    const float side = 0.707f, half = 0.5f;
    struct Case
    {
        const char* name;
        juce::StringArray names;
        int channel;
        float left, right;
    };
    // channel -1 folds every channel; any other value plays one channel on both sides. "channel 7
    // of stereo" expects k (1), so an index past the last channel plays the last one. With stereo,
    // for example, the left side reads 1/64 and the right side 2/64.
    const Case cases[] = {
        { "stereo", { "L", "R" }, -1, k (0), k (1) },
        { "5.1", { "L", "R", "C", "LFE", "Ls", "Rs" }, -1, k (0) + side * k (2) + half * k (3) + side * k (4),
          k (1) + side * k (2) + half * k (3) + side * k (5) },
        { "LCRS", { "L", "C", "R", "S" }, -1, k (0) + side * k (1) + half * k (3), k (2) + side * k (1) + half * k (3) },
        { "mono", { "M" }, -1, k (0), k (0) },
        { "generic", { "ch1", "ch2", "ch3" }, -1, side * (k (0) + k (2)), side * k (1) },
        { "other names", { "X", "Y" }, -1, half * (k (0) + k (1)), half * (k (0) + k (1)) },
        { "channel 7 of stereo", { "L", "R" }, 7, k (1), k (1) },
        { "the centre of 5.1 alone", { "L", "R", "C", "LFE", "Ls", "Rs" }, 2, k (2), k (2) },
    };
    for (const auto& c : cases)
    {
        NullPlayer p (NullPlayer::stepped);
        p.player().source.channel = c.channel;
        // The fill ignores position, so each side is a constant, and only the channel weights
        // decide what is heard.
        p.player().setSolo (makeCapture (4800, c.names, 48000.0, [&] (std::int64_t, int ch) { return k (ch); }));
        p.player().play();
        // The last frame of two blocks (frame 1023) lies past the 384-sample edge fade, so it is
        // heard at full gain.
        p.step (2);
        EXPECT_NEAR (p.played().left().back(), c.left, 1e-6f) << c.name;
        EXPECT_NEAR (p.played().right().back(), c.right, 1e-6f) << c.name;
    }
}

TEST (PlayerPlayback, AOfIdenticalCapturesIsBAndTheirDifferenceIsSilent)
{
    for (const auto listen : { Player::A, Player::Diff })
    {
        NullPlayer p (NullPlayer::stepped);
        const auto b = rampCapture (48000);
        // A on B's timeline is B's own audio, so A and B match sample for sample.
        p.player().setComparison (makeComparison (b, b, std::make_shared<juce::AudioBuffer<float>> (b->audio)), 1.0f);
        p.player().play();
        p.player().source.listen = listen;
        // The 960-sample crossfade ends inside the first 1024 frames.
        p.step (2);   // past the crossfade from B
        p.played().clear();
        p.step (4);
        const auto l = p.played().left(), r = p.played().right();
        for (size_t i = 0; i < l.size(); ++i)
        {
            if (listen == Player::Diff)
            {
                ASSERT_EQ (l[i], 0.0f) << "frame " << i;
                ASSERT_EQ (r[i], 0.0f) << "frame " << i;
            }
            else
            {
                // After the clear, frame i plays position i + 2 * block. Exact equality requires
                // unity gain, with nothing added from the other side.
                ASSERT_EQ (l[i], rampAt ((std::int64_t) i + 2 * block)) << "frame " << i;
                ASSERT_EQ (r[i], sideLevel) << "frame " << i;
            }
        }
    }
}

TEST (PlayerPlayback, OutsideBAPlaysAtTheRoundedOffset)
{
    struct Case
    {
        // A's offset on the timeline before rounding; rounded is the whole-sample offset expected
        // to be used.
        double aOffset;
        std::int64_t rounded;
        Player::Listen listen;
    };
    const Case cases[] = {
        { 1500.5, 1501, Player::A },   // halves away from zero
        { 1500.4, 1500, Player::A },
        { -0.5, -1, Player::A },
        { 1500.5, 1501, Player::Diff },   // no B out there: DIFF is A inverted
    };
    // B covers timeline positions 0 to 999; the 5000 frames checked span -2000 to 2999.
    const std::int64_t timelineStart = -2000, bLength = 1000, aLength = 6000;
    for (const auto& c : cases)
    {
        NullPlayer p (NullPlayer::stepped);
        const auto a = rampCapture ((int) aLength);
        const auto b = makeCapture ((int) bLength, { "L", "R" }, 48000.0, [] (std::int64_t, int) { return 0.0f; });
        p.player().source.listen = c.listen;
        p.player().setComparison (makeComparison (a, b, nullptr), 1.0f);   // nothing of A on B's timeline
        p.player().setTimeline (timelineStart, 3000, c.aOffset);
        p.player().seek (timelineStart);
        p.player().play();
        // Ten blocks are 5120 frames, covering the 5000 frames checked.
        p.step (10);

        // DIFF plays A inverted, so both sides are flipped back before decoding.
        const float sign = c.listen == Player::Diff ? -1.0f : 1.0f;
        const auto l = p.played().left(), r = p.played().right();
        for (std::int64_t i = 0; i < 5000; ++i)
        {
            const auto t = timelineStart + i, inA = t + c.rounded;
            // A plays only outside B and only where t + rounded falls inside A. With 1500.5
            // (rounded to 1501), position -2000 maps to -499 and is silent; A first sounds at t =
            // -1501.
            const bool plays = (t < 0 || t >= bLength) && inA >= 0 && inA < aLength;
            const auto frame = decode (sign * l[(size_t) i], sign * r[(size_t) i]);
            ASSERT_EQ (frame.has_value(), plays) << c.aOffset << " at " << t;
            if (plays)
            {
                ASSERT_EQ (frame->t, inA) << c.aOffset << " at " << t;
            }
        }
    }
}

TEST (PlayerPlayback, NewMaterialOfTheSameBPlaysOnSeamlessly)
{
    NullPlayer p (NullPlayer::stepped);
    auto& player = p.player();
    const auto b = rampCapture (48000);
    player.setComparison (makeComparison (b, b, nullptr), 1.0f);
    player.setLoop (1000, 40000);
    player.seek (5000);
    player.play();
    p.step (3);

    const auto position = player.position();
    // The same B again; only the second argument differs from the first call.
    player.setComparison (makeComparison (b, b, nullptr), 0.5f);
    EXPECT_EQ (player.position(), position);
    EXPECT_TRUE (player.isPlaying());
    EXPECT_EQ (player.source.loop().start, 1000);
    EXPECT_EQ (player.source.loop().end, 40000);
    p.step (3);

    const auto frames = framesHeard (p.played());
    // The seek to 5000 takes effect at the first frame, and the position runs on by one at every
    // frame across the change of material.
    ASSERT_EQ (frames.front()->t, 5000);
    for (size_t i = 1; i < frames.size(); ++i)
        ASSERT_EQ (frames[i]->t, frames[i - 1]->t + 1) << "frame " << i;
}

TEST (PlayerPlayback, SeekLandingWhileAChunkRendersWins)
{
    NullPlayer p (NullPlayer::stepped);
    auto& player = p.player();
    player.setSolo (rampCapture (48000));
    player.seek (1000);
    player.play();

    // What a seek stores, landing after the audio thread read the position
    // and before it moved it on.
    bool seeked = false;
    // std::exchange returns the old flag, so only the first chunk after stepping stores the new
    // position.
    player.source.afterChunkForTests = [&] {
        if (! std::exchange (seeked, true))
            player.source.setNextReadPosition (30000);
    };
    p.step (1);
    // The seek stored during the block is kept, rather than overwritten by the audio thread moving
    // the position on.
    EXPECT_EQ (player.position(), 30000);
    p.step (1);
    const auto frames = framesHeard (p.played());
    // The next block begins with the three frames read ahead from the old position, and only then
    // plays from 30000.
    EXPECT_EQ (frames[block + 2]->t, 1000 + block + 2);   // read ahead before the seek
    EXPECT_EQ (frames[block + 3]->t, 30000);
}

TEST (PlayerPlayback, MaterialReplacedTwiceWithinABlockIsFreedOutsideIt)
{
    bool stepping = false;
    std::optional<bool> freedWhileStepping;

    NullPlayer p (NullPlayer::stepped);
    auto& player = p.player();
    const auto b = rampCapture (48000);
    // Only the first comparison has a deleter. It records whether it ran while a block was being
    // stepped.
    player.setComparison (makeComparison (b, b, nullptr, [&] (const kvr::Comparison*) { freedWhileStepping = stepping; }),
                          1.0f);
    player.play();
    p.step (1);

    // A flag played alone, then the comparison again, both while the audio
    // thread holds the first comparison.
    bool swapped = false;
    player.source.afterChunkForTests = [&] {
        if (std::exchange (swapped, true))
            return;
        player.setSolo (b);
        player.setComparison (makeComparison (b, b, nullptr), 1.0f);
    };
    stepping = true;
    p.step (1);
    stepping = false;
    // The first comparison was replaced twice during that block, yet it was not freed while the
    // block ran.
    EXPECT_FALSE (freedWhileStepping.has_value());

    // Pumping the message loop lets the player release what it retired; none is left once
    // retiredCount reaches 0.
    EXPECT_TRUE (pumpUntil ([&] { return player.source.retiredCount() == 0; }));
    ASSERT_TRUE (freedWhileStepping.has_value());
    EXPECT_FALSE (*freedWhileStepping);
}

TEST (PlayerPlayback, VolumeFollowsDecibelsWithinItsRange)
{
    struct Case
    {
        float dB;
        float gain;
    };
    // The expected gains show the range: -50 dB is held at -36 dB, 20 dB at 10 dB, and NaN gives
    // silence. -6 dB gives about 0.501.
    const Case cases[] = {
        { -50.0f, std::pow (10.0f, -36.0f / 20.0f) },
        { -6.0f, std::pow (10.0f, -6.0f / 20.0f) },
        { 20.0f, std::pow (10.0f, 10.0f / 20.0f) },
        { std::nanf (""), 0.0f },
    };
    for (const auto& c : cases)
    {
        NullPlayer p (NullPlayer::stepped);
        p.player().setSolo (rampCapture (48000));
        p.player().play();
        p.player().setGainDb (c.dB);
        p.step (2);   // the first block ramps to the new gain
        // The right side carries only sideLevel times gain, so it reads the gain alone.
        EXPECT_NEAR (p.played().right().back(), sideLevel * c.gain, 1e-7f) << c.dB;
    }
}

TEST (PlayerTimeline, StartAfterEndLeavesOneSampleAndNothingMovesWithoutACapture)
{
    NullPlayer p (NullPlayer::stepped);
    auto& player = p.player();
    auto& source = player.source;

    // With no capture, the timeline end is 0 whatever is asked, and seeking or playing leaves the
    // position at 0 and the player stopped.
    player.setTimeline (100, 50, 0.0);
    player.seek (30);
    player.play();
    EXPECT_EQ (source.timelineEnd.load(), 0);
    EXPECT_EQ (player.position(), 0);
    EXPECT_FALSE (player.isPlaying());

    player.setSolo (rampCapture (1000));
    EXPECT_EQ (source.timelineEnd.load(), 1000);
    // With the start after the end, the timeline is a single sample, 100 to 101. A NaN offset is
    // stored as 0, and the position moves up to the new start.
    player.setTimeline (100, 50, std::nan (""));
    EXPECT_EQ (source.timelineStart.load(), 100);
    EXPECT_EQ (source.timelineEnd.load(), 101);
    EXPECT_EQ (source.aOffset.load(), 0.0);
    EXPECT_EQ (player.position(), 100);
    player.seek (5000);
    // A seek past the end is held at the end, 101.
    EXPECT_EQ (player.position(), 101);
}

TEST (PlayerDevice, NoDeviceAtAllSaysWhyPlaysNothingAndStillSeeks)
{
    kvr::test::TempHome home;
    const auto blocked = home.base().getChildFile ("blocked");
    kvr::test::putFileInTheWay (blocked);
    // A null device asked to write beneath `blocked`, which the expected error shows it cannot do.
    const auto wanted = "null:" + blocked.getChildFile ("out.wav").getFullPathName();
    kvr::test::ScopedDeviceEnv forced ("KVR_AUDIO_DEVICE", wanted.toRawUTF8());

    Player player;
    // The failed device leaves none open. The reason is kept in deviceError and in the log.
    EXPECT_EQ (player.deviceManager.getCurrentAudioDevice(), nullptr);
    EXPECT_TRUE (player.deviceError.startsWith ("Null output: cannot write ")) << player.deviceError;
    EXPECT_TRUE (kvr::ProToolsLink::logFile().loadFileAsString().contains ("  player device: none (Null output: cannot write "));

    player.setSolo (rampCapture (1000));
    player.play();
    EXPECT_FALSE (player.isPlaying());
    player.toggle();
    EXPECT_FALSE (player.isPlaying());
    // Seeking needs no device and still moves the position.
    player.seek (500);
    EXPECT_EQ (player.position(), 500);
}

/** Stops a player that plays while nothing calls it back: at once (JUCE's
    own stop waits a whole second for a block that never comes), where it
    was, its loop kept. */
void expectStopAtOnce (Player& player, const char* what)
{
    // The position and the time are read before stopping, to check that stop keeps the position
    // and returns without waiting.
    ASSERT_TRUE (player.isPlaying()) << what;
    const auto at = player.position();
    const auto started = juce::Time::getMillisecondCounterHiRes();
    player.stop();
    // Not a timing: JUCE's wait sleeps 2 ms at a time, 500 times, so a stop
    // that took most of a second waited for it; one that did not takes
    // microseconds.
    EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - started, 900.0) << what;
    EXPECT_FALSE (player.isPlaying()) << what;
    // Stopping must not rewind or move the playhead.
    EXPECT_EQ (player.position(), at) << what << ": stopped where it was";
    // Stopping keeps the loop that was set.
    EXPECT_TRUE (player.source.loop().active()) << what;
}

TEST (PlayerDevice, StopWithoutADeviceCallingBackStopsAtOnceWhereItWas)
{
    {
        NullPlayer p (NullPlayer::stepped);
        auto& player = p.player();
        player.setSolo (rampCapture (48000));
        player.setLoop (1000, 40000);
        player.seek (1000);
        for (int round = 0; round < 3; ++round)
        {
            player.play();
            p.step (2);
            // No step follows before stop, so blocksPlayed must stay the same if stop needs no
            // block.
            const auto blocks = p.device().blocksPlayed();
            expectStopAtOnce (player, "a stepped device that is not stepped");
            EXPECT_EQ (p.device().blocksPlayed(), blocks) << "no block was needed to stop";
        }
        // Three rounds of two blocks each give 6 * 512 = 3072 frames past 1000, all inside the
        // loop. Only a resume from where each stop left off gets this far.
        EXPECT_GE (player.position(), 1000 + 6 * block) << "every round played on from where it stopped";
    }

    kvr::test::TempHome home;
    kvr::test::ScopedDeviceEnv forced ("KVR_AUDIO_DEVICE", "null");
    // The player's device is made stepped; the setting is turned off straight after, so later
    // devices are not.
    kvr::NullAudioDevice::stepNewDevices (true);
    Player player;
    kvr::NullAudioDevice::stepNewDevices (false);
    auto* device = dynamic_cast<kvr::NullAudioDevice*> (player.deviceManager.getCurrentAudioDevice());
    ASSERT_NE (device, nullptr);
    player.setSolo (rampCapture (48000));
    player.setLoop (1000, 40000);
    player.play();
    ASSERT_TRUE (device->step());
    // Closing the device while the player still counts as playing means no further callback can
    // arrive.
    player.deviceManager.closeAudioDevice();
    expectStopAtOnce (player, "a device that went away while playing");
}

TEST (PlayerDevice, NullWithAFileRecordsWhatPlayedAsFloatWav)
{
    kvr::test::TempHome home;
    const auto file = home.base().getChildFile ("played.wav");
    const auto wanted = "null:" + file.getFullPathName();
    kvr::test::ScopedDeviceEnv forced ("KVR_AUDIO_DEVICE", wanted.toRawUTF8());
    // Stepping keeps the file's content to exactly the four blocks stepped below.
    kvr::NullAudioDevice::stepNewDevices (true);
    {
        Player player;
        kvr::NullAudioDevice::stepNewDevices (false);
        EXPECT_TRUE (player.deviceError.isEmpty()) << player.deviceError;
        auto* device = dynamic_cast<kvr::NullAudioDevice*> (player.deviceManager.getCurrentAudioDevice());
        ASSERT_NE (device, nullptr);
        player.setSolo (rampCapture (4 * block));
        player.play();
        for (int i = 0; i < 4; ++i)
            ASSERT_TRUE (device->step());
        // Closed inside the scope, so the file is written and closed before it is read back.
        player.deviceManager.closeAudioDevice();
    }

    juce::WavAudioFormat wav;
    // The reader is given the stream and deletes it.
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (new juce::FileInputStream (file), true));
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->sampleRate, 48000.0);
    EXPECT_EQ (reader->numChannels, 2u);
    EXPECT_TRUE (reader->usesFloatingPointData);
    // The file holds exactly the four blocks, as 4 * block frames.
    ASSERT_EQ (reader->lengthInSamples, 4 * block);
    juce::AudioBuffer<float> back (2, 4 * block);
    reader->read (&back, 0, 4 * block, 0, true, true);
    for (int i = 0; i < 4 * block; ++i)
    {
        // Exact equality from frame 0 shows the samples are written unchanged at unity gain, with
        // no fade when play begins.
        ASSERT_EQ (back.getSample (0, i), rampAt (i)) << i;
        ASSERT_EQ (back.getSample (1, i), sideLevel) << i;
    }
}

/** Opens the null device and starts it with too little address space left
    for its clock's thread; exits 0 when the start failed with the reason
    and left the device stopped. */
void startWithoutRoomForTheClock()
{
    // The device only needs a callback in order to start; this one does nothing.
    struct Silent final : juce::AudioIODeviceCallback
    {
        void audioDeviceIOCallbackWithContext (const float* const*, int, float* const*, int, int,
                                               const juce::AudioIODeviceCallbackContext&) override {}
        void audioDeviceAboutToStart (juce::AudioIODevice*) override {}
        void audioDeviceStopped() override {}
    } callback;
    kvr::NullAudioDevice device;
    juce::BigInteger outputs;
    outputs.setRange (0, 2, true);
    // Exit code 2 marks a failure to open, kept apart from code 1, a start that misbehaved.
    if (device.open ({}, outputs, 48000.0, 512).isNotEmpty())
        std::_Exit (2);
    kvr::test::capAddressSpace (1 << 20);   // a thread's stack takes 8 MiB
    device.start (&callback);
    // The cap is lifted right after start, so the report and the exit below run without it.
    kvr::test::uncapAddressSpace();
    const auto error = device.getLastError();
    std::fprintf (stderr, "%s\n", error.toRawUTF8());
    // The error goes to stderr for the death test's pattern. Code 0 only when the device is
    // stopped and the error has the expected prefix.
    std::_Exit (! device.isPlaying() && error.startsWith ("Null output: its clock cannot start (") ? 0 : 1);
}

// Under a low limit of memory (ulimit -v) the system refuses the clock its
// thread: the device says so and stays stopped, where the refusal thrown
// through the device manager ended the process.
TEST (PlayerDeviceDeathTest, AClockRefusedItsThreadLeavesTheDeviceStoppedWithTheReason)
{
    // Sanitizer runtimes fail under the address-space cap before the device does.
    if (kvr::test::sanitizedBuild)
        GTEST_SKIP() << "a cap on the address space ends the sanitizers first";
    // The threadsafe style runs the child as a fresh run of the test binary, limited to this test.
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    // Passes only when the child exits with code 0 and its stderr contains the reason.
    EXPECT_EXIT (startWithoutRoomForTheClock(), ::testing::ExitedWithCode (0), "its clock cannot start");
}

} // namespace
