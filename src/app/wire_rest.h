// The wiring of the later subsystems (AI, recognition, people, visits, teaching, smart home,
// collections, sounds, the assistant connection and operations): the services each of them takes,
// built from the application, and the application's own forms of their operations for the code that
// still holds the application object (each reads the managers it needs at the moment of the call).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace wv {

class App;
class Ctx;
struct Camera;
struct Event;
struct AIServices;          // ai/ai.h
struct CollectorServices;   // collections/collector.h
struct PictureServices;     // collections/picture.h
struct DeviceServices;      // smarthome/devices.h
struct McpServices;         // mcp/mcp.h
struct PlanServices;        // ai/aiplan.h
struct PlateServices;       // people/plates.h
struct PeopleWeb;           // people/web.h
struct ProblemServices;     // ops/problems.h
struct RepairServices;      // ops/repair.h
struct TrainRoundServices;  // teaching/trainround.h
struct UpdateServices;      // ops/update.h
struct CheckinServices;     // ops/checkin.h
struct ReadinessServices;   // ops/readiness.h
struct SoundServices;       // sounds/sounds.h
struct CoachServices;       // teaching/coach.h
struct AlertAsk;            // events/notify.h
struct AskServices;         // teaching/ask.h
struct Collection;          // collections/collections.h
struct CollectionsUsage;
struct backfillState;       // collections/collector.h
struct InstallMeta;  // ops/checkin.h
struct Problem;      // ops/problems.h
struct VoiceCfg;     // smarthome/voice.h
struct SubjectServices;  // people/subjects.h
struct VisitServices;    // visits/services.h
struct trainChoice;  // ai/ai.h
class DeepLook;     // recognition/deeplook.h

// ---- The services of each manager and route module ----
AIServices aiServices(App& app);
CollectorServices collectorServices(App& app);
PictureServices pictureServices(App& app);
DeviceServices deviceServices(App& app);
McpServices mcpServices(App& app);
PlanServices planServices(App& app);
PlateServices plateServices(App& app);
// The people web API's services (people/web.h).
std::shared_ptr<const PeopleWeb> peopleWeb(App& app);
ProblemServices problemServices(App& app);
// Self-repair's, the AI doctor's and the problem routes'.
RepairServices repairServices(App& app);
TrainRoundServices trainRoundServices(App& app);
CoachServices coachServices(App& app);
// The alert questions' services (teaching/ask.h).
AskServices askServices(App& app);
// The same, made once and kept by the application; what the notifier and the routes use.
const AskServices& sharedAskServices(App& app);
SubjectServices subjectServices(App& app);
UpdateServices updateServices(App& app);
CheckinServices checkinServices(App& app);
// The readiness checklist's, with a rate cache of its own.
ReadinessServices readinessServices(App& app);
SoundServices soundServices(App& app);
// The deep look over past events, wired to the application.
std::unique_ptr<DeepLook> newDeepLook(App& app);
VisitServices visitServices(App& app);

// ---- The operations as the application calls them ----
// Carries a plate read on a stay's car into the car's first vehicle sighting (attrs "plate", trimmed and
// upper-cased) and recounts its identity. Reports nothing.
void setVisitPlate(App& app, int64_t visitID, const std::string& plate);
void problem(App& app, std::string_view area, std::string_view camera, std::string_view kind,
             std::string_view title, std::string_view detail);
void problemEnded(App& app, std::string_view area, std::string_view camera, std::string_view kind,
                  std::string_view action);
std::vector<Problem> Problems(App& app);

Result<InstallMeta> installInfo(App& app);
Status setInstallAccount(App& app, std::string account, std::string plan, std::string email);
std::string hubURL(App& app, const Ctx& ctx);
Status checkin(App& app, const Ctx& ctx);
void backupDatabase(App& app);

std::optional<Collection> getCollection(App& app, std::string_view id);
void collectEvent(App& app, int64_t eventID);
void collectionsVerdict(App& app, int64_t eventID, bool real);
void cleanCollections(App& app);
Result<backfillState> StartBackfill(App& app, std::string_view collection, int days);
CollectionsUsage collectionsUsage(App& app);

// The choice of both plans training together, for the lists of training accounts: none unless the plan
// manager runs and at least two plans are connected.
std::optional<trainChoice> bothPlansOption(App& app);

VoiceCfg voiceCfg(App& app);
Status SaveVoiceCfg(App& app, VoiceCfg cfg);
Status haEntityCommand(App& app, std::string_view entity, std::string_view command, std::string_view origin);
void mqttPublishEvent(App& app, std::string_view phase, const Event& ev);
void mqttPublishDiscovery(App& app);

bool soundAlertWanted(App& app, const Camera& cam, const Event& ev, std::string_view mode);
std::optional<AlertAsk> askFor(App& app, const Event& ev);
std::pair<bool, std::string> notifyWho(App& app, const Event& ev);
std::string whoTitle(App& app, const Event& ev);
std::string regularText(App& app, const Event& ev);
void detectObjects(App& app, const Ctx& ctx, int64_t id, const std::string& camera, const std::string& jpeg);

}  // namespace wv
