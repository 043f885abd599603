/*
 * Renders a Report in three shapes: a JSON object, a full text report, and short "pelcor: " lines
 * that give the crashed thread and the gaps. Small helpers turn one part of the model each into
 * JSON or into a line, and toJson, toText and the summaries put them together. The text forms
 * share threadHeading and writeFrames, so a frame has the same number in the report and in a
 * summary. The report is only read, and the one thing kept between calls is the set of constant
 * patterns in incompleteKind.
 */
#include "render.h"

#include "reason.h"
#include "restartfacts.h"
#include "textfilter.h"

#include <QtCore/QHash>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonValue>
#include <QtCore/QRegularExpression>
#include <QtCore/QTextStream>
#include <QtCore/QVector>

namespace Pelcor {

namespace {

// Standard error gets one short line per kind of gap; the report keeps every
// detail. A kind is the reason without the thread it concerns, the file it
// names or its numbers, and without the why after a colon, so that 500 threads
// whose walk stopped make one line, not 500.
constexpr int maxIncompleteKinds = 8;
constexpr int maxIncompleteLineLength = 160;

// Builds the key that writeIncompleteLines groups by. For example "thread 71: cannot read
// /proc/71/maps: Permission denied" becomes "cannot read /", and "stopped after 256 frames"
// becomes "stopped after # frames".
QString incompleteKind(const QString &reason)
{
    static const QRegularExpression threadPrefix(QStringLiteral("^thread \\d+: "));
    static const QRegularExpression path(QStringLiteral("/\\S*"));
    static const QRegularExpression number(QStringLiteral("\\d+"));
    QString kind = reason;
    // The thread prefix has to go before the cut at the first colon; otherwise that cut would
    // leave just the thread's number, and unrelated gaps would fall into one kind.
    kind.remove(threadPrefix);
    // Without a colon indexOf gives -1, and left(-1) returns the whole string, so such a reason is
    // kept entire.
    kind = kind.left(kind.indexOf(QLatin1Char(':')));
    kind.replace(path, QStringLiteral("/"));
    kind.replace(number, QStringLiteral("#"));
    return kind;
}

QString shortened(const QString &text)
{
    if (text.size() <= maxIncompleteLineLength)
        return text;
    // The three dots count towards the bound: a text of 200 units is cut to 157, which makes 160
    // with the dots.
    int cut = maxIncompleteLineLength - 3;
    // If the first unit dropped is the second half of a surrogate pair, its first half is dropped
    // too, so that no half character is left before the dots. The line is then 159 units long.
    if (text.at(cut).isLowSurrogate())
        --cut;
    return text.left(cut) + QStringLiteral("...");
}

struct IncompleteKind
{
    QString example; // the first reason of the kind
    int count = 0;
};

void writeIncompleteLines(QTextStream &out, const QStringList &incomplete)
{
    // The vector keeps the kinds in the order they first appear, which a hash would not; the hash
    // only finds a kind's place in it.
    QVector<IncompleteKind> kinds;
    QHash<QString, int> indexOfKind;
    for (const QString &reason : incomplete) {
        const QString kind = incompleteKind(reason);
        auto known = indexOfKind.constFind(kind);
        if (known == indexOfKind.constEnd()) {
            // The size before the append is the index the new entry is about to get, so the insert
            // must come first.
            known = indexOfKind.insert(kind, kinds.size());
            kinds.append({reason, 0});
        }
        // Counts the first reason as well as the repeats, which is why a new entry starts at 0.
        ++kinds[*known].count;
    }
    for (int i = 0; i < kinds.size() && i < maxIncompleteKinds; ++i) {
        // Filtering comes before shortening, so the length bound applies to the text as it is
        // printed, including whatever the filter made longer.
        out << "pelcor: incomplete: " << shortened(printable(kinds.at(i).example));
        // The example stands for one of the count, so three alike give "(and 2 more like it)".
        if (kinds.at(i).count > 1)
            out << " (and " << kinds.at(i).count - 1 << " more like it)";
        out << '\n';
    }
    // Counts kinds, not single reasons: with 11 kinds, 8 get a line and this one says 3 more.
    if (kinds.size() > maxIncompleteKinds)
        out << "pelcor: incomplete: " << kinds.size() - maxIncompleteKinds
            << " more kinds of gaps, in the report\n";
}

// The orNull overloads keep a key present with the value null when a fact is unknown, so a reader
// can tell "unknown" from an empty string or 0.
QJsonValue orNull(const std::optional<QString> &value)
{
    return value ? QJsonValue(*value) : QJsonValue(QJsonValue::Null);
}

QJsonValue orNull(const std::optional<int> &value)
{
    return value ? QJsonValue(*value) : QJsonValue(QJsonValue::Null);
}

QJsonValue orNull(const std::optional<qint64> &value)
{
    // The number is stored as a double, which holds integers exactly up to 2^53.
    return value ? QJsonValue(double(*value)) : QJsonValue(QJsonValue::Null);
}

// Addresses are written as hexadecimal strings, because a JSON number read as a double would round
// large 64-bit values.
QJsonValue addressOrNull(const std::optional<quint64> &value)
{
    return value ? QJsonValue(hexAddress(*value)) : QJsonValue(QJsonValue::Null);
}

QJsonValue commandLineJson(const std::optional<QByteArrayList> &commandLine)
{
    // An unknown command line is null, while a known one without arguments is an empty array.
    if (!commandLine)
        return QJsonValue::Null;
    QJsonArray arguments;
    for (const QByteArray &argument : *commandLine)
        arguments.append(byteStringJson(argument));
    return arguments;
}

QJsonObject applicationJson(const Application &app)
{
    QJsonObject json{
        {QStringLiteral("name"), app.name},
        {QStringLiteral("executable"), orNull(app.executable)},
        {QStringLiteral("version"), orNull(app.version)},
        {QStringLiteral("programName"), orNull(app.programName)},
        {QStringLiteral("productName"), orNull(app.productName)},
        {QStringLiteral("bugAddress"), orNull(app.bugAddress)},
        {QStringLiteral("pid"), app.pid},
        {QStringLiteral("restarted"), app.restarted},
        {QStringLiteral("safer"), app.safer},
        {QStringLiteral("platform"), orNull(app.platform)},
        {QStringLiteral("display"), orNull(app.display)},
        {QStringLiteral("restartedInstance"), app.restartedInstance},
        {QStringLiteral("restartAllowed"), app.restartAllowed},
        {QStringLiteral("libraryVersion"), orNull(app.libraryVersion)},
        {QStringLiteral("commandLine"), commandLineJson(app.commandLine)},
        {QStringLiteral("restartFactsCut"), app.restartFactsCut},
        {QStringLiteral("workingDirectory"),
         app.workingDirectory ? byteStringJson(*app.workingDirectory) : QJsonValue::Null},
    };
    // Unlike the optional values above, this key is left out when unknown; "none" means it is
    // known that no emergency save ran.
    if (app.emergencySaveRan)
        json.insert(QStringLiteral("emergencySave"),
                    *app.emergencySaveRan ? QStringLiteral("ran") : QStringLiteral("none"));
    return json;
}

// The sender has three forms: null when no process sent the signal, an object with a pid, and an
// object whose pid is null when a process sent it but which one is unknown.
QJsonObject signalJson(const Signal &signal)
{
    return {
        {QStringLiteral("number"), signal.number},
        {QStringLiteral("name"), signal.name},
        {QStringLiteral("code"), orNull(signal.code)},
        {QStringLiteral("codeName"), orNull(signal.codeName)},
        {QStringLiteral("address"), addressOrNull(signal.address)},
        {QStringLiteral("description"), orNull(signal.description)},
        {QStringLiteral("sender"),
         signal.sentByProcess
             ? QJsonValue(QJsonObject{{QStringLiteral("pid"), orNull(signal.senderPid)}})
             : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("stackOverflow"), signal.stackOverflow},
    };
}

QJsonObject reasonJson(const Reason &reason)
{
    QJsonObject json{
        {QStringLiteral("kind"), reasonKindName(reason.kind)},
        {QStringLiteral("message"), byteStringJson(reason.message)},
    };
    // These two keys are present only when the reason has them; they are never written as null.
    if (reason.exceptionType)
        json.insert(QStringLiteral("exceptionType"), *reason.exceptionType);
    if (reason.applicationMessage)
        json.insert(QStringLiteral("applicationMessage"),
                    byteStringJson(*reason.applicationMessage));
    return json;
}

// UTC with milliseconds, used by both the JSON and the text line, so that a message can be matched
// between the two forms.
QString messageTime(const LoggedMessage &message)
{
    return message.time.toUTC().toString(Qt::ISODateWithMs);
}

// The category is filtered into plain text here, while the message's bytes go through
// byteStringJson.
QJsonArray messagesJson(const QVector<LoggedMessage> &messages)
{
    QJsonArray json;
    for (const LoggedMessage &message : messages)
        json.append(QJsonObject{
            {QStringLiteral("time"), messageTime(message)},
            {QStringLiteral("type"), message.type},
            {QStringLiteral("category"),
             QString::fromStdString(printableUtf8(message.category.toStdString()))},
            {QStringLiteral("message"), byteStringJson(message.text)},
        });
    return json;
}

QString fetchStateName(SymbolsFetch::State state)
{
    switch (state) {
    case SymbolsFetch::State::Off:
        return QStringLiteral("off");
    case SymbolsFetch::State::NotNeeded:
        return QStringLiteral("not-needed");
    case SymbolsFetch::State::Fetching:
        return QStringLiteral("fetching");
    case SymbolsFetch::State::Done:
        return QStringLiteral("done");
    case SymbolsFetch::State::NotAllowed:
        return QStringLiteral("not-allowed");
    }
    // Reached only by a value outside the enumeration. The switch has no default, so a compiler
    // that warns about unhandled enumerators can point out a new State without a name.
    return QStringLiteral("off");
}

// Both arrays are written in each state, empty if need be, so a reader need not check that they
// exist.
QJsonObject symbolsJson(const SymbolsFetch &symbols)
{
    QJsonArray fetched;
    for (const SymbolsFetch::Fetched &file : symbols.fetched)
        fetched.append(QJsonObject{{QStringLiteral("module"), file.module},
                                   {QStringLiteral("buildId"), file.buildId},
                                   {QStringLiteral("server"), file.server}});
    QJsonArray notFound;
    for (const SymbolsFetch::NotFound &file : symbols.notFound)
        notFound.append(QJsonObject{{QStringLiteral("module"), file.module},
                                    {QStringLiteral("buildId"), file.buildId}});
    return QJsonObject{{QStringLiteral("fetch"), fetchStateName(symbols.state)},
                       {QStringLiteral("fetched"), fetched},
                       {QStringLiteral("notFound"), notFound}};
}

// Fetching is the only state with a line of its own. In the other states the text shows just the
// files found or missed, and nothing when both lists are empty.
void writeSymbolsLines(QTextStream &out, const SymbolsFetch &symbols)
{
    if (symbols.state == SymbolsFetch::State::Fetching)
        out << "Debug files: being fetched from debuginfod servers; this report will be "
               "rewritten with the names they give\n";
    for (const SymbolsFetch::Fetched &file : symbols.fetched)
        out << "Debug file fetched: " << printable(file.module) << " from "
            << printable(file.server) << '\n';
    for (const SymbolsFetch::NotFound &file : symbols.notFound)
        out << "Debug file not found on the servers: " << printable(file.module) << '\n';
}

// "<time> <type> <category>: <text>", the text's line breaks shown, not kept.
QString messageLine(const LoggedMessage &message)
{
    return messageTime(message) + QLatin1Char(' ') + message.type + QLatin1Char(' ')
        + QString::fromStdString(printableUtf8(message.category.toStdString()))
        + QStringLiteral(": ") + QString::fromStdString(printableUtf8(message.text.toStdString()));
}

QJsonObject frameJson(const Frame &frame)
{
    return {
        {QStringLiteral("address"), hexAddress(frame.address)},
        {QStringLiteral("module"), orNull(frame.module)},
        {QStringLiteral("offset"), addressOrNull(frame.offset)},
        {QStringLiteral("function"), orNull(frame.function)},
        {QStringLiteral("file"), orNull(frame.file)},
        {QStringLiteral("line"), orNull(frame.line)},
        {QStringLiteral("inlined"), frame.inlined},
        {QStringLiteral("handler"), frame.handler},
        {QStringLiteral("tailCall"), frame.tailCall},
    };
}

QJsonValue gapJson(const std::optional<FrameGap> &gap)
{
    if (!gap)
        return QJsonValue(QJsonValue::Null);
    // The gap's position is an index into frames, so it equals the number of listed frames before
    // the gap: with after 32 and count 400, the 400 frames belong between frames[31] and
    // frames[32].
    return QJsonObject{{QStringLiteral("after"), gap->at}, {QStringLiteral("count"), gap->count}};
}

QJsonObject threadJson(const Thread &thread)
{
    QJsonArray frames;
    // Every frame goes in, also those marked handler, which writeFrames skips. Positions in this
    // array can therefore differ from the numbers in the text report.
    for (const Frame &frame : thread.frames)
        frames.append(frameJson(frame));
    return {
        {QStringLiteral("id"), thread.id},
        {QStringLiteral("name"), thread.name},
        {QStringLiteral("state"), thread.state},
        {QStringLiteral("crashed"), thread.crashed},
        {QStringLiteral("frames"), frames},
        {QStringLiteral("framesLeftOut"), gapJson(thread.gap)},
    };
}

QJsonObject moduleJson(const Module &module)
{
    return {
        {QStringLiteral("path"), module.path},
        {QStringLiteral("start"), hexAddress(module.start)},
        {QStringLiteral("end"), hexAddress(module.end)},
        {QStringLiteral("buildId"), orNull(module.buildId)},
    };
}

QJsonObject systemJson(const System &system)
{
    return {
        {QStringLiteral("kernel"), system.kernel},
        {QStringLiteral("os"), system.os},
        {QStringLiteral("qt"), system.qt},
        {QStringLiteral("arch"), system.arch},
    };
}

QString fileName(const QString &path)
{
    // Without a slash lastIndexOf gives -1, so mid starts at 0 and returns the whole string; a
    // path that ends in a slash gives an empty name.
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

// "#3  0x000055d0c1e2a1b4 in faultHere() at crash.cpp:42 (crashapp)"
QString frameLine(int number, const Frame &frame)
{
    // The negative width pads the number on the right to two places, so the columns line up for
    // frames 0 to 99.
    QString line = QStringLiteral("#%1  ").arg(number, -2);
    // An inlined frame gets 18 blanks in place of its address, the width of "0x" and 16 digits,
    // which keeps the function names in one column.
    line += frame.inlined ? QStringLiteral("%1 ").arg(QString(), 18)
                          : QStringLiteral("0x%1 ").arg(frame.address, 16, 16, QLatin1Char('0'));
    line += QStringLiteral("in ") + printable(frame.function.value_or(QStringLiteral("??")));
    if (frame.file) {
        line += QStringLiteral(" at ") + printable(*frame.file);
        // The line number is looked at only when the file is known, since it means nothing alone.
        if (frame.line)
            line += QLatin1Char(':') + QString::number(*frame.line);
    }
    if (frame.module)
        line += QStringLiteral(" (") + printable(fileName(*frame.module)) + QLatin1Char(')');
    if (frame.inlined)
        line += QStringLiteral(" [inlined]");
    if (frame.tailCall)
        line += QStringLiteral(" [tail call]");
    return line;
}

// Returns the first thread marked as crashed, or null when there is none. The pointer leads into
// report.threads, so it is valid only while the report lives unchanged; callers also compare it to
// leave this thread out of their other loops.
const Thread *crashedThread(const Report &report)
{
    for (const Thread &thread : report.threads) {
        if (thread.crashed)
            return &thread;
    }
    return nullptr;
}

QString threadHeading(const Thread &thread)
{
    // The name is filled in last, so a "%1" inside a thread's name is not taken for a placeholder.
    QString heading = QStringLiteral("Thread %1 \"%2\"").arg(thread.id).arg(printable(thread.name));
    if (thread.crashed)
        heading += QStringLiteral(" (crashed)");
    else if (!thread.state.isEmpty())
        heading += QStringLiteral(" (state %1)").arg(printable(thread.state));
    return heading;
}

// Frame numbers count the frames left out too, so that the outermost ones
// keep their depth.
void writeFrames(QTextStream &out, const Thread &thread, int limit)
{
    // number is the depth that is printed and shown is how many lines were written; they part at a
    // gap. With a gap of 10 at index 2, the frames are numbered 0, 1, 12, 13, while shown goes on
    // from 2 to 3. A negative limit means no limit.
    int number = 0;
    int shown = 0;
    for (int i = 0; i < thread.frames.size(); ++i) {
        const Frame &frame = thread.frames.at(i);
        // Tested before the handler check below, so the gap is still written and counted when the
        // frame right after it is a handler frame. Once the limit is reached the gap line is left
        // out, as the closing dots cover it.
        if (thread.gap && i == thread.gap->at && (limit < 0 || shown < limit)) {
            out << "    ... " << thread.gap->count << " frames left out ...\n";
            number += thread.gap->count;
        }
        // Skipped frames use up neither a number nor a place within the limit.
        if (frame.handler)
            continue;
        // Tested only when a further frame would be printed, so a thread with exactly limit
        // visible frames ends without dots.
        if (limit >= 0 && shown >= limit) {
            out << "    ...\n";
            break;
        }
        out << "    " << frameLine(number++, frame) << '\n';
        ++shown;
    }
    // Also covers a thread whose frames are all handler frames.
    if (shown == 0)
        out << "    (no frames)\n";
}

void addOptionalLine(QTextStream &out, const char *label, const std::optional<QString> &value)
{
    if (value)
        out << label << printable(*value) << '\n';
}

// The description is preferred and the signal's name stands in when there is none.
QString signalLine(const Signal &signal)
{
    return printable(signal.description.value_or(signal.name));
}

QString captureLine(const QString &capture)
{
    if (capture == QLatin1String("ptrace"))
        return QStringLiteral("every thread stopped and read with ptrace");
    if (capture == QLatin1String("process_vm_readv"))
        return QStringLiteral("without ptrace, from the threads' saved contexts, memory read "
                              "with process_vm_readv");
    if (capture == QLatin1String("socket"))
        return QStringLiteral("without ptrace or process_vm_readv, from the threads' saved "
                              "contexts, memory sent by the crashed process");
    // A capture word not known here is shown as it is, filtered, so a new method still appears in
    // the report before it has a sentence of its own.
    return printable(capture);
}

QString stackOverflowLine(const Report &report)
{
    if (!report.crashedThread)
        return QStringLiteral("Stack overflow: the crashed thread ran out of stack");
    return QStringLiteral("Stack overflow: thread %1 ran out of stack").arg(*report.crashedThread);
}

} // namespace

// Not padded, in contrast to the addresses in frameLine, which are filled to 16 digits to form a
// column.
QString hexAddress(quint64 value)
{
    return QStringLiteral("0x") + QString::number(value, 16);
}

// For values that must stay on one line: a line break inside a name or path is not kept, so it
// cannot begin what looks like another line of the report.
QString printable(const QString &text)
{
    return QString::fromStdString(printableUtf8(text.toStdString()));
}

// The variant for text of several lines: LineBreaks::Keep lets the breaks through.
QString printableText(const QString &text)
{
    return QString::fromStdString(printableUtf8(text.toStdString(), LineBreaks::Keep));
}

QJsonObject toJson(const Report &report)
{
    QJsonArray threads;
    for (const Thread &thread : report.threads)
        threads.append(threadJson(thread));
    QJsonArray modules;
    for (const Module &module : report.modules)
        modules.append(moduleJson(module));
    // These keys are always present, so a reader can rely on them; crashedThread is null when
    // unknown, and lists may be empty.
    QJsonObject json{
        {QStringLiteral("version"), reportVersion},
        {QStringLiteral("time"), report.time.toUTC().toString(Qt::ISODate)},
        {QStringLiteral("application"), applicationJson(report.application)},
        {QStringLiteral("signal"), signalJson(report.signal)},
        {QStringLiteral("crashedThread"), orNull(report.crashedThread)},
        {QStringLiteral("threads"), threads},
        {QStringLiteral("modules"), modules},
        {QStringLiteral("system"), systemJson(report.system)},
        {QStringLiteral("incomplete"), QJsonArray::fromStringList(report.incomplete)},
    };
    // From here on a key is added only when there is something to say, so its absence means that
    // the fact is not known or the list is empty.
    if (report.storedCore)
        json.insert(QStringLiteral("storedCore"), *report.storedCore);
    if (report.capture)
        json.insert(QStringLiteral("capture"), *report.capture);
    if (report.reason)
        json.insert(QStringLiteral("reason"), reasonJson(*report.reason));
    if (!report.messages.isEmpty())
        json.insert(QStringLiteral("messages"), messagesJson(report.messages));
    if (report.symbols)
        json.insert(QStringLiteral("symbols"), symbolsJson(*report.symbols));
    return json;
}

// The line break is part of the result, so a caller must not add another, as toText does not.
QString storedCoreLine(const QString &corePath)
{
    return QStringLiteral("Full core: ") + printable(corePath) + QLatin1Char('\n');
}

QByteArray toJsonBytes(const Report &report)
{
    return QJsonDocument(toJson(report)).toJson(QJsonDocument::Indented);
}

QString toText(const Report &report)
{
    QString text;
    QTextStream out(&text);
    const Application &app = report.application;
    out << "Crash report: " << printable(app.name) << " (pid " << app.pid << ")\n";
    out << "Time: " << report.time.toUTC().toString(Qt::ISODate) << '\n';
    addOptionalLine(out, "Executable: ", app.executable);
    addOptionalLine(out, "Program: ", app.programName);
    addOptionalLine(out, "Version: ", app.version);
    addOptionalLine(out, "Product: ", app.productName);
    addOptionalLine(out, "Report bugs to: ", app.bugAddress);
    addOptionalLine(out, "Platform: ", app.platform);
    if (app.restarted)
        out << "The application was restarted.\n";
    out << "Signal: " << signalLine(report.signal) << '\n';
    if (report.reason)
        out << "Reason: " << reasonLine(*report.reason) << '\n';
    // Set only when the application's message stands beside another reason. Where it is itself the
    // reason, mostSpecificReason leaves this field empty and the text appears once, in the Reason
    // line.
    if (report.reason && report.reason->applicationMessage)
        out << "Application message: " << applicationMessageLine(*report.reason) << '\n';
    if (report.signal.stackOverflow)
        out << stackOverflowLine(report) << '\n';
    out << "System: " << printable(report.system.os) << ", Linux "
        << printable(report.system.kernel) << ", Qt " << printable(report.system.qt) << ", "
        << printable(report.system.arch) << '\n';
    if (report.storedCore)
        out << storedCoreLine(*report.storedCore);
    if (report.capture)
        out << "Captured: " << captureLine(*report.capture) << '\n';
    if (report.symbols)
        writeSymbolsLines(out, *report.symbols);
    // Every gap is written in full here, neither grouped nor shortened; the summary's count of
    // further kinds sends the reader to these lines.
    for (const QString &reason : report.incomplete)
        out << "Incomplete: " << printable(reason) << '\n';
    if (!report.messages.isEmpty()) {
        out << "\nLast messages:\n";
        for (const LoggedMessage &message : report.messages)
            out << "    " << messageLine(message) << '\n';
    }

    // The crashed thread first, the others in the order they were found.
    const Thread *crashed = crashedThread(report);
    if (crashed) {
        out << '\n' << threadHeading(*crashed) << ":\n";
        writeFrames(out, *crashed, -1);
    }
    // When no thread is marked as crashed the pointer is null and matches none, so this loop
    // writes all the threads.
    for (const Thread &thread : report.threads) {
        if (&thread == crashed)
            continue;
        out << '\n' << threadHeading(thread) << ":\n";
        writeFrames(out, thread, -1);
    }

    out << "\nModules:\n";
    for (const Module &module : report.modules) {
        out << "    " << hexAddress(module.start) << '-' << hexAddress(module.end) << ' '
            << printable(module.path);
        if (module.buildId)
            out << " (build-id " << *module.buildId << ')';
        out << '\n';
    }
    out.flush();
    return text;
}

// The short follow-up once debug files have been looked for: the crashed thread again, now with
// better names. frames limits its lines as in writeFrames.
QString betterNamesSummary(const Report &report, const QString &reportPath, int frames)
{
    QString text;
    QTextStream out(&text);
    if (report.symbols) {
        // The total is the files fetched plus those not found, so 3 fetched and 2 missed give "3
        // of 5 modules"; modules that were not looked up do not count.
        out << "pelcor: names fetched for " << report.symbols->fetched.size() << " of "
            << report.symbols->fetched.size() + report.symbols->notFound.size() << " modules\n";
    }
    if (const Thread *crashed = crashedThread(report)) {
        out << "pelcor: " << threadHeading(*crashed) << ":\n";
        writeFrames(out, *crashed, frames);
    }
    out << "pelcor: report rewritten: " << reportPath << '\n';
    out.flush();
    return text;
}

// A shorthand that sets only the crashed thread's limit and leaves the rest to the defaults of
// SummaryOptions.
QString summary(const Report &report, const QString &reportPath, int frames)
{
    SummaryOptions options;
    options.crashedThreadFrames = frames;
    return summary(report, reportPath, options);
}

QString summary(const Report &report, const QString &reportPath, const SummaryOptions &options,
                bool withHeadline)
{
    QString text;
    QTextStream out(&text);
    if (withHeadline)
        out << "pelcor: " << printable(report.application.name) << " (pid "
            << report.application.pid << ") crashed: " << signalLine(report.signal) << '\n';
    if (report.reason)
        out << "pelcor: Reason: " << reasonLine(*report.reason) << '\n';
    const Thread *crashed = crashedThread(report);
    if (crashed) {
        out << "pelcor: " << threadHeading(*crashed) << ":\n";
        writeFrames(out, *crashed, options.crashedThreadFrames);
    } else {
        // Said outright, so that missing frames are not taken for a thread without a stack.
        out << "pelcor: the crashed thread is not known\n";
    }
    if (options.allThreads) {
        int shown = 0;
        int leftOut = 0;
        for (const Thread &thread : report.threads) {
            if (&thread == crashed)
                continue;
            // The loop goes on past the bound instead of stopping, because the threads left out
            // still have to be counted for the line below.
            if (shown == maxSummaryOtherThreads) {
                ++leftOut;
                continue;
            }
            ++shown;
            out << "pelcor: " << threadHeading(thread) << ":\n";
            writeFrames(out, thread, options.otherThreadFrames);
        }
        if (leftOut > 0)
            out << "pelcor: " << leftOut << " more threads are in the report\n";
    }
    writeIncompleteLines(out, report.incomplete);
    // An empty path means there is no report file to name, so the line is left out.
    if (!reportPath.isEmpty())
        out << "pelcor: report written to " << reportPath << '\n';
    out.flush();
    return text;
}

} // namespace Pelcor
