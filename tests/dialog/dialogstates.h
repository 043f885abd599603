// The states a person can find the crash dialog in, each set up the same way
// for the offscreen test of its labels and for the screenshots on an X server,
// and the check that no label's text is cut.
#ifndef OSTREL_TESTS_DIALOGSTATES_H
#define OSTREL_TESTS_DIALOGSTATES_H

#include "crashdialog.h"
#include "deliveryconfig.h"
#include "dialogstatenames.h"
#include "fakeapplication.h"
#include "reportfixture.h"
#include "sentryevent.h"

#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtGui/QDesktopServices>
#include <QtGui/QFontMetrics>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

#include <memory>

namespace DialogStates {

// Fails every open as a desktop without a file manager does: the handler it
// names has no such method, so QDesktopServices::openUrl returns false.
class RefusingOpener : public QObject
{
public:
    RefusingOpener()
    {
        for (const char *scheme : schemes)
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "noSuchMethod");
    }
    ~RefusingOpener() override
    {
        for (const char *scheme : schemes)
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    }

private:
    static constexpr const char *schemes[] = {"file", "http", "https", "mailto"};
};

// What each state needs in a directory of the caller's: the application that
// Reopen starts, and a report whose names are still being looked up.
class Fixture
{
public:
    explicit Fixture(const QString &directory)
        : m_directory(directory)
        , m_application(FakeApplication::write(directory))
    {
    }
    bool isReady() const { return !m_application.isEmpty(); }

    // The dialog of the state, not yet shown.
    std::unique_ptr<Pelcor::CrashDialog> dialog(const QString &state) const
    {
        ReportFixture::Facts facts;
        facts.executable = offersRestart(state) ? QJsonValue(m_application) : QJsonValue();
        facts.restartedInstance = state == QLatin1String("again");
        facts.emergencySave = QStringLiteral("ran");
        facts.bugAddress = QStringLiteral("https://bugs.example.org/");
        if (state == QLatin1String("with a long reason")) {
            facts.programName = QStringLiteral("Crashy Editor for the Very Long Names of Programs "
                                               "That Some Makers Choose");
            facts.reason = QJsonObject{{QStringLiteral("kind"), QStringLiteral("stack-smashing")},
                                       {QStringLiteral("message"), QString(400, QLatin1Char('x'))}};
            facts.bugAddress = QStringLiteral("Write to the makers at the address in the manual "
                                              "that came with the program, or call them");
        }
        if (state == QLatin1String("after a failed restart")) {
            facts.executable = vanishingApplication();
            QFile::remove(vanishingApplication());
            QFile::copy(m_application, vanishingApplication());
        }
        Pelcor::DialogOptions options;
        if (state.startsWith(QLatin1String("with consent"))) {
            options.send.serverConfigured = true;
            options.send.preview = [] {
                return Pelcor::buildEnvelope(ReportFixture::report(), Pelcor::DeliveryConfig(),
                                             QDateTime::currentDateTimeUtc(), {});
            };
            options.send.send = [] {};
        }
        const QString json = state == QLatin1String("while names are looked up")
            ? reportBeingLookedUp(facts)
            : m_directory + QStringLiteral("/r.json");
        return std::make_unique<Pelcor::CrashDialog>(ReportFixture::report(facts), json,
                                                     m_directory + QStringLiteral("/r.txt"),
                                                     QStringLiteral("the text report\n"), options);
    }

    // Brings the shown dialog into the state, as the person would; returns
    // what went wrong, or an empty string.
    QString apply(const QString &state, Pelcor::CrashDialog *dialog) const
    {
        QStringList presses;
        if (state.startsWith(QLatin1String("with consent")))
            presses << QStringLiteral("whatIsSent");
        if (state == QLatin1String("with consent, exact data"))
            presses << QStringLiteral("exactData");
        if (state == QLatin1String("after Copy") || state == QLatin1String("after a failed open"))
            presses << QStringLiteral("showDetails") << QStringLiteral("copy");
        if (state == QLatin1String("after a failed open"))
            presses << QStringLiteral("openReportFolder") << QStringLiteral("reportBug");
        if (state == QLatin1String("after a failed restart")) {
            QFile::remove(vanishingApplication());
            presses << QStringLiteral("restart");
        }
        const RefusingOpener opener;
        for (const QString &name : qAsConst(presses)) {
            auto *button = dialog->findChild<QPushButton *>(name);
            if (!button || !button->isVisible())
                return QStringLiteral("no button %1 to press").arg(name);
            button->click();
        }
        if (state == QLatin1String("narrowed by the person"))
            dialog->resize(dialog->minimumWidth(), dialog->minimumHeight());
        if (state == QLatin1String("while names are looked up")
            && !dialog->findChild<QLabel *>(QStringLiteral("namesProgressText")))
            return QStringLiteral("no progress of the lookup");
        const auto *status = dialog->findChild<QLabel *>(QStringLiteral("status"));
        if (!dialog->isVisible() || status->isVisible() != showsStatus(state))
            return QStringLiteral("the dialog went, or its status is not as the state has it");
        return QString();
    }

private:
    QString vanishingApplication() const { return m_directory + QStringLiteral("/vanishing"); }

    QString reportBeingLookedUp(const ReportFixture::Facts &facts) const
    {
        const QString json = m_directory + QStringLiteral("/lookup.json");
        QFile report(json);
        QFile marker(m_directory + QStringLiteral("/lookup.fetching"));
        if (report.open(QIODevice::WriteOnly))
            report.write(QJsonDocument(ReportFixture::report(facts)).toJson());
        if (marker.open(QIODevice::WriteOnly))
            marker.write("3 7\n");
        return json;
    }

    QString m_directory;
    QString m_application;
};

// The labels whose text, measured with their own font's metrics (wrapped at
// the label's width where it wraps), needs more room than the label has, or
// that reach outside the window. Whatever font the platform picked: it is the
// comparison that counts.
inline QStringList clippedLabels(const QWidget *window)
{
    QStringList clipped;
    for (const QLabel *label : window->findChildren<QLabel *>()) {
        if (!label->isVisible() || label->text().isEmpty())
            continue;
        const QRect room = label->contentsRect();
        // From the top: centred in a tall rectangle, the text's box would be
        // rounded out by a pixel of its own.
        const int flags = int(label->alignment() & Qt::AlignHorizontal_Mask) | Qt::AlignTop
            | (label->wordWrap() ? Qt::TextWordWrap : 0);
        const QRect needed
            = QFontMetrics(label->font())
                  .boundingRect(QRect(0, 0, room.width(), QWIDGETSIZE_MAX), flags, label->text());
        const QRect inWindow(label->mapTo(window, QPoint()), label->size());
        if (needed.width() > room.width() || needed.height() > room.height()
            || !window->rect().contains(inWindow))
            clipped << QStringLiteral("%1 needs %2x%3, has %4x%5 at %6,%7 in %8x%9: %10")
                           .arg(label->objectName())
                           .arg(needed.width())
                           .arg(needed.height())
                           .arg(room.width())
                           .arg(room.height())
                           .arg(inWindow.x())
                           .arg(inWindow.y())
                           .arg(window->width())
                           .arg(window->height())
                           .arg(label->text().left(60));
    }
    return clipped;
}

} // namespace DialogStates

#endif
