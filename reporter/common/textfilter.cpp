/*
 * Rewrites a string one UTF-8 sequence at a time: decode() reads a sequence,
 * isUnprintableCodePoint() looks its value up in a sorted table, and printableUtf8() copies the
 * original bytes or puts '?' in their place. A replaced code point gives a single '?' however many
 * bytes it took, while malformed input gives one per byte. No state is kept between calls.
 */
#include "textfilter.h"

#include <algorithm>
#include <iterator>

namespace Pelcor {

namespace {

struct Range
{
    // Both ends are inclusive. The table must stay sorted and free of overlaps, because the lookup
    // is a binary search.
    char32_t first, last;
};

// The general categories Cc, Cf, Zl and Zp (Unicode 15).
constexpr Range unprintable[] = {
    {0x0, 0x1F},        {0x7F, 0x9F},       {0xAD, 0xAD},       {0x600, 0x605},
    {0x61C, 0x61C},     {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x890, 0x891},
    {0x8E2, 0x8E2},     {0x180E, 0x180E},   {0x200B, 0x200F},   {0x2028, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
};

// Decodes one UTF-8 sequence at text[i]; returns its length, or 0 when the
// bytes there are not a valid, shortest-form sequence of a scalar value.
std::size_t decode(const std::string &text, std::size_t i, char32_t *codePoint)
{
    const auto byte = [&](std::size_t k) { return (unsigned char)text[k]; };
    const unsigned char lead = byte(i);
    std::size_t length;
    char32_t value;
    if (lead < 0x80)
        return *codePoint = lead, 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2, value = lead & 0x1F;
    else if (lead >= 0xE0 && lead <= 0xEF)
        length = 3, value = lead & 0x0F;
    else if (lead >= 0xF0 && lead <= 0xF4)
        length = 4, value = lead & 0x07;
    else
        return 0;
    // Must come before the loop, which would otherwise read past a sequence cut off by the end of
    // the text.
    if (i + length > text.size())
        return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80)
            return 0;
        value = (value << 6) | (byte(i + k) & 0x3F);
    }
    // Refuses overlong forms: E0 80 AF decodes to 0x2F, below 0x800.
    const char32_t smallest = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    *codePoint = value;
    return length;
}

} // namespace

bool isUnprintableCodePoint(char32_t codePoint)
{
    // Finds the first range starting beyond the code point, so only the one before can hold it:
    // 0x85 stops at 0xAD and is checked against 0x7F-0x9F.
    const auto after
        = std::upper_bound(std::begin(unprintable), std::end(unprintable), codePoint,
                           [](char32_t value, const Range &range) { return value < range.first; });
    return after != std::begin(unprintable) && codePoint <= std::prev(after)->last;
}

std::string printableUtf8(const std::string &utf8, LineBreaks lineBreaks)
{
    std::string result;
    result.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        char32_t codePoint = 0;
        const std::size_t length = decode(utf8, i, &codePoint);
        if (length == 0) {
            result += '?';
            // Skips one byte only, so a valid character after a broken lead survives: C3 41
            // becomes "?A".
            ++i;
            continue;
        }
        // A carriage return is not exempt: "\r\n" becomes "?\n" even with Keep.
        const bool keep
            = lineBreaks == LineBreaks::Keep && (codePoint == '\n' || codePoint == '\t');
        if (!keep && isUnprintableCodePoint(codePoint))
            result += '?';
        else
            result.append(utf8, i, length);
        i += length;
    }
    return result;
}

} // namespace Pelcor
