// What the plan broker adds to a question's trip: target under 1 ms from a caller's ask to its answer,
// with the agent already waiting in next_question (the broker wakes it; nothing polls).
//
// The agent here is a stand-in script that the session runs as Claude Code and that only waits; its
// MCP side is played in this process through the session's two tools, as the MCP endpoint calls them,
// so the figure is the broker's own handoff without HTTP. A session serves at most 20 questions: each
// iteration is one session whose first question (which starts the agent) is not timed, and whose other
// 19 are.
//
//   BrokerRoundTrip   the time per timed question; p50_us, p99_us and max_us over all of them.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "ai/aiplan.h"
#include "base/log.h"
#include "core/users.h"

namespace {

using namespace wv;
using Clock = std::chrono::steady_clock;

constexpr int kPerSession = 20;
const char* const kFinished = "No more questions";

void put(const std::string& path, const std::string& text, mode_t mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

std::string contentText(const Result<McpResult>& r) {
  if (!r || !std::holds_alternative<mcpRich>(*r)) return {};
  auto items = nlohmann::json::parse(std::get<mcpRich>(*r).items.text);
  return items.empty() ? std::string() : items.back().value("text", "");
}

std::string idOf(const std::string& text) {
  const std::string marker = "answer_question with id \"";
  auto at = text.find(marker);
  if (at == std::string::npos) return {};
  at += marker.size();
  return text.substr(at, text.find('"', at) - at);
}

struct Rig {
  Rig() {
    setLogSink([](std::string_view) {});
    dir = std::filesystem::temp_directory_path() / ("wv-broker-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // Copies its configuration out, then waits for the pipe named "end" and ends well.
    put(dir + "/tools/claude/claude",
        "#!/bin/sh\ncat > /dev/null\ncp mcp.json '" + dir + "/mcp.tmp' && mv '" + dir + "/mcp.tmp' '" + dir +
            "/mcp.json'\ncat '" + dir + "/end' > /dev/null\n"
            "echo '{\"type\":\"result\",\"subtype\":\"success\",\"result\":\"DONE\"}'\n",
        0755);
    put(dir + "/aiplans/claude-token", "sk-ant-oat01-" + std::string(40, 'b'), 0600);
    PlanServices s;
    s.dataDir = dir;
    s.environ = [] { return std::vector<std::string>{"PATH=/usr/bin:/bin"}; };
    s.mcpURL = [] { return std::string("http://127.0.0.1:9/mcp"); };
    s.brokerTimers.busyWait = std::chrono::milliseconds(0);
    pm = std::make_unique<PlanManager>(std::move(s));
    broker = pm->broker("claude");
  }
  ~Rig() {
    pm.reset();
    std::filesystem::remove_all(dir);
    setLogSink({});
  }

  // The tools of the session that just started, found through the key in its configuration.
  std::vector<McpTool> sessionTools() {
    const std::string cfg = dir + "/mcp.json";
    while (!std::filesystem::exists(cfg)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto j = nlohmann::json::parse(std::ifstream(cfg));
    std::filesystem::remove(cfg);
    const std::string auth = j["mcpServers"]["wv"]["headers"]["Authorization"];
    return pm->toolsFor(auth.substr(7)).value_or(std::vector<McpTool>{});
  }

  std::string ask() {
    auto r = broker->ask(Ctx(), "", "rules", "is it a cat?", {});
    return r ? *r : std::string();
  }

  std::string dir;
  std::unique_ptr<PlanManager> pm;
  std::shared_ptr<planBroker> broker;
};

void BM_BrokerRoundTrip(benchmark::State& state) {
  Rig rig;
  const User agent{.ID = "ai-plan", .Username = "AI training", .Role = "admin"};
  std::vector<double> us;
  for (auto _ : state) {
    ::mkfifo((rig.dir + "/end").c_str(), 0600);
    // The agent: takes each question and answers it at once; each answer waits for the next question.
    std::jthread agentSide([&] {
      auto tools = rig.sessionTools();
      if (tools.size() != 2) return;
      std::string text = contentText(tools[0].run(Ctx(), agent, nlohmann::json::object()));
      while (!text.starts_with(kFinished) && !idOf(text).empty())
        text = contentText(tools[1].run(Ctx(), agent, {{"id", idOf(text)}, {"answer", "yes"}}));
      std::ofstream(rig.dir + "/end") << "done\n";  // lets the script end its session
    });
    if (rig.ask() != "yes") {
      state.SkipWithError("the session's first question went unanswered");
      break;
    }
    double total = 0;
    for (int i = 1; i < kPerSession; ++i) {
      const auto start = Clock::now();
      const std::string a = rig.ask();
      const double took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
      if (a != "yes") state.SkipWithError("a question went unanswered");
      us.push_back(took);
      total += took;
    }
    agentSide.join();
    // The loop ends once the script does; the next iteration's first question starts a new one.
    while (!rig.broker->status().busy.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    state.SetIterationTime(total / 1e6 / (kPerSession - 1));
  }
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<std::size_t>(q * us.size()))]; };
  state.counters["p50_us"] = at(0.5);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = us.back();
}
BENCHMARK(BM_BrokerRoundTrip)->Name("BrokerRoundTrip")->UseManualTime()->Iterations(50)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
