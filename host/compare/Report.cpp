/*
 * Turns a CompareReport into either a plain-text summary or a JSON document. Readings::of derives
 * the headline readings (offset, polarity, level, tone, dynamics, null depth) from a comparison's
 * diff map and alignment, and both writers call it. Each writer then walks the same parts in the
 * same order: clip A and clip B, the readings, the change regions, each clip's flags, and the
 * optional render. Both writers dereference report.a.capture and report.b.capture, so every report
 * must carry both captures. The JSON uses ordered_json, so its keys come out in the order they are
 * set here.
 */
#include "host/compare/Report.h"

#include "engine/compare/DiffMap.h"
#include "host/compare/Printable.h"
#include "session/FormatTime.h"
#include "ui/look/Text.h"
#include "ui/views/ChangeList.h"
#include "ui/views/ClickList.h"
#include "ui/views/Timeline.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace kvr::host
{
namespace
{
    using json = nlohmann::ordered_json;
    using Kind = ChangeRegion::Kind;

    // Fixed-point text with the given number of decimals, e.g. 3.14159 with 2 gives "3.14".
    juce::String fixed (double value, int decimals)
    {
        return juce::String (value, decimals);
    }

    // Only a positive value gets a "+". A negative value keeps the minus from fixed(), and zero
    // gets no sign, so 1.5 gives "+1.5" and 0 gives "0.0".
    juce::String signedText (double value, int decimals)
    {
        return (value > 0.0 ? "+" : "") + fixed (value, decimals);
    }

    // A zero or negative rate yields 0 seconds instead of dividing by it; 48000 samples at 48000
    // Hz give 1.0.
    double secondsOf (std::int64_t samples, double rate)
    {
        return rate > 0.0 ? double (samples) / rate : 0.0;
    }

    /** The tone reading: the valid band standing furthest from the median of
        the valid bands' differences (the upper median for an even count), the
        earlier band on a tie; none when the map has no tonal difference or
        nothing stands out by 0.1 dB. */
    std::pair<float, float> toneReading (const DiffMap& map)
    {
        if (map.toneAmount <= 0.0f)
            return { 0.0f, 0.0f };
        std::vector<float> valid;
        // Bounded by both vectors, so bands past the shorter one are ignored rather than read out
        // of range.
        for (size_t k = 0; k < map.toneDb.size() && k < map.toneValid.size(); ++k)
            if (map.toneValid[k] != 0)
                valid.push_back (map.toneDb[k]);
        if (valid.empty())
            return { 0.0f, 0.0f };
        auto sorted = valid;
        // nth_element on a copy puts the value of rank size/2 at that index. For four values this
        // is index 2, the third smallest, which is the upper median.
        std::nth_element (sorted.begin(), sorted.begin() + std::ptrdiff_t (sorted.size() / 2), sorted.end());
        const float median = sorted[sorted.size() / 2];

        float deviation = 0.0f;
        std::optional<size_t> band;
        for (size_t k = 0; k < map.toneDb.size() && k < map.toneValid.size(); ++k)
            if (map.toneValid[k] != 0 && std::abs (map.toneDb[k] - median) > std::abs (deviation))
            {
                deviation = map.toneDb[k] - median;
                band = k;
            }
        // A chosen band must also have both edge frequencies, otherwise the reading is none, as it
        // is below 0.1 dB.
        if (! band || std::abs (deviation) < 0.1f || *band >= map.bandLowHz.size() || *band >= map.bandHighHz.size())
            return { 0.0f, 0.0f };
        // The band's centre is the geometric mean of its edges, e.g. 1000 and 2000 Hz give about
        // 1414 Hz.
        return { deviation, std::sqrt (map.bandLowHz[*band] * map.bandHighHz[*band]) };
    }

    /** The dynamics reading: the curve's last gain minus its first, when the
        map has a dynamics difference and it is 0.1 dB or more. */
    float dynamicsReading (const DiffMap& map)
    {
        if (map.dynamicsAmount <= 0.0f || map.curveGainDb.size() < 2)
            return 0.0f;
        const float d = map.curveGainDb.back() - map.curveGainDb.front();
        // A change under 0.1 dB reads as none, e.g. a curve from -3.00 to -3.05 dB gives 0.
        return std::abs (d) >= 0.1f ? d : 0.0f;
    }

    juce::String kindKey (const ChangeRegion& region)
    {
        switch (region.kind)
        {
            case Kind::NewInB:  return "newInB";
            case Kind::Removed: return "removed";
            case Kind::Pitch:   return "pitch";
            case Kind::Timing:  return "timing";
            case Kind::Edited:  return "edited";
            // Level breaks out to the return below, so Level and any value not listed both give
            // "level".
            case Kind::Level:   break;
        }
        return "level";
    }

    /** The region's main amount and its unit: dB of a level change, seconds
        of material new in B or missing from A, cents, milliseconds, or the
        edit's size. */
    std::pair<double, const char*> regionSize (const ChangeRegion& r, double rate)
    {
        switch (r.kind)
        {
            case Kind::NewInB:  return { secondsOf (r.bEnd - r.bStart, rate), "s" };
            case Kind::Removed: return { secondsOf (r.aEnd - r.aStart, rate), "s" };
            case Kind::Pitch:   return { r.pitchCents, "cent" };
            case Kind::Timing:  return { r.timingMs, "ms" };
            case Kind::Edited:  return { r.change, "change" };
            case Kind::Level:   break;
        }
        // Level, and any kind not listed, reports its levelDb in dB.
        return { r.levelDb, "dB" };
    }

    /** The channels a region concerns, by name. */
    juce::StringArray regionChannels (const ChangeRegion& r, const CapturedAudio& b)
    {
        juce::StringArray names;
        const int channels = b.audio.getNumChannels();
        for (int c = 0; c < channels; ++c)
        {
            // A nonzero channelBits wins and only bits 0 to 31 are tested, so channels from 32 up
            // are never named then. Otherwise a negative channel means every channel. Example:
            // bits 0b101 on three channels name channels 0 and 2.
            const bool on = r.channelBits != 0 ? c < 32 && (r.channelBits & (1u << c)) != 0
                                               : r.channel < 0 || r.channel == c;
            if (on)
                names.add (b.layout.channel (c));
        }
        return names;
    }

    juce::String flagKey (const Click& flag)
    {
        switch (flag.kind)
        {
            case Click::Kind::CutToSilence:   return "cutToSilence";
            case Click::Kind::CutFromSilence: return "cutFromSilence";
            // A Click flag is keyed "click" only when definite, otherwise "splice".
            case Click::Kind::Click:          return flag.definite ? "click" : "splice";
            case Click::Kind::Clip:           return "clip";
            case Click::Kind::Over:           return "over";
            case Click::Kind::TruePeak:       return "truePeak";
            case Click::Kind::ZeroDbfs:       return "zeroDbfs";
        }
        // Reached only for a kind outside the listed ones.
        return "unknown";
    }

    json toJson (const juce::StringArray& names)
    {
        auto list = json::array();
        for (const auto& name : names)
            list.push_back (name.toStdString());
        return list;
    }

    json optionalNumber (bool present, double value)
    {
        // A missing or non-finite value becomes JSON null, since JSON has no NaN or infinity.
        return present && std::isfinite (value) ? json (value) : json (nullptr);
    }

    json clipJson (const ReportedClip& clip)
    {
        const auto& capture = *clip.capture;
        const double rate = capture.sampleRate;
        // Each flag's channels come from ClickList::channelNames' text, split at spaces into a
        // JSON list.
        json flags = json::array();
        for (const auto& flag : clip.flags)
            flags.push_back ({ { "kind", flagKey (flag).toStdString() },
                               { "title", ClickList::kindName (flag).toStdString() },
                               { "sample", flag.position },
                               { "seconds", secondsOf (flag.position, rate) },
                               { "channels", toJson (juce::StringArray::fromTokens (
                                                 ClickList::channelNames (flag, capture.layout), " ", "")) },
                               { "levelDb", flag.levelDb },
                               { "value", ClickList::valueText (flag).toStdString() } });
        // The name is the path's last part, taken from its bytes: JUCE reads
        // a name's bytes as characters and may find a separator in bytes
        // that are not UTF-8.
        const auto path = clip.origin.toStdString();
        // When there is no '/', rfind gives npos and npos + 1 wraps to 0, so the whole path is the
        // name. An empty origin falls back to the clip's name. Example: "/x/Mix v1.wav" gives "Mix
        // v1.wav".
        const auto name = path.empty() ? clip.name.toStdString() : path.substr (path.rfind ('/') + 1);
        // "path" is null when the clip has no origin, and both peak fields are null when peaks
        // were not measured.
        return { { "name", jsonName (name) },
                 { "path", path.empty() ? json (nullptr) : json (jsonName (path)) },
                 { "sampleRate", rate },
                 { "channels", capture.audio.getNumChannels() },
                 { "layout", capture.layout.name.toStdString() },
                 { "channelNames", toJson (capture.layout.channelNames) },
                 { "samples", capture.audio.getNumSamples() },
                 { "seconds", secondsOf (capture.audio.getNumSamples(), rate) },
                 { "peakDb", optionalNumber (clip.peaks.has_value(), clip.peaks ? clip.peaks->peakDb : 0.0) },
                 { "truePeakDb", optionalNumber (clip.peaks.has_value(), clip.peaks ? clip.peaks->truePeakDb : 0.0) },
                 { "flags", flags } };
    }

    juce::String peaksText (const ReportedClip& clip)
    {
        if (! clip.peaks)
            return "peaks not measured";
        return "peak " + signedText (clip.peaks->peakDb, 1) + " dBFS, true peak " + signedText (clip.peaks->truePeakDb, 1)
               + " dBTP";
    }

    juce::String modeText (const CompareReport& report)
    {
        // E.g. "DETAIL (auto)" when detail mode was picked automatically, or "OVERALL" when the
        // user picked it.
        return juce::String (report.settings.detail ? "DETAIL" : "OVERALL")
               + (report.modeChoice == "auto" ? " (auto)" : "");
    }
} // namespace

//==============================================================================
std::optional<Readings> Readings::of (const Comparison* comparison, const DiffSettings& settings)
{
    // No readings when the diff map or alignment is absent or the alignment matched nothing. The
    // text report then prints that B and A have nothing in common, and the JSON sets "compared" to
    // false.
    if (comparison == nullptr || comparison->diffMap == nullptr || comparison->alignment == nullptr
        || ! comparison->alignment->anyMatch)
        return std::nullopt;
    const auto& map = *comparison->diffMap;
    Readings readings;
    readings.offsetSamples = mainSpanOffset (comparison);
    // Samples times the seconds of one sample, with 0 at a zero rate; e.g. 24 samples at 48000 Hz
    // give 0.0005 s.
    readings.offsetSeconds = secondsOf (1, map.sampleRate) * readings.offsetSamples;
    readings.polarityInverted = comparison->alignment->polarity < 0;
    readings.levelDb = map.levelDb;
    std::tie (readings.toneDb, readings.toneHz) = toneReading (map);
    readings.dynamicsDb = dynamicsReading (map);

    Compensation compensation;
    // The level difference becomes a linear gain for the null measurement, e.g. -6 dB gives about
    // 0.501. At or below -100 dB the gain is 0. Without matchLevel the Compensation keeps its
    // defaults.
    if (settings.matchLevel)
        compensation.levelGain = map.levelDb > -100.0f ? std::pow (10.0f, map.levelDb / 20.0f) : 0.0f;
    // Capped at 0 dB, so the null never reads louder than the original.
    readings.nullDb = std::min (0.0f, medianNullDb (map, compensation));
    // Percent is (1 - 10^(nullDb/20)) * 100, rounded and held to 0..99, so only -90 dB or deeper
    // reads 100. For example, -20 dB gives 90 and -6 dB gives 50.
    readings.nullPercent = readings.nullDb <= -90.0f
                               ? 100
                               : std::clamp (int (std::lround ((1.0 - std::pow (10.0, readings.nullDb / 20.0)) * 100.0)), 0, 99);
    return readings;
}

//==============================================================================
void writeText (std::ostream& out, const CompareReport& report)
{
    // A line may hold a file's name, whatever bytes it has: it is printed
    // with its control characters escaped (the JSON has them escaped too).
    const auto line = [&out] (const juce::String& text) { out << printable (text) << "\n"; };
    // A comes first, then B; the pointer comparison picks the label.
    for (const auto* clip : { &report.a, &report.b })
    {
        const auto& capture = *clip->capture;
        // The origin path is shown when there is one, otherwise the clip's name.
        line (juce::String (clip == &report.a ? "A" : "B") + "  " + (clip->origin.isEmpty() ? clip->name : clip->origin) + "  " + fixed (capture.sampleRate, 0)
              + " Hz, " + capture.layout.name + ", " + formatTime (secondsOf (capture.audio.getNumSamples(), capture.sampleRate), true)
              + ", " + peaksText (*clip));
    }

    line ({});
    const auto readings = Readings::of (report.comparison.get(), report.settings);
    if (! readings)
    {
        line ("readings: none, B and A have nothing in common");
    }
    else
    {
        line ("readings (B against A)");
        // The offset is printed in samples and, scaled by 1000, in milliseconds, with the sign
        // convention spelled out on the line.
        line ("  offset    " + signedText (readings->offsetSamples, 2) + " samples (" + signedText (readings->offsetSeconds * 1000.0, 3)
              + " ms; A position = B position + offset)");
        line ("  polarity  " + juce::String (readings->polarityInverted ? "inverted" : "same"));
        line ("  level     " + signedText (readings->levelDb, 2) + " dB");
        // Without a tone band (toneHz 0) the tone line reads "0.0 dB" and names no frequency.
        line ("  tone      " + (readings->toneHz > 0.0f ? signedText (readings->toneDb, 1) + " dB at " + hzText (readings->toneHz)
                                                       : juce::String ("0.0 dB")));
        line ("  dynamics  " + signedText (readings->dynamicsDb, 1) + " dB"
              + (readings->dynamicsDb < 0.0f ? " (B more compressed)" : readings->dynamicsDb > 0.0f ? " (B less compressed)" : ""));
        // The median alone reads -120 dB (100 %) when most windows cancel
        // exactly, whatever the others hold: said beside it, so that no one
        // takes it for bit-identical files.
        line ("  null      " + fixed (readings->nullDb, 1) + " dB (" + juce::String (readings->nullPercent)
              + " %), the median over B's matched windows; changes are listed below");
    }

    line ({});
    // The header gives the sensitivity, the mode and the number of regions that follow.
    line ("changes at " + fixed (report.settings.sensitivityDb, 1) + " dB, " + modeText (report) + ": "
          + juce::String (int (report.regions.size())));
    const auto& b = *report.b.capture;
    int row = 0;
    for (const auto& region : report.regions)
    {
        const auto channels = ChangeList::channelSuffix (region, b.audio.getNumChannels(), b.layout);
        // Rows are numbered from 1 and padded to four columns. The channel suffix is added only
        // when it is not empty.
        line (juce::String (++row).paddedLeft (' ', 4) + "  " + ChangeList::kindName (region)
              + (channels.isEmpty() ? "" : " " + channels) + "  " + ChangeList::describe (region, b.sampleRate, true, 0, 0));
    }

    for (const auto* clip : { &report.a, &report.b })
    {
        line ({});
        // A clip with no flags says "none" instead of a count.
        line (juce::String ("flags of ") + (clip == &report.a ? "A" : "B") + ": "
              + (clip->flags.empty() ? juce::String ("none") : juce::String (int (clip->flags.size()))));
        for (const auto& flag : clip->flags)
            line ("   " + ClickList::kindName (flag) + "  " + formatTime (secondsOf (flag.position, clip->capture->sampleRate), true)
                  + "  " + ClickList::channelNames (flag, clip->capture->layout) + "  " + ClickList::valueText (flag));
    }

    // The render line appears only after a render. Its start is turned into time at B's sample
    // rate.
    if (report.render)
    {
        const auto& r = *report.render;
        line ({});
        line ("rendered " + r.monitor.toUpperCase() + (r.preview ? " (previewed)" : "") + " to " + r.path + ": "
              + juce::String (r.samples) + " samples from " + formatTime (secondsOf (r.start, report.b.capture->sampleRate), true)
              + ", peak " + fixed (r.peakDb, 1) + " dBFS");
    }
}

void writeJson (std::ostream& out, const CompareReport& report)
{
    json root;
    root["a"] = clipJson (report.a);
    root["b"] = clipJson (report.b);

    // Computed again just as writeText does, so the text and the JSON carry the same numbers.
    const auto readings = Readings::of (report.comparison.get(), report.settings);
    root["compared"] = readings.has_value();
    if (readings)
        root["readings"] = { { "offsetSamples", readings->offsetSamples },
                             { "offsetSeconds", readings->offsetSeconds },
                             { "polarityInverted", readings->polarityInverted },
                             { "levelDb", readings->levelDb },
                             { "toneDb", readings->toneDb },
                             { "toneHz", optionalNumber (readings->toneHz > 0.0f, readings->toneHz) },
                             { "dynamicsDb", readings->dynamicsDb },
                             { "nullDb", readings->nullDb },
                             { "nullPercent", readings->nullPercent } };
    else
        root["readings"] = nullptr;

    root["sensitivityDb"] = report.settings.sensitivityDb;
    root["mode"] = report.settings.detail ? "detail" : "overall";
    root["modeChoice"] = report.modeChoice.toStdString();
    // False when there is no comparison at all.
    root["suitsDetail"] = report.comparison != nullptr && report.comparison->suitsDetail;

    json regions = json::array();
    const auto& b = *report.b.capture;
    const double rate = b.sampleRate;
    for (const auto& r : report.regions)
    {
        const auto [size, unit] = regionSize (r, rate);
        // Band edges are given only for a Level region with a positive highHz; otherwise both are
        // null.
        const bool banded = r.kind == Kind::Level && r.highHz > 0.0f;
        regions.push_back ({ { "kind", kindKey (r).toStdString() },
                             { "title", ChangeList::kindName (r).toStdString() },
                             { "bStart", r.bStart },
                             { "bEnd", r.bEnd },
                             { "bStartSeconds", secondsOf (r.bStart, rate) },
                             { "bEndSeconds", secondsOf (r.bEnd, rate) },
                             { "aStart", r.aStart },
                             { "aEnd", r.aEnd },
                             { "aStartSeconds", secondsOf (r.aStart, rate) },
                             { "aEndSeconds", secondsOf (r.aEnd, rate) },
                             { "size", size },
                             { "sizeUnit", unit },
                             { "lowHz", optionalNumber (banded, r.lowHz) },
                             { "highHz", optionalNumber (banded, r.highHz) },
                             { "channels", toJson (regionChannels (r, b)) },
                             { "levelDb", r.levelDb },
                             { "pitchCents", r.pitchCents },
                             { "timingMs", r.timingMs },
                             { "change", r.change } });
    }
    root["regions"] = regions;

    if (report.render)
    {
        const auto& r = *report.render;
        root["render"] = { { "path", jsonName (r.path.toStdString()) },
                           { "monitor", r.monitor.toStdString() },
                           { "preview", r.preview },
                           { "start", r.start },
                           { "samples", r.samples },
                           { "peakDb", r.peakDb } };
    }
    else
    {
        root["render"] = nullptr;
    }
    // Two-space indent with non-ASCII kept as UTF-8. Invalid UTF-8 is replaced rather than making
    // dump throw.
    out << root.dump (2, ' ', false, json::error_handler_t::replace) << "\n";
}

} // namespace kvr::host
