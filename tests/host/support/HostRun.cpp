#include "tests/host/support/HostRun.h"

#include <cerrno>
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
    pid_t spawn (const std::vector<std::string>& args, int in, int out, int err)
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        if (in >= 0)
            posix_spawn_file_actions_adddup2 (&actions, in, 0);
        else
            posix_spawn_file_actions_addopen (&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2 (&actions, out, 1);
        posix_spawn_file_actions_adddup2 (&actions, err, 2);

        std::vector<char*> argv { const_cast<char*> (hostPath()) };
        for (const auto& arg : args)
            argv.push_back (const_cast<char*> (arg.c_str()));
        argv.push_back (nullptr);

        pid_t child = 0;
        const int spawned = ::posix_spawn (&child, hostPath(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy (&actions);
        if (spawned != 0)
            throw std::runtime_error ("kvr-host did not start");
        return child;
    }

    /** Reads every stream to its end (a terminal's end is EIO). */
    void drain (std::vector<std::pair<int, std::string*>> streams)
    {
        std::vector<pollfd> polls;
        for (const auto& s : streams)
            polls.push_back ({ s.first, POLLIN, 0 });
        size_t open = polls.size();
        while (open > 0)
        {
            if (::poll (polls.data(), polls.size(), -1) < 0 && errno != EINTR)
                break;
            for (size_t i = 0; i < polls.size(); ++i)
            {
                if (polls[i].fd < 0 || polls[i].revents == 0)
                    continue;
                char chunk[4096];
                const auto n = ::read (polls[i].fd, chunk, sizeof chunk);
                if (n > 0)
                    streams[i].second->append (chunk, size_t (n));
                else if (n == 0 || errno != EINTR)
                {
                    ::close (polls[i].fd);
                    polls[i].fd = -1;
                    --open;
                }
            }
        }
    }

    int waitFor (pid_t child)
    {
        int status = 0;
        while (::waitpid (child, &status, 0) < 0 && errno == EINTR)
        {
        }
        return WIFEXITED (status) ? WEXITSTATUS (status) : -1;
    }
} // namespace

const char* hostPath()
{
    return KVR_HOST_PROGRAM;
}

HostRun runHost (const std::vector<std::string>& args, bool onTerminal)
{
    int out[2], err[2];
    if (::pipe2 (out, O_CLOEXEC) != 0)
        throw std::runtime_error ("no pipe");
    if (onTerminal)
    {
        if (::openpty (&err[0], &err[1], nullptr, nullptr, nullptr) != 0)
            throw std::runtime_error ("no terminal");
        ::fcntl (err[0], F_SETFD, FD_CLOEXEC);
        ::fcntl (err[1], F_SETFD, FD_CLOEXEC);
    }
    else if (::pipe2 (err, O_CLOEXEC) != 0)
        throw std::runtime_error ("no pipe");

    const auto child = spawn (args, -1, out[1], err[1]);
    ::close (out[1]);
    ::close (err[1]);
    HostRun run;
    drain ({ { out[0], &run.out }, { err[0], &run.err } });
    run.status = waitFor (child);
    return run;
}

//==============================================================================
RunningHost::RunningHost (const std::vector<std::string>& args)
{
    int toChild[2], fromOut[2], fromErr[2];
    if (::pipe2 (toChild, O_CLOEXEC) != 0 || ::pipe2 (fromOut, O_CLOEXEC) != 0 || ::pipe2 (fromErr, O_CLOEXEC) != 0)
        throw std::runtime_error ("no pipe");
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
    drain ({ { out, &result.out }, { err, &result.err } });
    result.status = waitFor (pid);
    pid = -1;
    return result;
}

//==============================================================================
bool writeAudio (const juce::File& file, const juce::AudioBuffer<float>& audio, double sampleRate,
                 const FileFormat& format)
{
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
    reader->read (&audio, 0, int (reader->lengthInSamples), 0, true, true);
    if (sampleRate != nullptr)
        *sampleRate = reader->sampleRate;
    return audio;
}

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
