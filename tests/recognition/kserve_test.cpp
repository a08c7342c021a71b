// The recogniser's inference protocol: candidate addresses, the model checks, the requests in both
// forms, the reading of answers (JSON part, offsets, binary parts) and the call statistics.
#include <bit>
#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recognition/kserve.h"

namespace wv {
namespace {

// Checks the protocol functions on literal strings, with no server involved. floatsLE supplies the
// expected binary part: it writes each float as four bytes, lowest first, by shifting, so the
// result does not depend on the machine's byte order. The request tests compare built bodies with
// it, and the answer tests append its bytes to hand-written JSON to see where the reader looks for
// them. The remaining tests cover address choice, model descriptions and the running call figures.
std::string floatsLE(const std::vector<float>& v) {
  std::string out(v.size() * 4, '\0');
  for (std::size_t i = 0; i < v.size(); ++i) {
    const uint32_t bits = std::bit_cast<uint32_t>(v[i]);
    // 1.5F has the bits 0x3FC00000 and comes out as 00 00 C0 3F.
    for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<char>((bits >> (8 * b)) & 0xff);
  }
  return out;
}

TEST(KServe, CandidateAddresses) {
  // The order matters, as the lists are compared whole. The middle entry takes its host from the
  // third argument of recogniserCandidates.
  const std::vector<std::string> fixed{"http://172.17.0.1:8621", "http://companion:8621", "http://127.0.0.1:8621"};
  struct Case {
    std::string setting, env;
    std::vector<std::string> want;
  } cases[] = {
      {"  http://10.0.0.5:8621/ ", "http://env:1", {"http://10.0.0.5:8621"}},  // the setting alone, trimmed
      {"/", "", fixed},                                                          // "/" alone is no address
      {"", "http://env:9000//", {"http://env:9000", fixed[0], fixed[1], fixed[2]}},
      {"", " http://env ", {" http://env ", fixed[0], fixed[1], fixed[2]}},  // the environment's is not trimmed
  };
  // A usable setting shuts out all other addresses, while the environment's only goes in front of
  // the fixed ones. Trailing slashes are dropped from either, even two of them.
  for (const Case& c : cases) EXPECT_EQ(recogniserCandidates(c.setting, c.env, "companion"), c.want) << c.setting << "|" << c.env;
  EXPECT_EQ(defaultRecogniser(), fixed[0]);
}

TEST(KServe, TheObjectModelCheckAndModelDescriptions) {
  // 3549 is the number of cells in the grids of 52, 26 and 13 a side that strides 8, 16 and 32
  // make of 416: 2704 + 676 + 169. 85 is four box values, one objectness and 80 kinds.
  const std::string yolox = R"({"name":"yolox","inputs":[{"name":"images","datatype":"FP32","shape":[1,3,416,416]}],)"
                            R"("outputs":[{"name":"output","datatype":"FP32","shape":[1,3549,85]}]})";
  // An empty text means the model is accepted.
  EXPECT_EQ(checkObjectModel(yolox), "");
  const std::string wrong = "the model there is not the expected YOLOX (416×416, 80 kinds)";
  EXPECT_EQ(checkObjectModel(R"({"inputs":[{"name":"images","shape":[1,3,640,640]}],"outputs":[{"name":"o","shape":[1,3549,85]}]})"), wrong);
  // Here the sizes are right but the leading batch dimension is missing, which is refused as well.
  EXPECT_EQ(checkObjectModel(R"({"inputs":[{"name":"images","shape":[1,3,416,416]}],"outputs":[{"name":"o","shape":[3549,85]}]})"), wrong);
  EXPECT_EQ(checkObjectModel(R"({"inputs":[],"outputs":[]})"), wrong);
  // An answer that cannot be parsed gets a text of its own, apart from that of a wrong model.
  EXPECT_EQ(checkObjectModel("not json").rfind("unexpected answer: ", 0), 0u);

  auto meta = readModelMeta(R"({"inputs":[{"name":"data","shape":[1,3,8,8]}],"outputs":[{"name":"a"},{"name":"b"}]})", "m");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->Input, "data");
  EXPECT_EQ(meta->Shape, (std::vector<int64_t>{1, 3, 8, 8}));
  EXPECT_EQ(meta->Outputs, (std::vector<std::string>{"a", "b"}));
  // Two inputs, neither with a shape: refused, and the message carries the name passed as second
  // argument.
  auto bad = readModelMeta(R"({"inputs":[{"name":"x"},{"name":"y"}],"outputs":[{"name":"a"}]})", "m");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unexpected description of m");
}

TEST(KServe, RequestsInBothForms) {
  const std::vector<float> t{1.5F, -2.0F, 114.0F};
  // Three floats go under a shape of 416 × 416: the builder does not compare them.
  // binary_data_size counts bytes, hence 3 × 4 = 12.
  inferRequest r = objectRequest(t);
  const std::string header = r.body.substr(0, r.headerLength);
  EXPECT_EQ(header, R"({"inputs":[{"name":"images","shape":[1,3,416,416],"datatype":"FP32","parameters":{"binary_data_size":12}}],)"
                    R"("outputs":[{"name":"output","parameters":{"binary_data":true}}]})");
  // The raw floats start right at headerLength, with no separator; that is the value the client
  // sends as the header.
  EXPECT_EQ(r.body.substr(r.headerLength), floatsLE(t));

  modelMeta meta{"data", {1, 3}, {"a", "b"}};
  r = modelRequest(meta, t);
  EXPECT_NE(r.body.find(R"("outputs":[{"name":"a","parameters":{"binary_data":true}},{"name":"b")"), std::string::npos);

  // The JSON form: shortest round-trip numbers, never an exponent.
  const std::vector<float> odd{0.1F, 1e-7F, 3e9F, 114.0F};
  // 1e-7F and 3e9F are the telling values, since the shortest form of either would normally be
  // written with an exponent.
  const std::string body = objectRequestJSON(odd);
  const std::string head = R"({"inputs":[{"name":"images","shape":[1,3,416,416],"datatype":"FP32","data":[)";
  ASSERT_EQ(body.rfind(head, 0), 0u);
  // Cuts away the head and the four closing characters, leaving the bare list of numbers.
  std::string data = body.substr(head.size(), body.size() - head.size() - 4);
  EXPECT_EQ(body.substr(body.size() - 4), "]}]}");
  EXPECT_EQ(data.find_first_of("eE"), std::string::npos) << data;
  std::size_t at = 0;
  for (float want : odd) {
    // The last number has no comma after it; find then returns npos, and min turns that into the
    // end of the data.
    const std::size_t comma = std::min(data.find(',', at), data.size());
    float got = 0;
    std::from_chars(data.data() + at, data.data() + comma, got);
    EXPECT_EQ(got, want) << data.substr(at, comma - at);
    at = comma + 1;
  }
  // 0.1F is not exactly 0.1, but the shortest text that reads back to the same float is enough.
  EXPECT_EQ(data.substr(0, data.find(',')), "0.1");
}

TEST(KServe, ReadingAnswers) {
  const std::vector<float> nums{1, 2, 3};
  auto withBinary = [&](const std::string& json, const std::string& bin) { return json + bin; };
  const std::string json1 = R"({"outputs":[{"name":"other","parameters":{"binary_data_size":40}},)"
                            R"({"name":"output","parameters":{"binary_data_size":12}}]})";
  // The wanted output is second, so its floats begin after the 40 bytes of the first. A reader
  // that ignored the sizes of other outputs would pick up the filler.
  const std::string answer = withBinary(json1, std::string(40, 'x') + floatsLE(nums));
  auto got = parseInferResponse(answer, std::to_string(json1.size()));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, nums) << "read 40 bytes after the JSON part";

  // An empty error marks a case that must succeed. In the second case 8 bytes are present for the
  // declared 6, yet it fails because 6 is no multiple of 4.
  struct Case {
    std::string answer, header, error;
  } failures[] = {
      {R"({"outputs":[{"name":"output","parameters":{"binary_data_size":6}}]})" + std::string(8, 'x'), "", "recogniser answer: "},
      {R"({"outputs":[{"name":"output","parameters":{"binary_data_size":6}}]})" + std::string(8, 'x'),
       std::to_string(std::string(R"({"outputs":[{"name":"output","parameters":{"binary_data_size":6}}]})").size()),
       "recogniser answer is cut short"},
      {R"({"outputs":[{"name":"output","parameters":{"binary_data_size":16}}]})", "", "recogniser answer is cut short"},
      {R"({"error":"model busy"})", "", "recogniser: model busy"},
      {R"({"outputs":[{"name":"output","data":[]}]})", "", "recogniser answer has no output"},
      {R"({"outputs":[{"name":"output","data":[1,2]}]})", "0", ""},     // 0: the whole answer is JSON
      {R"({"outputs":[{"name":"output","data":[1,2]}]})", "9999", ""},  // beyond the answer: likewise
      {R"({"outputs":[{"name":"output","data":[1,2]}]})", "12a", ""},   // not a whole number: likewise
      {R"({"outputs":[{"name":"output","parameters":{"binary_data_size":"8"},"data":[4]}]})", "", ""},  // not a number
  };
  for (const Case& c : failures) {
    auto r = parseInferResponse(c.answer, c.header);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.answer << " / " << c.header << ": " << (r ? "" : r.error().message());
    } else {
      ASSERT_FALSE(r) << c.answer;
      EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << r.error().message();
    }
  }

  // Every output by name: a JSON one keeps the offset, binary ones move it.
  const std::string json2 = R"({"outputs":[{"name":"a","parameters":{"binary_data_size":8}},{"name":"j","data":[7]},)"
                            R"({"name":"b","parameters":{"binary_data_size":4}}]})";
  // a takes bytes 0 to 8 of the binary part, j takes none and b takes 8 to 12.
  auto all = parseInferOutputs(json2 + floatsLE({1, 2}) + floatsLE({3}), std::to_string(json2.size()));
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->at("a"), (std::vector<float>{1, 2}));
  EXPECT_EQ(all->at("j"), (std::vector<float>{7}));
  EXPECT_EQ(all->at("b"), (std::vector<float>{3}));
  // Without b's four bytes the whole call fails, although a and j could be read in full.
  auto cut = parseInferOutputs(json2 + floatsLE({1, 2}), std::to_string(json2.size()));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "recogniser answer is cut short");
}

TEST(KServe, StatisticsRounding) {
  localStats obj;
  noteObjectCall(obj, false, true, true, 123.456, 1000);
  EXPECT_EQ(obj.LastMs, 123.5);
  // The first call sets the average unrounded, while LastMs is already rounded to one decimal.
  EXPECT_EQ(obj.AvgMs, 123.456);
  EXPECT_EQ(obj.Decoded, "model");
  noteObjectCall(obj, false, false, false, 100, 2000);
  // The new time counts for a tenth: 0.9 × 123.456 + 0.1 × 100 = 121.1104, rounded to 121.1.
  EXPECT_EQ(obj.AvgMs, 121.1);
  EXPECT_EQ(obj.Decoded, "here");
  EXPECT_FALSE(obj.Binary);
  noteObjectCall(obj, true, true, true, 5, 3000);
  // The failed call still counts among the calls, but its 5 ms and its time of 3000 are dropped.
  EXPECT_EQ(obj.Calls, 3);
  EXPECT_EQ(obj.Errors, 1);
  EXPECT_EQ(obj.LastAt, 2000) << "a failure changes nothing else";

  localStats other;
  noteModelCall(other, false, 123.456, 1000);
  EXPECT_EQ(other.LastMs, 123.5);
  // Unlike the object calls, the first average is rounded here too.
  EXPECT_EQ(other.AvgMs, 123.5);
  // Decoded was never set and does not appear in the JSON, whereas binary is written even when
  // false.
  EXPECT_EQ(json::encode(other), R"({"calls":1,"errors":0,"avgMs":123.5,"lastMs":123.5,"lastAt":1000,"binary":false})");
}

}  // namespace
}  // namespace wv
