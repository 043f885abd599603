// A descriptor that never becomes ready: one end of a socket pair whose other
// end never writes and never reads, with its send buffer full. A read, a write
// or a poll on it waits for ever; nothing on it fails.
//
// At a crash, a thread that could not be parked (it blocks every signal) may
// still be using the descriptors the crash path releases. Closed under it,
// they fail with EBADF, and a program that takes that as fatal (GLib's
// inotify reader: g_error, a breakpoint) ends the process with a signal of its
// own while the reporter runs. Replaced by copies of this one instead, they
// let go of their files all the same, and that thread waits.
#ifndef OSTREL_QUIETDESCRIPTOR_P_H
#define OSTREL_QUIETDESCRIPTOR_P_H

#include <QtCore/QtGlobal>

#include <atomic>

#include <sys/types.h>

namespace Ostrel {

class QuietDescriptor
{
public:
    QuietDescriptor() = default;
    ~QuietDescriptor();

    // Set-up. Makes the pair, once; does nothing when it exists or cannot be made.
    void prepare();

    // Signal context. The quiet end, or -1 when there is none or either end no
    // longer refers to the pair made at set-up (the application closed it and
    // the number was reused: copying that file over every descriptor would hand
    // a stray thread someone else's data).
    int end() const;

    // Signal context. The two numbers held, unchecked: for keeping them open
    // while other descriptors are closed or replaced.
    bool holds(int fd) const { return fd >= 0 && (fd == m_end.load() || fd == m_peer.load()); }

private:
    std::atomic<int> m_end{-1};
    std::atomic<int> m_peer{-1};
    std::atomic<dev_t> m_device{0};
    std::atomic<ino_t> m_endInode{0};
    std::atomic<ino_t> m_peerInode{0};
    Q_DISABLE_COPY_MOVE(QuietDescriptor)
};

} // namespace Ostrel

#endif
