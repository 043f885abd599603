// setFlags and setEmergencySaveFunction: when they install the default
// handler, the delayed installation in a restarted application, and the rule
// that no set-up call replaces a handler of the application's own.
#include "setuptest.h"

#include <QtTest/QtTest>

#include <memory>
#include <vector>

using namespace SetupTest;

class tst_Configuration : public QObject
{
    Q_OBJECT

private slots:
    void configurationCalls_data();
    void configurationCalls();
    void ownHandlerKept_data();
    void ownHandlerKept();
    void delayedInstallation();
};

void tst_Configuration::configurationCalls_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QByteArray>("handler");
    QTest::addColumn<QByteArray>("save");
    QTest::addColumn<int>("flags");

    const QString autoRestart = QStringLiteral("flags=8");
    const QString save = QStringLiteral("save"), saveNull = QStringLiteral("save-null");
    QTest::newRow("AutoRestart installs")
        << QStringList{autoRestart} << QByteArray("default") << QByteArray("none") << 8;
    QTest::newRow("AutoRestart with AlwaysDirectly installs")
        << QStringList{QStringLiteral("flags=12")} << QByteArray("default") << QByteArray("none")
        << 12;
    QTest::newRow("SaferDialog alone installs nothing")
        << QStringList{QStringLiteral("flags=2")} << QByteArray("none") << QByteArray("none") << 2;
    QTest::newRow("no flags install nothing")
        << QStringList{QStringLiteral("flags=0")} << QByteArray("none") << QByteArray("none") << 0;
    QTest::newRow("unknown bits stored, nothing installed")
        << QStringList{QStringLiteral("flags=258")} << QByteArray("none") << QByteArray("none")
        << 258;
    QTest::newRow("clearing AutoRestart keeps the handler")
        << QStringList{autoRestart, QStringLiteral("flags=0")} << QByteArray("default")
        << QByteArray("none") << 0;
    QTest::newRow("emergency save installs")
        << QStringList{save} << QByteArray("default") << QByteArray("set") << 0;
    QTest::newRow("null save clears only the function")
        << QStringList{save, saveNull} << QByteArray("default") << QByteArray("none") << 0;
    QTest::newRow("null save installs nothing")
        << QStringList{saveNull} << QByteArray("none") << QByteArray("none") << 0;
}

void tst_Configuration::configurationCalls()
{
    QFETCH(QStringList, steps);
    QFETCH(QByteArray, handler);
    QFETCH(QByteArray, save);
    QFETCH(int, flags);

    CrashTest::Sandbox sandbox;
    // The start-up routine installs nothing here: no reporter, and it is ruled out anyway.
    sandbox.environment().insert(QStringLiteral("NOLVA_DEBUG"), QStringLiteral("1"));
    const ProbeRun run = runProbe(sandbox,
                                  QStringList{QStringLiteral("app"), QStringLiteral("state=start")}
                                      + steps + QStringList{QStringLiteral("state=end")});
    QVERIFY2(run.ok(), run.diagnostics());
    QCOMPARE(run.value("start", "handler"), QByteArray("none"));
    QCOMPARE(run.value("end", "handler"), handler);
    QCOMPARE(run.value("end", "disposition"), handler);
    QCOMPARE(run.value("end", "save"), save);
    QCOMPARE(run.value("end", "flags"), QByteArray::number(flags));
}

void tst_Configuration::ownHandlerKept_data()
{
    QTest::addColumn<bool>("ruledOut"); // NOLVA_DEBUG set
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QByteArray>("launch");

    QTest::newRow("start-up routine enabling the reporter")
        << false << QStringList{QStringLiteral("own-handler"), QStringLiteral("app")}
        << QByteArray("1");
    QTest::newRow("setPelcorEnabled")
        << true
        << QStringList{QStringLiteral("app"), QStringLiteral("own-handler"),
                       QStringLiteral("enable")}
        << QByteArray("1");
    QTest::newRow("setEmergencySaveFunction")
        << true
        << QStringList{QStringLiteral("app"), QStringLiteral("own-handler"), QStringLiteral("save")}
        << QByteArray("-1");
    QTest::newRow("setFlags with AutoRestart")
        << true
        << QStringList{QStringLiteral("app"), QStringLiteral("own-handler"),
                       QStringLiteral("flags=8")}
        << QByteArray("-1");
}

void tst_Configuration::ownHandlerKept()
{
    QFETCH(bool, ruledOut);
    QFETCH(QStringList, steps);
    QFETCH(QByteArray, launch);

    CrashTest::Sandbox sandbox;
    sandbox.installReporter();
    if (ruledOut)
        sandbox.environment().insert(QStringLiteral("NOLVA_DEBUG"), QStringLiteral("1"));
    const ProbeRun run = runProbe(sandbox, steps + QStringList{QStringLiteral("state=s")});
    QVERIFY2(run.ok(), run.diagnostics());
    QCOMPARE(run.value("s", "launch"), launch);
    QCOMPARE(run.value("s", "handler"), QByteArray("own"));
    QCOMPARE(run.value("s", "disposition"), QByteArray("own"));
}

// Every case waits for the library's ten-second timer, so the cases run side by
// side, each in its own process and sandbox.
void tst_Configuration::delayedInstallation()
{
    struct Case
    {
        const char *name;
        QString marker; // value of OSTREL_AUTO_RESTARTED
        QStringList steps; // between constructing the application object and the event loop
        int objects;
        QByteArray handlerAtTimer; // before the first delayed object's timer event is handled
        QByteArray handlerAfter;
    };
    const QString autoRestart = QStringLiteral("flags=8");
    const QList<Case> cases = {
        {"marker 1", QStringLiteral("1"), {autoRestart}, 1, "none", "default"},
        {"marker empty", QString(), {autoRestart}, 1, "none", "default"},
        {"handler installed meanwhile",
         QStringLiteral("1"),
         {autoRestart, QStringLiteral("own-handler-after=300")},
         1,
         "own",
         "own"},
        {"two calls", QStringLiteral("1"), {autoRestart, autoRestart}, 2, "none", "default"},
    };

    std::vector<std::unique_ptr<CrashTest::Sandbox>> sandboxes;
    std::vector<std::unique_ptr<QProcess>> processes;
    for (const Case &c : cases) {
        sandboxes.push_back(std::make_unique<CrashTest::Sandbox>());
        sandboxes.back()->environment().insert(QStringLiteral("OSTREL_AUTO_RESTARTED"), c.marker);
        processes.push_back(std::make_unique<QProcess>());
        QProcess &process = *processes.back();
        process.setProcessEnvironment(sandboxes.back()->environment());
        process.start(probe(),
                      QStringList{QStringLiteral("app")} + c.steps
                          + QStringList{QStringLiteral("state=now"), QStringLiteral("loop=25000"),
                                        QStringLiteral("state=after")});
    }
    const auto allFinished = [&] {
        for (const auto &process : processes) {
            if (process->state() != QProcess::NotRunning)
                return false;
        }
        return true;
    };
    QTRY_VERIFY_WITH_TIMEOUT(allFinished(), 40000);

    for (std::size_t i = 0; i < processes.size(); ++i) {
        const Case &c = cases.at(int(i));
        QProcess &process = *processes[i];
        CrashTest::Result result;
        result.finished = true;
        result.crashed = process.exitStatus() == QProcess::CrashExit;
        result.exitCode = process.exitCode();
        result.standardOutput = process.readAllStandardOutput();
        result.standardError = process.readAllStandardError();
        const ProbeRun run = parseProbeOutput(result);
        const QByteArray context = QByteArray(c.name) + ":\n" + run.diagnostics();

        QVERIFY2(run.ok(), context);
        QVERIFY2(run.value("now", "handler") == "none", context);
        QVERIFY2(run.value("now", "launch") == "-1", context);

        QByteArrayList timers;
        for (const QByteArray &line : run.lines) {
            if (line.startsWith("delayed timer "))
                timers << line;
        }
        QVERIFY2(timers.size() == c.objects, context);
        const QByteArray first = timers.value(0);
        const int after = first.mid(first.indexOf("after=") + 6).split(' ').value(0).toInt();
        QVERIFY2(after >= 9000 && after <= 20000, context);
        QVERIFY2(first.endsWith(" handler=" + c.handlerAtTimer), context);

        QVERIFY2(run.lines.contains("loop timers=" + QByteArray::number(c.objects) + " destroyed="
                                    + QByteArray::number(c.objects) + " handler=" + c.handlerAfter),
                 context);
        QVERIFY2(run.value("after", "handler") == c.handlerAfter, context);
        QVERIFY2(run.value("after", "disposition") == c.handlerAfter, context);
        QVERIFY2(run.value("after", "flags") == "8", context);
    }
}

QTEST_GUILESS_MAIN(tst_Configuration)
#include "tst_configuration.moc"
