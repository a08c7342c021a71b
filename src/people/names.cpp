#include "people/names.h"

#include <cstddef>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "base/utf8.h"
#include "core/camera.h"

namespace wv {

namespace {

// The three word lists, in their fixed order: a name's start position indexes it, so a word moved,
// added or removed renames every identity named from then on.
constexpr std::string_view kPersonNamesText =
    "Riley Jordan Casey Sam Alex Taylor Jamie Morgan Quinn Avery Rowan Sky Charlie Drew Emerson "
    "Finley Harper Hayden Jesse Kai Kendall Lee Logan Parker Peyton Reese River Robin Sage Shay "
    "Sidney Spencer Sutton Tatum Toby Remy Ari Arden Ash Aubrey Bailey Blair Blake Brook Cameron "
    "Carson Cody Corey Dakota Dale Dana Darcy Devon Eden Elliot Ellis Emery Frankie Gray Hadley "
    "Harley Indy Jaden Jody Jules Kerry Kim Lane Lennon Lindsay Lou Mackenzie Marley Max Micah Milan "
    "Nico Noel Oakley Ollie Payton Phoenix Presley Raleigh Ray Reagan Remington Ridley Ryan Sasha "
    "Scout Shiloh Skyler Stevie Sterling Sunny Teagan Terry Tracy Val Wren Wynn Zion Addison Adrian "
    "Alexis Ali Amari Angel Arlo Armani August Austin Bellamy Bowie Briar Brett Brighton Brooklyn "
    "Cal Campbell Carey Cassidy Cedar Channing Chris Clancy Cleo Colby Collins Dallas Dario Darby "
    "Denver Dorian Dylan Ellery Ember Ennis Everett Evan Fallon Flynn Fran Gale Garnet Glenn Halsey "
    "Haven Hollis Hunter Ira Jackie Jay Jensen Joey Jonah Kacey Keaton Kelly Kennedy Kit Lake Landry "
    "Laurie Leslie Linden Lowell Lyric Madden Maddox Mal Marlo Mason Merritt Monroe Murphy Nat Navy "
    "Nikita Nova Ocean Onyx Orion Pat Perry Quincy Rain Ramsey Raven Reed Regan Rio Rory Rumi Sammy "
    "Sawyer Shawn Shea Sloan Stacy Storm Sydney Tanner Tate Tegan Tenley Theo Tory Tristan Tyler "
    "Umber Vale Vic Wallace Waverly West Whitney Winter Wyatt Yael Zane Zephyr Ainsley Alva Ashton "
    "Bay Bennett Billie Blaine Bryce Cary Corin Cypress Dani Darian Dex Eli Ellison Eris Ezra Fenn "
    "Fern Harlow Hayes Holland Huxley Jaime Jem Jett Jo Jude Justice Kasey Keegan Kieran Kirby Lark "
    "Lennox Linley Loren Lux Mars Mercer Nolan Ode Paxton Penn Pip Quill Rafferty Rebel Robbie Rowe "
    "Ruby Rue Ryder Salem Seren Shane Sol Stellan Tal Tamsin Tobin Toni Tru Tully Vesper Wilder "
    "Winslow Yuki Zuri Abby Aspen Bodhi Brodie Cove Dior Elian Esme Fable Gemini Haddie Ivory Jory "
    "Kenzie Leighton Marlowe Nevada Oaklyn Perrin Quinlan Reilly Rowen Selby Tierney Vaughn Wesley "
    "Xen Yarrow Zeph";

constexpr std::string_view kPetNamesText =
    "Biscuit Pepper Mango Ziggy Olive Pickles Muffin Noodle Peanut Waffles Cookie Maple Nugget "
    "Toffee Pretzel Sprout Bean Bubbles Button Cinnamon Clover Coco Crumpet Custard Dumpling Fudge "
    "Ginger Gizmo Honey Jellybean Juniper Kiwi Lemon Lolly Lulu Marshmallow Midge Mochi Nutmeg Oreo "
    "Paprika Peaches Pebble Pippin Pixie Plum Poppy Pudding Quinoa Radish Rascal Rolo Saffron "
    "Scooter Smudge Snickers Sparky Sprinkles Squiggle Tango Tater Teacup Tinker Truffle Tumble Twix "
    "Waffle Whiskers Wombat Yoyo Zuzu Acorn Apricot Banjo Basil Beetle Bingo Blossom Bramble Brownie "
    "Buttons Caramel Cashew Chai Chester Chickpea Chips Churro Cricket Crouton Daisy Dingo Domino "
    "Doodle Dottie Echo Fig Flapjack Fluffy Freckles Frodo Gnocchi Gumdrop Hazel Hopper Jasper Jinx "
    "Kipper Latte Licorice Loki Macaron Marmalade Meatball Merlin Milo Minnie Misty Moose Mopsy "
    "Mustard Nacho Nibbles Oatmeal Odie Pancake Patch Pesto Pippa Pumpkin Puzzle Quokka Ravioli "
    "Rocket Rufus Rusty Sesame Shadow Skittles Snowy Socks Soot Sooty Spud Sushi Taco Tofu Toast "
    "Turnip Velvet Walnut Wasabi Willow Ziti Archie Barley Bonnie Bruno Buddy Candy Cheddar Chilli "
    "Cocoa Comet Cupcake Dash Dusty Ellie Fizz Flash Gus Harvey Indie Izzy Jelly Kobe Lady Luna "
    "Mabel Murphy Nala Nemo Ollie Ozzy Penny Pip Pongo Rex Rosie Ruby Sandy Scruffy Simba Sox Spot "
    "Sugar Teddy Tiger Tilly Winnie Ziggs";

constexpr std::string_view kVehicleNicknamesText =
    "Comet Arrow Pelican Falcon Otter Badger Heron Fox Hare Kestrel Lynx Marlin Osprey Panther Raven "
    "Robin Sparrow Swift Tiger Wolf Beetle Bison Cheetah Condor Dingo Dolphin Eagle Emu Gazelle "
    "Goose Hawk Ibis Jaguar Koala Lion Magpie Mustang Orca Owl Parrot Puma Quail Rhino Shark Stag "
    "Stingray Swan Thunder Tortoise Wombat Zebra Bolt Breeze Cloud Cruiser Dart Drifter Flash Glider "
    "Hornet Jet Kite Meteor Nomad Pebble Pilot Racer Ranger Rocket Rover Sailor Scout Shadow Spark "
    "Storm Streak Surfer Trekker Wanderer Whisper Zephyr Bandit Bullet Captain Champ Duke Flyer "
    "Ghost Knight Legend Mariner Monarch Phantom Pioneer Prince Rebel Rider Rogue Sprinter Tracker "
    "Voyager Wizard Anchor Beacon Blizzard Canyon Cyclone Dune Ember Glacier Harbour Horizon Lagoon "
    "Meadow Mirage Nebula Ocean Orbit Prairie Quasar Ripple Summit Tempest Tide Tundra Valley Vortex";

std::vector<std::string_view> splitNameWords(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isSpaceASCII(text[i])) ++i;
    std::size_t end = i;
    while (end < text.size() && !isSpaceASCII(text[end])) ++end;
    if (end > i) words.push_back(text.substr(i, end - i));
    i = end;
  }
  return words;
}

// Each list split once, on first use, and never changed.
std::span<const std::string_view> personNames() {
  static const std::vector<std::string_view> words = splitNameWords(kPersonNamesText);
  return words;
}

std::span<const std::string_view> petNames() {
  static const std::vector<std::string_view> words = splitNameWords(kPetNamesText);
  return words;
}

std::span<const std::string_view> vehicleNicknames() {
  static const std::vector<std::string_view> words = splitNameWords(kVehicleNicknamesText);
  return words;
}

// FNV-1a of 32 bits over the bytes.
uint32_t nameStartHash(std::string_view text) {
  uint32_t h = 2166136261u;
  for (unsigned char c : text) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

// Simple upper-case mappings of the letters a name is likely to start with: ASCII, Latin-1 Supplement,
// Latin Extended-A, Greek, Cyrillic (with its supplement), Armenian and Latin Extended Additional.
// A range whose delta is kAlternate holds (upper, lower) pairs from its first code point on.
struct nameCaseRange {
  char32_t lo, hi;
  int32_t delta;
};
constexpr int32_t kAlternate = 0;
constexpr nameCaseRange kNameCaseRanges[] = {
    // ASCII and Latin-1 Supplement (µ has a Greek capital, ß none)
    {0x0061, 0x007A, -32}, {0x00B5, 0x00B5, 0x039C - 0x00B5}, {0x00E0, 0x00F6, -32}, {0x00F8, 0x00FE, -32},
    {0x00FF, 0x00FF, 0x0178 - 0x00FF},
    // Latin Extended-A
    {0x0100, 0x012F, kAlternate}, {0x0131, 0x0131, 'I' - 0x0131}, {0x0132, 0x0137, kAlternate},
    {0x0139, 0x0148, kAlternate}, {0x014A, 0x0177, kAlternate}, {0x0179, 0x017E, kAlternate},
    {0x017F, 0x017F, 'S' - 0x017F},
    // Greek
    {0x0370, 0x0373, kAlternate}, {0x0376, 0x0377, kAlternate}, {0x037B, 0x037D, 0x03FD - 0x037B},
    {0x03AC, 0x03AC, 0x0386 - 0x03AC}, {0x03AD, 0x03AF, 0x0388 - 0x03AD}, {0x03B1, 0x03C1, -32},
    {0x03C2, 0x03C2, 0x03A3 - 0x03C2}, {0x03C3, 0x03CB, -32}, {0x03CC, 0x03CC, 0x038C - 0x03CC},
    {0x03CD, 0x03CE, 0x038E - 0x03CD}, {0x03D0, 0x03D0, 0x0392 - 0x03D0}, {0x03D1, 0x03D1, 0x0398 - 0x03D1},
    {0x03D5, 0x03D5, 0x03A6 - 0x03D5}, {0x03D6, 0x03D6, 0x03A0 - 0x03D6}, {0x03D7, 0x03D7, 0x03CF - 0x03D7},
    {0x03D8, 0x03EF, kAlternate}, {0x03F0, 0x03F0, 0x039A - 0x03F0}, {0x03F1, 0x03F1, 0x03A1 - 0x03F1},
    {0x03F2, 0x03F2, 0x03F9 - 0x03F2}, {0x03F3, 0x03F3, 0x037F - 0x03F3}, {0x03F5, 0x03F5, 0x0395 - 0x03F5},
    {0x03F7, 0x03F8, kAlternate}, {0x03FA, 0x03FB, kAlternate},
    // Cyrillic and its supplement
    {0x0430, 0x044F, -32}, {0x0450, 0x045F, -80}, {0x0460, 0x0481, kAlternate}, {0x048A, 0x04BF, kAlternate},
    {0x04C1, 0x04CE, kAlternate}, {0x04CF, 0x04CF, 0x04C0 - 0x04CF}, {0x04D0, 0x052F, kAlternate},
    // Armenian
    {0x0561, 0x0586, -48},
    // Latin Extended Additional
    {0x1E00, 0x1E95, kAlternate}, {0x1E9B, 0x1E9B, 0x1E60 - 0x1E9B}, {0x1EA0, 0x1EFF, kAlternate},
};

char32_t upperNameLetter(char32_t c) {
  for (const nameCaseRange& r : kNameCaseRanges) {
    if (c < r.lo || c > r.hi) continue;
    if (r.delta != kAlternate) return static_cast<char32_t>(static_cast<int32_t>(c) + r.delta);
    return (c - r.lo) % 2 == 1 ? c - 1 : c;
  }
  return c;
}

void appendNameUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The text with its first character upper-cased (a whole character, whatever its alphabet); a first
// byte that is not UTF-8 stays as it is.
std::string upperFirstLetter(std::string_view text) {
  std::size_t i = 0;
  auto c = nextCodePoint(text, i);
  if (!c) return std::string(text);
  std::string out;
  out.reserve(text.size() + 2);
  appendNameUTF8(out, upperNameLetter(*c));
  out.append(text.substr(i));
  return out;
}

}  // namespace

std::string pickName(std::string_view kind, std::string_view /*sub*/, std::string_view colour, int64_t seed,
                     const std::unordered_set<std::string>& inUse) {
  std::span<const std::string_view> words = petNames();
  std::string prefix;
  if (kind == "person") {
    words = personNames();
  } else if (kind == "vehicle") {
    words = vehicleNicknames();
    prefix = carColourWord(colour);
    if (prefix.empty()) prefix = "Mystery";
  }
  const std::size_t n = words.size();
  // The start is taken over the first-name list's length for every kind, so that the names given so
  // far stay the same; the walk itself goes round the kind's own list.
  const std::size_t start = nameStartHash(fmt::format("{}|{}", kind, seed)) % personNames().size();
  // Round 1 tries the bare words, round k (from 2 on) the words followed by " k"; the set in use is
  // finite, so some round has a free name.
  for (int64_t round = 1;; ++round) {
    for (std::size_t j = 0; j < n; ++j) {
      std::string name = prefix.empty() ? std::string() : prefix + " ";
      name += words[(start + j) % n];
      if (round > 1) name += fmt::format(" {}", round);
      if (!inUse.contains(lowerASCII(name))) return name;
    }
  }
}

std::string carColourWord(std::string_view colour) {
  if (colour.empty()) return {};
  if (colour == "gray" || colour == "grey") return "Grey";
  return upperFirstLetter(colour);
}

std::string flockName(const Camera* cam, std::string_view cameraId) {
  std::string_view base = cam ? trimUnicodeSpace(cam->Name) : std::string_view();
  if (base.empty()) base = cameraId;
  if (base.empty()) return "Birds";
  return upperFirstLetter(fmt::format("{} birds", base));
}

}  // namespace wv
