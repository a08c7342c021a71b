#include "rtsp.h"

#include <gio/gio.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/core.h>

// ---- A media factory that builds its pipeline from the engine's state when a reader arrives ----

struct WvFakeFactory {
  GstRTSPMediaFactory parent;
  wv::fake::Engine* engine;
  gchar* name;
};

struct WvFakeFactoryClass {
  GstRTSPMediaFactoryClass parent_class;
};

G_DEFINE_TYPE(WvFakeFactory, wv_fake_factory, GST_TYPE_RTSP_MEDIA_FACTORY)

namespace wv::fake {
namespace {

struct ProbeCtx {
  std::shared_ptr<Counters> counters;
  StallFlags stall;  // the stream's own switch and those of the streams it reads
  bool video = true;
};

// Counts what leaves a payloader; while the stream is stalled, drops it instead, so the reader's
// connection stays open but no media arrives.
GstPadProbeReturn onPayloaded(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* p = static_cast<ProbeCtx*>(data);
  if (anyStalled(p->stall)) {
    ++p->counters->dropped;
    return GST_PAD_PROBE_DROP;
  }
  std::uint64_t bytes = 0, packets = 0;
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
    bytes = gst_buffer_get_size(GST_PAD_PROBE_INFO_BUFFER(info));
    packets = 1;
  } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    packets = gst_buffer_list_length(list);
    for (guint i = 0; i < packets; ++i) bytes += gst_buffer_get_size(gst_buffer_list_get(list, i));
  }
  if (p->video) {
    p->counters->videoBytes += bytes;
    p->counters->videoPackets += packets;
  } else {
    p->counters->audioBytes += bytes;
    p->counters->audioPackets += packets;
  }
  return GST_PAD_PROBE_OK;
}

// A camera's live stream cannot be sought, but the test sources behind it say they can. The RTSP
// server then answers every reader's PLAY that carries a range (ffmpeg sends "Range: npt=0.000-") with
// a flushing seek of the pipeline all readers of the name share, blocking its streams while it holds
// the media's lock; under steady readers coming and going that seek deadlocked with the streaming
// threads and the session clean-up, and the whole RTSP server stopped answering. Answered here as not
// seekable, PLAY leaves the running pipeline alone.
GstPadProbeReturn notSeekable(GstPad*, GstPadProbeInfo* info, gpointer) {
  GstQuery* q = GST_PAD_PROBE_INFO_QUERY(info);
  if (!q || GST_QUERY_TYPE(q) != GST_QUERY_SEEKING) return GST_PAD_PROBE_OK;
  GstFormat format = GST_FORMAT_TIME;
  gst_query_parse_seeking(q, &format, nullptr, nullptr, nullptr);
  gst_query_set_seeking(q, format, FALSE, 0, -1);
  return GST_PAD_PROBE_HANDLED;
}

// A new reader of a running stream would otherwise wait for the encoder's next key frame, and only
// then learn the picture's size. As a camera does when asked, the encoders send one at once (with
// their parameter sets): a reader that starts just after another, or after the stream was prepared for
// it, gets its first picture right away.
void askKeyFrame(GstRTSPMedia* media) {
  for (guint i = 0, n = gst_rtsp_media_n_streams(media); i < n; ++i) {
    GstRTSPStream* stream = gst_rtsp_media_get_stream(media, i);
    GstPad* pad = stream ? gst_rtsp_stream_get_srcpad(stream) : nullptr;
    if (!pad) continue;
    GstStructure* s = gst_structure_new("GstForceKeyUnit", "all-headers", G_TYPE_BOOLEAN, TRUE, "running-time",
                                        GST_TYPE_CLOCK_TIME, GST_CLOCK_TIME_NONE, "count", G_TYPE_UINT, 0u, nullptr);
    gst_pad_send_event(pad, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, s));
    gst_object_unref(pad);
  }
}

// The tracks a query asks for: "video", "audio" or both; a query naming neither takes the configured
// default query, and without one both.
std::pair<bool, bool> pickTracks(std::string_view query, std::string_view defaultQuery) {
  auto scan = [](std::string_view q, bool& v, bool& a) {
    while (!q.empty()) {
      auto amp = q.find('&');
      std::string_view key = q.substr(0, amp);
      key = key.substr(0, key.find('='));
      if (key == "video") v = true;
      if (key == "audio") a = true;
      q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    }
  };
  bool v = false, a = false;
  scan(query, v, a);
  if (!v && !a) scan(defaultQuery, v, a);
  if (!v && !a) v = a = true;
  return {v, a};
}

// A clip's frames handed to its appsrc one at a time at the clip's own rate, round and round. Called
// on the appsrc's streaming thread whenever its queue is empty; waiting here is what paces the stream
// (the buffers are stamped with the clock's time as they go in).
struct ClipFeed {
  std::shared_ptr<const Clip> clip;
  std::size_t next = 0;
  uint64_t sent = 0;
  std::optional<std::chrono::steady_clock::time_point> start;
};

void onNeedData(GstElement* src, guint, gpointer data) {
  auto* f = static_cast<ClipFeed*>(data);
  const Clip& clip = *f->clip;
  auto now = std::chrono::steady_clock::now();
  if (!f->start) f->start = now;
  auto due = *f->start + std::chrono::nanoseconds(
                             static_cast<int64_t>(gst_util_uint64_scale(f->sent, GST_SECOND * clip.rateDen, clip.rateNum)));
  if (due > now) std::this_thread::sleep_until(due);
  const std::string& frame = clip.frames[f->next];
  GstBuffer* buf = gst_buffer_new_allocate(nullptr, frame.size(), nullptr);
  gst_buffer_fill(buf, 0, frame.data(), frame.size());
  GST_BUFFER_DURATION(buf) = gst_util_uint64_scale(GST_SECOND, clip.rateDen, clip.rateNum);
  GstFlowReturn ret = GST_FLOW_OK;
  g_signal_emit_by_name(src, "push-buffer", buf, &ret);
  gst_buffer_unref(buf);
  f->next = (f->next + 1) % clip.frames.size();
  ++f->sent;
}

}  // namespace
}  // namespace wv::fake

static GstElement* wvFakeCreateElement(GstRTSPMediaFactory* factory, const GstRTSPUrl* url) {
  using namespace wv::fake;
  auto* self = reinterpret_cast<WvFakeFactory*>(factory);
  Engine& engine = *self->engine;
  std::string name = self->name;
  Resolved r = engine.resolve(name);
  if (r.state != Resolved::State::ok) {
    logAt(Level::warn, "rtsp", fmt::format("stream={} error={}", name, r.error));
    return nullptr;
  }
  auto [video, audio] = pickTracks(url && url->query ? url->query : "", engine.config().defaultQuery);
  std::string line = launchLine(r.media, video, audio);
  if (line.empty()) {
    logAt(Level::warn, "rtsp", fmt::format("stream={} error=no tracks for the query", name));
    return nullptr;
  }
  GError* err = nullptr;
  GstElement* bin = gst_parse_launch_full(line.c_str(), nullptr, GST_PARSE_FLAG_PLACE_IN_BIN, &err);
  if (err) {
    logAt(Level::error, "rtsp", fmt::format("stream={} pipeline error={}", name, err->message));
    g_clear_error(&err);
    if (bin) gst_object_unref(bin);
    return nullptr;
  }
  if (!bin) return nullptr;
  if (video && !r.media.clip.empty()) {
    auto clip = loadClip(r.media.clip);
    GstElement* src = gst_bin_get_by_name(GST_BIN(bin), "clip0");
    if (!clip || !src) {
      logAt(Level::error, "rtsp", fmt::format("stream={} error=cannot read clip {}", name, r.media.clip));
      if (src) gst_object_unref(src);
      gst_object_unref(bin);
      return nullptr;
    }
    g_signal_connect_data(src, "need-data", G_CALLBACK(onNeedData), new ClipFeed{clip},
                          [](gpointer d, GClosure*) { delete static_cast<ClipFeed*>(d); }, GConnectFlags(0));
    gst_object_unref(src);
  }
  std::vector<bool> kinds;
  if (video) kinds.push_back(true);
  if (audio && r.media.audio != "none") kinds.push_back(false);
  auto counters = engine.counters(name);
  StallFlags stall = engine.stallFlags(name);
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    std::string payName = fmt::format("pay{}", i);
    GstElement* pay = gst_bin_get_by_name(GST_BIN(bin), payName.c_str());
    if (!pay) continue;
    if (GstPad* pad = gst_element_get_static_pad(pay, "src")) {
      auto* ctx = new ProbeCtx{counters, stall, kinds[i]};
      gst_pad_add_probe(
          pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), onPayloaded,
          ctx, [](gpointer d) { delete static_cast<ProbeCtx*>(d); });
      gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_QUERY_UPSTREAM, notSeekable, nullptr, nullptr);
      gst_object_unref(pad);
    }
    gst_object_unref(pay);
  }
  logAt(Level::debug, "rtsp", fmt::format("new producer stream={} query={}", name, url && url->query ? url->query : ""));
  return bin;
}

static void wvFakeFactoryFinalize(GObject* obj) {
  auto* self = reinterpret_cast<WvFakeFactory*>(obj);
  g_free(self->name);
  G_OBJECT_CLASS(wv_fake_factory_parent_class)->finalize(obj);
}

static void wv_fake_factory_class_init(WvFakeFactoryClass* klass) {
  GST_RTSP_MEDIA_FACTORY_CLASS(klass)->create_element = wvFakeCreateElement;
  G_OBJECT_CLASS(klass)->finalize = wvFakeFactoryFinalize;
}

static void wv_fake_factory_init(WvFakeFactory* self) {
  self->engine = nullptr;
  self->name = nullptr;
}

namespace wv::fake {

struct RtspServer::Impl {
  Engine& engine;
  GMainContext* ctx = nullptr;
  GMainLoop* loop = nullptr;
  GstRTSPServer* server = nullptr;
  GstRTSPMountPoints* mounts = nullptr;
  std::thread thread;
  int port = 0;

  std::mutex mu;                              // guards the fields below
  std::map<std::string, std::string> mounted;  // stream name -> media signature
  std::map<GstRTSPClient*, std::map<std::string, int>> readers;  // client -> stream -> consumer id

  explicit Impl(Engine& e) : engine(e) {}

  static std::string streamOf(const GstRTSPContext* c) {
    if (!c || !c->uri || !c->uri->abspath) return {};
    std::string_view p = c->uri->abspath;
    while (!p.empty() && p.front() == '/') p.remove_prefix(1);
    return std::string(p.substr(0, p.find('/')));
  }

  static std::string remoteOf(GstRTSPClient* client) {
    GstRTSPConnection* conn = gst_rtsp_client_get_connection(client);
    if (!conn) return {};
    std::string ip = gst_rtsp_connection_get_ip(conn) ? gst_rtsp_connection_get_ip(conn) : "";
    int port = 0;
    if (GSocket* sock = gst_rtsp_connection_get_read_socket(conn)) {
      if (GSocketAddress* addr = g_socket_get_remote_address(sock, nullptr)) {
        if (G_IS_INET_SOCKET_ADDRESS(addr)) port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(addr));
        g_object_unref(addr);
      }
    }
    return fmt::format("{}:{}", ip, port);
  }

  static void onPlay(GstRTSPClient* client, GstRTSPContext* c, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::string stream = streamOf(c);
    if (stream.empty()) return;
    if (c->media) askKeyFrame(c->media);
    {
      std::lock_guard lock(self->mu);
      if (self->readers[client].count(stream)) return;
    }
    Consumer cons;
    cons.stream = stream;
    cons.format = "rtsp";
    cons.protocol = "rtsp+tcp";
    cons.remoteAddr = remoteOf(client);
    cons.query = c->uri && c->uri->query ? c->uri->query : "";
    gchar* ua = nullptr;
    if (c->request && gst_rtsp_message_get_header(c->request, GST_RTSP_HDR_USER_AGENT, &ua, 0) == GST_RTSP_OK && ua)
      cons.userAgent = ua;
    if (cons.userAgent == kLiveAgent) return;  // the engine's own reader for a listed consumer
    int id = self->engine.addConsumer(cons);
    std::lock_guard lock(self->mu);
    self->readers[client][stream] = id;
  }

  static void onTeardown(GstRTSPClient* client, GstRTSPContext* c, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::string stream = streamOf(c);
    std::lock_guard lock(self->mu);
    auto it = self->readers.find(client);
    if (it == self->readers.end()) return;
    auto r = it->second.find(stream);
    if (r == it->second.end()) return;
    self->engine.removeConsumer(r->second);
    it->second.erase(r);
  }

  static void onClosed(GstRTSPClient* client, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::lock_guard lock(self->mu);
    auto it = self->readers.find(client);
    if (it == self->readers.end()) return;
    for (const auto& [stream, id] : it->second) self->engine.removeConsumer(id);
    self->readers.erase(it);
  }

  static void onClientConnected(GstRTSPServer*, GstRTSPClient* client, gpointer data) {
    g_signal_connect(client, "play-request", G_CALLBACK(onPlay), data);
    g_signal_connect(client, "teardown-request", G_CALLBACK(onTeardown), data);
    g_signal_connect(client, "closed", G_CALLBACK(onClosed), data);
  }

  // Sessions whose readers vanished without a TEARDOWN are dropped when they time out.
  static gboolean cleanup(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (GstRTSPSessionPool* pool = gst_rtsp_server_get_session_pool(self->server)) {
      gst_rtsp_session_pool_cleanup(pool);
      g_object_unref(pool);
    }
    return G_SOURCE_CONTINUE;
  }
};

RtspServer::RtspServer(Engine& engine) : impl_(std::make_unique<Impl>(engine)) {}

RtspServer::~RtspServer() {
  if (impl_->loop) {
    g_main_loop_quit(impl_->loop);
    if (impl_->thread.joinable()) impl_->thread.join();
    g_main_loop_unref(impl_->loop);
  }
  if (impl_->mounts) g_object_unref(impl_->mounts);
  if (impl_->server) g_object_unref(impl_->server);
  if (impl_->ctx) g_main_context_unref(impl_->ctx);
}

Status RtspServer::start(int port) {
  Impl& s = *impl_;
  s.ctx = g_main_context_new();
  s.server = gst_rtsp_server_new();
  gst_rtsp_server_set_address(s.server, "127.0.0.1");
  std::string service = std::to_string(port);
  gst_rtsp_server_set_service(s.server, service.c_str());
  s.mounts = gst_rtsp_server_get_mount_points(s.server);
  g_signal_connect(s.server, "client-connected", G_CALLBACK(Impl::onClientConnected), &s);

  GError* err = nullptr;
  GSource* source = gst_rtsp_server_create_source(s.server, nullptr, &err);
  if (!source) {
    std::string msg = err ? err->message : "unknown error";
    g_clear_error(&err);
    return fail("listen tcp 127.0.0.1:{}: {}", port, msg);
  }
  g_source_attach(source, s.ctx);
  g_source_unref(source);
  s.port = gst_rtsp_server_get_bound_port(s.server);

  GSource* timer = g_timeout_source_new_seconds(2);
  g_source_set_callback(timer, Impl::cleanup, &s, nullptr);
  g_source_attach(timer, s.ctx);
  g_source_unref(timer);

  s.loop = g_main_loop_new(s.ctx, FALSE);
  s.thread = std::thread([&s] {
    g_main_context_push_thread_default(s.ctx);
    g_main_loop_run(s.loop);
    g_main_context_pop_thread_default(s.ctx);
  });
  sync();
  return {};
}

int RtspServer::port() const { return impl_->port; }

void RtspServer::sync() {
  Impl& s = *impl_;
  if (!s.mounts) return;
  std::lock_guard lock(s.mu);
  std::map<std::string, std::string> want;
  for (const auto& [name, sources] : s.engine.streams()) {
    (void)sources;
    Resolved r = s.engine.resolve(name);
    if (r.state == Resolved::State::ok) want[name] = r.media.signature();
  }
  for (auto it = s.mounted.begin(); it != s.mounted.end();) {
    auto w = want.find(it->first);
    if (w == want.end() || w->second != it->second) {
      std::string path = "/" + it->first;
      gst_rtsp_mount_points_remove_factory(s.mounts, path.c_str());
      it = s.mounted.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& [name, sig] : want) {
    if (s.mounted.count(name)) continue;
    auto* f = static_cast<WvFakeFactory*>(g_object_new(wv_fake_factory_get_type(), nullptr));
    f->engine = &s.engine;
    f->name = g_strdup(name.c_str());
    gst_rtsp_media_factory_set_shared(GST_RTSP_MEDIA_FACTORY(f), TRUE);
    std::string path = "/" + name;
    gst_rtsp_mount_points_add_factory(s.mounts, path.c_str(), GST_RTSP_MEDIA_FACTORY(f));  // takes f
    s.mounted[name] = sig;
  }
}

void checkElements() {
  static constexpr const char* kNeeded[] = {
      "videotestsrc", "audiotestsrc", "videoconvert", "audioconvert", "x264enc",    "x265enc",
      "rtph264pay",   "rtph265pay",   "avenc_aac",    "rtpmp4gpay",   "alawenc",    "mulawenc",
      "rtppcmapay",   "rtppcmupay",   "opusenc",      "rtpopuspay"};
  for (const char* name : kNeeded) {
    if (GstElementFactory* f = gst_element_factory_find(name)) {
      gst_object_unref(f);
    } else {
      logAt(Level::warn, "rtsp", fmt::format("element {} is not installed: streams that need it fail", name));
    }
  }
}

}  // namespace wv::fake
