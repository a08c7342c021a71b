// The people trainer as the application wires it.
#pragma once

#include <memory>

namespace wv {

class App;
class PeopleTrainer;

// The people manager's trainer over the application's settings, logs, hub, AI gateway and tasks. The
// application's people manager exists.
std::unique_ptr<PeopleTrainer> newPeopleTrainer(App& app);

}  // namespace wv
