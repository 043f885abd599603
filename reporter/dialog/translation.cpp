#include "crashdialog.h"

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

bool installDialogTranslation(const QLocale &locale)
{
    static std::unique_ptr<QTranslator> installed;
    registerTranslationResources();
    if (installed) {
        QCoreApplication::removeTranslator(installed.get());
        installed.reset();
    }
    // The locale's languages in order (LANGUAGE, then LC_MESSAGES and LANG for
    // the system's), each also without its country: pelcor_de_AT, pelcor_de.
    auto translator = std::make_unique<QTranslator>();
    if (!translator->load(locale, QStringLiteral("pelcor"), QStringLiteral("_"),
                          QStringLiteral(":/pelcor/translations")))
        return false;
    QCoreApplication::installTranslator(translator.get());
    installed = std::move(translator);
    return true;
}

} // namespace Pelcor
