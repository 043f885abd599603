// How a person types pelcor's commands, for the hints pelcor prints ("send it
// with \"pelcor --send-pending\""): a hint must work when pasted into a shell,
// and pelcor is often installed where no shell looks (lib/libexec).
#ifndef PELCOR_CLI_PELCORCOMMAND_H
#define PELCOR_CLI_PELCORCOMMAND_H

#include <string>

namespace Pelcor {

// The command that starts the pelcor at pelcorPath: "pelcor" when the first
// pelcor that a shell finds on searchPath (a PATH value) is that one, also
// through a link; else linkPath, the link installed to bin/, when it leads to
// that one; else pelcorPath itself.
std::string pelcorCommandFor(const std::string &pelcorPath, const std::string &searchPath,
                             const std::string &linkPath);

// pelcorCommandFor() for the pelcor beside this program's executable, with
// this process's PATH and the link where the installation puts it.
std::string pelcorCommand();

} // namespace Pelcor

#endif
