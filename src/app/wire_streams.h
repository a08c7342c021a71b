// The wiring of the streams subsystem: its services, and the media operations its recordings routes
// hand work to, each read from the application at the moment of use.
#pragma once

#include <memory>

namespace wv {

class App;
struct StreamsServices;  // streams/services.h
struct RecordingsMedia;  // streams/recordings_routes.h
struct MediaServices;    // media/services.h

// Built by App::New once what they refer to exists (the database, the settings, the encoder slots,
// the hub, the footage and retention state), before the streams managers.
std::unique_ptr<StreamsServices> newStreamsServices(App& a);

// Built by App::New right after the streams services, before the managers.
std::unique_ptr<MediaServices> newMediaServices(App& a);

// The media code's own operations for the recordings routes.
std::shared_ptr<const RecordingsMedia> recordingsMedia(App& a);

}  // namespace wv
