/*
 * Builds display names: a word from a fixed list for an identity, and a label made from the camera
 * for a flock of birds. For an identity, the kind chooses the list and a hash of kind and seed
 * chooses where to start in it; from there the words are tried in turn until one is not in the
 * caller's set of used names. Nothing is random or remembered between calls, so equal arguments
 * give equal names, and a caller must add each name to its set before asking for the next. The
 * flock label skips that check and can repeat.
 */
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

// The adjacent literals join into one string, so the space ending each piece is what separates its
// last word from the next piece's first; without it "Nugget" and "Toffee" would become one name.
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

// These words follow a colour prefix, so sharing some with the other lists, such as "Robin" or
// "Tiger", causes no clash.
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

// The words are views into text, not copies, so text must outlive the result; the lists here are
// constants that last as long as the program.
std::vector<std::string_view> splitNameWords(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isSpaceASCII(text[i])) ++i;
    std::size_t end = i;
    while (end < text.size() && !isSpaceASCII(text[end])) ++end;
    // Whitespace at the end of the text leaves end equal to i, and no empty word is added.
    if (end > i) words.push_back(text.substr(i, end - i));
    i = end;
  }
  return words;
}

// Each list split once, on first use, and never changed.
std::span<const std::string_view> personNames() {
  // The length of this list also sets the starting point for pets and vehicles, so adding or
  // removing a first name shifts their names too.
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
  // Reading the bytes as unsigned matters: a signed char of 0x80 or above would be sign-extended
  // and flip the upper bits of h, giving other hashes on other platforms. The multiplication wraps
  // modulo 2^32, as the hash requires.
  for (unsigned char c : text) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

}  // namespace

// inUse must hold lower-cased names, since the lookup is done in lower case. The colour does not
// enter the hash: two vehicles with one seed start at the same nickname whatever their colours.
std::string pickName(std::string_view kind, std::string_view /*sub*/, std::string_view colour, int64_t seed,
                     const std::unordered_set<std::string>& inUse) {
  // Every kind other than "person" and "vehicle" keeps this list and gets no prefix.
  std::span<const std::string_view> words = petNames();
  std::string prefix;
  if (kind == "person") {
    words = personNames();
  } else if (kind == "vehicle") {
    words = vehicleNicknames();
    prefix = carColourWord(colour);
    // Without a known colour the vehicle still gets a prefix, as in "Mystery Comet".
    if (prefix.empty()) prefix = "Mystery";
  }
  const std::size_t n = words.size();
  // The start is taken over the first-name list's length for every kind, so that the names given so
  // far stay the same; the walk itself goes round the kind's own list.
  const std::size_t start = nameStartHash(fmt::format("{}|{}", kind, seed)) % personNames().size();
  // Round 1 tries the bare words, round k (from 2 on) the words followed by " k"; the set in use is
  // finite, so some round has a free name.
  for (int64_t round = 1;; ++round) {
    // The start can lie beyond the end of a shorter list, and the modulo brings it back. With
    // start 5 and n 3 the positions are 2, 0, 1, so each word is tried once per round.
    for (std::size_t j = 0; j < n; ++j) {
      std::string name = prefix.empty() ? std::string() : prefix + " ";
      name += words[(start + j) % n];
      if (round > 1) name += fmt::format(" {}", round);
      // The prefix and number are part of what is looked up: with "mystery comet" taken, "Mystery
      // Comet 2" may still be free. Only the lookup is lower-cased; the returned name keeps its
      // capitals.
      if (!inUse.contains(lowerASCII(name))) return name;
    }
  }
}

std::string carColourWord(std::string_view colour) {
  if (colour.empty()) return {};
  // Both spellings give one prefix; otherwise "Gray Comet" and "Grey Comet" would count as
  // different names.
  if (colour == "gray" || colour == "grey") return "Grey";
  return capitalised(colour);
}

// cam may be null. A missing name, or one of only spaces, falls back to the camera id, and an
// empty id to plain "Birds". A camera named "Garden" gives "Garden birds".
std::string flockName(const Camera* cam, std::string_view cameraId) {
  std::string_view base = cam ? trimUnicodeSpace(cam->Name) : std::string_view();
  if (base.empty()) base = cameraId;
  if (base.empty()) return "Birds";
  return capitalised(fmt::format("{} birds", base));
}

}  // namespace wv
