// The cost of one write of the shared download list: a round takes the state file's lock, reads and parses
// the file, merges it with the table and writes it anew (synced). Measured with 10, 1,000 and 5,000 tasks
// in the list, on the folder given by MARROWLIGHT_BENCH_DIR (default: the system's temporary folder).
//
//   build/bench/state_round_bench --benchmark_min_time=2
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "download/manager.hpp"
#include "download/task.hpp"

namespace {

namespace fs = std::filesystem;
using namespace marrowlight::download;

fs::path benchDir() {
  const char* dir = std::getenv("MARROWLIGHT_BENCH_DIR");
  return fs::path(dir != nullptr ? dir : fs::temp_directory_path().string()) / "marrowlight-state-bench";
}

// One write round with `count` ended tasks in the list: setOutput of a running task writes the file.
void BM_SaveRound(benchmark::State& state) {
  const auto count = static_cast<int>(state.range(0));
  const fs::path dir = benchDir();
  fs::remove_all(dir);
  fs::create_directories(dir / "state");
  std::vector<Task> tasks;
  for (int i = 0; i < count; ++i) {
    Task t;
    t.ID = "task" + std::to_string(100000000000000000LL + i) + "xx";
    t.Title = "An ordinary video title, as long as sites make them " + std::to_string(i);
    t.Kind = "progressive";
    t.Status = "completed";
    t.FilePath = "/home/user/Downloads/Marrowlight/" + t.Title + ".mp4";
    t.FileName = t.Title + ".mp4";
    t.Directory = "/home/user/Downloads/Marrowlight";
    t.Progress = 100;
    t.DownloadedBytes = t.TotalBytes = 123456789;
    t.Threads = 8;
    t.CreatedAt = t.UpdatedAt = "2025-03-01T12:15:07+08:00";
    tasks.push_back(std::move(t));
  }
  std::ofstream(dir / "state" / "downloads.json", std::ios::binary) << encodeTaskList(tasks);
  Manager manager(Manager::Options{.root = (dir / "Downloads").string(),
                                   .statePath = (dir / "state" / "downloads.json").string()});
  Task running;
  running.Title = "running";
  running.Kind = "progressive";
  auto created = manager.createTask(running);
  if (!created) {
    state.SkipWithError(created.error().text().c_str());
    return;
  }
  int n = 0;
  for (auto _ : state) manager.setOutput(created->ID, (dir / ("v" + std::to_string(++n) + ".mp4")).string());
  state.counters["fileBytes"] = static_cast<double>(fs::file_size(dir / "state" / "downloads.json"));
  fs::remove_all(dir);
}
BENCHMARK(BM_SaveRound)->Arg(10)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace
