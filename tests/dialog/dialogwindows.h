// The crash dialog seen from outside its process, with the X server's own tools
// (xwininfo, xdotool, ImageMagick's import) and /proc.
#ifndef OSTREL_TESTS_DIALOGWINDOWS_H
#define OSTREL_TESTS_DIALOGWINDOWS_H

#include <QtCore/QByteArrayList>
#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QList>
#include <QtCore/QProcess>
#include <QtCore/QRect>
#include <QtCore/QRegularExpression>
#include <QtCore/QThread>

#include <algorithm>
#include <cstdio>
#include <map>

#include <signal.h>

namespace DialogWindows {

struct Window
{
    QByteArray id; // "0x…"
    QRect geometry; // on the screen
    bool isValid() const { return !id.isEmpty(); }
};

inline QByteArray runTool(const QString &display, const QString &program,
                          const QStringList &arguments, bool *ok = nullptr)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), display);
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    const bool finished = process.waitForFinished(15000);
    if (ok)
        *ok = finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    return process.readAllStandardOutput();
}

// One line of "xwininfo -tree": indentation, id, name, and at its end the
// geometry relative to the parent and on the screen: "WxH+x+y  +X+Y".
struct TreeLine
{
    int indent = 0;
    QByteArray id;
    QByteArray rest;
    QRect screen;
};

inline QList<TreeLine> treeLines(const QByteArray &output)
{
    static const QRegularExpression pattern(QStringLiteral(
        "^( +)(0x[0-9a-f]+) (.*) (\\d+)x(\\d+)[+-]-?\\d+[+-]-?\\d+ +\\+(-?\\d+)\\+(-?\\d+)$"));
    QList<TreeLine> lines;
    for (const QByteArray &raw : output.split('\n')) {
        const QRegularExpressionMatch match = pattern.match(QString::fromUtf8(raw));
        if (!match.hasMatch())
            continue;
        TreeLine line;
        line.indent = match.capturedLength(1);
        line.id = match.captured(2).toLatin1();
        line.rest = match.captured(3).toUtf8();
        line.screen = QRect(match.captured(6).toInt(), match.captured(7).toInt(),
                            match.captured(4).toInt(), match.captured(5).toInt());
        lines << line;
    }
    return lines;
}

inline bool isViewable(const QString &display, const QByteArray &id)
{
    return runTool(display, QStringLiteral("xwininfo"),
                   {QStringLiteral("-id"), QString::fromLatin1(id)})
        .contains("Map State: IsViewable");
}

// The mapped top-level window with this title, or an invalid one.
inline Window find(const QString &display, const QString &title)
{
    const QByteArray tree = runTool(display, QStringLiteral("xwininfo"),
                                    {QStringLiteral("-root"), QStringLiteral("-tree")});
    const QByteArray quoted = '"' + title.toUtf8() + "\":";
    for (const TreeLine &line : treeLines(tree)) {
        if (line.rest.startsWith(quoted) && isViewable(display, line.id))
            return Window{line.id, line.screen};
    }
    return Window();
}

// The screen rectangles of the window's bottom row of at least minimum child
// windows of one height (the dialog's buttons, when its widgets are native
// windows), left to right.
inline QList<QRect> buttonRow(const QString &display, const QByteArray &window, int minimum)
{
    const QList<TreeLine> lines = treeLines(
        runTool(display, QStringLiteral("xwininfo"),
                {QStringLiteral("-tree"), QStringLiteral("-id"), QString::fromLatin1(window)}));
    if (lines.isEmpty())
        return {};
    int childIndent = lines.first().indent;
    for (const TreeLine &line : lines)
        childIndent = std::min(childIndent, line.indent);
    std::map<std::pair<int, int>, QList<QRect>> rows; // by top and height
    for (const TreeLine &line : lines) {
        if (line.indent == childIndent && isViewable(display, line.id))
            rows[{line.screen.y(), line.screen.height()}] << line.screen;
    }
    QList<QRect> bottom;
    for (const auto &row : rows) {
        if (row.second.size() >= minimum)
            bottom = row.second; // the map is ordered by top: the last one wins
    }
    std::sort(bottom.begin(), bottom.end(),
              [](const QRect &a, const QRect &b) { return a.x() < b.x(); });
    return bottom;
}

// Written beside the file and renamed into place: whoever reads the file (the
// test right after, or another run saving the same one) never sees half of it.
inline bool screenshot(const QString &display, const QString &file)
{
    bool ok = false;
    const QString part
        = file + QStringLiteral(".part-%1.png").arg(QCoreApplication::applicationPid());
    runTool(display, QStringLiteral("import"),
            {QStringLiteral("-window"), QStringLiteral("root"), part}, &ok);
    ok = ok && ::rename(QFile::encodeName(part).constData(), QFile::encodeName(file).constData()) == 0;
    QFile::remove(part);
    return ok;
}

// A real pointer click (through the XTEST extension) at a point on the screen.
inline bool click(const QString &display, const QPoint &point)
{
    bool ok = false;
    runTool(display, QStringLiteral("xdotool"),
            {QStringLiteral("mousemove"), QStringLiteral("--sync"), QString::number(point.x()),
             QString::number(point.y()), QStringLiteral("click"), QStringLiteral("1")},
            &ok);
    return ok;
}

// A real key press (XTEST) in the window, after giving it the input focus.
inline bool pressKey(const QString &display, const QByteArray &window, const QString &key)
{
    bool ok = false;
    runTool(display, QStringLiteral("xdotool"),
            {QStringLiteral("windowfocus"), QStringLiteral("--sync"), QString::fromLatin1(window),
             QStringLiteral("key"), key},
            &ok);
    return ok;
}

// The running (not yet ended) processes "pelcor --followup <report>".
inline QList<qint64> followupProcesses(const QString &report)
{
    QList<qint64> found;
    const QByteArray wanted = QByteArray("--followup") + '\0' + QFile::encodeName(report) + '\0';
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &entry : entries) {
        bool isPid = false;
        const qint64 pid = entry.toLongLong(&isPid);
        if (!isPid)
            continue;
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!cmdline.open(QIODevice::ReadOnly) || !cmdline.readAll().contains(wanted))
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray fields = stat.readAll();
        const int end = fields.lastIndexOf(')');
        if (end > 0 && fields.mid(end + 2, 1) != "Z")
            found << pid;
    }
    return found;
}

// The Qt plugins mapped into a process.
inline QByteArrayList loadedPlugins(qint64 pid)
{
    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    QByteArrayList plugins;
    if (!maps.open(QIODevice::ReadOnly))
        return plugins;
    for (const QByteArray &line : maps.readAll().split('\n')) {
        const int path = line.indexOf('/');
        if (path >= 0 && line.contains("/plugins/") && !plugins.contains(line.mid(path)))
            plugins << line.mid(path);
    }
    return plugins;
}

inline void endProcess(qint64 pid)
{
    ::kill(pid_t(pid), SIGTERM);
    for (int i = 0; i < 50 && ::kill(pid_t(pid), 0) == 0; ++i)
        QThread::msleep(20);
    ::kill(pid_t(pid), SIGKILL);
}

} // namespace DialogWindows

#endif
