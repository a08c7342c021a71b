#include "net/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace wv {
namespace {

using namespace std::string_literals;
using std::nullopt;

TEST(UrlEscapes, Decoding) {
  struct Case {
    std::string in;
    std::optional<std::string> path, query;  // unescapePath, unescapeQuery
  };
  const std::vector<Case> cases = {
      {"plain", "plain", "plain"},
      {"a%20b", "a b", "a b"},
      {"%41%6a%6A", "Ajj", "Ajj"},
      {"a+b", "a+b", "a b"},  // "+" is a space only in a query
      {"a%2Bb", "a+b", "a+b"},
      {"%2F%2f", "//", "//"},  // decoding itself keeps an encoded slash; cleanPath refuses it
      {"a%00b", "a\0b"s, "a\0b"s},
      {"%C3%A9", "é", "é"},
      {"", "", ""},
      {"%", nullopt, nullopt},
      {"%4", nullopt, nullopt},
      {"ab%4", nullopt, nullopt},
      {"%zz", nullopt, nullopt},
      {"%4g", nullopt, nullopt},
      {"%%41", nullopt, nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unescapePath(c.in), c.path) << c.in;
    EXPECT_EQ(unescapeQuery(c.in), c.query) << c.in;
  }

  // A host may escape only what is beyond ASCII; a zone also "%25" and spaces.
  EXPECT_EQ(urlUnescape("b%C3%BCcher.de", UrlPart::host), "bücher.de");
  EXPECT_EQ(urlUnescape("a%41", UrlPart::host), nullopt);
  EXPECT_EQ(urlUnescape("a b", UrlPart::host), nullopt);
  EXPECT_EQ(urlUnescape("a/b", UrlPart::host), nullopt);
  EXPECT_EQ(urlUnescape("%25eth%200", UrlPart::zone), "%eth 0");
  EXPECT_EQ(urlUnescape("%2F", UrlPart::zone), nullopt);
  EXPECT_EQ(urlUnescape("p%40ss%3Aw", UrlPart::userinfo), "p@ss:w");
}

TEST(UrlEscapes, Encoding) {
  struct Case {
    UrlPart part;
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {UrlPart::queryComponent, "a b&c=d/é~-_.", "a+b%26c%3Dd%2F%C3%A9~-_."},
      {UrlPart::queryComponent, "+%", "%2B%25"},
      {UrlPart::pathSegment, "a/b c;d,e?f", "a%2Fb%20c%3Bd%2Ce%3Ff"},
      {UrlPart::pathSegment, "$&+:=@", "$&+:=@"},
      {UrlPart::path, "/a b/c?d", "/a%20b/c%3Fd"},
      {UrlPart::userinfo, "u@s:p/w?", "u%40s%3Ap%2Fw%3F"},
      {UrlPart::fragment, "video=h264#x !", "video=h264%23x%20!"},
      {UrlPart::host, "[fe80::1%eth0]:80", "[fe80::1%25eth0]:80"},
  };
  for (const auto& c : cases) EXPECT_EQ(urlEscape(c.in, c.part), c.want) << c.in;
  EXPECT_EQ(escapeStrict("a:b@c-d_e.f~/ é"), "a%3Ab%40c-d_e.f~%2F%20%C3%A9");

  // Every byte comes back as it went in, in every part that can hold any byte.
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  for (UrlPart p : {UrlPart::path, UrlPart::pathSegment, UrlPart::userinfo, UrlPart::queryComponent,
                    UrlPart::fragment}) {
    EXPECT_EQ(urlUnescape(urlEscape(all, p), p), all) << static_cast<int>(p);
  }
  EXPECT_EQ(unescapePath(escapeStrict(all)), all);
}

TEST(UrlTargets, SplitAtTheQuery) {
  struct Case {
    std::string target, path, query;
  };
  const std::vector<Case> cases = {
      {"/a/b?x=1&y", "/a/b", "x=1&y"},
      {"/a?", "/a", ""},
      {"/a?b?c", "/a", "b?c"},
      {"/a%3Fb", "/a%3Fb", ""},  // an escaped "?" is part of the path
      {"http://host:80/p/q?r", "/p/q", "r"},
      {"http://host", "/", ""},
      {"http://host?x", "/", "x"},
      {"*", "*", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto t = splitTarget(c.target);
    EXPECT_EQ(t.path, c.path) << c.target;
    EXPECT_EQ(t.query, c.query) << c.target;
  }
}

TEST(UrlQueries, ParseAndEncode) {
  using P = QueryParams;
  struct Case {
    std::string raw;
    P want;
  };
  const std::vector<Case> cases = {
      {"a=1&b=2&a=3", {{"a", "1"}, {"b", "2"}, {"a", "3"}}},
      {"k+1=v%2Bw+x", {{"k 1", "v+w x"}}},
      {"src=front&src=back", {{"src", "front"}, {"src", "back"}}},
      {"&&flag&=v&e=", {{"flag", ""}, {"", "v"}, {"e", ""}}},
      {"a=1;b=2&c=3", {{"c", "3"}}},            // a pair holding ";" is dropped whole
      {"t=%zz&t=ok&u=%4", {{"t", "ok"}}},       // so is a pair that does not decode
      {"t=a%00b", {{"t", "a\0b"s}}},
      {"x==y", {{"x", "=y"}}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseQuery(c.raw), c.want) << c.raw;

  P params{{"src", "b"}, {"a b", "&"}, {"mode", "x+y"}, {"src", "a"}, {"a", ""}};
  EXPECT_EQ(*queryFirst(params, "src"), "b");
  EXPECT_EQ(queryFirst(params, "nope"), nullptr);
  // Sorted by key; the values of one key keep their order.
  EXPECT_EQ(encodeQuery(params), "a=&a+b=%26&mode=x%2By&src=b&src=a");
  EXPECT_EQ(parseQuery(encodeQuery(params)).size(), params.size());
}

TEST(UrlHosts, SplitAndJoin) {
  struct Case {
    std::string in;
    std::string host, port, err;  // err: the reason after "address <in>: "
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:1984", "127.0.0.1", "1984", ""},
      {"localhost:http", "localhost", "http", ""},
      {"[::1]:1984", "::1", "1984", ""},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80", ""},
      {":1984", "", "1984", ""},
      {"host:", "host", "", ""},
      {"[::1]:", "::1", "", ""},
      {"", "", "", "missing port in address"},
      {"127.0.0.1", "", "", "missing port in address"},
      {"[::1]", "", "", "missing port in address"},
      {"[::1]x:80", "", "", "missing port in address"},
      {"::1:1984", "", "", "too many colons in address"},
      {"fe80::1%eth0", "", "", "too many colons in address"},
      {"[::1]:80:90", "", "", "too many colons in address"},
      {"[::1:80", "", "", "missing ']' in address"},
      {"a[b:80", "", "", "unexpected '[' in address"},
      {"[a[b]:80", "", "", "unexpected '[' in address"},
      {"a]b:80", "", "", "unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto hp = splitHostPort(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(hp) << c.in << ": " << hp.error().message();
      EXPECT_EQ(hp->host, c.host) << c.in;
      EXPECT_EQ(hp->port, c.port) << c.in;
      if (c.in.front() == '[' || !c.host.empty()) {
        EXPECT_EQ(joinHostPort(hp->host, hp->port), c.in);
      }
    } else {
      ASSERT_FALSE(hp) << c.in;
      EXPECT_EQ(hp.error().message(), "address " + c.in + ": " + c.err);
    }
  }
  EXPECT_EQ(joinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(joinHostPort("[::1]", "80"), "[::1]:80");
  EXPECT_EQ(bracketHost("fe80::1"), "[fe80::1]");
  EXPECT_EQ(bracketHost("cam.lan"), "cam.lan");
}

TEST(UrlHosts, Ports) {
  struct Case {
    std::string in;
    std::optional<uint16_t> port;
  };
  const std::vector<Case> cases = {
      {"h:0", 0},           {"h:80", 80},         {"h:0080", 80},  {"h:65535", 65535},
      {"h:65536", nullopt}, {"h:99999999999999999999", nullopt},  {"h:-1", nullopt},
      {"h:+80", nullopt},   {"h:8 0", nullopt},   {"h:", nullopt}, {"h:http", nullopt},
      {"[::1]:8600", 8600},
  };
  for (const auto& c : cases) {
    auto e = parseEndpoint(c.in);
    if (c.port) {
      ASSERT_TRUE(e) << c.in << ": " << e.error().message();
      EXPECT_EQ(e->port, *c.port) << c.in;
    } else {
      ASSERT_FALSE(e) << c.in;
      EXPECT_EQ(e.error().message(), "address " + c.in + ": invalid port");
    }
  }
  EXPECT_EQ(parseEndpoint(":1984")->dialHost(), "127.0.0.1");
  EXPECT_EQ(parseEndpoint("[::1]:1984")->dialHost(), "::1");
}

TEST(UrlHosts, IPAddresses) {
  auto v4 = parseIP("10.0.0.1");
  ASSERT_TRUE(v4);
  EXPECT_TRUE(v4->v4);
  auto mapped = parseIP("::ffff:10.0.0.1");
  ASSERT_TRUE(mapped);
  EXPECT_FALSE(mapped->v4);
  EXPECT_EQ(mapped->bytes, v4->bytes);  // one address, however written
  EXPECT_TRUE(isIP("::1"));
  EXPECT_TRUE(isIP("2001:db8::8:800:200c:417a"));
  for (const std::string& bad : std::vector<std::string>{"", "010.0.0.1", "1.2.3", "1.2.3.4.5", "256.0.0.1", "fe80::1%eth0", "[::1]",
                          " 10.0.0.1", "10.0.0.1:80", "cam.lan", "10.0.0.1\0"s, std::string(64, '1')}) {
    EXPECT_FALSE(isIP(bad)) << bad;
  }
}

TEST(UrlLinks, Parse) {
  struct Want {
    std::string scheme, user;
    std::optional<std::string> password;
    std::string host, hostname, port, path, rawQuery, fragment, opaque;
  };
  struct Case {
    std::string in;
    std::optional<Want> want;
    std::string again;  // string() of the parsed link; empty: the input itself
  };
  const std::vector<Case> cases = {
      {"rtsp://admin:p%40ss@192.168.1.5:554/live/ch1?a=1#f",
       Want{"rtsp", "admin", "p@ss", "192.168.1.5:554", "192.168.1.5", "554", "/live/ch1", "a=1", "f", ""}, ""},
      {"RTSP://cam.lan/x", Want{"rtsp", "", nullopt, "cam.lan", "cam.lan", "", "/x", "", "", ""},
       "rtsp://cam.lan/x"},
      // IPv6 hosts keep their brackets in host; a zone is written "%25" and decoded.
      {"http://[::1]:8600/", Want{"http", "", nullopt, "[::1]:8600", "::1", "8600", "/", "", "", ""}, ""},
      {"http://[fe80::1%25eth0]/", Want{"http", "", nullopt, "[fe80::1%eth0]", "fe80::1%eth0", "", "/", "", "", ""},
       ""},
      {"http://[evil.example]/", nullopt, ""},
      {"http://[::1/", nullopt, ""},
      {"http://[fe80::1%eth0]/", nullopt, ""},
      // ports: digits only; their range is for parsePort to judge
      {"http://h:abc/", nullopt, ""},
      {"http://h:99999/", Want{"http", "", nullopt, "h:99999", "h", "99999", "/", "", "", ""}, ""},
      {"homekit://aa:bb", nullopt, ""},
      // hosts
      {"http://ho st/", nullopt, ""},
      {"http://a%41.com/", nullopt, ""},
      {"http://b%C3%BCcher.de", Want{"http", "", nullopt, "bücher.de", "bücher.de", "", "", "", "", ""}, ""},
      // user information: the last "@" ends it, the first ":" starts the password
      {"rtsp://u:p:q@h/", Want{"rtsp", "u", "p:q", "h", "h", "", "/", "", "", ""}, "rtsp://u:p%3Aq@h/"},
      {"rtsp://u@v@h/", Want{"rtsp", "u@v", nullopt, "h", "h", "", "/", "", "", ""}, "rtsp://u%40v@h/"},
      {"rtsp://:@h/", Want{"rtsp", "", "", "h", "h", "", "/", "", "", ""}, ""},
      {"rtsp://u%zz@h/", nullopt, ""},
      {"rtsp://us er@h/", nullopt, ""},
      {"rtsp://u:p#w@h/", nullopt, ""},  // "#" ends the link early: "p" would be the port
      // paths keep a valid escaped form
      {"rtsp://h/a%2Fb%20c", Want{"rtsp", "", nullopt, "h", "h", "", "/a/b c", "", "", ""}, ""},
      {"rtsp://h/a b", Want{"rtsp", "", nullopt, "h", "h", "", "/a b", "", "", ""}, "rtsp://h/a%20b"},
      {"rtsp://h/%zz", nullopt, ""},
      {"rtsp://h/x\n", nullopt, ""},
      // opaque links and other shapes
      {"ring:?device_id=1&refresh_token=x", Want{"ring", "", nullopt, "", "", "", "", "device_id=1&refresh_token=x", "", ""},
       ""},
      {"ffmpeg:front_sub#video=h264", Want{"ffmpeg", "", nullopt, "", "", "", "", "", "video=h264", "front_sub"}, ""},
      {"http:/abs", Want{"http", "", nullopt, "", "", "", "/abs", "", "", ""}, ""},
      {"http://h?", Want{"http", "", nullopt, "h", "h", "", "", "", "", ""}, ""},
      {"/just/a/path?x", Want{"", "", nullopt, "", "", "", "/just/a/path", "x", "", ""}, ""},
      {"", Want{}, ""},
      {"://x", nullopt, ""},
      {"1http://x", nullopt, ""},
      {"a:b/c", Want{"a", "", nullopt, "", "", "", "", "", "", "b/c"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = parseURL(c.in);
    ASSERT_EQ(u.has_value(), c.want.has_value());
    if (!u) continue;
    const Want& w = *c.want;
    EXPECT_EQ(u->scheme, w.scheme);
    EXPECT_EQ(u->hasUser, !w.user.empty() || w.password.has_value());
    EXPECT_EQ(u->user, w.user);
    EXPECT_EQ(u->hasPassword, w.password.has_value());
    EXPECT_EQ(u->password, w.password.value_or(""));
    EXPECT_EQ(u->host, w.host);
    EXPECT_EQ(u->hostname(), w.hostname);
    EXPECT_EQ(u->port(), w.port);
    EXPECT_EQ(u->path, w.path);
    EXPECT_EQ(u->rawQuery, w.rawQuery);
    EXPECT_EQ(u->fragment, w.fragment);
    EXPECT_EQ(u->opaque, w.opaque);
    const std::string again = u->string();
    EXPECT_EQ(again, c.again.empty() ? c.in : c.again);
    // What string() writes reads back as the same link.
    auto back = parseURL(again);
    ASSERT_TRUE(back) << again;
    EXPECT_EQ(back->string(), again);
  }
}

TEST(UrlLinks, Authority) {
  struct Case {
    std::string link;
    std::optional<std::string> authority;
  };
  const std::vector<Case> cases = {
      {"rtsp://u:p@h:554/x?y", "u:p@h:554"},
      {"rtsp://u:p@h", "u:p@h"},
      {"rtsp://u:p@h?token=1", "u:p@h"},
      {"a://b#c/d", "b"},
      {"rtsp://", ""},
      {"ffmpeg:rtsp://u:p@h/x", "u:p@h"},  // the first "://" counts, wherever it is
      {"ring:?x=1", nullopt},
  };
  for (const auto& c : cases) {
    auto s = authoritySpan(c.link);
    ASSERT_EQ(s.has_value(), c.authority.has_value()) << c.link;
    if (s) {
      EXPECT_EQ(c.link.substr(s->start, s->end - s->start), *c.authority) << c.link;
    }
  }
}

}  // namespace
}  // namespace wv
