// Folders the server owns (the media folder, the data folder, the pre-event buffer's folder) and every
// path below them.
//
// A path below a root is built only from single parts, each checked on its own: never empty, ".",
// "..", and never holding "/" or NUL. A part written in the code is checked when it compiles; a part
// that comes from anywhere else (a file name read from a folder, a name in a list line, a camera id)
// must pass PathPart::of, which says why it refused, before it can be joined. So no path below a root
// can lead out of it, whatever the text it came from.
//
// Files and folders below a root are opened and made by walking from the root one folder at a time
// without following links: a link planted inside the root is refused, never followed. The root itself
// is the owner's choice and may be reached through links.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"

namespace wv {

// One part of a path: a file or folder name that stays one name. Holds a view: the text it was made
// from must outlive it, as with std::string_view.
class PathPart {
 public:
  // A part written in the code; one that is not a plain name does not compile.
  template <std::size_t N>
  consteval PathPart(const char (&text)[N]) : s_(text, N - 1) {
    if (!plain(s_)) throw "not a single path part";
  }

  // A part from anywhere else, or why it cannot be one.
  static Result<PathPart> of(std::string_view text);

  // Non-empty, neither "." nor "..", without "/" and NUL.
  static constexpr bool plain(std::string_view s) {
    return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
           s.find('\0') == std::string_view::npos;
  }

  std::string_view view() const { return s_; }

 private:
  constexpr explicit PathPart(std::string_view s, int) : s_(s) {}
  std::string_view s_;
};

// One entry of a folder. A link is neither a folder nor a file.
struct DirEntry {
  std::string name;
  bool dir = false;
  bool file = false;  // a regular file
};

// The parts of a path below a root given as text ("a/b"), as views into it, each one a plain part; an
// error naming `shown` otherwise.
Result<std::vector<std::string_view>> pathParts(std::string_view rel, std::string_view shown);

class Root {
 public:
  Root() = default;
  // The folder as given, with doubled slashes, "." parts and a trailing slash dropped.
  explicit Root(std::string_view dir);

  const std::string& dir() const { return dir_; }

  // The root followed by the parts.
  std::string path(std::initializer_list<PathPart> parts = {}) const;

  // The part of an absolute or root-relative path below the root ("a/b" for "<root>/a/b"), compared
  // folder by folder ("<root>2/a" is not below "<root>"); nothing when the path is the root itself or
  // not below it. The parts of what it gives are not checked here: the opening operations do that.
  std::optional<std::string_view> below(std::string_view path) const;

  // Opens the folder of the parts (for *at calls and listing), walking from the root.
  Result<Fd> openDir(std::initializer_list<PathPart> parts = {}) const;
  // The same for a path below the root given as text ("a/b"), each of its parts checked.
  Result<Fd> openDir(std::string_view below) const;

  // Makes the folders of the parts one below the other (mode before the umask; the root too when it
  // is missing), never through a link, and gives the last one open.
  Result<Fd> makeDirs(std::initializer_list<PathPart> parts, mode_t mode) const;

  // Opens the file of the parts (the last one) with open(2)'s flags and mode, never through a link.
  Result<Fd> open(std::initializer_list<PathPart> parts, int flags, mode_t mode = 0) const;

  // The entries of the folder of the parts, sorted by name ("." and ".." left out); an error when the
  // folder cannot be opened or read.
  Result<std::vector<DirEntry>> list(std::initializer_list<PathPart> parts = {}) const;

  // Replaces the file of the parts with bytes, as writeFileAtomic does, its folder reached by the walk.
  Status writeFile(std::initializer_list<PathPart> parts, std::string_view bytes, bool sync = true,
                   mode_t mode = 0600) const;

 private:
  // Opens the folder reached from the root through `folders` (each already a plain part).
  Result<Fd> walk(const std::vector<std::string_view>& folders, std::string_view shown) const;

  std::string dir_;
};

// The entries of an open folder (see Root::list).
Result<std::vector<DirEntry>> listDir(int dirFd, std::string_view shown);

}  // namespace wv
