// DeviceManager: smart devices, the MQTT link and the Home Assistant session.
//
// Until it is built, this is its seam: Restart does nothing.
#pragma once

namespace wv {

class DeviceManager {
 public:
  virtual ~DeviceManager() = default;
  // Stops and starts the links again with the current settings.
  virtual void Restart() {}
};

}  // namespace wv
