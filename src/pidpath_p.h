// Paths that end in the process id, formed without allocating.
#ifndef OSTREL_PIDPATH_P_H
#define OSTREL_PIDPATH_P_H

#include <QtCore/QByteArray>

#include <cstddef>

#include <sys/types.h>

namespace Ostrel {

// Signal context. Writes value in decimal, as printf's "%lld" does, followed
// by suffix and a NUL into buffer; returns the length without the NUL, or 0
// (and buffer untouched) when it does not fit.
std::size_t formatDecimal(char *buffer, std::size_t size, long long value, const char *suffix);

// A path or file name that ends in the process id (plus a fixed suffix). A child forked
// without exec crashes with another id; it must use paths of its own, not
// bind, unlink or truncate its parent's. The crash path forms them in storage
// reserved here, which is never shared, so writing into it allocates nothing.
class PidPath
{
public:
    // Set-up.
    void prepare(const QByteArray &path, pid_t pid, const char *suffix)
    {
        const QByteArray ending = QByteArray::number(qint64(pid)) + suffix;
        QByteArray scratch;
        int prefixLength = -1;
        if (!path.isEmpty() && path.endsWith(ending)) {
            prefixLength = path.size() - ending.size();
            // Reserved capacity: resize and append below stay in place.
            scratch.reserve(prefixLength + 32);
            scratch.append(path.constData(), prefixLength);
        }
        m_prefixLength = -1;
        m_scratch.swap(scratch);
        m_suffix = suffix;
        m_pid = pid;
        m_prefixLength = prefixLength;
    }

    // Signal context. The path for pid: the prepared one for the process that
    // set up, one formed in place for a forked child, or empty.
    const QByteArray &forPid(const QByteArray &prepared, pid_t pid)
    {
        if (pid == m_pid)
            return prepared;
        if (m_prefixLength < 0)
            return m_empty;
        char ending[64];
        const std::size_t length = formatDecimal(ending, sizeof(ending), pid, m_suffix);
        if (length == 0 || m_prefixLength + int(length) >= m_scratch.capacity())
            return m_empty;
        m_scratch.resize(m_prefixLength);
        m_scratch.append(ending, int(length));
        return m_scratch;
    }

private:
    QByteArray m_scratch;
    const QByteArray m_empty;
    const char *m_suffix = "";
    int m_prefixLength = -1;
    pid_t m_pid = 0;
};

} // namespace Ostrel

#endif // OSTREL_PIDPATH_P_H
