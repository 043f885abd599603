// A Qt Test program that links the library and whose test function faults,
// as a crashing test of an application's own suite does. tst_crashinci runs it
// under ctest.
#include <QtTest/QtTest>

#include <sys/resource.h>

namespace {

int *volatile s_nullPointer = nullptr;

// A real fault, with no sanitizer check to report the write before it faults.
#if defined(__clang__)
[[gnu::noinline]] __attribute__((no_sanitize("undefined", "address")))
#else
[[gnu::noinline]]
#endif
void faultByNullWrite()
{
    *s_nullPointer = 1;
}

} // namespace

class CrashingTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // A death by the signal under a plain core pattern would leave a core file
    // in the test's directory.
    void initTestCase()
    {
        const rlimit noCore = {0, 0};
        QCOMPARE(setrlimit(RLIMIT_CORE, &noCore), 0);
    }

    void dereferencesNull() { faultByNullWrite(); }
};

QTEST_GUILESS_MAIN(CrashingTest)
#include "crashingqtest.moc"
