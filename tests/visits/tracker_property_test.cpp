// The tracker on generated scenes: cars come and go on four bays with missed detections, people come,
// wander and vanish, vans pass. Whatever happens, every note names an open stay, every stay ends with
// one "left" and one "departed", nobody is reported twice, and each frame's notes keep their order.
#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "visit_script.h"
#include "visits/tracker.h"

namespace wv {
namespace {

using visittest::kStart;
using visittest::VisitScript;

// Checks one frame's notes against the order they must keep: people's moments first, then arrivals
// (each "arrived", its "stopped", then its people), then departures in ascending stay number (their
// "got_in" moments, "left", "departed"). Gives "" or what is wrong.
std::string frameOrderFault(const std::vector<visitNote>& notes) {
  int phase = 0, lastArrival = 0, lastDeparture = 0;
  for (std::size_t i = 0; i < notes.size();) {
    const visitNote& n = notes[i];
    const std::string what = n.Kind == "moment" ? n.Moment : n.Kind;
    if (what == "got_out" || what == "seen") {
      if (phase > 1) return "a person's moment after a departure";
      ++i;
    } else if (what == "arrived") {
      if (phase > 1) return "an arrival after a departure";
      if (n.Visit <= lastArrival) return "arrivals out of order";
      if (i + 1 >= notes.size() || notes[i + 1].Moment != "stopped" || notes[i + 1].Visit != n.Visit)
        return "an arrival without its stop";
      lastArrival = n.Visit;
      phase = 1;
      i += 2;
    } else if (what == "got_in" || what == "left") {
      if (n.Visit <= lastDeparture) return "departures out of order";
      lastDeparture = n.Visit;
      phase = 2;
      while (i < notes.size() && notes[i].Moment == "got_in" && notes[i].Visit == n.Visit) ++i;
      if (i + 1 >= notes.size() || notes[i].Moment != "left" || notes[i + 1].Kind != "departed" ||
          notes[i].Visit != n.Visit || notes[i + 1].Visit != n.Visit)
        return "a departure without its left and departed";
      i += 2;
    } else {
      return "a stray " + what;
    }
  }
  return "";
}

struct Bay {
  normBox box;
  int state = 0;  // 0 empty, 1 driving in, 2 parked, 3.. driving off
  int left = 0;   // frames left in the state
};

struct Walker {
  std::string name;
  normBox box;
  int left = 0;
  double dx = 0;
};

class SceneChecker {
 public:
  void frame(int64_t now, const std::vector<visitNote>& notes) {
    const std::string order = frameOrderFault(notes);
    EXPECT_EQ(order, "") << "at " << (now - kStart);
    for (const visitNote& n : notes) {
      const std::string what = n.Kind == "moment" ? n.Moment : n.Kind;
      if (what == "arrived") {
        EXPECT_FALSE(known_.contains(n.Visit)) << "stay " << n.Visit << " arrived twice";
        known_.insert(n.Visit);
        open_.insert(n.Visit);
        ++arrivals;
        continue;
      }
      EXPECT_TRUE(open_.contains(n.Visit)) << what << " of a stay that is not open: " << n.Visit;
      if (what == "got_out" || what == "seen") {
        EXPECT_TRUE(reported_.insert(n.Track).second) << "person " << n.Track << " reported twice";
        ++people;
      } else if (what == "got_in") {
        EXPECT_TRUE(gotIn_.insert({n.Visit, n.Track}).second) << "person " << n.Track << " got in twice";
        ++gotIn;
      } else if (what == "left") {
        EXPECT_TRUE(left_.insert(n.Visit).second) << "stay " << n.Visit << " left twice";
      } else if (what == "departed") {
        EXPECT_TRUE(left_.contains(n.Visit));
        open_.erase(n.Visit);
        ++departures;
      }
    }
  }

  bool allClosed() const { return open_.empty(); }

  int arrivals = 0, departures = 0, people = 0, gotIn = 0;

 private:
  std::set<int> known_, open_, left_, reported_;
  std::set<std::pair<int, int>> gotIn_;
};

TEST(VisitTrackerProperty, GeneratedScenesKeepTheRules) {
  int arrivals = 0, people = 0, gotIn = 0;
  for (unsigned seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto chance = [&rng](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
    auto between = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

    VisitScript s;
    s.useLook = seed % 3 != 0;
    s.usePast = seed % 2 != 0;
    std::vector<Bay> bays;
    for (int i = 0; i < 4; ++i) bays.push_back({{0.1 + 0.22 * i, 0.55, 0.12, 0.2}});
    std::vector<Walker> walkers;
    int walkerCount = 0, vanX = -1;
    SceneChecker check;

    for (int f = 0; f < 400; ++f) {
      for (std::size_t i = 0; i < bays.size(); ++i) {
        Bay& b = bays[i];
        const std::string name = "car" + std::to_string(i);
        if (b.state == 0) {
          if (chance(0.04)) {
            b.state = 1;
            s.car(name, {b.box.X, 0.78, b.box.W, b.box.H});
          }
        } else if (b.state == 1) {
          b.state = 2;
          b.left = between(3, 90);
          s.car(name, b.box);
        } else if (b.state == 2) {
          if (--b.left <= 0) {
            b.state = 3;
            s.car(name, {b.box.X, b.box.Y + 0.1, b.box.W, b.box.H});
          } else if (chance(0.15)) {
            s.hide(name);
          } else {
            s.show(name);
          }
        } else if (b.state < 5) {
          ++b.state;
          s.car(name, {b.box.X, b.box.Y + 0.1 * (b.state - 2), b.box.W, b.box.H});
        } else {
          b.state = 0;
          s.remove(name);
        }
      }
      if (chance(0.1)) {
        const Bay& b = bays[static_cast<std::size_t>(between(0, 3))];
        const bool beside = chance(0.7);
        Walker w{"p" + std::to_string(walkerCount++),
                 {beside ? b.box.X + b.box.W + 0.01 : b.box.X, beside ? 0.5 : 0.05 * between(0, 4), 0.05, 0.24},
                 between(1, 30), chance(0.3) ? 0.01 * between(-2, 2) : 0};
        walkers.push_back(w);
      }
      for (Walker& w : walkers) {
        w.box.X = std::clamp(w.box.X + w.dx, 0.0, 0.95);
        if (chance(0.1))
          s.hide(w.name);
        else
          s.person(w.name, w.box);
        if (--w.left <= 0) s.remove(w.name);
      }
      std::erase_if(walkers, [](const Walker& w) { return w.left <= 0; });
      // Now and then a tall van crosses the picture in front of the bays.
      if (vanX < 0 && chance(0.02)) vanX = 0;
      if (vanX >= 0) {
        s.car("van", {0.12 * vanX, 0.4, 0.3, 0.45}, {});
        if (0.12 * ++vanX > 0.7) {
          s.remove("van");
          vanX = -1;
        }
      }
      s.frame();
      check.frame(s.now, s.last);
    }
    // Everything leaves; every stay must end.
    s.actors.clear();
    for (int f = 0; f < 200; ++f) {
      s.frame();
      check.frame(s.now, s.last);
    }
    EXPECT_TRUE(check.allClosed());
    EXPECT_TRUE(s.scene.visits.empty());
    EXPECT_EQ(check.arrivals, check.departures);
    arrivals += check.arrivals;
    people += check.people;
    gotIn += check.gotIn;
  }
  // The scenes did exercise what is checked.
  EXPECT_GT(arrivals, 10);
  EXPECT_GT(people, 10);
  EXPECT_GT(gotIn, 3);
}

}  // namespace
}  // namespace wv
