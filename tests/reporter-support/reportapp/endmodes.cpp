// Built with Qt's assertions whatever the build type.
#undef QT_NO_DEBUG
#include "endmodes.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QLoggingCategory>
#include <QtCore/QTimer>

#include <cstdio>
#include <exception>
#include <map>
#include <stdexcept>

namespace EndModes {

namespace {

Q_LOGGING_CATEGORY(widgets, "reportapp.widgets")

volatile bool never = false;

// No std::exception: the runtime knows only its type.
struct WidgetError
{
    int code;
};

__attribute__((noinline)) void throwRuntimeError()
{
    throw std::runtime_error(ENDMODES_WHAT);
}

__attribute__((noinline)) void throwWidgetError()
{
    throw WidgetError{7};
}

__attribute__((noinline)) void throwHostile()
{
    throw std::runtime_error(ENDMODES_HOSTILE_WHAT);
}

// The exception leaves a function that promised none: std::terminate.
__attribute__((noinline)) void violateNoexcept() noexcept
{
    // The volatile read hides from the compiler that the throw always happens, so the call is not
    // folded into a plain terminate.
    if (!never)
        throwRuntimeError();
}

__attribute__((noinline)) void terminateBare()
{
    // No exception is in flight here, so a terminate handler finds no current exception to
    // describe.
    std::terminate();
}

__attribute__((noinline)) void failFatal()
{
    // Formats to "Widget table corrupted: 7 rows", the text of ENDMODES_FATAL; change both
    // together.
    qFatal("Widget table corrupted: %d rows", 7);
}

__attribute__((noinline)) void failQtAssertion()
{
    // Fails only because QT_NO_DEBUG is undefined above; otherwise this would return and fault()
    // in reportapp.cpp would exit with 98.
    Q_ASSERT(never);
}

__attribute__((noinline)) void failQtAssertionWithText()
{
    Q_ASSERT_X(never, "WidgetTable::check", "the widget count must match");
}

const std::map<QByteArray, void (*)()> &endModes()
{
    // Built on the first call; the language guards that initialisation, so two faulting threads
    // may arrive at once.
    static const std::map<QByteArray, void (*)()> modes{
        {"EXCEPTION", throwRuntimeError},
        {"FOREIGN_EXCEPTION", throwWidgetError},
        {"HOSTILE_EXCEPTION", throwHostile},
        {"NOEXCEPT", violateNoexcept},
        {"TERMINATE", terminateBare},
        {"QFATAL", failFatal},
        {"QASSERT", failQtAssertion},
        {"QASSERT_X", failQtAssertionWithText},
    };
    return modes;
}

} // namespace

bool isEndMode(const QByteArray &mode)
{
    return endModes().count(mode) != 0;
}

void endThrough(const QByteArray &mode)
{
    const auto found = endModes().find(mode);
    if (found != endModes().end())
        found->second();
}

void throwFromSlot()
{
    // The zero timer fires only once app.exec() runs, so the exception unwinds into Qt's event
    // loop and not into this caller. The application object must already exist.
    QTimer::singleShot(0, QCoreApplication::instance(), [] { throwRuntimeError(); });
}

void replaceMessageHandler()
{
    // The returned previous handler is dropped, so nothing can be chained to it. qFatal still
    // aborts after this handler returns.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &message) {
        fprintf(stderr, "own handler: %s\n", qPrintable(message));
    });
}

void sayMessages()
{
    qDebug("reportapp says a debug message");
    qCWarning(widgets, "widget count is %d", 3);
    qCritical("a critical message with \x1b[31man escape sequence");
}

} // namespace EndModes
