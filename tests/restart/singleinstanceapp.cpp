// A single-instance application of the common kind: the first instance owns a
// name on the session bus; a later instance hands its arguments to the owner
// and exits when the owner answers, and otherwise takes the name over when it
// becomes free. It links the library, restarts itself at a crash and can crash
// on a timer.
//
//   singleinstanceapp [--crash-after <ms>] [arguments...]
// Environment:
//   SINGLEAPP_NAME   the bus name (required)
//   SINGLEAPP_LOG    file that receives one line per event, "<pid>: <event>":
//                    "primary <arguments>"        owned the name at once
//                    "handed over"                the owner took the arguments
//                    "owner did not answer (...)" and so waits for the name
//                    "took over <arguments>"      got the name after waiting
//                    "activated <arguments>"      the owner received arguments
//                    "crashing"
#include <ostrel.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QStringList>
#include <QtCore/QTimer>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusConnectionInterface>
#include <QtDBus/QDBusInterface>
#include <QtDBus/QDBusReply>

#include <unistd.h>

namespace {

void logLine(const QString &event)
{
    QFile log(QString::fromLocal8Bit(qgetenv("SINGLEAPP_LOG")));
    if (log.open(QIODevice::WriteOnly | QIODevice::Append))
        log.write(QByteArray::number(getpid()) + ": " + event.toLocal8Bit() + '\n');
}

const QString objectPath = QStringLiteral("/");
const QString interfaceName = QStringLiteral("org.ostrel.test.SingleInstance");

class Activation : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.ostrel.test.SingleInstance")

public slots:
    QString activate(const QStringList &arguments)
    {
        logLine(QStringLiteral("activated ") + arguments.join(QLatin1Char(' ')));
        return QStringLiteral("ok");
    }
};

int *volatile s_nullPointer = nullptr;

// A real fault, also in a build with UndefinedBehaviorSanitizer (which would
// report the store instead).
#if defined(__clang__)
#define SINGLEAPP_UNINSTRUMENTED [[gnu::noinline]] __attribute__((no_sanitize("undefined")))
#else
#define SINGLEAPP_UNINSTRUMENTED [[gnu::noinline]]
#endif

SINGLEAPP_UNINSTRUMENTED void faultByNullDereference()
{
    *s_nullPointer = 1;
}

} // namespace

int main(int argc, char **argv)
{
    // The library takes the marker out of the environment at set-up.
    const bool restarted = qEnvironmentVariableIsSet("OSTREL_AUTO_RESTARTED");
    QCoreApplication app(argc, argv);
    Ostrel::setFlags(Ostrel::AutoRestart);

    QStringList arguments = app.arguments().mid(1);
    int crashAfter = -1;
    if (arguments.size() >= 2 && arguments.first() == QLatin1String("--crash-after")) {
        crashAfter = arguments.at(1).toInt();
        arguments = arguments.mid(2);
    }
    const QString name = QString::fromLocal8Bit(qgetenv("SINGLEAPP_NAME"));
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (name.isEmpty() || !bus.isConnected()) {
        logLine(QStringLiteral("no bus"));
        return 2;
    }

    Activation activation;
    bus.registerObject(objectPath, &activation, QDBusConnection::ExportAllSlots);
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> registered
        = bus.interface()->registerService(name, QDBusConnectionInterface::DontQueueService,
                                           QDBusConnectionInterface::DontAllowReplacement);
    if (registered.isValid() && registered.value() == QDBusConnectionInterface::ServiceRegistered) {
        logLine(QStringLiteral("primary ") + arguments.join(QLatin1Char(' ')));
    } else {
        QDBusInterface owner(name, objectPath, interfaceName, bus);
        owner.setTimeout(3000);
        const QDBusReply<QString> answer = owner.call(QStringLiteral("activate"), arguments);
        if (answer.isValid()) {
            logLine(QStringLiteral("handed over"));
            return 0;
        }
        logLine(QStringLiteral("owner did not answer (registration: ")
                + (registered.isValid() ? QString::number(registered.value())
                                        : registered.error().message())
                + QStringLiteral("; call: ") + answer.error().message() + QLatin1Char(')'));
        QObject::connect(bus.interface(), &QDBusConnectionInterface::serviceRegistered, &app,
                         [&](const QString &service) {
                             if (service == name)
                                 logLine(QStringLiteral("took over ")
                                         + arguments.join(QLatin1Char(' ')));
                         });
        bus.interface()->registerService(name, QDBusConnectionInterface::QueueService,
                                         QDBusConnectionInterface::DontAllowReplacement);
    }

    if (crashAfter >= 0 && !restarted) {
        QTimer::singleShot(crashAfter, [] {
            logLine(QStringLiteral("crashing"));
            faultByNullDereference();
        });
    }
    return app.exec();
}

#include "singleinstanceapp.moc"
