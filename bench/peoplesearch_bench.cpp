// The people search over a large identity database (5,000 identities, 300,000 sightings, a real
// database file): the search data a clothing search and a plate search read, and matching every
// identity. The people list's budget with a clothing search is 400 ms p95 for the whole reply; this part
// should be a fraction of it. Also the people archive: 1,000 pictures of 20 KB written as a ZIP.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/media_store.h"
#include "bench_data.h"
#include "people/peoplezip.h"
#include "people/search.h"
#include "store/db.h"

namespace {

using wv::bench::TempDB;

constexpr int kIdentities = 5000;
constexpr int kSightings = 300'000;
const char* const kColours[] = {"red", "blue", "black", "white", "grey", "green"};

TempDB& database() {
  static TempDB d;
  static const bool filled = [] {
    auto st = d.db->tx([&](wv::Tx& tx) -> wv::Status {
      for (int i = 0; i < kSightings; ++i) {
        const int identity = 1 + i % kIdentities;
        const bool car = identity % 5 == 0;
        const std::string attrs =
            car ? fmt::format(R"({{"colour":"{}","plate":"AB{:04}C"}})", kColours[i % 6], identity)
                : fmt::format(R"({{"upper":"{}","lower":"{}","wear":["bag"],"clothes":"x"}})", kColours[i % 6],
                              kColours[(i / 6) % 6]);
        auto r = tx.exec("INSERT INTO sightings(identity,kind,camera,ts,attrs,created) VALUES(?,?,?,?,?,0)", identity,
                         car ? "vehicle" : "person", i % 3 ? "front" : "back", 1'700'000'000'000 + i * 1000LL, attrs);
        if (!r) return r;
      }
      return {};
    });
    if (!st) std::abort();
    return true;
  }();
  (void)filled;
  return d;
}

std::vector<wv::Identity> identities() {
  std::vector<wv::Identity> out;
  for (int i = 1; i <= kIdentities; ++i) {
    wv::Identity x;
    x.ID = i;
    x.Kind = i % 5 == 0 ? "vehicle" : "person";
    x.Name = fmt::format("Identity {}", i);
    x.Descriptor = "someone seen now and then";
    out.push_back(std::move(x));
  }
  return out;
}

void search(benchmark::State& state, const char* text, const std::optional<std::vector<std::string>>& cams) {
  wv::DB& db = *database().db;
  const std::vector<wv::Identity> ids = identities();
  for (auto _ : state) {
    const wv::peopleQuery q = wv::parsePeopleQuery(text);
    const wv::searchMaps m = wv::searchData(db, cams, q);
    int n = 0;
    for (const wv::Identity& x : ids) n += q.match(x, m);
    benchmark::DoNotOptimize(n);
  }
}

void BM_SearchClothes(benchmark::State& state) { search(state, "red shirt with bag", std::nullopt); }
BENCHMARK(BM_SearchClothes)->Unit(benchmark::kMillisecond);

void BM_SearchClothesOneCamera(benchmark::State& state) {
  search(state, "blue jacket black pants", std::vector<std::string>{"back"});
}
BENCHMARK(BM_SearchClothesOneCamera)->Unit(benchmark::kMillisecond);

void BM_SearchPlate(benchmark::State& state) { search(state, "rego ab0125c", std::nullopt); }
BENCHMARK(BM_SearchPlate)->Unit(benchmark::kMillisecond);

void BM_SearchName(benchmark::State& state) { search(state, "identity 42", std::nullopt); }
BENCHMARK(BM_SearchName)->Unit(benchmark::kMillisecond);

// 1,000 pictures of 20 KB (a sighting picture's usual size; already compressed, as JPEGs are).
void BM_PeopleZip1000(benchmark::State& state) {
  const TempDB folder;  // a temporary folder of its own
  const std::string dir = folder.dir;
  std::string pic(20'000, '\0');
  std::mt19937 random(7);
  for (char& c : pic) c = static_cast<char>(random());
  std::filesystem::create_directories(dir + "/people");
  std::ofstream(dir + "/people/p.jpg", std::ios::binary) << pic;
  wv::MediaStore media([&] { return std::vector<wv::Root>{wv::Root(dir)}; });
  wv::peopleZipIn in;
  in.identities = identities();
  in.identities.resize(10);
  in.media = &media;
  in.sightingsOf = [](const wv::Identity& x) {
    std::vector<wv::Sighting> out(100);
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i].TS = 1'700'000'000'000 + x.ID * 1'000'000 + static_cast<int64_t>(i) * 1000;
      out[i].Camera = "front";
      out[i].pic = "people/p.jpg";
    }
    return out;
  };
  int64_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    const wv::ZipSink sink = [&](std::string_view b) -> wv::Status {
      bytes += static_cast<int64_t>(b.size());
      return {};
    };
    if (!wv::writePeopleZip(sink, in)) state.SkipWithError("archive failed");
  }
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_PeopleZip1000)->Unit(benchmark::kMillisecond);

}  // namespace
