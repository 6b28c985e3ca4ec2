// Reading and importing Debian's ROS message packages (the test corpus, installed by
// scripts/setup): a zip archive of them scanned and parsed cold, the same read from its type
// cache, a directory scan, and the import into a fresh registry.

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "exec-graph-runner/registry/data_type_catalogue.hpp"
#include "plugin-ros2/ext_types/ros2_import.hpp"
#include "plugin-ros2/ext_types/ros2_read.hpp"
#include "plugin-ros2/ext_types/type_cache.hpp"
#include "support/log.hpp"

namespace {

namespace fs = std::filesystem;
using namespace plugin_ros2::ext_types;

constexpr const char* corpus_packages[] = {
    "std_msgs",        "geometry_msgs", "sensor_msgs",     "nav_msgs",       "actionlib_msgs",
    "diagnostic_msgs", "shape_msgs",    "stereo_msgs",     "trajectory_msgs", "visualization_msgs",
    "tf2_msgs",        "map_msgs",      "move_base_msgs",  "pcl_msgs",       "rosgraph_msgs",
};

// The corpus laid out as interface packages in a fresh folder, once per process, with a zip
// archive of it; the working directory moves there, where the type cache goes.
struct Corpus {
    fs::path dir;
    fs::path zip;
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
        archive* a = archive_write_new();
        archive_write_set_format_zip(a);
        archive_write_open_filename(a, zip.c_str());
        for (const auto& [name, content] : entries) {
            fs::create_directories((dir / name).parent_path());
            std::ofstream(dir / name, std::ios::binary) << content;
            archive_entry* entry = archive_entry_new();
            archive_entry_set_pathname(entry, name.c_str());
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_perm(entry, 0644);
            archive_entry_set_size(entry, static_cast<la_int64_t>(content.size()));
            archive_write_header(a, entry);
            archive_write_data(a, content.data(), content.size());
            archive_entry_free(entry);
        }
        archive_write_close(a);
        archive_write_free(a);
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

exec_graph_runner::registry::Registry builtin_registry() {
    namespace reg = exec_graph_runner::registry;
    reg::Registry r = reg::registry_init();
    r.register_core_categories();
    r.register_default_category();
    reg::register_data_traits(r);
    reg::register_builtin_scalar_types(r);
    reg::register_operator_traits(r);
    reg::install_builtin_operator_records(r);
    return r;
}

void report(benchmark::State& state, const Ros2TypeSet& set) {
    state.counters["messages"] = static_cast<double>(set.messages.size());
    state.counters["services"] = static_cast<double>(set.services.size());
}

// Archive read with no cache file: open, scan, parse, collect, write the cache.
void BM_Ros2CorpusZipCold(benchmark::State& state) {
    if (!corpus().ok) return state.SkipWithError("Debian ROS message packages missing: run scripts/setup");
    const fs::path cache = *type_cache_path(corpus().zip);
    Ros2TypeSet set;
    for (auto _ : state) {
        fs::remove(cache);
        set = *read_ros2_packages(corpus().zip);
        benchmark::DoNotOptimize(set);
    }
    report(state, set);
}
BENCHMARK(BM_Ros2CorpusZipCold)->Unit(benchmark::kMillisecond);

// Archive read from a matching cache file.
void BM_Ros2CorpusZipFromCache(benchmark::State& state) {
    if (!corpus().ok) return state.SkipWithError("Debian ROS message packages missing: run scripts/setup");
    Ros2TypeSet set = *read_ros2_packages(corpus().zip);
    for (auto _ : state) {
        set = *read_ros2_packages(corpus().zip);
        benchmark::DoNotOptimize(set);
    }
    report(state, set);
}
BENCHMARK(BM_Ros2CorpusZipFromCache)->Unit(benchmark::kMillisecond);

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

// The import alone, into a registry with the built-in scalar types (made outside the timing).
void BM_Ros2CorpusImport(benchmark::State& state) {
    if (!corpus().ok) return state.SkipWithError("Debian ROS message packages missing: run scripts/setup");
    const Ros2TypeSet set = *read_ros2_packages(corpus().zip);
    for (auto _ : state) {
        state.PauseTiming();
        exec_graph_runner::registry::Registry r = builtin_registry();
        state.ResumeTiming();
        ros2_import::import_ros2_definitions(r, set);
        benchmark::DoNotOptimize(r);
        state.PauseTiming();
        { auto gone = std::move(r); }
        state.ResumeTiming();
    }
    report(state, set);
}
BENCHMARK(BM_Ros2CorpusImport)->Unit(benchmark::kMillisecond);

}  // namespace
