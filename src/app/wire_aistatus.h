// The services of the AI status, built from the application.
#pragma once

namespace wv {

class App;
struct AIStatusServices;  // ai/aistatus.h

// Each source is read from the application at the moment of the call.
AIStatusServices aiStatusServices(App& app);

}  // namespace wv
