// The floor of loading a graph file: the time the JSON parsers alone take on it, for
// scripts/graph-load-sizes. `vantorel-json-floor FILE` prints, each the best of a few runs:
//
//   parse     support::json::parse: the whole file into a tree (and the tree destroyed)
//   check     support::json::TextReader: the whole file checked as `parse` checks it,
//             nothing built (the reader that loading reads records with)
//   simdjson  simdjson's DOM parser, when the benchmarks were built with it

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <boost/json/value.hpp>

#include "support/json/parse.hpp"

#ifdef VANTOREL_HAVE_SIMDJSON
#include <simdjson.h>
#endif

namespace {

template <class F>
double best_seconds(int runs, F&& f) {
    double best = 1e100;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (!f()) return -1.0;
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        best = std::min(best, elapsed.count());
    }
    return best;
}

void report(const char* name, double seconds) {
    if (seconds < 0) {
        std::printf("%s failed\n", name);
    } else {
        std::printf("%-9s %.4f s\n", name, seconds);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: vantorel-json-floor FILE\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "vantorel-json-floor: cannot read %s\n", argv[1]);
        return 1;
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();
    constexpr int runs = 3;

    report("parse", best_seconds(runs, [&] { return support::json::parse(text).has_value(); }));
    report("check", best_seconds(runs, [&] {
               support::json::TextReader r(text);
               r.check_skipped();
               return r.skip_value() && r.finish();
           }));
#ifdef VANTOREL_HAVE_SIMDJSON
    const simdjson::padded_string padded(text);
    simdjson::dom::parser parser;
    report("simdjson", best_seconds(runs, [&] { return parser.parse(padded).error() == simdjson::SUCCESS; }));
#endif
    return 0;
}
