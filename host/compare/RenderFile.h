#pragma once

// The file a render is written into until it is complete, and how it then
// takes the target's place.
//
// It is a file with no name, made in the target's folder (Linux's O_TMPFILE)
// and linked into place only once the render has been written out: a run
// that fails, or that is ended by any signal, SIGKILL included, leaves
// nothing behind. Where the file system makes no such files, a hidden file
// named after the target stands in (".NAME.XXXXXXXX.part"); it is removed
// when the render fails and on every signal whose default action ends the
// process and that comes from outside it or from a limit (SIGINT, SIGTERM,
// SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, SIGXFSZ, SIGPIPE, abort ...; a signal the
// process ignores or handles itself stays so), after which the process ends
// by that signal, as a shell expects (exit status 128 + n). Only SIGKILL, and
// a fault of the process's own code, leave it.
//
// The target's folder is opened when the file is, and every name is taken
// in that folder from then on. Where the file is put in place, the target is
// checked again: the user's path must still name that folder, and the
// target must still be a regular file or nothing. A folder swapped meanwhile
// for a link to another, or a FIFO, a socket or a link put at the target, is
// refused and nothing is written: the render can never land where the user
// did not send it.
//
// A target that exists is replaced in one step (a rename; a named file lives
// beside it for that step only), and the new file gets the old one's
// permission bits, and its owner and group where the process may set them;
// the set-user-ID and set-group-ID bits go with the owner only, as cp -p
// has it. A new target gets the mode the umask leaves of 0666, as a file
// that a shell's `>` makes; it is linked in place of nothing, never over
// something that came meanwhile.
//
// One render at a time in a process: the signal handlers it installs are the
// process's. The writer's stream must be destroyed before the file.
//
// Before anything is read, the target the user named is checked
// (checkRenderTarget): the rename puts the render in place of anything but a
// folder, and it would replace a file the render reads, a link instead of the
// file it names, and a FIFO or a device by a file.

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kvr::host
{

class RenderFile
{
public:
    /** A file in target's folder for the render that is to replace or make
        target (a path with its links followed). Null, with the system's
        reason ("Permission denied"), when no file can be made there, or
        with why when the target is no longer a regular file or nothing
        ("it is now a FIFO (named pipe)"). */
    static std::unique_ptr<RenderFile> open (const std::string& target, std::string& error);

    /** Removes the file unless finish() put it in place. */
    ~RenderFile();

    RenderFile (const RenderFile&) = delete;
    RenderFile& operator= (const RenderFile&) = delete;

    /** A stream that writes into the file, for a writer to own. It buffers,
        seeks as a writer needs, and keeps the first failure: every write
        after it fails too. */
    std::unique_ptr<juce::OutputStream> createStream();

    /** Why a write failed ("No space left on device"); empty while none has. */
    std::string writeFailure() const;

    /** Once the writer is gone: the file written out to the disk, given the
        permissions of the file it replaces and put in target's place. False,
        with the reason, when any of it fails or the target changed while
        the render ran ("its folder /path/d was moved or replaced while the
        render ran", "it was replaced by a FIFO (named pipe) while the render
        ran"); target is then as it was. */
    bool finish (std::string& error);

    //==========================================================================
    // For tests, before a file is opened.

    /** Off: files are made as where the file system makes no unnamed ones
        (the hidden named file). On by default. */
    static void allowUnnamedFiles (bool allowed);

    /** Called by finish(), on its thread, once the file is written out and
        before the target is checked again and the file put in place. An
        empty function removes it. */
    static void callBeforePuttingInPlace (std::function<void()> hook);

private:
    struct State;
    explicit RenderFile (std::unique_ptr<State> state);
    std::unique_ptr<State> state;
};

/** A file a render reads, which it must not replace under any name, with
    the name the user knows it by ("A", "the clip on \"Mix v1\""). */
struct RenderSource
{
    juce::String name;
    juce::File file;
};

/** The path a render to target is to be put at: target with its links
    followed. None, with why in refusal (words that follow "cannot write
    TARGET: "), when it must not be written there: it is one of sources
    under any name (the path, a hard link, a link), it is there but not a
    regular file, a link leads nowhere or round in a loop, the user may not
    write the file (root may, as its `>` does), its folder takes no new file,
    or it is the file standard output goes to, which outputUse says what
    for, after a "which" ("the report is written into"). A link to another regular file is written through: its
    file is replaced, the link kept. */
std::optional<std::string> checkRenderTarget (const juce::File& target, const std::vector<RenderSource>& sources,
                                              const juce::String& outputUse, juce::String& refusal);

} // namespace kvr::host
