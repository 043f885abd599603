// A stand-in for the crash-report dialog program. Installed by the tests under
// the name "pelcor", it records what it was started with and then performs the
// actions listed in STANDIN_ACTIONS, one after the other.
//
// Report file (STANDIN_REPORT), one record a line, appended as it goes:
//   arg <text>            each element of argv, in order
//   env <text>            each environment entry, in order
//   fd <n>                each open descriptor
//   ids <ruid> <euid> <rgid> <egid> <supplementary groups count>
//   sigblk <hex>          the blocked-signal mask ("SigBlk" of /proc/self/status)
//   sigign <hex>          the ignored-signal mask ("SigIgn")
//   zombies <n>           ended, unreaped children of the crashed process (action "zombies")
//   reply <text>          the crashed process echoed a request (text up to its NUL)
//   stalled closed|open|reply <text>   what a stalled request got (action "stall")
//   noreply               the connection was closed without an echo
//   noconnect <errno>     the socket could not be reached
//   impostor reply|noreply|noconnect   what a child of the reporter got
//   impostor-memory <n>|noconnect   bytes a child of the reporter got back for
//                         its memory-session request (action "impostor-memory")
//   memory vanished <length>   asked for that many bytes and went (action "memory-vanish")
//   memory stalled <n> closed|open   bytes buffered after the stall, and
//                         whether the crashed process had ended the session
//   memory toolong <n> closed|open   bytes got for an oversized request, and
//                         whether the session was ended
//   memory session noconnect|noecho  a memory session could not be opened
//   metadata <line>       each line of the crashed process's metadata file (action "metadata")
//   nometadata            the metadata file could not be read
//   peerfd <n> <target>   each descriptor of the crashed process and its link
//   done                  all actions ran
//   exiting <ns>          CLOCK_MONOTONIC right before the exit (action "stamp-exit")
//
// Actions (comma-separated):
//   grant=<pid>|grant=self|grant=parent  send a 21-byte request naming that process
//   raw=<text>            send <text> padded with NULs to 21 bytes
//   short                 send 5 bytes and close
//   stall=<n>             send the first n bytes of a request naming 7777, keep the
//                         connection open and wait up to 10 s for the crashed
//                         process: records "stalled closed" (it closed without a
//                         reply), "stalled reply <text>" or "stalled open"
//   halves=<ms>           send a request naming 4242 in two parts, <ms> apart,
//                         and record what came back as grant does
//   impostor              a forked child connects and sends a request
//   impostor-memory       a forked child connects and sends the memory-session
//                         request ("OSTRMEM1" at bytes 13 to 20), then asks for
//                         64 bytes of the saved-context table
//   memory-vanish         open a memory session, ask for the crashed process's
//                         largest readable mapping (at most 64 MiB) and exit at
//                         once without reading (status 0, no "done")
//   memory-stall=<ms>     open a memory session, ask for the largest readable
//                         mapping, read nothing for <ms>, then see what came
//   memory-toolong        open a memory session and ask for 64 MiB + 1 bytes
//   sleep=<ms>            sleep
//   hang                  sleep until killed
//   kill                  end by SIGKILL
//   crash                 end by SIGSEGV
//   exit=<n>              exit with status n
//   peerfds               list the crashed process's descriptors (/proc/<pid>/fd)
//   metadata              copy <cache>/ostrel-metadata/<pid>.ini into the report
//   record-pid            record "pid <own pid>"
//   term-parent           send SIGTERM to the parent (the crashed process)
//   orphan                a request whose sender has gone before the reply is
//                         written (records "orphan sent" or "orphan failed")
//   stamp-exit            record "exiting <ns>" as the very last thing, after "done"
//   zombies               count the crashed process's children that have ended
//                         and were not reaped
//   wait-socket-gone      wait up to 10 s for the socket file to disappear
//                         (records "socket gone" or "socket still there")
//   context-table         read the saved-context table that OSTREL_CONTEXT_TABLE
//                         names out of the crashed process: "task <tid>" for each
//                         of its threads, "ctx <magic> <capacity> <claimed>
//                         <crashed tid>", then for each filled entry "ctxentry <tid>
//                         <flags> <si_signo> <si_code> <siginfo - ucontext> <name>" with
//                         the siginfo read from where the entry points; "ctx
//                         unreadable <errno>" when it cannot be read
#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QStandardPaths>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <utility>

#include <dirent.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

constexpr int messageSize = 21;
// A request whose text ends before this byte and that carries the marker here
// opens a memory session.
constexpr int memoryMarkerOffset = 13;
constexpr char memoryMarker[] = "OSTRMEM1";
constexpr std::uint64_t maxMemoryRequest = std::uint64_t(64) << 20;
QFile s_report;

void record(const QByteArray &line)
{
    s_report.write(line + '\n');
    s_report.flush();
}

QByteArray option(int argc, char **argv, const char *name)
{
    for (int i = 1; i + 1 < argc; ++i) {
        if (strcmp(argv[i], name) == 0)
            return argv[i + 1];
    }
    return QByteArray();
}

void recordStart(int argc, char **argv)
{
    for (int i = 0; i < argc; ++i)
        record("arg " + QByteArray(argv[i]));
    for (char **entry = environ; entry && *entry; ++entry)
        record("env " + QByteArray(*entry));

    // Listed before anything here opens a descriptor of its own, except the
    // report file, which is left out by number.
    DIR *dir = opendir("/proc/self/fd");
    const int dirFd = dir ? dirfd(dir) : -1;
    QList<int> fds;
    while (dirent *entry = dir ? readdir(dir) : nullptr) {
        if (entry->d_name[0] == '.')
            continue;
        const int fd = atoi(entry->d_name);
        if (fd != dirFd && fd != s_report.handle())
            fds << fd;
    }
    if (dir)
        closedir(dir);
    std::sort(fds.begin(), fds.end());
    for (int fd : fds)
        record("fd " + QByteArray::number(fd));

    record("ids " + QByteArray::number(getuid()) + ' ' + QByteArray::number(geteuid()) + ' '
           + QByteArray::number(getgid()) + ' ' + QByteArray::number(getegid()) + ' '
           + QByteArray::number(getgroups(0, nullptr)));

    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith("SigBlk:"))
                record("sigblk " + line.mid(7).trimmed());
            else if (line.startsWith("SigIgn:"))
                record("sigign " + line.mid(7).trimmed());
        }
    }
}

QByteArray socketPath(const QByteArray &crashedPid)
{
    return QFile::encodeName(QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation)
                             + QStringLiteral("/ostrel_") + QString::fromLatin1(crashedPid));
}

int connectTo(const QByteArray &path)
{
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.constData(), sizeof(address.sun_path) - 1);
    // The crashed process opens its socket right after starting us: retry briefly.
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (::connect(sock, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0)
            return sock;
        usleep(20 * 1000);
    }
    close(sock);
    return -1;
}

// Sends a request and returns what came back: "reply <text>", "noreply" or "noconnect <errno>".
QByteArray exchange(const QByteArray &path, const QByteArray &payload, int bytes)
{
    const int sock = connectTo(path);
    if (sock < 0)
        return "noconnect " + QByteArray::number(errno);
    char message[messageSize] = {};
    memcpy(message, payload.constData(), size_t(qMin(payload.size(), messageSize)));
    // A peer that closes first (the crashed process refusing an impostor) must
    // read as "noreply", not end this process by SIGPIPE.
    if (send(sock, message, size_t(bytes), MSG_NOSIGNAL) != bytes) {
        close(sock);
        return "noreply";
    }
    if (bytes < messageSize)
        shutdown(sock, SHUT_WR);
    char reply[messageSize + 1] = {};
    int got = 0;
    while (got < messageSize) {
        const ssize_t n = read(sock, reply + got, size_t(messageSize - got));
        if (n <= 0)
            break;
        got += int(n);
    }
    close(sock);
    if (got != messageSize)
        return "noreply";
    return "reply " + QByteArray(reply, int(strnlen(reply, messageSize)));
}

// Reads the reply to a request: "reply <text>", or "noreply" when the crashed
// process closed first or nothing came within timeoutMs.
QByteArray readReply(int sock, int timeoutMs)
{
    char reply[messageSize + 1] = {};
    int got = 0;
    while (got < messageSize) {
        pollfd descriptor = {sock, POLLIN, 0};
        if (poll(&descriptor, 1, timeoutMs) <= 0)
            return "open";
        const ssize_t n = read(sock, reply + got, size_t(messageSize - got));
        if (n <= 0)
            break;
        got += int(n);
    }
    if (got != messageSize)
        return "noreply";
    return "reply " + QByteArray(reply, int(strnlen(reply, messageSize)));
}

// Sends the first bytes of a request and keeps the connection open.
QByteArray stallRequest(const QByteArray &path, int bytes)
{
    const int sock = connectTo(path);
    if (sock < 0)
        return "noconnect " + QByteArray::number(errno);
    const char message[messageSize] = "7777";
    bytes = qBound(0, bytes, messageSize - 1);
    if (bytes > 0 && send(sock, message, size_t(bytes), MSG_NOSIGNAL) != bytes) {
        close(sock);
        return "stalled noreply";
    }
    const QByteArray outcome = readReply(sock, 10000);
    close(sock);
    return "stalled " + (outcome == "noreply" ? QByteArray("closed") : outcome);
}

QByteArray requestInHalves(const QByteArray &path, int pauseMs)
{
    const int sock = connectTo(path);
    if (sock < 0)
        return "noconnect " + QByteArray::number(errno);
    const char message[messageSize] = "4242";
    const int first = messageSize / 2;
    const bool sent = send(sock, message, size_t(first), MSG_NOSIGNAL) == first
        && usleep(useconds_t(pauseMs) * 1000) == 0
        && send(sock, message + first, size_t(messageSize - first), MSG_NOSIGNAL)
            == messageSize - first;
    const QByteArray outcome = sent ? readReply(sock, 10000) : QByteArray("noreply");
    close(sock);
    return outcome;
}

QByteArray pidText(const QByteArray &which)
{
    if (which == "self")
        return QByteArray::number(getpid());
    if (which == "parent")
        return QByteArray::number(getppid());
    return which;
}

void recordPeerDescriptors(const QByteArray &crashedPid)
{
    const QString dirPath = QStringLiteral("/proc/%1/fd").arg(QString::fromLatin1(crashedPid));
    const QStringList names = QDir(dirPath).entryList(
        QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
    QList<int> fds;
    for (const QString &name : names)
        fds << name.toInt();
    std::sort(fds.begin(), fds.end());
    for (int fd : fds) {
        const QByteArray link = QFile::encodeName(dirPath + QLatin1Char('/') + QString::number(fd));
        char target[256] = {};
        const ssize_t n = readlink(link.constData(), target, sizeof(target) - 1);
        record("peerfd " + QByteArray::number(fd) + ' ' + QByteArray(target, n > 0 ? int(n) : 0));
    }
}

QByteArray memorySessionRequest()
{
    QByteArray request(messageSize, '\0');
    const QByteArray id = QByteArray::number(getpid());
    request.replace(0, id.size(), id);
    request.replace(memoryMarkerOffset, 8, memoryMarker);
    return request;
}

bool sendMemoryRequest(int sock, std::uint64_t address, std::uint64_t length)
{
    const std::uint64_t request[2] = {address, length};
    return send(sock, request, sizeof request, MSG_NOSIGNAL) == ssize_t(sizeof request);
}

// Reads until the peer closes or nothing comes for timeoutMs: the bytes read,
// and whether the peer closed.
std::pair<qint64, bool> drain(int sock, int timeoutMs)
{
    qint64 total = 0;
    char buffer[65536];
    for (;;) {
        pollfd descriptor = {sock, POLLIN, 0};
        if (poll(&descriptor, 1, timeoutMs) <= 0)
            return {total, false};
        const ssize_t n = recv(sock, buffer, sizeof buffer, 0);
        if (n <= 0)
            return {total, true};
        total += n;
    }
}

// Connects, sends the memory-session request and reads its echo: the
// connection, or -1 (recorded).
int openMemorySession(const QByteArray &path)
{
    const int sock = connectTo(path);
    if (sock < 0) {
        record("memory session noconnect");
        return -1;
    }
    const QByteArray request = memorySessionRequest();
    char echo[messageSize];
    int got = 0;
    if (send(sock, request.constData(), messageSize, MSG_NOSIGNAL) == messageSize) {
        while (got < messageSize) {
            const ssize_t n = read(sock, echo + got, size_t(messageSize - got));
            if (n <= 0)
                break;
            got += int(n);
        }
    }
    if (got != messageSize || memcmp(echo, request.constData(), messageSize) != 0) {
        record("memory session noecho");
        close(sock);
        return -1;
    }
    return sock;
}

// The crashed process's largest readable mapping, at most one request long.
std::pair<std::uint64_t, std::uint64_t> largestReadableMapping(const QByteArray &crashedPid)
{
    QFile maps(QStringLiteral("/proc/%1/maps").arg(QString::fromLatin1(crashedPid)));
    std::pair<std::uint64_t, std::uint64_t> largest = {0, 0};
    if (!maps.open(QIODevice::ReadOnly))
        return largest;
    for (const QByteArray &line : maps.readAll().split('\n')) {
        const QByteArrayList fields = line.simplified().split(' ');
        // The kernel's own pages may not be readable through a system call.
        if (fields.size() < 2 || !fields.at(1).startsWith('r') || line.contains("[v"))
            continue;
        const QByteArrayList range = fields.at(0).split('-');
        const std::uint64_t start = range.value(0).toULongLong(nullptr, 16);
        const std::uint64_t end = range.value(1).toULongLong(nullptr, 16);
        if (end - start > largest.second)
            largest = {start, std::min(end - start, maxMemoryRequest)};
    }
    return largest;
}

void vanishFromMemorySession(const QByteArray &path, const QByteArray &crashedPid)
{
    const int sock = openMemorySession(path);
    if (sock < 0)
        return;
    const auto mapping = largestReadableMapping(crashedPid);
    if (sendMemoryRequest(sock, mapping.first, mapping.second))
        record("memory vanished " + QByteArray::number(quint64(mapping.second)));
    _exit(0);
}

void stallInMemorySession(const QByteArray &path, const QByteArray &crashedPid, int stallMs)
{
    const int sock = openMemorySession(path);
    if (sock < 0)
        return;
    const auto mapping = largestReadableMapping(crashedPid);
    sendMemoryRequest(sock, mapping.first, mapping.second);
    usleep(useconds_t(stallMs) * 1000);
    // What was sent before the stall is buffered; an open session sends on
    // as it is read and is then slow to run dry, a closed one ends at once.
    const auto [bytes, closed] = drain(sock, 1000);
    close(sock);
    record("memory stalled " + QByteArray::number(bytes) + (closed ? " closed" : " open"));
}

void askTooMuchInMemorySession(const QByteArray &path)
{
    const int sock = openMemorySession(path);
    if (sock < 0)
        return;
    const std::uint64_t table = qgetenv("OSTREL_CONTEXT_TABLE").toULongLong(nullptr, 16);
    sendMemoryRequest(sock, table, maxMemoryRequest + 1);
    const auto [bytes, closed] = drain(sock, 5000);
    close(sock);
    record("memory toolong " + QByteArray::number(bytes) + (closed ? " closed" : " open"));
}

// Runs work in a forked child of this process (a peer that is not the started
// reporter) and returns what it returned.
QByteArray inChild(const std::function<QByteArray()> &work)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return QByteArray();
    const pid_t child = fork();
    if (child == 0) {
        close(pipeFds[0]);
        const QByteArray result = work();
        const ssize_t ignored = write(pipeFds[1], result.constData(), size_t(result.size()));
        Q_UNUSED(ignored);
        _exit(0);
    }
    close(pipeFds[1]);
    char buffer[128] = {};
    const ssize_t n = read(pipeFds[0], buffer, sizeof(buffer) - 1);
    close(pipeFds[0]);
    waitpid(child, nullptr, 0);
    return QByteArray(buffer, n > 0 ? int(n) : 0);
}

void runImpostor(const QByteArray &path)
{
    const QByteArray result
        = inChild([&] { return exchange(path, QByteArray::number(getpid()), messageSize); });
    record("impostor " + result.split(' ').value(0));
}

// A child of the reporter, not the reporter, asks for a memory session.
void runMemoryImpostor(const QByteArray &path)
{
    const QByteArray result = inChild([&] {
        const int sock = connectTo(path);
        if (sock < 0)
            return QByteArray("noconnect");
        const QByteArray request = memorySessionRequest();
        const std::uint64_t table = qgetenv("OSTREL_CONTEXT_TABLE").toULongLong(nullptr, 16);
        send(sock, request.constData(), messageSize, MSG_NOSIGNAL);
        sendMemoryRequest(sock, table, 64);
        const qint64 bytes = drain(sock, 5000).first;
        close(sock);
        return QByteArray::number(bytes);
    });
    record("impostor-memory " + result);
}

// The crashed process serves one connection at a time: while it waits for the
// rest of a first, silent connection, a second one sends a complete request and
// closes. Only then does the first one end, so the reply to the second is
// written to a peer that is gone.
void sendOrphanRequest(const QByteArray &path)
{
    const int first = connectTo(path);
    const int second = first < 0 ? -1 : connectTo(path);
    char message[messageSize] = {};
    const QByteArray id = QByteArray::number(getpid());
    memcpy(message, id.constData(), size_t(id.size()));
    const bool sent = second >= 0 && write(second, message, messageSize) == messageSize;
    if (second >= 0)
        close(second);
    if (first >= 0) {
        const ssize_t ignored = write(first, "1", 1);
        Q_UNUSED(ignored);
        close(first);
    }
    record(sent ? "orphan sent" : "orphan failed");
}

void waitForSocketGone(const QByteArray &path)
{
    for (int attempt = 0; attempt < 500; ++attempt) {
        if (access(path.constData(), F_OK) != 0) {
            record("socket gone");
            return;
        }
        usleep(20 * 1000);
    }
    record("socket still there");
}

void recordZombies(const QByteArray &crashedPid)
{
    QFile children(
        QStringLiteral("/proc/%1/task/%1/children").arg(QString::fromLatin1(crashedPid)));
    int zombies = 0;
    if (children.open(QIODevice::ReadOnly)) {
        for (const QByteArray &child : children.readAll().simplified().split(' ')) {
            QFile stat(QStringLiteral("/proc/%1/stat").arg(QString::fromLatin1(child)));
            if (child.isEmpty() || !stat.open(QIODevice::ReadOnly))
                continue;
            const QByteArray text = stat.readAll();
            // The state follows the parenthesised command name.
            const int close = text.lastIndexOf(')');
            if (close >= 0 && text.mid(close + 2, 1) == "Z")
                ++zombies;
        }
    }
    record("zombies " + QByteArray::number(zombies));
}

void recordMetadata(const QByteArray &crashedPid)
{
    QFile file(QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation)
               + QStringLiteral("/ostrel-metadata/") + QString::fromLatin1(crashedPid)
               + QStringLiteral(".ini"));
    if (!file.open(QIODevice::ReadOnly)) {
        record("nometadata");
        return;
    }
    QByteArrayList lines = file.readAll().split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    for (const QByteArray &line : lines)
        record("metadata " + line);
}

bool readCrashedMemory(pid_t pid, std::uint64_t address, void *buffer, size_t size)
{
    iovec local = {buffer, size};
    iovec remote = {reinterpret_cast<void *>(address), size};
    return process_vm_readv(pid, &local, 1, &remote, 1, 0) == ssize_t(size);
}

void recordContextTable(const QByteArray &crashedPid)
{
    const pid_t pid = pid_t(crashedPid.toInt());
    const QStringList tasks = QDir(QStringLiteral("/proc/%1/task").arg(pid))
                                  .entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &task : tasks)
        record("task " + task.toLatin1());

    struct Header
    {
        char magic[8];
        std::uint32_t capacity;
        std::uint32_t claimed;
        std::uint64_t crashedTid;
    } header;
    struct Entry
    {
        std::uint64_t tid, ucontext, siginfo, flags;
        char name[16];
    };
    const std::uint64_t table = qgetenv("OSTREL_CONTEXT_TABLE").toULongLong(nullptr, 16);
    if (!readCrashedMemory(pid, table, &header, sizeof header)) {
        record("ctx unreadable " + QByteArray::number(errno));
        return;
    }
    record("ctx " + QByteArray(header.magic, 8) + ' ' + QByteArray::number(header.capacity) + ' '
           + QByteArray::number(header.claimed) + ' '
           + QByteArray::number(quint64(header.crashedTid)));
    const std::uint32_t filled = std::min(header.claimed, header.capacity);
    for (std::uint32_t i = 0; i < filled; ++i) {
        Entry entry = {};
        siginfo_t info = {};
        if (!readCrashedMemory(pid, table + sizeof header + i * sizeof(Entry), &entry, sizeof entry)
            || !readCrashedMemory(pid, entry.siginfo, &info, sizeof info)) {
            record("ctx unreadable " + QByteArray::number(errno));
            return;
        }
        record("ctxentry " + QByteArray::number(quint64(entry.tid)) + ' '
               + QByteArray::number(quint64(entry.flags)) + ' ' + QByteArray::number(info.si_signo)
               + ' ' + QByteArray::number(info.si_code) + ' '
               + QByteArray::number(qint64(entry.siginfo - entry.ucontext)) + ' '
               + QByteArray(entry.name, int(qstrnlen(entry.name, sizeof entry.name))));
    }
}

} // namespace

int main(int argc, char **argv)
{
    const QByteArray reportPath = qgetenv("STANDIN_REPORT");
    s_report.setFileName(
        QFile::decodeName(reportPath.isEmpty() ? QByteArray("/dev/null") : reportPath));
    if (!s_report.open(QIODevice::WriteOnly | QIODevice::Append))
        return 3;
    recordStart(argc, argv);

    const QByteArray path = socketPath(option(argc, argv, "--pid"));
    for (const QByteArray &action : qgetenv("STANDIN_ACTIONS").split(',')) {
        const int eq = action.indexOf('=');
        const QByteArray name = eq < 0 ? action : action.left(eq);
        const QByteArray value = eq < 0 ? QByteArray() : action.mid(eq + 1);
        if (name == "grant")
            record(exchange(path, pidText(value), messageSize));
        else if (name == "raw")
            record(exchange(path, value, messageSize));
        else if (name == "short")
            record(exchange(path, "12345", 5));
        else if (name == "stall")
            record(stallRequest(path, value.toInt()));
        else if (name == "halves")
            record(requestInHalves(path, value.toInt()));
        else if (name == "impostor")
            runImpostor(path);
        else if (name == "impostor-memory")
            runMemoryImpostor(path);
        else if (name == "memory-vanish")
            vanishFromMemorySession(path, option(argc, argv, "--pid"));
        else if (name == "memory-stall")
            stallInMemorySession(path, option(argc, argv, "--pid"), value.toInt());
        else if (name == "memory-toolong")
            askTooMuchInMemorySession(path);
        else if (name == "peerfds")
            recordPeerDescriptors(option(argc, argv, "--pid"));
        else if (name == "sleep")
            usleep(useconds_t(value.toInt()) * 1000);
        else if (name == "hang")
            for (;;)
                pause();
        else if (name == "kill")
            raise(SIGKILL);
        else if (name == "crash")
            raise(SIGSEGV);
        else if (name == "exit")
            return value.toInt();
        else if (name == "metadata")
            recordMetadata(option(argc, argv, "--pid"));
        else if (name == "record-pid")
            record("pid " + QByteArray::number(getpid()));
        else if (name == "term-parent")
            kill(getppid(), SIGTERM);
        else if (name == "orphan")
            sendOrphanRequest(path);
        else if (name == "zombies")
            recordZombies(option(argc, argv, "--pid"));
        else if (name == "wait-socket-gone")
            waitForSocketGone(path);
        else if (name == "context-table")
            recordContextTable(option(argc, argv, "--pid"));
    }
    record("done");
    if (qgetenv("STANDIN_ACTIONS").split(',').contains("stamp-exit")) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        record("exiting " + QByteArray::number(qint64(now.tv_sec) * 1000000000LL + now.tv_nsec));
    }
    return 0;
}
