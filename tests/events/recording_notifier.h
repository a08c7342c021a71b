// An alert sender that keeps what it is handed instead of sending it; safe from any thread.
#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include "events/notify.h"

namespace wv {

class RecordingNotifier : public Notifier {
 public:
  void Send(Notification n) override {
    std::lock_guard lock(mu);
    sent.push_back(std::move(n));
  }
  std::vector<Notification> take() {
    std::lock_guard lock(mu);
    return std::exchange(sent, {});
  }
  std::mutex mu;
  std::vector<Notification> sent;
};

}  // namespace wv
