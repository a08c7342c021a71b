// The people archive, read back by Python's zipfile: folders and entry names (same-second sightings
// kept apart), pictures that cannot be read, the spreadsheet's columns and links with and without a
// public address, and a reply that stops taking bytes.
#include "people/peoplezip.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/media_store.h"
#include "core/timeloc.h"
#include "testkit.h"
#include "zipcheck.h"

namespace wv {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kZipArchiveTs = 1'714'564'989'000;  // 2024-05-01 12:03:09 UTC, 14:03:09 in Berlin

TEST(PeopleZipNames, SafeFileNameAndCsvField) {
  // Spaces become hyphens, while dots, apostrophes, slashes, ampersands and letters outside ASCII
  // are dropped. In "Mrs. O'Brien & co" the two blanks around the dropped ampersand therefore
  // leave a double hyphen. A name of which nothing remains falls back to "identity", so a folder
  // name is not left empty.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"Mrs. O'Brien & co", "Mrs-OBrien--co"}, {"Зоя", "identity"}, {"", "identity"},
      {"a_b-c 1", "a_b-c-1"},                 {"Émile/../x", "milex"}};
  for (const auto& [in, want] : names) EXPECT_EQ(safeFileName(in), want) << in;

  // A field is quoted for a comma, a quote, a line feed, a carriage return, or a blank or tab at
  // its start. A tab further in and an empty field stay bare. Quotes inside a quoted field are
  // doubled.
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"plain", "plain"},         {"a,b", "\"a,b\""},          {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {" lead", "\" lead\""},     {"\tlead", "\"\tlead\""},    {"line\nbreak", "\"line\nbreak\""},
      {"cr\r", "\"cr\r\""},       {"tab\tinside", "tab\tinside"}, {"", ""}};
  for (const auto& [in, want] : fields) EXPECT_EQ(csvField(in), want) << in;
}

class PeopleZip : public ::testing::Test {
 protected:
  // The order of these members matters: media is built from dir, and the store's callback reads
  // media through this.
  std::string dir = makeTempDir("wv-peoplezip-");
  std::string media = dir + "/media";
  MediaStore store{[this] { return std::vector<Root>{Root(media)}; }};
  std::string bytes;
  ZipSink sink = [this](std::string_view b) -> Status {
    bytes.append(b);
    return {};
  };
  // Filled by input() and read back by its sightingsOf callback, keyed by the identity's ID.
  std::map<int64_t, std::vector<Sighting>> sightings;

  // people/missing.jpg and people/gone-big.jpg, which input() refers to, are deliberately not
  // written here; they stand for pictures that can't be read.
  void SetUp() override {
    put("people/a.jpg", "picture A");
    put("people/a-big.jpg", "close-up A, larger");
    put("people/b.jpg", "picture B");
    put("people/c.jpg", "picture C");
  }
  void TearDown() override { fs::remove_all(dir); }

  void put(const std::string& rel, const std::string& data) {
    fs::create_directories(fs::path(media + "/" + rel).parent_path());
    std::ofstream(media + "/" + rel, std::ios::binary) << data;
  }

  static Sighting sight(int64_t ts, std::string camera, std::string pic, std::string big = "") {
    Sighting s;
    s.TS = ts;
    s.Camera = std::move(camera);
    s.pic = std::move(pic);
    s.big = std::move(big);
    return s;
  }

  // The callbacks and the media pointer refer to the fixture, so the returned value must not
  // outlive it.
  peopleZipIn input(std::string publicUrl) {
    peopleZipIn in;
    Identity a;
    a.ID = 17;
    a.Name = "Mrs. O'Brien & co";
    a.Kind = "person";
    a.Descriptor = "red coat, \"tall\"";
    Identity b;
    b.ID = 18;
    b.Name = "Зоя";
    b.Kind = "vehicle";
    b.Plate = "AB 12C";
    in.identities = {a, b};

    Sighting s1 = sight(kZipArchiveTs, "front", "people/a.jpg", "people/a-big.jpg");
    s1.EventID = 55;
    s1.Zones = {"Drive", "Porch"};
    s1.What = "walk";
    Sighting s2 = sight(kZipArchiveTs + 400, "front", "people/b.jpg", "people/gone-big.jpg");  // same second, same camera
    // Its only picture is absent, so the spreadsheet keeps the row with both photo columns empty
    // and the archive gets no entry for it.
    Sighting s3 = sight(kZipArchiveTs + 1000, "back", "people/missing.jpg");
    s3.VisitID = 9;
    // Exactly 24 hours earlier, which moves the date in the file name to 2024-04-30 and leaves the
    // time of day as it was.
    Sighting s4 = sight(kZipArchiveTs - 86'400'000, "back", "people/c.jpg");
    s4.EventID = 56;
    s4.VisitID = 10;
    sightings[17] = {s1, s2, s3};
    sightings[18] = {s4};
    in.sightingsOf = [this](const Identity& x) { return sightings[x.ID]; };
    in.media = &store;
    in.zone = loadZone("Europe/Berlin");
    in.publicUrl = std::move(publicUrl);
    // Only "front" has a display name. For "back" the empty answer makes the spreadsheet show the
    // camera's own id, and file names use the id in both cases.
    in.cameraName = [](const std::string& c) { return c == "front" ? std::string("Front door") : std::string(); };
    return in;
  }

  Json readBack() {
    const std::string path = dir + "/people.zip";
    std::ofstream(path, std::ios::binary) << bytes;
    return zipCheck(path, "sightings.csv");
  }
};

TEST_F(PeopleZip, ArchiveReadsBackWithNamesAndLinks) {
  for (const std::string base : {"https://cams.example/home//", ""}) {
    // The sink appends, so without this the second archive would follow the first in the same
    // buffer.
    bytes.clear();
    ASSERT_TRUE(writePeopleZip(sink, input(base)));
    const Json j = readBack();
    ASSERT_TRUE(j.valid()) << "python3 could not read the archive";
    ASSERT_FALSE(j.contains("error")) << j.dump();
    EXPECT_TRUE(j["bad"].isNull());
    std::vector<std::string> names;
    for (std::size_t i = 0; i < j["entries"].size(); ++i) {
      names.push_back(j["entries"][i]["name"].str());
      EXPECT_TRUE(j["entries"][i]["deflated"].boolean());
    }
    const std::vector<std::string> want = {
        "Mrs-OBrien--co-17/2024-05-01_14-03-09-front.jpg",
        "Mrs-OBrien--co-17/2024-05-01_14-03-09-front-full-quality.jpg",
        "Mrs-OBrien--co-17/2024-05-01_14-03-09-front-2.jpg",  // the same names again: numbered
        "identity-18/2024-04-30_14-03-09-back.jpg",
        "sightings.csv",
    };
    EXPECT_EQ(names, want);
    // The length of "close-up A, larger", which shows that the full-quality entry holds the larger
    // picture and not the ordinary one.
    EXPECT_EQ(j["entries"][1]["size"].integer(), 18);

    // Both trailing slashes of the public address are gone before the links are joined; without an
    // address the links begin at "/#/".
    const std::string b = base.empty() ? "" : "https://cams.example/home";
    // Playback starts three seconds before the sighting: 1714564989000 becomes 1714564986000. The
    // milliseconds survive, so the second sighting's 400 ms give 1714564986400 although its
    // printed time equals the first's.
    const std::string csv =
        "name,kind,description,plate,time,camera,zones,what,photo,full-quality photo,event,visit,play\n"
        "Mrs. O'Brien & co,person,\"red coat, \"\"tall\"\"\",,2024-05-01 14:03:09,Front door,Drive / Porch,walk,"
        "Mrs-OBrien--co-17/2024-05-01_14-03-09-front.jpg,Mrs-OBrien--co-17/2024-05-01_14-03-09-front-full-quality.jpg," +
        b + "/#/events/55,," + b + "/#/playback?camera=front&at=1714564986000\n" +
        "Mrs. O'Brien & co,person,\"red coat, \"\"tall\"\"\",,2024-05-01 14:03:09,Front door,,,"
        "Mrs-OBrien--co-17/2024-05-01_14-03-09-front-2.jpg,,,," +
        b + "/#/playback?camera=front&at=1714564986400\n" +
        "Mrs. O'Brien & co,person,\"red coat, \"\"tall\"\"\",,2024-05-01 14:03:10,back,,,,,," + b + "/#/visits/9," + b +
        "/#/playback?camera=back&at=1714564987000\n" +
        "Зоя,vehicle,,AB 12C,2024-04-30 14:03:09,back,,,identity-18/2024-04-30_14-03-09-back.jpg,," + b +
        "/#/events/56," + b + "/#/visits/10," + b + "/#/playback?camera=back&at=1714478586000\n";
    EXPECT_EQ(j["text"].str(), csv) << base;
  }
}

TEST_F(PeopleZip, ReplyThatStopsTakingEndsTheArchive) {
  // The fixed seed gives the same bytes on each run. Deflate can't shrink them noticeably, so the
  // first picture alone passes the 50,000 bytes the sink accepts.
  std::mt19937 random(7);
  std::string big(200'000, '\0');
  for (char& c : big) c = static_cast<char>(random());
  put("people/a.jpg", big);  // incompressible, so the sink sees it before the spreadsheet
  std::size_t taken = 0;
  bool csvSeen = false;
  ZipSink stops = [&](std::string_view b) -> Status {
    // Looked for before the limit is checked, so even a refused attempt to write the spreadsheet's
    // entry would be noticed. Entry names stand uncompressed in a zip.
    if (b.find("sightings.csv") != std::string_view::npos) csvSeen = true;
    // The refused chunk isn't counted, which keeps taken at or below 50,000 whatever the chunk
    // sizes are.
    if (taken + b.size() > 50'000) return fail("write: connection reset by peer");
    taken += b.size();
    return {};
  };
  const Status st = writePeopleZip(stops, input(""));
  ASSERT_FALSE(st);
  // The sink's own error has to come back unchanged, not wrapped or replaced.
  EXPECT_EQ(st.error().message(), "write: connection reset by peer");
  EXPECT_FALSE(csvSeen);
  EXPECT_LE(taken, 50'000u);
}

}  // namespace
}  // namespace wv
