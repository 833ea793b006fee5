// kvr-host compare end to end: the real bundle loaded by the real program in a
// child process, on files this test writes to a folder of its own.

#include "host/compare/Printable.h"
#include "tests/host/support/HeaderBytes.h"
#include "tests/host/support/HostRun.h"
#include "tests/support/OutOfMemory.h"
#include "tests/support/StorageFixture.h"
#include "tests/support/TestMaterial.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <set>
#include <unistd.h>

namespace
{
using json = nlohmann::json;
using kvr::material::PlantedChange;
using kvr::test::runHost;
using kvr::test::FileFormat;
namespace bytes = kvr::test::bytes;
using bytes::Bytes;

using kvr::test::rate;
// Runs the kvr-host program in a child process on audio files the tests write into a folder of
// their own, and checks its compare command end to end. The checks cover planted changes found in
// the JSON report, the text report agreeing with the JSON, options reaching the plug-in, each
// listed file format, refusals and warnings that name the file, renders, and failures that end the
// run with a reason. The HostCompare fixture gives each test its temporary home and the short
// planted pair. The helpers found and expectPlanted judge a parsed report against that pair's
// planted changes. Two PrintableText tests call printable and jsonName directly, without a child
// process. A region boundary may sit up to toleranceSeconds from the planted one, which is 2400
// samples at the 48000 Hz the reports here show.
constexpr double toleranceSeconds = 0.05;

// Fixture shared by the end-to-end tests. Each test gets a fresh TempHome, whose base folder holds
// every file the test writes and the plug-in's state, and a DemoPair built from the short plan.
class HostCompare : public ::testing::Test
{
protected:
    // Resolves a name inside the fixture's home folder. Tests that reuse a name, such as "b.wav",
    // overwrite the earlier file.
    juce::File file (const juce::String& name) const { return home.base().getChildFile (name); }

    /** The short planted pair as float WAV files. */
    std::pair<std::string, std::string> plantedFiles()
    {
        // Uses EXPECT rather than ASSERT because gtest's fatal ASSERT macros return from the
        // function and can only be used where the function returns void. If a write fails, the
        // paths are still returned, and the host run that follows fails on its own.
        const auto a = file ("a.wav"), b = file ("b.wav");
        EXPECT_TRUE (kvr::test::writeAudio (a, pair.a, rate));
        EXPECT_TRUE (kvr::test::writeAudio (b, pair.b, rate));
        return { a.getFullPathName().toStdString(), b.getFullPathName().toStdString() };
    }

    static json parse (const kvr::test::HostRun& run)
    {
        // With exceptions turned off, nlohmann's parse returns a discarded value instead of
        // throwing on bad input. The next check prints the run's output and error text, so a
        // report that is not JSON fails readably instead of aborting the test.
        auto parsed = json::parse (run.out, nullptr, false);
        EXPECT_FALSE (parsed.is_discarded()) << run.out << run.err;
        return parsed;
    }

    // Owns the temporary folder. Some tests look inside it for the plug-in's log under
    // state/KELVARO, so that log belongs to this run alone.
    kvr::test::TempHome home;
    // The same pair that plantedFiles writes, so expectPlanted compares the report with exactly
    // what was written.
    const kvr::material::DemoPair pair = kvr::material::makeDemoPair (kvr::test::shortPlan());
};

/** Whether a JSON region of that kind lies where the planted change does, to
    50 ms (B's range; A's range too for a removal). */
bool found (const json& regions, const char* kind, const PlantedChange& change)
{
    // Compares a reported time in seconds with a planted position in samples. For example, 1.02 s
    // against 48000 samples is a gap of 0.02 s at 48000 Hz, which is within the 0.05 s tolerance.
    const auto near = [] (const json& seconds, int64_t samples) {
        return std::abs (seconds.get<double>() - double (samples) / rate) <= toleranceSeconds;
    };
    // A single region that matches is enough. Extra regions of other kinds, or outside the change,
    // do not fail this check.
    for (const auto& r : regions)
        if (r["kind"] == kind && near (r["bStartSeconds"], change.bStart) && near (r["bEndSeconds"], change.bEnd)
            && (change.kind != PlantedChange::Kind::removed
                || (near (r["aStartSeconds"], change.aStart) && near (r["aEndSeconds"], change.aEnd))))
            return true;
    // No region of that kind covers the change, so the caller's EXPECT prints all the regions.
    return false;
}

/** The planted changes in a report: the removal, the band boost (louder, in a
    band holding its frequency), the new material, and the click among B's
    flags; the readings of a pair whose longest stretch sits 1 s later in A. */
void expectPlanted (const json& report, const kvr::material::DemoPair& pair, double boostHz)
{
    // Each planted change is looked for in turn. Changes of one kind may appear any number of
    // times in pair.planted.
    const auto& regions = report["regions"];
    for (const auto& change : pair.planted)
    {
        switch (change.kind)
        {
            // A removal must match on both A's and B's range, as found requires for this kind
            // only.
            case PlantedChange::Kind::removed: EXPECT_TRUE (found (regions, "removed", change)) << regions.dump (1); break;
            // New material in B is matched on B's range alone.
            case PlantedChange::Kind::newInB: EXPECT_TRUE (found (regions, "newInB", change)) << regions.dump (1); break;
            case PlantedChange::Kind::bandBoost:
            {
                // OVERALL lists a level change in a band holding the boost's
                // frequency; DETAIL an edit of the one source.
                const bool overall = report["mode"] == "overall";
                // The boost is reported under a different kind in each mode: as a level region in
                // OVERALL and as an edited region in DETAIL.
                EXPECT_TRUE (found (regions, overall ? "level" : "edited", change)) << regions.dump (1);
                // In OVERALL, every level region starting at the boost is also checked for
                // direction and band. Regions that start elsewhere are not constrained.
                for (const auto& r : regions)
                    if (overall && r["kind"] == "level"
                        && std::abs (r["bStartSeconds"].get<double>() - double (change.bStart) / rate) <= toleranceSeconds)
                    {
                        // A positive size means B is louder there. The band limits must bracket
                        // the boost frequency, so a band ending just below boostHz fails.
                        EXPECT_GT (r["size"].get<double>(), 0.0) << "B is louder there";
                        EXPECT_LE (r["lowHz"].get<double>(), boostHz);
                        EXPECT_GE (r["highHz"].get<double>(), boostHz);
                    }
                break;
            }
            case PlantedChange::Kind::click:
            {
                // Clicks are not regions. They must appear among B's flags at exactly the planted
                // sample, with no tolerance.
                bool flagged = false;
                for (const auto& flag : report["b"]["flags"])
                    flagged = flagged || (flag["kind"] == "click" && flag["sample"] == change.bStart);
                EXPECT_TRUE (flagged) << report["b"]["flags"].dump (1);
                break;
            }
        }
    }
    // A is the unedited source. Any click flag on A means the flag detector reported something
    // that was never planted.
    for (const auto& flag : report["a"]["flags"])
        EXPECT_NE (flag["kind"], "click") << "A has no click";
    EXPECT_TRUE (report["compared"].get<bool>());
    const auto& readings = report["readings"];
    // The pair's longest common stretch sits 1 s later in A, so the offset reading must be the
    // rate in samples, give or take one sample.
    EXPECT_NEAR (readings["offsetSamples"].get<double>(), rate * 1.0, 1.0);
    EXPECT_FALSE (readings["polarityInverted"].get<bool>());
    // The planted edits are local, so the overall level difference must stay under 1 dB either
    // way. The peak fields must be present, not null.
    EXPECT_LT (std::abs (readings["levelDb"].get<double>()), 1.0);
    EXPECT_NE (report["b"]["peakDb"], nullptr);
    EXPECT_NE (report["a"]["truePeakDb"], nullptr);
}

TEST_F (HostCompare, PlantedChangesAreFoundAndTheTextAndJsonSayTheSame)
{
    // Both sides come from plantedFiles. The JSON run comes first, and its region count and titles
    // are what the text report is checked against.
    const auto [a, b] = plantedFiles();
    const auto run = runHost ({ "compare", a, b, "--json" });
    ASSERT_EQ (run.status, 0) << run.err;
    const auto report = parse (run);
    expectPlanted (report, pair, kvr::test::shortPlan().boostHz);
    EXPECT_EQ (report["a"]["samples"], pair.a.getNumSamples());
    EXPECT_EQ (report["b"]["samples"], pair.b.getNumSamples());
    // No --mode was given, so the report must record the choice as auto while "mode" holds the
    // mode actually used.
    EXPECT_EQ (report["modeChoice"], "auto");

    const auto text = runHost ({ "compare", a, b });
    ASSERT_EQ (text.status, 0) << text.err;
    const auto count = report["regions"].size();
    // The summary line carries the default sensitivity of -30.0 dB, the mode that auto chose in
    // upper case, and the number of regions the JSON listed.
    EXPECT_NE (text.out.find ("changes at -30.0 dB, " + std::string (report["mode"] == "detail" ? "DETAIL" : "OVERALL")
                              + " (auto): " + std::to_string (count)),
               std::string::npos)
        << text.out;
    // Each region's title must appear somewhere in the text. Order and position are not checked.
    for (const auto& r : report["regions"])
        EXPECT_NE (text.out.find (r["title"].get<std::string>()), std::string::npos) << text.out;
    // The readings and the peaks, as the text rounds them.
    const auto& readings = report["readings"];
    // Marks where B's line starts, so that searching for the peak labels from here finds B's
    // values and not A's, which come first.
    const auto bLine = text.out.find ("\nB  ");
    ASSERT_NE (bLine, std::string::npos) << text.out;
    // One row per number the text prints: the label that precedes it, where to start searching,
    // the JSON value, and how many decimals the text rounds it to.
    const struct
    {
        const char* label;
        size_t from;
        double json, decimals;
    } numbers[] = {
        { "  offset    ", 0, readings["offsetSamples"].get<double>(), 2 },
        { "  level     ", 0, readings["levelDb"].get<double>(), 2 },
        { "  dynamics  ", 0, readings["dynamicsDb"].get<double>(), 1 },
        { "  null      ", 0, readings["nullDb"].get<double>(), 1 },
        { ", peak ", 0, report["a"]["peakDb"].get<double>(), 1 },
        { ", true peak ", 0, report["a"]["truePeakDb"].get<double>(), 1 },
        { ", peak ", bLine, report["b"]["peakDb"].get<double>(), 1 },
        { ", true peak ", bLine, report["b"]["truePeakDb"].get<double>(), 1 },
    };
    for (const auto& n : numbers)
    {
        SCOPED_TRACE (n.label);
        const auto at = text.out.find (n.label, n.from);
        ASSERT_NE (at, std::string::npos) << text.out;
        // Reads the number right after the label. Rounding to d decimals moves a value by at most
        // half a unit in the last place, so the tolerance is 0.51 × 10^-d, for example 0.0051 for
        // two decimals, with slack for the value's own binary rounding.
        EXPECT_NEAR (std::strtod (text.out.c_str() + at + std::strlen (n.label), nullptr), n.json,
                     0.51 * std::pow (10.0, -n.decimals));
    }
    EXPECT_NE (text.out.find (readings["polarityInverted"].get<bool>() ? "  polarity  inverted" : "  polarity  same"),
               std::string::npos);
    EXPECT_NE (text.out.find ("flags of B: " + std::to_string (report["b"]["flags"].size())), std::string::npos);
    // A's flags are listed as "none" when empty and otherwise by count. B's are always printed as
    // a count.
    EXPECT_NE (text.out.find ("flags of A: " + (report["a"]["flags"].empty() ? std::string ("none")
                                                                           : std::to_string (report["a"]["flags"].size()))),
               std::string::npos);
    // A plain run into a pipe writes nothing to standard error: no progress and no warnings.
    EXPECT_EQ (text.err, "");
}

TEST_F (HostCompare, TheNullReadingSaysItIsAMedianOverWindows)
{
    // B with local changes cancels A exactly in most of its windows: the
    // reading is the deepest there is, and says what it is, so that no one
    // takes it for bit-identical files.
    const auto [a, b] = plantedFiles();
    // The parse checks that the output is valid JSON, but the exit status is not asserted here.
    const auto report = parse (runHost ({ "compare", a, b, "--json" }));
    ASSERT_FALSE (report["regions"].empty());
    // -120 dB is the floor of the null reading. 100 % says every matched window of B reached it,
    // even though the regions show the files are not identical.
    EXPECT_EQ (report["readings"]["nullDb"], -120.0);
    EXPECT_EQ (report["readings"]["nullPercent"], 100);
    const auto text = runHost ({ "compare", a, b });
    // The text must spell out that the figure is a median over B's matched windows, word for word
    // and including the trailing newline.
    EXPECT_NE (text.out.find ("  null      -120.0 dB (100 %), the median over B's matched windows; changes are listed "
                              "below\n"),
               std::string::npos)
        << text.out;
}

TEST_F (HostCompare, SensitivityAndModeReachThePlugIn)
{
    const auto [a, b] = plantedFiles();
    // One run per case: the extra options, the sensitivity in dB the report must show, and the
    // mode choice it must record.
    struct Case
    {
        std::vector<std::string> options;
        double sensitivity;
        const char* mode;   // as asked
    };
    // The named steps map to coarse -24, fine -40 and normal -30 dB. A number such as -35.5 is
    // taken as given, and with no --mode the choice is auto.
    const Case cases[] = {
        { { "--sensitivity", "coarse", "--mode", "overall" }, -24.0, "overall" },
        { { "--sensitivity", "fine", "--mode", "detail" }, -40.0, "detail" },
        { { "--sensitivity", "normal", "--mode", "auto" }, -30.0, "auto" },
        { { "--sensitivity", "-35.5" }, -35.5, "auto" },
    };
    for (const auto& c : cases)
    {
        // options[1] is always the sensitivity value, so the trace names the case.
        SCOPED_TRACE (c.options[1]);
        std::vector<std::string> args { "compare", a, b, "--json" };
        args.insert (args.end(), c.options.begin(), c.options.end());
        const auto run = runHost (args);
        ASSERT_EQ (run.status, 0) << run.err;
        const auto report = parse (run);
        // Compared as float, so a value passed through a float parameter still matches its double
        // spelling, such as -35.5.
        EXPECT_FLOAT_EQ (report["sensitivityDb"].get<float>(), float (c.sensitivity));
        EXPECT_EQ (report["modeChoice"], c.mode);
        // When a mode is forced, the planted changes must still be found in it. Under auto, only
        // the mode's agreement with suitsDetail is checked.
        if (std::string (c.mode) != "auto")
        {
            EXPECT_EQ (report["mode"], c.mode);
            expectPlanted (report, pair, kvr::test::shortPlan().boostHz);
        }
        else
            EXPECT_EQ (report["mode"], report["suitsDetail"].get<bool>() ? "detail" : "overall") << "AUTO follows the comparison";
    }
}

TEST_F (HostCompare, EveryFileFormatIsReadAndCompared)
{
    // Each entry gives a name, an extension and a bit depth. The Ogg entry has one further field,
    // which is passed on to writeAudio unchanged.
    const FileFormat formats[] = {
        { "WAV 16-bit", ".wav", 16 }, { "WAV 24-bit", ".wav", 24 }, { "WAV float", ".wav", 32 },
        { "AIFF 24-bit", ".aiff", 24 }, { "FLAC 24-bit", ".flac", 24 }, { "Ogg Vorbis", ".ogg", 16, 8 },
    };
    // Four seconds of stereo music with seed 7. B is A scaled by 10^(-3/20), about 0.708, so the
    // level reading must come out near -3 dB in every format.
    auto a = kvr::test::makeMusic (int64_t (4 * rate), 2, rate, 7);
    // Halving A first keeps B and A clear of full scale, so integer formats do not clip either
    // side.
    a.applyGain (0.5f);
    auto b = a;
    b.applyGain (std::pow (10.0f, -3.0f / 20.0f));

    for (const auto& format : formats)
    {
        SCOPED_TRACE (format.name);
        const auto fileA = file (juce::String ("a") + format.extension), fileB = file (juce::String ("b") + format.extension);
        ASSERT_TRUE (kvr::test::writeAudio (fileA, a, rate, format));
        ASSERT_TRUE (kvr::test::writeAudio (fileB, b, rate, format));
        const auto run = runHost ({ "compare", fileA.getFullPathName().toStdString(), fileB.getFullPathName().toStdString(), "--json" });
        ASSERT_EQ (run.status, 0) << run.err;
        const auto report = parse (run);
        EXPECT_EQ (report["b"]["sampleRate"], rate);
        EXPECT_EQ (report["b"]["channels"], 2);
        EXPECT_EQ (report["b"]["layout"], "stereo");
        // The sample count may differ from 4 s by up to 1 %, which is 1920 samples at 48000 Hz.
        EXPECT_NEAR (report["a"]["samples"].get<double>(), 4 * rate, 4 * rate * 0.01);
        ASSERT_TRUE (report["compared"].get<bool>());
        // The ±0.2 dB tolerance leaves room for lossy and low-bit-depth encodings while still
        // telling -3 dB apart from a level that was not read.
        EXPECT_NEAR (report["readings"]["levelDb"].get<double>(), -3.0, 0.2);
    }
}

TEST_F (HostCompare, FilesWithNothingInCommonHaveNoReadingsAndBIsAllNew)
{
    const auto a = file ("one.wav"), b = file ("other.wav");
    // Seeds 5 and 6 give unrelated music. Nothing matches, so there are no readings and a single
    // newInB region spans all of B, ending at 3 × rate samples.
    ASSERT_TRUE (kvr::test::writeAudio (a, kvr::test::makeMusic (int64_t (3 * rate), 2, rate, 5), rate));
    ASSERT_TRUE (kvr::test::writeAudio (b, kvr::test::makeMusic (int64_t (3 * rate), 2, rate, 6), rate));
    const auto run = runHost ({ "compare", a.getFullPathName().toStdString(), b.getFullPathName().toStdString(), "--json" });
    ASSERT_EQ (run.status, 0) << run.err;
    const auto report = parse (run);
    EXPECT_FALSE (report["compared"].get<bool>());
    EXPECT_EQ (report["readings"], nullptr);
    ASSERT_EQ (report["regions"].size(), 1u);
    EXPECT_EQ (report["regions"][0]["kind"], "newInB");
    EXPECT_EQ (report["regions"][0]["bEnd"], 3 * rate);
}

TEST_F (HostCompare, FilesItCannotCompareAreNamedWithTheReason)
{
    const auto good = file ("good.wav");
    ASSERT_TRUE (kvr::test::writeAudio (good, kvr::test::makeMusic (int64_t (rate), 2, rate, 3), rate));
    const auto missing = file ("missing.wav");
    const auto text = file ("notes.txt");
    text.replaceWithText ("not audio at all\n");
    const auto cut = file ("cut.wav");
    // A few bytes of text with a .wav name, too short to hold a header.
    cut.replaceWithText ("RIFF\x10");   // cut short in its header
    // A whole file whose format chunk says it has no channels.
    const auto damaged = file ("damaged.wav");
    ASSERT_TRUE (kvr::test::writeAudio (damaged, kvr::test::makeMusic (int64_t (rate), 2, rate, 3), rate));
    {
        juce::MemoryBlock contents;
        ASSERT_TRUE (damaged.loadFileAsData (contents));
        const auto* data = static_cast<char*> (contents.getData());
        // Finds the first "fmt " in the file. If there is none, std::search returns the end, fmt
        // equals the size, and the next assertion fails before any byte is written.
        const auto fmt = std::search (data, data + contents.getSize(), "fmt ", "fmt " + 4) - data;
        // Makes sure both bytes of the channel count lie inside the file before they are zeroed.
        ASSERT_LT (size_t (fmt) + 12, contents.getSize());
        contents[size_t (fmt) + 10] = 0;   // the channel count, after the chunk's id, size and format tag
        contents[size_t (fmt) + 11] = 0;
        ASSERT_TRUE (damaged.replaceWithData (contents.getData(), contents.getSize()));
    }
    const auto empty = file ("empty.wav");
    // A file of zero bytes, unlike header-only.wav, which is a valid WAV header with zero frames.
    // Both must be reported as holding no audio.
    empty.create();
    const auto silentHeader = file ("header-only.wav");
    ASSERT_TRUE (kvr::test::writeAudio (silentHeader, juce::AudioBuffer<float> (2, 0), rate));
    const auto other = file ("44k1.wav");
    // Same length in seconds as good.wav but at 44100 Hz, so only the rate differs.
    ASSERT_TRUE (kvr::test::writeAudio (other, kvr::test::makeMusic (44100, 2, 44100.0, 3), 44100.0));
    const auto surround = file ("5.1.wav");
    // Six channels, which the report names as 5.1 against the stereo good file.
    ASSERT_TRUE (kvr::test::writeAudio (surround, kvr::test::makeMusic (int64_t (rate), 6, rate, 3), rate));

    struct Case
    {
        juce::File a, b;
        std::string message;
    };
    const auto path = [] (const juce::File& f) { return f.getFullPathName().toStdString(); };
    // Each case puts the bad file on the side named in the message, A or B, so that checking the
    // message also checks which side was blamed.
    const Case cases[] = {
        { missing, good, "A " + path (missing) + ": no such file" },
        { good, text, "B " + path (text) + ": not an audio file" },
        { cut, good, "A " + path (cut) + ": damaged, or not a WAV file" },
        { good, damaged, "B " + path (damaged) + ": damaged, or not a WAV file" },
        { good, empty, "B " + path (empty) + ": holds no audio" },
        { silentHeader, good, "A " + path (silentHeader) + ": holds no audio" },
        { other, good, "A and B have different sample rates." },
        { good, surround, "A is stereo, B is 5.1: capture the same channel layout for both." },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.message);
        // The run must exit with status 1, print nothing on standard output, and name the file
        // with its reason somewhere on standard error.
        const auto run = runHost ({ "compare", path (c.a), path (c.b) });
        EXPECT_EQ (run.status, 1);
        EXPECT_NE (run.err.find (c.message), std::string::npos) << run.err;
        EXPECT_EQ (run.out, "");
    }
}

TEST_F (HostCompare, HostileFilesEndEachRunWithTheReason)
{
    // Files a careful user and a hostile one fed the program, each written
    // here byte by byte: every run ends (hung within a minute fails it), by
    // exit status 1 with the reason naming the file, or by 0 with a warning
    // naming it. None is killed by a signal, under a 3 GiB address space too
    // (where the sanitizers' shadow memory lets one be set).
    const auto good = file ("good.wav");
    // One second of stereo music, written as the good B and reused below to build a float file
    // carrying two infinities.
    const auto music = kvr::test::makeMusic (int64_t (rate), 2, rate, 3);
    ASSERT_TRUE (kvr::test::writeAudio (good, music, rate));

    // Builds a RIFF/WAVE file from a format chunk, then any chunks in "before", then the data
    // chunk.
    const auto wav = [] (const bytes::WavFormat& format, const Bytes& before, const Bytes& samples) {
        return bytes::riff (Bytes().add (bytes::wavFormat (format)).add (before).add (bytes::chunk ("data", samples)));
    };
    // Packs frames × 2 random 16-bit values into little-endian words: 30000 frames give 120000
    // bytes.
    const auto stereo16 = [] (int frames) {
        return bytes::wholeWords (bytes::wholeSamples (size_t (2 * frames), 16, 5), 16, 2, false);
    };
    // In a header where the fmt chunk comes right after "WAVE", byte 23 is the high byte of the
    // little-endian channel count. Setting it to 0x29 over a count of 2 gives 0x29 × 256 + 2 =
    // 10498, the count the expected message names.
    auto byte23 = wav ({}, {}, stereo16 (30000));
    byte23.data[23] = char (0x29);
    std::vector<float> withInf;
    for (int i = 0; i < music.getNumSamples(); ++i)
        for (int c = 0; c < 2; ++c)
            withInf.push_back (music.getSample (c, i));
    // Interleaved stereo, so index 2 × 12000 is the left sample of frame 12000 and 2 × 36000 + 1
    // is the right sample of frame 36000: two samples, matching the warning's count.
    withInf[2 * 12000] = withInf[2 * 36000 + 1] = std::numeric_limits<float>::infinity();
    Bytes sampler;
    // Nine 32-bit fields, as in the standard smpl chunk header, with the loop-count field (index
    // 7) set to 0x7fffffff. The 24 zero bytes added later hold one loop record.
    for (int field = 0; field < 9; ++field)
        sampler.le (field == 7 ? 0x7fffffffu : 0u, 4);
    const auto aiff = [] (uint32_t frames, const Bytes& sound) {
        return bytes::form ("AIFF", Bytes().add (bytes::aiffCommon ({ 2, frames })).add (sound));
    };
    // 36000 frames of stereo 16-bit big-endian data, as AIFF stores it. Removing 4 bytes drops
    // exactly one frame, leaving 35999 against the header's 36000.
    auto shortOfOne = bytes::wholeWords (bytes::wholeSamples (2 * 36000, 16, 6), 16, 2, true);
    shortOfOne.data.resize (shortOfOne.size() - 4);

    struct Case
    {
        const char* name;
        Bytes bytes;
        const char* extension;
        int status;
        // The expected text always follows the file's path. Status 0 cases must show it as a
        // warning line, and status 1 cases as the error.
        const char* says;   // after "B <path>: ", or after "kvr-host: warning: B <path>: " for status 0
        // Marks the cases whose claimed sizes are large enough to matter under a capped address
        // space. Only these are run a second time with the cap.
        bool underAddressLimit = false;
    };
    const Case cases[] = {
        { "2881 channels of 16 bits, one frame", wav ({ 1, 2881 }, {}, Bytes().zeros (2881 * 2)), ".wav", 1,
          "its header gives 2881 channels, more than a track of a host session holds (1 to 64)" },
        { "a stereo WAV with byte 23 changed", byte23, ".wav", 1, "its header gives 10498 channels" },
        { "an AIFF of 32767 channels",
          bytes::form ("AIFF", Bytes().add (bytes::aiffCommon ({ 32767, 1 })).add (bytes::aiffSound (Bytes().zeros (65534)))),
          ".aiff", 1, "its header gives 32767 channels" },
        { "a 'bext' chunk claiming 2 GiB",
          wav ({}, bytes::chunk ("bext", Bytes().zeros (602), false, 0x80000000u), stereo16 (16000)), ".wav", 1, "damaged: its 'bext' chunk claims 2147483648 bytes", true },
        { "a 'smpl' chunk claiming 2 GiB and 2^31 loops",
          wav ({}, bytes::chunk ("smpl", Bytes (sampler).zeros (24), false, 0x80000000u), stereo16 (16000)), ".wav", 1,
          "damaged: its 'smpl' chunk claims 2147483648 bytes", true },
        { "12-bit samples in 16-bit words", wav ({ 1, 2, 12, 2 }, {}, stereo16 (16000)), ".wav", 1,
          "12-bit samples in a 16-bit word are not a layout KELVARO reads" },
        { "floating point of 16 bits", wav ({ 3, 2, 16 }, {}, stereo16 (16000)), ".wav", 1,
          "16-bit floating-point samples are not a layout KELVARO reads" },
        { "an AIFF without its sound data", aiff (36000, {}), ".aiff", 1, "damaged: it has no sound data (SSND) chunk" },
        { "two +Inf samples", wav ({ 3, 2, 32 }, {}, bytes::floatWords (withInf, false)), ".wav", 0,
          "2 of its samples are not finite (infinite or not a number): read as 0" },
        { "an AIFF whose sound data holds a frame fewer than its header announces", aiff (36000, bytes::aiffSound (shortOfOne)),
          ".aiff", 0,
          "its header claims 36000 samples (0.750 s) of audio but its sound data (SSND) chunk holds 35999 samples (0.750 s)" },
    };
    const auto path = [] (const juce::File& f) { return f.getFullPathName().toStdString(); };
    kvr::test::RunSetup setup;
    setup.deadlineSeconds = 60;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto hostile = file (juce::String ("hostile") + c.extension);
        ASSERT_TRUE (bytes::write (hostile, c.bytes));
        // The hostile file is always B. A status 0 run must still say why, as a warning prefixed
        // with kvr-host.
        const auto expected = (c.status == 0 ? "kvr-host: warning: B " : "B ") + path (hostile) + ": " + c.says;
        auto run = runHost ({ "compare", path (good), path (hostile) }, setup);
        // Each run must end within the deadline, not be killed by a signal, and exit with the
        // expected status.
        EXPECT_FALSE (run.hung);
        EXPECT_EQ (run.signal, 0);
        EXPECT_EQ (run.status, c.status) << run.err;
        EXPECT_NE (run.err.find (expected), std::string::npos) << run.err;
        // Sanitizer builds reserve large shadow memory that a 3 GiB cap would break, so the capped
        // rerun is skipped there.
        if (! c.underAddressLimit || kvr::test::sanitizedBuild)
            continue;
        kvr::test::RunSetup limited = setup;
        limited.program = "/bin/sh";
        // ulimit -v counts KiB, so 3145728 is 3 GiB. With sh -c, the arguments after the script
        // become $0, $1 and $2, so exec replaces the shell with the host program under the cap.
        run = runHost ({ "-c", "ulimit -v 3145728 && exec \"$0\" compare \"$1\" \"$2\"", kvr::test::hostPath(), path (good),
                         path (hostile) },
                       limited);
        EXPECT_FALSE (run.hung);
        EXPECT_EQ (run.signal, 0);
        EXPECT_EQ (run.status, 1) << run.err;
        EXPECT_NE (run.err.find (expected), std::string::npos) << run.err;
    }

    // A FLAC stream announcing 2^36 - 1 samples over 1 s of frames: read as
    // the 1 s it holds, its claim named in a warning, before the plug-in
    // captures anything (the capture is sized by the length announced).
    const auto endless = file ("endless.flac");
    // A one-second 16-bit FLAC written by the test's own writer. Its STREAMINFO block is then
    // edited in place.
    ASSERT_TRUE (kvr::test::writeAudio (endless, music, rate, { "FLAC", ".flac", 16 }));
    {
        juce::MemoryBlock b;
        ASSERT_TRUE (endless.loadFileAsData (b));
        // In STREAMINFO, the four 16-bit and 24-bit size fields take 10 bytes, and the 20-bit
        // rate, 3-bit channels and 5-bit depth take 28 bits. The 36-bit sample count therefore
        // begins in the low nibble of byte 13 of the block.
        const size_t total = 4 + 4 + 13;   // "fLaC", the block's header, 13 bytes up to the length's 36 bits
        // Sets the top four bits of the count, and the following four bytes set its low 32. The
        // count becomes 2^36 - 1 = 68719476735 samples, which is 1431655.765 s at 48000 Hz, as the
        // warning says.
        b[total] = char (uint8_t (b[total]) | 0x0F);
        for (size_t i = total + 1; i < total + 5; ++i)
            b[i] = char (0xFF);
        ASSERT_TRUE (endless.replaceWithData (b.getData(), b.getSize()));
    }
    // The endless file is A here. It must be read for the second it holds, with a warning, and the
    // run must still succeed.
    const auto run = runHost ({ "compare", path (endless), path (good) }, setup);
    EXPECT_EQ (run.status, 0) << run.err;
    EXPECT_NE (run.err.find ("kvr-host: warning: A " + path (endless) + ": its header claims 1431655.765 s of audio but "
                             "the file holds 1.000 s: read to the end of the file"),
               std::string::npos)
        << run.err;
}

TEST_F (HostCompare, TheLayoutReportedIsTheOneTheChannelMaskNames)
{
    // 5.1 against 6.0 (a back centre where 5.1 has its LFE): the same count of
    // channels, which the plug-in compares, under the layouts the files name.
    namespace bytes = kvr::test::bytes;
    // Six channels of one second with seed 8, quantised to 16-bit integers by rounding each sample
    // × 32767.
    const auto music = kvr::test::makeMusic (int64_t (rate), 6, rate, 8);
    std::vector<int64_t> values;
    for (int i = 0; i < music.getNumSamples(); ++i)
        for (int c = 0; c < 6; ++c)
            values.push_back (int64_t (std::lrint (music.getSample (c, i) * 32767.0f)));
    // Little-endian 16-bit words, interleaved in the order the values were pushed: frame by frame,
    // channel by channel.
    const auto samples = bytes::wholeWords (values, 16, 2, false);
    // Writes a WAVE_FORMAT_EXTENSIBLE file, tag 0xFFFE, with six 16-bit channels at 48000 Hz and
    // the given channel mask. Both files share the same data and differ only in the mask.
    const auto written = [&] (const char* name, uint32_t mask) {
        const auto f = file (name);
        EXPECT_TRUE (bytes::write (f, bytes::riff (bytes::Bytes().add (bytes::wavFormat ({ 0xFFFE, 6, 16, 0, 48000, 16, mask }))
                                                        .add (bytes::chunk ("data", samples)))));
        return f.getFullPathName().toStdString();
    };
    // In the standard speaker mask, 0x3F sets the front three, LFE and the two backs. 0x707 sets
    // the front three, back centre and the two sides. Both have six channels, so the plug-in can
    // compare them.
    const auto a = written ("5.1.wav", 0x3F), b = written ("6.0.wav", 0x707);
    const auto run = runHost ({ "compare", a, b, "--json" });
    ASSERT_EQ (run.status, 0) << run.err;
    const auto report = parse (run);
    EXPECT_EQ (report["a"]["layout"], "5.1");
    EXPECT_EQ (report["b"]["layout"], "6.0");
    // B's channel names must follow its mask's speakers in file order, the back centre reading as
    // Cs.
    EXPECT_EQ (report["b"]["channelNames"], json ({ "L", "C", "R", "Ls", "Cs", "Rs" }));
}

TEST_F (HostCompare, AWrongCommandLineIsAUsageError)
{
    // Each command line is wrong in its own way: no command, an unknown one, one file, a bad or
    // out-of-range sensitivity, an unknown mode, --monitor without --render, --render without
    // --monitor, a target ending in a slash, a range whose end precedes its start, --preview
    // without a render, and an unknown option.
    const std::vector<std::vector<std::string>> cases = {
        {},
        { "comparing" },
        { "compare", "only-one.wav" },
        { "compare", "--sensitivity", "loud" },
        { "compare", "--sensitivity", "-5" },
        { "compare", "--mode", "fast" },
        { "compare", "--monitor", "diff" },
        { "compare", "--render", "out.wav" },
        { "compare", "--render", "out.wav/", "--monitor", "b" },
        { "compare", "--range", "2:1", "--render", "out.wav", "--monitor", "b" },
        { "compare", "--preview" },
        { "compare", "--no-such-option" },
    };
    for (const auto& args : cases)
    {
        const auto run = runHost (args);
        // Usage errors exit with 2, distinct from the 1 of a file or run failure. The trace shows
        // the case's last argument.
        EXPECT_EQ (run.status, 2) << (args.empty() ? std::string() : args.back());
        EXPECT_NE (run.err.find ("usage: kvr-host"), std::string::npos) << run.err;
    }
    // --help is not an error and exits with 0.
    EXPECT_EQ (runHost ({ "compare", "--help" }).status, 0);
}

TEST_F (HostCompare, RenderedDiffOfIdenticalFilesIsSilentAndRenderedBIsB)
{
    const auto a = file ("same.wav");
    const auto music = kvr::test::makeMusic (int64_t (3 * rate), 2, rate, 21);
    ASSERT_TRUE (kvr::test::writeAudio (a, music, rate));
    const auto path = a.getFullPathName().toStdString();

    const auto diff = file ("diff.wav");
    // Compares a file with itself, so the rendered difference must be silent for the whole length.
    const auto diffRun = runHost ({ "compare", path, path, "--render", diff.getFullPathName().toStdString(), "--monitor", "diff" });
    ASSERT_EQ (diffRun.status, 0) << diffRun.err;
    double writtenRate = 0.0;
    const auto silence = kvr::test::readAudio (diff, &writtenRate);
    EXPECT_EQ (writtenRate, rate);
    ASSERT_EQ (silence.getNumSamples(), music.getNumSamples());
    // The peak of the difference must stay below -120 dB, that is 10^-6 in linear amplitude.
    EXPECT_LT (silence.getMagnitude (0, silence.getNumSamples()), std::pow (10.0f, -120.0f / 20.0f));

    // B over B's whole range comes from the capture; over a range of it, from
    // the host's input placed in B: both are B, sample for sample.
    struct Case
    {
        std::vector<std::string> range;
        int from, to;
    };
    // With no range, all of B is rendered. The range 1:2.5 selects samples 48000 to 120000 at
    // 48000 Hz, 72000 in all.
    const Case cases[] = { { {}, 0, music.getNumSamples() }, { { "--range", "1:2.5" }, int (rate), int (2.5 * rate) } };
    for (const auto& c : cases)
    {
        const auto out = file ("b.wav");
        std::vector<std::string> args { "compare", path, path, "--render", out.getFullPathName().toStdString(), "--monitor", "b" };
        args.insert (args.end(), c.range.begin(), c.range.end());
        const auto run = runHost (args);
        ASSERT_EQ (run.status, 0) << run.err;
        const auto rendered = kvr::test::readAudio (out);
        // The rendered length must equal the range exactly, and each sample must equal the source
        // bit for bit. Only exact equality counts.
        ASSERT_EQ (rendered.getNumSamples(), c.to - c.from);
        int wrong = 0;
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < rendered.getNumSamples(); ++i)
                wrong += rendered.getSample (ch, i) != music.getSample (ch, c.from + i);
        EXPECT_EQ (wrong, 0);
    }
}

TEST_F (HostCompare, APreviewRendersInRealTimeThroughThePreviewState)
{
    const auto a = file ("same.wav");
    const auto music = kvr::test::makeMusic (int64_t (2 * rate), 2, rate, 22);
    ASSERT_TRUE (kvr::test::writeAudio (a, music, rate));
    const auto out = file ("preview.wav");
    // Renders 0.5 s to 1 s of B, 24000 samples, through the preview path, and asks for a JSON
    // report of it.
    const auto run = runHost ({ "compare", a.getFullPathName().toStdString(), a.getFullPathName().toStdString(), "--render",
                                out.getFullPathName().toStdString(), "--monitor", "b", "--range", "0.5:1", "--preview", "--json" });
    ASSERT_EQ (run.status, 0) << run.err;
    EXPECT_TRUE (parse (run)["render"]["preview"].get<bool>());
    const auto rendered = kvr::test::readAudio (out);
    ASSERT_EQ (rendered.getNumSamples(), int (0.5 * rate));
    // The plug-in's log in the fixture's home must record that the render went through preview,
    // for source 1.
    const auto log = home.base().getChildFile ("state/KELVARO/ptsl.log").loadFileAsString();
    EXPECT_NE (log.indexOf ("render: preview, source 1"), -1) << log;
}

TEST_F (HostCompare, TheDemoFindsItsPlantedChanges)
{
    // With no files given, compare runs on the built-in demo. Its planted changes follow the full
    // DemoPlan, whose boost frequency differs from the short plan's.
    const auto run = runHost ({ "compare", "--json" });
    ASSERT_EQ (run.status, 0) << run.err;
    const auto report = parse (run);
    EXPECT_EQ (report["a"]["name"], "demo A");
    expectPlanted (report, kvr::material::makeDemoPair(), kvr::material::DemoPlan().boostHz);
}

TEST_F (HostCompare, ClosingAndReopeningThePlugInKeepsTheCaptures)
{
    const auto [a, b] = plantedFiles();
    const auto once = runHost ({ "compare", a, b, "--json" });
    // The same files with --reopen must give a report equal in every field to a plain run, so the
    // captures survive the plug-in being closed and reopened.
    const auto reopened = runHost ({ "compare", a, b, "--json", "--reopen" });
    ASSERT_EQ (reopened.status, 0) << reopened.err;
    EXPECT_EQ (parse (reopened), parse (once));
}

TEST_F (HostCompare, ProgressGoesToATerminalOnlyNeverIntoAPipe)
{
    const auto [a, b] = plantedFiles();
    // Run with standard error on a pipe, where no progress may be written.
    const auto piped = runHost ({ "compare", a, b });
    ASSERT_EQ (piped.status, 0);
    EXPECT_EQ (piped.err, "");

    // Run with the extra argument set, which must show each progress step on standard error. The
    // report on standard output must be identical to the piped run's.
    const auto watched = runHost ({ "compare", a, b }, true);
    ASSERT_EQ (watched.status, 0);
    for (const char* step : { "capturing A", "capturing B", "comparing" })
        EXPECT_NE (watched.err.find (step), std::string::npos) << watched.err;
    EXPECT_EQ (watched.out, piped.out) << "the report is the same either way";
}

TEST_F (HostCompare, AFailureEndsTheRunWhereverAndWheneverItArrives)
{
    // Each fault is planted in the plug-in's session (see faults/FaultRunner):
    // a worker refused its thread or out of memory at a point of the job, on
    // its own or together with the comparison's end, in whichever order the
    // threads make of it. Whatever arrives, the run ends with the reason.
    const auto same = file ("same.wav");
    // One file compared with itself. Only the planted fault can make these runs fail.
    ASSERT_TRUE (kvr::test::writeAudio (same, kvr::test::makeMusic (int64_t (2 * rate), 2, rate, 31), rate));
    const auto path = same.getFullPathName().toStdString();

    struct Case
    {
        const char* fault;
        const char* reason;
        int runs;
    };
    // Each fault has its reason, or the start of it, and a number of repeat runs. The faults that
    // race the comparison's end are repeated more often, so that more thread orderings are tried.
    const Case cases[] = {
        { "scanThreadOfA", "kvr-host: Could not start the scan of A: the system has no thread to spare.\n", 4 },
        { "scanOfAWhileComparing", "kvr-host: Not enough memory to check A for flags.\n", 4 },
        { "scanOfBWithTheComparisonsEnd", "kvr-host: Not enough memory to check B for flags.\n", 12 },
        { "everythingAtTheComparisonsEnd", "kvr-host: Not enough memory to ", 12 },
    };
    kvr::test::RunSetup setup;
    setup.program = KVR_HOST_FAULTS;
    setup.deadlineSeconds = 60;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.fault);
        bool ended = true;
        // Repeats stop at the first run that does not end as required, so one failure is reported
        // once per case.
        for (int run = 0; run < c.runs && ended; ++run)
        {
            const auto ran = runHost ({ c.fault, "compare", path, path, "--json" }, setup);
            // A run has ended correctly when it has not hung, exited with 1, started standard
            // error with the reason, and written nothing to standard output.
            ended = ! ran.hung && ran.status == 1 && ran.err.rfind (c.reason, 0) == 0 && ran.out.empty();
            EXPECT_TRUE (ended) << "run " << run << (ran.hung ? " did not end" : "") << ", exit " << ran.status
                                << ": " << ran.err << ran.out;
        }
    }
}
/** The names in a folder, hidden ones too, sorted. */
std::vector<std::string> namesIn (const juce::File& folder)
{
    std::vector<std::string> names;
    // Uses std::filesystem rather than JUCE so that every entry, hidden ones included, is listed
    // by its raw name.
    for (const auto& entry : std::filesystem::directory_iterator (folder.getFullPathName().toStdString()))
        names.push_back (entry.path().filename().string());
    std::sort (names.begin(), names.end());
    return names;
}

TEST_F (HostCompare, ARenderReplacesItsTargetOnlyOnceItSucceeded)
{
    const auto good = file ("good.wav"), other = file ("44k1.wav");
    const auto music = kvr::test::makeMusic (int64_t (rate), 2, rate, 41);
    ASSERT_TRUE (kvr::test::writeAudio (good, music, rate));
    // Same seed as good.wav but at 44100 Hz, so a compare against it fails on the rate.
    ASSERT_TRUE (kvr::test::writeAudio (other, kvr::test::makeMusic (44100, 2, 44100.0, 41), 44100.0));
    const auto path = [] (const juce::File& f) { return f.getFullPathName().toStdString(); };
    const auto out = file ("out");
    const std::string kept = "a file the user had here\n";

    struct Case
    {
        const char* what;
        juce::File a, b;
        std::vector<std::string> options;
        bool folder;          // the target is an empty folder, else a file holding kept
        int status;
        const char* reason;   // on standard error
    };
    // Four ways for the run to fail after the target was named, and one success. The target must
    // be left untouched by each failure and replaced only by the success.
    const Case cases[] = {
        { "A is missing", file ("missing.wav"), good, {}, false, 1, "no such file" },
        { "the range runs past the end of B", good, good, { "--range", "0.5:3" }, false, 1, "reaches past the end of B" },
        { "the rates differ", other, good, {}, false, 1, "A and B have different sample rates." },
        { "the target is a folder", good, good, {}, true, 1, "it is a folder" },
        { "the render succeeds", good, good, {}, false, 0, "" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // The out folder is emptied and recreated for each case, so any leftover file beside the
        // target can be blamed on this run alone.
        ASSERT_TRUE (out.deleteRecursively());
        ASSERT_TRUE (out.createDirectory());
        const auto target = out.getChildFile ("render.wav");
        // Prepares the target: either an empty folder or a file holding kept, written without a
        // byte order mark and with "\n" line endings, so it reads back equal to kept.
        ASSERT_TRUE (c.folder ? target.createDirectory().wasOk() : target.replaceWithText (kept, false, false, "\n"));
        std::vector<std::string> args { "compare", path (c.a), path (c.b), "--render", path (target), "--monitor", "b" };
        args.insert (args.end(), c.options.begin(), c.options.end());
        const auto run = runHost (args);
        EXPECT_EQ (run.status, c.status) << run.err;
        EXPECT_NE (run.err.find (c.reason), std::string::npos) << run.err;
        // Whatever the outcome, the folder must hold only render.wav. No temporary or partial file
        // may be left beside it.
        EXPECT_EQ (namesIn (out), std::vector<std::string> { "render.wav" }) << "nothing left beside the target";
        if (c.folder)
            EXPECT_TRUE (target.isDirectory());
        else if (c.status != 0)
            EXPECT_EQ (target.loadFileAsString().toStdString(), kept);
        else
            EXPECT_EQ (kvr::test::readAudio (target).getNumSamples(), music.getNumSamples());
    }
}

// A range narrower than B's samples lie apart selects nothing: a wrong
// command line, told as soon as B's rate is known, before the plug-in is so
// much as opened.
TEST_F (HostCompare, ARangeThatHoldsNoSampleIsRefusedBeforeAnythingIsCompared)
{
    // One second of B at 48000 Hz. The refusal must name that rate and the spacing between samples
    // that follows from it.
    const auto b = file ("b.wav");
    ASSERT_TRUE (kvr::test::writeAudio (b, kvr::test::makeMusic (int64_t (rate), 2, rate, 44), rate));
    const auto path = b.getFullPathName().toStdString();
    const auto out = file ("out.wav");
    // This log appears only once the plug-in is opened. Its absence shows that the range was
    // refused before that point.
    const auto log = home.base().getChildFile ("state/KELVARO/ptsl.log");

    // At 48 kHz samples lie 20.8 µs apart; each range rounds to the same
    // sample at both ends.
    for (const char* range : { "0:0.00001", "0.5:0.50001", "1:1.000001" })
    {
        SCOPED_TRACE (range);
        const auto run = runHost ({ "compare", path, path, "--render", out.getFullPathName().toStdString(), "--monitor",
                                    "b", "--range", range });
        EXPECT_EQ (run.status, 2);
        const std::string said = std::string ("kvr-host compare: --range ") + range
                                 + " holds no sample of B, whose samples are 0.0208 ms apart at 48000 Hz\nusage: ";
        // Status 2 marks this as a usage error. Standard error must begin with the exact reason
        // and then the usage text.
        EXPECT_EQ (run.err.substr (0, said.size()), said) << run.err;
        EXPECT_EQ (run.out, "");
        EXPECT_FALSE (out.exists());
        EXPECT_FALSE (log.exists()) << "the plug-in was opened: " << log.loadFileAsString();
    }
}

TEST_F (HostCompare, AReportThatCannotBeWrittenFailsTheRun)
{
    const auto same = file ("same.wav");
    ASSERT_TRUE (kvr::test::writeAudio (same, kvr::test::makeMusic (int64_t (rate), 2, rate, 43), rate));
    // Relies on the Linux device /dev/full, on which every write fails with "No space left on
    // device".
    ASSERT_TRUE (juce::File ("/dev/full").exists());
    const auto path = same.getFullPathName().toStdString();
    using Output = kvr::test::RunSetup::Output;

    struct Case
    {
        const char* what;
        Output output;
        bool json;
        bool ignoreSigpipe;
        const char* reason;   // the whole of standard error
    };
    // Each case gives the output setup, whether the report is JSON, whether SIGPIPE is ignored,
    // and the exact standard error expected.
    const Case cases[] = {
        { "JSON into a full device", Output::file, true, false, "kvr-host: cannot write the report: No space left on device\n" },
        { "text into a full device", Output::file, false, false, "kvr-host: cannot write the report: No space left on device\n" },
        { "standard output closed", Output::closed, true, false, "kvr-host: cannot write the report: Bad file descriptor\n" },
        // A reader that goes away ends the run quietly, as it ends any
        // command-line tool: by SIGPIPE, or with EPIPE where that is ignored.
        { "the reader has gone", Output::readerGone, true, false, "" },
        { "the reader has gone, SIGPIPE ignored", Output::readerGone, false, true, "" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        kvr::test::RunSetup setup;
        setup.output = c.output;
        setup.outputFile = "/dev/full";
        setup.ignoreSigpipe = c.ignoreSigpipe;
        std::vector<std::string> args { "compare", path, path };
        if (c.json)
            args.push_back ("--json");
        const auto run = runHost (args, setup);
        EXPECT_FALSE (run.hung);
        // Every case must exit with 1, except when the reader has gone and SIGPIPE is left at its
        // default, where being killed by SIGPIPE also counts as ending properly.
        EXPECT_TRUE (run.status == 1 || (run.signal == SIGPIPE && c.output == Output::readerGone && ! c.ignoreSigpipe))
            << "exit " << run.status << ", signal " << run.signal;
        // Standard error must match exactly: one line naming the system's reason, or nothing at
        // all when the reader has gone.
        EXPECT_EQ (run.err, c.reason);
    }
}

TEST (PrintableText, ControlCharactersShowAsEscapesAndEveryOtherCharacterAsItIs)
{
    struct Case
    {
        const char* what;
        std::string text, shown;
    };
    const Case cases[] = {
        { "plain", "mix v2 (final).wav", "mix v2 (final).wav" },
        { "ESC sequences", "a\x1b]0;title\x07\x1b[31mb", "a\\x1b]0;title\\x07\\x1b[31mb" },
        { "newline, tab, return", "a\nb\tc\rd", "a\\nb\\tc\\rd" },
        { "other C0 controls and DEL", std::string ("\x01\x08\x0b\x7f", 4), "\\x01\\x08\\x0b\\x7f" },
        { "a backslash cannot forge an escape", "a\\x1b", "a\\\\x1b" },
        { "UTF-8 kept", "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x8e\xb5 \xc2\xa0", "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x8e\xb5 \xc2\xa0" },
        { "C1 controls", "\xc2\x9b" "31m\xc2\x85", "\\u009b31m\\u0085" },
        { "bytes that are not UTF-8", "\x9b" "31m \xff \xe2\x80 \xc0\xaf \xed\xa0\x80",
          "\\x9b31m \\xff \\xe2\\x80 \\xc0\\xaf \\xed\\xa0\\x80" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        EXPECT_EQ (kvr::host::printable (c.text), c.shown);
        // The juce::String overload is only tried for valid UTF-8, because fromUTF8 could not
        // carry the other cases' bytes intact.
        if (juce::CharPointer_UTF8::isValidString (c.text.c_str(), int (c.text.size())))
        {
            EXPECT_EQ (kvr::host::printable (juce::String::fromUTF8 (c.text.c_str(), int (c.text.size()))), c.shown);
        }
    }
}

TEST (PrintableText, JsonNamesKeepUtf8AndShowEveryOtherByteReversibly)
{
    struct Case
    {
        const char* what;
        std::string bytes, held;   // the name, and the text the JSON holds for it
    };
    // Valid UTF-8 and controls pass through for the JSON writer to escape. Each byte outside valid
    // UTF-8, including overlong forms, cut sequences and surrogates, becomes \xNN, and a literal
    // backslash is doubled so that it cannot be mistaken for one.
    const Case cases[] = {
        { "plain", "mix v2 (final).wav", "mix v2 (final).wav" },
        { "UTF-8 and controls kept, for JSON to escape", "caf\xc3\xa9\t\xc2\x9b\n", "caf\xc3\xa9\t\xc2\x9b\n" },
        { "a byte that is not UTF-8", "\xff.wav", "\\xff.wav" },
        { "an overlong slash is no slash", "\xc0\xaf.wav", "\\xc0\\xaf.wav" },
        { "a cut sequence and a surrogate", "\xe2\x80 \xed\xa0\x80", "\\xe2\\x80 \\xed\\xa0\\x80" },
        { "a backslash cannot forge a byte", "\\xff.wav", "\\\\xff.wav" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto held = kvr::host::jsonName (c.bytes);
        EXPECT_EQ (held, c.held);
        // The held form must itself be valid UTF-8, or the JSON writer could not emit it.
        EXPECT_TRUE (juce::CharPointer_UTF8::isValidString (held.c_str(), int (held.size())));

        // Read back as the README says: \\ is a backslash, \xNN a byte.
        std::string back;
        for (size_t i = 0; i < held.size(); ++i)
        {
            // At the last character, held[i + 1] reads the string's terminating null, which
            // std::string guarantees, so the test is still well defined there.
            if (held[i] == '\\' && held[i + 1] == 'x')
            {
                back += char (std::stoi (held.substr (i + 2, 2), nullptr, 16));
                // Together with the loop's own step, this skips all four characters of \xNN.
                i += 3;
            }
            else
            {
                back += held[i];
                // A doubled backslash stands for one backslash, so its second character is
                // skipped.
                i += held[i] == '\\' ? 1 : 0;
            }
        }
        EXPECT_EQ (back, c.bytes);
    }
}

// A name of any bytes that JUCE can carry reads in the JSON report as
// jsonName gives it: two different names never print the same, and the
// bytes can be had back. A name JUCE would cut short as it copies it is
// refused before anything is read.
TEST_F (HostCompare, NamesThatAreNotUtf8ReadApartInTheJsonReportOrAreRefused)
{
    const auto good = file ("good.wav");
    ASSERT_TRUE (kvr::test::writeAudio (good, kvr::test::makeMusic (int64_t (rate / 2), 2, rate, 46), rate));
    const auto folder = home.base().getFullPathName().toStdString();
    const auto goodPath = good.getFullPathName().toStdString();

    struct Case
    {
        std::string name, held;   // held: as the JSON holds it; empty: refused
    };
    // Each name either passes through jsonName, giving held, or, where held is empty, is one JUCE
    // cannot carry and must be refused. Latin-1 é is a lone invalid byte and is kept as \xe9.
    const Case cases[] = {
        { "\xff.wav", "\\xff.wav" },
        { "\xfe.wav", "\\xfe.wav" },
        { "caf\xe9.wav", "caf\\xe9.wav" },   // Latin-1
        { "\\xff.wav", "\\\\xff.wav" },
        { "caf\xc3\xa9.wav", "caf\xc3\xa9.wav" },
        { "\xc0\xaf.wav", "" },   // an overlong slash
        // A lead byte whose sequence breaks off at once: JUCE reads it as
        // the text's end.
        { "x\xf0 and more of the name.wav", "" },
    };
    // Collects A's name from each accepted case. A repeat would mean two different names printing
    // the same.
    std::set<std::string> seen;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (kvr::host::printable (c.name));
        // The render target's name carries the same bytes, so the render path in the report is
        // checked with the same escaping.
        const auto path = folder + "/" + c.name, out = folder + "/out " + c.name;
        std::filesystem::copy_file (goodPath, path);
        // Both compare and serve are run on each name, and both must refuse the same names with
        // the same message.
        const auto run = runHost ({ "compare", path, goodPath, "--json", "--render", out, "--monitor", "b" });
        const auto served = runHost ({ "serve", path, goodPath });
        if (c.held.empty())
        {
            // The refusal names the path through printable, so the unreadable bytes show as
            // escapes rather than being written raw to the terminal.
            const auto refusal = "kvr-host: A " + kvr::host::printable (path)
                                 + ": its name holds bytes that are not UTF-8 and that KELVARO cannot carry (an "
                                   "overlong form, or a sequence that breaks off): rename the file\n";
            EXPECT_EQ (run.status, 1);
            EXPECT_EQ (run.err, refusal);
            EXPECT_EQ (served.status, 1);
            EXPECT_EQ (served.err, refusal);
            EXPECT_FALSE (std::filesystem::exists (out));
        }
        else
        {
            ASSERT_EQ (run.status, 0) << run.err;
            const auto report = parse (run);
            EXPECT_EQ (report["a"]["name"], c.held);
            // The folder goes through jsonName too, so the check holds wherever the temporary
            // folder lies.
            EXPECT_EQ (report["a"]["path"], kvr::host::jsonName (folder) + "/" + c.held);
            EXPECT_EQ (report["render"]["path"], kvr::host::jsonName (folder) + "/out " + c.held);
            EXPECT_TRUE (seen.insert (report["a"]["name"]).second);
            EXPECT_TRUE (std::filesystem::exists (out)) << "the render under its own name";
            EXPECT_EQ (served.status, 0) << served.err;
            EXPECT_EQ (served.err, "");
        }
        // Gone before the fixture's folder is removed through JUCE, which
        // could not carry every one of these names either.
        std::filesystem::remove (path);
        // A refused run must not have created the render, but the remove is harmless if it is
        // absent.
        std::filesystem::remove (out);
    }
}

/** Whether text holds a control character other than the newlines that end
    its lines. */
bool holdsControls (const std::string& text)
{
    // The cast makes bytes of 0x80 and above count as non-controls even where char is signed, so
    // UTF-8 and stray high bytes are not flagged here.
    return std::any_of (text.begin(), text.end(), [] (char c) {
        return c != '\n' && ((unsigned char) c < 0x20 || c == 0x7f);
    });
}

TEST_F (HostCompare, ControlCharactersInFileNamesAreEscapedInTheTextAndTheMessages)
{
    const auto good = file ("good.wav");
    const auto music = kvr::test::makeMusic (int64_t (rate), 2, rate, 45);
    ASSERT_TRUE (kvr::test::writeAudio (good, music, rate));
    const auto folder = home.base().getFullPathName().toStdString();

    struct Case
    {
        const char* what;
        std::string raw, shown;   // in the name, and as printed
    };
    // ESC sequences that a terminal would act on, a newline that could forge a line of the report,
    // and a tab.
    const Case cases[] = {
        { "ESC", "\x1b]0;owned\x07\x1b[2J", "\\x1b]0;owned\\x07\\x1b[2J" },
        { "newline", "\nB  forged line", "\\nB  forged line" },
        { "tab", "\t", "\\t" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // The control characters sit in the middle of the name, between "mix" and ".wav".
        const auto name = "mix" + c.raw + ".wav";
        const auto path = folder + "/" + name, shown = folder + "/mix" + c.shown + ".wav";
        // Cut short, so that its header claims more than it holds: read with
        // a warning that names it.
        const juce::File cut (juce::String::fromUTF8 (path.c_str()));
        ASSERT_TRUE (kvr::test::writeAudio (cut, music, rate));
        // Truncating the file to half its size leaves the header claiming more audio than remains,
        // which triggers a warning naming the file.
        ASSERT_EQ (::truncate (path.c_str(), off_t (cut.getSize() / 2)), 0);

        // The text report: A's line names it escaped, and B's line follows.
        const auto text = runHost ({ "compare", path, good.getFullPathName().toStdString() });
        ASSERT_EQ (text.status, 0) << text.err;
        // The report's first line must begin with A's escaped path, two spaces, and its rate.
        EXPECT_EQ (text.out.rfind ("A  " + shown + "  48000 Hz", 0), 0u) << text.out;
        const auto bLine = "B  " + good.getFullPathName().toStdString() + "  ";
        // The line after the first must start with B's line, showing that an escaped newline in
        // A's name forged no extra line.
        EXPECT_EQ (text.out.substr (text.out.find ('\n') + 1, bLine.size()), bLine) << text.out;
        EXPECT_FALSE (holdsControls (text.out)) << text.out;
        // The warning, one line.
        EXPECT_EQ (text.err.rfind ("kvr-host: warning: A " + shown + ": its header claims", 0), 0u) << text.err;
        // The warning is exactly one line. A raw newline in the name would have split it.
        EXPECT_EQ (std::count (text.err.begin(), text.err.end(), '\n'), 1) << text.err;
        EXPECT_FALSE (holdsControls (text.err)) << text.err;

        // The JSON has the name as it is, escaped as JSON escapes it.
        const auto report = runHost ({ "compare", path, good.getFullPathName().toStdString(), "--json" });
        ASSERT_EQ (report.status, 0) << report.err;
        // In JSON, the path is held exactly as it is in the file system, since the JSON writer
        // escapes the controls. No raw control may remain in the output.
        EXPECT_EQ (parse (report)["a"]["path"], path);
        EXPECT_FALSE (holdsControls (report.out));

        // An error: the file is missing, for compare and for serve alike.
        ASSERT_TRUE (cut.deleteFile());
        for (const char* command : { "compare", "serve" })
        {
            SCOPED_TRACE (command);
            const auto failed = runHost ({ command, path, good.getFullPathName().toStdString() });
            EXPECT_EQ (failed.status, 1);
            // Standard error must equal exactly the one escaped line, for compare and for serve
            // alike.
            EXPECT_EQ (failed.err, "kvr-host: A " + shown + ": no such file\n");
        }
    }
}
} // namespace
