#include "nolvaaboutdata.h"

#include <atomic>
#include <memory>

namespace {

// Null QByteArrays stand for "never set"; a set item, even an empty one, is not null.
QByteArray setItem(const QByteArray &value)
{
    return value.isNull() ? QByteArray("") : value;
}

const char *itemPointer(const QByteArray &item)
{
    return item.isNull() ? nullptr : item.constData();
}

// Each record handed out stays alive until the process ends: a crash handler may
// hold a pointer into the previous one while the application replaces it.
std::atomic<const NolvaAboutData *> s_applicationData{nullptr};

} // namespace

void NolvaAboutData::setVersion(const QByteArray &version)
{
    m_version = setItem(version);
}

void NolvaAboutData::setProgramName(const QByteArray &programName)
{
    m_programName = setItem(programName);
}

void NolvaAboutData::setBugAddress(const QByteArray &bugAddress)
{
    m_bugAddress = setItem(bugAddress);
}

void NolvaAboutData::setProductName(const QByteArray &productName)
{
    m_productName = setItem(productName);
}

const char *NolvaAboutData::internalVersion() const
{
    return itemPointer(m_version);
}

const char *NolvaAboutData::internalProgramName() const
{
    return itemPointer(m_programName);
}

const char *NolvaAboutData::internalBugAddress() const
{
    return itemPointer(m_bugAddress);
}

const char *NolvaAboutData::internalProductName() const
{
    return itemPointer(m_productName);
}

void NolvaAboutData::setApplicationData(const NolvaAboutData &data)
{
    // Intentionally never released, see s_applicationData.
    s_applicationData.store(new NolvaAboutData(data), std::memory_order_release);
}

const NolvaAboutData *NolvaAboutData::applicationDataPointer()
{
    return s_applicationData.load(std::memory_order_acquire);
}
