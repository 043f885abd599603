// The reporter's command line as the crash library writes it: each valued
// option followed by its value as a separate argument (which may itself begin
// with "--"), a flag alone. The library keeps the order of the lists below; a
// reporter takes them in any order. A reporter skips an option it does
// not know, with the value that plainly belongs to it, so that a newer library
// can add options. The metadata file mirrors the same options as lines
// (contract/metadatalines.h).
//
// Plain constant arrays: the library's crash path puts them into the
// reporter's argument vector as they are.
#ifndef OSTREL_CONTRACT_REPORTEROPTIONS_H
#define OSTREL_CONTRACT_REPORTEROPTIONS_H

#include <cstddef>

namespace Ostrel::Contract::ReporterOption {

// With a value.
constexpr char platform[] = "--platform"; // the Qt platform's name
constexpr char display[] = "--display"; // the X display (platform xcb only)
constexpr char appName[] = "--appname"; // "<unknown>" when the application has none
constexpr char appPath[] = "--apppath"; // the application's directory
constexpr char signalNumber[] = "--signal"; // the signal, decimal
constexpr char pid[] = "--pid"; // the crashed process, decimal
constexpr char appVersion[] = "--appversion"; // the about data's
constexpr char programName[] = "--programname"; // the about data's
constexpr char bugAddress[] = "--bugaddress"; // the about data's
constexpr char productName[] = "--productname"; // the about data's

// Flags.
constexpr char nolvaInit[] = "--nolvainit"; // the library was brought in by a loader
constexpr char safer[] = "--safer"; // keep the dialog's process to what is built into Qt
constexpr char restarted[] = "--restarted"; // the crashed process was a restarted instance

constexpr const char *const valued[] = {platform, display,    appName,     appPath,    signalNumber,
                                        pid,      appVersion, programName, bugAddress, productName};
constexpr const char *const flags[] = {nolvaInit, safer, restarted};

constexpr bool sameText(const char *a, const char *b)
{
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

constexpr bool isValued(const char *text)
{
    for (const char *option : valued) {
        if (sameText(text, option))
            return true;
    }
    return false;
}

constexpr bool isFlag(const char *text)
{
    for (const char *option : flags) {
        if (sameText(text, option))
            return true;
    }
    return false;
}

} // namespace Ostrel::Contract::ReporterOption

#endif
