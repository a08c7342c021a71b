// The cropped event picture on the real binary: who may fetch it (a signed link, a sign-in, not an
// assistant key, not a user kept from the camera) and what it serves (the still frame of a cropped
// animation, the picture cut to its crop, the whole picture), with paths from the event row kept
// inside the media folder.
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/wire_events.h"
#include "base/process.h"
#include "core/sessions.h"
#include "core/users.h"
#include "e2e/server.h"
#include "events/notify.h"
#include "media/snapkit.h"
#include "store/db.h"
#include "testkit.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace wv::e2e {
namespace {

// A null result means the request got no answer or one that could not be parsed. An empty token
// sends no Authorization header at all, which is how the cases for "nobody" and for bare signed
// links are made.
std::optional<HttpAnswer> cropFetch(int port, const std::string& target, const std::string& token) {
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n";
  if (!token.empty()) req += "Authorization: Bearer " + token + "\r\n";
  auto raw = httpRaw(port, req + "\r\n");
  if (!raw) return std::nullopt;
  return parseAnswer(*raw);
}

// A JPEG of w × h whose left half is red and right half blue.
std::string twoColourJPEG(int w, int h) {
  // The callback gives the colour of one pixel. At 640 wide, columns 0 to 319 are red and 320 to
  // 639 are blue, so a crop taken from one half has a single colour and shows which half was cut.
  return makeJPEG(w, h, [w](int x, int) {
    return std::array<uint8_t, 3>{uint8_t(x < w / 2 ? 220 : 0), 0, uint8_t(x < w / 2 ? 0 : 220)};
  });
}

struct Seen {
  int width = 0, height = 0;
  int r = 0, g = 0, b = 0;  // the centre pixel
};

// The size and centre colour of a JPEG; a zero size when it does not decode.
Seen look(const std::string& jpeg) {
  const RGB pic = readJPEG(jpeg);
  // A body that is not a picture gives a width and height of 0, which fails the size checks below
  // instead of reading pixels that are not there.
  if (pic.pix.empty()) return {};
  const uint8_t* p = pic.at(0.5, 0.5);
  return {pic.width, pic.height, p[0], p[1], p[2]};
}

// The accounts, files, event rows and signed links are all made directly in the data folder first.
// Only then is the real server started on that folder and each request of the table sent to it.
TEST(SnapshotCropE2E, WhoMayFetchItAndWhatItServes) {
  Server server;
  const std::string picture = twoColourJPEG(640, 360);
  std::string owner, viewer, assistant, screen;
  std::map<std::string, int64_t> ids;
  std::map<std::string, std::string> signedLinks;
  {
    // The app lives only inside this block, so it has let go of the data folder before the server
    // process opens it. What the requests need later is kept in the maps and strings outside.
    auto app = openDataFolder(server, 60);
    ASSERT_TRUE(app);
    owner = ownerToken(*app);
    ASSERT_FALSE(owner.empty());
    User admin = *userByName(app->host(), "owner");
    // Both keys belong to the same admin and differ in their kind. The "mcp" one must get 401
    // below and the "kiosk" one 200, so the kind of the session decides, not the user's role.
    assistant = NewSessionPerm(app->host(), admin, "mcp", "assistant", 0, "").value_or("");
    screen = NewSessionPerm(app->host(), admin, "kiosk", "wall", 0, "").value_or("");
    // Every event below is on the camera "front", so this user may see none of them by signing in.
    User vera{.Username = "vera", .Role = "viewer", .Cameras = {"back"}};
    ASSERT_TRUE(SaveUser(app->host(), vera, "long-enough-password"));
    viewer = NewSessionPerm(app->host(), vera, "web", "e2e", 0, "").value_or("");
    ASSERT_FALSE(assistant.empty() || screen.empty() || viewer.empty());

    const std::string day = app->mediaPath({"events", "front"}) + "/2026-12-15";
    fs::create_directories(day);
    std::ofstream(day + "/pic.jpg", std::ios::binary) << picture;
    // A green animation of two frames, 64 × 48, as ffmpeg writes them.
    ChildSpec gif{.program = "ffmpeg",
                  .args = {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=0x00c000:s=64x48:r=2:d=1",
                           "-y", day + "/anim.gif"}};
    auto made = runChild(withTimeout(Ctx(), 60s), gif);
    ASSERT_TRUE(made && made->ok()) << (made ? made->errTail : made.error().message());
    // A link inside the media folder that leads out of it.
    fs::create_symlink(server.dataDir(), day + "/out.jpg");
    // A real picture, so that a 404 for the rows leading here comes from where the file lies and
    // not from its content.
    std::ofstream(server.dataDir() + "/secret.jpg", std::ios::binary) << picture;

    // A crop is left, top, width and height as fractions of the picture: [0.5,0,0.5,0.5] of 640 ×
    // 360 starts at column 320 and is 320 × 180. A "still" of -1 has the picture cut even though
    // there is an animation, while 0.6 serves a frame of the animation. A crop of zero width
    // counts as none.
    struct Row {
      const char* name;
      const char* camera;
      std::string snapshot, gif, data;
    } rows[] = {
        {"whole", "front", "events/front/2026-12-15/pic.jpg", "", "{}"},
        {"noPicture", "front", "", "", R"({"crop":[0.5,0,0.5,0.5]})"},
        {"cropped", "front", "events/front/2026-12-15/pic.jpg", "events/front/2026-12-15/anim.gif",
         R"({"crop":[0.5,0,0.5,0.5],"still":-1})"},
        {"absolute", "front", day + "/pic.jpg", "", R"({"crop":[0,0,0.5,1]})"},
        {"still", "front", "events/front/2026-12-15/pic.jpg", "events/front/2026-12-15/anim.gif",
         R"({"crop":[0.5,0,0.5,0.5],"still":0.6})"},
        {"badCrop", "front", "events/front/2026-12-15/pic.jpg", "", R"({"crop":[0.5,0,0,0.5],"still":0.5})"},
        {"outside", "front", "../data/secret.jpg", "", "{}"},
        {"outsideCropped", "front", server.dataDir() + "/secret.jpg", "", R"({"crop":[0,0,0.5,0.5]})"},
        {"throughLink", "front", "events/front/2026-12-15/out.jpg/secret.jpg", "", "{}"},
        {"missing", "front", "events/front/2026-12-15/gone.jpg", "", R"({"crop":[0,0,0.5,0.5]})"},
    };
    for (const Row& r : rows) {
      auto ev = app->db().execResult(
          "INSERT INTO events(camera,kind,label,start,end,snapshot,gif,data) VALUES(?,'motion','motion',1000,5000,?,?,?)",
          r.camera, r.snapshot, r.gif, r.data);
      ASSERT_TRUE(ev) << r.name;
      ids[r.name] = ev->lastInsertId;
      // The signature is made here with the app's own services, and the server started later has
      // to accept it.
      signedLinks[r.name] =
          signURL(eventServices(*app), "/api/events/" + std::to_string(ev->lastInsertId) + "/snapshot-crop.jpg", kSignedLinkSeconds);
    }
  }
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(eventually([&] { return server.port() != 0; }, 30s)) << "the server did not start";
  const int port = server.port();
  // The signature of one event's link on another event's path.
  std::string otherEvent = signedLinks["whole"];
  // "/api/events/" is 12 characters long, so the id starts at index 12. With ids 1 and 3,
  // "/api/events/1/…" becomes "/api/events/3/…" and the rest of the link, made for event 1, stays.
  otherEvent.replace(12, std::to_string(ids["whole"]).size(), std::to_string(ids["cropped"]));
  // A name that is not in the rows would be added to the map with id 0 and quietly ask for event
  // 0, so names here must match the rows exactly.
  auto plain = [&](const char* name) { return "/api/events/" + std::to_string(ids[name]) + "/snapshot-crop.jpg"; };

  enum class Want { whole, right, left, green, none };
  // The error is compared only when the status is not 200. A signed link works even alongside the
  // token of a user kept from the camera, while the same user without it gets the "not found" of
  // an event that does not exist.
  struct Case {
    const char* name;
    std::string target;
    std::string token;
    int status;
    Want want;
    const char* error = "";
  } cases[] = {
      {"signed link, whole picture", signedLinks["whole"], "", 200, Want::whole},
      {"signed link, cropped picture", signedLinks["cropped"], "", 200, Want::right},
      {"owner, cropped picture", plain("cropped"), owner, 200, Want::right},
      {"owner, picture named by its full path", plain("absolute"), owner, 200, Want::left},
      {"owner, still frame of the cropped animation", plain("still"), owner, 200, Want::green},
      {"owner, unusable crop: whole picture", plain("badCrop"), owner, 200, Want::whole},
      {"wall screen, cropped picture", plain("cropped"), screen, 200, Want::right},
      {"owner, no picture yet", plain("noPicture"), owner, 404, Want::none, "no picture yet"},
      {"owner, picture gone", plain("missing"), owner, 404, Want::none, "no picture"},
      {"owner, picture outside the media folder", plain("outside"), owner, 404, Want::none, "no picture"},
      {"owner, cropped picture outside", plain("outsideCropped"), owner, 404, Want::none, "no picture"},
      {"owner, through a link", plain("throughLink"), owner, 404, Want::none, "no picture"},
      {"owner, no such event", "/api/events/999/snapshot-crop.jpg", owner, 404, Want::none, "not found"},
      {"viewer of another camera", plain("cropped"), viewer, 404, Want::none, "not found"},
      {"viewer of another camera, signed link", signedLinks["cropped"], viewer, 200, Want::right},
      {"assistant key", plain("cropped"), assistant, 401, Want::none, "please sign in"},
      {"nobody", plain("cropped"), "", 401, Want::none, "please sign in"},
      {"signed link of another event", otherEvent, "", 401, Want::none, "please sign in"},
  };
  for (const Case& c : cases) {
    auto a = cropFetch(port, c.target, c.token);
    ASSERT_TRUE(a) << c.name;
    EXPECT_EQ(a->status, c.status) << c.name << ": " << a->body.substr(0, 200);
    if (c.status != 200) {
      // The whole body is compared, final newline included; the doubled braces are how fmt writes
      // a single one.
      EXPECT_EQ(a->body, fmt::format("{{\"error\":\"{}\"}}\n", c.error)) << c.name;
      continue;
    }
    EXPECT_EQ(a->header("Content-Type"), "image/jpeg") << c.name;
    EXPECT_EQ(a->header("Cache-Control"), "private, max-age=86400") << c.name;
    const Seen s = look(a->body);
    switch (c.want) {
      case Want::whole:
        // Byte for byte the file on disk, so the whole picture must be served as it is, not
        // encoded again.
        EXPECT_EQ(a->body, picture) << c.name;
        break;
      case Want::right:  // the top right quarter: blue
        EXPECT_EQ(s.width, 320) << c.name;
        EXPECT_EQ(s.height, 180) << c.name;
        // The source blue is 220 and its red 0; the wide limits leave room for what JPEG loses
        // when the picture is encoded a second time.
        EXPECT_GT(s.b, 150) << c.name;
        EXPECT_LT(s.r, 60) << c.name;
        break;
      case Want::green:  // the animation's frame, not cut again
        // Applying the row's crop to this frame as well would give 32 × 24.
        EXPECT_EQ(s.width, 64) << c.name;
        EXPECT_EQ(s.height, 48) << c.name;
        EXPECT_GT(s.g, 150) << c.name;
        break;
      case Want::left:  // the left half: red
        EXPECT_EQ(s.width, 320) << c.name;
        EXPECT_EQ(s.height, 360) << c.name;
        EXPECT_GT(s.r, 150) << c.name;
        break;
      // Not reached by the error cases, which left the loop body above; it keeps the switch
      // complete.
      case Want::none:
        break;
    }
  }
}

}  // namespace
}  // namespace wv::e2e
