// The ways reportapp ends through glibc's own checks, each of which leaves
// its sentence in glibc's abort message before it aborts.
#ifndef OSTREL_TESTS_ABORTMODES_H
#define OSTREL_TESTS_ABORTMODES_H

namespace AbortModes {

// The expression text of the hostile assertion, which holds an escape
// sequence and a byte that is no UTF-8.
#define ABORTMODES_HOSTILE_TEXT "never && \x1b[31mred\xff"

void failAssertion();
void failLongAssertion(); // a message of more than 3 KiB
void failHostileAssertion();
void freeTwice();
void smashTheStack();
void overflowFortifiedCopy();

} // namespace AbortModes

#endif
