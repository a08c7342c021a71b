// fake-piper: a stand-in for the Piper speech program. Reads the text on standard input, writes a short
// WAV to --output_file and records how it was run. See README.md.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr int kRate = 22050;  // Piper's medium voices speak at this rate, mono, 16-bit

void put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}
void put32(std::string& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v & 0xffff));
  put16(out, static_cast<uint16_t>(v >> 16));
}

// A tenth of a second of a quiet tone per word-ish chunk of text (at least one), as a plain PCM WAV.
std::string wav(const std::string& text) {
  const std::size_t samples = kRate / 10 * (1 + text.size() / 16);
  std::string pcm;
  pcm.reserve(samples * 2);
  for (std::size_t i = 0; i < samples; ++i)
    put16(pcm, static_cast<uint16_t>(static_cast<int16_t>(3000 * std::sin(2 * M_PI * 440.0 * i / kRate))));
  std::string out = "RIFF";
  put32(out, static_cast<uint32_t>(36 + pcm.size()));
  out += "WAVEfmt ";
  put32(out, 16);
  put16(out, 1);  // PCM
  put16(out, 1);  // mono
  put32(out, kRate);
  put32(out, kRate * 2);
  put16(out, 2);
  put16(out, 16);
  out += "data";
  put32(out, static_cast<uint32_t>(pcm.size()));
  return out + pcm;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (const char* log = std::getenv("WV_FAKE_PIPER_LOG"); log && *log) {
    std::string line;
    for (std::size_t i = 0; i < args.size(); ++i) line += (i ? " " : "") + args[i];
    std::ofstream(log, std::ios::app) << line << "\n";
  }
  std::string model, output;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--model") model = args[i + 1];
    if (args[i] == "--output_file") output = args[i + 1];
  }
  if (output.empty()) {
    std::fprintf(stderr, "fake-piper: --output_file is required\n");
    return 2;
  }
  if (model.empty() || !std::ifstream(model)) {
    std::fprintf(stderr, "fake-piper: cannot load model %s\n", model.c_str());
    return 1;
  }
  std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  if (const char* failure = std::getenv("WV_FAKE_PIPER_FAIL"); failure && *failure) {
    std::fprintf(stderr, "%s\n", failure);
    return 1;
  }
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out << wav(text);
  out.close();
  if (!out) {
    std::fprintf(stderr, "fake-piper: cannot write %s: %s\n", output.c_str(), std::strerror(errno));
    return 1;
  }
  return 0;
}
