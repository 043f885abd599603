// Messages of the crash path. They are built in a buffer on the stack and
// written to standard error with write(2): stdio's lock may be held by the
// thread that crashed, and a standard error that nobody reads must not stop
// the crash. A message that cannot be written at once is dropped.
#ifndef OSTREL_CRASHOUTPUT_P_H
#define OSTREL_CRASHOUTPUT_P_H

#include <cstddef>

namespace Ostrel {

// Signal context. Writes length bytes to standard error if that does not
// block; otherwise, or on failure, drops what is left.
void writeToStandardError(const char *text, std::size_t length);

// Signal context. A message assembled in a small buffer on the stack and
// written with write(). The handler may run on what is left of a small thread stack, so a message
// longer than the buffer goes out in several writes as it is assembled; the
// text is the same.
class CrashMessage
{
public:
    static constexpr std::size_t capacity = 256;

    CrashMessage() = default;
    CrashMessage(const CrashMessage &) = delete;
    CrashMessage &operator=(const CrashMessage &) = delete;

    CrashMessage &text(const char *value);
    CrashMessage &text(const char *value, std::size_t maxLength);
    CrashMessage &number(long long value);
    // What perror appends: the English description of the error number.
    CrashMessage &errorText(int error);

    // Writes what has not been written yet.
    void write();

private:
    void append(char c);

    char m_buffer[capacity];
    std::size_t m_size = 0;
};

// Signal context. perror without stdio: "<prefix>: <description of errno>\n".
void writeErrorMessage(const char *prefix);

} // namespace Ostrel

#endif // OSTREL_CRASHOUTPUT_P_H
