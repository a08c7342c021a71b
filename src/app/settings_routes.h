// The administrator's write routes for the installation's documents (the settings, smart devices,
// rules, wall-screen layouts), the two test buttons of the settings page, the AI layout proposal, and
// the public inbound webhook through which outside systems set webhook devices and fire rules.
//
// Stored secrets never leave for a new destination: a test button takes a stored secret only while
// the destination it was stored for is unchanged; otherwise the secret must be typed again.
#pragma once

#include <functional>

#include "base/ctx.h"

namespace wv {

class App;
class Router;
struct Route;
struct Settings;
struct Channel;
struct AIProvider;
struct BackupTarget;

// GET /api/settings: the settings as the browser sees them (secrets blanked, with the "secrets" list).
void hSettings(App& app, Route& r);
// PUT /api/settings: checks and completes the posted settings (decoded over the current ones, so a
// partial body keeps every group it leaves out), stores them and answers the browser's view of them.
void hSettingsSave(App& app, Route& r);
// POST /api/settings/test-notify: a test alert through one channel, enabled or not.
void hTestNotify(App& app, Route& r);
// POST /api/settings/test-ai: one question to one AI account, with a recent event picture if any.
void hTestAI(App& app, Route& r);
// POST /api/settings/test-backup: writes a test file to one backup target and removes it again.
void hTestBackup(App& app, Route& r);
// POST /api/devices, PUT /api/devices/{id}.
void hDeviceSave(App& app, Route& r);
// POST /api/automations, PUT /api/automations/{id}.
void hAutomationSave(App& app, Route& r);
// POST /api/layouts, PUT /api/layouts/{id}.
void hLayoutSave(App& app, Route& r);
// POST /api/ai/layout: an AI's proposal of a wall-screen layout; nothing is stored.
void hAILayout(App& app, Route& r);
// GET and POST /api/hooks/{token}.
void hHook(App& app, Route& r);

void routesSettingsAPI(Router& r, App& app);

// The channel a test alert goes through: the posted one, whose blank or masked secrets take the stored
// channel's values only when that channel (same id) has the same kind and the same other settings.
// Otherwise blank or masked secrets stay empty.
Channel testChannel(Channel posted, const Settings& stored);

// The AI account the test asks: the posted one, enabled, whose blank or masked key takes the stored
// account's key only when that account (same non-empty id) has the same kind and address.
AIProvider testProvider(AIProvider posted, const Settings& stored);

// The backup target a test writes to: the posted one, whose blank or masked secret key takes the stored
// target's key only when that target (same non-empty id) has the same kind, address, bucket, access key
// and prefix.
BackupTarget testBackupTarget(BackupTarget posted, const Settings& stored);

// For tests: the wait of a webhook button's or doorbell's return to idle (false: ctx ended first). An
// empty function restores sleepCtx.
void setHookResetWait(std::function<bool(const Ctx&, Duration)> wait);

}  // namespace wv
