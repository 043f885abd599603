// The core-pattern reader on arbitrary file contents. What the crash path relies
// on: isProcess only for a setting that starts with "|", and isCoredumpd exactly
// when the rest of the first line holds "systemd-coredump". The reader uses Qt's
// text mode, which drops carriage returns; where the input has some, only the
// implications that hold whatever is dropped are checked.
#include "coreconfig_p.h"
#include "scratch.h"

#include <QtCore/QByteArray>
#include <QtCore/QFile>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

const QString &fixturePath()
{
    static const QString path
        = QFile::decodeName(FuzzScratch::filePath("coreconfig", "core_pattern"));
    return path;
}

[[noreturn]] void fail(const char *what, const QByteArray &content)
{
    fprintf(stderr, "core pattern reader: %s for %d bytes: %s\n", what, int(content.size()),
            content.left(200).toPercentEncoding().constData());
    abort();
}

void check(const QByteArray &content)
{
    QFile file(fixturePath());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || file.write(content) != content.size())
        abort();
    file.close();

    const Ostrel::CoreConfig config(fixturePath());

    int first = 0;
    while (first < content.size() && content.at(first) == '\r')
        ++first;
    if (first == content.size()) {
        if (config.isProcess() || config.isCoredumpd())
            fail("an answer without any character", content);
        return;
    }
    const int lineEnd = content.indexOf('\n', first + 1);
    const QByteArray rest = content.mid(first + 1, lineEnd < 0 ? -1 : lineEnd - first);
    QByteArray restWithoutCR = rest;
    restWithoutCR.replace("\r", "");
    const bool pipe = content.at(first) == '|';

    if (config.isProcess() && !pipe)
        fail("isProcess without a leading '|'", content);
    if (config.isCoredumpd() && !restWithoutCR.contains("systemd-coredump"))
        fail("isCoredumpd without systemd-coredump on the first line", content);
    if (rest.contains("systemd-coredump") && !config.isCoredumpd())
        fail("systemd-coredump on the first line but not isCoredumpd", content);
    if (first == 0 && config.isProcess() != pipe)
        fail("isProcess differs from the leading '|'", content);
    if (!rest.contains('\r') && config.isCoredumpd() != rest.contains("systemd-coredump"))
        fail("isCoredumpd differs from the first line", content);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray content(reinterpret_cast<const char *>(data), int(size));
    check(content);
    // The same setting with its first line stretched past Qt's read buffer, so
    // that the searched text can straddle a buffer boundary.
    if (!content.isEmpty())
        check(content.left(1) + QByteArray(16370, 'x') + content.mid(1));
    return 0;
}
