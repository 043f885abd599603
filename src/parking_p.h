// Parking the other threads at a crash.
#ifndef OSTREL_PARKING_P_H
#define OSTREL_PARKING_P_H

namespace Ostrel {

// Signal context. Stops every other thread of the process, once; see parking.cpp.
void parkOtherThreads();

// Signal context. From now on another thread that gets one of the signals
// whose default action ends the process, and that are not handled as crashes,
// is parked too.
void takeLateSignals();

// Some other thread may still run: it blocks the parking signal, or did not
// arrive in time. The descriptors are then replaced rather than closed.
extern bool s_threadsLeftRunning;

} // namespace Ostrel

#endif // OSTREL_PARKING_P_H
