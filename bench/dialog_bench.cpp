// "dialog": how soon the crash dialog is on the screen after a fault, on a
// private Xvfb. A GUI application (Qt on xcb, the real pelcor as its reporter)
// notes the time right before it faults; the benchmark watches the X server for
// the mapping of a top-level window titled "<Program> closed unexpectedly" and
// notes when it arrives. Beside it: when the crashed process was gone, which the
// dialog must not delay. Each dialog is then closed the way a window manager
// closes a window (WM_DELETE_WINDOW), which ends pelcor.
#include "benchmark.h"
#include "scratch.h"

#ifdef OSTREL_BENCH_PELCOR

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Applies to each of the two modes, so a full run makes 20 crashes.
constexpr int repetitions = 10;
// Each wait has this limit to itself: for dialog and process end together, for collecting the
// process, and for the dialog to close.
constexpr int waitLimitMs = 20000;
// Compared byte for byte with the window's title, so it depends on the application's display name
// and on the English locale set in runOnce.
const char dialogTitle[] = "Dialog Test App closed unexpectedly";

// Averages the two middle values for an even count: 1, 3, 5, 9 gives 4. Needs at least one value.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Owns both the Xvfb process and the connection to it. One instance serves all runs, so events
// left over from one run are still in the queue when the next begins.
class XServer
{
public:
    // The connection is closed while the server still runs, because Xlib's default handler ends
    // the whole program on a lost connection. Xvfb then gets 5 s to terminate before it is killed;
    // the last wait collects it.
    ~XServer()
    {
        if (m_display)
            XCloseDisplay(m_display);
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(5000))
                m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    // With -displayfd, Xvfb picks a free display itself and writes its number and a newline to the
    // given descriptor, here its standard output. That line also tells that the server is ready
    // for connections.
    bool start()
    {
        m_process.start(QStringLiteral("Xvfb"),
                        {QStringLiteral("-displayfd"), QStringLiteral("1"),
                         QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                         QStringLiteral("-screen"), QStringLiteral("0"),
                         QStringLiteral("1024x768x24")});
        QByteArray number;
        // The number may arrive in pieces, so it is collected until the newline: "1" and then
        // "2\n" become ":12". 100 waits of 200 ms give up after about 20 s.
        for (int i = 0; i < 100 && !number.endsWith('\n'); ++i) {
            m_process.waitForReadyRead(200);
            number += m_process.readAllStandardOutput();
        }
        if (number.trimmed().isEmpty())
            return false;
        m_name = ':' + number.trimmed();
        m_display = XOpenDisplay(m_name.constData());
        if (!m_display)
            return false;
        // On the root window this mask reports the mapping and destruction of its direct children,
        // the top-level windows. watch needs the first and closeDialog the second.
        XSelectInput(m_display, DefaultRootWindow(m_display), SubstructureNotifyMask);
        return true;
    }

    const QByteArray &name() const { return m_name; }
    Display *display() const { return m_display; }

private:
    QProcess m_process;
    QByteArray m_name;
    Display *m_display = nullptr;
};

// Reads the UTF-8 title from _NET_WM_NAME; a window without that property gives an empty title,
// which matches nothing. Xlib allocates the value, so it is copied and then freed.
QByteArray windowTitle(Display *display, Window window)
{
    XTextProperty property;
    QByteArray title;
    const Atom netWmName = XInternAtom(display, "_NET_WM_NAME", False);
    if (XGetTextProperty(display, window, &property, netWmName) && property.value) {
        title = QByteArray(reinterpret_cast<const char *>(property.value), int(property.nitems));
        XFree(property.value);
    }
    return title;
}

// Waits for the next event up to the deadline; false when none came.
bool nextEvent(Display *display, long long deadlineNs, XEvent *event)
{
    // XPending comes before poll because Xlib may already have read events into its own queue,
    // where the socket no longer shows them. The time left is worked out anew on each pass, so
    // traffic without a usable event does not extend the deadline.
    while (!XPending(display)) {
        const long long left = (deadlineNs - Bench::nowNs()) / 1000000;
        if (left <= 0)
            return false;
        pollfd descriptor = {ConnectionNumber(display), POLLIN, 0};
        poll(&descriptor, 1, int(left));
    }
    XNextEvent(display, event);
    return true;
}

// 0 stands for "not seen yet" in all three fields; watch loops on that and runOnce takes it as
// failure.
struct Observed
{
    Window dialog = 0;
    long long mappedAt = 0;
    long long endedAt = 0; // of the crashed process
};

// Watches the X server and the crashed process together, until the dialog was
// mapped and the process has ended, or the time is up.
Observed watch(Display *display, int processFd)
{
    // The dialog and the end of the process may come in either order, so neither is waited for
    // alone.
    Observed observed;
    const long long deadline = Bench::nowNs() + waitLimitMs * 1000000LL;
    while ((!observed.dialog || !observed.endedAt) && Bench::nowNs() < deadline) {
        while (!observed.dialog && XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            // Taken before the title is read: that needs a round trip to the server, which would
            // otherwise count as part of the dialog's delay.
            const long long at = Bench::nowNs();
            if (event.type == MapNotify && windowTitle(display, event.xmap.window) == dialogTitle) {
                observed.dialog = event.xmap.window;
                observed.mappedAt = at;
            }
        }
        if (observed.dialog && observed.endedAt)
            break;
        pollfd descriptors[2] = {{ConnectionNumber(display), POLLIN, 0}, {processFd, POLLIN, 0}};
        // A pidfd stays readable once its process has ended, so it is dropped from the set then;
        // otherwise each further poll would return at once.
        const int count = observed.endedAt ? 1 : 2;
        const int left = int((deadline - Bench::nowNs()) / 1000000);
        // A timeout or an interrupted poll just leads back to the loop condition, which checks the
        // deadline.
        if (poll(descriptors, nfds_t(count), std::max(left, 0)) <= 0)
            continue;
        // Readable means the process has terminated, even if its parent has not collected it yet.
        // QProcess can still do that afterwards.
        if (count == 2 && (descriptors[1].revents & POLLIN))
            observed.endedAt = Bench::nowNs();
    }
    return observed;
}

// Asks the window to close and returns true only when the server reports it destroyed. Other
// events read meanwhile are discarded.
bool closeDialog(Display *display, Window window)
{
    XEvent message = {};
    message.xclient.type = ClientMessage;
    message.xclient.window = window;
    message.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    message.xclient.format = 32;
    message.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
    message.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window, so no window manager is needed.
    XSendEvent(display, window, False, NoEventMask, &message);
    XFlush(display);
    const long long deadline = Bench::nowNs() + waitLimitMs * 1000000LL;
    XEvent event;
    while (nextEvent(display, deadline, &event)) {
        if (event.type == DestroyNotify && event.xdestroywindow.window == window)
            return true;
    }
    return false;
}

// Has no initial values: the contents count only when runOnce returned true.
struct Sample
{
    double toDialogMs;
    double toEndMs;
};

// One crash from start to closed dialog, in a directory of its own that is removed on return.
// False means that some part was not observed, and the sample must then not be used.
bool runOnce(const XServer &server, const QString &binDir, bool safer, Sample *sample)
{
    QTemporaryDir scratch;
    if (!scratch.isValid())
        return false;
    const QString root = scratch.path();
    for (const char *dir : {"runtime", "cache", "libexec", "data"})
        QDir(root).mkdir(QString::fromLatin1(dir));
    QFile::setPermissions(root + QStringLiteral("/runtime"),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    if (!QFile::link(QStringLiteral(OSTREL_BENCH_PELCOR), root + QStringLiteral("/libexec/pelcor")))
        return false;

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"NOLVA_DEBUG", "OSTREL_AUTO_RESTARTED", "OSTREL_DUMP_ONLY",
                             "OSTREL_NO_METADATA", "RUNNING_UNDER_RR", "WAYLAND_DISPLAY"})
        environment.remove(QString::fromLatin1(name));
    // Together with the removal of WAYLAND_DISPLAY, this puts the windows on the private server,
    // not on the user's desktop.
    environment.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(server.name()));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // The dialog in English, so that its title is the one looked for.
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    // LANGUAGE can take precedence over LC_ALL when translations are chosen, so setting LC_ALL
    // alone would not ensure the English title.
    environment.remove(QStringLiteral("LANGUAGE"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), root + QStringLiteral("/runtime"));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), root + QStringLiteral("/cache"));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), root + QStringLiteral("/data"));
    environment.insert(QStringLiteral("LIBEXEC_PATH"), root + QStringLiteral("/libexec"));
    environment.insert(QStringLiteral("DIALOGAPP_LOG"), root + QStringLiteral("/log"));

    const QString faultFile = root + QStringLiteral("/fault");
    QProcess app;
    app.setProcessEnvironment(environment);
    app.setProcessChannelMode(QProcess::ForwardedOutputChannel); // the crash path's messages
    app.setStandardErrorFile(QProcess::nullDevice());
    QStringList arguments{QStringLiteral("--fault-time"), faultFile};
    if (safer)
        arguments << QStringLiteral("--safer");
    app.start(binDir + QStringLiteral("/dialog_bench_app"), arguments);
    if (!app.waitForStarted(10000))
        return false;

    // Called through syscall, so no C library wrapper is required. The descriptor lets watch wait
    // for the process and the X connection in a single poll; it belongs to this function and is
    // closed right after.
    const int processFd = int(syscall(SYS_pidfd_open, pid_t(app.processId()), 0));
    if (processFd < 0) {
        perror("dialog: pidfd_open");
        return false;
    }
    const Observed observed = watch(server.display(), processFd);
    close(processFd);
    app.waitForFinished(waitLimitMs);
    // Without a dialog there is no window to send to, so closeDialog is skipped and the run counts
    // as failed.
    const bool closed = observed.dialog && closeDialog(server.display(), observed.dialog);

    QFile fault(faultFile);
    if (!closed || !observed.endedAt || !fault.open(QIODevice::ReadOnly))
        return false;
    const long long faultAt = fault.readAll().trimmed().toLongLong();
    // Both differences hold only if the application writes its time in nanoseconds from the same
    // clock as Bench::nowNs(). A fault at 5000000000 and a mapping at 5180000000 give 180 ms.
    sample->toDialogMs = double(observed.mappedAt - faultAt) / 1e6;
    sample->toEndMs = double(observed.endedAt - faultAt) / 1e6;
    // An empty or unreadable number converts to 0, which would make the differences above
    // meaningless, so it is reported as a failure.
    return faultAt > 0;
}

// A single failed run ends the benchmark with 1, so a printed median always rests on all 10
// crashes of its mode.
int runDialogBenchmark(const char *self)
{
    XServer server;
    if (!server.start()) {
        fprintf(stderr, "dialog: could not start Xvfb\n");
        return 1;
    }
    const QString binDir = QFileInfo(QFile::decodeName(self)).absolutePath();
    printf("%d crashes of a Qt application on xcb (Xvfb) each; times in ms (median / min / max)\n",
           repetitions);
    for (const bool safer : {false, true}) {
        std::vector<double> toDialog, toEnd;
        for (int i = 0; i < repetitions; ++i) {
            Sample sample;
            if (!runOnce(server, binDir, safer, &sample)) {
                fprintf(stderr, "dialog: run %d failed\n", i + 1);
                return 1;
            }
            toDialog.push_back(sample.toDialogMs);
            toEnd.push_back(sample.toEndMs);
        }
        printf("%s\n", safer ? "with --safer" : "normal");
        printf("  fault -> dialog window mapped   %8.1f / %8.1f / %8.1f\n", median(toDialog),
               *std::min_element(toDialog.begin(), toDialog.end()),
               *std::max_element(toDialog.begin(), toDialog.end()));
        printf("  fault -> crashed process gone   %8.1f / %8.1f / %8.1f\n", median(toEnd),
               *std::min_element(toEnd.begin(), toEnd.end()),
               *std::max_element(toEnd.begin(), toEnd.end()));
    }
    // Pushes the figures out of the stdio buffer before control goes back to the caller.
    fflush(stdout);
    return 0;
}

const Bench::Registration dialogRegistration(
    {"dialog", "fault to crash dialog on screen (Xvfb), and to the crashed process's end",
     runDialogBenchmark});

} // namespace

#endif
