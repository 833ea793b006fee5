#pragma once

// A process left with few file descriptors, as under a low `ulimit -n`: the
// limit is set just past those open now, and put back when done.

#include <sys/resource.h>
#include <unistd.h>

namespace kvr::test
{

/** While it lives, the process may open only spare more descriptors. The
    limit goes to the lowest free descriptor (none is free below it) plus
    spare. ok() is false when the limit could not be set. */
class FewDescriptors
{
public:
    explicit FewDescriptors (int spare)
    {
        const int lowest = ::dup (0);
        if (lowest < 0 || ::getrlimit (RLIMIT_NOFILE, &before) != 0)
            return;
        ::close (lowest);
        rlimit few = before;
        few.rlim_cur = rlim_t (lowest + spare);
        set = ::setrlimit (RLIMIT_NOFILE, &few) == 0;
    }
    ~FewDescriptors() { restore(); }

    FewDescriptors (const FewDescriptors&) = delete;
    FewDescriptors& operator= (const FewDescriptors&) = delete;

    bool ok() const { return set; }

    /** Puts the limit back before the end of the scope. */
    void restore()
    {
        if (set)
            ::setrlimit (RLIMIT_NOFILE, &before);
        set = false;
    }

private:
    rlimit before {};
    bool set = false;
};

} // namespace kvr::test
