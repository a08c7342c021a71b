#include "collections/picture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/random.h"
#include "base/text.h"
#include "core/camera.h"
#include "core/settings.h"
#include "core/util.h"
#include "media/picture.h"
#include "media/snapshot.h"
#include "store/db.h"
#include "streams/ffmpeg.h"

namespace wv {

namespace {

using namespace std::chrono_literals;

// A recording younger than this may still be on its way into the recordings table.
constexpr int64_t kFootageLagMs = 240'000;
// The least height of a cut in pixels, so that a small subject still gives a picture worth looking at.
constexpr int kMinCutHeight = 400;
// How long one cut may take, whatever the caller's context allows.
constexpr auto kCutLimit = 90s;
// How far before a moment past a segment's last frame the cut looks for that frame.
constexpr double kTailSeconds = 1;
constexpr std::string_view kNoCut = "no picture came out";
// The tail of ffmpeg's error output kept for the error text.
constexpr std::size_t kErrTail = 2048;
// Pictures and animations read into memory; anything larger is not one of ours.
constexpr int64_t kMaxFile = 64 << 20;

// The least width and height of a privacy area's rectangle that its four decimals still show.
constexpr double kLeastArea = 0.00005;

const char* const kNoPicture = "no footage or picture for this event";

// A number of the event's data; nothing when the key is missing or holds anything else. Numbers beyond
// any Unix ms are refused, so that converting them to whole milliseconds stays defined.
std::optional<double> dataNumber(const Event& ev, const char* key) {
  auto it = ev.Data.find(key);
  if (it == ev.Data.end()) return std::nullopt;
  json::Document doc;
  if (!doc.parse(it->second.text)) return std::nullopt;
  json::Node n = doc.root();
  double d = 0;
  if (n.kind() != json::Node::Kind::number || !n.toDouble(d) || !(std::fabs(d) < 1e15)) return std::nullopt;
  return d;
}

// Whole milliseconds of a moment worked out in floating point, cut towards zero.
int64_t wholeMs(double ms) { return static_cast<int64_t>(std::clamp(ms, -1e15, 1e15)); }

std::optional<normBox> dataBox(const Event& ev, const char* key) {
  auto it = ev.Data.find(key);
  if (it == ev.Data.end()) return std::nullopt;
  return boxFromAny(it->second);
}

// The whole regular file open at fd, when it holds at most limit bytes; shown names it in errors.
Result<std::string> readOpen(const Fd& fd, std::string_view shown, int64_t limit) {
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(pathError("stat", shown, errno));
  if (!S_ISREG(st.st_mode)) return fail("read {}: not a file", shown);
  if (st.st_size > limit) return fail("read {}: file too large", shown);
  std::string out(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(fd.get(), out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(pathError("read", shown, errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

// The file `name` of the open folder dirFd, never through a link.
Result<std::string> readAt(int dirFd, const std::string& name, std::string_view shown, int64_t limit) {
  Fd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fail(pathError("open", shown, errno));
  return readOpen(fd, shown, limit);
}

// The file at rel below the media folder ("events/cam/2026-03-07/77.jpg"), every folder walked from
// the root without following links.
Result<std::string> readBelow(const Root& root, std::string_view rel, int64_t limit) {
  const auto slash = rel.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
  const std::string name(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  if (!PathPart::plain(name)) return fail("read {}: not a file name", rel);
  auto dir = folder.empty() ? root.openDir() : root.openDir(folder);
  if (!dir) return fail(dir.error());
  return readAt(dir->get(), name, rel, limit);
}

// The temporary files of one cut, removed when it ends whichever way.
class TempFiles {
 public:
  TempFiles(int dirFd, std::vector<std::string> names) : dirFd_(dirFd), names_(std::move(names)) {}
  TempFiles(const TempFiles&) = delete;
  TempFiles& operator=(const TempFiles&) = delete;
  ~TempFiles() {
    for (const std::string& n : names_) ::unlinkat(dirFd_, n.c_str(), 0);
  }

 private:
  int dirFd_;
  std::vector<std::string> names_;
};

std::string trimmed(std::string s) { return std::string(trimSpaceASCII(s)); }

// The snapshot cut to the box, or whole when the box covers none of it; nothing when the file cannot
// be read or is not a JPEG.
std::optional<keptPicture> fromSnapshot(const Root& media, std::string_view rel, bool full, normBox box) {
  auto bytes = readBelow(media, rel, kMaxFile);
  if (!bytes) return std::nullopt;
  auto pic = decodeJPEG(*bytes);
  if (!pic) return std::nullopt;
  keptPicture p;
  p.source = "snapshot";
  if (const pixelRect r = cropRect({0, 0, pic->width, pic->height}, box); !r.empty()) {
    const int bpp = pic->layout == pixelLayout::grey ? 1 : pic->layout == pixelLayout::rgb ? 3 : 4;
    const uint8_t* at = pic->pix.data() + (static_cast<std::size_t>(r.Y0) * pic->width + r.X0) * bpp;
    if (auto enc = encodeJPEG(at, r.dx(), r.dy(), pic->width * bpp, pic->layout, 92)) {
      p.cut = std::move(*enc);
      p.w = r.dx();
      p.h = r.dy();
    }
  }
  if (p.cut.empty()) {
    p.cut = *bytes;
    p.w = pic->width;
    p.h = pic->height;
  }
  if (full) p.full = std::move(*bytes);
  return p;
}

}  // namespace

pictureChoice pictureMoment(const Event& ev, int gifSeconds) {
  int64_t plain = ev.Start + 1000;
  if (ev.End > ev.Start && ev.End - ev.Start < 1000) plain = (ev.Start + ev.End) / 2;

  const std::optional<double> still = dataNumber(ev, "still");
  const bool usable = still && *still >= 0;
  const double s = still.value_or(-1);
  int64_t stillAt = 0;
  const double gifAt = dataNumber(ev, "gifAt").value_or(0), gifLen = dataNumber(ev, "gifLen").value_or(0);
  if (gifAt > 0 && gifLen > 0)
    stillAt = wholeMs(std::round(gifAt + gifLen * s));  // halves away from zero
  else
    stillAt = ev.Start + wholeMs(gifSeconds * s * 1000) + 500;

  if (auto sbox = dataBox(ev, "sbox")) {
    if (auto at = dataNumber(ev, "stillAt"); at && *at > 0) return {true, false, wholeMs(*at), *sbox};
    if (usable) return {true, false, stillAt, *sbox};
  }
  if (auto crop = dataBox(ev, "crop"); crop && usable) return {true, true, stillAt, *crop};
  if (auto box = dataBox(ev, "box")) return {true, false, plain, *box};
  if (auto mbox = dataBox(ev, "mbox")) return {true, false, plain, *mbox};
  return {false, false, plain, kWholePicture};
}

std::string pictureFilter(const std::vector<const Zone*>& privacy, int minHeight, bool full, normBox box) {
  std::string g = "[0:v]null";
  for (const Zone* z : privacy) {
    double x0 = 1, y0 = 1, x1 = 0, y1 = 0;
    for (const auto& p : z->Points) {
      const double x = p.empty() ? 0 : p[0], y = p.size() < 2 ? 0 : p[1];
      x0 = std::min(x0, x);
      y0 = std::min(y0, y);
      x1 = std::max(x1, x);
      y1 = std::max(y1, y);
    }
    // An area with no width or no height covers nothing, but drawbox reads a size of 0 as the whole
    // frame's: it would black out a band across the picture.
    if (!(x1 - x0 >= kLeastArea && y1 - y0 >= kLeastArea)) continue;
    g += fmt::format(",drawbox=x=iw*{:.4f}:y=ih*{:.4f}:w=iw*{:.4f}:h=ih*{:.4f}:color=black:t=fill", x0, y0, x1 - x0,
                     y1 - y0);
  }
  g += full ? ",split=2[full][src];" : "[src];";
  const std::string h = fmt::format("trunc(min(ih,max(ih*{:.4f},{}))/2)*2", box.H, minHeight);
  const std::string w =
      fmt::format("trunc(min(iw,max(iw*{:.4f},{}*iw*{:.4f}/(ih*{:.4f})))/2)*2", box.W, minHeight, box.W, box.H);
  const std::string x = fmt::format("clip(iw*{:.4f}-ow/2,0,iw-ow)", box.X + box.W / 2);
  const std::string y = fmt::format("clip(ih*{:.4f}-oh/2,0,ih-oh)", box.Y + box.H / 2);
  g += fmt::format("[src]crop=w='{}':h='{}':x='{}':y='{}'[cut]", w, h, x, y);
  return g;
}

namespace {

// One ffmpeg run cutting the picture at offset. With toEnd it reads at most kTailSeconds from offset and
// keeps the last frame it decodes instead of the first.
Result<keptPicture> cutFromRecording(const PictureServices& s, const Ctx& ctx, const Camera* cam,
                                     const std::string& path, bool full, double offset, normBox box, bool toEnd) {

  const Root media = s.media();
  auto dir = media.makeDirs({"collections", ".tmp"}, 0755);
  if (!dir) return fail(dir.error());
  const std::string folder = media.path({"collections", ".tmp"});
  const std::string name = randID(6), cutName = name + "-cut.jpg", fullName = name + "-full.jpg";
  const std::string cutPath = folder + "/" + cutName, fullPath = folder + "/" + fullName;
  TempFiles temps(dir->get(), {cutName, fullName});

  std::vector<const Zone*> privacy;
  if (cam) privacy = privacyAreas(*cam);
  const Ctx run = withTimeout(ctx, kCutLimit);

  std::vector<std::string> args = {"-hide_banner",
                                   "-loglevel",
                                   "error",
                                   "-nostdin",
                                   "-threads",
                                   "2",
                                   "-ss",
                                   fmt::format("{:.3f}", std::max(offset, 0.0))};
  if (toEnd) args.insert(args.end(), {"-t", fmt::format("{:.3f}", kTailSeconds)});
  args.insert(args.end(), {"-i", path, "-filter_complex", pictureFilter(privacy, kMinCutHeight, full, box)});
  // "-update 1" rewrites the picture with every frame, so the last one decoded stays.
  const std::string_view limit = toEnd ? "-update" : "-frames:v";
  args.insert(args.end(), {"-map", "[cut]", std::string(limit), "1", "-q:v", "2", "-y", cutPath});
  if (full) args.insert(args.end(), {"-map", "[full]", std::string(limit), "1", "-q:v", "2", "-y", fullPath});
  ChildSpec spec = s.ffmpeg(std::move(args));
  spec.errLimit = kErrTail;
  auto exit = runChild(run, spec);
  if (!exit) return fail(exit.error());
  if (auto how = exit->err()) return fail(trimmed(fmt::format("{} {}", how->message(), lastLines(exit->errTail, 2))));

  auto cut = readAt(dir->get(), cutName, cutPath, kMaxFile);
  if (!cut || cut->empty()) return fail(std::string(kNoCut));
  keptPicture p;
  p.cut = std::move(*cut);
  p.source = "recording";
  if (auto size = jpegConfig(p.cut)) {
    p.w = size->width;
    p.h = size->height;
  }
  if (full) {
    if (auto whole = readAt(dir->get(), fullName, fullPath, kMaxFile)) p.full = std::move(*whole);
  }
  return p;
}

}  // namespace

Result<keptPicture> pictureFromRecording(const PictureServices& s, const Ctx& ctx, const Camera* cam,
                                         const std::string& path, bool full, double offset, normBox box) {
  auto permit = s.slot(ctx);
  if (!permit) return fail(permit.error());
  auto pic = cutFromRecording(s, ctx, cam, path, full, offset, box, false);
  // A moment after the segment's last frame (its end is where the next frame would start) decodes
  // nothing: the last frame before it is the nearest one.
  if (!pic && pic.error().message() == kNoCut && offset > 0) {
    pic = cutFromRecording(s, ctx, cam, path, full, std::max(offset - kTailSeconds, 0.0), box, true);
  }
  return pic;
}

Result<keptPicture> pictureFromEvent(const PictureServices& s, const Event& ev, bool full, normBox box) {
  const Root media = s.media();
  if (!ev.Snapshot.empty()) {
    if (auto p = fromSnapshot(media, ev.Snapshot, full, box)) return std::move(*p);
  }
  if (!ev.Gif.empty() && s.gifStill) {
    if (auto gif = readBelow(media, ev.Gif, kMaxFile)) {
      const std::optional<double> still = dataNumber(ev, "still");
      if (auto jpeg = s.gifStill(*gif, still && *still >= 0 ? *still : 0.5)) {
        keptPicture p;
        p.cut = std::move(*jpeg);
        p.source = "preview";
        if (auto size = jpegConfig(p.cut)) {
          p.w = size->width;
          p.h = size->height;
        }
        return p;
      }
    }
  }
  return fail(kNoPicture);
}

Result<keptPicture> bestPicture(const PictureServices& s, const Ctx& ctx, const Event& ev, bool full, bool lastTry) {
  const std::shared_ptr<const Camera> cam = s.camera ? s.camera(ev.Camera) : nullptr;
  const std::shared_ptr<const Settings> settings = s.settings ? s.settings() : nullptr;
  int gifSeconds = settings ? settings->Performance.GifSeconds : 0;
  if (gifSeconds == 0) gifSeconds = 4;

  const pictureChoice m = pictureMoment(ev, gifSeconds);
  const normBox crop = keepBox(m.crop, m.box);

  auto seg = s.db->queryOne<std::string, int64_t>(
      "SELECT path,start FROM recordings WHERE camera=? AND start<=? AND end>? ORDER BY stream='main' DESC, start DESC "
      "LIMIT 1",
      ev.Camera, m.at, m.at);
  if (!seg) logf("collections: picture from recording (event {}): {}", ev.ID, seg.error());
  if (seg && *seg) {
    const auto& [path, start] = **seg;
    auto pic = pictureFromRecording(s, ctx, cam.get(), path, full, static_cast<double>(m.at - start) / 1000, crop);
    if (pic) return pic;
    if (auto err = ctx.err()) return fail(*err);
    logf("collections: picture from recording (event {}): {}", ev.ID, pic.error());
  } else if (!lastTry && cam && cam->Enabled && cam->Record.Mode != "off" && s.time->wallMs() - m.at < kFootageLagMs) {
    return fail(errNoFootage());
  }
  return pictureFromEvent(s, ev, full, crop);
}

}  // namespace wv
