// An application that links the crash handler and calls nothing of it: being
// linked must be enough for it to be covered.
#include <QApplication>

#include <sys/resource.h>

int main(int argc, char **argv)
{
    // Leave no core file behind, whatever the machine's core pattern.
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);

    QApplication app(argc, argv);
    *static_cast<volatile int *>(nullptr) = 1;
    return 0;
}
