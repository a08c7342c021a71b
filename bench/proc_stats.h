// What the benchmarks that run the real binary read of processes: CPU ticks and memory from /proc,
// the cores the measured programs run on, and the programs beside the benchmark.
#pragma once

#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "base/process.h"
#include "loopback.h"

namespace wv::bench {

inline std::filesystem::path here() { return std::filesystem::read_symlink("/proc/self/exe").parent_path(); }

// The parent, the name and the CPU ticks (user + system) of a process; ppid -1 when it is gone.
struct ProcStat {
  int ppid = -1;
  std::string comm;
  long ticks = 0;
};

inline ProcStat procStat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ProcStat p;
  auto open = s.find('('), close = s.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return p;
  p.comm = s.substr(open + 1, close - open - 1);
  char state = 0;
  long utime = 0, stime = 0;
  int ppid = 0;
  // Fields after the name: state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
  if (std::sscanf(s.c_str() + close + 1, " %c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &state, &ppid,
                  &utime, &stime) == 4) {
    p.ppid = ppid;
    p.ticks = utime + stime;
  }
  return p;
}

// CPU ticks of every ffmpeg whose parent is `parent`, by pid.
inline std::map<pid_t, long> ffmpegTicks(pid_t parent) {
  std::map<pid_t, long> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    pid_t pid = std::atoi(e.path().filename().c_str());
    if (pid <= 0) continue;
    ProcStat p = procStat(pid);
    if (p.ppid == parent && p.comm == "ffmpeg") out[pid] = p.ticks;
  }
  return out;
}

// Ticks used between two samples by the processes present in both (and a count of those that ended).
inline long spent(const std::map<pid_t, long>& a, const std::map<pid_t, long>& b, int& lost) {
  long sum = 0;
  for (const auto& [pid, t] : a) {
    auto it = b.find(pid);
    if (it == b.end()) {
      ++lost;
      continue;
    }
    sum += it->second - t;
  }
  return sum;
}

inline long statusKB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + ":")) return std::atol(line.c_str() + key.size() + 1);
  return 0;
}

// The measured cores and the rest, as taskset lists; nothing when WV_BENCH_CPUS is not a list of
// cores this process may use.
struct Cores {
  std::string measured, engine;
};
inline std::optional<Cores> benchCores() {
  const char* given = std::getenv("WV_BENCH_CPUS");
  const std::string list = given && *given ? given : "0,1";
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return std::nullopt;
  std::set<int> measured;
  for (std::size_t at = 0; at <= list.size();) {
    std::size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    const std::string item = list.substr(at, end - at);
    const int size = static_cast<int>(item.size());
    int lo = -1, hi = -1, used = 0;
    if (std::sscanf(item.c_str(), "%d-%d%n", &lo, &hi, &used) != 2 || used != size) {
      used = 0;
      if (std::sscanf(item.c_str(), "%d%n", &lo, &used) != 1 || used != size) return std::nullopt;
      hi = lo;
    }
    if (lo < 0 || hi < lo || hi >= CPU_SETSIZE) return std::nullopt;
    for (int c = lo; c <= hi; ++c) {
      if (!CPU_ISSET(c, &allowed)) return std::nullopt;
      measured.insert(c);
    }
    at = end + 1;
  }
  std::string engine;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &allowed) && !measured.contains(c)) engine += (engine.empty() ? "" : ",") + std::to_string(c);
  }
  if (engine.empty()) engine = list;  // no core to spare: the engine shares them
  return Cores{list, engine};
}

inline bool waitFor(const std::function<bool()>& cond, std::chrono::seconds within) {
  for (auto until = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < until;) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return cond();
}

// A "Key:  123 kB" line of /proc/<pid>/smaps_rollup (Pss: the process's share of the pages it maps,
// shared libraries split among their users); 0 when the process is gone.
inline long smapsKB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + ":")) return std::atol(line.c_str() + key.size() + 1);
  return 0;
}

// The real binary pinned to the measured cores, with only loopback reachable, its folders, the stand-in
// engine and Debian's ffmpeg.
inline ChildSpec serverOnCores(const Cores& cores, const std::string& data, const std::string& media,
                               const std::string& engine, int rtsp) {
  ChildSpec server;
  server.program = "taskset";
  server.args = {"-c", cores.measured, (here() / "wardvale").string()};
  server.cleanEnv = true;
  server.env = {{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
                {"WV_OUTBOUND", "loopback"},
                {"WV_DATA", data},
                {"WV_MEDIA", media},
                {"WV_BIND", "127.0.0.1"},
                {"WV_PORT", "0"},
                {"WV_GO2RTC", engine},
                {"WV_GO2RTC_API", "127.0.0.1:" + std::to_string(freeLoopbackPort())},
                {"WV_RTSP_PORT", std::to_string(rtsp)},
                {"WV_WEBRTC_PORT", std::to_string(freeLoopbackPort())},
                {"WV_FFMPEG", "/usr/bin/ffmpeg"}};
  return server;
}

}  // namespace wv::bench
