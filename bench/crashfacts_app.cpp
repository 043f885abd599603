// Helper of the "crashfacts" benchmark.
//
//   crashfacts_app startup with|without
//     Constructs one application object, whose set-up installs the hooks
//     ("with"), or after the hooks were installed beforehand, outside what is
//     counted ("without"). Prints "construction_instructions <n>" (user-space
//     instructions, perf_event_open; -1 where the kernel refuses).
//   crashfacts_app hooks x
//     The hooks' set-up alone: "hooks_instructions <n>" and "hooks_rss <KiB>",
//     the resident memory it adds (the code it runs for the first time and the
//     block's first page).
//   crashfacts_app message <count>
//     Sends count debug messages through an application handler that drops
//     them, without and with the library's handler chained before it, in turns,
//     and prints "without_ns <ns>" and "with_ns <ns>" per message (medians of
//     the rounds).
#include "crashfacts_p.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QLoggingCategory>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

Q_LOGGING_CATEGORY(lcBench, "bench.messages")

class InstructionCounter
{
public:
    InstructionCounter()
    {
        perf_event_attr attributes = {};
        attributes.type = PERF_TYPE_HARDWARE;
        attributes.size = sizeof(attributes);
        attributes.config = PERF_COUNT_HW_INSTRUCTIONS;
        attributes.disabled = 1;
        attributes.exclude_kernel = 1;
        attributes.exclude_hv = 1;
        m_fd = int(syscall(SYS_perf_event_open, &attributes, 0, -1, -1, 0));
    }
    ~InstructionCounter()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    void start()
    {
        if (m_fd < 0)
            return;
        ioctl(m_fd, PERF_EVENT_IOC_RESET, 0);
        ioctl(m_fd, PERF_EVENT_IOC_ENABLE, 0);
    }
    long long stop()
    {
        if (m_fd < 0)
            return -1;
        ioctl(m_fd, PERF_EVENT_IOC_DISABLE, 0);
        long long count = -1;
        return read(m_fd, &count, sizeof(count)) == sizeof(count) ? count : -1;
    }

private:
    int m_fd = -1;
    Q_DISABLE_COPY_MOVE(InstructionCounter)
};

struct Resident
{
    long all = -1; // KiB
    long anonymous = -1; // KiB: not backed by a file, the process's own
};

// Read without allocating, so that the heap's growth is not taken for the hooks'.
Resident resident()
{
    const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    char text[128] = {};
    const ssize_t size = read(fd, text, sizeof(text) - 1);
    close(fd);
    long total = 0;
    long pages = 0;
    long shared = 0;
    Resident figures;
    if (size <= 0 || sscanf(text, "%ld %ld %ld", &total, &pages, &shared) != 3)
        return figures;
    const long pageKiB = sysconf(_SC_PAGESIZE) / 1024;
    figures.all = pages * pageKiB;
    figures.anonymous = (pages - shared) * pageKiB;
    return figures;
}

int startup(char **argv, bool withHooks)
{
    InstructionCounter counter;
    if (!withHooks)
        Ostrel::installCrashFactsHooks();
    int appArgc = 1;
    counter.start();
    {
        QCoreApplication app(appArgc, argv);
    }
    printf("construction_instructions %lld\n", counter.stop());
    return 0;
}

// The hooks' set-up alone, first thing in the process, as the application
// object's set-up runs it.
int hooksAlone()
{
    InstructionCounter counter;
    const Resident before = resident();
    counter.start();
    Ostrel::installCrashFactsHooks();
    const long long instructions = counter.stop();
    const Resident after = resident();
    printf("hooks_instructions %lld\nhooks_rss %ld\nhooks_anonymous %ld\n", instructions,
           after.all - before.all, after.anonymous - before.anonymous);
    return 0;
}

void dropMessage(QtMsgType, const QMessageLogContext &, const QString &) { }

double nsPerMessage(int count)
{
    const QString text = QStringLiteral("a message of about sixty characters, as applications log");
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < count; ++i)
        qCDebug(lcBench) << text;
    return double(timer.nsecsElapsed()) / count;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// No application object: its set-up would install the hooks for good.
int messages(int count)
{
    qInstallMessageHandler(dropMessage);
    Ostrel::prepareCrashFactsBlock();
    std::vector<double> without, with;
    for (int round = 0; round < 9; ++round) {
        qInstallMessageHandler(dropMessage);
        without.push_back(nsPerMessage(count));
        // The library's handler in front of the application's, as set-up
        // chains it; installed once, then put back in place each round.
        static QtMessageHandler chained = nullptr;
        if (!chained) {
            Ostrel::installCrashFactsHooks();
            chained = qInstallMessageHandler(dropMessage);
        }
        qInstallMessageHandler(chained);
        with.push_back(nsPerMessage(count));
    }
    printf("without_ns %.1f\nwith_ns %.1f\n", median(without), median(with));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    if (strcmp(argv[1], "startup") == 0)
        return startup(argv, strcmp(argv[2], "with") == 0);
    if (strcmp(argv[1], "hooks") == 0)
        return hooksAlone();
    if (strcmp(argv[1], "message") == 0)
        return messages(atoi(argv[2]));
    return 2;
}
