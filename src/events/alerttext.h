// The words of event alerts: the title (what or who, where, which camera), the body (time, zones,
// name, how often seen, the AI's description) and the short name of what an event shows, which alert
// cards, questions, visits and collections reuse.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace wv {

struct EventServices;
struct Event;
struct Notification;

// The standard alert of an event: its title (remembered as the automatic title), the body, priority
// "high" for a doorbell, the camera and the event id.
Notification eventNotification(const EventServices& app, const Event& ev);

// "Someone rang the doorbell"; a visit's own title with the camera; else who or what, then " at " the
// camera, or " on " the first two zones joined with " → " and the camera in brackets.
std::string eventTitle(const EventServices& app, const Event& ev);

// The short name of what the event shows: its plate ("Car ABC123"), its sub-label, the AI's label,
// the label's display name, or the label itself, capitalised.
std::string eventWhat(const Event& ev);

// Whether the text is the event's number plate: its data key "plate", or, for a vehicle, a word of 2 to
// 10 letters, digits and "-" holding a digit.
bool isPlate(const Event& ev, std::string_view text);

// The AI's label (trimmed, lower case, at most 24 bytes) when the stored AI verdict judged the event
// real; empty otherwise.
std::string aiLabel(const json::Raw& stored);

}  // namespace wv
