#include "pidpath_p.h"

#include <cstring>

namespace Ostrel {

// Signal context.
std::size_t formatDecimal(char *buffer, std::size_t size, long long value, const char *suffix)
{
    char digits[24];
    std::size_t count = 0;
    // Negated as unsigned, so that the most negative value has its magnitude too.
    unsigned long long rest = value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                                        : static_cast<unsigned long long>(value);
    do {
        digits[count++] = char('0' + rest % 10);
        rest /= 10;
    } while (rest > 0);
    if (value < 0)
        digits[count++] = '-';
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
