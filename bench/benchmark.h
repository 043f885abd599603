// The benchmark program: each *_bench.cpp registers one benchmark, and
// ostrel_bench runs them all (or those named on its command line) and prints
// their figures. Benchmarks measure; they assert nothing about speed.
#ifndef OSTREL_BENCH_BENCHMARK_H
#define OSTREL_BENCH_BENCHMARK_H

#include <functional>
#include <string>
#include <vector>

namespace Bench {

struct Benchmark
{
    std::string name;
    std::string description;
    // Receives argv[0] of the benchmark program; returns 0 on success.
    std::function<int(const char *self)> run;
};

std::vector<Benchmark> &registry();

struct Registration
{
    Registration(Benchmark benchmark) { registry().push_back(std::move(benchmark)); }
};

} // namespace Bench

#endif
