// A Registry for tests of a service that reads the settings: it holds one settings record, which the
// test replaces with set(); it has no cameras and stores nothing.
#pragma once

#include <memory>
#include <mutex>

#include "base/root.h"
#include "core/camera.h"
#include "core/registry.h"
#include "core/settings.h"

namespace wv {

class FakeRegistry final : public Registry {
 public:
  explicit FakeRegistry(wv::Settings s = defaultSettings()) : settings_(std::make_shared<const wv::Settings>(std::move(s))) {}

  void set(wv::Settings s) {
    std::lock_guard lock(mu_);
    settings_ = std::make_shared<const wv::Settings>(std::move(s));
  }

  std::shared_ptr<const wv::Settings> Settings() const override {
    std::lock_guard lock(mu_);
    return settings_;
  }
  SettingsWrite writeSettings() override { return grant<wv::Settings>(writeMu_); }
  Status SaveSettings(wv::Settings s) override {
    set(std::move(s));
    return {};
  }
  Status SaveSettings(const SettingsWrite&, wv::Settings s) override { return SaveSettings(std::move(s)); }
  CameraList Cameras() const override { return CameraList(std::make_shared<const std::vector<wv::Camera>>()); }
  std::shared_ptr<const wv::Camera> Camera(std::string_view) const override { return nullptr; }
  CameraWrite writeCamera() override { return grant<wv::Camera>(cameraMu_); }
  Status SaveCamera(wv::Camera) override { return fail("no cameras here"); }
  Status SaveCamera(const CameraWrite&, wv::Camera) override { return fail("no cameras here"); }
  Status DeleteCamera(std::string_view) override { return fail("no cameras here"); }
  Status OrderCameras(const std::vector<std::string>&) override { return {}; }
  Root media() const override { return Root("/nonexistent-media"); }
  Root data() const override { return Root("/nonexistent-data"); }

 private:
  mutable std::mutex mu_;
  std::mutex writeMu_, cameraMu_;
  std::shared_ptr<const wv::Settings> settings_;
};

}  // namespace wv
