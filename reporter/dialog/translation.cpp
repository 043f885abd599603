#include "crashdialog.h"
#include "dialogtext_p.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QTranslator>

#include <memory>

// The translations are resources of this static library: they must be
// registered by hand, and from outside any namespace.
static void registerTranslationResources()
{
    Q_INIT_RESOURCE(pelcor_translations);
}

namespace Pelcor {

namespace {

std::unique_ptr<QTranslator> s_installed;

} // namespace

QLocale dialogLocale()
{
    const QLocale own;
    const QLocale text = s_installed ? QLocale(s_installed->language()) : QLocale(QLocale::English);
    return own.language() == text.language() ? own : text;
}

bool installDialogTranslation(const QLocale &locale)
{
    registerTranslationResources();
    if (s_installed) {
        QCoreApplication::removeTranslator(s_installed.get());
        s_installed.reset();
    }
    // The locale's languages in order (LANGUAGE, then LC_MESSAGES and LANG for
    // the system's), each also without its country: pelcor_de_AT, pelcor_de.
    auto translator = std::make_unique<QTranslator>();
    if (!translator->load(locale, QStringLiteral("pelcor"), QStringLiteral("_"),
                          QStringLiteral(":/pelcor/translations")))
        return false;
    QCoreApplication::installTranslator(translator.get());
    s_installed = std::move(translator);
    return true;
}

} // namespace Pelcor
