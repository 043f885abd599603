// The crash dialog as a person meets it, offscreen: what it says, which buttons
// it offers, and what each button does. URLs the dialog opens are caught by URL
// handlers of the test, so nothing outside the test is ever started.
#include "crashdialog.h"
#include "deliveryconfig.h"
#include "dialogstates.h"
#include "fakeapplication.h"
#include "reportfixture.h"
#include "sentryevent.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QSaveFile>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>
#include <QtCore/QUrlQuery>
#include <QtGui/QClipboard>
#include <QtGui/QDesktopServices>
#include <QtGui/QFontInfo>
#include <QtTest/QtTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>

#include <ctime>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>

using ReportFixture::Facts;

namespace {

// Qt chooses a URL handler by scheme, and a scheme without one goes to the desktop. The list
// therefore also covers "file" and "javascript", which the dialog is expected to show as plain
// text: were it to open such an address, the test would count it and nothing would be launched.
const char *const caughtSchemes[] = {"http", "https", "mailto", "file", "ftp", "javascript"};

// As long as an instance lives, QDesktopServices::openUrl() ends in open() for the schemes above.
// The handlers belong to the whole process, so a test needs one catcher at a time, in place before
// the first click.
class UrlCatcher : public QObject
{
    Q_OBJECT

public:
    UrlCatcher()
    {
        // The slot is named by a string and called through the meta-object system, so renaming
        // open(), changing its parameter or dropping Q_OBJECT would still compile, but URLs would
        // no longer arrive here.
        for (const char *scheme : caughtSchemes)
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "open");
    }
    ~UrlCatcher() override
    {
        // The registration is process-wide and has to be undone for the tests that run afterwards
        // without a catcher.
        for (const char *scheme : caughtSchemes)
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    }
    // In the order of opening, repeats included, so a size of 1 also shows that one click did not
    // open the address twice.
    QList<QUrl> opened;

public slots:
    void open(const QUrl &url) { opened << url; }
};

// The third line is made of characters that have a meaning in a URL query, such as & = ? # + and
// %. If the mail link failed to encode one of them, the body would come back cut short or changed.
// The same text serves as the plain report for Copy.
const QString textReport = QStringLiteral("crashy 1.4.2 crashed: SIGSEGV at 0xdead\n"
                                          "#0 faultingFunction() at worker.cpp:33\n"
                                          "a & b = c?d#e+f 100%\n");

// The search goes through all levels and includes hidden buttons, so the closed details do not
// matter. Sorting makes the result independent of the order of creation, and a button without an
// object name shows up as an empty entry and fails the comparison.
QStringList buttonNames(const QWidget *dialog)
{
    QStringList names;
    for (const QPushButton *button : dialog->findChildren<QPushButton *>())
        names << button->objectName();
    names.sort();
    return names;
}

// Finds a widget by type and object name at any depth, whether visible or not, and gives null when
// there is none. Tests use that null to check that the dialog did not create a widget, so merely
// hiding one is not enough to pass them.
template<typename T>
T *child(const QWidget *dialog, const char *name)
{
    return dialog->findChild<T *>(QString::fromLatin1(name));
}

// Whole or not at all, as the lookup of names replaces the report and its marker.
bool replaceFile(const QString &path, const QByteArray &content)
{
    // QSaveFile writes to a temporary file and commit() renames it over the target. If opening,
    // writing or committing fails, the old file stays as it was, and a short write counts as a
    // failure because the number of bytes is compared.
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size()
        && file.commit();
}

// The fixture report before the lookup of its missing debug files: the
// crashed thread's first frame of the application has neither name nor line.
QJsonObject reportWithoutNames()
{
    // Qt's JSON types are values, so every level taken out here is a copy. The changed frame has
    // to go back into the frames, these into the worker, the worker into the threads and those
    // into the report; leaving out one step loses the change.
    QJsonObject report = ReportFixture::report();
    QJsonArray threads = report.value(QLatin1String("threads")).toArray();
    QJsonObject worker = threads.at(1).toObject();
    QJsonArray frames = worker.value(QLatin1String("frames")).toArray();
    QJsonObject faulting = frames.at(2).toObject();
    for (const char *key : {"function", "file", "line"})
        faulting.insert(QLatin1String(key), QJsonValue::Null);
    frames.replace(2, faulting);
    worker.insert(QStringLiteral("frames"), frames);
    threads.replace(1, worker);
    report.insert(QStringLiteral("threads"), threads);
    return report;
}

// Both lines describe the same frame, before and after the lookup. Neither contains the other, so
// a search for one cannot be satisfied by the other. The number is #0 because the two handler
// frames before it are left out.
const QString unnamedFrame = QStringLiteral("#0  0x402000 in ?? [/opt/crashy/bin/crashy+0x1234]");
const QString namedFrame
    = QStringLiteral("#0  0x402000 in faultingFunction() at /src/crashy/worker.cpp:33 "
                     "[/opt/crashy/bin/crashy+0x1234]");

// A report in a directory of its own whose names are being looked up, as the
// analysis leaves it for the follow-up: the first report and the marker.
class ReportBeingLookedUp
{
public:
    // A constructor cannot return failure, so the outcome is kept for isReady(), which the tests
    // check first. The chain stops at the first step that fails. The marker says that 3 of 7
    // lookups are done.
    ReportBeingLookedUp()
    {
        m_ready = m_dir.isValid()
            && replaceFile(path(".json"), QJsonDocument(reportWithoutNames()).toJson())
            && replaceFile(path(".txt"), "first report: #0 ??\n") && setProgress("3 7\n");
    }
    bool isReady() const { return m_ready; }
    // Report, text and marker differ only in their suffix. The dialog is given the paths of the
    // first two but not that of the marker, so it can find the marker only through this shared
    // base name.
    QString path(const char *suffix) const
    {
        return m_dir.filePath(QStringLiteral("20261221-120000-crashy-4242")
                              + QLatin1String(suffix));
    }
    // Replacing the file also gives it a new modification time, so ageMarker() has to be called
    // after this and not before.
    bool setProgress(const QByteArray &line) { return replaceFile(path(".fetching"), line); }
    // A marker left by a pelcor that died this long ago.
    bool ageMarker(int seconds)
    {
        // File times are kept in wall-clock time, hence CLOCK_REALTIME. With 3600 seconds the
        // marker looks as if it had last been touched an hour ago. The second entry is the
        // modification time; the access time is set to the same moment.
        struct timespec times[2] = {};
        ::clock_gettime(CLOCK_REALTIME, &times[0]);
        times[0].tv_sec -= seconds;
        times[1] = times[0];
        return ::utimensat(AT_FDCWD, QFile::encodeName(path(".fetching")).constData(), times, 0)
            == 0;
    }
    // The better report replaces the first (the JSON, then its text), then the marker goes.
    bool finish()
    {
        // The marker's disappearance tells the dialog that the better report is there, so it must
        // go last: removed earlier, it could make the dialog read the old files. If a replacement
        // fails, the chain stops and the marker stays.
        return replaceFile(path(".json"), QJsonDocument(ReportFixture::report()).toJson())
            && replaceFile(path(".txt"), "better report: #0 faultingFunction()\n")
            && QFile::remove(path(".fetching"));
    }
    // The dialog starts with the unnamed report and with textReport, not with what the ".txt" file
    // holds. A later "better report" on the clipboard can therefore only have been read from the
    // replaced file.
    std::unique_ptr<Pelcor::CrashDialog> dialog() const
    {
        return std::make_unique<Pelcor::CrashDialog>(
            reportWithoutNames(), path(".json"), path(".txt"), textReport, Pelcor::DialogOptions());
    }

private:
    // The directory and its files are deleted with this object, so a test declares it before the
    // dialog that watches them; locals are destroyed in reverse order.
    QTemporaryDir m_dir;
    bool m_ready = false;
};

} // namespace

// Qt Test runs each private slot as a test, once per row where a slot of the same name ending in
// "_data" supplies rows. Most tests build a dialog from Facts, find its widgets by object name and
// compare what they say or do, which makes those names part of the agreement with the dialog. Some
// go through runCrashDialog() instead: it reads the report from disk and runs its own event loop,
// so their clicks are queued beforehand.
class tst_CrashDialog : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void buttons_data();
    void buttons();
    void reportBugOpens_data();
    void reportBugOpens();
    void mailCarriesTheReport();
    void headline_data();
    void headline();
    void reason_data();
    void reason();
    void stackOverflowSentence();
    void emergencySaveSentence_data();
    void emergencySaveSentence();
    void timeIsLocal();
    void copyPutsTheTextReportOnTheClipboard();
    void restart_data();
    void restart();
    void restartThatFails();
    void restartOnlyWhereAllowed_data();
    void restartOnlyWhereAllowed();
    void restartWithTheOriginalCommandLine_data();
    void restartWithTheOriginalCommandLine();
    void details();
    void openReportFolder();
    void closeIsTheDefaultWithoutRestart();
    void keyboardAndWindow();
    void whatIsSentMatchesTheEvent_data();
    void whatIsSentMatchesTheEvent();
    void sendChoice_data();
    void sendChoice();
    void runSendsOnlyWhenChosen_data();
    void runSendsOnlyWhenChosen();
    void runWithoutReport();
    void outsideTextNeutralised();
    void namesProgress_data();
    void namesProgress();
    void betterReportOnceNamesAreLookedUp();
    void closeWhileLookingUpNames();
    void textFitsItsLabels_data();
    void textFitsItsLabels();

private:
    // Takes Facts and not JSON; a test that needs something Facts cannot express edits the result
    // of ReportFixture::report() and constructs the dialog itself.
    std::unique_ptr<Pelcor::CrashDialog> dialog(const Facts &facts,
                                                const Pelcor::DialogOptions &options = {});
    // One directory for the whole run. Files left by one test or row are still there for the next,
    // so names have to differ or old files be removed first.
    QTemporaryDir m_dir;
    QString m_fakeApp;
};

// Qt Test calls this before the other tests and skips them all if a check in it fails, so they may
// rely on the locale and on the fake application being there.
void tst_CrashDialog::initTestCase()
{
    // runCrashDialog puts the dialog into the default locale's language; the
    // texts checked here are the English ones, whatever this machine's language.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    QVERIFY(m_dir.isValid());
    m_fakeApp = FakeApplication::write(m_dir.path());
    QVERIFY(!m_fakeApp.isEmpty());
}

// The two paths are only names here: nothing writes r.json or r.txt, since the dialog gets the
// report and its text in memory. They matter for the location line and for the folder button.
std::unique_ptr<Pelcor::CrashDialog> tst_CrashDialog::dialog(const Facts &facts,
                                                             const Pelcor::DialogOptions &options)
{
    return std::make_unique<Pelcor::CrashDialog>(
        ReportFixture::report(facts), m_dir.path() + QStringLiteral("/r.json"),
        m_dir.path() + QStringLiteral("/r.txt"), textReport, options);
}

// Each row gives the facts that decide on the buttons and the full set expected. The rows fall
// into two groups: when a restart can be offered, and which bug addresses are good enough for a
// button instead of plain text.
void tst_CrashDialog::buttons_data()
{
    QTest::addColumn<bool>("restarted");
    QTest::addColumn<QString>("executable"); // "fake", "none", or a path
    QTest::addColumn<QString>("bugAddress");
    QTest::addColumn<QStringList>("buttons");
    QTest::addColumn<QString>("bugText"); // the bug address shown as text, if any

    // These four are there whatever the facts say, as long as no server for sending is configured;
    // none is in this test.
    const QStringList always{QStringLiteral("close"), QStringLiteral("copy"),
                             QStringLiteral("openReportFolder"), QStringLiteral("showDetails")};
    const QString restart = QStringLiteral("restart");
    const QString reportBug = QStringLiteral("reportBug");
    // The list is taken by value, extended and sorted, to match the sorted result of
    // buttonNames(). For example, with({restart}) gives close, copy, openReportFolder, restart,
    // showDetails.
    auto with = [&](QStringList names) {
        names += always;
        names.sort();
        return names;
    };

    QTest::newRow("executable known, no bug address")
        << false << "fake" << QString() << with({restart}) << QString();
    // The executable is usable in this row, so the missing button can only come from the restarted
    // flag.
    QTest::newRow("--restarted: no restart")
        << true << "fake" << QString() << with({}) << QString();
    QTest::newRow("executable unknown: no restart")
        << false << "none" << QString() << with({}) << QString();
    QTest::newRow("executable gone: no restart")
        << false << "/nonexistent/crashy" << QString() << with({}) << QString();
    // A bare name would mean a different file depending on the directory the dialog's process
    // happens to be in.
    QTest::newRow("executable relative: no restart")
        << false << "crashy" << QString() << with({}) << QString();
    QTest::newRow("URL") << false << "fake"
                         << "https://bugs.example.org/crashy" << with({restart, reportBug})
                         << QString();
    // An address without any scheme is still expected to get the button; reportBugOpens() checks
    // that it becomes a mailto: URL.
    QTest::newRow("e-mail address") << true << "none"
                                    << "crashes@example.org" << with({reportBug}) << QString();
    QTest::newRow("plain text") << false << "fake"
                                << "Call 555-0100 or visit our shop" << with({restart})
                                << "Call 555-0100 or visit our shop";
    // What follows the question mark would add a recipient to the mail, so the address is shown
    // exactly as given and has no button.
    QTest::newRow("mail with extra headers is text")
        << false << "none"
        << "crashes@example.org?bcc=all@example.org" << with({})
        << "crashes@example.org?bcc=all@example.org";
    QTest::newRow("file URL is text") << false << "none"
                                      << "file:///etc/passwd" << with({}) << "file:///etc/passwd";
    QTest::newRow("other scheme is text")
        << false << "none"
        << "javascript:alert(1)" << with({}) << "javascript:alert(1)";
    // The scheme alone does not qualify an address: between the second and third slash the host is
    // empty.
    QTest::newRow("URL without host is text") << false << "none"
                                              << "https:///path" << with({}) << "https:///path";
}

// Compares the exact set of buttons and then clicks the harmless ones, to show that nothing but
// Report Bug leads to an opened URL.
void tst_CrashDialog::buttons()
{
    QFETCH(bool, restarted);
    QFETCH(QString, executable);
    QFETCH(QString, bugAddress);
    QFETCH(QStringList, buttons);
    QFETCH(QString, bugText);

    Facts facts;
    facts.restarted = restarted;
    // The words "fake" and "none" stand for the fake application's path and for null; anything
    // else is taken as the path itself.
    facts.executable = executable == QLatin1String("fake") ? QJsonValue(m_fakeApp)
        : executable == QLatin1String("none")              ? QJsonValue()
                                                           : QJsonValue(executable);
    // An empty cell leaves the bug address null, meaning unknown, which is not the same as an
    // address that is an empty string.
    if (!bugAddress.isEmpty())
        facts.bugAddress = bugAddress;

    // Has to exist before the first click below, or the address would go to the desktop.
    UrlCatcher catcher;
    const auto crashDialog = dialog(facts);
    QCOMPARE(buttonNames(crashDialog.get()), buttons);
    if (auto *restart = child<QPushButton>(crashDialog.get(), "restart"))
        QCOMPARE(restart->text(), QStringLiteral("&Reopen Crashy Editor"));

    const auto *label = child<QLabel>(crashDialog.get(), "bugAddressText");
    // The label must be missing altogether when there is no text to show, and also when the
    // address has a button.
    QCOMPARE(label != nullptr, !bugText.isEmpty());
    if (label) {
        QCOMPARE(label->text(), QStringLiteral("To report this problem: %1").arg(bugText));
        // Without this format QLabel guesses, and an address that looks like markup would be
        // rendered instead of shown.
        QCOMPARE(label->textFormat(), Qt::PlainText);
    }
    // Every other button may be pressed; only Report Bug opens the bug address.
    for (QPushButton *button : crashDialog->findChildren<QPushButton *>()) {
        // Three buttons are left out: Restart would start a program, Close would end the dialog,
        // and the folder button opens a file URL that the catcher would count as well.
        const QString name = button->objectName();
        if (name != QLatin1String("restart") && name != QLatin1String("close")
            && name != QLatin1String("openReportFolder"))
            button->click();
    }
    const bool opensAddress = buttons.contains(QStringLiteral("reportBug"));
    // Exactly one URL where there is a Report Bug button. In the other rows Copy and Show Details
    // have been clicked and must have opened nothing.
    QCOMPARE(catcher.opened.size(), opensAddress ? 1 : 0);
}

// The target is what should reach the desktop: the whole address for a web page, the bare mailbox
// for mail.
void tst_CrashDialog::reportBugOpens_data()
{
    QTest::addColumn<QString>("bugAddress");
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<QString>("target"); // the URL without query, or the mailbox

    QTest::newRow("https") << "https://bugs.example.org/enter?product=crashy"
                           << "https"
                           << "https://bugs.example.org/enter?product=crashy";
    // The blanks around the address must be gone from the URL that is opened.
    QTest::newRow("http") << "  http://bugs.example.org/  "
                          << "http"
                          << "http://bugs.example.org/";
    // A plus sign is legal in a mailbox and must not turn into a space on the way.
    QTest::newRow("e-mail") << "crash+reports@example.org"
                            << "mailto"
                            << "crash+reports@example.org";
    // An address that already has the scheme must not get a second one.
    QTest::newRow("mailto: address") << "mailto:crashes@example.org"
                                     << "mailto"
                                     << "crashes@example.org";
}

// Clicks Report Bug once and looks at the one URL caught. The number is checked first, because
// first() on an empty list would crash the test.
void tst_CrashDialog::reportBugOpens()
{
    QFETCH(QString, bugAddress);
    QFETCH(QString, scheme);
    QFETCH(QString, target);

    Facts facts;
    facts.bugAddress = bugAddress;
    UrlCatcher catcher;
    const auto crashDialog = dialog(facts);
    auto *reportBug = child<QPushButton>(crashDialog.get(), "reportBug");
    QVERIFY(reportBug);
    QCOMPARE(reportBug->text(), QStringLiteral("Report &Bug…"));
    reportBug->click();
    QCOMPARE(catcher.opened.size(), 1);
    const QUrl url = catcher.opened.first();
    QCOMPARE(url.scheme(), scheme);
    // In a mailto: URL the mailbox is the path, while the query holds text that depends on the
    // report. Here it is enough that a subject exists; mailCarriesTheReport() compares the
    // contents. A web address has to arrive unchanged, its query included.
    if (scheme == QLatin1String("mailto")) {
        QCOMPARE(url.path(), target);
        QVERIFY2(url.query().contains(QLatin1String("subject=")), qPrintable(url.toString()));
    } else {
        QCOMPARE(url.toString(), target);
    }
}

// Takes the mailto: URL apart again and compares the decoded subject and body with the originals,
// so the encoding is tested by its effect and not by its spelling.
void tst_CrashDialog::mailCarriesTheReport()
{
    Facts facts;
    facts.bugAddress = QStringLiteral("crashes@example.org");
    UrlCatcher catcher;
    const auto crashDialog = dialog(facts);
    child<QPushButton>(crashDialog.get(), "reportBug")->click();
    QCOMPARE(catcher.opened.size(), 1);
    const QUrlQuery query(catcher.opened.first());
    // Subject and body and nothing else. A character of the report left unencoded, such as the &
    // in its last line, would split the body and raise this number.
    QCOMPARE(query.queryItems().size(), 2);
    QCOMPARE(query.queryItemValue(QStringLiteral("subject"), QUrl::FullyDecoded),
             QStringLiteral("Crashy Editor closed unexpectedly (version 1.4.2): SIGSEGV"));
    QString expectedBody = textReport;
    // Mail uses CR LF as its line end, so each of the three line ends in textReport is expected as
    // two characters. QUrlQuery does not read a plus sign as a space, so blanks encoded as plus
    // signs would fail the comparison below.
    expectedBody.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
    QCOMPARE(query.queryItemValue(QStringLiteral("body"), QUrl::FullyDecoded), expectedBody);
}

// Three facts decide the wording: the name goes into the headline, the signal number chooses the
// sentence, and a sender other than the application overrides that choice.
void tst_CrashDialog::headline_data()
{
    QTest::addColumn<QJsonValue>("programName");
    QTest::addColumn<int>("signal");
    QTest::addColumn<QJsonValue>("sender");
    QTest::addColumn<QString>("headline");
    QTest::addColumn<QString>("sentence");

    const QJsonValue program(QStringLiteral("Crashy Editor"));
    const QString closed = QStringLiteral("Crashy Editor closed unexpectedly");
    QTest::newRow("SIGSEGV") << program << int(SIGSEGV) << QJsonValue() << closed
                             << "It tried to use memory that it may not use.";
    QTest::newRow("SIGBUS") << program << int(SIGBUS) << QJsonValue() << closed
                            << "It tried to use memory that is no longer there, for example "
                               "part of a file that has become shorter.";
    QTest::newRow("SIGFPE") << program << int(SIGFPE) << QJsonValue() << closed
                            << "It tried to do a calculation that cannot be done, such as "
                               "dividing by zero.";
    QTest::newRow("SIGILL") << program << int(SIGILL) << QJsonValue() << closed
                            << "It tried to run an instruction that this computer cannot "
                               "carry out.";
    QTest::newRow("SIGABRT") << program << int(SIGABRT) << QJsonValue() << closed
                             << "It found a problem that it could not recover from, and "
                                "stopped itself.";
    // SIGTERM stands for the signals that have no sentence of their own.
    QTest::newRow("another signal") << program << int(SIGTERM) << QJsonValue() << closed
                                    << "It was stopped by an error that it could not recover "
                                       "from.";
    QTest::newRow("no program name: the application's name")
        << QJsonValue() << int(SIGSEGV) << QJsonValue() << "crashy closed unexpectedly"
        << "It tried to use memory that it may not use.";
    // The expected headline holds the tags and the ampersand literally; nothing is stripped or
    // escaped, because the label shows plain text.
    QTest::newRow("markup in the name stays text")
        << QJsonValue(QStringLiteral("<b>Big</b> & <i>Co</i>")) << int(SIGSEGV) << QJsonValue()
        << "<b>Big</b> & <i>Co</i> closed unexpectedly"
        << "It tried to use memory that it may not use.";
    const QString outside = QStringLiteral(
        "It was ended from outside, by another program or by someone at this computer.");
    // Differs from the fixture's own pid, 4242, and so means another process.
    const QJsonObject byOther{{QStringLiteral("pid"), 777}};
    QTest::newRow("SIGSEGV sent by another process")
        << program << int(SIGSEGV) << QJsonValue(byOther) << closed << outside;
    QTest::newRow("SIGABRT sent by another process")
        << program << int(SIGABRT) << QJsonValue(byOther) << closed << outside;
    // A sender object whose pid is null still means that some process sent the signal. Only a null
    // sender stands for the kernel.
    QTest::newRow("sent by a process whose id is unknown")
        << program << int(SIGSEGV)
        << QJsonValue(QJsonObject{{QStringLiteral("pid"), QJsonValue::Null}}) << closed
        << outside;
    // The pid is the one the fixture gives the crashed application, so the sentence is the one for
    // abort() and not the one for an end from outside.
    QTest::newRow("SIGABRT sent by itself: abort()")
        << program << int(SIGABRT) << QJsonValue(QJsonObject{{QStringLiteral("pid"), 4242}})
        << closed << "It found a problem that it could not recover from, and stopped itself.";
}

// Checks the window title along with the label, as the same headline has to appear in both. The
// signal's name stays SIGSEGV in all rows, so the sentence has to be chosen by the number.
void tst_CrashDialog::headline()
{
    QFETCH(QJsonValue, programName);
    QFETCH(int, signal);
    QFETCH(QJsonValue, sender);
    QFETCH(QString, headline);
    QFETCH(QString, sentence);

    Facts facts;
    facts.programName = programName;
    facts.signal = signal;
    facts.sender = sender;
    const auto crashDialog = dialog(facts);
    QCOMPARE(crashDialog->windowTitle(), headline);
    const auto *headlineLabel = child<QLabel>(crashDialog.get(), "headline");
    QVERIFY(headlineLabel);
    QCOMPARE(headlineLabel->text(), headline);
    QCOMPARE(headlineLabel->textFormat(), Qt::PlainText);
    QCOMPARE(child<QLabel>(crashDialog.get(), "explanation")->text(), sentence);
    QCOMPARE(child<QLabel>(crashDialog.get(), "location")->text(),
             QStringLiteral("A report was saved as %1/r.txt.").arg(m_dir.path()));
}

// Each reason is raw JSON as it would stand in a report. The sentence is what a user reads; the
// detail lines are what a developer finds under the signal's line.
void tst_CrashDialog::reason_data()
{
    QTest::addColumn<QByteArray>("reason"); // empty: the report has none
    QTest::addColumn<QJsonValue>("sender");
    QTest::addColumn<QString>("sentence");
    QTest::addColumn<QStringList>("detailLines"); // after the signal's line

    const QJsonValue kernel;
    const QString checkFailed
        = QStringLiteral("It stopped itself because one of its own checks failed.");
    // The baseline: without a reason the sentence is the one for SIGABRT, and nothing stands
    // between the signal's line and the blank line after it.
    QTest::newRow("no reason: the signal's sentence")
        << QByteArray() << kernel
        << "It found a problem that it could not recover from, and stopped itself."
        << QStringList();
    QTest::newRow("assertion")
        << QByteArray(R"({"kind":"assertion",
                          "message":"crashy: main.cpp:12: int main(): Assertion `n > 0' failed."})")
        << kernel << checkFailed
        << QStringList{QStringLiteral(
               "Reason: assertion: crashy: main.cpp:12: int main(): Assertion `n > 0' failed.")};
    QTest::newRow("heap corruption")
        << QByteArray(
               R"({"kind":"heap-corruption","message":"free(): double free detected in tcache 2"})")
        << kernel << "It found that its memory had been damaged, and stopped itself."
        << QStringList{
               QStringLiteral("Reason: heap-corruption: free(): double free detected in tcache 2")};
    QTest::newRow("stack smashing") << QByteArray(
        R"({"kind":"stack-smashing","message":"*** stack smashing detected ***: terminated"})")
                                    << kernel
                                    << "It found that the memory set aside for its work in "
                                       "progress had been overwritten, and "
                                       "stopped itself."
                                    << QStringList{
                                           QStringLiteral("Reason: stack-smashing: *** stack "
                                                          "smashing detected ***: terminated")};
    QTest::newRow("buffer overflow") << QByteArray(
        R"({"kind":"buffer-overflow","message":"*** buffer overflow detected ***: terminated"})")
                                     << kernel
                                     << "It found that it was about to write past the end of a "
                                        "piece of its memory, and "
                                        "stopped itself."
                                     << QStringList{
                                            QStringLiteral("Reason: buffer-overflow: *** buffer "
                                                           "overflow detected ***: terminated")};
    // The exception's type goes in brackets between the kind and the message.
    QTest::newRow("uncaught exception")
        << QByteArray(R"({"kind":"uncaught-exception","message":"no such document",
                          "exceptionType":"std::runtime_error"})")
        << kernel << "It ran into an error that it did not handle."
        << QStringList{
               QStringLiteral("Reason: uncaught-exception (std::runtime_error): no such document")};
    // With neither a type nor a message the line is the bare kind, without empty brackets or a
    // trailing colon.
    QTest::newRow("uncaught exception that is no std::exception")
        << QByteArray(R"({"kind":"uncaught-exception","message":""})") << kernel
        << "It ran into an error that it did not handle."
        << QStringList{QStringLiteral("Reason: uncaught-exception")};
    // The program's own message is a line of its own after the reason and does not affect the
    // sentence.
    QTest::newRow("qFatal, and the program's own message")
        << QByteArray(R"({"kind":"qt-fatal","message":"cannot open the display",
                          "applicationMessage":"Saving 3 documents"})")
        << kernel << "It reported an error that it could not go on after, and stopped itself."
        << QStringList{QStringLiteral("Reason: qt-fatal: cannot open the display"),
                       QStringLiteral("The program's own last error message: Saving 3 documents")};
    QTest::newRow("another message before abort()")
        << QByteArray(R"({"kind":"abort-message","message":"terminate called recursively"})")
        << kernel << "It stopped itself and left a message saying why."
        << QStringList{QStringLiteral("Reason: abort-message: terminate called recursively")};
    QTest::newRow("only the program's own message")
        << QByteArray(R"({"kind":"application-message","message":"the index is damaged"})")
        << kernel << "It had reported an error before it closed."
        << QStringList{QStringLiteral("Reason: application-message: the index is damaged")};
    // An unknown kind must not lose information: the sentence falls back on the signal, yet the
    // details still show kind and message as they came.
    QTest::newRow("a kind this dialog does not know: the signal's sentence")
        << QByteArray(R"({"kind":"solar-flare","message":"bit flipped"})") << kernel
        << "It found a problem that it could not recover from, and stopped itself."
        << QStringList{QStringLiteral("Reason: solar-flare: bit flipped")};
    // The sender outranks the reason in the sentence, since the recorded message did not end the
    // program. The details keep the message all the same.
    QTest::newRow("ended by another program: that is why")
        << QByteArray(R"({"kind":"application-message","message":"the index is damaged"})")
        << QJsonValue(QJsonObject{{QStringLiteral("pid"), 777}})
        << "It was ended from outside, by another program or by someone at this computer."
        << QStringList{QStringLiteral("Reason: application-message: the index is damaged")};
    // The program's text is an argument, never a format: its %1 stays.
    QTest::newRow("escape sequences, line breaks, placeholders, bytes that are not UTF-8")
        << QByteArray(
               R"({"kind":"uncaught-exception","message":"%1 \u001b]0;owned\u0007\nnext\u202e",
                          "exceptionType":"Evil\u001b[2J",
                          "applicationMessage":{"hex":"25322062ff79746573"}})")
        << kernel << "It ran into an error that it did not handle."
        << QStringList{QStringLiteral("Reason: uncaught-exception (Evil?[2J): %1 ?]0;owned??next?"),
                       QStringLiteral("The program's own last error message: %2 b?ytes")};
    // Of the 400 characters, 300 remain and an ellipsis marks the cut. The limit applies to the
    // message alone, not to the "Reason: abort-message: " before it.
    const QString longMessage(400, QLatin1Char('x'));
    QTest::newRow("a long message is cut")
        << QStringLiteral(R"({"kind":"abort-message","message":"%1"})").arg(longMessage).toUtf8()
        << kernel << "It stopped itself and left a message saying why."
        << QStringList{QStringLiteral("Reason: abort-message: ") + longMessage.left(300)
                       + QChar(0x2026)};
}

// Runs every row with SIGABRT, then checks the sentence and the lines between the signal's line
// and the first blank line of the details.
void tst_CrashDialog::reason()
{
    QFETCH(QByteArray, reason);
    QFETCH(QJsonValue, sender);
    QFETCH(QStringList, detailLines);

    Facts facts;
    facts.signal = SIGABRT;
    facts.signalName = QStringLiteral("SIGABRT");
    facts.sender = sender;
    if (!reason.isEmpty()) {
        facts.reason = QJsonDocument::fromJson(reason).object();
        // JSON that does not parse gives an empty object, and the row would quietly test a report
        // without a reason. This check turns a typing mistake in a row into a failure.
        QVERIFY(!facts.reason.isEmpty());
    }
    const auto crashDialog = dialog(facts);
    // QTEST compares with the column of that name in the current row, which is why "sentence" is
    // not fetched above.
    QTEST(child<QLabel>(crashDialog.get(), "explanation")->text(), "sentence");
    const QStringList lines = child<QPlainTextEdit>(crashDialog.get(), "details")
                                  ->toPlainText()
                                  .split(QLatin1Char('\n'));
    // Only the beginning is compared, because the rest of the line comes from the fixture's fixed
    // code and address.
    QVERIFY(lines.first().startsWith(QLatin1String("Signal: SIGABRT")));
    QCOMPARE(lines.mid(1, lines.indexOf(QString()) - 1), detailLines);
}

void tst_CrashDialog::stackOverflowSentence()
{
    for (const bool overflow : {true, false}) {
        // Facts has no field for a stack overflow, so the flag is added to the signal object of a
        // finished report and the dialog is constructed here directly.
        QJsonObject report = ReportFixture::report();
        QJsonObject signal = report.value(QLatin1String("signal")).toObject();
        signal.insert(QStringLiteral("stackOverflow"), overflow);
        report.insert(QStringLiteral("signal"), signal);
        Pelcor::CrashDialog crashDialog(report, m_dir.path() + QStringLiteral("/r.json"),
                                        m_dir.path() + QStringLiteral("/r.txt"), textReport, {});
        const auto *label = child<QLabel>(&crashDialog, "stackOverflow");
        // A flag that is present but false must give no label, just as an absent one does.
        QCOMPARE(label != nullptr, overflow);
        if (overflow)
            QCOMPARE(label->text(),
                     QStringLiteral("It ran out of the memory set aside for its work in progress, "
                                    "most likely because part of it kept calling itself without "
                                    "end."));
    }
}

// Of the three values, only "ran" leads to a sentence. The dialog stays silent both when nothing
// was saved and when the report does not say.
void tst_CrashDialog::emergencySaveSentence_data()
{
    QTest::addColumn<QJsonValue>("emergencySave");
    QTest::addColumn<QString>("sentence"); // empty: none shown

    QTest::newRow("it ran") << QJsonValue(QStringLiteral("ran"))
                            << "Crashy Editor tried to save your unsaved work.";
    QTest::newRow("none ran") << QJsonValue(QStringLiteral("none")) << QString();
    // Undefined is what makes report() leave the key out; a plain QJsonValue() would write null
    // instead.
    QTest::newRow("an older library did not say") << QJsonValue(QJsonValue::Undefined) << QString();
}

void tst_CrashDialog::emergencySaveSentence()
{
    QFETCH(QJsonValue, emergencySave);
    QFETCH(QString, sentence);

    Facts facts;
    facts.emergencySave = emergencySave;
    const auto crashDialog = dialog(facts);
    // Showing the dialog makes its layout place the labels. Before that their positions say
    // nothing, and the comparison at the end needs them.
    crashDialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(crashDialog.get()));
    const auto *label = child<QLabel>(crashDialog.get(), "emergencySave");
    QCOMPARE(label != nullptr, !sentence.isEmpty());
    if (!label)
        return;
    QCOMPARE(label->text(), sentence);
    // What happened comes first, then what was done about it.
    QVERIFY(label->y() > child<QLabel>(crashDialog.get(), "explanation")->y());
}

// Puts the process into a made-up time zone, builds a dialog and reads its time label. The zone is
// put back before the first check, because a failing check returns at once and would leave later
// tests in the wrong zone.
void tst_CrashDialog::timeIsLocal()
{
    const QByteArray savedZone = qgetenv("TZ");
    // The sign in a POSIX zone counts westwards, so minus 5:30 lies east of UTC and the fixture's
    // 12:00 UTC becomes 17:30.
    qputenv("TZ", "XYZ-5:30"); // POSIX: 5 h 30 min east of UTC
    // Makes the C library read TZ again; a changed variable alone need not have an effect.
    tzset();
    const auto crashDialog = dialog(Facts());
    const QString text = child<QLabel>(crashDialog.get(), "time")->text();
    // A null value means that TZ was not set at all. It is then removed again, because an empty TZ
    // is a setting of its own.
    if (savedZone.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", savedZone);
    tzset();
    QVERIFY2(text.startsWith(QLatin1String("This happened on ")), qPrintable(text));
    // 17:30, or 5:30 PM where the locale has a 12-hour clock.
    QVERIFY2(text.contains(QRegularExpression(QStringLiteral("(^|\\D)(17|5):30(\\D|$)"))),
             qPrintable(text));
    QVERIFY2(text.contains(QLatin1String("2026")), qPrintable(text));

    Facts unknownTime;
    // A report without a time must not lead to a label with an invalid date. The temporary dialog
    // in the next line lives until the whole expression has been evaluated, long enough for the
    // search.
    unknownTime.time.clear();
    QVERIFY(!child<QLabel>(dialog(unknownTime).get(), "time"));
}

void tst_CrashDialog::copyPutsTheTextReportOnTheClipboard()
{
    // Another text goes in first, so that a button that does nothing cannot pass thanks to what an
    // earlier test copied.
    QGuiApplication::clipboard()->setText(QStringLiteral("something else"));
    const auto crashDialog = dialog(Facts());
    child<QPushButton>(crashDialog.get(), "copy")->click();
    QCOMPARE(QGuiApplication::clipboard()->text(), textReport);
    // isHidden() and not isVisible(): the dialog was never shown, so none of its children counts
    // as visible, whereas isHidden() tells whether the label itself is hidden.
    QVERIFY(!child<QLabel>(crashDialog.get(), "status")->isHidden());
}

// The restarted application gets either the environment handed over in the options or, if that is
// empty, the one of the dialog's own process.
void tst_CrashDialog::restart_data()
{
    QTest::addColumn<bool>("givenEnvironment");
    QTest::newRow("environment given by the caller") << true;
    QTest::newRow("pelcor's own environment") << false;
}

// Clicks Restart and reads from the fake application's record what it was started with. The
// variable KEPT tells which environment was used, and OSTREL_AUTO_RESTARTED must be missing from
// both.
void tst_CrashDialog::restart()
{
    QFETCH(bool, givenEnvironment);

    const QString record = m_dir.path() + QStringLiteral("/record-%1").arg(givenEnvironment);
    // The wait further down is for the file to exist, so an old record would end it too early and
    // be read in place of the new one.
    QFile::remove(record);
    Pelcor::DialogOptions options;
    if (givenEnvironment) {
        // The given environment replaces the process's own entirely. Without PATH in it the script
        // might not find the tools it calls, env and mv.
        options.restartEnvironment.insert(QStringLiteral("PATH"), qEnvironmentVariable("PATH"));
        options.restartEnvironment.insert(QStringLiteral("FAKEAPP_RECORD"), record);
        options.restartEnvironment.insert(QStringLiteral("OSTREL_AUTO_RESTARTED"),
                                          QStringLiteral("1"));
        options.restartEnvironment.insert(QStringLiteral("KEPT"), QStringLiteral("given"));
    } else {
        qputenv("FAKEAPP_RECORD", QFile::encodeName(record));
        qputenv("OSTREL_AUTO_RESTARTED", "1");
        qputenv("KEPT", "own");
    }
    Facts facts;
    facts.executable = m_fakeApp;
    const auto crashDialog = dialog(facts, options);
    crashDialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(crashDialog.get()));
    child<QPushButton>(crashDialog.get(), "restart")->click();
    // The variables are removed before the checks, so that a failing one cannot leave them behind
    // for other tests.
    qunsetenv("FAKEAPP_RECORD");
    qunsetenv("OSTREL_AUTO_RESTARTED");
    qunsetenv("KEPT");

    QVERIFY(!crashDialog->isVisible());
    // Accepted stands for a restart that succeeded; keyboardAndWindow() shows that Escape gives
    // Rejected.
    QCOMPARE(crashDialog->result(), int(QDialog::Accepted));
    // The application runs on its own after the click, so its record may come later. The script
    // renames the finished file into place, and thus a file that exists is also complete.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(record), 10000);
    const QByteArrayList lines = FakeApplication::recordedLines(record);
    // The fixture's command line is null here, so the application must be started without
    // arguments.
    QCOMPARE(lines.value(0), QByteArray("ran 0"));
    QVERIFY(lines.contains(givenEnvironment ? QByteArray("KEPT=given") : QByteArray("KEPT=own")));
    for (const QByteArray &line : lines)
        QVERIFY2(!line.startsWith("OSTREL_AUTO_RESTARTED="), line.constData());
}

// The button is offered only for a file that exists, so the copy has to be there when the dialog
// is built and gone when the button is clicked. The dialog must then stay open and say what went
// wrong.
void tst_CrashDialog::restartThatFails()
{
    const QString vanishing = m_dir.path() + QStringLiteral("/vanishing");
    QVERIFY(QFile::copy(m_fakeApp, vanishing));
    Facts facts;
    facts.executable = vanishing;
    const auto crashDialog = dialog(facts);
    crashDialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(crashDialog.get()));
    QVERIFY(QFile::remove(vanishing));
    child<QPushButton>(crashDialog.get(), "restart")->click();
    QVERIFY(crashDialog->isVisible());
    const QLabel *status = child<QLabel>(crashDialog.get(), "status");
    QVERIFY(!status->isHidden());
    // The end of the message is left open in the comparison; the start names the program that
    // failed.
    QVERIFY2(status->text().startsWith(QLatin1String("Crashy Editor could not be started")),
             qPrintable(status->text()));
}

// The headline depends on restartedInstance and the button on restartAllowed. The last two rows
// differ in restartAllowed alone, which shows that a restarted application may still be offered
// another restart.
void tst_CrashDialog::restartOnlyWhereAllowed_data()
{
    QTest::addColumn<bool>("restartedInstance");
    QTest::addColumn<bool>("restartAllowed");
    QTest::addColumn<QString>("headline");
    QTest::addColumn<bool>("offered");

    QTest::newRow("first crash") << false << true
                                 << "Crashy Editor closed unexpectedly" << true;
    QTest::newRow("restarted instance, after a while")
        << true << true << "Crashy Editor closed unexpectedly again" << true;
    QTest::newRow("restarted instance, soon after its start")
        << true << false << "Crashy Editor closed unexpectedly again" << false;
}

void tst_CrashDialog::restartOnlyWhereAllowed()
{
    QFETCH(bool, restartedInstance);
    QFETCH(bool, restartAllowed);
    QFETCH(QString, headline);
    QFETCH(bool, offered);

    Facts facts;
    // A file that exists, so that a missing button can only be due to restartAllowed.
    facts.executable = m_fakeApp;
    facts.restartedInstance = restartedInstance;
    facts.restartAllowed = restartAllowed;
    const auto crashDialog = dialog(facts);
    QCOMPARE(crashDialog->windowTitle(), headline);
    QCOMPARE(child<QLabel>(crashDialog.get(), "headline")->text(), headline);
    QCOMPARE(child<QPushButton>(crashDialog.get(), "restart") != nullptr, offered);
}

// The second row names a working directory that does not exist. The restart must still succeed,
// from the directory of the dialog's process.
void tst_CrashDialog::restartWithTheOriginalCommandLine_data()
{
    QTest::addColumn<bool>("directoryExists");
    QTest::newRow("from the directory it ran in") << true;
    QTest::newRow("that directory is gone: from pelcor's") << false;
}

void tst_CrashDialog::restartWithTheOriginalCommandLine()
{
    QFETCH(bool, directoryExists);

    const QString record = m_dir.path() + QStringLiteral("/record-args-%1").arg(directoryExists);
    QFile::remove(record);
    const QString directory = m_dir.path() + QStringLiteral("/work-%1").arg(directoryExists);
    // In the other row the path is still put into the report, but nothing is created there.
    if (directoryExists)
        QVERIFY(QDir().mkpath(directory));
    Facts facts;
    facts.executable = m_fakeApp;
    // As the library recorded them: the program by the name it was started
    // with, a name with a space, a Latin-1 file name, an empty argument.
    facts.commandLine = QJsonArray{QStringLiteral("/elsewhere/crashy"), QStringLiteral("--open"),
                                   QStringLiteral("two words.txt"),
                                   QJsonObject{{QStringLiteral("hex"),
                                                QStringLiteral("636166e92e747874")}},
                                   QString()};
    facts.workingDirectory = directory;
    Pelcor::DialogOptions options;
    options.restartEnvironment.insert(QStringLiteral("PATH"), qEnvironmentVariable("PATH"));
    options.restartEnvironment.insert(QStringLiteral("FAKEAPP_RECORD"), record);
    // What the crashed process told pelcor is not passed on.
    options.restartEnvironment.insert(QStringLiteral("OSTREL_APP_COMMAND_LINE"),
                                      QStringLiteral("/elsewhere/crashy"));
    options.restartEnvironment.insert(QStringLiteral("OSTREL_CONTEXT_TABLE"),
                                      QStringLiteral("0x1000"));
    const auto crashDialog = dialog(facts, options);
    crashDialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(crashDialog.get()));
    child<QPushButton>(crashDialog.get(), "restart")->click();
    QCOMPARE(crashDialog->result(), int(QDialog::Accepted));

    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(record), 10000);
    const QByteArrayList lines = FakeApplication::recordedLines(record);
    // Five entries were recorded, but the first is the program's name, so the script counts 4. The
    // argument given as hex must arrive with its single byte e9 and not as UTF-8, and the empty
    // one must survive as "arg " with nothing after it. The path is resolved first, since a shell
    // started without PWD reports its directory with links resolved.
    QCOMPARE(lines.mid(0, 6),
             (QByteArrayList{"ran 4", "arg --open", "arg two words.txt", "arg caf\xe9.txt", "arg ",
                             "cwd "
                                 + QFile::encodeName(directoryExists
                                                         ? QFileInfo(directory).canonicalFilePath()
                                                         : QDir::currentPath())}));
    // The environment given above holds two variables with this prefix, and neither may reach the
    // application.
    for (const QByteArray &line : lines)
        QVERIFY2(!line.startsWith("OSTREL_"), line.constData());
}

// Opens the details, compares the beginning of their text line by line, and closes them again. The
// text of the button has to change along with the state of the view.
void tst_CrashDialog::details()
{
    const auto crashDialog = dialog(Facts());
    crashDialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(crashDialog.get()));
    auto *view = child<QPlainTextEdit>(crashDialog.get(), "details");
    auto *toggle = child<QPushButton>(crashDialog.get(), "showDetails");
    QVERIFY(view && toggle);
    // The view exists from the start but is closed, so a user first sees just the short
    // explanation.
    QVERIFY(!view->isVisible());

    toggle->click();
    QVERIFY(view->isVisible());
    QVERIFY(view->isReadOnly());
    // What the view asked for: which font that gives depends on the machine.
    QVERIFY(view->font().fixedPitch());
    // The style hint is a property of the request and is the same on every machine, unlike the
    // family that is finally chosen.
    QCOMPARE(view->font().styleHint(), QFont::TypeWriter);
    QCOMPARE(toggle->text(), QStringLiteral("Hide &Details"));
    const QStringList lines = view->toPlainText().split(QLatin1Char('\n'));
    // The crashed thread comes first although the report lists it second, and its numbering starts
    // at #0 with faultingFunction() because the two handler frames before it are dropped. Blank
    // lines separate the signal and the threads.
    const QStringList expectedStart{
        QStringLiteral("Signal: SIGSEGV (SEGV_MAPERR) at 0xdead"),
        QString(),
        QStringLiteral("Thread 102 \"worker\" (crashed):"),
        QStringLiteral("#0  0x402000 in faultingFunction() at /src/crashy/worker.cpp:33 "
                       "[/opt/crashy/bin/crashy+0x1234]"),
        QStringLiteral("#1  0x402100 in workerMain() at /src/crashy/worker.cpp:50 "
                       "[/opt/crashy/bin/crashy+0x1234]"),
        QString(),
        QStringLiteral("Thread 101 \"crashy\":"),
        QStringLiteral("#0  0x401000 in waitForWork() at /src/crashy/main.cpp:10 "
                       "[/opt/crashy/bin/crashy+0x1234]")};
    QCOMPARE(lines.mid(0, expectedStart.size()), expectedStart);
    // The comparison above covers the beginning only, so the handler's frames are searched for in
    // the whole text.
    QVERIFY(!view->toPlainText().contains(QLatin1String("defaultCrashHandler")));
    QVERIFY(!view->toPlainText().contains(QLatin1String("__restore_rt")));

    toggle->click();
    QVERIFY(!view->isVisible());
    QCOMPARE(toggle->text(), QStringLiteral("Show &Details"));
}

// The URL must be that of the folder, not of the report inside it. The catcher takes "file" URLs
// too, so no file manager opens during the test.
void tst_CrashDialog::openReportFolder()
{
    UrlCatcher catcher;
    const auto crashDialog = dialog(Facts());
    child<QPushButton>(crashDialog.get(), "openReportFolder")->click();
    QCOMPARE(catcher.opened, (QList<QUrl>{QUrl::fromLocalFile(m_dir.path())}));
}

// Without a restart to offer, Close is the default.
void tst_CrashDialog::closeIsTheDefaultWithoutRestart()
{
    // The default facts have no executable, and therefore there is no Restart button to compete
    // for the default.
    const auto crashDialog = dialog(Facts());
    QVERIFY(!child<QPushButton>(crashDialog.get(), "restart"));
    QVERIFY(child<QPushButton>(crashDialog.get(), "close")->isDefault());
}

// Goes through the dialog as a keyboard user would: the default button, the Tab order, the names
// read out by a screen reader, and Escape to leave. An executable and a bug address are set so
// that the optional buttons are there as well.
void tst_CrashDialog::keyboardAndWindow()
{
    Facts facts;
    facts.executable = m_fakeApp;
    facts.bugAddress = QStringLiteral("https://bugs.example.org/");
    const auto crashDialog = dialog(facts);
    // An ordinary window and not Qt::Dialog, which window managers may treat differently, for
    // example by leaving it out of the task bar.
    QCOMPARE(crashDialog->windowType(), Qt::Window);
    QVERIFY(!(crashDialog->windowFlags() & Qt::WindowStaysOnTopHint));
    QVERIFY(crashDialog->windowTitle().contains(QLatin1String("Crashy Editor")));

    crashDialog->show();
    // Keyboard focus needs an active window; without one, QApplication::focusWidget() is null and
    // the key presses below would have no target.
    QApplication::setActiveWindow(crashDialog.get());
    QVERIFY(QTest::qWaitForWindowActive(crashDialog.get()));
    // The one next step is the default; Close is beside it.
    auto *reopen = child<QPushButton>(crashDialog.get(), "restart");
    auto *close = child<QPushButton>(crashDialog.get(), "close");
    QVERIFY(reopen->isDefault());
    QVERIFY(!close->isDefault());
    QCOMPARE(QApplication::focusWidget(), reopen);
    // Restart stands to the right of Close, and the next check makes sure that both are in the
    // same row.
    QVERIFY(reopen->geometry().left() > close->geometry().right());
    QCOMPARE(reopen->y(), close->y());
    // The buttons for developers wait in the details.
    for (const char *name : {"copy", "openReportFolder", "reportBug"})
        QVERIFY2(!child<QPushButton>(crashDialog.get(), name)->isVisible(), name);
    // Tab passes over hidden widgets, so the details must be open for their buttons to be reached.
    child<QPushButton>(crashDialog.get(), "showDetails")->click();

    // Tab reaches every button, each with a name for assistive technology.
    const QList<QPushButton *> buttons = crashDialog->findChildren<QPushButton *>();
    QSet<QWidget *> reached;
    // The focused widget is noted before each press, so the one that has the focus at the start
    // counts too. The set ignores repeats once the chain comes round. Twenty presses have to cover
    // the whole chain; a dialog with more widgets that take the focus needs a higher number.
    for (int i = 0; i < 20; ++i) {
        reached.insert(QApplication::focusWidget());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    for (QPushButton *button : buttons) {
        QVERIFY2(reached.contains(button), qPrintable(button->objectName()));
        QVERIFY2(!button->accessibleName().isEmpty(), qPrintable(button->objectName()));
        // The ampersand only marks the shortcut letter in the visible text, and a screen reader
        // might read it aloud.
        QVERIFY2(!button->accessibleName().contains(QLatin1Char('&')),
                 qPrintable(button->accessibleName()));
    }

    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    QVERIFY(!crashDialog->isVisible());
    QCOMPARE(crashDialog->result(), int(QDialog::Rejected));
}

// Messages are listed only if the report has some and the configuration lets them be sent, so the
// first row is the one that expects them. The last row adds a reason instead.
void tst_CrashDialog::whatIsSentMatchesTheEvent_data()
{
    QTest::addColumn<bool>("hasMessages");
    QTest::addColumn<bool>("sendMessages"); // pelcor.conf's sendMessages
    QTest::addColumn<bool>("hasReason");
    QTest::addColumn<bool>("messagesListed");

    QTest::newRow("messages, sent") << true << true << false << true;
    QTest::newRow("messages, sendMessages=false") << true << false << false << false;
    QTest::newRow("no messages") << false << true << false << false;
    QTest::newRow("a reason") << false << true << true << false;
}

// The list is made from the event the delivery code would send, and what it
// says is never sent is not in that event.
void tst_CrashDialog::whatIsSentMatchesTheEvent()
{
    // One set of facts feeds both the envelope from the delivery code and the dialog that
    // describes it. Each claim in the dialog's list is then compared with the bytes of the
    // envelope.
    QFETCH(bool, hasMessages);
    QFETCH(bool, sendMessages);
    QFETCH(bool, hasReason);
    QFETCH(bool, messagesListed);

    Facts facts;
    facts.executable = m_fakeApp;
    // The file name, the option and the folder below are distinctive strings, so finding one of
    // them in the envelope would prove that the command line or the working directory had leaked
    // into it.
    facts.commandLine = QJsonArray{m_fakeApp, QStringLiteral("--open"),
                                   QStringLiteral("/home/someone/letter-to-the-bank.odt")};
    facts.workingDirectory = QStringLiteral("/home/someone/private-folder");
    if (hasMessages)
        facts.messages = QJsonArray{
            QJsonObject{{QStringLiteral("time"), QStringLiteral("2026-12-21T11:59:59.000Z")},
                        {QStringLiteral("type"), QStringLiteral("warning")},
                        {QStringLiteral("category"), QStringLiteral("default")},
                        {QStringLiteral("message"), QStringLiteral("the index is getting large")}}};
    if (hasReason)
        facts.reason = QJsonObject{{QStringLiteral("kind"), QStringLiteral("qt-fatal")},
                                   {QStringLiteral("message"), QStringLiteral("no display")}};
    const QJsonObject report = ReportFixture::report(facts);
    Pelcor::DeliveryConfig config;
    config.sendMessages = sendMessages;
    // Made by the real delivery code, so a change to what is sent shows up here if the dialog's
    // description does not follow.
    const QByteArray envelope
        = Pelcor::buildEnvelope(report, config, QDateTime::currentDateTimeUtc(), {});
    QCOMPARE(envelope.contains("the index is getting large"), messagesListed);
    for (const QByteArray &neverSent :
         {QByteArray("letter-to-the-bank"), QByteArray("private-folder"), QByteArray("--open")})
        QVERIFY2(!envelope.contains(neverSent), neverSent.constData());

    Pelcor::DialogOptions options;
    options.send.serverConfigured = true;
    // Captures the envelope by reference, which works because it is declared before the dialog and
    // so outlives it.
    options.send.preview = [&] { return envelope; };
    // Does nothing, but has to be set: the dialog offers sending only when both callbacks and a
    // server are there.
    options.send.send = [] {};
    const auto crashDialog = dialog(facts, options);
    child<QPushButton>(crashDialog.get(), "whatIsSent")->click();
    const QString list = child<QLabel>(crashDialog.get(), "sentList")->text();
    QCOMPARE(list.contains(QLatin1String("The last messages Crashy Editor wrote")), messagesListed);
    // The list and, in the next line, the envelope must agree on whether a reason is included.
    QCOMPARE(list.contains(QLatin1String("What Crashy Editor said about the error")), hasReason);
    QCOMPARE(envelope.contains("no display"), hasReason);
    // The backtraces are expected in every row, which also shows that the list and the envelope
    // are not simply empty.
    QVERIFY(list.contains(QLatin1String("The backtraces of its threads")));
    QVERIFY(envelope.contains("faultingFunction()"));
}

// Sending is offered only when a server is configured and the callbacks exist; either one alone
// gives no checkbox.
void tst_CrashDialog::sendChoice_data()
{
    QTest::addColumn<bool>("serverConfigured");
    QTest::addColumn<bool>("callbacks");
    QTest::addColumn<bool>("shown");

    QTest::newRow("no delivery") << false << false << false;
    QTest::newRow("callbacks but no server") << false << true << false;
    QTest::newRow("server but no callbacks") << true << false << false;
    QTest::newRow("server and callbacks") << true << true << true;
}

// Follows the part about sending from its closed state to the exact data, and ends with the box
// ticked and still nothing sent.
void tst_CrashDialog::sendChoice()
{
    QFETCH(bool, serverConfigured);
    QFETCH(bool, callbacks);
    QFETCH(bool, shown);

    // Two lines of JSON and one that is not, so that the view of the exact data has both kinds to
    // deal with.
    const QByteArray envelope("{\"event_id\":\"00112233\"}\n{\"type\":\"event\"}\n<payload>");
    int sent = 0;
    Pelcor::DialogOptions options;
    options.send.serverConfigured = serverConfigured;
    if (callbacks) {
        options.send.preview = [&] { return envelope; };
        options.send.send = [&] { ++sent; };
    }
    const auto crashDialog = dialog(Facts(), options);
    auto *choice = child<QCheckBox>(crashDialog.get(), "sendChoice");
    QCOMPARE(choice != nullptr, shown);
    QCOMPARE(child<QPushButton>(crashDialog.get(), "whatIsSent") != nullptr, shown);
    // Asked in every row: without a checkbox the answer must also be no.
    QVERIFY(!crashDialog->sendChosen());
    if (!shown)
        return;

    QCOMPARE(choice->text(), QStringLiteral("&Send report to Crashy Editor's makers"));
    // Nothing may be sent unless the user decides so, hence the box starts out empty.
    QVERIFY(!choice->isChecked());
    crashDialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(crashDialog.get()));
    auto *part = child<QWidget>(crashDialog.get(), "whatIsSentPart");
    QVERIFY(!part->isVisible());
    auto *whatIsSent = child<QPushButton>(crashDialog.get(), "whatIsSent");
    whatIsSent->click();
    QVERIFY(part->isVisible());
    QCOMPARE(whatIsSent->text(), QStringLiteral("Hide &What Is Sent"));
    // This envelope holds neither messages nor a reason, so the list has just the lines that
    // whatIsSentMatchesTheEvent() does not see come and go.
    QCOMPARE(child<QLabel>(crashDialog.get(), "sentList")->text(),
             QStringLiteral("\u2022 The name and version of Crashy Editor\n"
                            "\u2022 The system: the versions of Linux, its distribution and Qt, "
                            "and the kind of processor\n"
                            "\u2022 When it closed, and the error that closed it\n"
                            "\u2022 The backtraces of its threads: the functions each one was in, "
                            "and where the program's files and libraries are installed"));
    QCOMPARE(child<QLabel>(crashDialog.get(), "notSent")->text(),
             QStringLiteral("Never sent: the contents of your files, the command line Crashy "
                            "Editor was started with, or its environment."));

    // The exact data behind a button of its own: each JSON line laid out, the
    // rest as it is, wrapped at the view's width.
    auto *exact = child<QPlainTextEdit>(crashDialog.get(), "exactDataView");
    QVERIFY(!exact->isVisible());
    child<QPushButton>(crashDialog.get(), "exactData")->click();
    QVERIFY(exact->isVisible());
    QCOMPARE(exact->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    // The JSON lines are indented one by one and the last line is left as it was. Together they
    // are still the same data, in the same order.
    QCOMPARE(exact->toPlainText(),
             QStringLiteral("{\n    \"event_id\": \"00112233\"\n}\n{\n    \"type\": \"event\"\n}\n"
                            "<payload>"));
    whatIsSent->click();
    QVERIFY(!part->isVisible());
    // Ticking the box changes the answer of sendChosen() and must not call the callback itself.
    choice->setChecked(true);
    QVERIFY(crashDialog->sendChosen());
    QCOMPARE(sent, 0); // only runCrashDialog sends, after the dialog closed
}

void tst_CrashDialog::runSendsOnlyWhenChosen_data()
{
    QTest::addColumn<bool>("chosen");
    QTest::newRow("chosen") << true;
    QTest::newRow("not chosen") << false;
}

// Runs the whole dialog from a report on disk. runCrashDialog() does not return until the dialog
// closes, so everything a user would do is queued in a timer first and the results are checked
// afterwards.
void tst_CrashDialog::runSendsOnlyWhenChosen()
{
    QFETCH(bool, chosen);

    // runCrashDialog() is given only this path, so the text report has to lie beside it under the
    // same base name with ".txt" for Copy to find it.
    const QString json = m_dir.path() + QStringLiteral("/20261221-120000-crashy-4242.json");
    QFile jsonFile(json);
    QVERIFY(jsonFile.open(QIODevice::WriteOnly));
    jsonFile.write(QJsonDocument(ReportFixture::report()).toJson());
    jsonFile.close();
    QFile textFile(m_dir.path() + QStringLiteral("/20261221-120000-crashy-4242.txt"));
    QVERIFY(textFile.open(QIODevice::WriteOnly));
    textFile.write(textReport.toUtf8());
    textFile.close();

    int sent = 0;
    // Stays false if send is never called, and so the last check can compare it with chosen in
    // both rows.
    bool closedBeforeSending = false;
    Pelcor::DialogOptions options;
    options.send.serverConfigured = true;
    options.send.preview = [] { return QByteArray("envelope"); };
    // While the dialog is open it is the active modal widget. If there is none when this runs, the
    // window had already gone before the sending began.
    options.send.send = [&] {
        ++sent;
        closedBeforeSending
            = QApplication::topLevelWidgets().isEmpty() || !QApplication::activeModalWidget();
    };
    // Filled by the timer while the dialog is open and compared after it has closed.
    QString copied;
    // Should the dialog not be found, the test fails instead of waiting forever.
    QTimer::singleShot(20000, this, [] { QApplication::closeAllWindows(); });
    // With no delay the timer fires as soon as an event loop runs, and the first one to run is the
    // dialog's own.
    QTimer::singleShot(0, this, [&] {
        QWidget *shown = QApplication::activeModalWidget();
        // A failing check in here leaves only the lambda, not the test, which keeps the null
        // pointer from being used below.
        QVERIFY(shown);
        child<QPushButton>(shown, "copy")->click();
        copied = QGuiApplication::clipboard()->text();
        child<QCheckBox>(shown, "sendChoice")->setChecked(chosen);
        // Has to come last: closing ends the loop that runCrashDialog() waits in.
        child<QPushButton>(shown, "close")->click();
    });
    // The value 0 means that a report was shown; runWithoutReport() expects 1 for a missing file.
    QCOMPARE(Pelcor::runCrashDialog(json, options), 0);
    QCOMPARE(copied, textReport); // the ".txt" beside the report
    QCOMPARE(sent, chosen ? 1 : 0);
    QCOMPARE(closedBeforeSending, chosen);
}

// A report that cannot be read gives the result 1 and no dialog. Sending is fully set up here, so
// the count of 0 shows that it was not tried without the user's choice.
void tst_CrashDialog::runWithoutReport()
{
    int sent = 0;
    Pelcor::DialogOptions options;
    options.send.serverConfigured = true;
    options.send.preview = [] { return QByteArray(); };
    options.send.send = [&] { ++sent; };
    QCOMPARE(Pelcor::runCrashDialog(m_dir.path() + QStringLiteral("/missing.json"), options), 1);
    QVERIFY(QApplication::topLevelWidgets().isEmpty() || !QApplication::activeModalWidget());
    QCOMPARE(sent, 0);
}

// Names from the crashed application (its name, a thread's, a function's)
// and the text report reach the screen without format characters that would
// turn the text around or break its lines.
void tst_CrashDialog::outsideTextNeutralised()
{
    // U+202E reverses the direction of the text after it and U+2028 breaks a line. Both are
    // invisible themselves, so a name could use them to look like something else.
    const QString override(QChar(0x202e)), separator(QChar(0x2028));
    Facts facts;
    facts.programName = QStringLiteral("Crashy") + override + QStringLiteral("Editor");
    // Facts carries the program's name but not those of threads or functions, so these are changed
    // in the finished JSON and put back level by level.
    QJsonObject report = ReportFixture::report(facts);
    QJsonArray threads = report.value(QLatin1String("threads")).toArray();
    QJsonObject worker = threads.at(1).toObject();
    worker.insert(QStringLiteral("name"), QStringLiteral("wor") + override + QStringLiteral("ker"));
    QJsonArray frames = worker.value(QLatin1String("frames")).toArray();
    QJsonObject faulting = frames.at(2).toObject();
    faulting.insert(QStringLiteral("function"), QStringLiteral("fault") + separator + QStringLiteral("ing()"));
    frames.replace(2, faulting);
    worker.insert(QStringLiteral("frames"), frames);
    threads.replace(1, worker);
    report.insert(QStringLiteral("threads"), threads);

    Pelcor::CrashDialog crashDialog(report, m_dir.path() + QStringLiteral("/r.json"),
                                    m_dir.path() + QStringLiteral("/r.txt"),
                                    QStringLiteral("text ") + override + separator + QStringLiteral("report\n"),
                                    Pelcor::DialogOptions());
    // Title, labels, buttons and details are collected into one text, so that a single search
    // covers them and a label added to the dialog later is included without a change here.
    QStringList shown{crashDialog.windowTitle()};
    for (const QLabel *label : crashDialog.findChildren<QLabel *>())
        shown << label->text();
    for (const QPushButton *button : crashDialog.findChildren<QPushButton *>())
        shown << button->text();
    auto *details = child<QPlainTextEdit>(&crashDialog, "details");
    QVERIFY(details);
    shown << details->toPlainText();
    const QString all = shown.join(QLatin1Char('\n'));
    // Each collected piece is checked for both characters; the checks after this one make sure
    // that they were replaced and not simply dropped with the text around them.
    QVERIFY2(!all.contains(override) && !all.contains(separator), qPrintable(all));
    QVERIFY2(all.contains(QStringLiteral("Crashy?Editor")), qPrintable(all));
    QVERIFY2(details->toPlainText().contains(QStringLiteral("Thread 102 \"wor?ker\" (crashed):")),
             qPrintable(details->toPlainText()));
    QVERIFY2(details->toPlainText().contains(QStringLiteral("fault?ing()")), qPrintable(details->toPlainText()));

    auto *copy = child<QPushButton>(&crashDialog, "copy");
    QVERIFY(copy);
    copy->click();
    // Two characters become two question marks, one for each, while the ordinary line feed at the
    // end stays.
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("text ??report\n"));
}

// A marker holds the number done and the number in all. The rows also cover a marker without
// numbers, one that is too old, and none.
void tst_CrashDialog::namesProgress_data()
{
    QTest::addColumn<QByteArray>("marker"); // empty: none
    QTest::addColumn<int>("ageSeconds");
    QTest::addColumn<QString>("text"); // empty: no progress shown
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("maximum");

    QTest::newRow("3 of 7") << QByteArray("3 7\n") << 0 << "Looking up names… 3 of 7" << 3 << 7;
    // Ten seconds without a change do not make a marker stale yet; one hour, further down, does.
    // The rows leave open where between the two the limit lies.
    QTest::newRow("none asked yet")
        << QByteArray("0 12\n") << 10 << "Looking up names… 0 of 12" << 0 << 12;
    // QProgressBar shows a moving, busy bar when its minimum and maximum are both 0, so a maximum
    // of 0 is the expected value here and not a missing one.
    QTest::newRow("no count: a busy bar")
        << QByteArray("starting\n") << 0 << "Looking up names…" << 0 << 0;
    // The content is the same as in the first row, so only the age can be the reason that no
    // progress is shown.
    QTest::newRow("stale marker: nothing") << QByteArray("3 7\n") << 3600 << QString() << 0 << 0;
    QTest::newRow("no marker: nothing") << QByteArray() << 0 << QString() << 0 << 0;
}

void tst_CrashDialog::namesProgress()
{
    QFETCH(QByteArray, marker);
    QFETCH(int, ageSeconds);
    QFETCH(QString, text);
    QFETCH(int, value);
    QFETCH(int, maximum);

    ReportBeingLookedUp report;
    QVERIFY(report.isReady());
    // The fixture starts with a marker, so the row without one has to remove it before the dialog
    // is built.
    if (marker.isEmpty())
        QVERIFY(QFile::remove(report.path(".fetching")));
    else
        QVERIFY(report.setProgress(marker) && report.ageMarker(ageSeconds));
    const auto crashDialog = report.dialog();
    crashDialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(crashDialog.get()));
    const auto *label = child<QLabel>(crashDialog.get(), "namesProgressText");
    const auto *bar = child<QProgressBar>(crashDialog.get(), "namesProgress");
    // Text and bar come and go together, and neither may exist when nothing is being looked up.
    QCOMPARE(label != nullptr, !text.isEmpty());
    QCOMPARE(bar != nullptr, !text.isEmpty());
    if (text.isEmpty())
        return;
    QVERIFY(label->isVisible() && bar->isVisible());
    QCOMPARE(label->text(), text);
    // A screen reader gets the same words from the bar that the label shows.
    QCOMPARE(bar->accessibleName(), text);
    QCOMPARE(bar->value(), value);
    QCOMPARE(bar->maximum(), maximum);
}

// The progress follows the marker; when it goes, the progress goes and the
// details and Copy show the better report.
void tst_CrashDialog::betterReportOnceNamesAreLookedUp()
{
    // Takes one dialog through the lookup: the first count, a newer count, and then the better
    // report in place of the first.
    ReportBeingLookedUp report;
    QVERIFY(report.isReady());
    const auto crashDialog = report.dialog();
    crashDialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(crashDialog.get()));
    // The details are opened before the change, to see that an open view is brought up to date in
    // place.
    child<QPushButton>(crashDialog.get(), "showDetails")->click();
    const auto *details = child<QPlainTextEdit>(crashDialog.get(), "details");
    QVERIFY(details->isVisible());
    QVERIFY2(details->toPlainText().contains(unnamedFrame), qPrintable(details->toPlainText()));
    QCOMPARE(child<QLabel>(crashDialog.get(), "namesProgressText")->text(),
             QStringLiteral("Looking up names… 3 of 7"));

    QVERIFY(report.setProgress("5 7\n"));
    // The dialog needs time to notice the new marker, so the label is looked up and compared again
    // until it matches or ten seconds are over.
    QTRY_COMPARE_WITH_TIMEOUT(child<QLabel>(crashDialog.get(), "namesProgressText")->text(),
                              QStringLiteral("Looking up names… 5 of 7"), 10000);
    QCOMPARE(child<QProgressBar>(crashDialog.get(), "namesProgress")->value(), 5);
    // A new count alone must not touch the details; the files of the report have not changed yet.
    QVERIFY(details->toPlainText().contains(unnamedFrame));

    QVERIFY(report.finish());
    // The search also finds hidden widgets, so the label has to be deleted, not just hidden, for
    // this to succeed.
    QTRY_VERIFY_WITH_TIMEOUT(!child<QLabel>(crashDialog.get(), "namesProgressText"), 10000);
    QVERIFY(!child<QProgressBar>(crashDialog.get(), "namesProgress"));
    // The pointer was taken before the update, so the dialog must keep the same view, and keep it
    // open, while replacing its text.
    QVERIFY(details->isVisible());
    QVERIFY2(details->toPlainText().contains(namedFrame), qPrintable(details->toPlainText()));
    QVERIFY(!details->toPlainText().contains(unnamedFrame));
    child<QPushButton>(crashDialog.get(), "copy")->click();
    QCOMPARE(QGuiApplication::clipboard()->text(),
             QStringLiteral("better report: #0 faultingFunction()\n"));
}

// Close does not wait for a lookup that is still going on; the sending the
// person chose comes after the window has gone.
void tst_CrashDialog::closeWhileLookingUpNames()
{
    // The marker stays in place for the whole test, so the lookup appears to go on while the timer
    // ticks the box and presses Close.
    ReportBeingLookedUp report;
    QVERIFY(report.isReady());
    int sent = 0;
    bool closedBeforeSending = false;
    Pelcor::DialogOptions options;
    options.send.serverConfigured = true;
    options.send.preview = [] { return QByteArray("envelope"); };
    options.send.send = [&] {
        ++sent;
        closedBeforeSending
            = QApplication::topLevelWidgets().isEmpty() || !QApplication::activeModalWidget();
    };
    bool progressShown = false;
    QTimer::singleShot(20000, this, [] { QApplication::closeAllWindows(); });
    QTimer::singleShot(0, this, [&] {
        QWidget *shown = QApplication::activeModalWidget();
        QVERIFY(shown);
        // Noted while the dialog is open and checked after it has gone. Without progress on screen
        // the test would not show that Close works during a lookup.
        progressShown = child<QLabel>(shown, "namesProgressText") != nullptr;
        child<QCheckBox>(shown, "sendChoice")->setChecked(true);
        child<QPushButton>(shown, "close")->click();
    });
    QElapsedTimer open;
    open.start();
    QCOMPARE(Pelcor::runCrashDialog(report.path(".json"), options), 0);
    // Below the 20 seconds after which the fallback timer closes all windows, so a dialog that
    // ignored Close and was ended by that timer fails here.
    QVERIFY2(open.elapsed() < 15000, qPrintable(QString::number(open.elapsed())));
    QVERIFY(progressShown);
    // The marker still exists, so the dialog did not close because the lookup had ended, and it
    // did not remove the marker either.
    QVERIFY(QFile::exists(report.path(".fetching")));
    QCOMPARE(sent, 1);
    QVERIFY(closedBeforeSending);
}

// The rows come from DialogStates::names(), so a state added there is tested here without further
// changes.
void tst_CrashDialog::textFitsItsLabels_data()
{
    QTest::addColumn<QString>("state");
    for (const QString &state : DialogStates::names())
        QTest::newRow(qPrintable(state)) << state;
}

// In every state the dialog can be in, each label has the room its text needs.
void tst_CrashDialog::textFitsItsLabels()
{
    QFETCH(QString, state);

    // Declared before the fixture and the dialog and therefore destroyed after them, so their
    // files exist as long as they do.
    QTemporaryDir directory;
    const DialogStates::Fixture fixture(directory.path());
    QVERIFY(fixture.isReady());
    const std::unique_ptr<Pelcor::CrashDialog> crashDialog = fixture.dialog(state);
    crashDialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(crashDialog.get()));
    // Brings the shown dialog into the state named by the row and returns a description of what
    // went wrong, or an empty string on success.
    const QString problem = fixture.apply(state, crashDialog.get());
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    // Tried repeatedly, as a layout may settle only after some events have been handled. If labels
    // are still cut off after ten seconds, the failure lists them.
    QTRY_VERIFY2_WITH_TIMEOUT(
        DialogStates::clippedLabels(crashDialog.get()).isEmpty(),
        qPrintable(DialogStates::clippedLabels(crashDialog.get()).join(QLatin1Char('\n'))), 10000);
}

// Generates main(), which creates the application object and runs the slots of the class. The
// include after it holds the meta-object code for the Q_OBJECT classes in this source file, which
// has no header of its own.
QTEST_MAIN(tst_CrashDialog)
#include "tst_crashdialog.moc"
