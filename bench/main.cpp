/*
 * Runs the benchmarks named on the command line, or all registered ones without arguments; one
 * failure makes the exit status 1 but the rest still run.
 */
#include "benchmark.h"

#include <cstdio>
#include <cstring>

namespace Bench {

std::vector<Benchmark> &registry()
{
    // Constructed on first call, so static initialisers in other files can use it in whatever
    // order they run.
    static std::vector<Benchmark> benchmarks;
    return benchmarks;
}

} // namespace Bench

int main(int argc, char **argv)
{
    int status = 0;
    for (const Bench::Benchmark &benchmark : Bench::registry()) {
        bool wanted = argc < 2;
        for (int i = 1; i < argc; ++i)
            wanted = wanted || benchmark.name == argv[i];
        if (!wanted)
            continue;
        printf("== %s: %s\n", benchmark.name.c_str(), benchmark.description.c_str());
        // Keeps the heading ahead of the benchmark's stderr messages when stdout is buffered.
        fflush(stdout);
        if (benchmark.run(argv[0]) != 0)
            status = 1;
    }
    return status;
}
