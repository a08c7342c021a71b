// ffprobe on a file, for tests and benchmarks that check what was written.
#pragma once

#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/process.h"

namespace wv {

// ffprobe's answer for the arguments ("-show_entries", "stream=codec_name", a stream selection, ...) in
// CSV without section names: a line per stream or format; "" when ffprobe fails.
inline std::string ffprobe(const std::string& path, const std::vector<std::string>& args) {
  ChildSpec spec;
  spec.program = "/usr/bin/ffprobe";
  spec.args = {"-v", "error"};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.args.insert(spec.args.end(), {"-of", "csv=p=0", path});
  spec.captureOutput = true;
  auto r = runChild(Ctx(), spec);
  return r && r->ok() ? r->out : std::string();
}

// The entries of the first video stream or of the format ("stream=codec_name,width", "format=duration"):
// one value, or values joined by commas.
inline std::string probeVideo(const std::string& path, const std::string& entries) {
  std::string out = ffprobe(path, {"-select_streams", "v:0", "-show_entries", entries});
  return out.substr(0, out.find_first_of("\r\n"));
}

}  // namespace wv
