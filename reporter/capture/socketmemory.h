// Reading a crashed process's memory through its reporter socket, for a
// sandbox that refuses both ptrace and process_vm_readv. The crash library
// sends the bytes asked for from its own address space (see the library's
// memory service): after the usual handshake, each request is an address and a
// length, each reply exactly that many bytes, or the end of the connection
// when a page cannot be read or the library's time for this is up.
#ifndef PELCOR_CAPTURE_SOCKETMEMORY_H
#define PELCOR_CAPTURE_SOCKETMEMORY_H

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

namespace Pelcor {

class SocketMemory
{
public:
    SocketMemory(pid_t pid, std::chrono::steady_clock::time_point deadline);
    ~SocketMemory();
    SocketMemory(const SocketMemory &) = delete;
    SocketMemory &operator=(const SocketMemory &) = delete;

    // Opens the first session; the error when the library does not serve one.
    bool open(std::string &error);
    // The whole range or nothing. Reads within one page go through a cache of
    // whole pages: the ELF headers and notes of a module are many small reads.
    bool read(std::uint64_t address, void *buffer, std::size_t size);
    // Fetches these pages into the cache with the requests sent ahead of the
    // answers, instead of a round trip each.
    void prefetchPages(const std::vector<std::uint64_t> &pages);

private:
    bool startSession();
    void endSession();
    bool fetch(std::uint64_t address, void *buffer, std::size_t size);

    pid_t m_pid;
    std::chrono::steady_clock::time_point m_deadline;
    int m_fd = -1;
    int m_sessions = 0;
    std::map<std::uint64_t, std::vector<char>> m_pages; // empty: not readable
};

} // namespace Pelcor

#endif
