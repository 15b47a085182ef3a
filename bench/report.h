// What a run prints, and the JSON file it writes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "stats.h"

namespace bench {

// One workload's table: a row per peer, each figure's median [min .. max] and its ratio to
// libplinth's.
void print(const Workload &w);

// Every figure of the run, with the machine and the placement, to `path`.
void write_json(const std::string &path, const std::vector<Workload> &all, bool quick,
                const std::string &pinned, int64_t seconds);

} // namespace bench
