#pragma once

// kvr-host of this build run as a child process, as a user runs it: standard
// output and standard error captured (standard error on a terminal of its
// own when asked, where progress shows), and the audio files it reads and
// writes made and read here.

#include "host/material/DemoPair.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <string>
#include <vector>

namespace kvr::test
{

struct HostRun
{
    std::string out;   // standard output
    std::string err;   // standard error
    int status = -1;   // exit status; -1 when it did not exit normally
    int signal = 0;    // the signal that ended it, if one did
    bool hung = false; // still running at its deadline, and killed
};

/** The kvr-host of this build. */
const char* hostPath();

/** How a run is set up beyond its arguments. */
struct RunSetup
{
    /** Where standard output goes: a pipe read here, a file opened for
        writing (a device such as /dev/full), nowhere (closed), or a pipe
        whose reader has already gone. */
    enum class Output
    {
        pipe,
        file,
        closed,
        readerGone
    };

    const char* program = nullptr;   // none: kvr-host
    Output output = Output::pipe;
    std::string outputFile;          // for Output::file
    bool onTerminal = false;         // standard error is a pseudo-terminal's
    bool ignoreSigpipe = false;      // the program starts with SIGPIPE ignored, as under some shells
    int deadlineSeconds = 300;       // then it is killed and the run reads as hung

    /** A signal sent to the program, once, as soon as its standard error
        holds this text (a progress step shows on a terminal): a user who
        presses Ctrl-C, closes the terminal or kills it at that step. The
        program starts with the signal's default action. */
    std::string signalWhen;
    int signal = 0;
};

/** Runs kvr-host with args and waits for it; standard input is empty.
    onTerminal: standard error is a pseudo-terminal's. */
HostRun runHost (const std::vector<std::string>& args, bool onTerminal = false);

/** Runs a program as set up and waits for it, up to its deadline; standard
    input is empty. A run killed at its deadline has hung set. */
HostRun runHost (const std::vector<std::string>& args, const RunSetup& setup);

/** kvr-host left running with its standard input open, for `serve`. */
class RunningHost
{
public:
    explicit RunningHost (const std::vector<std::string>& args);
    ~RunningHost();

    /** The next line of its standard output, without the newline; empty at
        its end. */
    std::string readLine();

    /** Ends its standard input and waits for it to exit. */
    HostRun finish();

private:
    int pid = -1;
    int in = -1, out = -1, err = -1;
    std::string pending;
    HostRun result;
};

/** How a test file is written. */
struct FileFormat
{
    const char* name;        // for the test's trace
    const char* extension;   // ".wav", ".aiff", ".flac", ".ogg"
    int bits;                // 16, 24, 32 (32 is float in WAV)
    int quality = 0;         // the format's quality option (Ogg)
};

/** Writes audio as a file of that format; false when it cannot. */
bool writeAudio (const juce::File& file, const juce::AudioBuffer<float>& audio, double sampleRate,
                 const FileFormat& format = { "WAV float", ".wav", 32 });

/** Reads a whole file; an empty buffer when it cannot. */
juce::AudioBuffer<float> readAudio (const juce::File& file, double* sampleRate = nullptr);

/** The short pair the tests compare: 20 s of stereo A, B with the cut at
    3 s, the boost over 6 to 10 s, 4 s new from 12 s and the click at 17.05 s. */
material::DemoPlan shortPlan();

} // namespace kvr::test
