// The ways reportapp ends through the C++ runtime and Qt: an exception nothing
// catches, std::terminate, qFatal and Qt's assertions; and the Qt messages it
// says before it ends.
#ifndef OSTREL_TESTS_ENDMODES_H
#define OSTREL_TESTS_ENDMODES_H

#include <QtCore/QByteArray>

namespace EndModes {

// what() of the hostile exception: an escape sequence and a byte that is no UTF-8.
#define ENDMODES_HOSTILE_WHAT "bad \x1b[31mred\xff configuration"
#define ENDMODES_WHAT "configuration file /etc/reportapp.conf is unreadable"
#define ENDMODES_FATAL "Widget table corrupted: 7 rows"

bool isEndMode(const QByteArray &mode);

// Ends the process by the mode of that name; returns only for a name it does not know.
void endThrough(const QByteArray &mode);

// Throws out of a slot of the running event loop.
void throwFromSlot();

// Installs a message handler of reportapp's own that passes nothing on.
void replaceMessageHandler();

// A debug message, a warning in the category "reportapp.widgets" and a
// critical message with an escape sequence, in that order.
void sayMessages();

} // namespace EndModes

#endif
