// The listener: one ffmpeg capture for the listening cameras, a reader per camera with its ring and
// loudness gate, and the classification worker that turns confirmed kinds into sound events.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "core/camera.h"
#include "core/links.h"
#include "core/timeloc.h"
#include "events/event.h"
#include "recognition/localdet.h"
#include "sounds/sounds.h"
#include "store/db.h"
#include "streams/ffmpeg.h"

namespace wv {

namespace {

constexpr std::size_t kQueueMax = 4;
constexpr int64_t kJobSpacingMs = 450;
constexpr int64_t kHitWindowMs = 4000;
constexpr int64_t kSpeechEveryMs = 10'000;
constexpr int64_t kEventGapMs = 60'000;
constexpr int64_t kModelKeepMs = 60'000;
constexpr int kClipChecks = 40;
constexpr auto kQuickRun = std::chrono::seconds(60);
constexpr auto kInferLimit = std::chrono::seconds(5);
constexpr auto kSnapshotLimit = std::chrono::seconds(15);

// The signature of a capture: its cameras and their re-stream addresses, by camera id.
std::string signatureOf(const std::vector<Camera>& cams, const std::function<std::string(const Camera&)>& addr) {
  // The order of the cameras counts here, so wanted sorts them by id; otherwise the same set in
  // another order would restart the capture.
  std::string sig;
  for (const Camera& c : cams) {
    if (!sig.empty()) sig += ",";
    sig += c.ID + "=" + addr(c);
  }
  return sig;
}

// Reads exactly n bytes, again after an interruption; fewer only at the end of the stream or on an error.
std::size_t readFull(int fd, char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

}  // namespace

SoundListener::SoundListener(SoundServices s) : s_(std::move(s)) {}

SoundListener::~SoundListener() = default;

// Wall time dates the events; steadyNow measures the job spacing and the age of cached answers,
// which a changed system clock must not stretch or shrink.
int64_t SoundListener::now() const { return (s_.time ? *s_.time : systemTime()).wallMs(); }
int64_t SoundListener::steadyNow() const { return (s_.time ? *s_.time : systemTime()).steadyMs(); }

// ---- Run, sync and the choice of cameras ----

void SoundListener::Run(const Ctx& ctx) {
  if (!s_.db || !s_.spawn) return;  // a listener without services (tests of other parts) does nothing
  s_.spawn([this](const Ctx& c) { worker(c); });
  std::optional<int64_t> swept;  // steady ms of the last upkeep; the first pass always sweeps
  while (!ctx.done()) {
    sync(ctx);
    if (!swept || steadyNow() - *swept > 6 * kHourMs) {
      upkeep(ctx);
      swept = steadyNow();
    }
    if (!sleepCtx(ctx, s_.syncEvery)) break;
  }
  std::lock_guard lock(mu_);
  if (capture_) capture_->cancel();
}

// Without a sound model or a camera source the list is empty, and sync then stops the capture.
std::vector<Camera> SoundListener::wanted(const Ctx& ctx) {
  std::vector<Camera> out;
  if (soundModel(ctx).empty() || !s_.cameras) return out;
  const SoundCfg cfg = readSoundCfg(*s_.db);
  for (const Camera& c : s_.cameras())
    if (c.Enabled && cfg.listening(c)) out.push_back(c);
  std::sort(out.begin(), out.end(), [](const Camera& a, const Camera& b) { return a.ID < b.ID; });
  return out;
}

void SoundListener::sync(const Ctx& ctx) {
  const std::vector<Camera> cams = wanted(ctx);
  const std::string sig = signatureOf(cams, s_.restream);
  std::lock_guard lock(mu_);  // held to the end: a sync from the settings never interleaves with the loop's
  if (sig == sig_) return;
  if (capture_) capture_->cancel();
  capture_.reset();
  sig_ = sig;
  std::map<std::string, std::shared_ptr<soundCam>> next;
  for (const Camera& c : cams) {
    auto it = cams_.find(c.ID);
    // A camera that stays keeps its ring, loudness gate and event history across the restart; only
    // a new one starts empty.
    next[c.ID] = it != cams_.end() ? it->second : std::make_shared<soundCam>();
  }
  cams_ = std::move(next);
  if (cams.empty()) return;
  Ctx run = withCancel(ctx);
  capture_ = run;
  if (!s_.spawn([this, run, cams](const Ctx&) { runLoop(run, cams); })) capture_.reset();
}

// The shared pointer keeps the state alive for a caller even if a sync drops the camera meanwhile;
// null means that it isn't being listened to.
std::shared_ptr<soundCam> SoundListener::cam(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = cams_.find(id);
  return it == cams_.end() ? nullptr : it->second;
}

std::string SoundListener::signature() {
  std::lock_guard lock(mu_);
  return sig_;
}

// ---- Capture ----

void SoundListener::runLoop(const Ctx& ctx, std::vector<Camera> cams) {
  // Counts short runs in a row, and a longer run sets it back to 0. After one short run the wait
  // is 2 times backoffUnit; a second one splits several cameras into a loop each, while a single
  // camera waits 3 units, then 4, up to 12.
  int quick = 0;
  while (!ctx.done()) {
    const TimePoint started = Clock::now();
    wv::Status st = runOnce(ctx, cams);
    if (ctx.done()) return;
    const std::string why = st ? std::string("the audio stopped") : st.error().message();
    for (const Camera& c : cams)
      if (auto sc = cam(c.ID)) {
        std::lock_guard lock(sc->mu);
        sc->err = why;
      }
    quick = Clock::now() - started < kQuickRun ? quick + 1 : 0;
    if (quick > 1 && cams.size() > 1) {
      // From now on a camera whose stream fails no longer stops the others.
      for (const Camera& c : cams) s_.spawn([this, ctx, c](const Ctx&) { runLoop(ctx, {c}); });
      return;
    }
    const auto wait = std::min<Duration>(s_.backoffUnit * (quick + 1), s_.backoffUnit * 12);
    if (!sleepCtx(ctx, wait)) return;
  }
}

// Starts one ffmpeg for all given cameras, reads each camera's audio on a thread of its own, and
// returns when the process has ended. Success means it ended without an error text or a failing
// exit.
Status SoundListener::runOnce(const Ctx& ctx, const std::vector<Camera>& cams) {
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-threads", "1"};
  for (const Camera& c : cams)
    args.insert(args.end(), {"-rtsp_transport", "tcp", "-timeout", "10000000", "-i", s_.restream(c) + "?audio"});
  // A single camera goes to standard output. Several go to descriptors 3, 4 and so on in camera
  // order, which is also the order of extraFds below; the format is what read expects, 16 kHz mono
  // with the low byte first.
  for (std::size_t j = 0; j < cams.size(); ++j)
    args.insert(args.end(), {"-map", fmt::format("{}:a:0", j), "-vn", "-ac", "1", "-ar", "16000", "-f", "s16le",
                             cams.size() == 1 ? std::string("pipe:1") : fmt::format("pipe:{}", j + 3)});

  std::vector<Fd> readEnds, writeEnds;
  for (std::size_t j = 0; j < cams.size(); ++j) {
    int p[2];
    // Close-on-exec keeps the write ends out of other programs started meanwhile; one that held a
    // copy would keep the reader from seeing the end of its stream.
    if (::pipe2(p, O_CLOEXEC) != 0) return fail(pathError("pipe", "audio", errno));
    readEnds.emplace_back(p[0]);
    writeEnds.emplace_back(p[1]);
  }
  ChildSpec spec = s_.ffmpeg(std::move(args));
  if (cams.size() == 1) {
    spec.outFd = writeEnds[0].get();
  } else {
    for (const Fd& w : writeEnds) spec.extraFds.push_back(w.get());
  }
  spec.errLimit = 2048;
  auto child = Child::start(spec);
  writeEnds.clear();  // ffmpeg holds them now; the readers see the end when it ends
  if (!child) return fail(child.error());

  // Declared after readEnds, so on every way out the threads are joined before their descriptors
  // close. They have to run while ffmpeg does, as a full pipe would stall it.
  std::vector<std::jthread> readers;
  for (std::size_t j = 0; j < cams.size(); ++j) {
    const int fd = readEnds[j].get();
    readers.emplace_back([this, ctx, id = cams[j].ID, fd] { read(ctx, id, fd); });
  }
  ChildExit exit = child->wait(ctx);
  readers.clear();  // joined: each has seen its stream end
  if (auto e = ctx.err()) return fail(*e);
  // With the log level at error, the last line is the reason; it counts even when the exit status
  // is fine, and is redacted because Status passes it on to the sounds page.
  const std::string last(trimSpaceASCII(lastLines(exit.errTail, 1)));
  if (last.empty()) {
    if (auto e = exit.err()) return fail(*e);
    return {};
  }
  return fail(redactLine(last));
}

void SoundListener::read(const Ctx& ctx, const std::string& camID, int fd) {
  const double quiet = readSoundCfg(*s_.db).quietLevel();  // a changed level applies from the next run
  std::vector<char> buf(kBlockSamples * 2);
  std::vector<int16_t> block(kBlockSamples);
  while (!ctx.done()) {
    if (readFull(fd, buf.data(), buf.size()) < buf.size()) return;
    auto c = cam(camID);
    if (!c) return;
    // Joins two bytes with the low one first: 0x34 0x12 gives 0x1234. The casts to unsigned char
    // keep a byte such as 0xFF from spreading its sign into the other half.
    for (std::size_t i = 0; i < kBlockSamples; ++i)
      block[i] = static_cast<int16_t>(static_cast<uint16_t>(static_cast<unsigned char>(buf[2 * i])) |
                                      static_cast<uint16_t>(static_cast<unsigned char>(buf[2 * i + 1]) << 8));
    // A full queue drops the job; waiting here would hold up the pipe and with it ffmpeg.
    if (auto job = take(*c, camID, block, quiet)) offer(std::move(*job));
  }
}

std::optional<soundJob> SoundListener::take(soundCam& c, const std::string& camID, std::span<const int16_t> block,
                                            double quiet) {
  std::lock_guard lock(c.mu);
  // total goes on counting samples when the capture restarts; modulo the ring size it gives the
  // position, and makeEvent finds the clip by the same count.
  for (int16_t v : block) c.ring[static_cast<std::size_t>(c.total++ % static_cast<int64_t>(kRingSamples))] = v;
  c.lastAt = now();
  c.err.clear();
  if (c.total < static_cast<int64_t>(kSecondSamples)) return std::nullopt;
  std::vector<int16_t> second(kSecondSamples);
  const int64_t from = c.total - static_cast<int64_t>(kSecondSamples);
  for (std::size_t i = 0; i < kSecondSamples; ++i)
    second[i] = c.ring[static_cast<std::size_t>((from + static_cast<int64_t>(i)) % static_cast<int64_t>(kRingSamples))];
  const double db = rmsDB(second);
  c.level = std::round(db * 10) / 10;
  // The gate gets each window before the spacing is looked at, so skipped jobs don't leave gaps in
  // what it has seen.
  if (!c.gate.step(db, quiet)) return std::nullopt;
  const int64_t t = steadyNow();
  if (c.lastJob != 0 && t - c.lastJob < kJobSpacingMs) return std::nullopt;
  c.lastJob = t;
  return soundJob{.cam = camID, .samples = std::move(second), .total = c.total, .at = now()};
}

bool SoundListener::offer(soundJob job) {
  {
    std::lock_guard lock(qmu_);
    if (jobs_.size() >= kQueueMax) return false;
    jobs_.push_back(std::move(job));
  }
  jobWake_.notify();
  return true;
}

std::optional<soundJob> SoundListener::nextJob(const Ctx& ctx) {
  for (;;) {
    {
      std::lock_guard lock(qmu_);
      if (!jobs_.empty()) {
        soundJob j = std::move(jobs_.front());
        jobs_.pop_front();
        return j;
      }
    }
    if (!jobWake_.wait(ctx)) return std::nullopt;
  }
}

std::size_t SoundListener::queued() {
  std::lock_guard lock(qmu_);
  return jobs_.size();
}

// ---- Classification ----

std::string SoundListener::soundModel(const Ctx& ctx) {
  {
    // Finding no model is remembered for the minute as well, so an absent service isn't asked at
    // each loud second.
    std::lock_guard lock(mu_);
    if (modChosen_ && steadyNow() - modAt_ < kModelKeepMs) return model_;
  }
  // Asked without mu_, since the service may take its time and the readers need that lock in cam.
  // Two callers may ask at once; the later answer stays.
  std::string model, note;
  if (!s_.local || !s_.local->Available()) {
    note = "The recogniser service isn't answering";
  } else {
    for (const char* m : {"yamnet", "aclnet"})
      if (s_.local->modelInfo(ctx, m)) {
        model = m;
        break;
      }
    if (model.empty()) note = "No sound model on the recogniser service yet";
  }
  std::lock_guard lock(mu_);
  model_ = model;
  modErr_ = note;
  modAt_ = steadyNow();
  modChosen_ = true;
  return model;
}

std::string SoundListener::modelNote() {
  std::lock_guard lock(mu_);
  return modErr_;
}

void SoundListener::worker(const Ctx& ctx) {
  while (auto job = nextJob(ctx)) {
    if (s_.serverBusy && s_.serverBusy()) continue;  // a loaded machine skips loud seconds, never queues them
    classify(ctx, *job);
  }
}

void SoundListener::classify(const Ctx& ctx, const soundJob& job) {
  const std::string model = soundModel(ctx);
  if (model.empty()) return;
  auto meta = s_.local->modelInfo(ctx, model);
  if (!meta) return;
  int64_t wanted = 1;
  // Sizes below 2, such as a batch of 1 or an open -1, count as 1: a shape of [-1, 16000] wants
  // 16000 values.
  for (int64_t d : (*meta)->Shape) wanted *= d < 2 ? 1 : d;
  const std::vector<float> input = soundInput(model, job.samples, wanted);
  auto out = s_.local->inferModel(withTimeout(ctx, kInferLimit), model, input);
  if (!out || out->empty()) return;
  // The output without a name; else the first named one, in the order the model describes its outputs
  // (the client hands the answer's outputs over by name).
  auto chosen = out->find("");
  for (auto name = (*meta)->Outputs.begin(); chosen == out->end() && name != (*meta)->Outputs.end(); ++name)
    chosen = out->find(*name);
  std::vector<float> scores = chosen != out->end() ? chosen->second : out->begin()->second;
  const bool yamnet = model == "yamnet";
  if (yamnet) scores = yamnetClassMaxima(std::move(scores));
  const SoundCfg cfg = readSoundCfg(*s_.db);
  const Learned learnt = learned(job.cam);
  for (const soundHit& hit : mapSound(yamnet ? yamnetRules() : aclnetRules(), scores, learnt.extra)) {
    if (!cfg.noticed(hit.Kind)) continue;
    if (auto m = learnt.muted.find(hit.Kind); m != learnt.muted.end() && m->second) continue;
    heard(hit, job);
  }
}

void SoundListener::heard(const soundHit& hit, const soundJob& job) {
  const soundKind* kind = soundKindOf(hit.Kind);
  auto c = cam(job.cam);
  if (!kind || !c) return;
  // The choice is made under the camera's lock and carried out after its release, so database work
  // and callbacks don't hold up the reader, which needs the lock for each block.
  enum class Then { nothing, speech, make, extend } then = Then::nothing;
  int64_t extendID = 0;
  {
    std::lock_guard lock(c->mu);
    auto& times = c->heard[hit.Kind];
    // For a kind with Hits 2, hits at 1000 and 4500 ms confirm it; at 1000 and 5500 the first has
    // left the 4000 ms window and the count starts over.
    std::erase_if(times, [&](int64_t t) { return t < job.at - kHitWindowMs; });
    times.push_back(job.at);
    c->lastHit = hit;
    c->lastHitT = job.at;
    if (static_cast<int>(times.size()) < std::max(1, kind->Hits)) return;
    times.clear();
    // Kinds with Count set only raise a daily count, at most once in ten seconds per camera, and
    // make no event.
    if (kind->Count) {
      if (c->speechAt == 0 || job.at - c->speechAt >= kSpeechEveryMs) {
        c->speechAt = job.at;
        then = Then::speech;
      }
    } else if (auto last = c->lastEv.find(hit.Kind); last == c->lastEv.end() || job.at - last->second >= kEventGapMs) {
      c->lastEv[hit.Kind] = job.at;
      // The old id has to go now: the new event gets its id only later, and a confirmation before
      // that would lengthen the previous event.
      c->lastEvID.erase(hit.Kind);
      c->raisedEnd.erase(hit.Kind);
      then = Then::make;
    } else {
      // Moves on with each confirmation, so the gap counts from the last one: confirmations at 0,
      // 50 and 100 seconds make a single event.
      last->second = job.at;
      // Kept for makeEvent, which may still be at work; without an id yet this is the only trace
      // of the later end.
      c->raisedEnd[hit.Kind] = job.at + 2000;
      auto id = c->lastEvID.find(hit.Kind);
      extendID = id == c->lastEvID.end() ? 0 : id->second;
      then = Then::extend;
    }
  }
  switch (then) {
    case Then::speech: countSpeech(job.cam, job.at); break;
    // Runs on its own, as it waits for audio still to come; hit and job are copied because the
    // worker moves on.
    case Then::make: s_.spawn([this, hit, job](const Ctx& ctx) { makeEvent(ctx, hit, job); }); break;
    case Then::extend:
      if (extendID != 0 && s_.raiseEnd) s_.raiseEnd(extendID, job.at + 2000);
      break;
    case Then::nothing: break;
  }
}

void SoundListener::countSpeech(const std::string& camID, int64_t at) {
  const std::string id = "speech-" + localTime(s_.zone ? s_.zone() : nullptr, at).date();
  std::map<std::string, int64_t> counts;
  // Cameras count at once, and the settings routes write this kind too: one read, change and write.
  // A day's counts that can't be read are never written over with a single one.
  auto docs = s_.db->lockDocs("sounds");
  if (!s_.db->GetDoc("sounds", id, counts)) return;
  ++counts[camID];
  (void)s_.db->PutDoc("sounds", id, counts);
}

void SoundListener::makeEvent(const Ctx& ctx, const soundHit& hit, const soundJob& job) {
  auto camera = s_.camera ? s_.camera(job.cam) : nullptr;
  auto c = cam(job.cam);
  if (!camera || !c) return;
  const soundKind* kind = soundKindOf(hit.Kind);
  if (!kind) return;

  // The clip: three seconds up to the end of the loud second and two after it, once they are in.
  std::vector<int16_t> clip;
  // At 16000 samples a second, a total of 100000 gives 52000 to 132000, five seconds of sound.
  const int64_t first = job.total - 48000, last = job.total + 32000;
  for (int check = 0; check < kClipChecks && clip.empty(); ++check) {
    {
      std::lock_guard lock(c->mu);
      // All samples must be in, the clip may not begin before the first sample, and the ring may
      // not have overwritten its start. A sound heard before three seconds of audio had come in
      // therefore gets an event without a clip.
      if (c->total >= last && first >= 0 && static_cast<int64_t>(kRingSamples) >= c->total - first) {
        clip.resize(kClipSamples);
        for (std::size_t i = 0; i < kClipSamples; ++i)
          clip[i] = c->ring[static_cast<std::size_t>((first + static_cast<int64_t>(i)) % static_cast<int64_t>(kRingSamples))];
        break;
      }
    }
    // Sleeps without the lock, as the reader needs it to add the missing samples. A cancel here
    // ends the call before an event exists.
    if (!sleepCtx(ctx, s_.clipCheck)) return;
  }

  std::string modelName;
  {
    std::lock_guard lock(mu_);
    modelName = model_;
  }
  Event ev;
  ev.Camera = job.cam;
  ev.Kind = "sound";
  ev.Label = hit.Kind;
  ev.SubLabel = kind->Name;
  ev.Score = hit.Score;
  ev.Start = job.at - 3000;
  ev.End = job.at + 2000;
  ev.Source = "sound";
  auto soundData = [&](const std::string& clipPath) {
    std::string out;
    json::Writer w(out);
    w.beginObject();
    w.key("kind");
    w.value(hit.Kind);
    w.key("name");
    w.value(kind->Name);
    w.key("score");
    w.value(std::round(hit.Score * 1000) / 1000);
    w.key("class");
    w.value(static_cast<int64_t>(hit.Class));
    w.key("model");
    w.value(modelName);
    if (!clipPath.empty()) {
      w.key("clip");
      w.value(clipPath);
    }
    w.endObject();
    return json::Raw{std::move(out)};
  };
  // Stored without a clip at first: the files are named after the event's id, which only the
  // insert gives.
  ev.Data["sound"] = soundData("");
  auto id = s_.insertEvent(ev);
  if (!id) {
    logf("sounds: {}", id.error());
    return;
  }
  ev.ID = *id;
  {
    std::lock_guard lock(c->mu);
    c->lastEvID[hit.Kind] = ev.ID;
  }

  const std::string day = localTime(s_.zone ? s_.zone() : nullptr, ev.Start).date();
  const std::string wavName = std::to_string(ev.ID) + ".wav", jpgName = std::to_string(ev.ID) + ".jpg";
  auto camPart = PathPart::of(job.cam), dayPart = PathPart::of(day);
  auto wavPart = PathPart::of(wavName), jpgPart = PathPart::of(jpgName);
  const Root media = s_.media ? s_.media() : Root();
  if (camPart && dayPart && wavPart && jpgPart && !media.dir().empty()) {
    // The path goes into the event only once the file is written, so a failed write leaves an
    // event without a clip.
    if (!clip.empty()) {
      const PathPart sounds = *PathPart::of("sounds");
      if (media.makeDirs({sounds, *camPart, *dayPart}, 0755) &&
          media.writeFile({sounds, *camPart, *dayPart, *wavPart}, wavBytes(clip, kSoundRate), false, 0644))
        ev.Data["sound"] = soundData("sounds/" + job.cam + "/" + day + "/" + wavName);
    }
    if (s_.snapshot) {
      if (auto pic = s_.snapshot(withTimeout(ctx, kSnapshotLimit), *camera); pic) {
        const PathPart events = *PathPart::of("events");
        if (media.makeDirs({events, *camPart, *dayPart}, 0755) &&
            media.writeFile({events, *camPart, *dayPart, *jpgPart}, *pic, false, 0644))
          ev.Snapshot = "events/" + job.cam + "/" + day + "/" + jpgName;
      }
    }
  }
  // Confirmations while the clip and picture were made have raised the end: the end written now must not
  // lower it again.
  auto raised = [&] {
    std::lock_guard lock(c->mu);
    auto it = c->raisedEnd.find(hit.Kind);
    // A newer event of the same kind may have taken over by now; then the raised end isn't this
    // one's, and 0 changes nothing.
    return c->lastEvID[hit.Kind] == ev.ID && it != c->raisedEnd.end() ? it->second : int64_t{0};
  };
  ev.End = std::max(ev.End, raised());
  if (s_.saveMedia) s_.saveMedia(ev);
  // Looks once more, since a confirmation during saveMedia may have raised the end in the store
  // and had it overwritten.
  if (const int64_t end = raised(); end > ev.End && s_.raiseEnd) s_.raiseEnd(ev.ID, end);
  if (s_.markFootage) s_.markFootage(ev);
  if (s_.publish) {
    s_.publish("start", ev);
    s_.publish("end", ev);
  }
}

}  // namespace wv
