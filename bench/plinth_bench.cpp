// plinth-bench: the work queue against the deferred-work mechanisms a service author would pick
// instead, on the same workloads, in one run on one machine.
//
//   plinth-bench [--quick] [--placement both|unpinned|pinned] [--json FILE] [--peers a,b,...]
//                [--workloads W1,W2,...]
//
// Each figure is the median of several repetitions, with their min and max. The repetitions are
// taken in rounds: each round runs every peer once under each placement, starting from another
// peer each round, so that every peer meets the same spells of a noisy host. Two placements
// (see Placement): unpinned, the threads where the scheduler puts them, as a service runs; and
// pinned, the measuring thread and each loop thread on two CPUs of their own. W8 and W9, ten
// seconds a figure, run unpinned only unless a placement is asked for. --quick runs every workload and
// peer small, as a smoke test: it says nothing about speed.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

#include "peer.h"
#include "report.h"
#include "stats.h"
#include "workloads.h"

using namespace bench;

namespace {

struct PeerSpec {
    const char *name;
    std::unique_ptr<Peer> (*make)();
};

const PeerSpec kPeers[] = {
    {"libplinth", make_plinth},  {"floor", make_floor},   {"protocol", make_protocol},
    {"libuv", make_libuv},       {"asio", make_asio},     {"glib", make_glib},
    {"libevent", make_libevent}, {"looper", make_looper},
};

bool listed(const std::string &list, const std::string &name)
{
    if (list.empty())
        return true;
    return ("," + list + ",").find("," + name + ",") != std::string::npos;
}

void usage(FILE *to)
{
    fprintf(to, "usage: plinth-bench [--quick] [--placement P] [--json FILE] [--peers a,b] "
                "[--workloads W1,W2]\n"
                "\n"
                "Measures the work queue against what a service would use instead.\n"
                "  --quick        every workload small: a smoke test\n"
                "  --placement    both (the default), unpinned (the threads where the scheduler "
                "puts\n"
                "                 them) or pinned (the measuring thread and each loop thread on "
                "a CPU\n"
                "                 of their own); W8 and W9 run unpinned only unless this is given\n"
                "  --no-pin       the same as --placement unpinned\n"
                "  --json FILE    also write the figures to FILE as JSON\n"
                "  --peers        a comma-separated list of:");
    for (const PeerSpec &ps : kPeers)
        fprintf(to, " %s", ps.name);
    fprintf(to, "\n  --workloads    a comma-separated list of:\n");
    for (const WorkloadSpec &ws : workloads())
        fprintf(to, "                   %s  %s\n", ws.id, ws.title);
}

// A comma-separated list of names, each of which must be one of `known`; the first that is not
// is returned in `bad`.
template <typename Table, typename NameOf>
bool valid_list(const std::string &list, const Table &known, NameOf name, std::string *bad)
{
    size_t start = 0;
    for (;;) {
        const size_t comma = list.find(',', start);
        const std::string item = list.substr(start, comma - start);
        bool found = false;
        for (const auto &k : known)
            found = found || item == name(k);
        if (!found) {
            *bad = item;
            return false;
        }
        if (comma == std::string::npos)
            return true;
        start = comma + 1;
    }
}

int usage_error(const std::string &what)
{
    fprintf(stderr, "plinth-bench: %s\n\n", what.c_str());
    usage(stderr);
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    bool quick = false, peers_given = false, workloads_given = false;
    std::string json, peers, workloads, placement;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        } else if (a == "--quick") {
            quick = true;
        } else if (a == "--no-pin") {
            placement = "unpinned";
        } else if (a == "--json" || a == "--peers" || a == "--workloads" || a == "--placement") {
            if (!has_value)
                return usage_error(a + " needs a value");
            (a == "--json"        ? json
             : a == "--peers"     ? peers
             : a == "--placement" ? placement
                                  : workloads) = argv[++i];
            peers_given = peers_given || a == "--peers";
            workloads_given = workloads_given || a == "--workloads";
        } else {
            return usage_error("unknown argument: " + a);
        }
    }
    if (!placement.empty() && placement != "both" && placement != "unpinned" &&
        placement != "pinned")
        return usage_error("unknown placement: '" + placement + "'");
    std::string bad;
    if (peers_given &&
        !valid_list(
            peers, kPeers, [](const PeerSpec &p) { return std::string(p.name); }, &bad))
        return usage_error("unknown peer: '" + bad + "'");
    if (workloads_given &&
        !valid_list(
            workloads, bench::workloads(), [](const WorkloadSpec &w) { return std::string(w.id); }, &bad))
        return usage_error("unknown workload: '" + bad + "'");
    const Sizes &s = sizes(quick);

    // Before any thread starts: the namespace is the whole process's.
    if (listed(workloads, "W8") && listed(peers, "libplinth"))
        make_wake_lock_files();
    const Placement where = place_threads(true);
    (void)place_threads(false);
    const std::string pinned =
        where.loop_cpu < 0 ? std::string("not possible here")
                           : "measuring thread on cpu " + std::to_string(where.producer_cpu) +
                                 ", loop threads on cpu " + std::to_string(where.loop_cpu);

    utsname u{};
    uname(&u);
    printf("plinth-bench%s on %s %s, %ld cpus; pinned: %s; median of repetitions [min .. max], "
           "(xN [min .. max]) = peer / libplinth, the rounds' ratios\n",
           quick ? " --quick" : "", u.machine, u.release, sysconf(_SC_NPROCESSORS_ONLN),
           pinned.c_str());

    std::vector<const PeerSpec *> chosen;
    for (const PeerSpec &ps : kPeers)
        if (listed(peers, ps.name))
            chosen.push_back(&ps);

    const int64_t began = now_ns();
    std::vector<Workload> all;
    int missing = 0;
    for (const WorkloadSpec &ws : bench::workloads()) {
        if (!listed(workloads, ws.id))
            continue;
        std::vector<bool> pins;
        const bool long_one = std::string(ws.id) == "W8" || std::string(ws.id) == "W9";
        if (placement == "unpinned" || (placement.empty() && long_one))
            pins = {false};
        else if (placement == "pinned")
            pins = {true};
        else
            pins = {false, true};
        if (where.loop_cpu < 0)
            pins.erase(std::remove(pins.begin(), pins.end(), true), pins.end());
        if (pins.empty())
            continue;
        std::vector<Workload> ws_all;
        for (const bool pin : pins)
            ws_all.push_back(Workload{ws.id, ws.title, pin ? "pinned" : "unpinned", {}});
        const int rounds = rounds_of(s, ws.id);
        for (int round = 0; round < rounds; round++) {
            for (size_t pl = 0; pl < pins.size(); pl++) {
                (void)place_threads(pins[pl]);
                Workload &w = ws_all[pl];
                // Each round starts from another peer: none is always first after the last.
                for (size_t k = 0; k < chosen.size(); k++) {
                    const size_t at = (k + static_cast<size_t>(round)) % chosen.size();
                    auto peer = chosen[at]->make();
                    std::vector<Figure> figures = ws.run(*peer, s);
                    if (round == 0 && k == 0)
                        for (const PeerSpec *ps : chosen)
                            w.rows.push_back(Row{ps->name, {}});
                    if (w.rows[at].figures.empty())
                        w.rows[at].figures = std::move(figures);
                    else
                        merge(&w.rows[at].figures, figures);
                }
            }
        }
        (void)place_threads(false);
        for (Workload &w : ws_all) {
            for (const Row &row : w.rows)
                for (const Figure &f : row.figures)
                    missing += f.note.empty() && f.samples.empty();
            print(w);
            fflush(stdout);
            all.push_back(std::move(w));
        }
    }
    if (!json.empty())
        write_json(json, all, quick, pinned, (now_ns() - began) / 1000000000);
    if (missing) {
        fprintf(stderr, "plinth-bench: %d figures were not produced\n", missing);
        return 1;
    }
    return 0;
}
