// The built-in camera brand table and the stream links made from it.
//
// Each brand gives link templates for the main and the sub stream; a camera's brand, address, ports,
// channel and login fill them, so a user who picks a brand and types an address never needs to know
// the link. The table is fixed at build time.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.h"

namespace wv {

struct Camera;  // core/camera.h

struct Brand {
  std::string ID;      // the value stored in a camera's brand
  std::string Name;    // label of the brand picker
  std::string Main;    // main stream link template; empty when the user pastes the link
  std::string Sub;     // sub stream link template; may be empty
  std::string Events;  // camera-side event kind: "reolink", "onvif" or "none"
  std::string Note;    // hint shown under the picker
  bool NeedsURL = false;  // no templates: the user pastes a link

  static constexpr auto jsonFields() {
    return json::fields(json::field("id", &Brand::ID),
                        json::field("name", &Brand::Name),
                        json::field("main", &Brand::Main),
                        json::field("sub", &Brand::Sub),
                        json::field("events", &Brand::Events),
                        json::field("note", &Brand::Note, json::omitEmpty),
                        json::field("needsUrl", &Brand::NeedsURL, json::omitEmpty));
  }
};

// The whole table, in picker order.
const std::vector<Brand>& brands();

// The row whose id is exactly id (case matters), or nullptr.
const Brand* brandByID(std::string_view id);

// Fills a link template from the camera: {user} and {pass} escaped as one URL path segment, {host},
// {rtsp} (554 when 0), {http} (80 when 0), {ch} (a channel below 1 counts as 1), {ch2} (two digits),
// {ch0} (counted from 0). Placeholders are replaced in one pass; a camera without a login gets a
// link without user information. An empty template gives "". A template that uses {host} gives ""
// when the host is not a host name or an IP address (an IPv6 address is put in brackets).
std::string fillTemplate(std::string_view tmpl, const Camera& cam);

// Fills the camera's main and sub links from its brand's templates: with force both are rewritten,
// otherwise only empty ones are filled. An unknown brand, a brand whose user pastes the link, or a
// host that is not a host name or an IP address leaves both links as they are.
void BuildCameraURLs(Camera& cam, bool force);

// The link with its secrets masked for display: the password of the user information and the
// values of the query keys "password", "pass", "pwd", "refresh_token" and "token" become "xxxxx".
std::string redactURL(std::string_view link);

}  // namespace wv
