// The one file a fuzz target works on, in a directory of the fuzzing process's
// own under $TMPDIR (or /tmp). File and directory go when the process exits
// normally, as libFuzzer does at the end of a timed run; after a crash they stay
// next to the crash's input.
#ifndef OSTREL_FUZZ_SCRATCH_H
#define OSTREL_FUZZ_SCRATCH_H

#include <climits>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

namespace FuzzScratch {

namespace detail {

inline char s_directory[PATH_MAX];
inline char s_file[PATH_MAX];

inline void remove()
{
    unlink(s_file);
    rmdir(s_directory);
}

} // namespace detail

// The path of fileName in the scratch directory of target; created on the first
// call, the same on every later one. Aborts when the directory cannot be made.
inline const char *filePath(const char *target, const char *fileName)
{
    if (detail::s_file[0])
        return detail::s_file;
    const char *base = getenv("TMPDIR");
    if (!base || !*base)
        base = "/tmp";
    const int length = snprintf(detail::s_directory, sizeof(detail::s_directory),
                                "%s/ostrel-fuzz-%s-XXXXXX", base, target);
    if (length <= 0 || length >= int(sizeof(detail::s_directory)) || !mkdtemp(detail::s_directory))
        abort();
    const int fileLength
        = snprintf(detail::s_file, sizeof(detail::s_file), "%s/%s", detail::s_directory, fileName);
    if (fileLength <= 0 || fileLength >= int(sizeof(detail::s_file)))
        abort();
    atexit(detail::remove);
    return detail::s_file;
}

} // namespace FuzzScratch

#endif
