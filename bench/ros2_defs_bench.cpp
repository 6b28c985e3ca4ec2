// Reading and importing Debian's ROS message packages (the test corpus, installed by
// scripts/setup): a zip archive of them scanned and parsed cold, the same read from its type
// cache, a directory scan, and the import into a fresh registry. Argument 0 is the corpus as
// shipped (ROS 1: messages with a bare Header are left out), 1 the corpus ported to ROS 2
// conventions as the tests port it (every definition read and imported).

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/zip_support.hpp"
#include "exec-graph-runner/registry/builtins.hpp"
#include "plugin-ros2/ext_types/ros2_import.hpp"
#include "plugin-ros2/ext_types/ros2_read.hpp"
#include "plugin-ros2/ext_types/type_cache.hpp"
#include "support/log.hpp"

namespace {

namespace fs = std::filesystem;
using namespace plugin_ros2::ext_types;
using vantorel_bench::write_zip;

constexpr const char* corpus_packages[] = {
    "std_msgs",        "geometry_msgs", "sensor_msgs",     "nav_msgs",       "actionlib_msgs",
    "diagnostic_msgs", "shape_msgs",    "stereo_msgs",     "trajectory_msgs", "visualization_msgs",
    "tf2_msgs",        "map_msgs",      "move_base_msgs",  "pcl_msgs",       "rosgraph_msgs",
};

// ROS 1 to ROS 2: no indentation, lower-case field names, std_msgs/Header, builtin_interfaces
// Time and Duration.
std::string port_to_ros2(std::string_view text) {
    std::string out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string line(text.substr(start, end - start));
        line.erase(0, std::min(line.size(), line.find_first_not_of(" \t")));
        if (!line.empty() && line[0] != '#' && line != "---") {
            const std::size_t blank = line.find_first_of(" \t");
            const std::string type = line.substr(0, blank);
            std::string rest = blank == std::string::npos ? "" : line.substr(blank);
            const std::size_t bracket = type.find('[');
            std::string base = type.substr(0, bracket);
            const std::string suffix = bracket == std::string::npos ? "" : type.substr(bracket);
            if (base == "Header") base = "std_msgs/Header";
            if (base == "time") base = "builtin_interfaces/Time";
            if (base == "duration") base = "builtin_interfaces/Duration";
            const std::size_t name_at = rest.find_first_not_of(" \t");
            if (name_at != std::string::npos && rest.find('=') == std::string::npos)
                for (std::size_t i = name_at; i < rest.size() && rest[i] != ' ' && rest[i] != '\t'; ++i)
                    rest[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(rest[i])));
            line = base + suffix + rest;
        }
        out += line + "\n";
        start = end + 1;
    }
    return out;
}

// The corpus laid out as interface packages in a fresh folder, once per process, with zip
// archives of it as shipped and ported; the working directory moves there, where the type
// caches go.
struct Corpus {
    fs::path dir;
    fs::path zip;
    fs::path ported_zip;
    bool ok = false;

    Corpus() {
        support::log::install(support::log::Filter::with_default(support::log::Level::off), false);
        std::string pattern = (fs::temp_directory_path() / "ros2-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) return;
        dir = fs::path(pattern) / "defs";
        zip = fs::path(pattern) / "corpus.zip";
        std::vector<std::pair<std::string, std::string>> entries;  // name, content
        for (const char* package : corpus_packages) {
            const fs::path share = fs::path("/usr/share") / package;
            if (!fs::is_directory(share)) return;
            entries.push_back({std::string(package) + "/package.xml",
                               std::string("<package><name>") + package + "</name></package>"});
            for (const char* kind : {"msg", "srv"}) {
                if (!fs::is_directory(share / kind)) continue;
                for (const auto& e : fs::directory_iterator(share / kind)) {
                    std::ifstream in(e.path(), std::ios::binary);
                    entries.push_back({std::string(package) + "/" + kind + "/" + e.path().filename().string(),
                                       std::string((std::istreambuf_iterator<char>(in)), {})});
                }
            }
        }
        std::sort(entries.begin(), entries.end());
        for (const auto& [name, content] : entries) {
            fs::create_directories((dir / name).parent_path());
            std::ofstream(dir / name, std::ios::binary) << content;
        }
        write_zip(zip, entries);
        auto ported = entries;
        for (auto& [name, content] : ported)
            if (!name.ends_with("package.xml")) content = port_to_ros2(content);
        ported.push_back({"builtin_interfaces/package.xml", "<package><name>builtin_interfaces</name></package>"});
        ported.push_back({"builtin_interfaces/msg/Duration.msg", "int32 sec\nuint32 nanosec\n"});
        ported.push_back({"builtin_interfaces/msg/Time.msg", "int32 sec\nuint32 nanosec\n"});
        ported_zip = fs::path(pattern) / "ported.zip";
        write_zip(ported_zip, ported);
        fs::current_path(pattern);
        ok = true;
    }
    ~Corpus() {
        std::error_code ec;
        fs::remove_all(dir.parent_path(), ec);
    }
};

Corpus& corpus() {
    static Corpus c;
    return c;
}

const fs::path& archive_of(const benchmark::State& state) {
    return state.range(0) == 0 ? corpus().zip : corpus().ported_zip;
}

void report(benchmark::State& state, const Ros2TypeSet& set) {
    state.counters["messages"] = static_cast<double>(set.messages.size());
    state.counters["services"] = static_cast<double>(set.services.size());
}

// Archive read with no cache file: open, scan, parse, collect, write the cache.
void BM_Ros2CorpusZipCold(benchmark::State& state) {
    if (!corpus().ok) return state.SkipWithError("Debian ROS message packages missing: run scripts/setup");
    const fs::path cache = *type_cache_path(archive_of(state));
    Ros2TypeSet set;
    for (auto _ : state) {
        fs::remove(cache);
        set = *read_ros2_packages(archive_of(state));
        benchmark::DoNotOptimize(set);
    }
    report(state, set);
}
BENCHMARK(BM_Ros2CorpusZipCold)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Archive read from a matching cache file.
void BM_Ros2CorpusZipFromCache(benchmark::State& state) {
    if (!corpus().ok) return state.SkipWithError("Debian ROS message packages missing: run scripts/setup");
    Ros2TypeSet set = *read_ros2_packages(archive_of(state));
    for (auto _ : state) {
        set = *read_ros2_packages(archive_of(state));
        benchmark::DoNotOptimize(set);
    }
    report(state, set);
}
BENCHMARK(BM_Ros2CorpusZipFromCache)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Ros2CorpusDirectory(benchmark::State& state) {
    if (!corpus().ok) return state.SkipWithError("Debian ROS message packages missing: run scripts/setup");
    Ros2TypeSet set;
    for (auto _ : state) {
        set = *read_ros2_packages(corpus().dir);
        benchmark::DoNotOptimize(set);
    }
    report(state, set);
}
BENCHMARK(BM_Ros2CorpusDirectory)->Unit(benchmark::kMillisecond);

// The import alone, into a fresh registry with the built-in catalogue (made outside the timing).
void BM_Ros2CorpusImport(benchmark::State& state) {
    if (!corpus().ok) return state.SkipWithError("Debian ROS message packages missing: run scripts/setup");
    const Ros2TypeSet set = *read_ros2_packages(archive_of(state));
    for (auto _ : state) {
        state.PauseTiming();
        auto registry = exec_graph_runner::registry::new_with_builtins();
        state.ResumeTiming();
        ros2_import::import_ros2_definitions(registry, set);
        state.PauseTiming();
        registry.reset();
        state.ResumeTiming();
    }
    report(state, set);
}
BENCHMARK(BM_Ros2CorpusImport)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
