// Brings the shared library in with dlopen, either before or after the
// application object is constructed, then constructs a second application
// object, and prints after each stage whether the library set itself up.
// It does not link the library, so the library's start-up routine is registered
// only when dlopen runs.
//
//   setup_loader before|after
//
// Prints "<stage> enabled=<yes|no> handler=<yes|no>" for the stages "first"
// (the first application object, library loaded) and "second" (a later one).
#include <QtCore/QCoreApplication>

#include <cstdio>
#include <cstring>
#include <memory>

#include <dlfcn.h>

namespace {

using BoolCall = bool (*)();
using HandlerCall = void (*(*)())(int);

BoolCall s_isPelcorEnabled = nullptr;
HandlerCall s_crashHandler = nullptr;

bool loadLibrary()
{
    void *library = dlopen(OSTREL_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        fprintf(stderr, "setup_loader: %s\n", dlerror());
        return false;
    }
    // Itanium ABI names of Ostrel::isPelcorEnabled() and Ostrel::crashHandler().
    s_isPelcorEnabled = reinterpret_cast<BoolCall>(dlsym(library, "_ZN6Ostrel15isPelcorEnabledEv"));
    s_crashHandler = reinterpret_cast<HandlerCall>(dlsym(library, "_ZN6Ostrel12crashHandlerEv"));
    return s_isPelcorEnabled && s_crashHandler;
}

void report(const char *stage)
{
    printf("%s enabled=%s handler=%s\n", stage, s_isPelcorEnabled() ? "yes" : "no",
           s_crashHandler() ? "yes" : "no");
    fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2 || (strcmp(argv[1], "before") != 0 && strcmp(argv[1], "after") != 0)) {
        fprintf(stderr, "usage: setup_loader before|after\n");
        return 2;
    }
    const bool loadFirst = strcmp(argv[1], "before") == 0;
    int appArgc = 1;

    if (loadFirst && !loadLibrary())
        return 1;
    auto app = std::make_unique<QCoreApplication>(appArgc, argv);
    if (!loadFirst && !loadLibrary())
        return 1;
    report("first");

    app.reset();
    app = std::make_unique<QCoreApplication>(appArgc, argv);
    report("second");
    return 0;
}
