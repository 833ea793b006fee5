/*
 * Checks the plug-in's parameters as a host sees them. Each of the five parameters is checked for
 * identity, default, steps and type. A table of normalised values is then sent through automation,
 * checking the text shown, the value stored, the session setting driven and the round trip from
 * real value back to normalised. Further tests cover clamping of out-of-range values, refusal of
 * non-finite ones, parameters missing on an uninitialised object and editor gestures routed
 * through the host. The last two cover the custom-data paths: the session block that writes the
 * session pointer, and the preview notification that sets previewing.
 */
#include "tests/aax/PluginFixture.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace
{
using kvr::DiffSettings;
using kvr::test::PluginTest;

constexpr AAX_CTypeID sessBlock = 0x73657373;   // 'sess'
constexpr AAX_CTypeID previewState = 0x41535076; // 'ASPv'

// The setting a parameter drives; Bypass drives none.
float settingOf (const char* id, const DiffSettings& s)
{
    // Copies the id into a std::string so the comparison matches characters, not pointer
    // addresses; an id not listed here, such as MasterBypassID, falls through to NaN.
    const std::string name = id;
    if (name == "Sensitivity")
        return s.sensitivityDb;
    if (name == "MatchLevel")
        return s.matchLevel;
    if (name == "MatchTone")
        return s.matchTone;
    if (name == "MatchDynamics")
        return s.matchDynamics;
    return std::numeric_limits<float>::quiet_NaN();
}

// One step of a parameter's table: the host sends normalised, then text, setting and stored are
// what the instance must show. For Sensitivity the rows fit -50 + n × 40 dB, so 0.3 gives -38 dB
// and 0.0125 gives -49.5 dB.
struct Shown
{
    double normalised;   // sent by the host
    const char* text;    // shown afterwards
    float setting;       // what the session then holds (NaN: no setting)
    double stored;       // the parameter's normalised value afterwards
};

struct ParameterCase
{
    const char* id;
    const char* name;
    double defaultNormalised;
    std::uint32_t steps;
    AAX_EParameterType type;
    // Steps run in order on one instance, so each step starts from the state the previous one
    // left.
    Shown shown[5];
};

constexpr float none = std::numeric_limits<float>::quiet_NaN();

// Rows follow the index order the host sees. Discrete rows change at 0.5: 0.49 and 0.2 read bypass
// or off, 0.5 reads on, and the stored value snaps to 0 or 1. The last Bypass row sends 1 again to
// check the return from bypass.
const ParameterCase parameterCases[] = {
    { "MasterBypassID", "Bypass", 0.0, 2, AAX_eParameterType_Discrete,
      { { 1, "on", none, 1 }, { 0, "bypass", none, 0 }, { 0.5, "on", none, 1 }, { 0.49, "bypass", none, 0 },
        { 1, "on", none, 1 } } },
    { "Sensitivity", "Sensitivity", 0.5, 41, AAX_eParameterType_Continuous,
      { { 0, "-50.00 dB", -50, 0 }, { 1, "-10.00 dB", -10, 1 }, { 0.5, "-30.00 dB", -30, 0.5 },
        { 0.3, "-38.00 dB", -38, 0.3 }, { 0.0125, "-49.50 dB", -49.5, 0.0125 } } },
    { "MatchLevel", "Match Level", 1.0, 2, AAX_eParameterType_Discrete,
      { { 0, "off", 0, 0 }, { 1, "on", 1, 1 }, { 0.2, "off", 0, 0 }, { 0.5, "on", 1, 1 }, { 0, "off", 0, 0 } } },
    { "MatchTone", "Match Tone", 1.0, 2, AAX_eParameterType_Discrete,
      { { 0, "off", 0, 0 }, { 1, "on", 1, 1 }, { 0.2, "off", 0, 0 }, { 0.5, "on", 1, 1 }, { 0, "off", 0, 0 } } },
    { "MatchDynamics", "Match Dynamics", 1.0, 2, AAX_eParameterType_Discrete,
      { { 0, "off", 0, 0 }, { 1, "on", 1, 1 }, { 0.2, "off", 0, 0 }, { 0.5, "on", 1, 1 }, { 0, "off", 0, 0 } } },
};

TEST_F (PluginTest, ParametersInOrderWithDefaultsStepsTypesTextsAndTheSettingsTheyDrive)
{
    auto& instance = open();
    auto* session = sessionOf (instance);
    ASSERT_NE (session, nullptr);
    const auto& params = *instance.parameters();

    // EffectInit pushed the defaults.
    const auto defaults = session->settings();
    // The default normalised 0.5 maps to -50 + 0.5 × 40 = -30 dB.
    EXPECT_EQ (defaults.sensitivityDb, -30.0f);
    EXPECT_TRUE (defaults.matchLevel && defaults.matchTone && defaults.matchDynamics);
    EXPECT_FALSE (defaults.detail);

    // The loop indexes parameterCases by position, so this count must match the table's five rows.
    ASSERT_EQ (params.GetNumberOfParameters(), 5);
    for (int index = 0; index < 5; ++index)
    {
        const auto& c = parameterCases[index];
        SCOPED_TRACE (c.id);
        const auto* p = params.GetParameter (index);
        ASSERT_NE (p, nullptr);
        EXPECT_EQ (p->Identifier(), c.id);
        EXPECT_EQ (p->Name(), c.name);
        EXPECT_TRUE (p->Automatable());
        EXPECT_EQ (p->GetNumberOfSteps(), c.steps);
        EXPECT_EQ (p->GetType(), c.type);
        EXPECT_EQ (p->GetNormalizedDefaultValue(), c.defaultNormalised);
        // Before any automation the current value must equal the default.
        EXPECT_EQ (p->GetNormalizedValue(), c.defaultNormalised);

        for (const auto& s : c.shown)
        {
            SCOPED_TRACE (s.normalised);
            EXPECT_EQ (instance.automate (c.id, s.normalised), 0);
            EXPECT_EQ (instance.text (c.id), s.text);
            // value_or(-1) turns a missing value into one no row stores, so an absent value fails
            // the check.
            EXPECT_DOUBLE_EQ (instance.normalised (c.id).value_or (-1), s.stored);
            // Bypass rows carry NaN and skip this, since it drives no setting.
            if (! std::isnan (s.setting))
            {
                EXPECT_FLOAT_EQ (settingOf (c.id, session->settings()), s.setting);
            }

            // The other way: the real value back to the normalised one.
            double back = -1;
            float real = 0;
            bool on = false;
            // Tries the float form first and falls back to bool; whichever succeeds must map back
            // to the stored normalised value within 1e-6. If neither succeeds, back stays -1 and
            // the check fails.
            if (p->GetValueAsFloat (&real))
            {
                EXPECT_TRUE (p->GetNormalizedValueFromFloat (real, &back));
            }
            else if (p->GetValueAsBool (&on))
            {
                EXPECT_TRUE (p->GetNormalizedValueFromBool (on, &back));
            }
            EXPECT_NEAR (back, s.stored, 1e-6);
        }
    }
    // No parameter drives detail, so the whole table must leave it at its default false.
    EXPECT_FALSE (session->settings().detail);
}

TEST_F (PluginTest, HostValuesOutsideTheRangeAreClampedAndNonFiniteOnesChangeNothing)
{
    auto& instance = open();
    auto* session = sessionOf (instance);
    ASSERT_NE (session, nullptr);

    // Automation to -55 dB (a normalised value below 0) is stored as -50 dB.
    EXPECT_EQ (instance.automate ("Sensitivity", -0.125), 0);
    EXPECT_EQ (session->settings().sensitivityDb, -50.0f);
    // 1.5 lies above the range and is clamped to the -10 dB end.
    EXPECT_EQ (instance.automate ("Sensitivity", 1.5), 0);
    EXPECT_EQ (session->settings().sensitivityDb, -10.0f);

    // Known values first, so the refused calls below have something to leave unchanged: 0.25 is
    // -40 dB and tone is off.
    ASSERT_EQ (instance.automate ("Sensitivity", 0.25), 0);
    ASSERT_EQ (instance.automate ("MatchTone", 0.0), 0);
    const auto before = session->settings();
    const double nonFinite[] = { std::nan (""), std::numeric_limits<double>::infinity(),
                                 -std::numeric_limits<double>::infinity() };
    // Each non-finite value must be refused with -20043 by both automation and restore, on the
    // continuous parameter and on both discrete ones, with the stored normalised value left as it
    // was.
    for (const char* id : { "Sensitivity", "MatchTone", "MasterBypassID" })
        for (double value : nonFinite)
        {
            SCOPED_TRACE (std::string (id) + " " + std::to_string (value));
            const auto stored = instance.normalised (id);
            EXPECT_EQ (instance.automate (id, value), -20043);
            EXPECT_EQ (instance.restore (id, value), -20043);
            EXPECT_EQ (instance.normalised (id), stored);
        }
    const auto after = session->settings();
    EXPECT_EQ (after.sensitivityDb, -40.0f);
    EXPECT_EQ (after.sensitivityDb, before.sensitivityDb);
    EXPECT_EQ (after.matchTone, before.matchTone);

    // An unknown parameter is refused by the base and changes no setting.
    EXPECT_NE (instance.automate ("Nope", 1.0), 0);
    EXPECT_EQ (session->settings().sensitivityDb, -40.0f);
}

TEST_F (PluginTest, AMissingParameterLeavesItsSetting)
{
    // The session keeps -40 dB and match tone off while parked...
    auto& first = open();
    ASSERT_EQ (first.automate ("Sensitivity", 0.25), 0);
    ASSERT_EQ (first.automate ("MatchTone", 0.0), 0);
    close (first);

    // ...and an object whose parameters are not there yet changes neither.
    auto& second = open (false);
    auto* session = sessionOf (second);
    ASSERT_NE (session, nullptr);
    // Without initialise the object has no parameters, so both calls fail and the parked session
    // keeps -40 dB and tone off, while level stays on as the first instance left it.
    EXPECT_NE (second.automate ("MatchLevel", 0.0), 0);
    EXPECT_NE (second.automate ("Sensitivity", 1.0), 0);
    EXPECT_EQ (session->settings().sensitivityDb, -40.0f);
    EXPECT_FALSE (session->settings().matchTone);
    EXPECT_TRUE (session->settings().matchLevel);
}

TEST_F (PluginTest, EditorGesturesGoThroughTheHost)
{
    auto& instance = open();
    auto& params = *instance.parameters();
    EXPECT_EQ (params.TouchParameter ("Sensitivity"), 0);
    EXPECT_EQ (params.SetParameterNormalizedValue ("Sensitivity", 0.75), 0);
    EXPECT_EQ (params.ReleaseParameter ("Sensitivity"), 0);
    // The parameters object hands touch, set and release to the host side, which records them in
    // order; the set still reaches the session, 0.75 giving -50 + 0.75 × 40 = -20 dB.
    EXPECT_EQ (instance.gestures(),
               (std::vector<std::string> { "touch Sensitivity", "set Sensitivity 0.75", "release Sensitivity" }));
    EXPECT_EQ (sessionOf (instance)->settings().sensitivityDb, -20.0f);
}

TEST_F (PluginTest, SessionBlockAnswersThePointerIntoAnyBufferOfEightBytesOrMore)
{
    auto& instance = open();
    auto* session = sessionOf (instance);
    ASSERT_NE (session, nullptr);

    struct Case
    {
        const char* name;
        AAX_CTypeID block;
        std::uint32_t size;
        size_t offset;      // into the buffer: 1 is an odd address
        bool noData, noWritten;
        AAX_Result result;
        std::uint32_t written;
    };
    // A null buffer and a size below 8 are refused, leaving written at 99. Any buffer of 8 or more
    // gets exactly 8 bytes, even at an odd offset. A null count pointer is still answered. Another
    // block id succeeds with 0 bytes written.
    const Case cases[] = {
        { "no buffer", sessBlock, 8, 0, true, false, -20043, 99 },
        { "7 bytes", sessBlock, 7, 0, false, false, -20043, 99 },
        { "8 bytes", sessBlock, 8, 0, false, false, 0, 8 },
        { "8 bytes at an odd address", sessBlock, 8, 1, false, false, 0, 8 },
        { "16 bytes", sessBlock, 16, 3, false, false, 0, 8 },
        { "no count asked for", sessBlock, 8, 1, false, true, 0, 99 },
        { "another block", 0x61626364, 8, 0, false, false, 0, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        unsigned char buffer[32];
        // The 0xA5 fill marks every byte the call must leave alone.
        std::memset (buffer, 0xA5, sizeof (buffer));
        std::uint32_t written = 99;
        EXPECT_EQ (instance.customData (c.block, c.size, c.noData ? nullptr : buffer + c.offset,
                                        c.noWritten ? nullptr : &written),
                   c.result);
        EXPECT_EQ (written, c.written);

        const bool answered = c.result == 0 && c.block == sessBlock;
        kvr::Session* pointer = nullptr;
        // memcpy reads the pointer without assuming alignment, since the offset can be odd.
        std::memcpy (&pointer, buffer + c.offset, sizeof (pointer));
        if (answered)
        {
            EXPECT_EQ (pointer, session);
        }
        // Every byte outside the answered 8, and every byte when nothing was answered, must keep
        // the fill.
        for (size_t i = 0; i < sizeof (buffer); ++i)
        {
            if (! answered || i < c.offset || i >= c.offset + 8)
            {
                EXPECT_EQ (buffer[i], 0xA5) << "byte " << i;
            }
        }
    }
}

TEST_F (PluginTest, PreviewStateNotificationSetsPreviewingOnlyFromAWholeValue)
{
    auto& instance = open();
    auto* session = sessionOf (instance);
    ASSERT_NE (session, nullptr);

    struct Case
    {
        const char* name;
        AAX_CTypeID type;
        std::int32_t value;
        std::uint32_t size;
        size_t offset;
        bool noData;
        bool before, after;
    };
    // With the preview type, data present and at least 4 bytes, previewing becomes value == 1, and
    // 8 bytes are read as their first 4. A shorter payload, no data or another type leaves the
    // starting state. Every case returns 0.
    const Case cases[] = {
        { "1 starts a preview", previewState, 1, 4, 0, false, false, true },
        { "0 ends it", previewState, 0, 4, 0, false, true, false },
        { "2 is not 1", previewState, 2, 4, 0, false, true, false },
        { "at an odd address", previewState, 1, 4, 1, false, false, true },
        { "8 bytes read as their first 4", previewState, 1, 8, 0, false, false, true },
        { "a 2-byte payload changes nothing", previewState, 0, 2, 0, false, true, true },
        { "a 2-byte payload changes nothing (off)", previewState, 1, 2, 0, false, false, false },
        { "no data changes nothing", previewState, 0, 4, 0, true, true, true },
        { "another type changes nothing", 0x41535077, 0, 4, 0, false, true, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Set for each case so that after tells a change from no change.
        session->previewing = c.before;
        unsigned char buffer[16] = {};
        std::memcpy (buffer + c.offset, &c.value, sizeof (c.value));
        EXPECT_EQ (instance.notify (c.type, c.noData ? nullptr : buffer + c.offset, c.size), 0);
        EXPECT_EQ (session->previewing.load(), c.after);
    }
}

} // namespace
