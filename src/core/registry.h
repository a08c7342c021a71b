// Registry: the settings record and the camera records as every subsystem reads and writes them, and
// the folders their files go to. The composition root implements it; a subsystem takes a Registry&
// (usually in the small struct of services its constructor takes), never the application object.
//
// Records never change once installed: a save installs a new one, and a snapshot already taken keeps
// the record it had. So take one at the moment of use, and hold one snapshot in a local where several
// fields must agree.
#pragma once

#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/root.h"

namespace wv {

struct Settings;   // core/settings.h
struct Camera;     // core/camera.h
class CameraList;  // core/camera.h

class Registry {
 public:
  virtual ~Registry() = default;

  // A held write lock of one kind of record (the settings, the cameras), handed to the save that
  // stores under it.
  template <class Record>
  class Write {
   public:
    Write(Write&&) = default;

   private:
    friend class Registry;
    explicit Write(std::mutex& mu) : lock_(mu) {}
    std::unique_lock<std::mutex> lock_;
  };
  using SettingsWrite = Write<wv::Settings>;
  using CameraWrite = Write<wv::Camera>;

  // ---- Settings ----
  virtual std::shared_ptr<const wv::Settings> Settings() const = 0;
  // The one lock of the settings record. An edit of the current record holds it from its read to its
  // store, so two edits never start from one record and drop the other's changes, and hands it to
  // SaveSettings.
  [[nodiscard]] virtual SettingsWrite writeSettings() = 0;
  // Installs, stores and applies a whole settings record (the web-push keys are kept as they are).
  virtual Status SaveSettings(wv::Settings s) = 0;
  virtual Status SaveSettings(const SettingsWrite& held, wv::Settings s) = 0;

  // ---- Cameras ----
  // Every camera of the current snapshot, by order and then by name.
  virtual CameraList Cameras() const = 0;
  // One camera of the current snapshot, or nullptr. It keeps its snapshot alive.
  virtual std::shared_ptr<const wv::Camera> Camera(std::string_view id) const = 0;
  // The one lock of the camera records: every write below takes it. An edit of a camera's current
  // record holds it from its read to its store, so no concurrent write is lost, and hands it to
  // SaveCamera. While it is held, only the writes given it may be called.
  [[nodiscard]] virtual CameraWrite writeCamera() = 0;
  virtual Status SaveCamera(wv::Camera cam) = 0;
  virtual Status SaveCamera(const CameraWrite& held, wv::Camera cam) = 0;
  virtual Status DeleteCamera(std::string_view id) = 0;
  // Gives each camera named in ids the order of its position, storing each changed camera; the
  // cameras are not restarted. Stops at the first failed store, with the cameras stored before it in
  // effect.
  virtual Status OrderCameras(const std::vector<std::string>& ids) = 0;

  // ---- Folders ----
  // The media folder: storage.path of the settings when set, else the configured one; read at each
  // call, so a changed storage.path applies to every later file.
  virtual Root media() const = 0;
  // The media folder followed by the parts.
  std::string mediaPath(std::initializer_list<PathPart> parts = {}) const { return media().path(parts); }
  // The data folder (database, engine configuration, profiles).
  virtual Root data() const = 0;

 protected:
  // For implementations: the token of a write lock they have taken.
  template <class Record>
  static Write<Record> grant(std::mutex& mu) {
    return Write<Record>(mu);
  }
};

}  // namespace wv
