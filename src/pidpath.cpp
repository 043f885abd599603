#include "pidpath_p.h"

#include <cstring>

namespace Ostrel {

// Writes the decimal digits of value followed by suffix and a NUL into buffer;
// returns the length without the NUL, or 0 when it does not fit. Signal context.
std::size_t formatDecimal(char *buffer, std::size_t size, pid_t value, const char *suffix)
{
    char digits[16];
    std::size_t count = 0;
    unsigned long rest = static_cast<unsigned long>(value);
    do {
        digits[count++] = char('0' + rest % 10);
        rest /= 10;
    } while (rest > 0);
    const std::size_t suffixLength = strlen(suffix);
    if (count + suffixLength + 1 > size)
        return 0;
    std::size_t length = 0;
    while (count > 0)
        buffer[length++] = digits[--count];
    memcpy(buffer + length, suffix, suffixLength + 1);
    return length + suffixLength;
}

} // namespace Ostrel
