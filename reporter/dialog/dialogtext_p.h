// What the crash dialog says, as pure functions of the report, so that the words
// can be checked without a window.
#ifndef PELCOR_DIALOGTEXT_P_H
#define PELCOR_DIALOGTEXT_P_H

#include <QtCore/QCoreApplication>
#include <QtCore/QJsonObject>
#include <QtCore/QLocale>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QUrl>

namespace Pelcor {

enum class BugAddressKind { None, Web, Mail, Text };

struct BugAddress
{
    BugAddressKind kind = BugAddressKind::None;
    QString text; // as given, trimmed
    QString mailbox; // for Mail: the bare address
    QUrl url; // for Web
};

// The locale dates are written in: the language of the dialog's texts (the
// installed translation's, else English), in the person's own locale where
// that speaks it, so that de_AT stays Austrian. See installDialogTranslation().
QLocale dialogLocale();

class DialogText
{
    Q_DECLARE_TR_FUNCTIONS(Pelcor::CrashDialog)

public:
    // --programname, else --appname.
    static QString programName(const QJsonObject &report);
    // again: the program was itself started by a restart after a crash.
    static QString headline(const QString &programName, bool again = false);
    // One plain sentence for the signal, free of technical terms: what the
    // fault was, or that something outside ended the application.
    static QString signalSentence(const QJsonObject &report);
    // One plain sentence for why the program ended where the report knows it
    // (a failed check, damaged memory, an error it did not handle, ...);
    // empty where it does not, or where another program ended it.
    static QString reasonSentence(const QJsonObject &report);
    // The sentence the dialog opens with: the reason's, else the signal's.
    static QString explanation(const QJsonObject &report);
    // For a stack overflow, what it means; empty otherwise.
    static QString stackOverflowSentence(const QJsonObject &report);
    // What was done for the person: where the application's emergency save
    // function ran to its end, that it tried to save their work; else empty.
    static QString emergencySaveSentence(const QString &programName, const QJsonObject &report);
    static QString timeSentence(const QJsonObject &report);
    static QString locationSentence(const QString &textPath);

    // Only a well-formed http(s) URL or e-mail address is ever opened; anything
    // else is shown as text, so the application's about data cannot make the
    // dialog open a file, a program or a mail with extra recipients.
    static BugAddress classifyBugAddress(const QString &address);
    static QUrl mailUrl(const QString &mailbox, const QString &programName,
                        const QJsonObject &report, const QString &textReport,
                        const QString &textPath);

    // What the makers receive when the person sends the report, in plain words,
    // from the event itself (preview: the envelope's bytes): the last messages
    // only where the event carries them (or, where it cannot be read, where the
    // report has some). notSentSentence() says what never goes.
    static QString sentIntroduction(const QString &programName);
    static QStringList sentItems(const QString &programName, const QJsonObject &report,
                                 const QByteArray &preview);
    static QString notSentSentence(const QString &programName);
    // The envelope for reading: each line that is JSON indented, the others as
    // they are.
    static QString readableEnvelope(const QByteArray &preview);

    // The crashed thread's backtrace first, then the other threads; the crash
    // handler's own frames are left out.
    static QString details(const QJsonObject &report);
};

} // namespace Pelcor

#endif
