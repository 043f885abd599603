// A library that breaks every Qt program it is loaded into: preloaded, it ends
// each one by SIGSEGV on a thread of its own as soon as the application object
// has been constructed (and so after the crash library's set-up, whatever the
// order of the start-up routines).
#include <QtCore/QCoreApplication>

#include <csignal>
#include <thread>

#include <time.h>

namespace {

void crashOnceStarted()
{
    const timespec pause = {0, 1000 * 1000};
    while (QCoreApplication::startingUp())
        nanosleep(&pause, nullptr);
    raise(SIGSEGV);
}

void crashAtStart()
{
    std::thread(crashOnceStarted).detach();
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(crashAtStart)
