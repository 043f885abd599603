// An application built against the installed library only.
#include <nolvaaboutdata.h>
#include <ostrel.h>

#include <cstdio>

namespace {

// Tells the handlers apart by address: any non-null handler that is not the default one gives
// "other", a null one "none".
const char *handlerState()
{
    return Ostrel::crashHandler() == &Ostrel::defaultCrashHandler ? "default"
        : Ostrel::crashHandler()                                  ? "other"
                                                                  : "none";
}

} // namespace

int main()
{
    std::printf("handler at start: %s\n", handlerState());
    Ostrel::setFlags(Ostrel::KeepFDs);
    std::printf("handler after KeepFDs: %s\n", handlerState());
    // KeepFDs is repeated so that AutoRestart is the only difference from the previous call.
    Ostrel::setFlags(Ostrel::KeepFDs | Ostrel::AutoRestart);
    std::printf("handler after AutoRestart: %s\n", handlerState());

    NolvaAboutData about;
    about.setVersion("4.5.6");
    NolvaAboutData::setApplicationData(about);
    // Reads the version back through the library's static accessor, not from the local object.
    std::printf("version: %s\n", NolvaAboutData::applicationDataPointer()->internalVersion());
    return 0;
}
