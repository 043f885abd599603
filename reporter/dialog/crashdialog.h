// pelcor's crash dialog: what the person in front of the screen sees after a
// crash, and what they can do about it. It reads a report that is already on
// disk (the JSON model and its text rendering), so nothing the dialog does, not
// even a crash of its own, can lose the report.
//
// Order of calls in pelcor's followup process:
//   1. dialogPossible(platform, display)      no display: no dialog, just end
//   2. prepareDialogApplication(...)          before the QApplication exists
//   3. QApplication app(argc, argv)
//   4. dialogDisplayConnected()               the display went away: no dialog after all
//   5. runCrashDialog(jsonPath, options)      shows the dialog, returns at Close
#ifndef PELCOR_CRASHDIALOG_H
#define PELCOR_CRASHDIALOG_H

#include <QtCore/QJsonObject>
#include <QtCore/QLocale>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QString>
#include <QtCore/QUrl>
#include <QtWidgets/QDialog>

#include <functional>

class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace Pelcor {

class FetchWatch;

// The hook through which the delivery code offers to send the report to the
// application's makers. The dialog shows the choice "Send report to <Program>'s
// makers" only when isAvailable(); the server's address and key stay with the
// delivery code and never reach the dialog.
struct SendOffer
{
    // The delivery configuration names a server (it has a DSN).
    bool serverConfigured = false;
    // Exactly the bytes that send() would transmit, shown to the person on request.
    std::function<QByteArray()> preview;
    // Sends the report. Called at most once, by runCrashDialog(), after the dialog
    // has closed and only when the person chose to send; it may take its time
    // (it waits for the names that are still being looked up).
    std::function<void()> send;

    bool isAvailable() const { return serverConfigured && preview && send; }
};

struct DialogOptions
{
    // The environment in which Restart starts the application. Empty: the
    // environment of this process as it was before prepareDialogApplication()
    // changed it. OSTREL_AUTO_RESTARTED is always left out, since the restart is
    // an ordinary start by the person.
    QProcessEnvironment restartEnvironment;
    // The directory Restart starts the application in. Empty: this process's
    // current directory.
    QString restartWorkingDirectory;
    SendOffer send;
};

// While the report's missing names are being looked up (its ".fetching"
// marker), the dialog shows how far the lookup has come; once the marker goes,
// it reads the better report and its details show the new names.
class CrashDialog : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CrashDialog)

public:
    CrashDialog(const QJsonObject &report, const QString &jsonPath, const QString &textPath,
                const QString &textReport, const DialogOptions &options, QWidget *parent = nullptr);
    ~CrashDialog() override;

    // The person ticked "Send report to <Program>'s makers".
    bool sendChosen() const;

protected:
    bool event(QEvent *event) override;

private:
    void buildHeader();
    void buildNamesProgress();
    void readBugAddress();
    void buildSendChoice();
    void buildDetails();
    void buildButtons();

    void restartApplication();
    void reportBug();
    void copyReport();
    void toggleDetails();
    void openReportFolder();
    void toggleWhatIsSent();
    void toggleExactData();
    void showWhatIsSent();
    void showStatus(const QString &message);
    void showNamesProgress(int done, int total);
    void takeBetterReport();
    void updateMailUrl();
    void fitHeightToText();
    void keepOnScreen();

    QJsonObject m_report;
    QString m_jsonPath;
    QString m_textPath;
    QString m_textReport;
    DialogOptions m_options;
    QString m_programName;
    QUrl m_bugUrl; // empty unless the bug address can be opened
    QString m_bugMailbox; // when the bug address is one: the mail carries the report
    QString m_bugText; // a bug address that is neither: shown, never opened

    QVBoxLayout *m_layout = nullptr;
    QLabel *m_status = nullptr;
    QCheckBox *m_sendChoice = nullptr;
    QPushButton *m_whatIsSentButton = nullptr;
    QWidget *m_whatIsSent = nullptr; // the plain list, then the exact data behind its own button
    QLabel *m_sentList = nullptr;
    QPushButton *m_exactDataButton = nullptr;
    QPlainTextEdit *m_exactData = nullptr;
    QWidget *m_detailsPart = nullptr; // for developers: the details and what to do with them
    QPlainTextEdit *m_details = nullptr;
    QPushButton *m_detailsButton = nullptr;
    FetchWatch *m_fetchWatch = nullptr;
    QLabel *m_namesProgressText = nullptr; // only while names are being looked up
    QProgressBar *m_namesProgress = nullptr;
};

// True when a dialog can be shown: the platform is xcb or wayland (or none was
// named and DISPLAY or WAYLAND_DISPLAY is set), and the display can be reached.
// With offscreen, minimal or no display there is nothing to show, so a crash in
// CI never waits for a click.
bool dialogPossible(const QString &platform, const QString &display);

// Sets up the process for the dialog's QApplication and must be called before it
// is constructed: the platform and display to connect to, and with safer, as
// little loaded as possible that could itself crash (see docs/dialog.md).
void prepareDialogApplication(const QString &platform, const QString &display, bool safer);

// After the QApplication exists: whether it reached the platform prepared for.
// False when the display could not be reached after all (Qt then fell back to
// the offscreen platform): the rules for no dialog apply.
bool dialogDisplayConnected();

// Shows the dialog for the report at jsonPath (its text rendering is the ".txt"
// beside it), in the user's language, and returns when it closes; then sends
// the report if the person chose to. Close never waits for names that are
// still being looked up: the sending does, once the window has gone. Needs the
// QApplication. Returns 0, or 1 when the report cannot be read.
int runCrashDialog(const QString &jsonPath, const DialogOptions &options = {});

// Puts the dialog's texts into the first of locale's languages that they are
// translated into, replacing an earlier call's choice; with none of them, the
// texts stay English. Needs the application object. Returns whether a
// translation was installed.
bool installDialogTranslation(const QLocale &locale = QLocale());

} // namespace Pelcor

#endif
