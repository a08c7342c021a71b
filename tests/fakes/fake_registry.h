// A Registry for tests of a service that reads the settings: it holds one settings record, which the
// test replaces with set(), and the cameras a test gives with setCameras() (none by default); it stores
// nothing.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/root.h"
#include "core/camera.h"
#include "core/registry.h"
#include "core/settings.h"

namespace wv {

// A setter builds a new immutable record and swaps the shared pointer under mu_, so a reader that
// already holds the old record keeps an unchanged snapshot.
class FakeRegistry final : public Registry {
 public:
  explicit FakeRegistry(wv::Settings s = defaultSettings()) : settings_(std::make_shared<const wv::Settings>(std::move(s))) {}

  void set(wv::Settings s) {
    std::lock_guard lock(mu_);
    settings_ = std::make_shared<const wv::Settings>(std::move(s));
  }

  void setCameras(std::vector<wv::Camera> cams) {
    std::lock_guard lock(mu_);
    cams_ = std::make_shared<const std::vector<wv::Camera>>(std::move(cams));
  }

  std::shared_ptr<const wv::Settings> Settings() const override {
    std::lock_guard lock(mu_);
    return settings_;
  }
  // Grants use writeMu_, not mu_: SaveSettings locks mu_ itself through set(), and one thread
  // cannot lock a std::mutex twice.
  SettingsWrite writeSettings() override { return grant<wv::Settings>(writeMu_); }
  Status SaveSettings(wv::Settings s) override {
    set(std::move(s));
    return {};
  }
  Status SaveSettings(const SettingsWrite&, wv::Settings s) override { return SaveSettings(std::move(s)); }
  CameraList Cameras() const override {
    std::lock_guard lock(mu_);
    return CameraList(cams_);
  }
  std::shared_ptr<const wv::Camera> Camera(std::string_view id) const override {
    std::lock_guard lock(mu_);
    // The result points at one camera but shares ownership of the whole list, so it stays valid
    // after setCameras() replaces the list. An unknown id gives null, and of duplicate ids the
    // first wins.
    for (const wv::Camera& c : *cams_)
      if (c.ID == id) return std::shared_ptr<const wv::Camera>(cams_, &c);
    return nullptr;
  }
  CameraWrite writeCamera() override { return grant<wv::Camera>(cameraMu_); }
  Status SaveCamera(wv::Camera) override { return fail("no cameras here"); }
  Status SaveCamera(const CameraWrite&, wv::Camera) override { return fail("no cameras here"); }
  Status DeleteCamera(std::string_view) override { return fail("no cameras here"); }
  // Reordering reports success and changes nothing, whereas saving or deleting a camera fails.
  Status OrderCameras(const std::vector<std::string>&) override { return {}; }
  Root media() const override { return Root("/nonexistent-media"); }
  Root data() const override { return Root("/nonexistent-data"); }

 private:
  mutable std::mutex mu_;
  std::mutex writeMu_, cameraMu_;
  std::shared_ptr<const wv::Settings> settings_;
  // Starts as an empty list, not null, because Camera() dereferences it unchecked.
  std::shared_ptr<const std::vector<wv::Camera>> cams_ = std::make_shared<const std::vector<wv::Camera>>();
};

}  // namespace wv
