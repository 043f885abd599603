// Reading a crashed process's memory through its reporter socket, for a
// sandbox that refuses both ptrace and process_vm_readv. The crash library
// sends the bytes asked for from its own address space (the protocol:
// contract/memorysession.h): after the usual handshake, each request is an
// address and a length, each reply exactly that many bytes, or the end of the
// connection when a page cannot be read or the library's time for this is up. A process
// that is not dumpable also hands over what its /proc files, then closed to
// pelcor, would tell: its memory map, its threads, its stat line and its
// auxiliary vector.
#ifndef PELCOR_CAPTURE_SOCKETMEMORY_H
#define PELCOR_CAPTURE_SOCKETMEMORY_H

#include "contract/uniquefd.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

namespace Pelcor {

// What the crashed process tells of itself in a session, for its /proc files
// that pelcor may not read.
enum class ProcessFact { MemoryMap, ThreadList, AuxiliaryVector, StatLine };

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
    // The bytes of fact, empty when the library does not send it (an older
    // one ends the session instead, and the next read opens another).
    std::string processFact(ProcessFact fact);

private:
    bool startSession();
    void endSession();
    bool fetch(std::uint64_t address, void *buffer, std::size_t size);

    pid_t m_pid;
    std::chrono::steady_clock::time_point m_deadline;
    Ostrel::Contract::UniqueFd m_fd;
    int m_sessions = 0;
    std::string m_connectError; // why the last connection failed
    std::map<std::uint64_t, std::vector<char>> m_pages; // empty: not readable
};

} // namespace Pelcor

#endif
