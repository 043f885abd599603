// The one filter for text that came from outside (the crashed process, a
// report file, a server's answer) before it reaches a terminal, a report, a
// marker or the dialog: control characters, Unicode format characters (the
// bidirectional overrides and isolates, zero-width characters, ...) and the
// line and paragraph separators U+2028 and U+2029 become '?', and so does
// every byte that is not part of valid UTF-8. Nothing can then move the
// cursor, rewrite a terminal's title, start a line of its own or turn text
// around.
//
// Plain C++17, no Qt.
#ifndef PELCOR_COMMON_TEXTFILTER_H
#define PELCOR_COMMON_TEXTFILTER_H

#include <string>

namespace Pelcor {

enum class LineBreaks {
    Replace, // one-line text (a name, an event id, a reason)
    Keep, // text of several lines: '\n' and '\t' stay
};

// utf8 filtered as above; the result is valid UTF-8.
std::string printableUtf8(const std::string &utf8, LineBreaks lineBreaks = LineBreaks::Replace);

// Whether the code point is one that the filter replaces.
bool isUnprintableCodePoint(char32_t codePoint);

} // namespace Pelcor

#endif
