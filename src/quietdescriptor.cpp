#include "quietdescriptor_p.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Ostrel {

namespace {

bool sameSocket(int fd, dev_t device, ino_t inode)
{
    struct stat info = {};
    return fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode) && info.st_dev == device
        && info.st_ino == inode;
}

// Fills the end's send buffer, made as small as the kernel allows first (a few
// KiB): an AF_UNIX stream socket is writable only while little of what it sent
// is unread (unix_writable in the kernel's af_unix.c), and the peer never reads.
void fillSendBuffer(int fd)
{
    const int smallest = 1;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &smallest, sizeof(smallest));
    const char filler[256] = {};
    while (send(fd, filler, sizeof(filler), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) { }
}

} // namespace

QuietDescriptor::~QuietDescriptor()
{
    for (std::atomic<int> *fd : {&m_end, &m_peer}) {
        const int held = fd->exchange(-1);
        if (held >= 0)
            close(held);
    }
}

void QuietDescriptor::prepare()
{
    if (m_end.load() >= 0)
        return;
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return;
    fillSendBuffer(ends[0]);
    struct stat endInfo = {};
    struct stat peerInfo = {};
    if (fstat(ends[0], &endInfo) != 0 || fstat(ends[1], &peerInfo) != 0) {
        close(ends[0]);
        close(ends[1]);
        return;
    }
    m_device.store(endInfo.st_dev);
    m_endInode.store(endInfo.st_ino);
    m_peerInode.store(peerInfo.st_ino);
    m_peer.store(ends[1]);
    m_end.store(ends[0]);
}

int QuietDescriptor::end() const
{
    const int fd = m_end.load();
    const int peer = m_peer.load();
    if (fd < 0 || peer < 0)
        return -1;
    const dev_t device = m_device.load();
    if (!sameSocket(fd, device, m_endInode.load()) || !sameSocket(peer, device, m_peerInode.load()))
        return -1;
    return fd;
}

} // namespace Ostrel
