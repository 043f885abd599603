// The about-data record the crash handler reads: items must read null until
// set, keep their pointer (the handler calls each accessor twice), and the
// process-wide record must be a copy taken at setApplicationData.
#include <nolvaaboutdata.h>

#include <QtTest/QtTest>

class TestNolvaAboutData : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void unsetItemsAreNull();
    void itemPointersAreStable();
    void applicationDataIsACopy();
};

void TestNolvaAboutData::unsetItemsAreNull()
{
    NolvaAboutData about;
    about.setProgramName("prog");
    about.setBugAddress(QByteArray(""));
    QVERIFY(!about.internalVersion());
    QVERIFY(!about.internalProductName());
    QCOMPARE(about.internalProgramName(), "prog");
    // Set to an empty text is not the same as never set.
    QVERIFY(about.internalBugAddress());
    QCOMPARE(about.internalBugAddress(), "");
}

void TestNolvaAboutData::itemPointersAreStable()
{
    NolvaAboutData about;
    about.setVersion("1.2.3");
    about.setProgramName("prog");
    about.setBugAddress("bugs@example.org");
    about.setProductName("product");
    const NolvaAboutData &record = about;
    QCOMPARE(static_cast<const void *>(record.internalVersion()),
             static_cast<const void *>(record.internalVersion()));
    QCOMPARE(static_cast<const void *>(record.internalProgramName()),
             static_cast<const void *>(record.internalProgramName()));
    QCOMPARE(static_cast<const void *>(record.internalBugAddress()),
             static_cast<const void *>(record.internalBugAddress()));
    QCOMPARE(static_cast<const void *>(record.internalProductName()),
             static_cast<const void *>(record.internalProductName()));
}

void TestNolvaAboutData::applicationDataIsACopy()
{
    QVERIFY(!NolvaAboutData::applicationDataPointer());

    NolvaAboutData about;
    about.setVersion("1.0");
    about.setProductName("product");
    NolvaAboutData::setApplicationData(about);

    const NolvaAboutData *record = NolvaAboutData::applicationDataPointer();
    QVERIFY(record);
    QVERIFY(record != &about);
    QCOMPARE(NolvaAboutData::applicationDataPointer(), record);

    about.setVersion("2.0");
    about.setBugAddress("late@example.org");
    QCOMPARE(record->internalVersion(), "1.0");
    QVERIFY(!record->internalBugAddress());
    QCOMPARE(record->internalProductName(), "product");
    QVERIFY(!record->internalProgramName());
}

QTEST_GUILESS_MAIN(TestNolvaAboutData)
#include "tst_nolvaaboutdata.moc"
