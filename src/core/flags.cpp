/*
 * Turns the command-line arguments into a Flags record, prints the help text for them and obtains
 * the password for a reset. One table, kFlags, drives both the parser and the usage text:
 * parseFlags looks each name up there, and isSwitch decides how its value is read. The parser
 * stores a reset value of "-" unchanged; readResetPassword is the step that gives "-" its meaning.
 * Nothing is kept between calls.
 */
#include "core/flags.h"

#include <termios.h>
#include <unistd.h>

#include <array>
#include <optional>

namespace wv {

namespace {

struct FlagDef {
  const char* name;
  bool isSwitch;
  const char* help;
};

// In name order, as the usage text lists them.
constexpr std::array<FlagDef, 4> kFlags{{
    {"keeper", true,
     "container use: run as the keeper that starts the newest build and hands recording over across "
     "updates"},
    {"keeper-version", true, "print the keeper's version and exit"},
    {"reset-admin-password", false,
     "set a new password for the first admin user and exit (\"-\": read it from WV_RESET_PASSWORD or the "
     "first line of stdin, so it isn't seen in the process list)"},
    {"version", true, "print version and exit"},
}};

// Go's strconv.ParseBool.
std::optional<bool> parseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"})
    if (v == t) return true;
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"})
    if (v == f) return false;
  return std::nullopt;
}

// Any name but the three switches lands in the password branch, so a new entry in kFlags needs its
// own branch here.
void set(Flags& f, std::string_view name, bool on, std::string value) {
  if (name == "version") f.version = on;
  else if (name == "keeper-version") f.keeperVersion = on;
  else if (name == "keeper") f.keeper = on;
  else f.resetAdminPassword = std::move(value);
}

}  // namespace

FlagParse parseFlags(std::span<const std::string> args) {
  FlagParse r;
  auto bad = [&r](std::string msg) {
    r.outcome = FlagParse::bad;
    r.error = std::move(msg);
    return r;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view s = args[i];
    // A lone "-" is too short to be a flag, so it ends the parsing just as a plain word does.
    if (s.size() < 2 || s[0] != '-') break;  // first non-flag argument ends the flags
    std::size_t dashes = s[1] == '-' ? 2 : 1;
    if (dashes == 2 && s.size() == 2) break;  // "--"
    std::string_view body = s.substr(dashes);
    // Refuses "---x" (body "-x") and "-=x" (body "=x"), which have no usable name.
    if (body.empty() || body[0] == '-' || body[0] == '=') return bad("bad flag syntax: " + std::string(s));

    std::string_view name = body;
    std::optional<std::string> value;
    // Only the first "=" splits, so "-reset-admin-password=a=b" gives the value "a=b".
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = std::string(body.substr(eq + 1));
    }
    const FlagDef* def = nullptr;
    for (const auto& d : kFlags)
      if (name == d.name) def = &d;
    if (!def) {
      if (name == "h" || name == "help") {
        r.outcome = FlagParse::help;
        return r;
      }
      return bad("flag provided but not defined: -" + std::string(name));
    }
    // A switch never takes the next argument: "-version false" turns version on, then stops at
    // "false".
    if (def->isSwitch) {
      bool on = true;
      if (value) {
        auto b = parseBool(*value);
        if (!b) return bad("invalid boolean value \"" + *value + "\" for -" + std::string(name) + ": parse error");
        on = *b;
      }
      set(r.flags, name, on, {});
    } else {
      if (!value) {
        if (i + 1 >= args.size()) return bad("flag needs an argument: -" + std::string(name));
        // The next argument is taken whatever it starts with, which lets "-reset-admin-password -"
        // work; the increment keeps the loop from parsing it again as a flag.
        value = args[++i];
      }
      set(r.flags, name, false, std::move(*value));
    }
  }
  return r;
}

std::string flagUsage(const std::string& program) {
  std::string out = "Usage of " + program + ":\n";
  for (const auto& d : kFlags) {
    out += "  -";
    out += d.name;
    if (!d.isSwitch) out += " string";
    out += "\n    \t";
    out += d.help;
    out += '\n';
  }
  return out;
}

Result<std::string> readResetPassword(const std::string& value,
                                      const std::function<std::string(const std::string&)>& env,
                                      std::FILE* in, std::FILE* prompt) {
  std::string pw = value;
  if (value == "-") {
    pw = env("WV_RESET_PASSWORD");
    if (pw.empty()) {
      std::fputs("type the new admin password and press Enter:", prompt);
      std::fflush(prompt);
      // A password typed on a terminal is not shown.
      int fd = fileno(in);
      termios saved{};
      bool quiet = isatty(fd) && tcgetattr(fd, &saved) == 0;
      // Only when the old settings were read can they be put back, so echo is left alone
      // otherwise.
      if (quiet) {
        termios noEcho = saved;
        noEcho.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(fd, TCSAFLUSH, &noEcho);
      }
      // An int, since EOF must stay distinct from every byte value.
      int c;
      while ((c = std::fgetc(in)) != EOF) {
        pw += static_cast<char>(c);
        if (c == '\n') break;
      }
      if (quiet) {
        tcsetattr(fd, TCSAFLUSH, &saved);
        // The Enter that ended the line was not echoed, so the cursor is moved on here.
        std::fputc('\n', prompt);
      }
      while (!pw.empty() && (pw.back() == '\n' || pw.back() == '\r')) pw.pop_back();
    }
  }
  if (pw.empty()) return fail("no password given");
  return pw;
}

}  // namespace wv
