// The player's renderer: what the audio thread does with the current material.

#include "ui/player/Player.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

namespace kvr
{
namespace
{
    // A replaced material is held this long at least before it is released.
    constexpr double holdRetiredMs = 300.0;
    // How often, in milliseconds, the releaser looks at the retired materials.
    constexpr int releaseCheckMs = 50;

    constexpr std::int64_t lowest32 = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t highest32 = std::numeric_limits<std::int32_t>::max();

    // Packs both loop ends into one 64-bit word, so the audio thread reads a matching pair with a
    // single atomic load. Each end is clamped to the int32 range; start goes in the high half and
    // end in the low half. Start 10 and end 20 give 0x0000000A00000014.
    std::uint64_t packLoop (std::int64_t start, std::int64_t end)
    {
        const auto s = (std::uint32_t) (std::int32_t) std::clamp (start, lowest32, highest32);
        const auto e = (std::uint32_t) (std::int32_t) std::clamp (end, lowest32, highest32);
        return (std::uint64_t) s << 32 | e;
    }
} // namespace

// A timer that calls releaseRetired, so replaced materials are dropped from the timer's thread and
// not from inside an audio block.
class Player::Source::Releaser : public juce::Timer
{
public:
    explicit Releaser (Source& s) : owner (s) {}
    void timerCallback() override { owner.releaseRetired(); }

private:
    Source& owner;
};

Player::Source::Source()
    : releaser (std::make_unique<Releaser> (*this))
{
}

// The releaser is destroyed first, so its timer stops before the members it reaches through owner
// are torn down.
Player::Source::~Source()
{
    releaser.reset();
}

// Both work buffers become 2 channels by chunk samples. At 48000 Hz the crossfade is 960 samples
// (20 ms) and the loop-edge fade is 384 (8 ms). A rate that is not positive and finite keeps the
// earlier lengths.
void Player::Source::prepareToPlay (int, double rate)
{
    for (auto* buffer : { &mixBuffer, &fadeBuffer })
        if (buffer->getNumChannels() != 2 || buffer->getNumSamples() != chunk)
            buffer->setSize (2, chunk);
    if (rate > 0.0 && std::isfinite (rate))
    {
        crossfadeLength = std::max (64, (int) (0.02 * rate));
        edgeFadeLength = std::max (32, (int) (0.008 * rate));
    }
}

void Player::Source::releaseResources() {}
void Player::Source::setNextReadPosition (juce::int64 newPosition) { position.store (newPosition); }
juce::int64 Player::Source::getNextReadPosition() const { return position.load(); }
juce::int64 Player::Source::getTotalLength() const { return timelineEnd.load(); }
// Looping comes from loopWord inside renderBlock, so JUCE's own looping flag stays false.
bool Player::Source::isLooping() const { return false; }

void Player::Source::setLoop (std::int64_t start, std::int64_t end)
{
    loopWord.store (packLoop (start, end));
}

Player::Source::Loop Player::Source::loop() const
{
    const auto word = loopWord.load();
    // Casting each half through uint32 and then int32 gets back a negative end that packLoop
    // stored.
    return { (std::int32_t) (std::uint32_t) (word >> 32), (std::int32_t) (std::uint32_t) word };
}

//==============================================================================
void Player::Source::set (std::shared_ptr<const Material> m)
{
    // The swap holds the lock only for the exchange. The replaced material is kept in retired,
    // with a release time and the blocks count at the swap. The material set first has no
    // predecessor, so nothing is retired.
    std::shared_ptr<const Material> old;
    std::uint64_t blocksAtSwap = 0;
    // JUCE's SpinLock::enter spins on tryEnter the same way; written out here
    // because JUCE is built without the thread checker's instrumentation,
    // which would then miss this side of the lock.
    while (! lock.tryEnter())
        std::this_thread::yield();
    old = std::exchange (current, std::move (m));
    // blocks is odd while the audio thread is inside getNextAudioBlock. Reading it inside the lock
    // records whether a block was running at the moment of the swap.
    blocksAtSwap = blocks.load();
    lock.exit();
    if (old == nullptr)
        return;
    retired.push_back ({ std::move (old), juce::Time::getMillisecondCounterHiRes() + holdRetiredMs, blocksAtSwap });
    if (! releaser->isTimerRunning())
        releaser->startTimer (releaseCheckMs);
}

// Releases from the front, in swap order. It stops at the first entry that is still too young or
// may still be held, so later entries wait behind it. The timer stops once the list is empty.
void Player::Source::releaseRetired()
{
    const double now = juce::Time::getMillisecondCounterHiRes();
    const auto blocksNow = blocks.load();
    while (! retired.empty())
    {
        const auto& oldest = retired.front();
        // Swapped while the audio thread was inside a block: that block may
        // hold the material until it ends.
        const bool mayBeHeld = oldest.blocksAtSwap % 2 == 1 && blocksNow == oldest.blocksAtSwap;
        // With a swap at blocks 7, the entry stays while blocks is still 7. It can go once the
        // count reaches 8 and its 300 ms have passed.
        if (now < oldest.releaseAfterMs || mayBeHeld)
            break;
        retired.pop_front();
    }
    if (retired.empty())
        releaser->stopTimer();
}

//==============================================================================
void Player::Source::getNextAudioBlock (const juce::AudioSourceChannelInfo& info)
{
    // The output is cleared first, so every path that renders nothing leaves silence.
    info.clearActiveBufferRegion();
    blocks.fetch_add (1);   // inside a block

    std::shared_ptr<const Material> m;
    // If the lock is busy with a swap, the audio thread does not wait; m stays null and this block
    // is silent.
    if (lock.tryEnter())
    {
        m = current;
        lock.exit();
    }
    // Before prepareToPlay sizes mixBuffer, nothing is rendered.
    if (m != nullptr && m->played() != nullptr && mixBuffer.getNumSamples() >= chunk)
        renderBlock (*m, info);
    m.reset();   // never the last reference: the message thread keeps one

    blocks.fetch_add (1);   // outside
}

void Player::Source::renderBlock (const Material& m, const juce::AudioSourceChannelInfo& info)
{
    const int requested = listen.load();
    // Any out-of-range listen value plays B. On a change, the previous listen fades out while the
    // new one fades in, starting again from zero.
    const int heard = requested >= A && requested <= Diff ? requested : B;
    if (heard != activeListen)
    {
        fadingListen = activeListen;
        activeListen = heard;
        fadePos = 0;
    }
    // Read once per block, so every chunk of the block uses the same channel choice.
    heardChannel = channel.load();

    for (int done = 0; done < info.numSamples;)
    {
        auto pos = position.load();
        const auto l = loop();
        std::int64_t start = pos, end = timelineEnd.load();
        if (l.active())
        {
            // With a loop from 1000 to 2000, a position of 2000 or more restarts at 1000, and a
            // position of 500 jumps to 1000.
            start = pos >= l.end ? l.start : std::max (pos, l.start);
            end = l.end;
        }
        if (start >= end)
            break;   // held at the end: the rest of the block stays silent
        // For example, a 512-sample block with 100 samples left before the loop end renders 100
        // here; the next pass wraps to the loop start.
        const int n = (int) std::min<std::int64_t> ({ info.numSamples - done, chunk, end - start });

        render (m, activeListen, start, n, mixBuffer, 0);
        if (fadingListen >= 0)
        {
            render (m, fadingListen, start, n, fadeBuffer, 0);
            for (int c = 0; c < 2; ++c)
            {
                auto* mix = mixBuffer.getWritePointer (c);
                const auto* fade = fadeBuffer.getReadPointer (c);
                for (int i = 0; i < n; ++i)
                {
                    // Linear crossfade: with crossfadeLength 960 and fadePos + i at 480, old and
                    // new listen each get 0.5.
                    const float g = std::min ((float) (fadePos + i) / (float) crossfadeLength, 1.0f);
                    mix[i] = fade[i] * (1.0f - g) + mix[i] * g;
                }
            }
            fadePos += n;
            if (fadePos >= crossfadeLength)
                fadingListen = -1;
        }
        if (l.active())
            fadeLoopEdges (l, start, n);

        const int outputs = info.buffer->getNumChannels();
        // Output channel 0 takes the left mix and every further channel takes the right.
        for (int c = 0; c < outputs; ++c)
            info.buffer->copyFrom (c, info.startSample + done, mixBuffer, std::min (c, 1), 0, n);

        if (afterChunkForTests)
            afterChunkForTests();
        // A seek made while this chunk rendered has moved the position: it
        // stands, and the next chunk starts there.
        position.compare_exchange_strong (pos, start + n);
        done += n;
    }
}

// Scales each sample by the smaller of its distance from the loop start and its distance to the
// loop end, over edgeFadeLength, capped at 1. With an edge of 384, a sample 96 samples after
// l.start gets 0.25.
void Player::Source::fadeLoopEdges (const Loop& l, std::int64_t start, int n)
{
    const auto edge = (float) edgeFadeLength;
    auto* left = mixBuffer.getWritePointer (0);
    auto* right = mixBuffer.getWritePointer (1);
    const auto fade = [&] (int from, int to) {
        for (int i = from; i < to; ++i)
        {
            const auto t = start + i;
            const float g = std::max (0.0f, std::min ({ (float) (l.end - t) / edge, (float) (t - l.start) / edge, 1.0f }));
            if (g < 1.0f)
            {
                left[i] *= g;
                right[i] *= g;
            }
        }
    };
    // Only the loop's first and last edgeFadeLength samples can be below 1.
    const auto inEnd = (int) std::clamp<std::int64_t> (l.start + edgeFadeLength - start, 0, n);
    const auto outStart = (int) std::clamp<std::int64_t> (l.end - edgeFadeLength - start, 0, n);
    if (inEnd >= outStart)
    {
        fade (0, n);
        return;
    }
    fade (0, inEnd);
    fade (outStart, n);
}

// Fills out with the listen mode: B is the played audio, A is the comparison, and DIFF is B minus
// A. A solo material always plays B.
void Player::Source::render (const Material& m, int listening, std::int64_t pos, int n,
                             juce::AudioBuffer<float>& out, int outStart) const
{
    out.clear (0, outStart, n);
    out.clear (1, outStart, n);

    const CapturedAudio& p = *m.played();
    if (m.solo != nullptr)
        listening = B;
    const std::int64_t pLength = p.audio.getNumSamples();

    if (listening != A)
    {
        // Clips to B's own samples. With pos -100 and n 512, B fills out from index 100, and the
        // first 100 samples stay silent.
        const auto from = std::max<std::int64_t> (pos, 0), to = std::min<std::int64_t> (pos + n, pLength);
        if (to > from)
            mixDown (m, p.audio, (int) from, (int) (to - from), out, outStart + (int) (from - pos), 1.0f);
    }
    if (listening == B || m.comparison == nullptr)
        return;

    auto& scratch = m.scratch;
    const int bChannels = p.audio.getNumChannels();
    if (scratch.getNumChannels() < bChannels || scratch.getNumSamples() < n)
        return;   // A is left out: A alone is silent, DIFF plays B
    // A reads no more channels than B has, capped at maxAChannels; the rest of scratch is cleared.
    const int aChannels = std::min (bChannels, maxAChannels);
    m.comparison->readA (pos, n, scratch.getArrayOfWritePointers(), aChannels, m.gain);
    for (int c = aChannels; c < scratch.getNumChannels(); ++c)
        scratch.clear (c, 0, n);

    // Before and after B, A plays at its own position by the rounded offset.
    if ((pos < 0 || pos + n > pLength) && m.comparison->a != nullptr)
    {
        const auto& a = m.comparison->a->audio;
        const std::int64_t aLength = a.getNumSamples();
        const int aLast = a.getNumChannels() - 1;
        const auto offset = (std::int64_t) std::llround (aOffset.load());
        // These are the parts of the chunk before B starts and after B ends; either may be empty.
        const std::int64_t outside[2][2] = { { pos, std::min<std::int64_t> (pos + n, 0) },
                                             { std::max (pos, pLength), pos + n } };
        for (const auto& range : outside)
        {
            // A's sample for timeline t is t + offset, so the range is clipped to where A has
            // samples. With offset 50 and pos -100, copying starts at t = -50, which is scratch
            // index 50 and A index 0.
            const auto from = std::max (range[0], -offset), to = std::min (range[1], aLength - offset);
            if (aLast < 0 || to <= from)
                continue;
            for (int c = 0; c < aChannels; ++c)
                juce::FloatVectorOperations::copyWithMultiply (scratch.getWritePointer (c, (int) (from - pos)),
                                                               a.getReadPointer (std::min (c, aLast), (int) (from + offset)),
                                                               m.gain, (int) (to - from));
        }
    }

    // A negative gain subtracts A from the B already in out, which gives DIFF.
    mixDown (m, scratch, 0, n, out, outStart, listening == A ? 1.0f : -1.0f);
}

// A chosen heardChannel sends that one channel, clamped to the last one, to both sides. Otherwise
// each source channel is added with its left and right gains; zero gains are skipped, and channels
// without a gain entry are ignored.
void Player::Source::mixDown (const Material& m, const juce::AudioBuffer<float>& src, int srcStart, int n,
                              juce::AudioBuffer<float>& out, int outStart, float gain) const
{
    const int channels = src.getNumChannels();
    if (src.hasBeenCleared() || channels < 1 || n < 1)
        return;
    if (heardChannel >= 0)
    {
        const int c = std::min (heardChannel, channels - 1);
        out.addFrom (0, outStart, src, c, srcStart, n, gain);
        out.addFrom (1, outStart, src, c, srcStart, n, gain);
        return;
    }
    const int weighted = std::min (channels, (int) std::min (m.leftGains.size(), m.rightGains.size()));
    for (int c = 0; c < weighted; ++c)
    {
        if (m.leftGains[(size_t) c] != 0.0f)
            out.addFrom (0, outStart, src, c, srcStart, n, m.leftGains[(size_t) c] * gain);
        if (m.rightGains[(size_t) c] != 0.0f)
            out.addFrom (1, outStart, src, c, srcStart, n, m.rightGains[(size_t) c] * gain);
    }
}

} // namespace kvr
