// closeAllFDs: every descriptor from 3 to one below the soft limit goes, those at
// or above it stay, and none of its three ways of closing (close_range, the open
// descriptors listed in /proc/self/fd, one close per number) may be taken for
// another. Each case runs in a forked child under a seccomp filter that takes the
// faster ways away and kills the child when it closes descriptors one by one
// where it must not.
#include "ostrel_p.h"

#include "closeguard.h"

#include <QtTest/QtTest>

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

class TestCloseAllFDs : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void closesBelowTheSoftLimit_data();
    void closesBelowTheSoftLimit();
};

namespace {

constexpr rlim_t highLimit = 1 << 20;
constexpr int highestAvailable = 0;

enum ChildStatus {
    Correct = 0,
    SetupFailed = 2,
    GuardFailed = 3,
    WronglyClosed = 4,
    WronglyOpen = 5,
};

// Descriptor numbers below 0 count from the limit: -1 is limit - 1.
int resolve(int fd, rlim_t limit)
{
    return fd < 0 ? int(limit) + fd : fd;
}

bool isOpen(int fd)
{
    return fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

rlim_t raiseToHighest()
{
    rlimit limit = {highLimit, highLimit};
    if (setrlimit(RLIMIT_NOFILE, &limit) == 0)
        return highLimit;
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_max;
}

// Runs in the child; only system calls from here on.
int closeInChild(const CloseGuard::Rules &rules, int requestedLimit, const QList<int> &closed,
                 const QList<int> &kept)
{
    // Place the descriptors while the limit is as high as it gets, so that some
    // can lie above the soft limit set afterwards.
    const rlim_t highest = raiseToHighest();
    const rlim_t limit = requestedLimit == highestAvailable ? highest : rlim_t(requestedLimit);
    if (limit > highest)
        return SetupFailed;
    const int source = open("/dev/null", O_RDONLY);
    for (const QList<int> *list : {&closed, &kept}) {
        for (int fd : *list) {
            if (dup2(source, resolve(fd, limit)) < 0)
                return SetupFailed;
        }
    }
    if (!closed.contains(source) && !kept.contains(source))
        close(source);

    rlimit soft = {limit, highest};
    if (setrlimit(RLIMIT_NOFILE, &soft) != 0)
        return SetupFailed;
    if (!CloseGuard::install(rules))
        return GuardFailed;

    Ostrel::closeAllFDs();

    for (int fd : {0, 1, 2}) {
        if (!isOpen(fd))
            return WronglyClosed;
    }
    for (int fd : kept) {
        if (!isOpen(resolve(fd, limit)))
            return WronglyClosed;
    }
    for (int fd : closed) {
        if (isOpen(resolve(fd, limit)))
            return WronglyOpen;
    }
    return Correct;
}

} // namespace

void TestCloseAllFDs::initTestCase()
{
    if (!CloseGuard::supported())
        QSKIP("seccomp filters for this architecture are not available");
}

void TestCloseAllFDs::closesBelowTheSoftLimit_data()
{
    QTest::addColumn<bool>("noCloseRange");
    QTest::addColumn<bool>("noOpen");
    QTest::addColumn<bool>("noLimitQuery");
    QTest::addColumn<int>("killCloseFrom");
    QTest::addColumn<int>("limit");
    QTest::addColumn<QList<int>>("closed");
    QTest::addColumn<QList<int>>("kept");
    QTest::addColumn<bool>("killed");

    // Any close() at all would kill: close_range does the whole range at once.
    QTest::newRow("close_range at the highest limit")
        << false << false << false << 3 << highestAvailable << QList<int>{3, 4, 5, 700, -1}
        << QList<int>{} << false;
    // Without close_range only the open descriptors are closed, one call each.
    QTest::newRow("listed descriptors at the highest limit")
        << true << false << false << 2000 << highestAvailable << QList<int>{3, 4, 5, 1500}
        << QList<int>{} << false;
    QTest::newRow("plain loop without close_range and /proc")
        << true << true << false << 0 << 4096 << QList<int>{3, 4, 5, 4095} << QList<int>{} << false;

    // The guard itself: the loop at the highest limit must trip it.
    QTest::newRow("loop at the highest limit trips the guard")
        << true << true << false << 2000 << highestAvailable << QList<int>{3} << QList<int>{}
        << true;

    QTest::newRow("close_range keeps descriptors above the soft limit")
        << false << false << false << 3 << 512 << QList<int>{3, 511} << QList<int>{512, 600}
        << false;
    QTest::newRow("listing keeps descriptors above the soft limit")
        << true << false << false << 0 << 512 << QList<int>{3, 511} << QList<int>{512, 600}
        << false;
    QTest::newRow("loop keeps descriptors above the soft limit")
        << true << true << false << 0 << 512 << QList<int>{3, 511} << QList<int>{512, 600} << false;

    QTest::newRow("failed limit query closes nothing")
        << false << false << true << 0 << 512 << QList<int>{} << QList<int>{3, 4, 100} << false;
}

void TestCloseAllFDs::closesBelowTheSoftLimit()
{
    QFETCH(bool, noCloseRange);
    QFETCH(bool, noOpen);
    QFETCH(bool, noLimitQuery);
    QFETCH(int, killCloseFrom);
    QFETCH(int, limit);
    QFETCH(QList<int>, closed);
    QFETCH(QList<int>, kept);
    QFETCH(bool, killed);

    CloseGuard::Rules rules;
    rules.noCloseRange = noCloseRange;
    rules.noOpen = noOpen;
    rules.noLimitQuery = noLimitQuery;
    rules.killCloseFrom = unsigned(killCloseFrom);

    const pid_t child = fork();
    QVERIFY(child >= 0);
    if (child == 0)
        _exit(closeInChild(rules, limit, closed, kept));

    int status = 0;
    QCOMPARE(waitpid(child, &status, 0), child);
    if (killed) {
        QVERIFY(WIFSIGNALED(status));
        QCOMPARE(WTERMSIG(status), SIGSYS);
        return;
    }
    if (WIFSIGNALED(status))
        QFAIL(qPrintable(
            QStringLiteral("child killed by signal %1 (SIGSYS: a close() per descriptor)")
                .arg(WTERMSIG(status))));
    QVERIFY(WIFEXITED(status));
    if (WEXITSTATUS(status) == SetupFailed)
        QSKIP("the descriptor limit this case needs cannot be set here");
    QCOMPARE(WEXITSTATUS(status), int(Correct));
}

QTEST_GUILESS_MAIN(TestCloseAllFDs)
#include "tst_closeallfds.moc"
