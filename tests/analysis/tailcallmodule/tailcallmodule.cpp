// Functions that end in tail calls, for the search of the frames that tail
// calls leave. Built with -O2 and -g: the compiler turns each call in a tail
// position into a jump and describes it as a tail call's call site. noipa
// (noinline for clang, which has no cloning across functions to keep out)
// keeps it from inlining, cloning or folding any of them.
//
// Each function returns the return address that reached() sees, which lies
// in the caller of the chain: the tail calls left no frame of their own.
//   callsOnce        -> jumpsOnce -> reached
//   callsChain       -> jumpsFirst -> jumpsSecond -> reached
//   callsEitherWay   -> jumpsEitherWay -> (jumpsLeft or jumpsRight) -> reachedTwice
//   callsDirectly    -> reached
#if defined(__clang__)
#define FIXTURE extern "C" __attribute__((noinline, visibility("default")))
#else
#define FIXTURE extern "C" __attribute__((noipa, visibility("default")))
#endif

volatile int sink = 0;

FIXTURE void *reached()
{
    sink = sink + 1;
    return __builtin_return_address(0);
}

FIXTURE void *jumpsOnce()
{
    sink = sink + 2;
    return reached();
}

FIXTURE void *callsOnce()
{
    void *returnAddress = jumpsOnce();
    sink = sink + 3;
    return returnAddress;
}

FIXTURE void *jumpsSecond()
{
    sink = sink + 4;
    return reached();
}

FIXTURE void *jumpsFirst()
{
    sink = sink + 5;
    return jumpsSecond();
}

FIXTURE void *callsChain()
{
    void *returnAddress = jumpsFirst();
    sink = sink + 6;
    return returnAddress;
}

FIXTURE void *reachedTwice()
{
    sink = sink + 7;
    return __builtin_return_address(0);
}

FIXTURE void *jumpsLeft()
{
    sink = sink + 8;
    return reachedTwice();
}

FIXTURE void *jumpsRight()
{
    sink = sink * 3;
    return reachedTwice();
}

FIXTURE void *jumpsEitherWay(int way)
{
    if (way & 1)
        return jumpsLeft();
    return jumpsRight();
}

FIXTURE void *callsEitherWay()
{
    void *returnAddress = jumpsEitherWay(sink);
    sink = sink + 9;
    return returnAddress;
}

FIXTURE void *callsDirectly()
{
    void *returnAddress = reached();
    sink = sink + 10;
    return returnAddress;
}
