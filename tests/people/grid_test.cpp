// The picture grids of AI questions about people: geometry, numbers, fitting, clipping, decoding, and
// reading an identity's best photos from the media folder.
#include "people/grid.h"

#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/root.h"
#include "media/picture.h"
#include "media/picturekit.h"
#include "store/db.h"
#include "testkit.h"

namespace wv::gridtest {

using testpics::at;
using testpics::filled;
using rgb = std::array<uint8_t, 3>;

constexpr rgb kBackground{48, 48, 48};
constexpr rgb kBar{220, 30, 30};
constexpr rgb kBlack{0, 0, 0};
constexpr rgb kWhite{255, 255, 255};

// The digits as the font table gives them, top row first.
const std::array<std::array<const char*, 7>, 10> kFont{{
    {"01110", "10001", "10011", "10101", "11001", "10001", "01110"},
    {"00100", "01100", "00100", "00100", "00100", "00100", "01110"},
    {"01110", "10001", "00001", "00010", "00100", "01000", "11111"},
    {"11110", "00001", "00001", "01110", "00001", "00001", "11110"},
    {"00010", "00110", "01010", "10010", "11111", "00010", "00010"},
    {"11111", "10000", "11110", "00001", "00001", "10001", "01110"},
    {"00110", "01000", "10000", "11110", "10001", "10001", "01110"},
    {"11111", "00001", "00010", "00100", "01000", "01000", "01000"},
    {"01110", "10001", "10001", "01110", "10001", "10001", "01110"},
    {"01110", "10001", "10001", "01111", "00001", "00010", "01100"},
}};

rgb colourAt(const rgbaPicture& p, int x, int y) {
  auto c = at(p, x, y);
  return {c[0], c[1], c[2]};
}

bool near(rgb a, rgb b, int tolerance) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(int{a[i]} - int{b[i]}) > tolerance) return false;
  return true;
}

// What a number box of `digits` drawn at (bx, by) puts at (x, y): none outside the box.
std::optional<rgb> numberPixel(const std::string& digits, int64_t bx, int64_t by, int64_t x, int64_t y) {
  const int64_t w = 24 * static_cast<int64_t>(digits.size()) + 8;
  if (x < bx || y < by || x >= bx + w || y >= by + 36) return std::nullopt;
  const int64_t dx = x - bx - 4, dy = y - by - 4;
  if (dx < 0 || dy < 0 || dy >= 28) return kBlack;
  const int64_t k = dx / 24, i = (dx % 24) / 4, j = dy / 4;
  if (k >= static_cast<int64_t>(digits.size()) || i >= 5) return kBlack;
  return kFont[static_cast<std::size_t>(digits[static_cast<std::size_t>(k)] - '0')][static_cast<std::size_t>(j)]
                  [static_cast<std::size_t>(i)] == '1'
             ? kWhite
             : kBlack;
}

// Every pixel of p: the number box where it falls, else the background colour.
void expectNumberOn(const rgbaPicture& p, const std::string& digits, int64_t bx, int64_t by, rgb background) {
  int wrong = 0;
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x) {
      const rgb want = numberPixel(digits, bx, by, x, y).value_or(background);
      if (colourAt(p, x, y) != want && ++wrong <= 3) ADD_FAILURE() << "pixel " << x << "," << y;
    }
  EXPECT_EQ(wrong, 0) << "number " << digits << " at " << bx << "," << by;
}

// The one-digit number whose box is drawn at (x, y) of the canvas, or -1 when none is.
int digitAt(const rgbaPicture& p, int x, int y) {
  for (int d = 0; d < 10; ++d) {
    bool same = true;
    for (int yy = y; same && yy < y + 36; ++yy)
      for (int xx = x; same && xx < x + 32; ++xx)
        same = colourAt(p, xx, yy) == *numberPixel(std::to_string(d), x, y, xx, yy);
    if (same) return d;
  }
  return -1;
}

// A picture of side `cell` whose colour tells its row and column.
rgb cellColour(int r, int c) { return {static_cast<uint8_t>(70 + 30 * r), static_cast<uint8_t>(90 + 25 * c), 140}; }

TEST(Grid, CanvasSizesCellOriginsAndBars) {
  struct Case {
    std::string name;
    std::vector<int> rowSizes;
    bool bar;
    int cell;
    int width, height;
  };
  const std::vector<Case> cases = {
      {"two rows of three with the bar", {3, 3}, true, 256, 776, 524},
      {"one row of four", {4}, false, 256, 1036, 256},
      {"two rows of three without the bar", {3, 3}, false, 256, 776, 516},
      {"a pair: four above the bar, two below", {4, 2}, true, 256, 1036, 524},
      {"one picture", {1}, true, 256, 256, 256},
      {"three rows of small cells", {2, 1, 2}, true, 32, 68, 120},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<rgbaPicture>> rows;
    for (std::size_t r = 0; r < c.rowSizes.size(); ++r) {
      rows.emplace_back();
      for (int k = 0; k < c.rowSizes[r]; ++k)
        rows.back().push_back(filled(c.cell, c.cell, cellColour(static_cast<int>(r), k)));
    }
    auto grid = gridCanvas(rows, c.cell, c.bar, false);
    ASSERT_TRUE(grid) << grid.error().message();
    ASSERT_EQ(grid->width, c.width);
    ASSERT_EQ(grid->height, c.height);
    ASSERT_EQ(grid->pix.size(), static_cast<std::size_t>(c.width) * c.height * 4);
    const int gap = c.bar ? 12 : 4;
    const int widest = *std::max_element(c.rowSizes.begin(), c.rowSizes.end());
    for (std::size_t r = 0; r < rows.size(); ++r) {
      const int y = static_cast<int>(r) * (c.cell + gap);
      for (int k = 0; k < widest; ++k) {
        const int x = k * (c.cell + 4);
        // A cell filled corner to corner with its own picture; a cell the row lacks stays background.
        const rgb want = k < c.rowSizes[r] ? cellColour(static_cast<int>(r), k) : kBackground;
        EXPECT_EQ(colourAt(*grid, x, y), want) << "cell " << r << "," << k;
        EXPECT_EQ(colourAt(*grid, x + c.cell - 1, y + c.cell - 1), want) << "cell " << r << "," << k;
        if (k > 0) {
          EXPECT_EQ(colourAt(*grid, x - 1, y), kBackground) << "gap left of " << r << "," << k;
        }
      }
      if (r == 0) continue;
      // The whole gap above the row, edge to edge: red with the bar, background without.
      for (int gy = y - gap; gy < y; ++gy)
        for (int gx : {0, c.cell / 2, c.width / 2, c.width - 1})
          EXPECT_EQ(colourAt(*grid, gx, gy), c.bar ? kBar : kBackground) << "gap row " << gy;
      EXPECT_NE(colourAt(*grid, 0, y - gap - 1), kBar);
    }
  }
}

TEST(Grid, NumberGlyphsPixelByPixel) {
  const rgb grey{90, 90, 90};
  for (int d = 0; d <= 9; ++d) {
    auto p = filled(40, 44, grey);
    drawNumber(p, 3, 4, d);
    expectNumberOn(p, std::to_string(d), 3, 4, grey);
  }
  // Several digits side by side, 24 pixels apart, in one box of 24 × digits + 8.
  auto p = filled(100, 40, grey);
  drawNumber(p, 1, 2, 907);
  expectNumberOn(p, "907", 1, 2, grey);
  EXPECT_EQ(colourAt(p, 1 + 79, 2), kBlack);
  EXPECT_EQ(colourAt(p, 1 + 80, 2), grey);
}

TEST(Grid, NumbersRunAcrossRowsAndSkipEmptyPictures) {
  const rgb blue{20, 60, 200};
  // One row of four: 1 to 4 from the left, each box 32 × 36 at the cell's origin plus (2, 2).
  std::vector<std::vector<rgbaPicture>> row4{std::vector<rgbaPicture>(4, filled(256, 256, blue))};
  auto grid = gridCanvas(row4, 256, false, true);
  ASSERT_TRUE(grid);
  ASSERT_EQ(grid->width, 1036);
  for (int k = 0; k < 4; ++k) {
    const int x = k * 260 + 2, y = 2;
    EXPECT_EQ(digitAt(*grid, x, y), k + 1);
    EXPECT_EQ(colourAt(*grid, x - 1, y - 1), blue);
    EXPECT_EQ(colourAt(*grid, x + 32, y), blue);  // the box ends after 32 columns
    EXPECT_EQ(colourAt(*grid, x, y + 36), blue);  // and 36 rows
  }
  // [empty, picture, picture] then [picture]: the empty one takes no number, the next row goes on.
  std::vector<std::vector<rgbaPicture>> rows{{rgbaPicture{}, filled(256, 256, blue), filled(256, 256, blue)},
                                             {filled(256, 256, blue)}};
  grid = gridCanvas(rows, 256, true, true);
  ASSERT_TRUE(grid);
  EXPECT_EQ(colourAt(*grid, 2, 2), kBackground);
  EXPECT_EQ(digitAt(*grid, 260 + 2, 2), 1);
  EXPECT_EQ(digitAt(*grid, 520 + 2, 2), 2);
  EXPECT_EQ(digitAt(*grid, 2, 268 + 2), 3);
  // Without the numbers flag no box is drawn.
  grid = gridCanvas(row4, 256, false, false);
  ASSERT_TRUE(grid);
  EXPECT_EQ(colourAt(*grid, 2, 2), blue);
}

TEST(Grid, PicturesFittedAndCentred) {
  const rgb red{210, 20, 20}, blue{20, 40, 210};
  // Where the scaled picture should lie in a one-cell grid of 256, and a colour inside it.
  struct Case {
    std::string name;
    rgbaPicture picture;
    int x, y, w, h;
  };
  rgbaPicture halves = filled(1280, 720, red);
  for (int y = 0; y < 720; ++y)
    for (int x = 640; x < 1280; ++x) {
      uint8_t* o = &halves.pix[(static_cast<std::size_t>(y) * 1280 + x) * 4];
      o[0] = blue[0], o[1] = blue[1], o[2] = blue[2];
    }
  const std::vector<Case> cases = {
      {"128 × 64 enlarged to 256 × 128, 64 below the top", filled(128, 64, red), 0, 64, 256, 128},
      {"64 × 128 enlarged to 128 × 256, 64 from the left", filled(64, 128, red), 64, 0, 128, 256},
      {"1280 × 720 shrunk to 256 × 144", halves, 0, 56, 256, 144},
      {"one pixel fills the cell", filled(1, 1, red), 0, 0, 256, 256},
      {"a sliver keeps one row", filled(1000, 1, red), 0, 127, 256, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto grid = gridCanvas({{c.picture}}, 256, false, false);
    ASSERT_TRUE(grid);
    ASSERT_EQ(grid->width, 256);
    auto inside = [&](int x, int y) { return x >= c.x && x < c.x + c.w && y >= c.y && y < c.y + c.h; };
    // The edges of the drawn area, and a pixel either side of each.
    const int mx = c.x + c.w / 2, my = c.y + c.h / 2;
    for (auto [x, y] : std::vector<std::pair<int, int>>{{c.x, my}, {c.x + c.w - 1, my}, {mx, c.y}, {mx, c.y + c.h - 1},
                                                         {c.x - 1, my}, {c.x + c.w, my}, {mx, c.y - 1}, {mx, c.y + c.h}}) {
      if (x < 0 || y < 0 || x >= 256 || y >= 256) continue;
      if (inside(x, y)) {
        EXPECT_FALSE(near(colourAt(*grid, x, y), kBackground, 8)) << x << "," << y;
      } else {
        EXPECT_EQ(colourAt(*grid, x, y), kBackground) << x << "," << y;
      }
    }
  }
  // The halves stay where they were: red on the left, blue on the right.
  auto grid = gridCanvas({{halves}}, 256, false, false);
  ASSERT_TRUE(grid);
  EXPECT_TRUE(near(colourAt(*grid, 64, 128), red, 12));
  EXPECT_TRUE(near(colourAt(*grid, 192, 128), blue, 12));
}

TEST(Grid, DrawingStaysInsideThePicture) {
  // A 6 × 5 picture with guard bytes after its pixels: a box far bigger than it, drawn across its
  // edges, changes only its own pixels.
  const rgb grey{90, 90, 90};
  struct Case {
    int x, y, n;
  };
  for (const Case& c : std::vector<Case>{{2, 2, 1234}, {-10, -3, 5}, {5, 4, 88}, {-40, 1, 7}, {INT_MAX - 5, 0, 9},
                                         {0, INT_MIN, 1}, {INT_MIN, INT_MIN, INT_MIN}}) {
    auto p = filled(6, 5, grey);
    p.pix.resize(p.pix.size() + 64, 0xAB);
    drawNumber(p, c.x, c.y, c.n);
    const std::string digits = c.n == INT_MIN ? "2147483648" : std::to_string(c.n);
    expectNumberOn(p, digits, c.x, c.y, grey);
    EXPECT_EQ(std::count(p.pix.end() - 64, p.pix.end(), 0xAB), 64) << c.x << "," << c.y;
  }
  // A grid of 8-pixel cells: the number boxes are wider than the cells and the picture.
  auto grid = gridCanvas({{filled(2, 2, grey), filled(3, 3, grey)}}, 8, false, true);
  ASSERT_TRUE(grid);
  ASSERT_EQ(grid->width, 20);
  ASSERT_EQ(grid->height, 8);
  ASSERT_EQ(grid->pix.size(), 20u * 8 * 4);
  EXPECT_EQ(colourAt(*grid, 0, 0), grey);
  EXPECT_EQ(colourAt(*grid, 12, 0), grey);
  EXPECT_EQ(colourAt(*grid, 7, 7), kBlack);   // inside the first box, cut at the bottom edge
  EXPECT_EQ(colourAt(*grid, 19, 7), kBlack);  // inside the second, cut at the corner
}

TEST(Grid, DecodingSkipsWhatIsNotAPicture) {
  const std::string jpeg = *encodeJPEG(filled(64, 48, {30, 200, 40}), 90);
  const std::string gif = testpics::makeGif(20, 10, {{200, 0, 0}, {0, 0, 200}},
                                            {testpics::solid(0, 0, 20, 10, 0), testpics::solid(0, 0, 20, 10, 1)});
  ASSERT_FALSE(gif.empty());
  const std::vector<std::string> files{"not a picture", jpeg, "", jpeg.substr(0, 10), gif, "GIF89a broken"};
  auto pics = decodeAll(files);
  ASSERT_EQ(pics.size(), 2u);
  EXPECT_EQ(pics[0].width, 64);
  EXPECT_EQ(pics[0].height, 48);
  EXPECT_TRUE(near(colourAt(pics[0], 32, 24), {30, 200, 40}, 10));
  EXPECT_EQ(pics[1].width, 20);
  EXPECT_EQ(pics[1].height, 10);
  EXPECT_EQ(colourAt(pics[1], 10, 5), rgb({200, 0, 0}));  // the first frame

  // Decoded for a cell: smaller, still filling the cell along the longer side, and drawn within 1 pixel
  // of where the whole picture would be (the reduced decode may round the scaled size the other way). A
  // picture smaller than the cell is decoded whole.
  const std::string big = *encodeJPEG(filled(1280, 720, {100, 100, 100}), 80);
  const std::string tall = *encodeJPEG(filled(300, 900, {100, 100, 100}), 80);
  const std::string small = *encodeJPEG(filled(100, 60, {100, 100, 100}), 80);
  const std::string odd = *encodeJPEG(filled(257, 414, {100, 100, 100}), 80);
  const std::vector<std::string> four{big, tall, small, odd};
  const std::vector<rgbaPicture> forCell = decodeAll(four, 256), whole = decodeAll(four);
  ASSERT_EQ(forCell.size(), 4u);
  ASSERT_EQ(whole.size(), 4u);
  EXPECT_EQ(whole[0].width, 1280);
  EXPECT_LT(forCell[0].width, 1280);
  EXPECT_GE(forCell[0].width, 256);
  EXPECT_LT(forCell[1].height, 900);
  EXPECT_GE(forCell[1].height, 256);
  EXPECT_EQ(forCell[2].width, 100);
  // The drawn area in a one-cell grid of 256: x, y, width and height of what isn't background.
  auto drawn = [](const rgbaPicture& p) {
    int x0 = p.width, y0 = p.height, x1 = -1, y1 = -1;
    for (int y = 0; y < p.height; ++y)
      for (int x = 0; x < p.width; ++x)
        if (!near(colourAt(p, x, y), kBackground, 8)) {
          x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
        }
    return std::array<int, 4>{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
  };
  auto within1 = [](const std::array<int, 4>& a, const std::array<int, 4>& b) {
    for (std::size_t k = 0; k < 4; ++k)
      if (std::abs(a[k] - b[k]) > 1) return false;
    return true;
  };
  for (std::size_t i = 0; i < 4; ++i) {
    auto a = gridCanvas({{forCell[i]}}, 256, false, false), b = gridCanvas({{whole[i]}}, 256, false, false);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(within1(drawn(*a), drawn(*b))) << i << ": " << fmt::format("{} against {}", drawn(*a), drawn(*b));
  }
  // 257 × 414 fitted to 256 high is 158.9 wide, 48.5 from the left: either way of rounding is fine.
  auto oddCell = gridCanvas({{forCell[3]}}, 256, false, false);
  ASSERT_TRUE(oddCell);
  EXPECT_TRUE(within1(drawn(*oddCell), {49, 0, 158, 256})) << fmt::format("{}", drawn(*oddCell));

  // No picture at all.
  for (const auto& rows : std::vector<std::vector<std::vector<rgbaPicture>>>{
           {}, {{}, {}}, {decodeAll(std::vector<std::string>{"junk"})}}) {
    auto grid = gridJPEG(rows, 256, true, true);
    ASSERT_FALSE(grid);
    EXPECT_EQ(grid.error().message(), "no photos");
  }
}

TEST(Grid, JPEGOfTwoRowsWithTheBar) {
  const rgb green{40, 180, 60};
  std::vector<std::vector<rgbaPicture>> rows(2, std::vector<rgbaPicture>(3, filled(640, 480, green)));
  auto jpeg = gridJPEG(rows, 256, true, true);
  ASSERT_TRUE(jpeg) << jpeg.error().message();
  auto back = decodeJPEG(*jpeg);
  ASSERT_TRUE(back);
  const rgbaPicture p = toRGBA(*back);
  ASSERT_EQ(p.width, 776);
  ASSERT_EQ(p.height, 524);
  EXPECT_TRUE(near(colourAt(p, 388, 262), kBar, 20));         // the middle of the bar
  EXPECT_TRUE(near(colourAt(p, 128, 128), green, 20));        // a picture
  EXPECT_TRUE(near(colourAt(p, 128, 10), kBackground, 20));   // above a 4:3 picture in its cell
}

// A media folder and a database with sightings, for reading an identity's pictures.
struct Pictures : ::testing::Test {
  std::string dir = makeTempDir("wv-grid-");
  std::string media = dir + "/media";
  std::unique_ptr<DB> db = std::move(*OpenDB(dir));
  Root root{media};

  void SetUp() override {
    std::filesystem::create_directories(media + "/people/p");
    std::filesystem::create_directories(media + "/people/folder.jpg");
    std::filesystem::create_directories(dir + "/outside");
    for (const char* name : {"a", "b", "c1", "c2", "p1", "p2", "p3", "p5", "x"}) put("people/p/" + std::string(name) + ".jpg", name);
    put("people/p/empty.jpg", "");
    write(dir + "/outside/secret.jpg", "secret");
    write(dir + "/secret.jpg", "secret");
    std::filesystem::create_symlink(dir + "/outside/secret.jpg", media + "/people/p/link.jpg");
    std::filesystem::create_symlink(dir + "/outside", media + "/people/out");
  }
  ~Pictures() override {
    db.reset();
    std::filesystem::remove_all(dir);
  }

  static void write(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }
  void put(const std::string& rel, const std::string& bytes) { write(media + "/" + rel, bytes); }

  void sighting(int64_t identity, const std::string& picture, const std::string& closeup, double quality, int64_t ts) {
    ASSERT_TRUE(db->exec("INSERT INTO sightings(identity, kind, camera, ts, picture, closeup, quality, created) "
                         "VALUES(?, 'person', 'door', ?, ?, ?, ?, ?)",
                         identity, ts, picture, closeup, quality, ts));
  }
};

TEST_F(Pictures, StoredPathsAreCheckedBeforeReading) {
  const std::vector<std::string> refused = {
      "",
      media + "/people/p/a.jpg",  // absolute, even inside the media folder
      "people/../people/p/a.jpg",
      "../secret.jpg",
      "./people/p/a.jpg",
      "people//p/a.jpg",
      "people/p/a.jpg/",
      "people/p/link.jpg",        // a link to a file outside
      "people/out/secret.jpg",    // through a linked folder
      "people/folder.jpg",        // not a file
      "people/p/empty.jpg",       // empty
      "people/p/missing.jpg",
  };
  for (const std::string& path : refused) {
    SCOPED_TRACE(path);
    EXPECT_EQ(readPicture(root, std::vector<std::string>{path}), std::nullopt);
    // The next path is tried.
    EXPECT_EQ(readPicture(root, std::vector<std::string>{path, "people/p/b.jpg"}), "b");
  }
  EXPECT_EQ(readPicture(root, std::vector<std::string>{"people/p/a.jpg", "people/p/b.jpg"}), "a");
  EXPECT_EQ(readPicture(root, std::vector<std::string>{}), std::nullopt);
}

TEST_F(Pictures, BestPicturesCloseUpsFirstThenQualityThenNewest) {
  sighting(1, "people/p/p1.jpg", "", 0.9, 100);
  sighting(1, "people/p/p2.jpg", "people/p/c2.jpg", 0.2, 50);
  sighting(1, "people/p/p3.jpg", "", 0.9, 200);
  sighting(1, "", "", 1.0, 300);                               // nothing to show
  sighting(1, "people/p/p5.jpg", "people/p/gone.jpg", 0.5, 10);  // the close-up is missing: its picture
  sighting(1, "../secret.jpg", "", 1.0, 400);                  // refused: a row that adds nothing
  sighting(2, "people/p/x.jpg", "people/p/x.jpg", 1.0, 500);   // another identity
  EXPECT_EQ(bestPictures(db.get(), root, 1, 10), (std::vector<std::string>{"p5", "c2", "p3", "p1"}));
  // At most n rows are read: the refused one counts among them.
  EXPECT_EQ(bestPictures(db.get(), root, 1, 3), (std::vector<std::string>{"p5", "c2"}));
  EXPECT_TRUE(bestPictures(db.get(), root, 1, 0).empty());
  EXPECT_TRUE(bestPictures(db.get(), root, 3, 5).empty());
  EXPECT_TRUE(bestPictures(nullptr, root, 1, 5).empty());
}

}  // namespace wv::gridtest
