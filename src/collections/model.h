// The collection document and its checks, and the matching of an event against a collection's rules: which
// names an event goes by, whether it counts as junk, and which rule label takes it.
#pragma once

#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "collections/collection.h"

namespace wv {

class DB;
class TimeSource;
struct Event;

// The names of an event, trimmed and lower-case.
using NameSet = std::set<std::string, std::less<>>;

// What a collection made of an event: the rule label (or the event's own) that took it, and whether one did.
struct CollectionHit {
  std::string label;
  bool matched = false;
};

// Checks the collection and cleans it in place: the name trimmed, defaults filled, the rule lists trimmed,
// de-duplicated and without empty or over-long entries, the labels lower-case. The first failure is the
// answer: "give the collection a name", "that name is too long" (over 60 characters), "keep pictures for 0
// (forever) to 36500 days". The id is never looked at, so the visits' own "visits" stays as it is.
Status normalizeCollection(Collection& c);

// Normalises and stores the collection (document "collection"/id, replacing one of that id). A collection
// without an id gets "c" and 10 random lower-case hexadecimal digits, and created = now.
Status SaveCollection(DB& db, TimeSource& time, Collection& c);

// Every collection document, oldest save first; on a read error, those read before it.
std::vector<Collection> Collections(DB& db);

// The event names a rule word stands for, the word itself included; empty for a word that is not one of the
// table's keys. One way only: "person" stands for "face", but "face" stands for nothing else.
std::span<const std::string_view> labelSynonyms(std::string_view word);

// The names the event goes by: its label, its sub-label unless that is its number plate, the AI's label when
// the AI called it real, the judge's "what" when the judge guessed real, and the extra names (the labels
// teaching gave it). Empty names, "false alarm", "real" and "junk:..." are left out.
NameSet eventNames(const Event& ev, const std::vector<std::string>& extra);

// Whether the event counts as a false alarm: an owner's or the judge's false verdict, a judge that hid it or
// guessed "not real", or an AI that called it not real. The verdict "real" overrules the rest.
bool eventIsJunk(const Event& ev);

// Whether one rule label takes the event with these names (from eventNames).
bool ruleLabelMatch(std::string_view rule, const Event& ev, const NameSet& names);

// Whether the collection's rules take the event, and under which label: the first rule label that matches
// (trimmed, lower-case), or without labels the event's own label ("motion" when it has none). The extra names
// are the labels teaching gave the event.
CollectionHit collectionMatch(const Collection& c, const Event& ev, const std::vector<std::string>& extra);

// The labels the owner taught, for the rule editor: most used first, at most 30, without the junk labels, the
// built-in words and labels over 40 bytes. Empty when the samples can't be read.
std::vector<std::string> taughtNames(DB& db);

}  // namespace wv
