/*
 * Forwards camera listing and saving to the registry, with the full camera types included.
 */
#include "events/services.h"

#include "core/camera.h"

namespace wv {

CameraList EventServices::Cameras() const { return reg.Cameras(); }

Status EventServices::SaveCamera(const Registry::CameraWrite& held, wv::Camera cam) const {
  return reg.SaveCamera(held, std::move(cam));
}

}  // namespace wv
