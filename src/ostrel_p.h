// Library-internal declarations. Not installed; the symbols have hidden
// visibility, so only the library's own objects (and the tests and fuzzers that
// link them) can reach them.
#ifndef OSTREL_P_H
#define OSTREL_P_H

#include "ostrel.h"

#include "contract/memorysession.h"
#include "contract/socketio.h"

#include <QtCore/QByteArray>
#include <QtCore/QLoggingCategory>
#include <QtCore/QString>

#include <sys/types.h>

namespace Ostrel {

const QLoggingCategory &LOG_OSTREL();

// Fills the application's name, directory and restart command line, and the
// command line the reporter is told to restart.
void setApplicationFilePath(const QString &filePath);

// Signal context. Starts argv from the crash path. waitAndExit: wait for the
// child while serving the reporter socket, then end the process unless cores
// are piped to a program. extraEnvironment: the reporter's own entries
// (null-terminated), or null for a program that is the application again;
// smallExtraEnvironment: fewer of them, for an execve that the first set made
// too big (E2BIG), or null. The reporter gets no LD_PRELOAD.
void startProcess(int argc, const char *argv[], bool waitAndExit,
                  const char *const *extraEnvironment = nullptr,
                  const char *const *smallExtraEnvironment = nullptr);

// Signal context. CLOCK_MONOTONIC, in milliseconds.
using Contract::monotonicMs;
// Signal context.
void closeAllFDs();
// Signal context.
int openPelcorSocket(const QByteArray &socketpath);
// Signal context. reporterEnd: a process descriptor of the reporter (pidfd), or
// -1. When it becomes readable the pass ends early, so that the caller notices
// the reporter's end at once rather than after the poll's timeout.
int pollPelcorSocket(pid_t pid, int sock, int reporterEnd = -1);
// Signal context.
int read_socket(int sock, char *buffer, int len);
// Signal context.
int write_socket(int sock, char *buffer, int len);

// Size of a reporter socket message, in both directions.
constexpr int msize = int(Contract::MemorySession::handshakeBytes);

// How long read_socket waits for a whole message after the connection was
// accepted: the time all memory sessions of a crash get together.
constexpr int handshakeReadMs = 2000;

// Signal context. Reads the process id named by a request the way atoi would,
// without looking past msize bytes. Returns false when the request names no
// process that can be granted (a negative or out-of-range id); never yields
// PR_SET_PTRACER_ANY.
bool ptracerFromRequest(const char *request, unsigned long *tracer);

} // namespace Ostrel

#endif // OSTREL_P_H
