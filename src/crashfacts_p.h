// The crash facts: why the program died, recorded while it runs, in the one
// block whose layout the reporter reads (contract/crashfacts.h). The block
// lives in the library's zero-initialised static storage and is exported as
// the dynamic symbol ostrel_crash_facts, so that it is found in a kernel core
// as well as through the channel's OSTREL_CRASH_FACTS entry.
//
// Its writers are set-up code that runs beside the application, on any of its
// threads: the chained terminate handler (terminate.cpp), the chained Qt
// message handler and setErrorMessage. None of them waits for another; a
// writer cut short leaves a record with an odd sequence word, which the
// reporter skips. The crash path never touches the block.
#ifndef OSTREL_CRASHFACTS_P_H
#define OSTREL_CRASHFACTS_P_H

#include "contract/crashfacts.h"

#include <QtCore/QString>
#include <QtCore/qlogging.h>

#include <cstddef>
#include <cstdint>

namespace Ostrel {

namespace CrashFacts = Contract::CrashFacts;

CrashFacts::Block &crashFactsBlock();

// Set-up. Writes the block's header; idempotent.
void prepareCrashFactsBlock();

// Set-up, once per process: the header, the terminate handler and, unless the
// application relies on Qt 5's qInstallMsgHandler, the Qt message handler.
void installCrashFactsHooks();

// Chains the terminate handler, which records the exception in flight
// (terminate.cpp). Only the first call installs it.
void installTerminateHandler();

// Puts one message into the ring; drops it when its slot is being written by
// another thread. Allocates nothing, takes no lock.
void recordQtMessage(QtMsgType type, const QMessageLogContext &context, const QString &message);

// Publishes text as the application's last error message. Takes a lock.
void publishApplicationMessage(const QString &text);

// The UTF-8 form of UTF-16 text written to out, as much as fits capacity and
// cut before a whole character; a lone surrogate becomes U+FFFD. Returns the
// bytes written.
std::size_t writeUtf8(const char16_t *text, std::size_t size, char *out, std::size_t capacity);

// How much of text's first size bytes to keep within capacity, so that a
// UTF-8 text is cut before a whole character.
std::size_t cutBeforeCharacter(const char *text, std::size_t size, std::size_t capacity);

// CLOCK_REALTIME, in milliseconds since the epoch.
std::int64_t realtimeMs();

} // namespace Ostrel

#endif
