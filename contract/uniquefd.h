// The owner of one descriptor, for set-up, tests and pelcor. The crash path
// keeps its plain system calls, where what is open and closed is spelled out.
#ifndef OSTREL_CONTRACT_UNIQUEFD_H
#define OSTREL_CONTRACT_UNIQUEFD_H

#include <cerrno>
#include <utility>

#include <unistd.h>

namespace Ostrel::Contract {

class UniqueFd
{
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept
        : m_fd(fd)
    {
    }
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd &&other) noexcept
        : m_fd(other.release())
    {
    }
    UniqueFd &operator=(UniqueFd &&other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;

    int get() const noexcept { return m_fd; }
    explicit operator bool() const noexcept { return m_fd >= 0; }

    // The caller owns the descriptor from now on.
    [[nodiscard]] int release() noexcept { return std::exchange(m_fd, -1); }

    // Closes the descriptor held and holds fd instead. errno stays as it was,
    // because callers report the error of the call that failed after their
    // descriptors have gone. Never retried: on Linux the descriptor is free
    // once close returns, even with EINTR (close(2)), and another thread may
    // already have been given its number.
    void reset(int fd = -1) noexcept
    {
        if (m_fd >= 0) {
            const int error = errno;
            ::close(m_fd);
            errno = error;
        }
        m_fd = fd;
    }

private:
    int m_fd = -1;
};

} // namespace Ostrel::Contract

#endif
