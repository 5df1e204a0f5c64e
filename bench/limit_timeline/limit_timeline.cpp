// Seeded random timelines of the grid operator's limits against the whole daemon in process, many at a time: the
// seeds whose timeline breaks a check, with what broke.
//
//   limit_timeline [--seeds 1-5000] [--family lpc|lpp|all] [-j N] [--report] [--all] [--trace FROM-TO]
//                  [--slow-hub MIN-MAX]
//
// --seeds takes a range ("1-5000"), a list ("3,17,42") or one seed. Each seed runs in a child process of its own, at
// most N side by side; the lines come back in seed order. --report prints each failing seed's whole timeline with the
// cycles that broke the checks and their figures (a seed alone replays it: `limit_timeline --seeds 17 --report`);
// --all prints the seeds that passed as well; --trace prints the household at every pause and each of the daemon's
// writes between FROM and TO seconds after the start; --slow-hub runs every timeline against a hub that carries each
// write out MIN to MAX seconds after it answered it. The exit status is 1 when a seed failed, 2 for a bad command
// line.
#include "sim/limit_timeline.hpp"
#include "child_run.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using quellis::sim::TimelineFamily;

void usage(std::FILE *to) {
    std::fputs("usage: limit_timeline [--seeds 1-5000 | 3,17,42] [--family lpc|lpp|all] [-j N] [--report] [--all]\n"
               "                      [--trace FROM-TO] [--slow-hub MIN-MAX]\n",
               to);
}

std::optional<std::uint64_t> seed_arg(const std::string &text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 19)
        return std::nullopt;
    return std::stoull(text);
}

// "1-5000", "3,17,42" or "17"; at most a million seeds.
std::optional<std::vector<std::uint64_t>> seeds_arg(const std::string &text) {
    std::vector<std::uint64_t> seeds;
    std::size_t from = 0;
    while (from <= text.size()) {
        const std::size_t comma = std::min(text.find(',', from), text.size());
        const std::string part = text.substr(from, comma - from);
        const std::size_t dash = part.find('-');
        const auto first = seed_arg(part.substr(0, dash));
        const auto last = dash == std::string::npos ? first : seed_arg(part.substr(dash + 1));
        if (!first || !last || *last < *first || *last - *first >= 1000000 - seeds.size())
            return std::nullopt;
        for (std::uint64_t s = *first; s <= *last; ++s)
            seeds.push_back(s);
        from = comma + 1;
    }
    return seeds;
}

} // namespace

int main(int argc, char **argv) {
    std::vector<std::uint64_t> seeds;
    for (std::uint64_t s = 1; s <= 100; ++s)
        seeds.push_back(s);
    TimelineFamily family = TimelineFamily::Consumption;
    int jobs = 1;
    bool report = false, all = false;
    std::optional<quellis::sim::TimelineTrace> trace;
    double slow_min_s = 0, slow_max_s = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char *next = i + 1 < argc ? argv[i + 1] : "";
        if (arg == "--seeds") {
            auto parsed = seeds_arg(next);
            if (!parsed) {
                std::fprintf(stderr, "limit_timeline: --seeds takes a range or list of seeds, not \"%s\"\n", next);
                return 2;
            }
            seeds = std::move(*parsed);
            ++i;
        } else if (arg == "--family") {
            auto parsed = quellis::sim::family_from_name(next);
            if (!parsed) {
                std::fprintf(stderr, "limit_timeline: --family takes lpc, lpp or all\n");
                return 2;
            }
            family = *parsed;
            ++i;
        } else if (arg == "-j" || arg == "--jobs") {
            jobs = std::atoi(next);
            if (jobs < 1 || jobs > 64) {
                std::fprintf(stderr, "limit_timeline: -j takes 1 to 64\n");
                return 2;
            }
            ++i;
        } else if (arg == "--trace") {
            quellis::sim::TimelineTrace t;
            if (std::sscanf(next, "%lf-%lf", &t.from_s, &t.to_s) != 2 || t.to_s < t.from_s) {
                std::fprintf(stderr, "limit_timeline: --trace takes FROM-TO, seconds after the start\n");
                return 2;
            }
            trace = t;
            report = true;
            ++i;
        } else if (arg == "--slow-hub") {
            if (std::sscanf(next, "%lf-%lf", &slow_min_s, &slow_max_s) != 2 || !(slow_min_s >= 0) ||
                !(slow_max_s >= slow_min_s) || slow_max_s > 60) {
                std::fprintf(stderr, "limit_timeline: --slow-hub takes MIN-MAX, seconds from 0 to 60\n");
                return 2;
            }
            ++i;
        } else if (arg == "--report") {
            report = true;
        } else if (arg == "--all") {
            all = true;
        } else if (arg == "-h" || arg == "--help") {
            usage(stdout);
            return 0;
        } else {
            std::fprintf(stderr, "limit_timeline: unknown argument %s\n", arg.c_str());
            usage(stderr);
            return 2;
        }
    }

    const auto wall_start = std::chrono::steady_clock::now();
    // The first line a child writes back is its summary; the rest, its report.
    std::vector<ChildRun> children(seeds.size());
    std::vector<std::uint64_t> failed;
    std::map<std::string, int> by_kind;
    std::size_t started = 0;
    for (std::size_t done = 0; done < seeds.size(); ++done) {
        for (; started < seeds.size() && started < done + static_cast<std::size_t>(jobs); ++started) {
            const std::uint64_t seed = seeds[started];
            children[started] = start_child_run("limit_timeline", [&, seed] {
                auto timeline = quellis::sim::make_timeline(seed, family);
                timeline.slow_hub_min_s = slow_min_s;
                timeline.slow_hub_max_s = slow_max_s;
                const auto r = quellis::sim::run_timeline(timeline, trace);
                std::string text = r.summary() + "\n";
                for (const auto &b : r.breaches)
                    text += "kind " + quellis::sim::breach_name(b.kind) + "\n";
                if (report && (!r.passed() || all))
                    text += r.report() + r.trace;
                return ChildResult{text, r.passed() ? 0 : 3};
            });
        }
        ChildRun &child = children[done];
        finish_child_run(child);
        if (!child.ok)
            failed.push_back(seeds[done]);
        std::string text = child.output.empty()
                               ? fmt::format("seed {}: ended without a result ({})\n", seeds[done], child.ended)
                               : child.output;
        std::string shown, kinds;
        std::map<std::string, bool> seen;
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t end = std::min(text.find('\n', at), text.size());
            const std::string line = text.substr(at, end - at);
            if (line.rfind("kind ", 0) == 0) {
                if (!seen[line.substr(5)])
                    ++by_kind[line.substr(5)];
                seen[line.substr(5)] = true;
            } else {
                shown += line + "\n";
            }
            at = end + 1;
        }
        if (!child.ok || all)
            std::fputs(shown.c_str(), stdout);
        std::fflush(stdout);
        children[done] = {};
    }
    const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    std::printf("\n%zu of %zu seeds failed (family %s%s, %.0f s wall, -j %d)\n", failed.size(), seeds.size(),
                quellis::sim::family_name(family).c_str(),
                slow_max_s > 0 ? fmt::format(", slow hub {}-{} s", slow_min_s, slow_max_s).c_str() : "", wall_s, jobs);
    for (const auto &[kind, n] : by_kind)
        std::printf("  %s: %d seeds\n", kind.c_str(), n);
    if (!failed.empty()) {
        std::string list;
        for (auto s : failed)
            list += (list.empty() ? "" : ",") + std::to_string(s);
        std::printf("failing seeds: %s\n", list.c_str());
    }
    return failed.empty() ? 0 : 1;
}
