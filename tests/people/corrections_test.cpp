// The owner's corrections: naming, flags, merges, splits, answers and deleting everything.
#include <sqlite3.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "corrections_rig.h"

namespace wv::peopletest {
namespace {

// Drives the owner's corrections through a People store on a test database and checks every place
// a correction must reach. Tests add identities and sightings through the rig, call a correction,
// then compare the stored rows, the cached entries, the who lists of events, the training log and
// the labelled pairs handed to learning. The rig's store only records those pairs and answers
// comparisons with fixed signals, so the tests check which sightings were compared, not how alike
// they are. Suggestions and earlier answers are inserted straight into their tables, which allows
// states that would otherwise need several steps to reach. No rig is shared between tests.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Corrections, NameChecks) {
  CorrRig rig;
  const int64_t anna = rig.identityWith(1, "person", "Anna");
  const int64_t p = rig.identityWith(1);
  const int64_t car = rig.identityWith(1, "vehicle");
  // These three names need case mapping beyond ASCII: a comparison that folds only a to z would
  // let their other-case forms through as new names.
  rig.identityWith(1, "person", "Ngọc");
  rig.identityWith(1, "person", "Ÿvonne");
  rig.identityWith(1, "person", "Άρης");
  // The cases run in order on one store, and an accepted name stays. Length is counted in letters,
  // not bytes: forty "é" take 80 bytes in UTF-8 and pass, while forty-one are refused. Names made
  // only of spaces, Unicode ones included, count as empty.
  struct Case {
    int64_t id;
    std::string name;
    std::string err;  // "" when accepted
  } cases[] = {
      {p, repeat("é", 40), ""},
      {p, repeat("é", 41), "give a name of 1 to 40 letters"},
      {p, "   ", "give a name of 1 to 40 letters"},
      {p, "", "give a name of 1 to 40 letters"},
      {p, "\u00A0\u2003\u3000", "give a name of 1 to 40 letters"},
      {p, "anna", "Anna is already the name of another person. Merge them if they're the same"},
      // Letter case in every alphabet, as Unicode maps it.
      {p, "NGỌC", "Ngọc is already the name of another person. Merge them if they're the same"},
      {p, "ÿvonne", "Ÿvonne is already the name of another person. Merge them if they're the same"},
      {p, "άρης", "Άρης is already the name of another person. Merge them if they're the same"},
      {p, "Źvonne", ""},
      {p, " \u00A0Bea\u2003", ""},
      {car, "ANNA", ""},  // another kind may bear it
      {anna, "Anna", ""},  // its own name
      {999, "Zed", "not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = rig.people->Rename(c.id, c.name);
    EXPECT_EQ(st ? "" : st.error().message(), c.err);
  }
  // The last accepted name for this identity was typed with a no-break space and wide spaces
  // around it; they are trimmed before storing. The refused names left no trace.
  EXPECT_EQ(rig.people->Get(p)->Name, "Bea");
  EXPECT_TRUE(rig.people->Get(p)->Named);
  EXPECT_EQ(rig.people->NameOf(car), "ANNA");
}

TEST(Corrections, NameAsJoinsTheOneThatBearsTheName) {
  CorrRig rig;
  const int64_t anna = rig.identityWith(2, "person", "Anna");
  const int64_t other = rig.identityWith(1);
  // The identity being named goes into the one that already bears the name, so the returned id is
  // the bearer's and callers must go on with that one. Its count becomes 2 + 1 = 3.
  auto kept = rig.people->NameAs(other, "anna");
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(*kept, anna);
  EXPECT_FALSE(rig.people->entry(other));
  EXPECT_EQ(rig.people->Get(anna)->Sightings, 3);
  ASSERT_EQ(rig.log.size(), 1u);
  // The line quotes the name as typed, then the name as the kept identity bears it.
  EXPECT_EQ(rig.log[0].msg, "You named one anna: joined it with Anna");
  EXPECT_EQ(rig.log[0].ref, "identity:" + std::to_string(anna));
  ASSERT_EQ(rig.seam->pairs.size(), 1u);
  // Typing an existing name counts as the owner saying that the two are the same, so learning gets
  // a pair just as for a yes.
  EXPECT_EQ(rig.seam->pairs[0].Label, "same");
  EXPECT_EQ(rig.seam->pairs[0].Source, "yes");

  // Nobody bears this name, so it is a plain rename and the identity keeps its own id.
  const int64_t lone = rig.identityWith(1);
  auto self = rig.people->NameAs(lone, "Cleo");
  ASSERT_TRUE(self);
  EXPECT_EQ(*self, lone);
}

TEST(Corrections, SetFlags) {
  CorrRig rig;
  const int64_t id = rig.identityWith(1);
  // The alert value is checked before anything is written, so the valid family flag in the same
  // call is not applied either.
  EXPECT_EQ(rig.people->SetFlags(id, "sometimes", true).error().message(), "alerts are always, never or as usual");
  EXPECT_FALSE(rig.people->Get(id)->Family);  // nothing changed
  ASSERT_TRUE(rig.people->SetFlags(id, "always", true));
  EXPECT_EQ(rig.people->Get(id)->Alert, "always");
  EXPECT_TRUE(rig.people->entry(id)->Family);
  // An absent value leaves that flag as it was: the alert stays "always" while only family
  // changes.
  ASSERT_TRUE(rig.people->SetFlags(id, std::nullopt, false));
  EXPECT_EQ(rig.people->Get(id)->Alert, "always");
  EXPECT_FALSE(rig.people->Get(id)->Family);
  EXPECT_EQ(rig.people->SetFlags(999, "", std::nullopt).error().message(), "not found");
  // Existence is checked before the alert value, so an unknown id with a bad alert reports the
  // missing identity.
  EXPECT_EQ(rig.people->SetFlags(999, "sometimes", std::nullopt).error().message(), "not found");
}

// What the kept identity inherits from the merged one, never overwriting what it has.
TEST(Corrections, MergeInheritance) {
  struct Side {
    std::string name, alert;
    bool family = false;
  };
  // The kept side's name and alert win when it has them, and otherwise the merged side's are
  // taken; family is set when either side had it. In the third case Bea keeps her name and
  // "never", yet becomes family because Anna was.
  struct Case {
    Side merged, kept;
    std::string name, alert;
    bool named, family;
  } cases[] = {
      {{"", "", false}, {"Anna", "never", true}, "Anna", "never", true, true},
      {{"Anna", "always", true}, {"", "", false}, "Anna", "always", true, true},
      {{"Anna", "always", true}, {"Bea", "never", false}, "Bea", "never", true, true},
      {{"", "", false}, {"", "", false}, "", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.merged.name + "->" + c.kept.name);
    CorrRig rig;
    const int64_t from = rig.identityWith(1, "person", c.merged.name);
    const int64_t into = rig.identityWith(1, "person", c.kept.name);
    ASSERT_TRUE(rig.people->SetFlags(from, c.merged.alert, c.merged.family));
    ASSERT_TRUE(rig.people->SetFlags(into, c.kept.alert, c.kept.family));
    // Read before the merge: when neither side was named, the kept identity must still show this
    // same automatic name afterwards.
    const std::string keptAuto = rig.people->NameOf(into);
    ASSERT_TRUE(rig.people->mergeBy(from, into, "merge"));
    auto got = rig.people->Get(into);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Name, c.name.empty() ? keptAuto : c.name);
    EXPECT_EQ(got->Named, c.named);
    EXPECT_EQ(got->Alert, c.alert);
    EXPECT_EQ(got->Family, c.family);
    EXPECT_EQ(rig.people->entry(into)->Name, got->Name);  // the cache agrees with the row
    // One sighting from each side.
    EXPECT_EQ(got->Sightings, 2);
    EXPECT_FALSE(rig.people->Get(from));
  }
}

TEST(Corrections, MergeErrors) {
  CorrRig rig;
  const int64_t a = rig.identityWith(1), b = rig.identityWith(1), car = rig.identityWith(1, "vehicle");
  // The first case must fail as a merge with itself, the next two because either side may be
  // missing, and the last because the kinds differ.
  struct Case {
    int64_t from, into;
    std::string err;
  } cases[] = {
      {a, a, "pick two different ones to merge"},
      {a, 999, "not found"},
      {999, a, "not found"},
      {a, car, "a person can't be merged with a vehicle"},
  };
  for (const Case& c : cases) EXPECT_EQ(rig.people->mergeBy(c.from, c.into, "merge").error().message(), c.err);
  EXPECT_TRUE(rig.people->Get(a) && rig.people->Get(b));
  // A refused merge must not teach anything: a pair recorded before the checks would stay behind
  // as a false "same".
  EXPECT_TRUE(rig.seam->pairs.empty());  // all checks before any change
}

// The merged identity's sightings, answered suggestions, "different" pairs and who lists go with it.
TEST(Corrections, MergeCarriesWhatWasSaid) {
  CorrRig rig;
  // The merged identity gets two sightings in event 7, so the counts below can tell its sightings
  // from the single one the kept identity already had.
  const int64_t from = rig.identityWith(2, "person", "", 7), into = rig.identityWith(1), third = rig.identityWith(1),
                fourth = rig.identityWith(1), fifth = rig.identityWith(1);
  DB& db = *rig.db;
  auto sugg = [&](int64_t a, int64_t b, const char* state) {
    EXPECT_TRUE(db.exec("INSERT INTO identity_suggestions(a,b,score,state,created) VALUES(?,?,0.5,?,0)", a, b, state));
    return db.queryOne<int64_t>("SELECT id FROM identity_suggestions WHERE a=? AND b=?", a, b)->value();
  };
  // These four rows have different fates. The open one is closed and removed. The "no" against
  // third would become a second row for (into, third), which already exists, so it is dropped. The
  // "ai-no" from fourth has no such rival and is rewritten in place.
  const int64_t open = sugg(from, fifth, "open");
  const int64_t carried = sugg(from, third, "no");
  const int64_t carriedB = sugg(fourth, from, "ai-no");
  const int64_t clash = sugg(into, third, "no");  // already answered for the kept one
  (void)clash;
  // Here the merged identity stands in column b, so the rewrite has to cover both columns.
  ASSERT_TRUE(db.exec("INSERT INTO match_pairs(kind,a,b,label,source,created) VALUES('person',?,?,'different','no',0)",
                      third, from));
  // The outdated name and the New flag are there to show that the who entry is refreshed as a
  // whole, not just given another id.
  rig.putWho(7, {whoRef{.ID = from, .Name = "old", .Kind = "person", .New = true, .SID = 1}});

  ASSERT_TRUE(rig.people->mergeBy(from, into, "merge"));

  // Only the two moved sightings are marked; the kept identity's own one keeps its earlier how, so
  // the count is 2 and not 3.
  EXPECT_EQ(rig.count("SELECT COUNT(*) FROM sightings WHERE identity=? AND how='merged' AND score=1", into), 2);
  EXPECT_EQ(db.queryOne<std::string>("SELECT state FROM identity_suggestions WHERE id=?", open)->value_or("gone"),
            "gone");  // closed, then removed with the merged identity
  EXPECT_EQ(db.queryOne<int64_t>("SELECT COUNT(*) FROM identity_suggestions WHERE a=? AND b=? AND state='no'", into,
                                 third)
                ->value(),
            1);
  // Looked up by the old row id: the same row now names the kept identity, still in column b.
  auto row = db.queryOne<int64_t, int64_t>("SELECT a,b FROM identity_suggestions WHERE id=?", carriedB);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(**row, std::make_tuple(fourth, into));
  // The duplicate of an answered pair went with the merged identity.
  EXPECT_FALSE(db.queryOne<int64_t>("SELECT id FROM identity_suggestions WHERE id=?", carried)->has_value());
  EXPECT_EQ(rig.count("SELECT COUNT(*) FROM match_pairs WHERE b=? AND label='different'", into), 1);
  auto who = rig.who(7);
  ASSERT_EQ(who.size(), 1u);
  EXPECT_EQ(who[0].ID, into);
  EXPECT_FALSE(who[0].New);
  EXPECT_EQ(who[0].Name, rig.people->NameOf(into));

  ASSERT_EQ(rig.seam->pairs.size(), 1u);
  const labelledPair& p = rig.seam->pairs[0];
  // The pair is about two whole identities, so its sighting id is 0. A is the one merged away and
  // B the one kept.
  EXPECT_EQ(std::tie(p.Kind, p.A, p.B, p.SID, p.Label, p.Source),
            std::make_tuple(std::string("person"), from, into, int64_t{0}, std::string("same"), std::string("merge")));
  EXPECT_EQ(p.Signals.How, "face");
  // The merged identity's two exemplars had to be gathered before its sightings moved; afterwards
  // it would have had none left to compare.
  EXPECT_EQ(rig.seam->comparisons.back().a.size(), 2u);

  // The AI's merges are not taken as the owner's word.
  const int64_t x = rig.identityWith(1), y = rig.identityWith(1);
  // A merge by "ai" marks the moved sightings "ai" instead of "merged" and adds no labelled pair,
  // so learning is not fed its own guesses.
  ASSERT_TRUE(rig.people->mergeBy(x, y, "ai"));
  EXPECT_EQ(rig.seam->pairs.size(), 1u);
  EXPECT_EQ(rig.count("SELECT COUNT(*) FROM sightings WHERE identity=? AND how='ai'", y), 1);
}

TEST(Corrections, Split) {
  CorrRig rig;
  const int64_t lone = rig.identityWith(1);
  const int64_t loneSid = rig.count("SELECT id FROM sightings WHERE identity=?", lone);
  // Splitting off the only sighting would leave an empty identity behind, so it is refused.
  EXPECT_EQ(rig.people->Split(loneSid).error().message(), "that is the only sighting of this one");
  EXPECT_EQ(rig.people->Split(999).error().message(), "not found");
  // Sightings under these ids belong to no identity and have no cached entry, so the split must
  // refuse them without relying on one.
  for (int64_t uncached : {0, -1}) {  // pending, junk
    const Sighting loose = rig.sightIn(uncached, 0, kT0);
    EXPECT_EQ(rig.people->Split(loose.ID).error().message(), "that is the only sighting of this one") << uncached;
  }

  const int64_t two = rig.newIdentity();
  const Sighting keep = rig.sightIn(two, 0, kT0);
  const Sighting off = rig.sightIn(two, 5, kT0 + 5000, "person", attrs({{"colour", "\"red\""}}));
  // The who entry names the sighting as well as the identity; the split has to lead this event to
  // the new identity.
  rig.putWho(5, {whoRef{.ID = two, .Kind = "person", .SID = off.ID}});
  auto fresh = rig.people->Split(off.ID);
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_NE(*fresh, two);
  EXPECT_EQ(rig.count("SELECT identity FROM sightings WHERE id=?", off.ID), *fresh);
  // The owner's decision is final, so the moved sighting gets the full score.
  EXPECT_EQ(rig.count("SELECT COUNT(*) FROM sightings WHERE id=? AND how='owner' AND score=1", off.ID), 1);
  // The new identity and the old one are stored as already answered "no", with the new one in
  // column a.
  EXPECT_EQ(rig.count("SELECT COUNT(*) FROM identity_suggestions WHERE a=? AND state='no'", *fresh), 1);
  EXPECT_EQ(rig.who(5).at(0).ID, *fresh);
  EXPECT_EQ(rig.people->Get(two)->Sightings, 1);
  ASSERT_EQ(rig.seam->pairs.size(), 1u);
  const labelledPair& p = rig.seam->pairs[0];
  // A is the new identity and B the old one. Unlike a merge, the pair carries the sighting id,
  // because only that one sighting was judged.
  EXPECT_EQ(std::tie(p.A, p.B, p.SID, p.Label, p.Source),
            std::make_tuple(*fresh, two, off.ID, std::string("different"), std::string("split")));
  // The sighting against the old identity's other exemplars.
  EXPECT_EQ(rig.seam->comparisons.back().a, std::vector<int64_t>{off.ID});
  EXPECT_EQ(rig.seam->comparisons.back().b, std::vector<int64_t>{keep.ID});
}

TEST(Corrections, DeleteSightingAndIdentity) {
  CorrRig rig;
  const int64_t id = rig.identityWith(1);
  const int64_t sid = rig.count("SELECT id FROM sightings WHERE identity=?", id);
  ASSERT_TRUE(rig.people->DeleteSighting(sid));
  // Deleting the last sighting takes the identity with it, so no empty one stays in the cache.
  EXPECT_FALSE(rig.people->entry(id));  // left without sightings
  EXPECT_EQ(rig.people->DeleteSighting(sid).error().message(), "not found");
  const int64_t two = rig.identityWith(2);
  ASSERT_TRUE(rig.people->Delete(two));
  EXPECT_EQ(rig.count("SELECT COUNT(*) FROM sightings WHERE identity=?", two), 0);
  EXPECT_EQ(rig.people->Delete(two).error().message(), "not found");
}

TEST(Corrections, AnswerSuggestion) {
  CorrRig rig;
  const int64_t a = rig.identityWith(1), b = rig.identityWith(1), c = rig.identityWith(1);
  DB& db = *rig.db;
  ASSERT_TRUE(db.exec("INSERT INTO identity_suggestions(a,b,score,state,created) VALUES(?,?,0.5,'open',0)", a, b));
  ASSERT_TRUE(db.exec("INSERT INTO identity_suggestions(a,b,score,state,created) VALUES(?,?,0.5,'open',0)", b, c));
  const int64_t ab = rig.count("SELECT id FROM identity_suggestions WHERE a=?", a);
  const int64_t bc = rig.count("SELECT id FROM identity_suggestions WHERE a=?", b);

  // The "no" is answered first, while all three identities still exist; it leaves b and c apart
  // and records one "different" pair.
  ASSERT_TRUE(rig.people->Answer(bc, false));
  EXPECT_EQ(db.queryOne<std::string>("SELECT state FROM identity_suggestions WHERE id=?", bc)->value(), "no");
  ASSERT_EQ(rig.seam->pairs.size(), 1u);
  EXPECT_EQ(rig.seam->pairs[0].Label, "different");
  EXPECT_EQ(rig.seam->pairs[0].Source, "no");
  // An answer is taken once. Without this refusal, a late yes would merge two that the owner had
  // already told apart.
  EXPECT_EQ(rig.people->Answer(bc, true).error().message(), "that question was already answered");
  EXPECT_EQ(rig.people->Answer(999, true).error().message(), "not found");

  ASSERT_TRUE(rig.people->Answer(ab, true));
  // A yes merges the suggestion's a into its b, so b is the survivor with 1 + 1 = 2 sightings.
  EXPECT_FALSE(rig.people->entry(a));
  EXPECT_EQ(rig.people->Get(b)->Sightings, 2);
}

TEST(Corrections, AnswerNames) {
  CorrRig rig;
  DB& db = *rig.db;
  // Each call makes two new identities, so names given in one part can't clash with or alter the
  // next.
  auto pairOf = [&](const char* state) {
    const int64_t a = rig.identityWith(1), b = rig.identityWith(1);
    EXPECT_TRUE(db.exec("INSERT INTO identity_suggestions(a,b,score,state,created) VALUES(?,?,0.5,?,0)", a, b, state));
    return std::make_tuple(rig.count("SELECT id FROM identity_suggestions WHERE a=?", a), a, b);
  };
  auto [s1, a1, b1] = pairOf("open");
  EXPECT_EQ(rig.people->AnswerNames(s1, " ", "").error().message(), "type a name under at least one picture");
  // Unicode spaces count as blank too. Both refusals leave the question open, as the next answer
  // to it is accepted.
  EXPECT_EQ(rig.people->AnswerNames(s1, "\u00A0", "\u2003").error().message(),
            "type a name under at least one picture");
  // Names that differ only in letter case mean the same one: the two are merged, b is kept, and it
  // bears the name as typed under b.
  ASSERT_TRUE(rig.people->AnswerNames(s1, "Dora", "dora"));
  EXPECT_FALSE(rig.people->entry(a1));
  EXPECT_EQ(rig.people->Get(b1)->Name, "dora");

  // The AI's "no" does not close the question to the owner, who can still answer it.
  auto [s2, a2, b2] = pairOf("ai-no");
  // Two different names give each identity its own and settle the question as "no".
  ASSERT_TRUE(rig.people->AnswerNames(s2, "Eli", "Finn"));
  EXPECT_EQ(rig.people->Get(a2)->Name, "Eli");
  EXPECT_EQ(rig.people->Get(b2)->Name, "Finn");
  EXPECT_EQ(db.queryOne<std::string>("SELECT state FROM identity_suggestions WHERE id=?", s2)->value(), "no");

  auto [s3, a3, b3] = pairOf("yes");
  EXPECT_EQ(rig.people->AnswerNames(s3, "G", "H").error().message(), "that question was already answered");
  (void)a3, (void)b3;
}

// The alert's photo question: every answer and every error.
TEST(Corrections, AnswerAskErrors) {
  CorrRig rig;
  // Two sightings are needed: with a single one, a new name would go to the identity itself, and
  // the last case could not show that the name is checked before a split.
  const int64_t id = rig.identityWith(2);
  const int64_t car = rig.identityWith(1, "vehicle");
  const int64_t sid = rig.count("SELECT MIN(id) FROM sightings WHERE identity=?", id);
  // A chosen id of 0 means that none was picked, and the answer then depends on the typed name.
  // The kind of the chosen one must match that of the photo's identity.
  struct Case {
    int64_t sid;
    std::string answer;
    int64_t chosen;
    std::string name, err;
  } cases[] = {
      {999, "yes", 0, "", "that photo is gone (it may have been merged or forgotten)"},
      {sid, "name", 0, " ", "type their name"},
      {sid, "name", 0, "\u00A0", "type their name"},
      {sid, "other", 12345, "", "that one no longer exists. Pick again"},
      {sid, "other", car, "", "a person can't be a vehicle"},
      {sid, "other", 0, "", "pick who it was, or type their name"},
      {sid, "maybe", 0, "", "that isn\u2019t an answer this question knows"},
      {sid, "name", 0, repeat("x", 41), "give a name of 1 to 40 letters"},
      {sid, "other", 0, repeat("x", 41), "give a name of 1 to 40 letters"},  // checked before the split
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    auto r = rig.people->AnswerAsk(c.sid, c.answer, c.chosen, c.name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.err);
  }
  // After all the refusals the store must be as it began: both sightings in place, two identities
  // and no pairs. A name checked too late would show up here as a third identity.
  EXPECT_EQ(rig.people->Get(id)->Sightings, 2);
  EXPECT_EQ(rig.count("SELECT COUNT(*) FROM identities"), 2);
  EXPECT_TRUE(rig.seam->pairs.empty());
}

TEST(Corrections, AnswerAskConfirmsAndNames) {
  CorrRig rig;
  const int64_t id = rig.identityWith(1, "person", "Ida");
  const int64_t sid = rig.count("SELECT id FROM sightings WHERE identity=?", id);
  // Lowered first, so that the 1.0 below can only come from the confirmation.
  ASSERT_TRUE(rig.db->exec("UPDATE sightings SET score=0.6 WHERE id=?", sid));
  EXPECT_EQ(rig.people->AnswerAsk(sid, "yes", 0, "").value(), id);
  EXPECT_EQ(rig.db->queryOne<double>("SELECT score FROM sightings WHERE id=?", sid)->value(), 1.0);
  ASSERT_EQ(rig.seam->pairs.size(), 1u);
  // A confirmation has no second identity, so A and B are the same and the sighting id tells what
  // was confirmed.
  EXPECT_EQ(std::tie(rig.seam->pairs[0].A, rig.seam->pairs[0].B, rig.seam->pairs[0].SID), std::tie(id, id, sid));
  EXPECT_EQ(rig.seam->pairs[0].Source, "yes");

  // Its own name in other letters: renamed to the typed form and confirmed.
  EXPECT_EQ(rig.people->AnswerAsk(sid, "name", 0, "IDA").value(), id);
  EXPECT_EQ(rig.people->Get(id)->Name, "IDA");
  EXPECT_EQ(rig.log.back().msg, "You named a person IDA");
  EXPECT_EQ(rig.log.back().ref, "people:" + std::to_string(id));

  // Another's name: merged into that one.
  const int64_t jo = rig.identityWith(1, "person", "Jo");
  // This identity has only the one sighting, so all of it goes into Jo and the answer returns Jo's
  // id.
  EXPECT_EQ(rig.people->AnswerAsk(sid, "name", 0, "jo").value(), jo);
  EXPECT_FALSE(rig.people->entry(id));
  EXPECT_EQ(rig.people->Get(jo)->Sightings, 2);

  // Another bears the same name as its own (names kept from before they had to differ): the answer
  // joins that other one rather than renaming this one to itself.
  const int64_t lee = rig.identityWith(1, "person", "Lee");
  // Rename would refuse a second "Lee", so the twin starts with another name and is changed in the
  // database directly.
  const int64_t twin = rig.identityWith(1, "person", "Lea");
  ASSERT_TRUE(rig.db->exec("UPDATE identities SET name='Lee' WHERE id=?", twin));
  // The update went past the store, so it is built again to load the doubled name into its cache.
  rig.rebuild();
  const int64_t leeSid = rig.count("SELECT id FROM sightings WHERE identity=?", lee);
  auto joined = rig.people->AnswerAsk(leeSid, "name", 0, "lee");
  ASSERT_TRUE(joined) << joined.error().message();
  // The search for a bearer has to skip the asked identity itself; otherwise it could find its own
  // name and only confirm.
  EXPECT_EQ(*joined, twin);
  EXPECT_FALSE(rig.people->entry(lee));
}

TEST(Corrections, AnswerAskOther) {
  CorrRig rig;
  const int64_t picked = rig.identityWith(1, "person", "Kai");
  // Two sightings: only the one asked about moves.
  const int64_t two = rig.newIdentity();
  const Sighting first = rig.sightIn(two, 0, kT0);
  const Sighting asked = rig.sightIn(two, 3, kT0 + 1000);
  EXPECT_EQ(rig.people->AnswerAsk(asked.ID, "other", picked, "").value(), picked);
  EXPECT_EQ(rig.count("SELECT identity FROM sightings WHERE id=?", asked.ID), picked);
  EXPECT_EQ(rig.count("SELECT COUNT(*) FROM sightings WHERE id=? AND how='owner'", asked.ID), 1);
  EXPECT_EQ(rig.people->Get(two)->Sightings, 1);
  // The move teaches two things, in this order: the sighting is not the old identity, and it is
  // the picked one.
  ASSERT_EQ(rig.seam->pairs.size(), 2u);
  EXPECT_EQ(rig.seam->pairs[0].Label, "different");
  EXPECT_EQ(std::tie(rig.seam->pairs[0].A, rig.seam->pairs[0].B), std::tie(picked, two));
  EXPECT_EQ(rig.seam->pairs[1].Label, "same");

  // A single sighting: the whole identity joins the picked one (chosen by its typed name).
  EXPECT_EQ(rig.people->AnswerAsk(first.ID, "other", 0, "kai").value(), picked);
  EXPECT_FALSE(rig.people->entry(two));
  EXPECT_EQ(rig.people->Get(picked)->Sightings, 3);

  // Its own identity: only confirmed.
  EXPECT_EQ(rig.people->AnswerAsk(first.ID, "other", picked, "").value(), picked);

  // A new name for one of several sightings: split off under that name, no suggestion row.
  const int64_t before = rig.count("SELECT COUNT(*) FROM identity_suggestions");
  // The picked identity now has three sightings, so this one is split off rather than the whole
  // renamed. Split would add a "no" suggestion row; this path must not.
  auto fresh = rig.people->AnswerAsk(first.ID, "other", 0, "Lu");
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, picked);
  EXPECT_EQ(rig.people->Get(*fresh)->Name, "Lu");
  EXPECT_EQ(rig.count("SELECT identity FROM sightings WHERE id=?", first.ID), *fresh);
  EXPECT_EQ(rig.count("SELECT COUNT(*) FROM identity_suggestions"), before);

  // The only sighting of an unnamed identity: the identity itself takes the name.
  const int64_t lone = rig.identityWith(1);
  const int64_t loneSid = rig.count("SELECT id FROM sightings WHERE identity=?", lone);
  // The same id comes back: splitting here would only have swapped one identity for another.
  EXPECT_EQ(rig.people->AnswerAsk(loneSid, "other", 0, "Mo").value(), lone);
  EXPECT_EQ(rig.people->Get(lone)->Name, "Mo");
}

TEST(Corrections, AnswerAskNotAPerson) {
  CorrRig rig;
  // Starts without sightings, so the one added next is its only one and can carry event 42.
  const int64_t id = rig.identityWith(0);
  const Sighting s = rig.sightIn(id, 42, kT0);
  // Taken before the answer, because the identity is gone when the log line is checked.
  const std::string name = rig.people->NameOf(id);
  // The result is 0 because the photo belongs to no identity any more. With its last sighting
  // deleted, the identity goes too.
  EXPECT_EQ(rig.people->AnswerAsk(s.ID, "notperson", 0, "").value(), 0);
  EXPECT_EQ(rig.count("SELECT COUNT(*) FROM sightings WHERE id=?", s.ID), 0);
  EXPECT_FALSE(rig.people->entry(id));
  ASSERT_FALSE(rig.log.empty());
  EXPECT_EQ(rig.log.back().msg, "You said a photo filed under " + name + " isn\u2019t a person");
  // The line refers to the event, since neither the sighting nor the identity is left to point to.
  EXPECT_EQ(rig.log.back().ref, "event:42");
  EXPECT_EQ(rig.log.back().camera, "front");
}

TEST(Corrections, GetAndGetSighting) {
  CorrRig rig;
  const int64_t id = rig.identityWith(1, "animal");
  // The group mark lives inside the data document, and Get turns its presence into the Group flag.
  ASSERT_TRUE(rig.db->exec("UPDATE identities SET data='{\"group\":\"Birds\"}' WHERE id=?", id));
  auto got = rig.people->Get(id);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Group);
  EXPECT_EQ(got->Kind, "animal");
  // Data that can't be parsed reads as empty and does not make Get fail, so one damaged row can't
  // hide an identity.
  ASSERT_TRUE(rig.db->exec("UPDATE identities SET data='not json' WHERE id=?", id));
  EXPECT_TRUE(rig.people->Get(id)->Data.empty());
  EXPECT_EQ(rig.people->Get(999).error().message(), "not found");
  const int64_t sid = rig.count("SELECT id FROM sightings WHERE identity=?", id);
  EXPECT_EQ(rig.people->GetSighting(sid)->Identity, id);
  EXPECT_EQ(rig.people->GetSighting(999).error().message(), "not found");
}

// A copy of the database as the daily backup leaves it.
void makeCopy(const std::string& path) {
  sqlite3* c = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &c, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
  // Two rows in each of five tables make ten rows per copy. Each row carries 4,000 characters of
  // random hex, so the file is large enough for a shrink to show.
  for (const char* t : {"sightings", "identities", "identity_suggestions", "match_pairs", "ai_decisions"}) {
    std::string sql = std::string("CREATE TABLE ") + t + "(id INTEGER PRIMARY KEY, pad TEXT);";
    sql += std::string("INSERT INTO ") + t + "(pad) SELECT hex(randomblob(2000)) FROM (SELECT 1 UNION SELECT 2);";
    ASSERT_EQ(sqlite3_exec(c, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  }
  sqlite3_close(c);
}

// Adds up the rows of the same five tables that makeCopy fills, so an untouched copy gives 10. It
// opens the file read-only, so that looking at a copy can't change it.
int64_t rowsIn(const std::string& path) {
  sqlite3* c = nullptr;
  sqlite3_open_v2(path.c_str(), &c, SQLITE_OPEN_READONLY, nullptr);
  int64_t n = 0;
  for (const char* t : {"sightings", "identities", "identity_suggestions", "match_pairs", "ai_decisions"}) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(c, (std::string("SELECT COUNT(*) FROM ") + t).c_str(), -1, &st, nullptr);
    if (sqlite3_step(st) == SQLITE_ROW) n += sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(c);
  return n;
}

TEST(Corrections, DeleteAllScrubsEverythingAndTheCopies) {
  CorrRig rig;
  // These characters have meaning in an SQLite file URI: "?" starts the parameters, "#" the
  // fragment, and "%41" reads as "A". A path put into a URI without escaping would lead to another
  // file, and the copies would keep their rows.
  rig.dataDir = rig.dir + "/da?ta#1%41";
  std::filesystem::create_directories(rig.dataDir + "/backups");
  const std::string copies[] = {rig.dataDir + "/backups/wardvale-2026-12-01.db",
                                rig.dataDir + "/backups/wardvale-2026-12-02.db"};
  for (const auto& c : copies) makeCopy(c);
  const auto sizeBefore = std::filesystem::file_size(copies[0]);
  // It lies in the same folder but lacks the dated name of a daily copy, so it must come through
  // untouched.
  const std::string other = rig.dataDir + "/backups/other.db";
  makeCopy(other);

  const int64_t id = rig.identityWith(2, "person", "Nia", 9);
  rig.putWho(9, {whoRef{.ID = id, .Name = "Nia", .Kind = "person"}});
  // The rig keeps events in memory, so the row is also written to the table, where the who lists
  // are checked after the delete.
  ASSERT_TRUE(rig.db->exec(
      "INSERT INTO events(id,camera,kind,label,start,data) VALUES(9,'front','motion','person',0,?)",
      json::encode(rig.events[9].Data)));
  // A stored tuning would otherwise survive and go on shaping matches with what was learned from
  // deleted people.
  ASSERT_TRUE(rig.db->PutDoc("people", "tuned", TunedParams{.Owner = 3}));
  std::filesystem::create_directories(rig.media + "/people/person/2026-05-28");
  std::ofstream(rig.media + "/people/person/2026-05-28/s1.jpg") << "x";
  rig.people->DeleteAll();

  EXPECT_EQ(rig.count("SELECT COUNT(*) FROM sightings"), 0);
  EXPECT_EQ(rig.count("SELECT COUNT(*) FROM identities"), 0);
  EXPECT_EQ(rig.count("SELECT COUNT(*) FROM events WHERE json_extract(data,'$.who') IS NOT NULL"), 0);
  // The event itself stays; only its who list is removed.
  EXPECT_EQ(rig.count("SELECT COUNT(*) FROM events"), 1);
  TunedParams t;
  // A missing document gives false. The fallback of true makes a failed read fail the test instead
  // of passing for a missing document.
  EXPECT_FALSE(rig.db->GetDoc("people", "tuned", t).value_or(true));
  const matchParams def;
  // Removing the stored tuning is not enough: the parameters in use must also be back at their
  // defaults without a restart.
  EXPECT_EQ(rig.people->params().FaceSure, def.FaceSure);
  EXPECT_FALSE(std::filesystem::exists(rig.media + "/people"));
  EXPECT_TRUE(rig.people->idsLocked().empty());
  for (const auto& c : copies) {
    EXPECT_EQ(rowsIn(c), 0) << c;
    // Deleting rows leaves the file its old size with the freed pages inside; it gets smaller only
    // when it is vacuumed.
    EXPECT_LT(std::filesystem::file_size(c), sizeBefore) << "vacuumed";
  }
  EXPECT_EQ(rowsIn(other), 10);  // not a daily copy
  // The log entry must be written after the wipe or be spared by it, exactly once.
  EXPECT_EQ(rig.count("SELECT COUNT(*) FROM activity WHERE msg='Everything People, Cars & Animals knew was deleted'"),
            1);
}

TEST(Corrections, MoveSightingRoundsTheScore) {
  // Scores are capped at 1 and kept to four decimals: 0.876549 becomes 0.8765, while 0.87655 lies
  // halfway and goes up to 0.8766.
  struct Case {
    double score, stored;
  } cases[] = {{1.23456, 1}, {0.876549, 0.8765}, {0.87655, 0.8766}, {0.5, 0.5}};
  for (const Case& c : cases) {
    CorrRig rig;
    const int64_t from = rig.newIdentity(), into = rig.identityWith(1);
    // The second sighting keeps the old identity alive after the move, so its recount to 1 can be
    // checked.
    const Sighting a = rig.sightIn(from, 0, kT0), b = rig.sightIn(from, 0, kT0 + 1);
    {
      // moveSightingLocked expects the caller to hold the store's lock. The scope ends before the
      // checks, so Get is called with the lock released.
      auto l = rig.people->lock();
      rig.people->moveSightingLocked(a, into, "face", c.score);
    }
    EXPECT_DOUBLE_EQ(rig.db->queryOne<double>("SELECT score FROM sightings WHERE id=?", a.ID)->value(), c.stored);
    EXPECT_EQ(rig.people->Get(into)->Sightings, 2);
    EXPECT_EQ(rig.people->Get(from)->Sightings, 1);
    (void)b;
  }
}

}  // namespace
}  // namespace wv::peopletest
