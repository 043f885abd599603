#include "crashdialog.h"
#include "dialogsetup_p.h"
#include "dialogtext_p.h"
#include "fetchwatch_p.h"
#include "reportreading_p.h"
#include "restartfacts.h"
#include "textfilter.h"

#include <QtCore/QDir>
#include <QtCore/QEvent>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonValue>
#include <QtCore/QProcess>
#include <QtGui/QClipboard>
#include <QtGui/QDesktopServices>
#include <QtGui/QFontDatabase>
#include <QtGui/QFontInfo>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStyle>
#include <QtWidgets/QVBoxLayout>

namespace Pelcor {

namespace {

// A missing or mistyped "application" gives an empty object, so lookups in it fall back to
// defaults (false, an empty string) and callers need no check of their own.
QJsonObject application(const QJsonObject &report)
{
    return report.value(QLatin1String("application")).toObject();
}

// Text from the report is shown like pelcor's other renderings show it: no
// control or Unicode format character (a right-to-left override, a line
// separator) reaches the screen.
QString shown(const QString &text)
{
    // Line breaks are kept because whole reports pass through here; a caller that needs a single
    // line has to replace them itself, as the constructor does for m_programName.
    return QString::fromStdString(printableUtf8(text.toStdString(), LineBreaks::Keep));
}

// Everything shown comes from the crashed application or the report: never let
// QLabel guess that it is rich text. Not selectable: a label with a text
// control lays its text out as a document, and the dialog's room for it is
// measured with the font (the details are there to be copied).
QLabel *plainLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(shown(text), parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

// A name inside a button's text: a '&' in it must not become a mnemonic.
QString escapedMnemonic(const QString &text)
{
    // "R&D" becomes "R&&D", which a button draws as "R&D". replace() changes the string in place,
    // hence the copy.
    QString escaped = text;
    return escaped.replace(QLatin1Char('&'), QLatin1String("&&"));
}

// The accessible name is given separately because the visible text can hold a mnemonic's '&' and
// an ellipsis, which a screen reader should not get.
QPushButton *button(const QString &text, const QString &accessibleName, const QString &objectName,
                    QWidget *parent)
{
    auto *pushButton = new QPushButton(text, parent);
    pushButton->setObjectName(objectName);
    pushButton->setAccessibleName(accessibleName);
    // Push buttons in a QDialog are auto-default unless told otherwise, and Enter would then press
    // whichever has the focus. Without it, Enter goes to the button marked with setDefault().
    pushButton->setAutoDefault(false);
    pushButton->setFocusPolicy(Qt::StrongFocus);
    return pushButton;
}

// The theme's fixed-pitch font, asked for as such. Not every platform theme
// names one (offscreen has none): then the "monospace" alias. What that matches
// is the machine's: fontconfig does not mark every monospaced font as such.
QFont monospaceFont()
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // QFontInfo describes the font that was really matched, while QFont would only repeat what was
    // asked for.
    if (!QFontInfo(font).fixedPitch())
        font.setFamily(QStringLiteral("monospace"));
    font.setStyleHint(QFont::TypeWriter);
    font.setFixedPitch(true);
    return font;
}

QPlainTextEdit *monospaceView(const QString &text, const QString &accessibleName, QWidget *parent)
{
    auto *view = new QPlainTextEdit(shown(text), parent);
    view->setReadOnly(true);
    // Long lines scroll sideways instead of wrapping, so columns stay aligned.
    view->setLineWrapMode(QPlainTextEdit::NoWrap);
    view->setFont(monospaceFont());
    view->setAccessibleName(accessibleName);
    // Tab moves on to the next widget, so that keyboard users are not caught in the view.
    view->setTabChangesFocus(true);
    return view;
}

// A part of the dialog that a button opens and closes, laid out without
// margins of its own.
QVBoxLayout *disclosedPart(QWidget *part)
{
    auto *layout = new QVBoxLayout(part);
    layout->setContentsMargins(0, 0, 0, 0);
    part->hide();
    return layout;
}

QString bulletList(const QStringList &items)
{
    QStringList lines;
    for (const QString &item : items)
        lines << QStringLiteral("\u2022 ") + item;
    return lines.join(QLatin1Char('\n'));
}

} // namespace

CrashDialog::CrashDialog(const QJsonObject &report, const QString &jsonPath,
                         const QString &textPath, const QString &textReport,
                         const DialogOptions &options, QWidget *parent)
    : QDialog(parent)
    , m_report(report)
    , m_jsonPath(jsonPath)
    , m_textPath(textPath.isEmpty() ? jsonPath : textPath)
    , m_textReport(shown(textReport))
    , m_options(options)
    , m_programName(shown(DialogText::programName(report)).replace(QLatin1Char('\n'), QLatin1Char('?')))
{
    setObjectName(QStringLiteral("CrashDialog"));
    // An ordinary window of its own (in the task bar, not kept above others).
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setWindowTitle(DialogText::headline(m_programName,
                                        application(report)
                                            .value(QLatin1String("restartedInstance"))
                                            .toBool()));
    setAccessibleName(windowTitle());
    setSizeGripEnabled(true);

    m_layout = new QVBoxLayout(this);
    buildHeader();
    buildNamesProgress();
    readBugAddress();
    buildSendChoice();
    buildDetails();
    m_layout->addStretch(1);
    buildButtons();
    // Room for the sentences to read as sentences, not as a column of words.
    setMinimumWidth(fontMetrics().averageCharWidth() * 64);
}

CrashDialog::~CrashDialog() = default;

// The box starts unticked and does not exist when sending is unavailable; both count as no.
bool CrashDialog::sendChosen() const
{
    return m_sendChoice && m_sendChoice->isChecked();
}

void CrashDialog::buildHeader()
{
    auto *row = new QHBoxLayout;
    auto *icon = new QLabel(this);
    const int size = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
    icon->setPixmap(
        style()->standardIcon(QStyle::SP_MessageBoxCritical, nullptr, this).pixmap(size, size));
    icon->setAlignment(Qt::AlignTop);
    row->addWidget(icon);

    auto *texts = new QVBoxLayout;
    auto *headline = plainLabel(windowTitle(), this);
    headline->setObjectName(QStringLiteral("headline"));
    QFont font = headline->font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() * 1.3);
    headline->setFont(font);
    texts->addWidget(headline);

    const auto addSentence = [&](const QString &text, const QString &name) {
        if (text.isEmpty())
            return;
        auto *label = plainLabel(text, this);
        label->setObjectName(name);
        texts->addWidget(label);
    };
    // What happened, then what was done for the person.
    addSentence(DialogText::explanation(m_report), QStringLiteral("explanation"));
    addSentence(DialogText::stackOverflowSentence(m_report), QStringLiteral("stackOverflow"));
    addSentence(DialogText::emergencySaveSentence(m_programName, m_report),
                QStringLiteral("emergencySave"));
    addSentence(DialogText::timeSentence(m_report), QStringLiteral("time"));

    m_status = plainLabel(QString(), this);
    m_status->setObjectName(QStringLiteral("status"));
    m_status->hide();
    texts->addWidget(m_status);

    row->addLayout(texts, 1);
    m_layout->addLayout(row);
}

void CrashDialog::buildNamesProgress()
{
    m_fetchWatch = new FetchWatch(m_jsonPath, this);
    if (!m_fetchWatch->isWatching())
        return;
    auto *row = new QHBoxLayout;
    m_namesProgressText = plainLabel(QString(), this);
    m_namesProgressText->setObjectName(QStringLiteral("namesProgressText"));
    m_namesProgressText->setWordWrap(false);
    row->addWidget(m_namesProgressText);
    m_namesProgress = new QProgressBar(this);
    m_namesProgress->setObjectName(QStringLiteral("namesProgress"));
    // The label beside it says it in words, translated.
    m_namesProgress->setTextVisible(false);
    row->addWidget(m_namesProgress, 1);
    m_layout->addLayout(row);
    showNamesProgress(m_fetchWatch->progress().done, m_fetchWatch->progress().total);
    connect(m_fetchWatch, &FetchWatch::progressed, this, &CrashDialog::showNamesProgress);
    connect(m_fetchWatch, &FetchWatch::finished, this, &CrashDialog::takeBetterReport);
}

void CrashDialog::showNamesProgress(int done, int total)
{
    const QString text = total > 0 ? tr("Looking up names… %1 of %2").arg(done).arg(total)
                                   : tr("Looking up names…");
    m_namesProgressText->setText(text);
    m_namesProgress->setAccessibleName(text);
    // Without a count, a bar that only shows that something is going on.
    m_namesProgress->setRange(0, total);
    m_namesProgress->setValue(done);
}

void CrashDialog::takeBetterReport()
{
    delete m_namesProgressText;
    m_namesProgressText = nullptr;
    delete m_namesProgress;
    m_namesProgress = nullptr;
    // The lookup may have ended without a better report; then this is the same one.
    QString error;
    const QJsonObject report = readReportObject(m_jsonPath, &error);
    if (!error.isEmpty())
        return;
    m_report = report;
    m_details->setPlainText(shown(DialogText::details(m_report)));
    if (m_whatIsSent && m_whatIsSent->isVisible())
        showWhatIsSent();
    QString textError;
    const QByteArray text = readReportFile(textPathBeside(m_jsonPath), &textError);
    if (textError.isEmpty())
        m_textReport = shown(QString::fromUtf8(text));
    updateMailUrl();
}

void CrashDialog::updateMailUrl()
{
    if (!m_bugMailbox.isEmpty())
        m_bugUrl
            = DialogText::mailUrl(m_bugMailbox, m_programName, m_report, m_textReport, m_textPath);
}

void CrashDialog::readBugAddress()
{
    const BugAddress address
        = DialogText::classifyBugAddress(m_report.value(QLatin1String("application"))
                                             .toObject()
                                             .value(QLatin1String("bugAddress"))
                                             .toString());
    switch (address.kind) {
    case BugAddressKind::Web:
        m_bugUrl = address.url;
        break;
    case BugAddressKind::Mail:
        m_bugMailbox = address.mailbox;
        updateMailUrl();
        break;
    case BugAddressKind::Text:
        m_bugText = address.text;
        break;
    case BugAddressKind::None:
        break;
    }
}

void CrashDialog::buildSendChoice()
{
    if (!m_options.send.isAvailable())
        return;
    auto *row = new QHBoxLayout;
    m_sendChoice = new QCheckBox(
        tr("&Send report to %1's makers").arg(escapedMnemonic(m_programName)), this);
    m_sendChoice->setObjectName(QStringLiteral("sendChoice"));
    m_sendChoice->setAccessibleName(tr("Send report to %1's makers").arg(m_programName));
    row->addWidget(m_sendChoice);
    m_whatIsSentButton
        = button(tr("&What Is Sent"), tr("What is sent"), QStringLiteral("whatIsSent"), this);
    m_whatIsSentButton->setCheckable(true);
    connect(m_whatIsSentButton, &QPushButton::clicked, this, &CrashDialog::toggleWhatIsSent);
    row->addWidget(m_whatIsSentButton);
    row->addStretch(1);
    m_layout->addLayout(row);

    m_whatIsSent = new QWidget(this);
    m_whatIsSent->setObjectName(QStringLiteral("whatIsSentPart"));
    QVBoxLayout *part = disclosedPart(m_whatIsSent);
    auto *introduction = plainLabel(DialogText::sentIntroduction(m_programName), m_whatIsSent);
    introduction->setObjectName(QStringLiteral("sentIntroduction"));
    part->addWidget(introduction);
    m_sentList = plainLabel(QString(), m_whatIsSent);
    m_sentList->setObjectName(QStringLiteral("sentList"));
    part->addWidget(m_sentList);
    auto *notSent = plainLabel(DialogText::notSentSentence(m_programName), m_whatIsSent);
    notSent->setObjectName(QStringLiteral("notSent"));
    part->addWidget(notSent);
    m_exactDataButton = button(tr("Show the &Exact Data"), tr("Show the exact data"),
                               QStringLiteral("exactData"), m_whatIsSent);
    m_exactDataButton->setCheckable(true);
    connect(m_exactDataButton, &QPushButton::clicked, this, &CrashDialog::toggleExactData);
    part->addWidget(m_exactDataButton, 0, Qt::AlignLeft);
    m_exactData = monospaceView(QString(), tr("The exact data"), m_whatIsSent);
    m_exactData->setObjectName(QStringLiteral("exactDataView"));
    m_exactData->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    m_exactData->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    m_exactData->setMinimumSize(560, 240);
    m_exactData->hide();
    part->addWidget(m_exactData);
    m_layout->addWidget(m_whatIsSent);
}

void CrashDialog::buildDetails()
{
    m_detailsPart = new QWidget(this);
    m_detailsPart->setObjectName(QStringLiteral("detailsPart"));
    QVBoxLayout *part = disclosedPart(m_detailsPart);
    auto *location = plainLabel(DialogText::locationSentence(m_textPath), m_detailsPart);
    location->setObjectName(QStringLiteral("location"));
    part->addWidget(location);
    if (!m_bugText.isEmpty()) {
        auto *label = plainLabel(tr("To report this problem: %1").arg(m_bugText), m_detailsPart);
        label->setObjectName(QStringLiteral("bugAddressText"));
        part->addWidget(label);
    }
    m_details = monospaceView(DialogText::details(m_report), tr("Crash details"), m_detailsPart);
    m_details->setObjectName(QStringLiteral("details"));
    m_details->setMinimumSize(560, 240);
    part->addWidget(m_details);

    auto *row = new QHBoxLayout;
    QPushButton *copy
        = button(tr("&Copy"), tr("Copy the report"), QStringLiteral("copy"), m_detailsPart);
    connect(copy, &QPushButton::clicked, this, &CrashDialog::copyReport);
    row->addWidget(copy);
    QPushButton *folder = button(tr("&Open Report Folder"), tr("Open report folder"),
                                 QStringLiteral("openReportFolder"), m_detailsPart);
    connect(folder, &QPushButton::clicked, this, &CrashDialog::openReportFolder);
    row->addWidget(folder);
    if (!m_bugUrl.isEmpty()) {
        QPushButton *report = button(tr("Report &Bug…"), tr("Report bug"),
                                     QStringLiteral("reportBug"), m_detailsPart);
        connect(report, &QPushButton::clicked, this, &CrashDialog::reportBug);
        row->addWidget(report);
    }
    row->addStretch(1);
    part->addLayout(row);
    m_layout->addWidget(m_detailsPart);
}

void CrashDialog::buildButtons()
{
    auto *row = new QHBoxLayout;
    m_detailsButton
        = button(tr("Show &Details"), tr("Show details"), QStringLiteral("showDetails"), this);
    connect(m_detailsButton, &QPushButton::clicked, this, &CrashDialog::toggleDetails);
    row->addWidget(m_detailsButton);
    row->addStretch(1);

    QPushButton *close = button(tr("Close"), tr("Close"), QStringLiteral("close"), this);
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    row->addWidget(close);
    // The one next step, where the library still allows it: a program that
    // crashed again soon after it was started anew is not offered another round.
    QPushButton *next = close;
    if (restartCommand(application(m_report))) {
        next = button(tr("&Reopen %1").arg(escapedMnemonic(m_programName)),
                      tr("Reopen %1").arg(m_programName), QStringLiteral("restart"), this);
        connect(next, &QPushButton::clicked, this, &CrashDialog::restartApplication);
        row->addWidget(next);
    }
    next->setDefault(true);
    next->setFocus();
    m_layout->addLayout(row);
}

void CrashDialog::restartApplication()
{
    QProcessEnvironment environment = m_options.restartEnvironment.isEmpty()
        ? environmentBeforeSetUp()
        : m_options.restartEnvironment;
    // What the crashed process told pelcor is not the new instance's, and
    // pelcor's LD_PRELOAD (none) is not the application's.
    std::vector<std::string> pelcorEntries;
    for (const QString &entry : environment.toStringList())
        pelcorEntries.push_back(entry.toLocal8Bit().toStdString());
    QByteArrayList entries;
    for (const std::string &entry : applicationEnvironment(pelcorEntries))
        entries << QByteArray::fromStdString(entry);

    // With the arguments the crashed instance had, from its working directory:
    // the document it showed comes back with it.
    std::optional<RestartCommand> command = restartCommand(application(m_report));
    // A report without the directory: the one the follow-up was started in.
    if (command && command->workingDirectory.isEmpty())
        command->workingDirectory = QFile::encodeName(m_options.restartWorkingDirectory);
    const QString problem = command
        ? startDetached(*command, entries)
        : tr("the program is no longer there");
    if (!problem.isEmpty()) {
        showStatus(tr("%1 could not be started: %2").arg(m_programName, problem));
        return;
    }
    accept();
}

void CrashDialog::reportBug()
{
    if (!QDesktopServices::openUrl(m_bugUrl))
        showStatus(tr("No program could open %1.").arg(m_bugUrl.toDisplayString()));
}

void CrashDialog::copyReport()
{
    QGuiApplication::clipboard()->setText(m_textReport.isEmpty() ? m_details->toPlainText()
                                                                 : m_textReport);
    // Without a clipboard manager the text is gone once this window closes.
    showStatus(tr("The report is on the clipboard. Paste it before you close this window."));
}

void CrashDialog::toggleDetails()
{
    const bool show = m_detailsPart->isHidden();
    m_detailsPart->setVisible(show);
    m_detailsButton->setText(show ? tr("Hide &Details") : tr("Show &Details"));
    m_detailsButton->setAccessibleName(show ? tr("Hide details") : tr("Show details"));
    // Room for the details when they open, and back to the short form after.
    adjustSize();
}

void CrashDialog::openReportFolder()
{
    // Drops the file's name: "/a/b/report.txt" opens "/a/b".
    const QString folder = QFileInfo(m_textPath).absolutePath();
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(folder)))
        showStatus(tr("No program could open %1.").arg(QDir::toNativeSeparators(folder)));
}

void CrashDialog::toggleWhatIsSent()
{
    const bool show = m_whatIsSent->isHidden();
    if (show)
        showWhatIsSent();
    m_whatIsSent->setVisible(show);
    m_whatIsSentButton->setChecked(show);
    m_whatIsSentButton->setText(show ? tr("Hide &What Is Sent") : tr("&What Is Sent"));
    m_whatIsSentButton->setAccessibleName(show ? tr("Hide what is sent") : tr("What is sent"));
    adjustSize();
}

void CrashDialog::toggleExactData()
{
    const bool show = m_exactData->isHidden();
    m_exactData->setVisible(show);
    m_exactDataButton->setChecked(show);
    m_exactDataButton->setText(show ? tr("Hide the &Exact Data") : tr("Show the &Exact Data"));
    m_exactDataButton->setAccessibleName(show ? tr("Hide the exact data")
                                              : tr("Show the exact data"));
    adjustSize();
}

// The report as it is now: the better one once the names have been looked up.
void CrashDialog::showWhatIsSent()
{
    const QByteArray preview = m_options.send.preview();
    m_sentList->setText(shown(bulletList(DialogText::sentItems(m_programName, m_report, preview))));
    m_exactData->setPlainText(shown(DialogText::readableEnvelope(preview)));
}

void CrashDialog::showStatus(const QString &message)
{
    m_status->setText(shown(message));
    m_status->show();
}

bool CrashDialog::event(QEvent *event)
{
    const bool handled = QDialog::event(event);
    if (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Resize)
        fitHeightToText();
    if (event->type() == QEvent::Resize)
        keepOnScreen();
    return handled;
}

// A window grows to the right and down as a part of it opens; moved back, all
// of it stays on its screen where it fits there.
void CrashDialog::keepOnScreen()
{
    const QScreen *screen = this->screen();
    if (!isVisible() || !screen)
        return;
    const QRect available = screen->availableGeometry();
    QRect frame = frameGeometry();
    if (frame.right() > available.right())
        frame.moveRight(available.right());
    if (frame.bottom() > available.bottom())
        frame.moveBottom(available.bottom());
    if (frame.left() < available.left())
        frame.moveLeft(available.left());
    if (frame.top() < available.top())
        frame.moveTop(available.top());
    if (frame.topLeft() != frameGeometry().topLeft())
        move(frame.topLeft());
}

// A window does not follow its layout's height for its width by itself: a
// label that a new line of status or a narrower window wraps to more lines
// would be squeezed into the room it had, and cut.
void CrashDialog::fitHeightToText()
{
    const int needed = m_layout->totalHeightForWidth(width());
    if (needed <= 0)
        return;
    if (minimumHeight() != needed)
        setMinimumHeight(needed);
    if (height() < needed)
        resize(width(), needed);
}

} // namespace Pelcor
