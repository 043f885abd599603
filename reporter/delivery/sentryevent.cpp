#include "sentryevent.h"

#include "deliveryconfig.h"
#include "textfilter.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>

#include <algorithm>
#include <cctype>
#include <vector>

namespace Pelcor {

namespace {

// Copies key from the report into the event under eventKey when the report
// knows it (the report marks unknown values as null).
void copyIfKnown(QJsonObject &to, const char *eventKey, const QJsonObject &from, const char *key)
{
    const QJsonValue value = from.value(QLatin1String(key));
    if (!value.isNull() && !value.isUndefined())
        to.insert(QLatin1String(eventKey), value);
}

QString stringOrEmpty(const QJsonObject &object, const char *key)
{
    return object.value(QLatin1String(key)).toString();
}

// The report keeps the crashed program's text as it was: a JSON string, or
// {"hex": ...} where the bytes are not UTF-8. Either way it is the program's
// and goes through the filter before a server shows it to anyone.
QString shownBytes(const QJsonValue &byteString, LineBreaks lineBreaks = LineBreaks::Replace)
{
    const QByteArray bytes = byteString.isString()
        ? byteString.toString().toUtf8()
        : QByteArray::fromHex(
            byteString.toObject().value(QLatin1String("hex")).toString().toLatin1());
    return QString::fromStdString(printableUtf8(bytes.toStdString(), lineBreaks));
}

QString shownString(const QJsonObject &object, const char *key)
{
    return QString::fromStdString(printableUtf8(stringOrEmpty(object, key).toUtf8().toStdString()));
}

// Sentry rejects a release with a newline, a tab or a slash, or longer than 200.
QString releaseName(const QString &name, const QString &version)
{
    QString release = name + QLatin1Char('@') + version;
    for (QChar &c : release) {
        if (c == QLatin1Char('\n') || c == QLatin1Char('\t') || c == QLatin1Char('/')
            || c == QLatin1Char('\\'))
            c = QLatin1Char('-');
    }
    return release.left(200);
}

QString plainSignalName(const QString &name)
{
    static const QHash<QString, QString> names{
        {QStringLiteral("SIGSEGV"), QStringLiteral("Segmentation fault")},
        {QStringLiteral("SIGBUS"), QStringLiteral("Bus error")},
        {QStringLiteral("SIGFPE"), QStringLiteral("Floating-point exception")},
        {QStringLiteral("SIGILL"), QStringLiteral("Illegal instruction")},
        {QStringLiteral("SIGABRT"), QStringLiteral("Aborted")},
    };
    return names.value(name, QStringLiteral("Fatal signal ") + name);
}

// "Segmentation fault: SIGSEGV at 0x0 (SEGV_MAPERR)." with the reporter's own
// description, or what the signal's fields say when it has none.
QString exceptionSentence(const QJsonObject &signal)
{
    QString sentence = plainSignalName(stringOrEmpty(signal, "name"));
    const QString description = stringOrEmpty(signal, "description");
    if (!description.isEmpty()) {
        sentence += QStringLiteral(": ") + description;
    } else {
        const QString address = stringOrEmpty(signal, "address");
        if (!address.isEmpty())
            sentence += QStringLiteral(" at address ") + address;
        const QString codeName = stringOrEmpty(signal, "codeName");
        if (!codeName.isEmpty())
            sentence += QStringLiteral(" (") + codeName + QLatin1Char(')');
    }
    return sentence.endsWith(QLatin1Char('.')) ? sentence : sentence + QLatin1Char('.');
}

QJsonObject mechanism(const QJsonObject &signal, bool synthetic)
{
    QJsonObject meta;
    copyIfKnown(meta, "number", signal, "number");
    copyIfKnown(meta, "code", signal, "code");
    copyIfKnown(meta, "name", signal, "name");
    copyIfKnown(meta, "code_name", signal, "codeName");
    QJsonObject mechanism{{QStringLiteral("type"), QStringLiteral("signalhandler")},
                          {QStringLiteral("handled"), false},
                          {QStringLiteral("meta"), QJsonObject{{QStringLiteral("signal"), meta}}}};
    if (synthetic)
        mechanism.insert(QStringLiteral("synthetic"), true);
    return mechanism;
}

using ImageAddresses = QHash<QString, QString>; // module path -> start address

ImageAddresses imageAddresses(const QJsonArray &modules)
{
    ImageAddresses addresses;
    for (const QJsonValue &module : modules) {
        const QJsonObject object = module.toObject();
        addresses.insert(stringOrEmpty(object, "path"), stringOrEmpty(object, "start"));
    }
    return addresses;
}

// The application's own code: its executable, what lies in or below the
// executable's directory and, for an executable installed as <prefix>/bin/...,
// what lies in <prefix>/lib/ or <prefix>/lib64/; never Qt's libraries bundled
// there. The system's prefixes are everyone's: their lib/ is not the
// application's.
class InApp
{
public:
    explicit InApp(const QJsonObject &application)
        : m_executable(stringOrEmpty(application, "executable"))
    {
        const int slash = m_executable.lastIndexOf(QLatin1Char('/'));
        if (slash <= 0)
            return;
        const QString directory = m_executable.left(slash + 1);
        m_directories.append(directory);
        if (!directory.endsWith(QLatin1String("/bin/")))
            return;
        const QString prefix = directory.chopped(int(qstrlen("/bin/")));
        if (isSystemPrefix(prefix))
            return;
        m_directories.append(prefix + QStringLiteral("/lib/"));
        m_directories.append(prefix + QStringLiteral("/lib64/"));
    }

    bool contains(const QString &module) const
    {
        if (module.isEmpty() || m_executable.isEmpty())
            return false;
        if (module == m_executable)
            return true;
        const bool inAppDirectory = std::any_of(
            m_directories.begin(), m_directories.end(),
            [&module](const QString &directory) { return module.startsWith(directory); });
        return inAppDirectory
            && !module.section(QLatin1Char('/'), -1).startsWith(QLatin1String("libQt"));
    }

private:
    static bool isSystemPrefix(const QString &prefix)
    {
        return prefix.isEmpty() || prefix == QLatin1String("/usr")
            || prefix == QLatin1String("/usr/local");
    }

    QString m_executable;
    QStringList m_directories; // each with its final slash
};

// The report names a frame's source by its full path; Sentry shows filename
// and keeps the full one in abs_path. The base name stays the same across
// build machines and checkouts, as Sentry wants of a filename.
void insertSource(QJsonObject &frame, const QJsonObject &reportFrame)
{
    const QJsonValue file = reportFrame.value(QLatin1String("file"));
    if (!file.isString())
        return;
    frame.insert(QStringLiteral("abs_path"), file);
    frame.insert(QStringLiteral("filename"), file.toString().section(QLatin1Char('/'), -1));
    copyIfKnown(frame, "lineno", reportFrame, "line");
}

// real is the frame the stack walk found at an address, innermost the deepest
// level the compiler inlined there (real itself where nothing was inlined): the
// code that ran at the address names the frame for a server without the
// debug file; one that has it expands the address into every level itself.
QJsonObject frame(const QJsonObject &real, const QJsonObject &innermost,
                  const ImageAddresses &images, const InApp &inApp)
{
    QJsonObject frame;
    copyIfKnown(frame, "instruction_addr", real, "address");
    copyIfKnown(frame, "function", innermost, "function");
    copyIfKnown(frame, "package", real, "module");
    insertSource(frame, innermost);
    const QString module = stringOrEmpty(real, "module");
    const QString image = images.value(module);
    if (!image.isEmpty())
        frame.insert(QStringLiteral("image_addr"), image);
    frame.insert(QStringLiteral("in_app"), inApp.contains(module));
    return frame;
}

// The report lists frames innermost first, each inlined level as a frame of its
// own before the real frame at the same address; Sentry wants one frame per
// address. The handler's own frames are the crash machinery, not the
// application's fault.
std::vector<QJsonObject> framesNewestFirst(const QJsonArray &reportFrames,
                                           const ImageAddresses &images, const InApp &inApp)
{
    std::vector<QJsonObject> frames;
    QJsonObject innermostInlined;
    const auto flushInlined = [&] {
        if (!innermostInlined.isEmpty())
            frames.push_back(frame(innermostInlined, innermostInlined, images, inApp));
        innermostInlined = QJsonObject();
    };
    for (const QJsonValue &value : reportFrames) {
        const QJsonObject reportFrame = value.toObject();
        if (reportFrame.value(QLatin1String("handler")).toBool())
            continue;
        // Levels at another address than the one they were inlined into
        // belong to no real frame here: they stay frames of their own.
        if (reportFrame.value(QLatin1String("address"))
            != innermostInlined.value(QLatin1String("address")))
            flushInlined();
        if (reportFrame.value(QLatin1String("inlined")).toBool()) {
            if (innermostInlined.isEmpty())
                innermostInlined = reportFrame;
            continue;
        }
        frames.push_back(frame(reportFrame,
                               innermostInlined.isEmpty() ? reportFrame : innermostInlined, images,
                               inApp));
        innermostInlined = QJsonObject();
    }
    flushInlined();
    return frames;
}

// Sentry's server keeps the newest 200 and the oldest 50 frames of a longer
// stack. Cut the same way here, so that the frames it shows are the ones it
// would have kept, whatever else shortens a large event on the way.
constexpr std::size_t keptNewestFrames = 200;
constexpr std::size_t keptOldestFrames = 50;

QJsonObject stacktrace(const QJsonArray &reportFrames, const ImageAddresses &images,
                       const InApp &inApp)
{
    const std::vector<QJsonObject> newestFirst = framesNewestFirst(reportFrames, images, inApp);
    const std::size_t count = newestFirst.size();
    const bool trimmed = count > keptNewestFrames + keptOldestFrames;
    QJsonArray frames;
    for (std::size_t i = count; i-- > 0;) {
        if (!trimmed || i < keptNewestFrames || i >= count - keptOldestFrames)
            frames.append(newestFirst[i]);
    }
    return QJsonObject{{QStringLiteral("frames"), frames}};
}

QJsonObject debugImage(const QJsonObject &module, const QString &arch)
{
    const QString buildId = stringOrEmpty(module, "buildId");
    const QString start = stringOrEmpty(module, "start");
    const QString end = stringOrEmpty(module, "end");
    bool startOk = false, endOk = false;
    const qulonglong startValue = start.toULongLong(&startOk, 16);
    const qulonglong endValue = end.toULongLong(&endOk, 16);
    QJsonObject image{{QStringLiteral("type"), QStringLiteral("elf")},
                      {QStringLiteral("code_id"), buildId.toLower()},
                      {QStringLiteral("code_file"), stringOrEmpty(module, "path")},
                      {QStringLiteral("debug_id"), debugIdFromBuildId(buildId)},
                      {QStringLiteral("image_addr"), start}};
    if (startOk && endOk && endValue > startValue)
        image.insert(QStringLiteral("image_size"), double(endValue - startValue));
    if (!arch.isEmpty())
        image.insert(QStringLiteral("arch"), arch);
    return image;
}

QJsonArray debugImages(const QJsonArray &modules, const QString &arch)
{
    QJsonArray images;
    for (const QJsonValue &module : modules) {
        const QJsonObject object = module.toObject();
        // Without a build-id the server could not match an uploaded debug file.
        if (!debugIdFromBuildId(stringOrEmpty(object, "buildId")).isEmpty())
            images.append(debugImage(object, arch));
    }
    return images;
}

void insertIfNotEmpty(QJsonObject &to, const char *key, const QString &value)
{
    if (!value.isEmpty())
        to.insert(QLatin1String(key), value);
}

// Sentry reads the operating system of a native event as name "Linux" with the
// kernel's release as its version; the distribution goes beside it. The
// report keeps only the distribution's pretty name: its identifiers come from
// this machine's os-release, and only while that still describes the system
// the report names (not after an upgrade, not for a report brought from
// elsewhere).
QJsonObject osContext(const QJsonObject &system, const OsRelease &thisMachine)
{
    QJsonObject os{{QStringLiteral("name"), QStringLiteral("Linux")}};
    insertIfNotEmpty(os, "version", shownString(system, "kernel"));
    const QString prettyName = shownString(system, "os");
    if (!prettyName.isEmpty() && prettyName == thisMachine.prettyName) {
        insertIfNotEmpty(os, "distribution_name", thisMachine.id);
        insertIfNotEmpty(os, "distribution_version", thisMachine.versionId);
    }
    insertIfNotEmpty(os, "distribution_pretty_name", prettyName);
    return os;
}

QJsonObject contexts(const QJsonObject &application, const QJsonObject &system,
                     const OsRelease &thisMachine)
{
    const QJsonObject os = osContext(system, thisMachine);
    QJsonObject app;
    const QJsonValue programName = application.value(QLatin1String("programName"));
    app.insert(QStringLiteral("app_name"),
               programName.isString() ? programName : application.value(QLatin1String("name")));
    copyIfKnown(app, "app_version", application, "version");
    QJsonObject contexts{{QStringLiteral("os"), os}, {QStringLiteral("app"), app}};
    QJsonObject device;
    copyIfKnown(device, "arch", system, "arch");
    if (!device.isEmpty())
        contexts.insert(QStringLiteral("device"), device);
    QJsonObject runtime;
    copyIfKnown(runtime, "version", system, "qt");
    if (!runtime.isEmpty()) {
        runtime.insert(QStringLiteral("name"), QStringLiteral("Qt"));
        contexts.insert(QStringLiteral("runtime"), runtime);
    }
    return contexts;
}

QJsonObject sdk()
{
    const QList<QByteArray> parts = sentryClientName().split('/');
    return QJsonObject{{QStringLiteral("name"), QString::fromLatin1(parts.value(0))},
                       {QStringLiteral("version"), QString::fromLatin1(parts.value(1))}};
}

// A report holds every thread, up to ten thousand; an event that large is
// refused by servers and read by nobody. The crashed thread always goes.
constexpr int maxEventThreads = 100;

struct Threads
{
    QJsonArray values;
    QJsonObject crashedStacktrace;
    QJsonValue crashedId = QJsonValue::Undefined;
    int leftOut = 0; // threads of the report beyond maxEventThreads
};

// The crashed thread's stack goes once, into the exception; its thread entry
// points there through the exception's thread_id, as Sentry's protocol has it.
Threads threads(const QJsonObject &report, const ImageAddresses &images, const InApp &inApp)
{
    Threads result;
    const QJsonValue crashedThread = report.value(QLatin1String("crashedThread"));
    for (const QJsonValue &value : report.value(QLatin1String("threads")).toArray()) {
        const QJsonObject thread = value.toObject();
        const QJsonValue id = thread.value(QLatin1String("id"));
        const bool crashed = crashedThread.isDouble()
            ? id.toDouble() == crashedThread.toDouble()
            : thread.value(QLatin1String("crashed")).toBool();
        const int room = maxEventThreads - (result.crashedId.isUndefined() ? 1 : 0);
        const bool roomLeft = result.values.size() < room;
        if (!crashed && !roomLeft) {
            ++result.leftOut;
            continue;
        }
        const QJsonObject trace
            = stacktrace(thread.value(QLatin1String("frames")).toArray(), images, inApp);
        QJsonObject out{{QStringLiteral("id"), id},
                        {QStringLiteral("crashed"), crashed},
                        {QStringLiteral("current"), crashed}};
        copyIfKnown(out, "name", thread, "name");
        if (crashed && result.crashedId.isUndefined()) {
            result.crashedStacktrace = trace;
            result.crashedId = id;
        } else {
            out.insert(QStringLiteral("stacktrace"), trace);
        }
        result.values.append(out);
    }
    return result;
}

// What the program said of its end names the crash better than the signal
// does: the failed check, the damaged heap, the exception's what(). Empty
// where the reason holds no words.
QString reasonValue(const QJsonObject &reason)
{
    const QString message = shownBytes(reason.value(QLatin1String("message")));
    if (!message.isEmpty())
        return message;
    return shownString(reason, "exceptionType");
}

// Sentry titles an issue "type: value". Where the reason says it, the type and
// value are the program's own words and stay the title; a plain signal is the
// same few words for every crash, so the mechanism is synthetic and Sentry
// titles and groups the issue by the top in-app function instead.
QJsonObject exception(const QJsonObject &signal, const QJsonObject &reason, const Threads &threads)
{
    const QString exceptionType = shownString(reason, "exceptionType");
    const QString value = reasonValue(reason);
    const bool plainSignal = value.isEmpty();
    QJsonObject exception{
        {QStringLiteral("type"),
         exceptionType.isEmpty() ? signal.value(QLatin1String("name")) : QJsonValue(exceptionType)},
        {QStringLiteral("value"), plainSignal ? exceptionSentence(signal) : value},
        {QStringLiteral("mechanism"), mechanism(signal, plainSignal)}};
    if (!threads.crashedId.isUndefined()) {
        exception.insert(QStringLiteral("thread_id"), threads.crashedId);
        exception.insert(QStringLiteral("stacktrace"), threads.crashedStacktrace);
    }
    return exception;
}

QString breadcrumbLevel(const QString &messageType)
{
    static const QHash<QString, QString> levels{
        {QStringLiteral("debug"), QStringLiteral("debug")},
        {QStringLiteral("info"), QStringLiteral("info")},
        {QStringLiteral("warning"), QStringLiteral("warning")},
        {QStringLiteral("critical"), QStringLiteral("error")},
        {QStringLiteral("fatal"), QStringLiteral("fatal")},
    };
    return levels.value(messageType);
}

// Only a time that reads as one goes to the server, in the form Sentry's
// own SDKs send.
QJsonValue breadcrumbTimestamp(const QJsonValue &time)
{
    const QDateTime parsed = QDateTime::fromString(time.toString(), Qt::ISODateWithMs);
    if (!parsed.isValid())
        return QJsonValue::Undefined;
    return parsed.toUTC().toString(Qt::ISODateWithMs);
}

QJsonObject breadcrumb(const QJsonObject &message)
{
    QJsonObject crumb{{QStringLiteral("type"), QStringLiteral("default")},
                      {QStringLiteral("message"),
                       shownBytes(message.value(QLatin1String("message")), LineBreaks::Keep)}};
    const QJsonValue timestamp = breadcrumbTimestamp(message.value(QLatin1String("time")));
    if (!timestamp.isUndefined())
        crumb.insert(QStringLiteral("timestamp"), timestamp);
    const QString category = shownString(message, "category");
    if (!category.isEmpty())
        crumb.insert(QStringLiteral("category"), category);
    const QString level = breadcrumbLevel(stringOrEmpty(message, "type"));
    if (!level.isEmpty())
        crumb.insert(QStringLiteral("level"), level);
    return crumb;
}

// The report lists the messages oldest first, as Sentry wants its breadcrumbs.
QJsonArray breadcrumbs(const QJsonArray &messages)
{
    QJsonArray crumbs;
    for (const QJsonValue &message : messages)
        crumbs.append(breadcrumb(message.toObject()));
    return crumbs;
}

QJsonObject extra(const QJsonObject &report, const QJsonObject &reason, const Threads &threads)
{
    QJsonObject extra;
    if (threads.leftOut > 0)
        extra.insert(QStringLiteral("threads_left_out"), threads.leftOut);
    const QJsonArray incomplete = report.value(QLatin1String("incomplete")).toArray();
    if (!incomplete.isEmpty())
        extra.insert(QStringLiteral("incomplete"), incomplete);
    const QJsonValue applicationMessage = reason.value(QLatin1String("applicationMessage"));
    if (!applicationMessage.isUndefined() && !applicationMessage.isNull())
        extra.insert(QStringLiteral("application_message"),
                     shownBytes(applicationMessage, LineBreaks::Keep));
    return extra;
}

// os-release's files are a few hundred bytes; anything longer is not one.
constexpr qint64 maxOsReleaseBytes = 64 * 1024;
constexpr int maxOsReleaseValueLength = 256;

// A value as os-release(5) writes it: bare, or in double or single quotes,
// with backslash escapes for the shell's special characters.
QString osReleaseValue(const QByteArray &written)
{
    QByteArray value;
    char quote = 0;
    int i = 0;
    if (written.startsWith('"') || written.startsWith('\'')) {
        quote = written.at(0);
        i = 1;
    }
    for (; i < written.size(); ++i) {
        const char c = written.at(i);
        if (c == quote)
            break;
        if (c == '\\' && quote != '\'' && i + 1 < written.size())
            value.append(written.at(++i));
        else
            value.append(c);
    }
    return QString::fromStdString(printableUtf8(value.toStdString())).left(maxOsReleaseValueLength);
}

} // namespace

QByteArray sentryClientName()
{
    return QByteArrayLiteral("ostrel.pelcor/" PELCOR_DELIVERY_VERSION);
}

QString eventIdForReport(const QJsonObject &report)
{
    const QByteArray digest = QCryptographicHash::hash(
        QJsonDocument(report).toJson(QJsonDocument::Compact), QCryptographicHash::Sha256);
    return QString::fromLatin1(digest.left(16).toHex());
}

QString debugIdFromBuildId(const QString &buildIdHex)
{
    const QByteArray hex = buildIdHex.toLatin1();
    const auto isHexDigit = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); };
    if (hex.isEmpty() || hex.size() % 2 != 0 || !std::all_of(hex.begin(), hex.end(), isHexDigit))
        return QString();
    QByteArray bytes = QByteArray::fromHex(hex).left(16);
    bytes.append(16 - bytes.size(), '\0');
    std::reverse(bytes.begin(), bytes.begin() + 4);
    std::reverse(bytes.begin() + 4, bytes.begin() + 6);
    std::reverse(bytes.begin() + 6, bytes.begin() + 8);
    const QString h = QString::fromLatin1(bytes.toHex());
    return h.mid(0, 8) + QLatin1Char('-') + h.mid(8, 4) + QLatin1Char('-') + h.mid(12, 4)
        + QLatin1Char('-') + h.mid(16, 4) + QLatin1Char('-') + h.mid(20, 12);
}

OsRelease parseOsRelease(const QByteArray &content)
{
    OsRelease release;
    for (const QByteArray &line : content.split('\n')) {
        const QByteArray trimmed = line.trimmed();
        const int equals = trimmed.indexOf('=');
        if (trimmed.startsWith('#') || equals <= 0)
            continue;
        const QByteArray key = trimmed.left(equals);
        QString *field = key == "ID" ? &release.id
            : key == "VERSION_ID"    ? &release.versionId
            : key == "PRETTY_NAME"   ? &release.prettyName
                                     : nullptr;
        if (field)
            *field = osReleaseValue(trimmed.mid(equals + 1));
    }
    return release;
}

OsRelease readOsRelease()
{
    for (const char *path : {"/etc/os-release", "/usr/lib/os-release"}) {
        const QString name = QString::fromLatin1(path);
        // A FIFO there would hold the sending up for ever.
        if (!QFileInfo(name).isFile())
            continue;
        QFile file(name);
        if (file.open(QIODevice::ReadOnly))
            return parseOsRelease(file.read(maxOsReleaseBytes));
    }
    return OsRelease();
}

QJsonObject buildEvent(const QJsonObject &report, const DeliveryConfig &config,
                       const OsRelease &thisMachine)
{
    const QJsonObject application = report.value(QLatin1String("application")).toObject();
    const QJsonObject signal = report.value(QLatin1String("signal")).toObject();
    const QJsonObject system = report.value(QLatin1String("system")).toObject();
    const QJsonObject reason = report.value(QLatin1String("reason")).toObject();
    const QJsonArray modules = report.value(QLatin1String("modules")).toArray();
    const Threads allThreads = threads(report, imageAddresses(modules), InApp(application));

    QJsonObject event{
        {QStringLiteral("event_id"), eventIdForReport(report)},
        {QStringLiteral("platform"), QStringLiteral("native")},
        {QStringLiteral("level"), QStringLiteral("fatal")},
        {QStringLiteral("sdk"), sdk()},
        {QStringLiteral("exception"),
         QJsonObject{
             {QStringLiteral("values"), QJsonArray{exception(signal, reason, allThreads)}}}},
        {QStringLiteral("threads"), QJsonObject{{QStringLiteral("values"), allThreads.values}}},
        {QStringLiteral("contexts"), contexts(application, system, thisMachine)},
    };
    copyIfKnown(event, "timestamp", report, "time");
    const QString version = stringOrEmpty(application, "version");
    if (!version.isEmpty())
        event.insert(QStringLiteral("release"),
                     releaseName(stringOrEmpty(application, "name"), version));
    if (!config.environment.isEmpty())
        event.insert(QStringLiteral("environment"), config.environment);
    const QJsonArray images = debugImages(modules, stringOrEmpty(system, "arch"));
    if (!images.isEmpty())
        event.insert(QStringLiteral("debug_meta"), QJsonObject{{QStringLiteral("images"), images}});
    const QJsonObject extras = extra(report, reason, allThreads);
    if (!extras.isEmpty())
        event.insert(QStringLiteral("extra"), extras);
    const QJsonArray crumbs = config.sendMessages
        ? breadcrumbs(report.value(QLatin1String("messages")).toArray())
        : QJsonArray();
    if (!crumbs.isEmpty())
        event.insert(QStringLiteral("breadcrumbs"),
                     QJsonObject{{QStringLiteral("values"), crumbs}});
    return event;
}

QByteArray buildEnvelope(const QJsonObject &report, const DeliveryConfig &config,
                         const QDateTime &sentAt)
{
    return buildEnvelope(report, config, sentAt, readOsRelease());
}

QByteArray buildEnvelope(const QJsonObject &report, const DeliveryConfig &config,
                         const QDateTime &sentAt, const OsRelease &thisMachine)
{
    const QJsonObject event = buildEvent(report, config, thisMachine);
    const QByteArray payload = QJsonDocument(event).toJson(QJsonDocument::Compact);
    const QJsonObject header{
        {QStringLiteral("event_id"), event.value(QLatin1String("event_id"))},
        {QStringLiteral("sent_at"), sentAt.toUTC().toString(Qt::ISODateWithMs)},
        {QStringLiteral("sdk"), sdk()}};
    const QJsonObject itemHeader{
        {QStringLiteral("type"), QStringLiteral("event")},
        {QStringLiteral("content_type"), QStringLiteral("application/json")},
        {QStringLiteral("length"), payload.size()}};
    return QJsonDocument(header).toJson(QJsonDocument::Compact) + '\n'
        + QJsonDocument(itemHeader).toJson(QJsonDocument::Compact) + '\n' + payload + '\n';
}

} // namespace Pelcor
