// The argument-vector collector and the metadata INI writer on arbitrary keys
// and values, many of them stretched to lengths around the writer's line buffer.
// The file must be exactly "[Ostrel]\n" followed by one "key=value\n" line per
// entry that fits the buffer and holds no line break, standard error must echo
// each written line and name each skipped one, and the vector must hold every entry.
// AddressSanitizer watches the line buffer (the writer lives on the heap, between redzones).
#include "metadata_p.h"
#include "scratch.h"
#include "stderrcapture.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <QtCore/QFile>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const QByteArray &filePath()
{
    static const QByteArray path(FuzzScratch::filePath("metadata", "metadata.ini"));
    return path;
}

struct Entry
{
    std::string key;
    std::string value;
    bool flag;
};

std::string consumeText(FuzzedDataProvider &input)
{
    std::string text = input.ConsumeRandomLengthString(48);
    text.resize(strlen(text.c_str())); // C strings end at the first NUL
    if (input.ConsumeBool())
        text.append(input.ConsumeIntegralInRange<size_t>(0, 1100),
                    input.ConsumeIntegral<char>() | 1);
    return text;
}

[[noreturn]] void fail(const char *what, const std::string &expected, const std::string &actual)
{
    fprintf(
        stderr,
        "metadata chain: %s\n--- expected (%zu bytes)\n%.2000s\n--- actual (%zu bytes)\n%.2000s\n",
        what, expected.size(), expected.c_str(), actual.size(), actual.c_str());
    abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider input(data, size);
    const std::string exe = consumeText(input);
    // 14 entries take at most 28 slots: the collector's 31 always suffice.
    std::vector<Entry> entries;
    while (input.remaining_bytes() > 0 && entries.size() < 14) {
        const bool flag = input.ConsumeBool();
        std::string key = "--" + consumeText(input);
        std::string value = flag ? std::string("true") : consumeText(input);
        entries.push_back(Entry{std::move(key), std::move(value), flag});
    }

    std::string expectedFile = "[Ostrel]\n";
    std::string expectedErr;
    auto expectLine = [&](const std::string &key, const std::string &value) {
        const std::string line = key.substr(2) + "=" + value + "\n";
        const bool oneLine = (key + value).find_first_of("\r\n") == std::string::npos;
        if (oneLine && line.size() <= Ostrel::MetadataINIWriter::lineBufferSize - 1) {
            expectedFile += line;
            expectedErr += std::to_string(line.size()) + " -- " + line;
        } else {
            expectedErr += "Failed to generate metadata line for '" + key + "', '" + value + "'\n";
        }
    };

    StandardErrorCapture capture(true);

    Ostrel::Metadata collector("PROGRAM");
    auto *writer = new Ostrel::MetadataINIWriter(filePath());
    if (!writer->isWritable())
        abort();
    writer->add("--exe", exe.c_str(), Ostrel::MetadataWriter::No);
    expectLine("--exe", exe);
    collector.setAdditionalWriter(writer);
    for (const Entry &entry : entries) {
        if (entry.flag)
            collector.addBool(entry.key.c_str());
        else
            collector.add(entry.key.c_str(), entry.value.c_str());
        expectLine(entry.key, entry.value);
    }
    collector.close();
    delete writer;

    const std::string actualErr = capture.finish();

    size_t slot = 0;
    if (collector.argv[slot++] == nullptr || strcmp(collector.argv[0], "PROGRAM") != 0)
        fail("argv[0]", "PROGRAM", "");
    for (const Entry &entry : entries) {
        if (collector.argv[slot++] != std::string(entry.key))
            fail("argument vector key", entry.key, collector.argv[slot - 1]);
        if (!entry.flag && collector.argv[slot++] != std::string(entry.value))
            fail("argument vector value", entry.value, collector.argv[slot - 1]);
    }
    if (collector.argc != slot || collector.argv[slot] != nullptr)
        fail("argument vector length", std::to_string(slot), std::to_string(collector.argc));

    QFile file(QString::fromLocal8Bit(filePath()));
    if (!file.open(QIODevice::ReadOnly))
        abort();
    const QByteArray written = file.readAll();
    const std::string actualFile(written.constData(), size_t(written.size()));
    if (actualFile != expectedFile)
        fail("file content", expectedFile, actualFile);
    if (actualErr != expectedErr)
        fail("standard error", expectedErr, actualErr);
    return 0;
}
