#include "core/passwords.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <system_error>

#include "base/random.h"

namespace wv {

namespace {

constexpr std::size_t kBcryptMaxBytes = 72;
constexpr int kMaxThreads = 4;
constexpr int kBcryptNice = 10;  // of the bcrypt threads: well below the handlers'
constexpr std::size_t kQueuePerThread = 4;
constexpr std::string_view kBusy = "the server is busy — try again in a moment";
// What an unusable password is compared as: the comparison still runs, and can never match.
constexpr std::string_view kStandIn = "-";

// Runs bcrypt with the setting (a salt, or a whole hash to verify against). The library reads the
// password as a C string, so callers keep NUL bytes away from it.
std::string runBcrypt(std::string_view password, const char* setting) {
  auto data = std::make_unique<crypt_data>();
  std::string phrase(password);
  const char* h = crypt_rn(phrase.c_str(), setting, data.get(), sizeof(crypt_data));
  std::string out = h ? h : "";
  OPENSSL_cleanse(phrase.data(), phrase.size());
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return out;
}

Result<std::string> bcryptHash(std::string_view password, int cost) {
  if (auto st = passwordUsable(password); !st) return fail(st.error());
  char salt[16];
  randomBytes(salt, sizeof salt);
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", cost, salt, sizeof salt, setting, sizeof setting))
    return fail("bcrypt: could not make a salt");
  std::string h = runBcrypt(password, setting);
  if (!isBcryptHash(h)) return fail("bcrypt: hashing failed");
  return h;
}

// The cores this process may run on (a container or taskset may give it fewer than the machine has).
int defaultThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int cores = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set)
                                                             : static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(cores, 1, kMaxThreads);
}

}  // namespace

bool isBcryptHash(std::string_view h) {
  return h.size() == 60 && (h.starts_with("$2a$") || h.starts_with("$2b$") || h.starts_with("$2y$"));
}

Status passwordUsable(std::string_view password) {
  if (password.size() > kBcryptMaxBytes) return fail("bcrypt: password length exceeds 72 bytes");
  if (password.find('\0') != std::string_view::npos) return fail("the password can't contain a NUL character");
  return {};
}

BcryptPool::BcryptPool(Options opt)
    : threads_(opt.threads > 0 ? opt.threads : defaultThreads()),
      queue_(opt.queue > 0 ? opt.queue : kQueuePerThread * static_cast<std::size_t>(threads_)),
      cost_(std::clamp(opt.cost, 4, 31)),
      onRun_(std::move(opt.onRun)) {}

BcryptPool::~BcryptPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (Job* j : waiting_) j->done = j->refused = true;
    waiting_.clear();
  }
  work_.notify_all();
  done_.notify_all();
  for (auto& t : workers_) t.join();
  // The callers whose bcrypt just ended are still on their way out of run(), on this lock.
  std::unique_lock lock(mu_);
  done_.wait(lock, [&] { return inside_ == 0; });
}

bool BcryptPool::startLocked() {
  if (!workers_.empty()) return true;
  for (int i = 0; i < threads_; ++i) {
    try {
      workers_.emplace_back([this] { loop(); });
    } catch (const std::system_error&) {
      break;  // fewer threads than asked (a task limit): the ones that started do the work
    }
  }
  return !workers_.empty();
}

Status BcryptPool::run(const std::function<void()>& work) {
  Job job{&work};
  std::unique_lock lock(mu_);
  if (stopping_ || waiting_.size() >= queue_ || !startLocked()) return fail(Error(std::string(kBusy), Errc::busy));
  waiting_.push_back(&job);
  ++inside_;
  work_.notify_one();
  done_.wait(lock, [&] { return job.done; });
  --inside_;
  if (stopping_) done_.notify_all();  // the destructor waits for the last caller to leave
  if (job.refused) return fail(Error(std::string(kBusy), Errc::busy));
  return {};
}

void BcryptPool::loop() {
  // A flood of sign-ins may keep every bcrypt thread busy: they yield the cores to everything else the
  // server does, so its other answers never wait behind a password check.
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kBcryptNice);
  std::unique_lock lock(mu_);
  for (;;) {
    work_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
    if (waiting_.empty()) return;
    Job* job = waiting_.front();
    waiting_.pop_front();
    lock.unlock();
    if (onRun_) onRun_();
    (*job->work)();
    lock.lock();
    // Under the lock, so the caller cannot see the job done and drop it before this is over.
    job->done = true;
    done_.notify_all();
  }
}

std::size_t BcryptPool::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

const std::string& BcryptPool::dummy() {
  std::call_once(dummyOnce_, [this] {
    auto h = bcryptHash("wardvale: no such user, no such password", cost_);
    dummy_ = h ? *h : std::string();
  });
  return dummy_;
}

Result<std::string> BcryptPool::hash(std::string_view password) {
  if (auto st = passwordUsable(password); !st) return fail(st.error());
  Result<std::string> out = fail("bcrypt: hashing failed");
  std::function<void()> work = [&] { out = bcryptHash(password, cost_); };
  if (auto st = run(work); !st) return fail(st.error());
  return out;
}

Result<bool> BcryptPool::matches(std::string_view hash, std::string_view password) {
  const bool real = isBcryptHash(hash);
  const bool usable = passwordUsable(password).has_value();
  bool same = false;
  std::function<void()> work = [&] {
    const std::string& against = real ? std::string(hash) : dummy();
    std::string got = runBcrypt(usable ? password : kStandIn, against.c_str());
    same = !against.empty() && got.size() == against.size() &&
           CRYPTO_memcmp(got.data(), against.data(), against.size()) == 0;
    comparisons_.fetch_add(1, std::memory_order_relaxed);
  };
  if (auto st = run(work); !st) return fail(st.error());
  return real && usable && same;
}

}  // namespace wv
