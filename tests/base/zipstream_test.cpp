// The streaming ZIP writer, read back by another implementation (Python's zipfile): entries, CRCs and
// data descriptors, ZIP64 past 65,535 entries, and a sink that fails.
#include "base/zipstream.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "testkit.h"
#include "zipcheck.h"

namespace wv {
namespace {

// Writes archives into memory through a sink and checks them by saving the collected bytes to a
// temporary file and having zipCheck report on it as JSON. Each test drives a ZipStream through
// add, or begin, write and end, then finish. The first two tests compare what comes back, and the
// others check how the writer answers a failing sink and calls that break its rules. The shared
// buffer grows by appending, so a second archive in one test needs it cleared first.
class ZipStreamTest : public ::testing::Test {
 protected:
  std::string dir = makeTempDir("wv-zip-");
  std::string path = dir + "/out.zip";
  std::string bytes;  // what the sink took
  ZipSink sink = [this](std::string_view b) -> Status {
    bytes.append(b);
    return {};
  };

  void TearDown() override { std::filesystem::remove_all(dir); }

  Json readBack(const std::string& text = "", bool brief = false) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before zipCheck opens it.
    std::ofstream(path, std::ios::binary) << bytes;
    return zipCheck(path, text, brief);
  }
};

TEST_F(ZipStreamTest, EntriesReadBackDeflatedWithDescriptors) {
  std::string big;
  // The largest product, 199,999 × 7919 = 1,583,792,081, still fits an int; the bytes run from 0
  // to 250.
  for (int i = 0; i < 200'000; ++i) big += static_cast<char>((i * 7919) % 251);
  ZipStream z(sink);
  ASSERT_TRUE(z.add("a/one.jpg", "first entry"));
  ASSERT_TRUE(z.add("a/empty.txt", ""));
  ASSERT_TRUE(z.begin("b/big.bin", static_cast<int64_t>(big.size())));
  // Four writes: three of 65,536 bytes and a last one of 3,392, because substr stops at the end.
  for (std::size_t at = 0; at < big.size(); at += 65'536) ASSERT_TRUE(z.write(std::string_view(big).substr(at, 65'536)));
  ASSERT_TRUE(z.end());
  ASSERT_TRUE(z.add("café.txt", "ünïcode"));
  ASSERT_TRUE(z.finish());
  EXPECT_EQ(z.written(), static_cast<int64_t>(bytes.size()));

  const Json j = readBack("b/big.bin");
  ASSERT_TRUE(j.valid()) << "python3 could not read the archive";
  ASSERT_FALSE(j.contains("error")) << j.dump();
  EXPECT_TRUE(j["bad"].isNull());
  EXPECT_FALSE(j["zip64"].boolean());
  ASSERT_EQ(j["count"].integer(), 4);
  const std::vector<std::string> names{"a/one.jpg", "a/empty.txt", "b/big.bin", "café.txt"};
  // Sizes are in bytes, not characters: "ünïcode" has 7 letters, two of them two bytes long in
  // UTF-8, hence 9.
  const std::vector<int64_t> sizes{11, 0, 200'000, 9};
  for (std::size_t i = 0; i < names.size(); ++i) {
    const Json e = j["entries"][i];
    EXPECT_EQ(e["name"].str(), names[i]);
    EXPECT_EQ(e["size"].integer(), sizes[i]) << names[i];
    EXPECT_TRUE(e["deflated"].boolean()) << names[i];
    EXPECT_TRUE(e["descriptor"].boolean()) << names[i];
  }
  EXPECT_EQ(j["entries"][0]["crc"].integer(), 0xf016246e) << "CRC-32 of \"first entry\"";
  std::string hex;
  // The unsigned type keeps bytes above 127 from turning into negative numbers before they are
  // formatted.
  for (unsigned char c : big) hex += fmt::format("{:02x}", c);
  EXPECT_EQ(j["hex"].str(), hex);
}

TEST_F(ZipStreamTest, MoreEntriesThanPlainZipHoldsUseZip64) {
  constexpr int kEntries = 70'001;
  {
    ZipStream z(sink);
    // Each entry holds its own index, so the text read back for p/69999.jpg proves that the right
    // entry was found.
    for (int i = 0; i < kEntries; ++i) ASSERT_TRUE(z.add(fmt::format("p/{}.jpg", i), std::to_string(i))) << i;
    ASSERT_TRUE(z.finish());
  }
  const Json j = readBack("p/69999.jpg", true);
  ASSERT_FALSE(j.contains("error")) << j.dump();
  EXPECT_TRUE(j["zip64"].boolean());
  EXPECT_EQ(j["count"].integer(), kEntries);
  EXPECT_TRUE(j["bad"].isNull());
  EXPECT_EQ(j["text"].str(), "69999");
}

TEST_F(ZipStreamTest, FailingSinkStopsTheWriter) {
  // The sink fails once it has taken a few kilobytes: a client that stopped reading.
  int calls = 0;
  std::size_t taken = 0;
  ZipSink failing = [&](std::string_view b) -> Status {
    ++calls;
    // A chunk is refused whole and not counted, so taken can't pass 4096.
    if (taken + b.size() > 4096) return fail("write: broken pipe");
    taken += b.size();
    return {};
  };
  Status st;
  int added = 0;
  {
    ZipStream z(failing);
    const std::string chunk(3000, 'x');
    std::string noise;
    for (int i = 0; i < 3000; ++i) noise += static_cast<char>((i * 131) % 256);
    // The add that fails is counted too, since ++added runs before st is tested again; the check
    // below 1000 therefore wants the failure before the thousandth add.
    for (; added < 1000 && st; ++added) st = z.add(fmt::format("{}.bin", added), noise);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "write: broken pipe");
    const int after = calls;
    // Every later call gives the same error without touching the sink; so does finishing.
    EXPECT_EQ(z.add("late.bin", "late").error().message(), "write: broken pipe");
    EXPECT_EQ(z.finish().error().message(), "write: broken pipe");
    EXPECT_EQ(calls, after);
  }
  EXPECT_LT(added, 1000);
  EXPECT_LE(taken, 4096u);
}

TEST_F(ZipStreamTest, AbandonedOrMisusedArchive) {
  {
    ZipStream z(sink);
    ASSERT_TRUE(z.add("kept.txt", "kept"));
    ASSERT_TRUE(z.begin("short.txt", 10));
    ASSERT_TRUE(z.write("12345"));
    // 5 bytes are in and 6 more would make 11 of the announced 10.
    EXPECT_FALSE(z.write("123456"));  // past the announced size: the archive is broken for good
    EXPECT_FALSE(z.end());
    EXPECT_FALSE(z.finish());
  }
  // Abandoned without a central directory: not a ZIP a reader accepts.
  const Json j = readBack();
  EXPECT_TRUE(j.contains("error")) << j.dump();

  bytes.clear();
  ZipStream z(sink);
  EXPECT_FALSE(z.write("x"));  // no entry open
  // Unlike the overrun above, these two refusals leave the writer usable: the entry that follows
  // succeeds and is the one counted at the end.
  EXPECT_FALSE(z.add("", "nameless"));
  ASSERT_TRUE(z.begin("a.txt", 3));
  ASSERT_TRUE(z.write("abc"));
  ASSERT_TRUE(z.end());
  ASSERT_TRUE(z.finish());
  EXPECT_EQ(readBack()["count"].integer(), 1);
}

}  // namespace
}  // namespace wv
