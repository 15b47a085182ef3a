// See stats.h.
#include "stats.h"

#include <cmath>

namespace bench {

// Takes a copy because it sorts: the caller's samples must keep their round order, which
// to_libplinth() pairs by index.
double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    // Picks an actual sample without interpolating: for four samples, p 0.5 gives index 2, the
    // upper middle one. The cap keeps p 1.0 inside the vector.
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
    return v[i];
}

Ratio to_libplinth(const Workload &w, const Row &r, size_t i)
{
    Ratio out;
    const Row *base = nullptr;
    for (const Row &b : w.rows)
        if (b.peer == "libplinth")
            base = &b;
    // Compares addresses, so `r` must be an element of `w.rows`, not a copy.
    if (base == nullptr || base == &r || i >= base->figures.size())
        return out;
    const Figure &f = r.figures[i], &b = base->figures[i];
    if (!f.note.empty() || !b.note.empty() || f.metric != b.metric ||
        f.samples.size() != b.samples.size())
        return out;
    std::vector<double> ratios;
    // Rounds with a zero base are dropped: {200, 300, 500} against {100, 200, 0} leaves 2 and 1.5,
    // so `rounds` is 2.
    for (size_t k = 0; k < f.samples.size(); k++)
        if (b.samples[k] > 0 && f.samples[k] >= 0)
            ratios.push_back(f.samples[k] / b.samples[k]);
    if (ratios.empty())
        return out;
    const auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
    out = Ratio{ratios.size(), percentile(ratios, 0.5), *lo, *hi};
    return out;
}

Figure note(const std::string &metric, const std::string &why)
{
    return Figure{metric, "", {}, why};
}

// Appends in round order; metrics absent from `into` are ignored, and a note on either side blocks
// the merge.
void merge(std::vector<Figure> *into, const std::vector<Figure> &round)
{
    for (const Figure &f : round)
        for (Figure &g : *into)
            if (g.metric == f.metric && g.note.empty() && f.note.empty())
                g.samples.insert(g.samples.end(), f.samples.begin(), f.samples.end());
}

} // namespace bench
