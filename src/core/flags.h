// The command line: four flags with Go's flag syntax (-x and --x; -x=v and -x v for the text flag;
// -x=true|false for switches; parsing stops at the first non-flag argument or at "--").
#pragma once

#include <cstdio>
#include <functional>
#include <span>
#include <string>

#include "base/error.h"

namespace wv {

struct Flags {
  bool version = false;
  bool keeperVersion = false;
  bool keeper = false;
  std::string resetAdminPassword;
};

struct FlagParse {
  enum Outcome { ok, help, bad } outcome = ok;
  Flags flags;
  std::string error;  // for bad: the first line printed before the usage text
};

FlagParse parseFlags(std::span<const std::string> args);

// "Usage of <program>:" and every flag with its help text, as printed for -h and for a bad flag.
std::string flagUsage(const std::string& program);

// The password for -reset-admin-password with this value: "-" takes WV_RESET_PASSWORD (env) or, when
// that is empty, prompts on `prompt` and reads one line from `in` (echo off when it is a terminal);
// any other value is the password itself. An empty result is "no password given".
Result<std::string> readResetPassword(const std::string& value,
                                      const std::function<std::string(const std::string&)>& env,
                                      std::FILE* in, std::FILE* prompt);

}  // namespace wv
