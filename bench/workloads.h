// The workloads W1 to W10: what each measures of a peer, and at what size.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "peer.h"
#include "stats.h"

namespace bench {

struct Sizes {
    int reps; // repetitions within one call of a workload; rounds_of() gives the rounds
    int w1_iterations;
    std::vector<size_t> w2_works; // the burst sizes, the largest last
    int w2_small_bursts;          // bursts of up to 1000 works timed per repetition
    long w3_dispatches;
    size_t w4_timers;
    int w4_max_delay_ms;
    long w5_pairs;
    std::vector<size_t> w6_waiting;
    int w6_wakes;
    int w7_idle_ms;
    int w8_ms;      // how long each periodic timer runs
    int w9_ms;      // how long activity pushes the timeout back
    int w10_events; // writes on the pipe, one at a time
    int rounds[10]; // per workload, W1 to W10: how many times each peer runs it, per placement
};

// The sizes of a full run, or of a quick one (a smoke test that says nothing about speed).
const Sizes &sizes(bool quick);

// How many rounds each peer runs workload `id` (W1..W10), per placement.
inline int rounds_of(const Sizes &s, const std::string &id)
{
    return s.rounds[std::stoi(id.substr(1)) - 1];
}

using Measure = std::vector<Figure> (*)(Peer &, const Sizes &);

struct WorkloadSpec {
    const char *id;
    const char *title;
    Measure run;
};

// W1 to W10, in order.
const std::vector<WorkloadSpec> &workloads();

// The wake-lock files W8 counts libplinth's writes in (a private mount namespace; needs root).
// Call before any thread starts: the namespace is the whole process's.
void make_wake_lock_files();

} // namespace bench
