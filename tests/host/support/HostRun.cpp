/*
 * Runs a program, kvr-host unless told otherwise, as a child process and collects what it prints
 * and how it ended. spawn starts the child as the leader of its own process group with the chosen
 * standard streams and SIGPIPE handling. drain polls the read ends until they end or a deadline
 * passes, and waitFor reaps the child. runHost builds the pipes or the pseudo-terminal from a
 * RunSetup and kills the whole group at the deadline. RunningHost keeps standard input open and
 * reads output line by line until finish. Helpers write and read audio files through the JUCE
 * formats.
 */
#include "tests/host/support/HostRun.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kvr::test
{
namespace
{
    /** Starts program (kvr-host when null) with the given standard streams;
        out < 0 leaves standard output closed. The child leads a process
        group of its own, so that a run past its deadline is killed whole. */
    pid_t spawn (const std::vector<std::string>& args, int in, int out, int err, const char* program = nullptr,
                 bool ignoreSigpipe = false, int defaultSignal = 0)
    {
        if (program == nullptr)
            program = hostPath();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        // With no input descriptor the child reads /dev/null, so any read of standard input ends
        // at once.
        if (in >= 0)
            posix_spawn_file_actions_adddup2 (&actions, in, 0);
        else
            posix_spawn_file_actions_addopen (&actions, 0, "/dev/null", O_RDONLY, 0);
        // Descriptor 1 is closed in the child, not redirected, when out is negative.
        if (out >= 0)
            posix_spawn_file_actions_adddup2 (&actions, out, 1);
        else
            posix_spawn_file_actions_addclose (&actions, 1);
        posix_spawn_file_actions_adddup2 (&actions, err, 2);

        // SIGPIPE as asked, whatever this process does with it: an ignored
        // signal stays ignored across exec, a default one is set here.
        posix_spawnattr_t attributes;
        posix_spawnattr_init (&attributes);
        sigset_t defaults;
        sigemptyset (&defaults);
        if (! ignoreSigpipe)
            sigaddset (&defaults, SIGPIPE);
        // SIGKILL is left out because its action cannot be changed.
        if (defaultSignal != 0 && defaultSignal != SIGKILL)
            sigaddset (&defaults, defaultSignal);
        posix_spawnattr_setsigdefault (&attributes, &defaults);
        // Group 0 makes the child's group id its own pid, so kill (-child) reaches it and
        // everything it started.
        posix_spawnattr_setpgroup (&attributes, 0);
        posix_spawnattr_setflags (&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
        struct sigaction ignore {}, before {};
        ignore.sa_handler = SIG_IGN;
        // Ignoring SIGPIPE in this process just around the spawn lets the child inherit the
        // ignored action. The earlier action is put back right after.
        if (ignoreSigpipe)
            ::sigaction (SIGPIPE, &ignore, &before);

        std::vector<char*> argv { const_cast<char*> (program) };
        for (const auto& arg : args)
            argv.push_back (const_cast<char*> (arg.c_str()));
        argv.push_back (nullptr);

        pid_t child = 0;
        // posix_spawn returns its error instead of setting errno.
        const int spawned = ::posix_spawn (&child, program, &actions, &attributes, argv.data(), environ);
        if (ignoreSigpipe)
            ::sigaction (SIGPIPE, &before, nullptr);
        posix_spawnattr_destroy (&attributes);
        posix_spawn_file_actions_destroy (&actions);
        if (spawned != 0)
            throw std::runtime_error (std::string (program) + " did not start");
        return child;
    }

    using Clock = std::chrono::steady_clock;

    /** A signal to send once the first stream holds a text. */
    struct SignalWhen
    {
        pid_t child = -1;
        std::string text;
        int signal = 0;
    };

    /** Reads every stream to its end (a terminal's end is EIO), or until the
        deadline; false when the deadline came first. */
    bool drain (std::vector<std::pair<int, std::string*>> streams,
                Clock::time_point deadline = Clock::time_point::max(), SignalWhen when = {})
    {
        std::vector<pollfd> polls;
        for (const auto& s : streams)
            polls.push_back ({ s.first, POLLIN, 0 });
        size_t open = polls.size();
        bool inTime = true;
        while (open > 0)
        {
            int timeout = -1;
            if (deadline != Clock::time_point::max())
            {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - Clock::now()).count();
                if (left <= 0)
                {
                    inTime = false;
                    break;
                }
                // The wait is capped at 1000 ms, so the deadline is checked at least once a
                // second: with 2500 ms left, poll waits 1000.
                timeout = int (std::min<long long> (left, 1000));
            }
            // A poll cut short by a signal loops again; any other poll error ends the drain as if
            // every stream had ended.
            if (::poll (polls.data(), polls.size(), timeout) < 0 && errno != EINTR)
                break;
            for (size_t i = 0; i < polls.size(); ++i)
            {
                // Ended streams keep their slot with fd -1, which poll skips, so indices still
                // match streams.
                if (polls[i].fd < 0 || polls[i].revents == 0)
                    continue;
                char chunk[4096];
                const auto n = ::read (polls[i].fd, chunk, sizeof chunk);
                if (n > 0)
                {
                    streams[i].second->append (chunk, size_t (n));
                    // Only the first stream is searched, over all it holds so far, so the text may
                    // span reads. Clearing the signal after the kill sends it once only.
                    if (i == 0 && when.signal != 0 && streams[0].second->find (when.text) != std::string::npos)
                    {
                        ::kill (when.child, when.signal);
                        when.signal = 0;
                    }
                }
                else if (n == 0 || errno != EINTR)
                {
                    ::close (polls[i].fd);
                    polls[i].fd = -1;
                    --open;
                }
            }
        }
        // Streams still open when the deadline came are closed here.
        for (const auto& p : polls)
            if (p.fd >= 0)
                ::close (p.fd);
        return inTime;
    }

    int waitFor (pid_t child, int* signal = nullptr)
    {
        int status = 0;
        while (::waitpid (child, &status, 0) < 0 && errno == EINTR)
        {
        }
        if (signal != nullptr)
            *signal = WIFSIGNALED (status) ? WTERMSIG (status) : 0;
        // A child ended by a signal gives -1; its signal number goes through the signal pointer.
        return WIFEXITED (status) ? WEXITSTATUS (status) : -1;
    }
} // namespace

const char* hostPath()
{
    return KVR_HOST_PROGRAM;
}

HostRun runHost (const std::vector<std::string>& args, bool onTerminal)
{
    RunSetup setup;
    setup.onTerminal = onTerminal;
    return runHost (args, setup);
}

HostRun runHost (const std::vector<std::string>& args, const RunSetup& setup)
{
    int out[2] = { -1, -1 }, err[2];
    // For readerGone the read end is closed at once, so the child's first write to standard output
    // meets a pipe with no reader.
    if (setup.output == RunSetup::Output::pipe || setup.output == RunSetup::Output::readerGone)
    {
        if (::pipe2 (out, O_CLOEXEC) != 0)
            throw std::runtime_error ("no pipe");
        if (setup.output == RunSetup::Output::readerGone)
        {
            ::close (out[0]);
            out[0] = -1;
        }
    }
    else if (setup.output == RunSetup::Output::file)
    {
        // No O_CREAT: the file must already exist, as a device like /dev/full does.
        out[1] = ::open (setup.outputFile.c_str(), O_WRONLY | O_CLOEXEC);
        if (out[1] < 0)
            throw std::runtime_error ("cannot open " + setup.outputFile);
    }
    if (setup.onTerminal)
    {
        // err[0] is the master read here; err[1] becomes the child's standard error. Close-on-exec
        // keeps both originals out of the child, while the dup2 copy on descriptor 2 stays open.
        if (::openpty (&err[0], &err[1], nullptr, nullptr, nullptr) != 0)
            throw std::runtime_error ("no terminal");
        ::fcntl (err[0], F_SETFD, FD_CLOEXEC);
        ::fcntl (err[1], F_SETFD, FD_CLOEXEC);
    }
    else if (::pipe2 (err, O_CLOEXEC) != 0)
        throw std::runtime_error ("no pipe");

    const auto child = spawn (args, -1, out[1], err[1], setup.program, setup.ignoreSigpipe, setup.signal);
    // The write ends are closed here, or drain would never see end of file while this process
    // still held a writer.
    if (out[1] >= 0)
        ::close (out[1]);
    ::close (err[1]);
    HostRun run;
    std::vector<std::pair<int, std::string*>> streams { { err[0], &run.err } };
    if (out[0] >= 0)
        streams.push_back ({ out[0], &run.out });
    if (! drain (streams, Clock::now() + std::chrono::seconds (setup.deadlineSeconds),
                 { child, setup.signalWhen, setup.signal }))
    {
        // The whole group is killed, so a grandchild holding the streams dies too.
        run.hung = true;
        ::kill (-child, SIGKILL);
    }
    run.status = waitFor (child, &run.signal);
    return run;
}

//==============================================================================
RunningHost::RunningHost (const std::vector<std::string>& args)
{
    int toChild[2], fromOut[2], fromErr[2];
    if (::pipe2 (toChild, O_CLOEXEC) != 0 || ::pipe2 (fromOut, O_CLOEXEC) != 0 || ::pipe2 (fromErr, O_CLOEXEC) != 0)
        throw std::runtime_error ("no pipe");
    // Standard input is a pipe whose write end stays here, so the child keeps waiting for input
    // until finish closes it.
    pid = spawn (args, toChild[0], fromOut[1], fromErr[1]);
    ::close (toChild[0]);
    ::close (fromOut[1]);
    ::close (fromErr[1]);
    in = toChild[1];
    out = fromOut[0];
    err = fromErr[0];
}

RunningHost::~RunningHost()
{
    if (pid > 0)
        finish();
}

std::string RunningHost::readLine()
{
    for (;;)
    {
        // Lines are served from pending first; each returned line is also added to result.out, so
        // finish reports the whole output.
        if (const auto end = pending.find ('\n'); end != std::string::npos)
        {
            auto line = pending.substr (0, end);
            pending.erase (0, end + 1);
            result.out += line + "\n";
            return line;
        }
        char chunk[4096];
        const auto n = ::read (out, chunk, sizeof chunk);
        if (n > 0)
            pending.append (chunk, size_t (n));
        else if (n == 0 || errno != EINTR)
            return {};
    }
}

HostRun RunningHost::finish()
{
    if (pid <= 0)
        return result;
    ::close (in);
    result.out += pending;
    pending.clear();
    // No deadline here: this waits until both streams end.
    drain ({ { out, &result.out }, { err, &result.err } });
    result.status = waitFor (pid);
    // With pid -1, a second finish or the destructor returns the stored result without waiting
    // again.
    pid = -1;
    return result;
}

//==============================================================================
bool writeAudio (const juce::File& file, const juce::AudioBuffer<float>& audio, double sampleRate,
                 const FileFormat& format)
{
    // Deleted first because a JUCE FileOutputStream writes after an existing file's end.
    file.deleteFile();
    std::unique_ptr<juce::AudioFormat> kind;
    const juce::String extension (format.extension);
    if (extension == ".wav")
        kind = std::make_unique<juce::WavAudioFormat>();
    else if (extension == ".aiff")
        kind = std::make_unique<juce::AiffAudioFormat>();
    else if (extension == ".flac")
        kind = std::make_unique<juce::FlacAudioFormat>();
    else if (extension == ".ogg")
        kind = std::make_unique<juce::OggVorbisAudioFormat>();
    else
        return false;

    auto stream = std::make_unique<juce::FileOutputStream> (file);
    if (! stream->openedOk())
        return false;
    std::unique_ptr<juce::AudioFormatWriter> writer (kind->createWriterFor (
        stream.get(), sampleRate, unsigned (audio.getNumChannels()), format.bits, {}, format.quality));
    if (writer == nullptr)
        return false;
    // Once created, the writer owns the stream, so the unique_ptr lets it go rather than delete it
    // as well.
    stream.release();
    return writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
}

juce::AudioBuffer<float> readAudio (const juce::File& file, double* sampleRate)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
    if (reader == nullptr)
        return {};
    juce::AudioBuffer<float> audio (int (reader->numChannels), int (reader->lengthInSamples));
    // The reader's left and right channels are both used when it has fewer channels than the
    // buffer.
    reader->read (&audio, 0, int (reader->lengthInSamples), 0, true, true);
    if (sampleRate != nullptr)
        *sampleRate = reader->sampleRate;
    return audio;
}

// The timings the header names: 20 s of A, the cut at 3 s, the boost over 6 to 10 s, new material
// from 12 s, the click at 17.05 s.
material::DemoPlan shortPlan()
{
    material::DemoPlan plan;
    plan.aSeconds = 20.0;
    plan.cutAt = 3.0;
    plan.boostFrom = 6.0;
    plan.boostTo = 10.0;
    plan.insertAt = 12.0;
    plan.clickAt = 17.05;
    return plan;
}

} // namespace kvr::test
