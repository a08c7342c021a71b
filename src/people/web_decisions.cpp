// What the owner does with the AI's decisions about people: takes one back.
#include "people/people.h"
#include "people/web.h"

namespace wv {

void hDecisionUndo(const PeopleWeb& w, Route& r) {
  if (!peopleUser(w, r)) return;
  Status st = w.people->UndoDecision(pathID(r, "id"));
  if (st && w.publish) w.publish("peopletrain");
  peopleDone(r, st);
}

}  // namespace wv
