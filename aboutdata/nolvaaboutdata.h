// The application's about data as the crash reporter sees it: version, program
// name, bug address and product name, kept as 8-bit strings so that a crash
// handler can read them without converting or allocating.
#ifndef NOLVAABOUTDATA_H
#define NOLVAABOUTDATA_H

#include <QtCore/QByteArray>

#include "nolvaaboutdata_export.h"

class NOLVAABOUTDATA_EXPORT NolvaAboutData
{
public:
    NolvaAboutData() = default;

    void setVersion(const QByteArray &version);
    void setProgramName(const QByteArray &programName);
    void setBugAddress(const QByteArray &bugAddress);
    void setProductName(const QByteArray &productName);

    // Null when the item was never set; the same pointer on every call while the
    // record is unchanged. Safe to call from a signal handler.
    const char *internalVersion() const;
    const char *internalProgramName() const;
    const char *internalBugAddress() const;
    const char *internalProductName() const;

    // Copies data into the process-wide record.
    static void setApplicationData(const NolvaAboutData &data);
    // The process-wide record, or null until setApplicationData was called.
    // Safe to call from a signal handler.
    static const NolvaAboutData *applicationDataPointer();

private:
    QByteArray m_version;
    QByteArray m_programName;
    QByteArray m_bugAddress;
    QByteArray m_productName;
};

#endif // NOLVAABOUTDATA_H
