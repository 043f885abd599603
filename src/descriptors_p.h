// Closing or quieting the descriptors at a crash.
#ifndef OSTREL_DESCRIPTORS_P_H
#define OSTREL_DESCRIPTORS_P_H

namespace Ostrel {

// Signal context. Closes every descriptor from 3 up to one below the soft
// limit of open files except keep (-1: none).
void closeDescriptorsExcept(int keep);

// Signal context. Releases what the crash path does not need, after the other
// threads were parked; see descriptors.cpp.
void releaseDescriptors(int keep);

} // namespace Ostrel

#endif // OSTREL_DESCRIPTORS_P_H
