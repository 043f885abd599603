// A crash report as pelcor writes it, built in code so that each test states
// the facts it depends on.
#ifndef OSTREL_TESTS_REPORTFIXTURE_H
#define OSTREL_TESTS_REPORTFIXTURE_H

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QJsonValue>
#include <QtCore/QString>

#include <csignal>

namespace ReportFixture {

// A test sets the fields it is about and hands the struct to report(), which puts them into
// otherwise fixed JSON. The defaults describe a first crash by SIGSEGV with no executable known,
// so a test that wants a Restart button has to set executable itself. A QJsonValue field left
// alone is null and is written as null, whereas an empty reason or messages leaves its key out of
// the report.
struct Facts
{
    // Kept apart from programName because the dialog is expected to fall back on it: with
    // programName null the headline test wants "crashy closed unexpectedly".
    QString appName = QStringLiteral("crashy");
    QJsonValue programName = QStringLiteral("Crashy Editor");
    // The button tests expect Restart only for an absolute path to a file that exists. "crashy"
    // and "/nonexistent/crashy" both give a dialog without it.
    QJsonValue executable; // null: unknown
    QJsonValue bugAddress;
    QJsonValue version = QStringLiteral("1.4.2");
    // Not the same as restartedInstance below. With restarted set, the tests expect no Restart
    // button even for a usable executable, while restartedInstance makes the headline end in
    // "again" and leaves the button to restartAllowed.
    bool restarted = false;
    bool restartedInstance = false;
    bool restartAllowed = true;
    QJsonValue commandLine; // null: unknown
    QJsonValue workingDirectory;
    // The number and the name are independent: changing one does not change the other. The
    // headline test sets just the number, because the sentence follows from it. A test that also
    // reads the details must set signalName too, as reason() does.
    int signal = SIGSEGV;
    QString signalName = QStringLiteral("SIGSEGV");
    QJsonValue sender; // null: the kernel, for a fault; else {"pid": ...}
    // UTC in ISO form. An empty string is still written into the report, and the dialog is then
    // expected to show no time at all.
    QString time = QStringLiteral("2026-12-21T12:00:00Z");
    QJsonObject reason; // empty: none known, and the report has none
    // A default-constructed QJsonValue is null, not undefined, so by default the report has this
    // key with a null value. To leave the key out, a test must assign QJsonValue::Undefined.
    QJsonValue emergencySave; // "ran", "none", or left out (undefined) as older libraries do
    QJsonArray messages; // the application's last Qt messages; empty: the report has none
};

// Module and offset are the same for each frame, which is why the expected detail lines all end in
// "[/opt/crashy/bin/crashy+0x1234]". Function, file and line are QJsonValue so that they can be
// null for a frame without names. The handler flag marks frames that the details are expected to
// leave out.
inline QJsonObject frame(const QString &address, const QJsonValue &function, const QJsonValue &file,
                         const QJsonValue &line, bool handler = false)
{
    return QJsonObject{{QStringLiteral("address"), address},
                       {QStringLiteral("module"), QStringLiteral("/opt/crashy/bin/crashy")},
                       {QStringLiteral("offset"), QStringLiteral("0x1234")},
                       {QStringLiteral("function"), function},
                       {QStringLiteral("file"), file},
                       {QStringLiteral("line"), line},
                       {QStringLiteral("inlined"), false},
                       {QStringLiteral("handler"), handler}};
}

// Two threads; the crashed one (the worker, listed second) begins with two of
// the crash handler's own frames.
inline QJsonObject report(const Facts &facts = Facts())
{
    // Frames run from the innermost outwards. This thread comes first in the report although it
    // did not crash, so the details test can tell that the dialog moves the crashed thread to the
    // top.
    const QJsonArray mainFrames{frame(QStringLiteral("0x401000"), QStringLiteral("waitForWork()"),
                                      QStringLiteral("/src/crashy/main.cpp"), 10),
                                frame(QStringLiteral("0x401100"), QStringLiteral("main"),
                                      QStringLiteral("/src/crashy/main.cpp"), 20)};
    // The first frame of the application is at index 2, after the two handler frames. Tests that
    // edit the report reach for frames.at(2), so a frame added or removed before it would make
    // them change the wrong one.
    const QJsonArray workerFrames{
        frame(QStringLiteral("0x7f0000001000"), QStringLiteral("Ostrel::defaultCrashHandler(int)"),
              QJsonValue::Null, QJsonValue::Null, true),
        frame(QStringLiteral("0x7f0000002000"), QStringLiteral("__restore_rt"), QJsonValue::Null,
              QJsonValue::Null, true),
        frame(QStringLiteral("0x402000"), QStringLiteral("faultingFunction()"),
              QStringLiteral("/src/crashy/worker.cpp"), 33),
        frame(QStringLiteral("0x402100"), QStringLiteral("workerMain()"),
              QStringLiteral("/src/crashy/worker.cpp"), 50)};
    // The pid matters to the sender tests: a signal whose sender has pid 4242 came from the
    // application itself, while any other pid means another process.
    const QJsonObject application{{QStringLiteral("name"), facts.appName},
                                  {QStringLiteral("executable"), facts.executable},
                                  {QStringLiteral("version"), facts.version},
                                  {QStringLiteral("programName"), facts.programName},
                                  {QStringLiteral("productName"), QJsonValue::Null},
                                  {QStringLiteral("bugAddress"), facts.bugAddress},
                                  {QStringLiteral("pid"), 4242},
                                  {QStringLiteral("restarted"), facts.restarted},
                                  {QStringLiteral("safer"), false},
                                  {QStringLiteral("platform"), QStringLiteral("xcb")},
                                  {QStringLiteral("display"), QStringLiteral(":0")},
                                  {QStringLiteral("restartedInstance"), facts.restartedInstance},
                                  {QStringLiteral("restartAllowed"), facts.restartAllowed},
                                  {QStringLiteral("libraryVersion"), QStringLiteral("0.1.0")},
                                  {QStringLiteral("commandLine"), facts.commandLine},
                                  {QStringLiteral("workingDirectory"), facts.workingDirectory}};
    // Code, code name and address stay those of a memory fault whatever signal the facts name, so
    // a test with another signal should not compare the whole signal line.
    const QJsonObject signal{{QStringLiteral("number"), facts.signal},
                             {QStringLiteral("name"), facts.signalName},
                             {QStringLiteral("code"), 1},
                             {QStringLiteral("codeName"), QStringLiteral("SEGV_MAPERR")},
                             {QStringLiteral("address"), QStringLiteral("0xdead")},
                             {QStringLiteral("description"), QJsonValue::Null},
                             {QStringLiteral("sender"), facts.sender}};
    // The worker's id must equal crashedThread below, and its place at index 1 is relied on by the
    // tests that fetch it with threads.at(1).
    const QJsonArray threads{QJsonObject{{QStringLiteral("id"), 101},
                                         {QStringLiteral("name"), QStringLiteral("crashy")},
                                         {QStringLiteral("state"), QStringLiteral("S")},
                                         {QStringLiteral("crashed"), false},
                                         {QStringLiteral("frames"), mainFrames}},
                             QJsonObject{{QStringLiteral("id"), 102},
                                         {QStringLiteral("name"), QStringLiteral("worker")},
                                         {QStringLiteral("state"), QStringLiteral("R")},
                                         {QStringLiteral("crashed"), true},
                                         {QStringLiteral("frames"), workerFrames}}};
    QJsonObject report{
        {QStringLiteral("version"), 1},
        {QStringLiteral("time"), facts.time},
        {QStringLiteral("application"), application},
        {QStringLiteral("signal"), signal},
        {QStringLiteral("crashedThread"), 102},
        {QStringLiteral("threads"), threads},
        {QStringLiteral("modules"), QJsonArray()},
        {QStringLiteral("system"),
         QJsonObject{{QStringLiteral("kernel"), QStringLiteral("6.1.0")},
                     {QStringLiteral("os"), QStringLiteral("Debian GNU/Linux 12 (bookworm)")},
                     {QStringLiteral("qt"), QStringLiteral("5.15.8")},
                     {QStringLiteral("arch"), QStringLiteral("x86_64")}}},
        {QStringLiteral("incomplete"), QJsonArray()}};
    // The key is absent, not empty, when there is no reason. The same holds for the messages
    // below.
    if (!facts.reason.isEmpty())
        report.insert(QStringLiteral("reason"), facts.reason);
    if (!facts.messages.isEmpty())
        report.insert(QStringLiteral("messages"), facts.messages);
    // QJsonObject::value() returns a copy, so the application object is taken out, extended and
    // inserted again. Changing the copy alone would leave the report as it was.
    if (!facts.emergencySave.isUndefined()) {
        QJsonObject withSave = report.value(QLatin1String("application")).toObject();
        withSave.insert(QStringLiteral("emergencySave"), facts.emergencySave);
        report.insert(QStringLiteral("application"), withSave);
    }
    return report;
}

} // namespace ReportFixture

#endif
