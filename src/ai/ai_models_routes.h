// The web API of model lists: POST /api/ai/models, which the settings page's model picker asks.
#pragma once

#include <functional>
#include <memory>

namespace wv {

class Router;
struct Route;
struct Settings;

// POST /api/ai/models (admin): the models of an account as the settings page has it, unsaved, with the
// stored account's kind, address and key filling what it left empty; {"models": [...], "default": name}
// or 400 with the reason ("Paste the API key first" before anything is asked).
void hAIModels(const Settings& stored, Route& r);

// Registers the route; `settings` gives the current settings.
void routesAIModels(Router& r, std::function<std::shared_ptr<const Settings>()> settings);

}  // namespace wv
