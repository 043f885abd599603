/*
 * Turns a crash report's JSON, and the envelope that would be sent, into words for a person: plain
 * sentences, technical details and a ready-made mail. Missing or wrongly typed fields don't stop
 * it; Qt's JSON accessors give empty defaults, and the code then leaves the part out or uses a
 * fallback. The opening sentence comes from the reason if there is a known one, else from the
 * signal, and both first ask whether another process sent the signal. The details text is built
 * from thread blocks made of frame lines, and it also serves as the mail body when there is no
 * text report. No report data is kept between calls, so they can come in any order.
 */
#include "dialogtext_p.h"

#include "restartfacts.h"
#include "textfilter.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QLocale>
#include <QtCore/QRegularExpression>
#include <QtCore/QStringList>

#include <csignal>

namespace Pelcor {

namespace {

// Mail programs receive the body on their command line; a whole report with
// many threads would be unwieldy there, and the file is on disk anyway.
constexpr int mailBodyLimit = 8000;
// A reason's message is the crashed program's text and can be as long as it
// liked; one line of the details stays readable.
constexpr int reasonTextLimit = 300;

// A missing key, a value that is not a string and an empty string all end in the fallback, because
// toString() gives an empty string for the first two.
QString stringOr(const QJsonValue &value, const QString &fallback = QString())
{
    const QString text = value.toString();
    return text.isEmpty() ? fallback : text;
}

// Gives an empty object when the report has no such section, so callers can look up keys in the
// result without checking it.
QJsonObject application(const QJsonObject &report)
{
    return report.value(QLatin1String("application")).toObject();
}

QString frameLine(int number, const QJsonObject &frame)
{
    // The number goes in first because each arg() fills the lowest marker left; digits cannot
    // bring in a new marker, while report text put in first could.
    QString line = QStringLiteral("#%1  %2").arg(number).arg(
        stringOr(frame.value(QLatin1String("address")), QStringLiteral("?")));
    line += QLatin1String(" in ")
        + stringOr(frame.value(QLatin1String("function")), QStringLiteral("??"));
    const QString file = frame.value(QLatin1String("file")).toString();
    if (!file.isEmpty()) {
        line += QLatin1String(" at ") + file;
        const QJsonValue lineNumber = frame.value(QLatin1String("line"));
        // Without a number in the report there is no ":" part, rather than a misleading ":0".
        if (lineNumber.isDouble())
            line += QLatin1Char(':') + QString::number(lineNumber.toInt());
    }
    if (frame.value(QLatin1String("inlined")).toBool())
        line += QLatin1String(" (inlined)");
    const QString module = frame.value(QLatin1String("module")).toString();
    if (!module.isEmpty()) {
        line += QLatin1String(" [") + module;
        // The offset is shown only inside the module's brackets, so a frame without a module loses
        // it.
        const QString offset = frame.value(QLatin1String("offset")).toString();
        if (!offset.isEmpty())
            line += QLatin1Char('+') + offset;
        line += QLatin1Char(']');
    }
    return line;
}

QString threadBlock(const QJsonObject &thread, bool crashed)
{
    QString heading = DialogText::tr("Thread %1").arg(thread.value(QLatin1String("id")).toInt());
    const QString name = thread.value(QLatin1String("name")).toString();
    if (!name.isEmpty())
        heading += QStringLiteral(" \"%1\"").arg(name);
    if (crashed)
        heading += QLatin1Char(' ') + DialogText::tr("(crashed)");
    QStringList lines{heading + QLatin1Char(':')};
    // Counts the frames shown, not their place in the array: with two handler frames in front, the
    // third frame of the report becomes #0.
    int number = 0;
    for (const QJsonValue &value : thread.value(QLatin1String("frames")).toArray()) {
        const QJsonObject frame = value.toObject();
        if (frame.value(QLatin1String("handler")).toBool())
            continue;
        lines << frameLine(number++, frame);
    }
    // Reached both for a thread without frames and for one whose frames all belong to the handler.
    if (number == 0)
        lines << DialogText::tr("(no frames)");
    return lines.join(QLatin1Char('\n'));
}

// A numeric crashedThread in the report decides alone; the thread's own flag counts only when that
// number is missing, so the two are never mixed.
bool isCrashedThread(const QJsonObject &thread, const QJsonObject &report)
{
    const QJsonValue crashedId = report.value(QLatin1String("crashedThread"));
    if (crashedId.isDouble())
        return thread.value(QLatin1String("id")).toInt() == crashedId.toInt();
    return thread.value(QLatin1String("crashed")).toBool();
}

// Gives, for example, "Signal: SIGSEGV (SEGV_MAPERR) at 0x10". Without a name the number stands
// in, and without either the line says 0.
QString signalLine(const QJsonObject &report)
{
    const QJsonObject signal = report.value(QLatin1String("signal")).toObject();
    QString line
        = DialogText::tr("Signal: %1")
              .arg(stringOr(signal.value(QLatin1String("name")),
                            QString::number(signal.value(QLatin1String("number")).toInt())));
    const QString codeName = signal.value(QLatin1String("codeName")).toString();
    if (!codeName.isEmpty())
        line += QStringLiteral(" (%1)").arg(codeName);
    const QString address = signal.value(QLatin1String("address")).toString();
    if (!address.isEmpty())
        line += QLatin1Char(' ') + DialogText::tr("at %1").arg(address);
    return line;
}

// An empty result means that the report gives no reason; reasonLines() and sentItems() test for
// that.
QJsonObject reason(const QJsonObject &report)
{
    return report.value(QLatin1String("reason")).toObject();
}

// The crashed program's text on one line, filtered and cut to a length that
// the details can show.
QString shownLine(const QByteArray &utf8)
{
    QString text = QString::fromStdString(printableUtf8(utf8.toStdString(), LineBreaks::Replace));
    if (text.size() <= reasonTextLimit)
        return text;
    // The text is longer than the limit here, so index 300 exists and is the first unit dropped.
    // If it is the second half of a surrogate pair, the cut moves to 299 so that no lone half
    // stays behind.
    int cut = reasonTextLimit;
    if (text.at(cut).isLowSurrogate())
        --cut;
    return text.left(cut) + QChar(0x2026);
}

// A byte string of the report: a JSON string, or {"hex": ...} for bytes
// that are not UTF-8.
QString shownBytes(const QJsonValue &value)
{
    // A value that cannot be read as a byte string becomes empty text, and reasonText() then
    // leaves the message out.
    return shownLine(byteStringFromJson(value).value_or(QByteArray()));
}

// "uncaught-exception (std::runtime_error): no such document": the kind first,
// as the text report names it.
QString reasonText(const QJsonObject &reason)
{
    QString text = shownLine(reason.value(QLatin1String("kind")).toString().toUtf8());
    const QString type
        = shownLine(reason.value(QLatin1String("exceptionType")).toString().toUtf8());
    if (!type.isEmpty())
        text += QStringLiteral(" (%1)").arg(type);
    // Each part is formatted by itself and then appended, so a "%1" inside the program's own text
    // is never taken for a marker.
    const QString message = shownBytes(reason.value(QLatin1String("message")));
    if (!message.isEmpty())
        text += QStringLiteral(": %1").arg(message);
    return text;
}

// Gives no line without a reason, else one or two. The second can stand beside a message in the
// first, as they come from different keys.
QStringList reasonLines(const QJsonObject &report)
{
    const QJsonObject why = reason(report);
    if (why.isEmpty())
        return {};
    QStringList lines{DialogText::tr("Reason: %1").arg(reasonText(why))};
    const QJsonValue applicationMessage = why.value(QLatin1String("applicationMessage"));
    // Only an absent or null message is skipped; one that is present but empty still gets its
    // line.
    if (!applicationMessage.isUndefined() && !applicationMessage.isNull())
        lines << DialogText::tr("The program's own last error message: %1")
                     .arg(shownBytes(applicationMessage));
    return lines;
}

} // namespace

QString DialogText::programName(const QJsonObject &report)
{
    // An empty programName counts as missing, so the order is programName, then name, then the
    // general wording.
    const QJsonObject app = application(report);
    return stringOr(app.value(QLatin1String("programName")),
                    stringOr(app.value(QLatin1String("name")), tr("The application")));
}

QString DialogText::headline(const QString &programName, bool again)
{
    return again ? tr("%1 closed unexpectedly again").arg(programName)
                 : tr("%1 closed unexpectedly").arg(programName);
}

namespace {

// A process other than the crashed one sent the signal; raise() and abort()
// are the application's own doing.
bool sentFromOutside(const QJsonObject &report)
{
    const QJsonValue sender
        = report.value(QLatin1String("signal")).toObject().value(QLatin1String("sender"));
    // Without sender data nothing points to another process, so the signal counts as the program's
    // own.
    if (!sender.isObject())
        return false;
    // A sender without a numeric pid counts as outside. Otherwise the pids must be equal: sender
    // 4711 and application 4711 mean the program signalled itself.
    const QJsonValue pid = sender.toObject().value(QLatin1String("pid"));
    return !pid.isDouble()
        || pid.toDouble() != application(report).value(QLatin1String("pid")).toDouble();
}

} // namespace

QString DialogText::signalSentence(const QJsonObject &report)
{
    // This has to come before the signal number: a SIGABRT sent by another process must not be
    // told as the program stopping itself.
    if (sentFromOutside(report))
        return tr("It was ended from outside, by another program or by someone at this "
                  "computer.");
    const int signalNumber
        = report.value(QLatin1String("signal")).toObject().value(QLatin1String("number")).toInt();
    // The number is compared with this system's own signal constants, so the report must come from
    // a system that numbers signals the same way. A missing number is 0 and ends in the default.
    switch (signalNumber) {
    case SIGSEGV:
        return tr("It tried to use memory that it may not use.");
    case SIGBUS:
        return tr("It tried to use memory that is no longer there, for example part of a file "
                  "that has become shorter.");
    case SIGFPE:
        return tr("It tried to do a calculation that cannot be done, such as dividing by zero.");
    case SIGILL:
        return tr("It tried to run an instruction that this computer cannot carry out.");
    case SIGABRT:
        return tr("It found a problem that it could not recover from, and stopped itself.");
    default:
        return tr("It was stopped by an error that it could not recover from.");
    }
}

QString DialogText::reasonSentence(const QJsonObject &report)
{
    // Whatever the program said before, another program ending it is why it
    // is gone.
    if (sentFromOutside(report))
        return QString();
    // Kinds are compared exactly, including case. A new kind needs its own branch here, or the
    // dialog falls back to the sentence for the signal.
    const QString kind = reason(report).value(QLatin1String("kind")).toString();
    if (kind == QLatin1String("assertion"))
        return tr("It stopped itself because one of its own checks failed.");
    if (kind == QLatin1String("heap-corruption"))
        return tr("It found that its memory had been damaged, and stopped itself.");
    if (kind == QLatin1String("stack-smashing"))
        return tr("It found that the memory set aside for its work in progress had been "
                  "overwritten, and stopped itself.");
    if (kind == QLatin1String("buffer-overflow"))
        return tr("It found that it was about to write past the end of a piece of its memory, "
                  "and stopped itself.");
    if (kind == QLatin1String("uncaught-exception"))
        return tr("It ran into an error that it did not handle.");
    if (kind == QLatin1String("qt-fatal"))
        return tr("It reported an error that it could not go on after, and stopped itself.");
    if (kind == QLatin1String("abort-message"))
        return tr("It stopped itself and left a message saying why.");
    if (kind == QLatin1String("application-message"))
        return tr("It had reported an error before it closed.");
    return QString();
}

QString DialogText::explanation(const QJsonObject &report)
{
    // An empty reason sentence covers three cases: no reason, an unknown kind, or an outside
    // sender. In the last one signalSentence() makes the same check again and says so.
    const QString reason = reasonSentence(report);
    return reason.isEmpty() ? signalSentence(report) : reason;
}

// Separate from explanation(), which does not look at this flag, so a caller can show both
// sentences.
QString DialogText::stackOverflowSentence(const QJsonObject &report)
{
    if (!report.value(QLatin1String("signal")).toObject().value(QLatin1String("stackOverflow")).toBool())
        return QString();
    return tr("It ran out of the memory set aside for its work in progress, most likely because "
              "part of it kept calling itself without end.");
}

QString DialogText::emergencySaveSentence(const QString &programName, const QJsonObject &report)
{
    // Any other value, or none, gives no sentence. The wording says "tried" because the function
    // having run does not prove that the work was saved.
    if (application(report).value(QLatin1String("emergencySave")).toString()
        != QLatin1String("ran"))
        return QString();
    return tr("%1 tried to save your unsaved work.").arg(programName);
}

QString DialogText::timeSentence(const QJsonObject &report)
{
    const QDateTime time
        = QDateTime::fromString(report.value(QLatin1String("time")).toString(), Qt::ISODate);
    // A missing or unreadable time drops the whole sentence instead of showing an empty date.
    if (!time.isValid())
        return QString();
    // The time is converted to the reader's time zone first: 10:00 UTC reads as 12:00 where the
    // clock is two hours ahead.
    return tr("This happened on %1.")
        .arg(dialogLocale().toString(time.toLocalTime(), QLocale::LongFormat));
}

QString DialogText::locationSentence(const QString &textPath)
{
    return tr("A report was saved as %1.").arg(QDir::toNativeSeparators(textPath));
}

// Tries the kinds in order: blank gives None, then Mail, then Web, and whatever remains is Text.
// Only the field that belongs to the kind is filled besides text.
BugAddress DialogText::classifyBugAddress(const QString &address)
{
    BugAddress result;
    // Trimming also matters for the pattern below, since its "$" would accept a line break at the
    // very end.
    result.text = address.trimmed();
    if (result.text.isEmpty())
        return result;

    // A conservative mailbox: nothing that could start a query (extra headers,
    // recipients) or a fragment in a mailto: URL.
    static const QRegularExpression mailbox(
        QStringLiteral("^(?:mailto:)?([A-Za-z0-9._+-]+@[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?"
                       "(?:\\.[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?)*)$"),
        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch mail = mailbox.match(result.text);
    if (mail.hasMatch()) {
        result.kind = BugAddressKind::Mail;
        // The captured group leaves out a leading "mailto:", while text keeps it as given.
        result.mailbox = mail.captured(1);
        return result;
    }

    // Strict mode makes a malformed address invalid instead of repairing it. QUrl gives the scheme
    // in lower case, so "HTTPS" matches too; the host test turns away a bare scheme with only a
    // path.
    const QUrl url(result.text, QUrl::StrictMode);
    const QString scheme = url.scheme();
    if (url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
        && !url.host().isEmpty()) {
        result.kind = BugAddressKind::Web;
        result.url = url;
        return result;
    }
    result.kind = BugAddressKind::Text;
    return result;
}

// Expects the bare mailbox from classifyBugAddress(), whose pattern keeps out characters that
// would end the path of the URL.
QUrl DialogText::mailUrl(const QString &mailbox, const QString &programName,
                         const QJsonObject &report, const QString &textReport,
                         const QString &textPath)
{
    const QJsonObject signal = report.value(QLatin1String("signal")).toObject();
    QString subject = headline(programName);
    const QString version = application(report).value(QLatin1String("version")).toString();
    if (!version.isEmpty())
        subject += QLatin1Char(' ') + tr("(version %1)").arg(version);
    const QString signalName = signal.value(QLatin1String("name")).toString();
    if (!signalName.isEmpty())
        subject += QLatin1String(": ") + signalName;

    QString body = textReport.isEmpty() ? details(report) : textReport;
    if (body.size() > mailBodyLimit) {
        // Searches backwards from the limit so that the body ends with a whole line: with the last
        // break at 7950, 7950 units stay. Without a break, or with one only at the very start, the
        // text is cut at 8000. The limit counts neither the notice added next nor the growth from
        // percent-encoding.
        const int cut = body.lastIndexOf(QLatin1Char('\n'), mailBodyLimit);
        body.truncate(cut > 0 ? cut : mailBodyLimit);
        body += QLatin1Char('\n')
            + tr("[The report goes on; all of it is in %1]")
                  .arg(QDir::toNativeSeparators(textPath));
    }
    // RFC 6068: line breaks in a mailto: body are CRLF.
    body.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    // Works only because existing CRLF pairs were reduced to LF just before; otherwise they would
    // come out as CR CR LF.
    body.replace(QLatin1Char('\n'), QLatin1String("\r\n"));

    QUrl url;
    url.setScheme(QStringLiteral("mailto"));
    url.setPath(mailbox);
    // Both values are encoded before they are joined, so an "&", "=" or "#" in the report cannot
    // start another mail field or end the query. Strict mode takes the string as already encoded.
    url.setQuery(QLatin1String("subject=") + QString::fromLatin1(QUrl::toPercentEncoding(subject))
                     + QLatin1String("&body=") + QString::fromLatin1(QUrl::toPercentEncoding(body)),
                 QUrl::StrictMode);
    return url;
}

namespace {

// The JSON objects among the envelope's lines.
QList<QJsonObject> envelopeItems(const QByteArray &preview)
{
    QList<QJsonObject> items;
    for (const QByteArray &line : preview.split('\n')) {
        const QJsonDocument document = QJsonDocument::fromJson(line);
        // Blank lines and lines that are not JSON give a null document and are skipped here too.
        if (document.isObject())
            items << document.object();
    }
    return items;
}

bool sendsMessages(const QJsonObject &report, const QByteArray &preview)
{
    for (const QJsonObject &item : envelopeItems(preview)) {
        // The first item with threads or an exception is taken as the event, and its answer is
        // final: without breadcrumbs it is false even if the report holds messages. The report is
        // asked only when no such item is found.
        if (item.contains(QLatin1String("threads")) || item.contains(QLatin1String("exception")))
            return item.contains(QLatin1String("breadcrumbs"));
    }
    return !report.value(QLatin1String("messages")).toArray().isEmpty();
}

} // namespace

QString DialogText::sentIntroduction(const QString &programName)
{
    return tr("If you send the report, %1's makers receive:").arg(programName);
}

// The list must match what is really sent. The fixed entries are listed whatever the report holds;
// only the reason and the last messages depend on the data.
QStringList DialogText::sentItems(const QString &programName, const QJsonObject &report,
                                  const QByteArray &preview)
{
    QStringList items{
        tr("The name and version of %1").arg(programName),
        tr("The system: the versions of Linux, its distribution and Qt, and the kind of "
           "processor"),
        tr("When it closed, and the error that closed it"),
    };
    if (!reason(report).isEmpty())
        items
            << tr("What %1 said about the error, such as its last error message").arg(programName);
    items << tr("The backtraces of its threads: the functions each one was in, and where the "
                "program's files and libraries are installed");
    if (sendsMessages(report, preview))
        items << tr("The last messages %1 wrote before it closed").arg(programName);
    return items;
}

// Fixed wording that checks nothing, so it must be compared again whenever the contents of the
// envelope change.
QString DialogText::notSentSentence(const QString &programName)
{
    return tr("Never sent: the contents of your files, the command line %1 was started with, "
              "or its environment.")
        .arg(programName);
}

QString DialogText::readableEnvelope(const QByteArray &preview)
{
    QStringList lines;
    for (const QByteArray &line : preview.split('\n')) {
        const QJsonDocument document = QJsonDocument::fromJson(line);
        // Null means that the line did not parse, and it is then shown unchanged. Trimming removes
        // the line break that toJson() adds, which would leave a gap after each item.
        lines << (document.isNull()
                      ? QString::fromUtf8(line)
                      : QString::fromUtf8(document.toJson(QJsonDocument::Indented)).trimmed());
    }
    // Drops the empty entries that split() makes from line breaks at the end; blank lines in the
    // middle stay.
    while (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines.join(QLatin1Char('\n'));
}

// Blocks are separated by blank lines: first a header with the signal, reason and gaps in the
// report, then one block for each thread.
QString DialogText::details(const QJsonObject &report)
{
    QStringList blocks;
    QStringList header{signalLine(report)};
    header << reasonLines(report);
    const QJsonArray incomplete = report.value(QLatin1String("incomplete")).toArray();
    if (!incomplete.isEmpty()) {
        QStringList reasons;
        for (const QJsonValue &reason : incomplete)
            reasons << reason.toString();
        header << DialogText::tr("Incomplete: %1").arg(reasons.join(QLatin1String("; ")));
    }
    blocks << header.join(QLatin1Char('\n'));

    // Two lists move the crashed thread to the front and keep the report's order otherwise:
    // threads 1, 2, 3 with 2 crashed come out as 2, 1, 3.
    QStringList crashed, others;
    for (const QJsonValue &value : report.value(QLatin1String("threads")).toArray()) {
        const QJsonObject thread = value.toObject();
        const bool isCrashed = isCrashedThread(thread, report);
        (isCrashed ? crashed : others) << threadBlock(thread, isCrashed);
    }
    // An empty list adds no block, so a report without threads gives the header alone.
    blocks << crashed << others;
    return blocks.join(QLatin1String("\n\n"));
}

} // namespace Pelcor
