// fake-whisper: a stand-in for whisper.cpp's command-line program. Checks the model and the WAV it is
// given, records how it was run and writes a canned transcript. See README.md.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

uint32_t le(const std::string& b, std::size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// Whether the bytes are a plain 44-byte-header WAV of 16-bit mono PCM at 16 kHz.
bool speechWAV(const std::string& b) {
  return b.size() >= 44 && b.compare(0, 4, "RIFF") == 0 && b.compare(8, 8, "WAVEfmt ") == 0 && le(b, 20, 2) == 1 &&
         le(b, 22, 2) == 1 && le(b, 24, 4) == 16000 && le(b, 34, 2) == 16 && b.compare(36, 4, "data") == 0 &&
         le(b, 40, 4) == b.size() - 44;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (const char* log = std::getenv("WV_FAKE_WHISPER_LOG"); log && *log) {
    char cwd[4096] = "";
    if (!::getcwd(cwd, sizeof cwd)) cwd[0] = '\0';
    std::string line = std::string(cwd) + "\t";
    for (std::size_t i = 0; i < args.size(); ++i) line += (i ? " " : "") + args[i];
    std::ofstream(log, std::ios::app) << line << "\n";
  }
  std::string model, wav;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-m") model = args[i + 1];
    if (args[i] == "-f") wav = args[i + 1];
  }
  if (model.empty() || !std::ifstream(model)) {
    std::fprintf(stderr, "whisper_init_from_file: failed to load model '%s'\n", model.c_str());
    return 1;
  }
  std::ifstream in(wav, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.is_open() || !speechWAV(bytes)) {
    std::fprintf(stderr, "error: failed to read WAV file '%s'\n", wav.c_str());
    return 1;
  }
  if (const char* failure = std::getenv("WV_FAKE_WHISPER_FAIL"); failure && *failure) {
    std::fprintf(stderr, "whisper_full: processing\n%s\n", failure);
    return 1;
  }
  const char* text = std::getenv("WV_FAKE_WHISPER_TEXT");
  std::fputs(text ? text : " [BLANK_AUDIO]\n Hello (laughs) there, [door closes] is anyone home?\n", stdout);
  return 0;
}
