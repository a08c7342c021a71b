#include "base/fanout.h"

#include <exception>
#include <utility>
#include <vector>

#include "base/log.h"

namespace wv {

void FanOut::Batch::add() {
  std::lock_guard lock(mu_);
  ++pending_;
}

void FanOut::Batch::done() {
  std::lock_guard lock(mu_);
  if (--pending_ == 0) cv_.notify_all();
}

void FanOut::Batch::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return pending_ == 0; });
}

FanOut::FanOut(const Ctx& parent, Options opt) : opt_(opt), tasks_(parent), life_(tasks_.ctx()) {}

FanOut::~FanOut() {
  stop();
  tasks_.stop();
}

bool FanOut::join(Duration within) {
  std::unique_lock lock(mu_);
  return gone_.wait_until(lock, after(within), [&] { return threads_ == 0; });
}

bool FanOut::submit(std::string_view group, std::string_view key, Send send, Batch* batch) {
  std::unique_lock lock(mu_);
  if (stopped_ || life_.done()) return false;
  std::string g(group), k(key);
  if (waiting_ >= opt_.queue) return false;
  auto kw = keyWaiting_.find(k);
  if (kw != keyWaiting_.end() && kw->second >= opt_.perKeyQueue) return false;
  Group& grp = groups_[g];
  if (grp.waiting.size() >= opt_.perGroupQueue) {
    if (grp.running == 0 && grp.waiting.empty()) groups_.erase(g);
    return false;
  }
  grp.waiting.push_back(Item{k, std::move(send), batch});
  if (!grp.inTurn) {
    grp.inTurn = true;
    turn_.push_back(g);
  }
  ++keyWaiting_[k];
  ++waiting_;
  ++epoch_;
  if (batch) batch->add();

  // A thread more when the threads not busy with a send are fewer than the sends waiting.
  const bool more = threads_ < opt_.threads && static_cast<std::size_t>(threads_) - running_ < waiting_;
  if (!more) {
    cv_.notify_all();
    return true;
  }
  ++threads_;
  lock.unlock();
  if (tasks_.spawn([this](const Ctx& ctx) { worker(ctx); })) return true;
  // The pool is stopping: nothing will run from now on.
  lock.lock();
  --threads_;
  gone_.notify_all();
  lock.unlock();
  stop();
  return false;
}

Status FanOut::call(std::string_view group, std::string_view key, std::function<Status(const Ctx&)> send) {
  Status out = fail(Error("context canceled", Errc::canceled));  // dropped by a stop before it ran
  {
    Batch b;
    if (!submit(group, key, [&](const Ctx& ctx) { out = send(ctx); }, &b))
      return fail(Error("too many outside calls at once — try again shortly", Errc::busy));
  }
  return out;
}

void FanOut::stop() {
  std::vector<Item> dropped;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    for (std::string& g : turn_) {
      auto it = groups_.find(g);
      if (it == groups_.end()) continue;
      for (Item& item : it->second.waiting) dropped.push_back(std::move(item));
      it->second.waiting.clear();
      it->second.inTurn = false;
      if (it->second.running == 0) groups_.erase(it);
    }
    turn_.clear();
    keyWaiting_.clear();
    waiting_ = 0;
    ++epoch_;
  }
  life_.cancel();
  cv_.notify_all();
  for (Item& item : dropped)
    if (item.batch) item.batch->done();
}

std::size_t FanOut::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

std::size_t FanOut::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

bool FanOut::pickLocked(Picked& out) {
  // Each group with sends waiting is looked at once, in turn order; the one that yields a send goes
  // to the back of the line.
  for (std::size_t n = turn_.size(); n > 0; --n) {
    std::string g = std::move(turn_.front());
    turn_.pop_front();
    Group& grp = groups_[g];
    if (grp.running < opt_.perGroup) {
      for (auto it = grp.waiting.begin(); it != grp.waiting.end(); ++it) {
        if (busyKeys_.contains(it->key)) continue;
        out.item = std::move(*it);
        grp.waiting.erase(it);
        ++grp.running;
        ++running_;
        --waiting_;
        if (auto kw = keyWaiting_.find(out.item.key); kw != keyWaiting_.end() && --kw->second == 0)
          keyWaiting_.erase(kw);
        busyKeys_.insert(out.item.key);
        if (grp.waiting.empty()) {
          grp.inTurn = false;
        } else {
          turn_.push_back(g);
        }
        out.group = std::move(g);
        return true;
      }
    }
    turn_.push_back(std::move(g));
  }
  return false;
}

void FanOut::finishLocked(const std::string& group, const std::string& key) {
  busyKeys_.erase(key);
  --running_;
  ++epoch_;
  auto it = groups_.find(group);
  if (it != groups_.end() && --it->second.running == 0 && it->second.waiting.empty() && !it->second.inTurn)
    groups_.erase(it);
}

void FanOut::worker(const Ctx& ctx) {
  std::unique_lock lock(mu_);
  for (;;) {
    Picked p;
    if (!stopped_ && !ctx.done() && pickLocked(p)) {
      lock.unlock();
      {
        Ctx sendCtx = withTimeout(life_, opt_.deadline);
        try {
          p.item.send(sendCtx);
        } catch (const std::exception& e) {
          logf("fan-out: a send to {} failed: {}", p.group, e.what());
        }
        sendCtx.cancel();
      }
      p.item.send = nullptr;  // what the send held goes now, outside the lock
      lock.lock();
      finishLocked(p.group, p.item.key);
      // Counted out before its batch hears of it, so a waiter sees the pool as the send left it.
      if (p.item.batch) p.item.batch->done();
      // A peer that was busy may have sends waiting for it.
      cv_.notify_all();
      continue;
    }
    if (stopped_ || ctx.done()) break;
    const uint64_t seen = epoch_;
    const bool changed = ctx.waitUntil(cv_, lock, after(opt_.idle), [&] { return epoch_ != seen || stopped_; });
    if (!changed) break;  // idle for a while, or the task group is stopping
  }
  const bool ending = ctx.done() && !stopped_;
  --threads_;
  gone_.notify_all();
  lock.unlock();
  // The server is stopping: what still waits would never run.
  if (ending) stop();
}

}  // namespace wv
