#include "base/ctx.h"

#include <atomic>

namespace wv {

namespace {
const Error& canceledError() {
  static const Error e("context canceled", Errc::canceled);
  return e;
}
const Error& deadlineError() {
  static const Error e("context deadline exceeded", Errc::deadlineExceeded);
  return e;
}
}  // namespace

struct Ctx::State {
  struct Link {
    State* self;
    void operator()() const noexcept { self->cancel(); }
  };

  void cancel() noexcept {
    Errc expected = Errc::none;
    Errc why = Clock::now() >= deadline ? Errc::deadlineExceeded : Errc::canceled;
    if (this->why.compare_exchange_strong(expected, why)) src.request_stop();
  }

  std::stop_source src;
  TimePoint deadline = TimePoint::max();
  std::atomic<Errc> why{Errc::none};
  // Cancels this state when the parent is cancelled. Declared last so that it is unregistered
  // (waiting for a running callback) before anything it touches is destroyed.
  std::optional<std::stop_callback<Link>> link;
};

void Ctx::cancel() const {
  if (s_) s_->cancel();
}

std::optional<Error> Ctx::err() const {
  if (!s_) return std::nullopt;
  switch (s_->why.load()) {
    case Errc::canceled: return canceledError();
    case Errc::deadlineExceeded: return deadlineError();
    default: break;
  }
  if (Clock::now() >= s_->deadline) return deadlineError();
  return std::nullopt;
}

TimePoint Ctx::deadline() const { return s_ ? s_->deadline : TimePoint::max(); }

std::stop_token Ctx::stopToken() const { return s_ ? s_->src.get_token() : std::stop_token(); }

void Ctx::wait() const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  waitUntil(cv, lock, [] { return false; });
}

Ctx withDeadline(const Ctx& parent, TimePoint deadline) {
  auto s = std::make_shared<Ctx::State>();
  s->deadline = std::min(deadline, parent.deadline());
  if (parent.s_) {
    // Runs at once when the parent has already been cancelled.
    s->link.emplace(parent.s_->src.get_token(), Ctx::State::Link{s.get()});
    // The parent may be ending right now, its reason set but its callbacks not yet run.
    if (parent.s_->why.load() != Errc::none) s->cancel();
  }
  return Ctx(std::move(s));
}

Ctx withCancel(const Ctx& parent) { return withDeadline(parent, TimePoint::max()); }

TimePoint after(Duration d) {
  TimePoint now = Clock::now();
  return d >= TimePoint::max() - now ? TimePoint::max() : now + d;
}

Ctx withTimeout(const Ctx& parent, Duration d) { return withDeadline(parent, after(d)); }

bool sleepCtx(const Ctx& ctx, Duration d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  ctx.waitUntil(cv, lock, after(d), [] { return false; });
  return !ctx.done();
}

}  // namespace wv
