// The services of the motion folder, built over the application object.
#pragma once

#include "motion/judge.h"
#include "motion/services.h"
#include "motion/trainlog.h"

namespace wv {

class App;
struct AIDecision;
struct AIVerdict;

// Every call reads the application's current managers, so fakes put in place later are seen.
MotionServices motionServices(App& app);

// The media folder's picture work as motion uses it.
MotionPictures motionPictures();

// The AI's verdict as motion reads and stores it.
AIAnswer aiAnswerOf(const AIVerdict& v);

// An AI decision about people as the training log tells it.
PeopleDecision peopleDecisionOf(const AIDecision& d);

}  // namespace wv
