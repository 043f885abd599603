// Where the DSN and the delivery settings come from, and which DSNs are DSNs.
#include "deliveryconfig.h"
#include "dsn.h"
#include "securedir.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

using namespace Pelcor;

class tst_DeliveryConfig : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void layers_data();
    void layers();
    void sendMessages_data();
    void sendMessages();
    void namesWait_data();
    void namesWait();
    void searchedFiles();
    void dsn_data();
    void dsn();

private:
    void writeConfig(const QString &dir, const QByteArray &content);
    QString userDir() const { return m_dir.path() + QStringLiteral("/home-config"); }
    QString vendorDir() const { return m_dir.path() + QStringLiteral("/vendor"); }
    QString siteDir() const { return m_dir.path() + QStringLiteral("/site"); }
    QTemporaryDir m_dir;
};

void tst_DeliveryConfig::writeConfig(const QString &dir, const QByteArray &content)
{
    QDir().mkpath(dir + QStringLiteral("/ostrel"));
    QFile file(dir + QStringLiteral("/ostrel/pelcor.conf"));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

void tst_DeliveryConfig::init()
{
    QVERIFY(m_dir.isValid());
    for (const QString &dir : {userDir(), vendorDir(), siteDir()})
        QDir(dir).removeRecursively();
    qputenv("XDG_CONFIG_HOME", userDir().toUtf8());
    qputenv("XDG_CONFIG_DIRS", (siteDir() + QLatin1Char(':') + vendorDir()).toUtf8());
    qunsetenv("SENTRY_DSN");
}

void tst_DeliveryConfig::layers_data()
{
    QTest::addColumn<QByteArray>("user");
    QTest::addColumn<QByteArray>("site");
    QTest::addColumn<QByteArray>("vendor");
    QTest::addColumn<QByteArray>("environmentDsn");
    QTest::addColumn<QString>("dsn");
    QTest::addColumn<QString>("dsnSource");
    QTest::addColumn<QString>("environment");
    QTest::addColumn<bool>("autoSubmit");

    QTest::newRow("nothing anywhere: disabled")
        << QByteArray() << QByteArray() << QByteArray() << QByteArray() << ""
        << ""
        << "" << false;
    QTest::newRow("environment only")
        << QByteArray() << QByteArray() << QByteArray() << QByteArray("https://k@env.example/1")
        << "https://k@env.example/1"
        << "SENTRY_DSN"
        << "" << false;
    QTest::newRow("vendor file, [General]")
        << QByteArray() << QByteArray()
        << QByteArray("[General]\ndsn=https://k@vendor.example/1\nenvironment=production\n"
                      "autoSubmit=true\n")
        << QByteArray() << "https://k@vendor.example/1"
        << "vendor"
        << "production" << true;
    QTest::newRow("SENTRY_DSN wins over the files for the DSN only")
        << QByteArray("[General]\ndsn=https://k@user.example/1\nautoSubmit=true\n") << QByteArray()
        << QByteArray() << QByteArray("https://k@env.example/1") << "https://k@env.example/1"
        << "SENTRY_DSN"
        << "" << true;
    QTest::newRow("[crashapp] wins over [General] in the same file")
        << QByteArray("[General]\ndsn=https://k@all.example/1\nautoSubmit=true\n"
                      "[crashapp]\ndsn=https://k@app.example/2\nautoSubmit=false\n")
        << QByteArray() << QByteArray() << QByteArray() << "https://k@app.example/2"
        << "user"
        << "" << false;
    QTest::newRow("another application's section does not apply")
        << QByteArray("[otherapp]\ndsn=https://k@other.example/1\n") << QByteArray() << QByteArray()
        << QByteArray() << ""
        << ""
        << "" << false;
    QTest::newRow("user file wins over the system's, key by key")
        << QByteArray("[General]\nautoSubmit=false\n")
        << QByteArray("[crashapp]\ndsn=https://k@site.example/3\n")
        << QByteArray("[General]\ndsn=https://k@vendor.example/1\nenvironment=beta\n"
                      "autoSubmit=true\n")
        << QByteArray() << "https://k@site.example/3"
        << "site"
        << "beta" << false;
    QTest::newRow("autoSubmit neither true nor false: false")
        << QByteArray("[General]\ndsn=https://k@user.example/1\nautoSubmit=yes please\n")
        << QByteArray() << QByteArray() << QByteArray() << "https://k@user.example/1"
        << "user"
        << "" << false;
    QTest::newRow("empty SENTRY_DSN: the file's")
        << QByteArray("[General]\ndsn=https://k@user.example/1\n") << QByteArray() << QByteArray()
        << QByteArray(" ") << "https://k@user.example/1"
        << "user"
        << "" << false;
    // Read as UTF-8 by Qt 5 as well as Qt 6.
    QTest::newRow("UTF-8 values")
        << QByteArray("[General]\ndsn=https://k@user.example/1\nenvironment=Pr\xc3\xbc" "fung-\xe6\x97\xa5\n")
        << QByteArray() << QByteArray() << QByteArray() << "https://k@user.example/1"
        << "user" << QString::fromUtf8("Pr\xc3\xbc" "fung-\xe6\x97\xa5") << false;
}

void tst_DeliveryConfig::layers()
{
    QFETCH(QByteArray, user);
    QFETCH(QByteArray, site);
    QFETCH(QByteArray, vendor);
    QFETCH(QByteArray, environmentDsn);
    QFETCH(QString, dsnSource);
    if (!user.isNull())
        writeConfig(userDir(), user);
    if (!site.isNull())
        writeConfig(siteDir(), site);
    if (!vendor.isNull())
        writeConfig(vendorDir(), vendor);
    if (!environmentDsn.isNull())
        qputenv("SENTRY_DSN", environmentDsn);
    if (user.contains("yes please"))
        QTest::ignoreMessage(QtWarningMsg, "autoSubmit is neither true nor false; taking false");

    const DeliveryConfig config = loadDeliveryConfig(QStringLiteral("crashapp"));
    QTEST(config.dsn, "dsn");
    QCOMPARE(config.enabled(), !config.dsn.isEmpty());
    const QHash<QString, QString> sources{{QStringLiteral("user"), userDir()},
                                          {QStringLiteral("site"), siteDir()},
                                          {QStringLiteral("vendor"), vendorDir()}};
    QCOMPARE(config.dsnSource,
             sources.contains(dsnSource)
                 ? sources[dsnSource] + QStringLiteral("/ostrel/pelcor.conf")
                 : dsnSource);
    QTEST(config.environment, "environment");
    QTEST(config.autoSubmit, "autoSubmit");
}

void tst_DeliveryConfig::sendMessages_data()
{
    QTest::addColumn<QByteArray>("user");
    QTest::addColumn<QByteArray>("vendor");
    QTest::addColumn<bool>("sendMessages");

    QTest::newRow("not set: sent") << QByteArray() << QByteArray() << true;
    QTest::newRow("false in [General]")
        << QByteArray("[General]\nsendMessages=false\n") << QByteArray() << false;
    QTest::newRow("the application's section over [General]")
        << QByteArray("[General]\nsendMessages=false\n[crashapp]\nsendMessages=true\n")
        << QByteArray() << true;
    QTest::newRow("the vendor's false, the user's true")
        << QByteArray("[General]\nsendMessages=true\n")
        << QByteArray("[General]\nsendMessages=false\n") << true;
    QTest::newRow("neither true nor false: sent")
        << QByteArray("[General]\nsendMessages=never\n") << QByteArray() << true;
}

void tst_DeliveryConfig::sendMessages()
{
    QFETCH(QByteArray, user);
    QFETCH(QByteArray, vendor);
    if (!user.isNull())
        writeConfig(userDir(), user);
    if (!vendor.isNull())
        writeConfig(vendorDir(), vendor);
    if (user.contains("never"))
        QTest::ignoreMessage(QtWarningMsg, "sendMessages is neither true nor false; taking true");
    QTEST(loadDeliveryConfig(QStringLiteral("crashapp")).sendMessages, "sendMessages");
}

// The lookup's own bound, and a margin for the report's rewriting.
void tst_DeliveryConfig::namesWait_data()
{
    QTest::addColumn<QByteArray>("user");
    QTest::addColumn<int>("seconds");

    // Each file of a length of its own: QSettings takes a file of the same size
    // and time (to the second) for the one it has read already.
    QTest::newRow("not set: 30 s and the margin") << QByteArray() << 45;
    QTest::newRow("debuginfodTimeout=25") << QByteArray("[General]\ndebuginfodTimeout=25\n") << 40;
    QTest::newRow("debuginfodTimeout=0: the margin alone")
        << QByteArray("[General]\ndebuginfodTimeout=0\n") << 15;
    QTest::newRow("the application's section over [General]")
        << QByteArray("[General]\ndebuginfodTimeout=90\n[crashapp]\ndebuginfodTimeout=2\n") << 17;
    QTest::newRow("not a number: 30 s") << QByteArray("[General]\ndebuginfodTimeout=soon\n") << 45;
    QTest::newRow("negative: 30 s") << QByteArray("[General]\ndebuginfodTimeout=-40\n") << 45;
}

void tst_DeliveryConfig::namesWait()
{
    QFETCH(QByteArray, user);
    QFETCH(int, seconds);
    if (!user.isNull())
        writeConfig(userDir(), user);
    if (user.contains("soon") || user.contains("-40"))
        QTest::ignoreMessage(QtWarningMsg,
                             "debuginfodTimeout is not a number of seconds; taking 30");
    QCOMPARE(std::chrono::duration_cast<std::chrono::seconds>(
                 loadDeliveryConfig(QStringLiteral("crashapp")).namesWait)
                 .count(),
             seconds);
}

void tst_DeliveryConfig::searchedFiles()
{
    QCOMPARE(deliveryConfigFiles(),
             (QStringList{userDir() + QStringLiteral("/ostrel/pelcor.conf"),
                          siteDir() + QStringLiteral("/ostrel/pelcor.conf"),
                          vendorDir() + QStringLiteral("/ostrel/pelcor.conf")}));
    qunsetenv("XDG_CONFIG_HOME");
    qunsetenv("XDG_CONFIG_DIRS");
    QCOMPARE(deliveryConfigFiles(),
             (QStringList{QDir::homePath() + QStringLiteral("/.config/ostrel/pelcor.conf"),
                          QStringLiteral("/etc/xdg/ostrel/pelcor.conf")}));
    // Relative entries count for nothing, here as for the reports directory's
    // reader: both read the same files.
    qputenv("XDG_CONFIG_HOME", "relative/config");
    qputenv("XDG_CONFIG_DIRS", ("relative:" + siteDir()).toUtf8());
    const QStringList files = deliveryConfigFiles();
    QCOMPARE(files,
             (QStringList{QDir::homePath() + QStringLiteral("/.config/ostrel/pelcor.conf"),
                          siteDir() + QStringLiteral("/ostrel/pelcor.conf")}));
    QStringList reportsDirectoryFiles;
    for (const std::string &file : pelcorConfigFiles())
        reportsDirectoryFiles << QString::fromStdString(file);
    QCOMPARE(reportsDirectoryFiles, files);
}

void tst_DeliveryConfig::dsn_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("envelopeUrl"); // empty: not a DSN
    QTest::addColumn<QString>("displayName");
    QTest::addColumn<QString>("key");

    QTest::newRow("https") << "https://abc123@o1.ingest.example/42"
                           << "https://o1.ingest.example/api/42/envelope/"
                           << "https://o1.ingest.example/42"
                           << "abc123";
    QTest::newRow("port, path prefix and a secret")
        << "https://abc123:oldsecret@sentry.example:9000/sub/path/7"
        << "https://sentry.example:9000/sub/path/api/7/envelope/"
        << "https://sentry.example:9000/sub/path/7"
        << "abc123";
    QTest::newRow("plain http, local") << "http://key@127.0.0.1:8969/1"
                                       << "http://127.0.0.1:8969/api/1/envelope/"
                                       << "http://127.0.0.1:8969/1"
                                       << "key";
    QTest::newRow("trailing slash") << "https://key@sentry.example/5/"
                                    << "https://sentry.example/api/5/envelope/"
                                    << "https://sentry.example/5"
                                    << "key";
    QTest::newRow("not a URL") << "secretkey sentry example"
                               << ""
                               << ""
                               << "";
    QTest::newRow("bad characters") << "https://sec ret@exa mple/1"
                                    << ""
                                    << ""
                                    << "";
    QTest::newRow("other scheme") << "ftp://secretkey@sentry.example/1"
                                  << ""
                                  << ""
                                  << "";
    QTest::newRow("no key") << "https://sentry.example/1"
                            << ""
                            << ""
                            << "";
    QTest::newRow("no project") << "https://secretkey@sentry.example/"
                                << ""
                                << ""
                                << "";
    QTest::newRow("no host") << "https://secretkey@/1"
                             << ""
                             << ""
                             << "";
    QTest::newRow("a query") << "https://secretkey@sentry.example/1?x=1"
                             << ""
                             << ""
                             << "";
    // Each would reach the request line or a header as it is.
    QTest::newRow("CR LF in the key") << "http://secretkey%0d%0aX-Injected:%20yes@sentry.example/1"
                                      << "" << "" << "";
    QTest::newRow("a space in the key") << "http://secret%20key@sentry.example/1" << "" << "" << "";
    QTest::newRow("CR LF in the secret") << "http://key:secret%0d%0aX:%20y@sentry.example/1" << "" << ""
                                         << "";
    QTest::newRow("CR LF in the project id") << "https://secretkey@sentry.example/1%0d%0aX:%20y" << "" << ""
                                             << "";
    QTest::newRow("CR LF in the path") << "https://secretkey@sentry.example/a%0d%0a/1" << "" << "" << "";
    QTest::newRow("percent-encoded host") << "https://secretkey@sentry%2eexample%0d/1" << "" << "" << "";
    QTest::newRow("IPv6 host") << "http://key@[::1]:9000/3" << "http://[::1]:9000/api/3/envelope/"
                               << "http://[::1]:9000/3" << "key";
}

void tst_DeliveryConfig::dsn()
{
    QFETCH(QString, text);
    QFETCH(QString, envelopeUrl);
    QString error;
    const Dsn dsn = Dsn::parse(text, &error);
    QCOMPARE(dsn.isValid(), !envelopeUrl.isEmpty());
    if (!dsn.isValid()) {
        QVERIFY2(error.startsWith(QLatin1String("not a valid DSN (")), qPrintable(error));
        QVERIFY2(!error.contains(QLatin1String("secret")), qPrintable(error));
        return;
    }
    QCOMPARE(dsn.envelopeUrl().toString(), envelopeUrl);
    QTEST(dsn.displayName(), "displayName");
    QTEST(dsn.publicKey(), "key");
    QVERIFY(!dsn.envelopeUrl().toString().contains(dsn.publicKey()));
    QCOMPARE(dsn.authHeader("ostrel.pelcor/1.0"),
             "Sentry sentry_version=7, sentry_key=" + dsn.publicKey().toUtf8()
                 + ", sentry_client=ostrel.pelcor/1.0");
}

QTEST_GUILESS_MAIN(tst_DeliveryConfig)
#include "tst_deliveryconfig.moc"
