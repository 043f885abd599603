/*
 * Finds the names of signals and si_code values in constant tables, and tells faults from signals
 * that were sent. A positive si_code has a meaning only together with its signal: 1 is SEGV_MAPERR
 * for SIGSEGV but BUS_ADRALN for SIGBUS. signalCodeNameText therefore settles the codes common to
 * all signals first and picks a table by signal after that. The names returned are string
 * literals, so they stay valid and callers must not free them.
 */
#include "signaltables.h"

#include <csignal>
#include <cstddef>

namespace Pelcor {

namespace {

struct Name
{
    int value;
    const char *name;
};

// Taking the array by reference lets the compiler deduce N, so a table can grow without a count to
// update.
template<std::size_t N>
const char *lookUp(const Name (&names)[N], int value)
{
    for (const Name &entry : names) {
        if (entry.value == value)
            return entry.name;
    }
    return nullptr;
}

// Real-time signals are not listed, so their numbers give nullptr.
const Name signalNames[] = {
    {SIGHUP, "SIGHUP"},       {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"},   {SIGILL, "SIGILL"},
    {SIGTRAP, "SIGTRAP"},     {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"},     {SIGFPE, "SIGFPE"},
    {SIGKILL, "SIGKILL"},     {SIGUSR1, "SIGUSR1"}, {SIGSEGV, "SIGSEGV"},   {SIGUSR2, "SIGUSR2"},
    {SIGPIPE, "SIGPIPE"},     {SIGALRM, "SIGALRM"}, {SIGTERM, "SIGTERM"},   {SIGCHLD, "SIGCHLD"},
    {SIGCONT, "SIGCONT"},     {SIGSTOP, "SIGSTOP"}, {SIGTSTP, "SIGTSTP"},   {SIGTTIN, "SIGTTIN"},
    {SIGTTOU, "SIGTTOU"},     {SIGURG, "SIGURG"},   {SIGXCPU, "SIGXCPU"},   {SIGXFSZ, "SIGXFSZ"},
    {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"}, {SIGWINCH, "SIGWINCH"}, {SIGIO, "SIGIO"},
    {SIGPWR, "SIGPWR"},       {SIGSYS, "SIGSYS"},
};

// Codes any signal may carry (sent by a process or the kernel), from siginfo.h.
const Name anySignalCodes[] = {
    {SI_USER, "SI_USER"},   {SI_KERNEL, "SI_KERNEL"}, {SI_QUEUE, "SI_QUEUE"},
    {SI_TIMER, "SI_TIMER"}, {SI_MESGQ, "SI_MESGQ"},   {SI_ASYNCIO, "SI_ASYNCIO"},
    {SI_SIGIO, "SI_SIGIO"}, {SI_TKILL, "SI_TKILL"},
};

// Codes from 3 on are written as numbers, so the table builds even where the system header lacks
// their names.
const Name segvCodes[] = {
    {SEGV_MAPERR, "SEGV_MAPERR"}, {SEGV_ACCERR, "SEGV_ACCERR"}, {3, "SEGV_BNDERR"},
    {4, "SEGV_PKUERR"},           {5, "SEGV_ACCADI"},           {6, "SEGV_ADIDERR"},
    {7, "SEGV_ADIPERR"},          {8, "SEGV_MTEAERR"},          {9, "SEGV_MTESERR"},
    {10, "SEGV_CPERR"},
};
const Name busCodes[] = {
    {BUS_ADRALN, "BUS_ADRALN"}, {BUS_ADRERR, "BUS_ADRERR"}, {BUS_OBJERR, "BUS_OBJERR"},
    {4, "BUS_MCEERR_AR"},       {5, "BUS_MCEERR_AO"},
};
const Name fpeCodes[] = {
    {FPE_INTDIV, "FPE_INTDIV"}, {FPE_INTOVF, "FPE_INTOVF"}, {FPE_FLTDIV, "FPE_FLTDIV"},
    {FPE_FLTOVF, "FPE_FLTOVF"}, {FPE_FLTUND, "FPE_FLTUND"}, {FPE_FLTRES, "FPE_FLTRES"},
    {FPE_FLTINV, "FPE_FLTINV"}, {FPE_FLTSUB, "FPE_FLTSUB"},
};
const Name illCodes[] = {
    {ILL_ILLOPC, "ILL_ILLOPC"}, {ILL_ILLOPN, "ILL_ILLOPN"}, {ILL_ILLADR, "ILL_ILLADR"},
    {ILL_ILLTRP, "ILL_ILLTRP"}, {ILL_PRVOPC, "ILL_PRVOPC"}, {ILL_PRVREG, "ILL_PRVREG"},
    {ILL_COPROC, "ILL_COPROC"}, {ILL_BADSTK, "ILL_BADSTK"},
};

} // namespace

const char *signalNameText(int number)
{
    return lookUp(signalNames, number);
}

const char *signalCodeNameText(int number, int code)
{
    // SI_KERNEL is positive on Linux (128), so it has to be caught before the sign test, or it
    // would be looked up among the signal's own codes.
    if (code == SI_KERNEL)
        return "SI_KERNEL";
    if (code <= 0)
        return lookUp(anySignalCodes, code);
    switch (number) {
    case SIGSEGV:
        return lookUp(segvCodes, code);
    case SIGBUS:
        return lookUp(busCodes, code);
    case SIGFPE:
        return lookUp(fpeCodes, code);
    case SIGILL:
        return lookUp(illCodes, code);
    // Positive codes of other signals, SIGCHLD's for example, have no table here.
    default:
        return nullptr;
    }
}

bool signalHasAddress(int number, int code)
{
    // Codes above 0 (but SI_KERNEL) come from the kernel's fault handling,
    // which fills si_addr.
    const bool fault
        = number == SIGSEGV || number == SIGBUS || number == SIGFPE || number == SIGILL;
    // A SIGSEGV sent with kill() carries SI_USER, which is 0, and gives false; one with
    // SEGV_MAPERR gives true.
    return fault && code > 0 && code != SI_KERNEL;
}

} // namespace Pelcor
