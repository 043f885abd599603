// The about data as the crash path reads it, without the library depending on
// the about-data library. Only an application that sets about data links that
// library (it calls NolvaAboutData::setApplicationData); one that does not
// would otherwise load it at every start for nothing, and every symbol lookup
// of the process would pass it. The library's references to it are therefore
// weak: they bind to the about-data library wherever the process loaded it
// into its global scope (linked by the application, or opened with
// RTLD_GLOBAL before the crash), and are null everywhere else, where no one
// can have set about data either. Include this header, not nolvaaboutdata.h,
// wherever the library calls into it.
#ifndef OSTREL_ABOUTDATALINK_P_H
#define OSTREL_ABOUTDATALINK_P_H

#include "nolvaaboutdata.h"

// The assembler's directive applies to every reference of the translation
// unit; the names are those of nolvaaboutdata.h's functions.
asm(".weak _ZN14NolvaAboutData22applicationDataPointerEv\n"
    ".weak _ZNK14NolvaAboutData15internalVersionEv\n"
    ".weak _ZNK14NolvaAboutData19internalProgramNameEv\n"
    ".weak _ZNK14NolvaAboutData18internalBugAddressEv\n"
    ".weak _ZNK14NolvaAboutData19internalProductNameEv\n");

namespace Ostrel {

// Signal context. The process-wide about data, or null where none was set or
// the about-data library is not loaded.
inline const NolvaAboutData *applicationAboutData()
{
    auto pointer = &NolvaAboutData::applicationDataPointer;
    // The compiler takes a function's address to be non-null; that it may be
    // null here only the assembler knows.
    asm("" : "+r"(pointer));
    return pointer ? pointer() : nullptr;
}

} // namespace Ostrel

#endif // OSTREL_ABOUTDATALINK_P_H
