// The settings store's reads, as start-up does them (a few dozen reads of different keys), over a settings file near
// the size bound: ours against the peer that reads and parses the whole file on every read. The "ratio" counter is
// ours / the peer.
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "CorvaneRecorder/settings/Settings.hpp"
#include "Platform/system/Files.hpp"

namespace {

constexpr int kReads = 34;

// A JSON object of about 900 KB: many keys, as a file grown by other tools would be.
std::string largeSettings() {
    nlohmann::json object = nlohmann::json::object();
    for (int i = 0; object.dump().size() < 900 * 1024; ++i) object["key" + std::to_string(i)] = std::string(200, 'x');
    object["darkMode"] = true;
    return object.dump();
}

double secondsOf(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_SettingsReadsAgainstParsingEachRead(benchmark::State& state) {
    platform::fs::TemporaryDirectory dir("corvane-settings-bench");
    const auto file = dir.path() / "settings.json";
    platform::fs::writeFile(file, largeSettings());
    double ours = 0, peer = 0;
    for (auto _ : state) {
        corvane::JsonFileSettings settings(file);
        ours += secondsOf([&] {
            for (int i = 0; i < kReads; ++i) benchmark::DoNotOptimize(settings.boolean(i % 2 ? "darkMode" : "other"));
        });
        peer += secondsOf([&] {
            for (int i = 0; i < kReads; ++i) {
                const auto parsed = nlohmann::json::parse(platform::fs::readFile(file), nullptr, false);
                benchmark::DoNotOptimize(parsed.contains(i % 2 ? "darkMode" : "other"));
            }
        });
    }
    state.counters["ours_ms"] = benchmark::Counter(1000 * ours / static_cast<double>(state.iterations()));
    state.counters["peer_ms"] = benchmark::Counter(1000 * peer / static_cast<double>(state.iterations()));
    state.counters["ratio"] = benchmark::Counter(peer > 0 ? ours / peer : 0);
}
BENCHMARK(BM_SettingsReadsAgainstParsingEachRead)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
