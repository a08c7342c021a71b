// The three choices made before an event animation is cut: which part of the picture to keep (the
// crop), which moment shows the subject best (the still position) and where the subject is then (the
// still box). Inputs are the event's own box when the detection gave one and what findSubject found.
// A crop is shaped, in pixels, between 4:3 and 16:9, at least 18 % of the picture height tall, and
// given up when it would cover more than 60 % of the picture. All pure functions.
#pragma once

#include <optional>
#include <span>

#include "media/boxes.h"
#include "media/subject.h"

namespace wv {

// The crop for an event: around the event box (joined with the subject when they overlap), else
// around the subject, else the middle 16:9 of a picture wider than 2.3:1; none means the whole picture.
std::optional<normBox> chooseCrop(const std::optional<normBox>& eventBox, const std::optional<subjectFinding>& subject,
                                  double aspect);

// The box padded by padX and padY (picture fractions) and shaped as above, kept inside the picture;
// none (the whole picture) when it would cover more than 60 % of it. aspect ≤ 0 counts as 16:9.
std::optional<normBox> cropPadded(normBox b, double padX, double padY, double aspect);

// The position (0..1 along the clip) of the per-frame box that is largest and nearest the crop's
// centre; none with fewer than 2 per-frame boxes or no usable one.
std::optional<double> stillFrame(std::span<const normBox> frames, normBox crop);

// The per-frame box at the position joined with its usable neighbours; none when that box is not usable.
std::optional<normBox> stillBox(std::span<const normBox> frames, double position);

}  // namespace wv
