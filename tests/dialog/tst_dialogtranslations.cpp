// The crash dialog in the user's language: each translation loads for its
// locale (English where there is none), every text the dialog shows is
// translated, and every text of the dialog's sources has a finished
// translation in every language.
#include "crashdialog.h"
#include "dialogtext_p.h"
#include "fakeapplication.h"
#include "reportfixture.h"

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtCore/QXmlStreamReader>
#include <QtTest/QtTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPlainTextEdit>

#include <memory>

namespace {

// Installs translations for the whole process through installDialogTranslation() and checks their
// effect in two ways. For what is shown, it builds the same dialog twice from fixed report facts,
// first in English and then in the language under test, collects the visible texts into maps keyed
// by widget, and compares the maps entry by entry. For what is in the sources, it has lupdate
// extract the texts into a temporary file and looks each of them up in the language's own
// translation file. The installed translation outlives a test function, so cleanup() goes back to
// English after each row, and initTestCase() must have written the fake application before a
// dialog is built.
const QString context = QStringLiteral("Pelcor::CrashDialog");

QStringList languages()
{
    // The build passes the languages as one comma-separated string without spaces: "de,pt_BR"
    // would give the two rows de and pt_BR.
    return QString::fromLatin1(OSTREL_DIALOG_LANGUAGES).split(QLatin1Char(','));
}

struct Message
{
    QString source;
    QString translation;
    // Starts false so that a default Message, which a lookup of an unknown source returns, counts
    // as not translated.
    bool finished = false;
};

// The messages of a Qt Linguist file.
QList<Message> readTs(const QString &path)
{
    QFile file(path);
    QList<Message> messages;
    // An unreadable file gives an empty list, not an error. The caller notices: too few sources
    // were extracted, or the first source has no finished translation.
    if (!file.open(QIODevice::ReadOnly))
        return messages;
    QXmlStreamReader xml(&file);
    Message current;
    // atEnd() is also true after a parse error, so malformed XML ends the loop and the messages
    // read up to there are returned.
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement())
            continue;
        if (xml.name() == QLatin1String("message")) {
            // Starts afresh, so that a message lacking one of the elements does not inherit it
            // from the message before.
            current = Message();
        } else if (xml.name() == QLatin1String("source")) {
            current.source = xml.readElementText();
        } else if (xml.name() == QLatin1String("translation")) {
            // The attributes have to be read before readElementText(), which moves the reader on
            // to the closing tag.
            const QString type = xml.attributes().value(QLatin1String("type")).toString();
            // Linguist marks a finished translation by leaving the type out; type="unfinished" is
            // kept in the list but does not count as finished.
            current.finished = type.isEmpty();
            current.translation = xml.readElementText();
            // Vanished and obsolete entries belong to texts no longer in the sources. Kept, one
            // with the same source as a live message could take its place in the caller's hash.
            if (type != QLatin1String("vanished") && type != QLatin1String("obsolete"))
                messages << current;
        }
    }
    return messages;
}

// Every text a person sees or hears (accessible names) in the dialog, by the
// widget's object name, or its class and position where it has none.
QMap<QString, QString> visibleTexts(QWidget *dialog)
{
    // Sorted by key, so the key lists of two dialogs can be compared directly.
    QMap<QString, QString> texts;
    texts.insert(QStringLiteral("window title"), dialog->windowTitle());
    int index = 0;
    for (QWidget *widget : dialog->findChildren<QWidget *>()) {
        // A child counts as visible only when its ancestors are shown too, so the dialog must be
        // on screen and its folded parts opened before this is called.
        if (!widget->isVisible())
            continue;
        // The number goes up for each visible widget without a name, whether or not it has a text:
        // an unnamed QLabel may be "QLabel #0" and the unnamed QFrame after it takes 1. Two
        // dialogs get matching keys only if they create the same widgets in the same order.
        const QString key = widget->objectName().isEmpty()
            ? QStringLiteral("%1 #%2")
                  .arg(QLatin1String(widget->metaObject()->className()))
                  .arg(index++)
            : widget->objectName();
        // An empty label is left out because it would be equal in both languages and be reported
        // as still English.
        if (auto *label = qobject_cast<QLabel *>(widget)) {
            if (!label->text().isEmpty())
                texts.insert(key, label->text());
        } else if (auto *button = qobject_cast<QAbstractButton *>(widget)) {
            texts.insert(key, button->text());
        } else if (auto *view = qobject_cast<QPlainTextEdit *>(widget)) {
            texts.insert(key, view->toPlainText());
        }
        if (!widget->accessibleName().isEmpty())
            texts.insert(key + QStringLiteral(" (accessible name)"), widget->accessibleName());
    }
    return texts;
}

} // namespace

class tst_DialogTranslations : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void loadsForLocale_data();
    void loadsForLocale();
    void everyShownTextIsTranslated_data();
    void everyShownTextIsTranslated();
    void datesFollowTheLanguage_data();
    void datesFollowTheLanguage();
    void everySourceTextIsTranslated_data();
    void everySourceTextIsTranslated();

private:
    std::unique_ptr<Pelcor::CrashDialog> shownDialog();
    // Holds the fake application, the lookup file and what lupdate extracts; deleted together with
    // the test object.
    QTemporaryDir m_dir;
    QString m_fakeApp;
};

void tst_DialogTranslations::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_fakeApp = FakeApplication::write(m_dir.path());
    QVERIFY(!m_fakeApp.isEmpty());
}

void tst_DialogTranslations::cleanup()
{
    // Runs after every data row, also a failed one. English has no translation of its own, so this
    // leaves the source texts in place.
    Pelcor::installDialogTranslation(QLocale(QLocale::English, QLocale::UnitedStates));
}

// The second column is the expected return value of installDialogTranslation(). Another country of
// a translated language shares its file, as de_AT does with German, but pt_PT does not get the
// Brazilian text.
void tst_DialogTranslations::loadsForLocale_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<bool>("translated");
    QTest::addColumn<QString>("close"); // what the Close button says

    QTest::newRow("de_DE") << "de_DE" << true << QStringLiteral("Schließen");
    QTest::newRow("de_AT: German") << "de_AT" << true << QStringLiteral("Schließen");
    QTest::newRow("fr_FR") << "fr_FR" << true << QStringLiteral("Fermer");
    QTest::newRow("fr_CA: French") << "fr_CA" << true << QStringLiteral("Fermer");
    QTest::newRow("es_ES") << "es_ES" << true << QStringLiteral("Cerrar");
    QTest::newRow("es_MX: Spanish") << "es_MX" << true << QStringLiteral("Cerrar");
    QTest::newRow("pt_BR") << "pt_BR" << true << QStringLiteral("Fechar");
    QTest::newRow("ru_RU") << "ru_RU" << true << QStringLiteral("Закрыть");
    QTest::newRow("zh_CN") << "zh_CN" << true << QStringLiteral("关闭");
    QTest::newRow("ja_JP") << "ja_JP" << true << QStringLiteral("閉じる");
    QTest::newRow("en_GB: English") << "en_GB" << false << QStringLiteral("Close");
    QTest::newRow("pt_PT: no translation, English") << "pt_PT" << false << QStringLiteral("Close");
    QTest::newRow("C: English") << "C" << false << QStringLiteral("Close");
}

void tst_DialogTranslations::loadsForLocale()
{
    QFETCH(QString, locale);
    QFETCH(bool, translated);
    QFETCH(QString, close);

    // A translation installed before is replaced, not kept underneath.
    QVERIFY(Pelcor::installDialogTranslation(QLocale(QStringLiteral("ja_JP"))));
    // Japanese is in place first: if it stayed installed, the en_GB row would find its Close
    // button text in Japanese instead of "Close".
    QCOMPARE(Pelcor::installDialogTranslation(QLocale(locale)), translated);
    QCOMPARE(QCoreApplication::translate(qPrintable(context), "Close"), close);
}

void tst_DialogTranslations::everyShownTextIsTranslated_data()
{
    QTest::addColumn<QString>("language");
    for (const QString &language : languages())
        QTest::newRow(qPrintable(language)) << language;
}

// The dialog with everything it can show: a restart, a bug address, the send
// choice and what it sends, the reason, the emergency save, the details, the
// progress of a lookup of names.
std::unique_ptr<Pelcor::CrashDialog> tst_DialogTranslations::shownDialog()
{
    // Returns null when the lookup file cannot be written or the window does not appear; callers
    // must check. Each call writes the same facts and files, so two dialogs differ only by the
    // translation installed at the time.
    ReportFixture::Facts facts;
    facts.executable = m_fakeApp;
    facts.bugAddress = QStringLiteral("nobody can tell where");
    // The kind selects the explanation sentence and applicationMessage the last line of the
    // reason, both of which everyShownTextIsTranslated() compares word for word in English.
    facts.reason = QJsonObject{{QStringLiteral("kind"), QStringLiteral("qt-fatal")},
                               {QStringLiteral("message"), QStringLiteral("no display")},
                               {QStringLiteral("applicationMessage"), QStringLiteral("saving")}};
    facts.emergencySave = QStringLiteral("ran");
    facts.messages = QJsonArray{QJsonObject{{QStringLiteral("message"), QStringLiteral("hello")}}};
    Pelcor::DialogOptions options;
    options.send.serverConfigured = true;
    options.send.preview = [] { return QByteArray("{}"); };
    // Does nothing, so the send choice is offered without anything leaving the test.
    options.send.send = [] {};
    QFile lookup(m_dir.filePath(QStringLiteral("r.fetching")));
    // The text is four bytes with its newline; a shorter write counts as failure.
    if (!lookup.open(QIODevice::WriteOnly) || lookup.write("3 7\n") != 4)
        return nullptr;
    // Closing flushes the buffered text to disk, so the dialog finds the complete file when it is
    // built.
    lookup.close();
    auto dialog = std::make_unique<Pelcor::CrashDialog>(
        ReportFixture::report(facts), m_dir.filePath(QStringLiteral("r.json")),
        m_dir.filePath(QStringLiteral("r.txt")), QStringLiteral("text report"), options);
    dialog->show();
    if (!QTest::qWaitForWindowExposed(dialog.get()))
        return nullptr;
    // Opens the folded parts, whose texts visibleTexts() would otherwise skip. A button not found
    // is passed over here; the caller's list of required names includes details and sentList.
    for (const char *opens : {"showDetails", "whatIsSent"}) {
        if (auto *button = dialog->findChild<QAbstractButton *>(QLatin1String(opens)))
            button->click();
    }
    return dialog;
}

void tst_DialogTranslations::everyShownTextIsTranslated()
{
    QFETCH(QString, language);

    // The return value must be false: English is the reference and has no translation to install.
    QVERIFY(!Pelcor::installDialogTranslation(QLocale(QLocale::English, QLocale::UnitedStates)));
    const auto english = shownDialog();
    QVERIFY(english);
    // Copied before the language changes, so the reference stays English whatever happens to the
    // first dialog later.
    const QMap<QString, QString> englishTexts = visibleTexts(english.get());
    // The dialog shows all it can: a restart, a bug address, the send choice, the
    // details, the progress.
    for (const char *name : {"restart", "bugAddressText", "sendChoice", "details", "headline",
                             "namesProgressText", "emergencySave", "time", "sentList", "notSent"})
        QVERIFY2(englishTexts.contains(QLatin1String(name)),
                 qPrintable(QStringList(englishTexts.keys()).join(QLatin1String(", "))));
    QCOMPARE(
        englishTexts.value(QStringLiteral("explanation")),
        QStringLiteral("It reported an error that it could not go on after, and stopped itself."));
    QVERIFY(englishTexts.value(QStringLiteral("details"))
                .contains(QLatin1String("The program's own last error message: saving")));

    QVERIFY(Pelcor::installDialogTranslation(QLocale(language)));
    const auto translated = shownDialog();
    QVERIFY(translated);
    const QMap<QString, QString> translatedTexts = visibleTexts(translated.get());
    // Without this a text missing from the translated dialog would pass below, as value() gives an
    // empty string for it, which differs from the English.
    QCOMPARE(translatedTexts.keys(), englishTexts.keys());
    // Equality is the only sign of a missing translation here, so a text that is rightly the same
    // in both languages, such as a bare number, would fail as well.
    for (auto it = englishTexts.cbegin(); it != englishTexts.cend(); ++it)
        QVERIFY2(translatedTexts.value(it.key()) != it.value(),
                 qPrintable(it.key() + QStringLiteral(" is still English: ") + it.value()));
    // The details as a whole change with the thread headings; their reason lines too.
    const QString details = translatedTexts.value(QStringLiteral("details"));
    for (const char *english : {"Reason: ", "The program's own last error message: "})
        QVERIFY2(!details.contains(QLatin1String(english)), qPrintable(details));
}

// The expected locale is the person's own where its language matches the translation's, so de_AT
// with de stays de_AT; otherwise it is the translation's, so de_DE with en_US gives en_US.
void tst_DialogTranslations::datesFollowTheLanguage_data()
{
    QTest::addColumn<QString>("ownLocale"); // LANG
    QTest::addColumn<QString>("language"); // LANGUAGE: the translation's
    QTest::addColumn<QString>("month"); // December, in the date's language
    QTest::addColumn<QString>("dateLocale");

    QTest::newRow("English, translated into German") << "en_US" << "de" << "Dezember" << "de_DE";
    QTest::newRow("English, translated into French") << "en_US" << "fr" << "décembre" << "fr_FR";
    // The genitive, which Russian uses for a month beside its day; the nominative form would not
    // be found in the text.
    QTest::newRow("English, translated into Russian") << "en_US" << "ru" << "декабря" << "ru_RU";
    QTest::newRow("English, translated into Japanese") << "en_US" << "ja" << "12月" << "ja_JP";
    QTest::newRow("Austrian German keeps its country") << "de_AT" << "de" << "Dezember" << "de_AT";
    QTest::newRow("Brazilian Portuguese") << "pt_BR" << "pt_BR" << "dezembro" << "pt_BR";
    QTest::newRow("German locale, English asked for") << "de_DE" << "en_US" << "December"
                                                      << "en_US";
    QTest::newRow("British English") << "en_GB" << "en_GB" << "December" << "en_GB";
}

// The crash time is written in the language of the dialog's text, in the
// person's own locale where that speaks it.
void tst_DialogTranslations::datesFollowTheLanguage()
{
    QFETCH(QString, ownLocale);
    QFETCH(QString, language);
    QFETCH(QString, month);
    QFETCH(QString, dateLocale);

    // Captures the default locale when declared, so it must come before setDefault(). The
    // destructor puts it back even when a failed check returns early, which cleanup() does not do.
    struct DefaultLocale
    {
        const QLocale saved;
        ~DefaultLocale() { QLocale::setDefault(saved); }
    } restore;
    QLocale::setDefault(QLocale(ownLocale));
    Pelcor::installDialogTranslation(QLocale(language));
    QCOMPARE(Pelcor::dialogLocale(), QLocale(dateLocale));

    ReportFixture::Facts facts;
    facts.time = QStringLiteral("2026-12-21T12:00:00Z"); // the 21st in every time zone
    Pelcor::CrashDialog dialog(ReportFixture::report(facts),
                               m_dir.filePath(QStringLiteral("dates.json")),
                               m_dir.filePath(QStringLiteral("dates.txt")), QString(), {});
    const auto *time = dialog.findChild<QLabel *>(QStringLiteral("time"));
    QVERIFY(time);
    // Month and year are all that is checked, since no time zone moves this moment out of December
    // 2026.
    QVERIFY2(time->text().contains(month), qPrintable(time->text()));
    QVERIFY2(time->text().contains(QLatin1String("2026")), qPrintable(time->text()));
}

void tst_DialogTranslations::everySourceTextIsTranslated_data()
{
    everyShownTextIsTranslated_data();
}

// What lupdate finds in the dialog's sources now, against each language's
// file: a text added to the dialog fails here until it is translated (the
// target pelcor_update_translations adds it to the files).
void tst_DialogTranslations::everySourceTextIsTranslated()
{
    QFETCH(QString, language);

    // One file per language, because lupdate merges into a file that exists already; a new one
    // holds just the texts of the current sources.
    const QString extracted = m_dir.filePath(QStringLiteral("extracted_%1.ts").arg(language));
    QProcess lupdate;
    // Brings error output into readAll(), so the failure message below shows what lupdate
    // complained about.
    lupdate.setProcessChannelMode(QProcess::MergedChannels);
    lupdate.start(QStringLiteral(OSTREL_LUPDATE),
                  {QStringLiteral("-silent"), QStringLiteral("-locations"), QStringLiteral("none"),
                   QStringLiteral(OSTREL_DIALOG_SOURCE_DIR), QStringLiteral("-ts"), extracted});
    // Also false when lupdate could not be started at all.
    QVERIFY(lupdate.waitForFinished(60000));
    QVERIFY2(lupdate.exitCode() == 0, lupdate.readAll().constData());
    QStringList sources;
    for (const Message &message : readTs(extracted))
        sources << message.source;
    // Guards against an extraction that found next to nothing, with which the loop below would
    // pass without checking anything.
    QVERIFY(sources.size() > 20);

    QHash<QString, Message> translations;
    for (const Message &message : readTs(
             QStringLiteral(OSTREL_DIALOG_SOURCE_DIR "/translations/pelcor_%1.ts").arg(language)))
        translations.insert(message.source, message);
    for (const QString &source : qAsConst(sources)) {
        // A source absent from the language's file yields a default Message, whose finished is
        // false, and so fails the next check.
        const Message message = translations.value(source);
        QVERIFY2(
            message.finished && !message.translation.trimmed().isEmpty(),
            qPrintable(QStringLiteral("not translated into %1: \"%2\"").arg(language, source)));
        // The placeholders stay, each once.
        for (int n = 1; n <= 9; ++n) {
            const QString placeholder = QLatin1Char('%') + QString::number(n);
            // Counts are compared, not positions: "%1 of %2" may become "%2: %1", but losing %2
            // fails.
            QVERIFY2(source.count(placeholder) == message.translation.count(placeholder),
                     qPrintable(language + QStringLiteral(": ") + message.translation));
        }
        // A mnemonic stays, once.
        const auto mnemonics = [](QString text) {
            // A doubled ampersand is a literal one and is removed first: "&Save && quit" counts as
            // 1. The text is taken by value because remove() changes it in place.
            return text.remove(QStringLiteral("&&")).count(QLatin1Char('&'));
        };
        QVERIFY2(mnemonics(source) == mnemonics(message.translation),
                 qPrintable(language + QStringLiteral(": ") + message.translation));
    }
}

// Creates a QApplication, which the widgets need, and runs the private slots as tests.
QTEST_MAIN(tst_DialogTranslations)
#include "tst_dialogtranslations.moc"
