// See report.h.
#include "report.h"

#include <cmath>
#include <cstdio>
#include <sys/utsname.h>
#include <unistd.h>

namespace bench {
namespace {

// Chooses the scale from the unit string and the magnitude: 1500 with "ns" gives "1.5 us", and
// 2500000 gives "2.50 ms". The magnitude is taken without its sign, so a negative drift or
// lateness scales the same way.
std::string human(double v, const std::string &unit)
{
    char buf[64];
    // percentile() returns NaN for an empty sample list, which shows as a dash.
    if (std::isnan(v))
        return "-";
    if (unit == "ns") {
        if (std::fabs(v) >= 1e6)
            snprintf(buf, sizeof(buf), "%.2f ms", v / 1e6);
        else if (std::fabs(v) >= 1e3)
            snprintf(buf, sizeof(buf), "%.1f us", v / 1e3);
        else
            snprintf(buf, sizeof(buf), "%.0f ns", v);
    } else if (unit == "/s") {
        // Rates stay in millions whatever their size, so 250000 reads "0.25 M/s".
        snprintf(buf, sizeof(buf), "%.2f M/s", v / 1e6);
    } else {
        snprintf(buf, sizeof(buf), "%.3g", v);
    }
    return buf;
}

} // namespace

void print(const Workload &w)
{
    printf("\n%s  %s (%s)\n", w.id.c_str(), w.title.c_str(), w.placement.c_str());
    for (const Row &r : w.rows) {
        printf("  %-10s", r.peer.c_str());
        for (size_t i = 0; i < r.figures.size(); i++) {
            const Figure &f = r.figures[i];
            // A noted figure prints its reason in place of numbers and skips the ratio as well.
            if (!f.note.empty()) {
                printf("  %s: %s", f.metric.c_str(), f.note.c_str());
                continue;
            }
            std::string cell = f.metric + " " + human(f.median(), f.unit);
            // A single sample has no spread to show. The test also keeps min() and max() from
            // dereferencing the end of an empty vector.
            if (f.samples.size() > 1)
                cell += " [" + human(f.min(), f.unit) + " .. " + human(f.max(), f.unit) + "]";
            // The index goes along with the row because libplinth's figure is looked up at the
            // same position in its own row.
            const Ratio ratio = to_libplinth(w, r, i);
            char text[64];
            // Several paired rounds print the median ratio with its range, one round prints the
            // bare ratio, and none leaves an empty string, so the append below adds nothing.
            if (ratio.rounds > 1)
                snprintf(text, sizeof(text), " (x%.2f [%.2f .. %.2f])", ratio.median, ratio.min,
                         ratio.max);
            else if (ratio.rounds == 1)
                snprintf(text, sizeof(text), " (x%.2f)", ratio.median);
            else
                text[0] = '\0';
            cell += text;
            // Pads to 44 columns so that figures line up across peers; a longer cell is printed
            // whole and pushes the rest of its row right.
            printf("  %-44s", cell.c_str());
        }
        printf("\n");
    }
}

void write_json(const std::string &path, const std::vector<Workload> &all, bool quick,
                const std::string &pinned, int64_t seconds)
{
    // Mode "w" empties an existing file. If the open fails, the reason goes to stderr and the
    // caller gets no result to test.
    FILE *f = fopen(path.c_str(), "w");
    if (!f) {
        perror(path.c_str());
        return;
    }
    // Zeroed first, so the machine and release print as empty strings if uname fails.
    utsname u{};
    uname(&u);
    fprintf(f,
            "{\n  \"quick\": %s,\n  \"machine\": \"%s %s, %ld cpus\",\n  \"pinned\": "
            "\"%s\",\n  \"seconds\": %lld,\n  \"results\": [\n",
            quick ? "true" : "false", u.machine, u.release, sysconf(_SC_NPROCESSORS_ONLN),
            pinned.c_str(), static_cast<long long>(seconds));
    // Shared by all three loops: each object but the first writes the comma before itself, so none
    // trails after the last one.
    bool first = true;
    for (const Workload &w : all)
        for (const Row &r : w.rows)
            for (size_t i = 0; i < r.figures.size(); i++) {
                const Figure &fig = r.figures[i];
                fprintf(f,
                        "%s    {\"workload\": \"%s\", \"placement\": \"%s\", \"peer\": \"%s\", "
                        "\"metric\": \"%s\", \"samples\": %zu, ",
                        first ? "" : ",\n", w.id.c_str(), w.placement.c_str(), r.peer.c_str(),
                        fig.metric.c_str(), fig.samples.size());
                // Either branch completes the object after the comma that follows "samples".
                if (!fig.note.empty())
                    fprintf(f, "\"note\": \"%s\"", fig.note.c_str());
                else
                    fprintf(f, "\"unit\": \"%s\", \"median\": %.6g, \"min\": %.6g, \"max\": %.6g",
                            fig.unit.c_str(), fig.median(), fig.min(), fig.max());
                const Ratio ratio = to_libplinth(w, r, i);
                // The key is left out when nothing could be paired, as in libplinth's own row.
                if (ratio.rounds > 0)
                    fprintf(f,
                            ", \"to_libplinth\": {\"median\": %.4g, \"min\": %.4g, \"max\": "
                            "%.4g}",
                            ratio.median, ratio.min, ratio.max);
                fprintf(f, "}");
                first = false;
            }
    fprintf(f, "\n  ]\n}\n");
    fclose(f);
}

} // namespace bench
