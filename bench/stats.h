// The figures of a run: one sample per repetition and metric, a row per peer, and each peer's
// figure set against libplinth's round by round.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace bench {

// The value below which a fraction `p` of `v` lies (p 0.5: the median); NaN for none.
double percentile(std::vector<double> v, double p);

struct Figure {
    std::string metric;
    std::string unit;
    std::vector<double> samples; // one per repetition
    std::string note;            // instead of a figure
    double median() const { return percentile(samples, 0.5); }
    double min() const { return *std::min_element(samples.begin(), samples.end()); }
    double max() const { return *std::max_element(samples.begin(), samples.end()); }
};

struct Row {
    std::string peer;
    std::vector<Figure> figures;
};

struct Workload {
    std::string id;
    std::string title;
    std::string placement; // "unpinned" or "pinned"
    std::vector<Row> rows;
};

// A peer's figure against libplinth's, round by round: sample k of each comes from the same
// round, so the two met the same spell of the host, and the ratios move far less than the
// medians do. `rounds` is 0 for libplinth itself and where the two cannot be paired.
struct Ratio {
    size_t rounds = 0;
    double median = 0, min = 0, max = 0;
};

Ratio to_libplinth(const Workload &w, const Row &r, size_t i);

// A figure that is not measured, and why.
Figure note(const std::string &metric, const std::string &why);

// Adds a later round's samples to the figures of the same metric.
void merge(std::vector<Figure> *into, const std::vector<Figure> &round);

} // namespace bench
