// Backups to S3: a 500 MB recording uploaded to npm's s3rver on a loopback port. The upload streams the
// file (a hashing pass, then the body piece by piece), so the server's resident memory may grow by less
// than 16 MiB however large the file is; the run fails when it grows more.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "core/settings.h"
#include "loopback.h"
#include "ops/backup.h"
#include "proc_stats.h"

namespace wv {
namespace {

constexpr int64_t kFileBytes = 500LL << 20;
constexpr long kLimitKB = 16 << 10;

// The high-water mark of resident memory starts again from the current size.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_S3Upload500MB(benchmark::State& state) {
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "wv-backup-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return state.SkipWithError("no temporary folder");
  const std::string dir = tmpl;
  fs::create_directories(dir + "/s3");
  const std::string file = dir + "/segment.mp4";
  {
    // Sparse: the page cache holds what is read, which is no memory of the server's.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::ftruncate(fd, kFileBytes) != 0) return state.SkipWithError("cannot make the file");
    ::close(fd);
  }

  const int port = freeLoopbackPort();
  ChildSpec spec;
  spec.program = WV_SOURCE_DIR "/node_modules/.bin/s3rver";
  spec.args = {"-d", dir + "/s3", "-a", "127.0.0.1", "-p", std::to_string(port), "-s", "--configure-bucket", "backups"};
  spec.stopSignal = SIGTERM;
  spec.grace = std::chrono::seconds(5);
  auto child = Child::start(spec);
  if (!child) return state.SkipWithError(child.error().message().c_str());
  std::jthread waiter([&] { child->wait(Ctx()); });
  if (!bench::waitFor(
          [&] {
            int fd = dialLoopback(port);
            if (fd >= 0) ::close(fd);
            return fd >= 0 && fs::exists(dir + "/s3/backups");
          },
          std::chrono::seconds(30))) {
    child->stop();
    return state.SkipWithError("s3rver did not start");
  }

  BackupTarget t;
  t.Kind = "s3";
  t.Endpoint = "http://127.0.0.1:" + std::to_string(port);
  t.Bucket = "backups";
  t.AccessKey = t.SecretKey = "S3RVER";
  BackupManager mgr(BackupServices{});
  long growthKB = 0;
  for (auto _ : state) {
    int fd = ::open(file.c_str(), O_RDONLY);
    resetPeak();
    const long before = bench::statusKB(::getpid(), "VmRSS");
    auto st = mgr.s3PutFile(Ctx(), t, "wardvale/recordings/cam/segment.mp4", fd, kFileBytes, file);
    growthKB = std::max(growthKB, bench::statusKB(::getpid(), "VmHWM") - before);
    ::close(fd);
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
  }
  state.counters["rss_growth_MiB"] = static_cast<double>(growthKB) / 1024.0;
  state.SetBytesProcessed(state.iterations() * kFileBytes);
  child->stop();
  waiter = {};
  fs::remove_all(dir);
  if (growthKB >= kLimitKB) state.SkipWithError("resident memory grew by 16 MiB or more");
}
BENCHMARK(BM_S3Upload500MB)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace wv
