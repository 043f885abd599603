// A Qt application with ten threads (the main one and nine QThreads in their
// event loops) that faults on the main thread once they all run, leaving the
// kernel's core in its working directory: the core the analysis benchmark
// reads. No crash library: the core is the point.
#include <QtCore/QCoreApplication>
#include <QtCore/QSemaphore>
#include <QtCore/QThread>
#include <QtCore/QTimer>

#include <sys/resource.h>

namespace {

QSemaphore s_running;

class Worker : public QThread
{
protected:
    void run() override
    {
        QTimer::singleShot(0, [] { s_running.release(); });
        exec();
    }
};

__attribute__((noinline)) void fault()
{
    *reinterpret_cast<volatile int *>(0xdead) = 1;
}

} // namespace

int main(int argc, char **argv)
{
    const rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_CORE, &unlimited);
    QCoreApplication app(argc, argv);
    for (int i = 0; i < 9; ++i) {
        auto *worker = new Worker;
        worker->setObjectName(QStringLiteral("worker-%1").arg(i));
        worker->start();
    }
    s_running.acquire(9);
    QTimer::singleShot(0, [] { fault(); });
    return app.exec();
}
