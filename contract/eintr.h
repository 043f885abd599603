// Retrying a system call that a handled signal interrupted. A call fails with
// EINTR only when it had done nothing yet (signal(7)), so calling it again as
// it was is always right; and neither the library nor pelcor can count on
// SA_RESTART, which the application's handlers may lack and which some calls
// (poll, nanosleep, sigtimedwait) ignore.
//
// Async-signal-safe: nothing here allocates or calls into libc, so the
// library's crash path may use it as well as pelcor.
#ifndef OSTREL_CONTRACT_EINTR_H
#define OSTREL_CONTRACT_EINTR_H

#include <cerrno>

namespace Ostrel::Contract {

// Calls call() again for as long as it fails with EINTR; returns the first
// other result, with errno as that call left it.
template<typename Call>
auto retryOnEintr(Call call) -> decltype(call())
{
    for (;;) {
        const auto result = call();
        if (result != -1 || errno != EINTR)
            return result;
    }
}

} // namespace Ostrel::Contract

#endif
