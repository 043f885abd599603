// Helper of the "threads" benchmark: creates and joins threads one after the
// other and prints how long each round took. Built with the library linked
// (THREADS_WITH_OSTREL), whose thread-creation wrapper gives every thread an
// alternate signal stack, and without it.
//
//   threads_app_<variant> <threads>
//
// Prints "median <ns>" and "mean <ns>" of pthread_create + pthread_join.
#ifdef THREADS_WITH_OSTREL
#include <ostrel.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <pthread.h>

namespace {

void *returnArgument(void *argument)
{
    return argument;
}

long long createAndJoin()
{
    const auto start = std::chrono::steady_clock::now();
    pthread_t thread;
    if (pthread_create(&thread, nullptr, returnArgument, nullptr) != 0) {
        perror("pthread_create");
        exit(1);
    }
    pthread_join(thread, nullptr);
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now()
                                                                - start)
        .count();
}

} // namespace

int main(int argc, char **argv)
{
    const int threads = argc > 1 ? atoi(argv[1]) : 1000;
#ifdef THREADS_WITH_OSTREL
    // Keeps the library linked; the wrapper needs no set-up.
    if (!Ostrel::crashHandler())
        Ostrel::setCrashHandler(nullptr);
#endif
    // Warms glibc's cache of thread stacks, as in a long-running application.
    for (int i = 0; i < 20; ++i)
        createAndJoin();

    std::vector<long long> samples;
    long long total = 0;
    for (int i = 0; i < threads; ++i) {
        samples.push_back(createAndJoin());
        total += samples.back();
    }
    std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
    printf("median %lld\nmean %lld\n", samples[samples.size() / 2], total / threads);
    return 0;
}
