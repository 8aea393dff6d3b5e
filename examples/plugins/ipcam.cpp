// ipcam.cpp - "ipcam.dll", the example camera plugin for real streams.
//
// Each configured camera is a URL that FFmpeg's libavformat opens: rtsp://
// (RTP over the RTSP connection, TCP), http:// and a local file, which is
// played at its own rate and, by default, in a loop.  The plugin does not
// decode: every compressed access unit of the stream's video goes onto the
// bus as it came (H.264 and H.265 in Annex B form; a stream that carries its
// parameter sets out of band, as MP4 files do, is converted to Annex B
// without touching the pictures), as a coded-frame event with the key-frame
// attribute set from the stream.  Before the first frame of every connection
// the camera writes its codec parameters (camera_protocol.h).
//
// Threads.  Like camsim, the plugin asks for a run thread, waits there for
// Open and runs one thread per camera until Close.  A camera's thread is the
// only place that waits for its stream, so a camera that stops sending
// holds up nothing but itself: every blocking libavformat call is bounded by
// an interrupt callback that gives up after `connect_seconds` while
// connecting, after `stall_seconds` without a packet while streaming, and at
// once when the plugin closes.
//
// Losses.  A stream that ends, fails, stalls or sends only garbage is a
// loss: the camera logs it, waits (500 ms, doubled after each failed
// attempt up to `retry_max_ms`) and connects again; a connection that
// delivered frames for a while starts the wait over at the minimum.  Each
// connect, loss and reconnect is logged with the camera's name and its URL
// with any credentials masked.
//
// Refusals.  The core refuses a dependent frame without an admitted key
// frame (3), past its run limit (4) and video frames when it throttles
// memory (5).  None of these is the stream's fault: the camera skips frames
// until the next key frame and goes on, the connection stays.
//
// Module ids.  As in camsim, camera i writes under the plugin's id with
// i + 1 in the low 16 bits (0x00060001, ...), because the core admits frames
// per provider.
//
// Status.  Every camera writes a CameraStatus event (status_events.h) once a
// second and at once on every connect and loss.
//
// Settings, from ipcam.conf in the working directory:
//   camera0 = NAME URL      one line per camera, camera0 .. camera15
//   connect_seconds = 10    time allowed to open a stream, 1..300
//   stall_seconds = 5       time without a packet before the stream counts
//                           as lost, 1..300
//   retry_max_ms = 30000    longest wait between attempts, 500..3600000
//   loop = 1                play a local file over and over (0: once, then
//                           it counts as lost and is opened again)
//   log_level = 25
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "camera_protocol.h"
#include "plugin_support.h"
#include "recording-core/plugin_abi.h"
#include "status_events.h"

namespace {

constexpr ModuleId kIpcamId = 0x00060000u;  // module number 6
using Clock = std::chrono::steady_clock;

struct CameraConfig {
  std::string name, url;
};

struct Plugin;

// One camera and everything its thread owns.
struct Camera {
  Plugin* plugin = nullptr;
  uint16_t index = 0;
  ModuleId provider = 0;
  CameraConfig config;
  std::string maskedUrl;

  // Camera thread only.
  uint32_t connection = 0;
  uint32_t sequence = 0;
  uint64_t frames = 0;  // accepted by the core
  uint64_t reconnects = 0;
  uint64_t refused[6] = {};  // by code: 0 = -1, 1 = 1, 3, 4, 5
  bool connected = false;
  std::string codec;
  int width = 0, height = 0;
  std::string lastKeyUtc;
  Clock::time_point deadline;       // for the interrupt callback
  Clock::time_point nextStatus;
  uint64_t framesAtStatus = 0;
  Clock::time_point statusAt;
  double fps = 0;
};

struct Plugin {
  CoreWriteFn write = nullptr;
  CoreContext* context = nullptr;
  example::PluginLog log;
  std::vector<CameraConfig> configs;
  std::chrono::seconds connectTimeout{10}, stallTimeout{5};
  std::chrono::milliseconds retryMin{500}, retryMax{30000};
  bool loop = true;

  std::mutex mutex;
  std::condition_variable wake;
  bool opened = false;            // guarded by mutex
  std::atomic<bool> closing{false};
};

Plugin* g_plugin = nullptr;

// rtsp://user:secret@host/... -> rtsp://***@host/...
std::string MaskCredentials(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const size_t hostStart = scheme + 3;
  const size_t pathStart = url.find('/', hostStart);
  const size_t at = url.rfind('@', pathStart == std::string::npos ? std::string::npos : pathStart);
  if (at == std::string::npos || at < hostStart) return url;
  return url.substr(0, hostStart) + "***" + url.substr(at);
}

std::string XmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string UtcNow() {
  const auto now = std::chrono::system_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return text;
}

std::string AvError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// The core's clock (context slot 1), so that capture times compare with
// every other module's.
int64_t CoreNowNs(const Plugin& plugin) {
  if (plugin.context != nullptr && plugin.context->table != nullptr && plugin.context->table->now) {
    int64_t slot = 0;
    return *plugin.context->table->now(plugin.context, &slot);
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

void WriteStatus(Camera& cam) {
  const auto now = Clock::now();
  const double seconds = std::chrono::duration<double>(now - cam.statusAt).count();
  if (seconds >= 0.5) {
    cam.fps = cam.connected ? static_cast<double>(cam.frames - cam.framesAtStatus) / seconds : 0.0;
    cam.framesAtStatus = cam.frames;
    cam.statusAt = now;
  }
  cam.nextStatus = now + std::chrono::seconds(1);
  char text[1024];
  std::snprintf(text, sizeof text,
                "<CameraStatus Name=\"%s\" Index=\"%u\" Id=\"0x%08x\" Url=\"%s\" Connected=\"%d\" "
                "Codec=\"%s\" Width=\"%d\" Height=\"%d\" Fps=\"%.2f\" Frames=\"%llu\" "
                "LastKeyFrameUtc=\"%s\" Reconnects=\"%llu\" Refused3=\"%llu\" Refused4=\"%llu\" "
                "Refused5=\"%llu\" RefusedMinus1=\"%llu\" Refused1=\"%llu\"/>",
                XmlEscape(cam.config.name).c_str(), cam.index, cam.provider, XmlEscape(cam.maskedUrl).c_str(),
                cam.connected ? 1 : 0, XmlEscape(cam.codec).c_str(), cam.width, cam.height, cam.fps,
                static_cast<unsigned long long>(cam.frames), cam.lastKeyUtc.c_str(),
                static_cast<unsigned long long>(cam.reconnects), static_cast<unsigned long long>(cam.refused[3]),
                static_cast<unsigned long long>(cam.refused[4]), static_cast<unsigned long long>(cam.refused[5]),
                static_cast<unsigned long long>(cam.refused[0]), static_cast<unsigned long long>(cam.refused[1]));
  const std::string xml = text;
  example::WriteEvent(cam.plugin->write, example::MakeEvent(cam.provider, STATUS_EVENT_CLASS, CAMERA_STATUS_SUBTYPE,
                                                            xml.data(), static_cast<int32_t>(xml.size())));
}

// libavformat calls this from inside every blocking operation; a non-zero
// answer aborts it.  It is also where a waiting camera keeps its status
// fresh.  [camera thread]
int Interrupt(void* opaque) {
  Camera& cam = *static_cast<Camera*>(opaque);
  const auto now = Clock::now();
  if (now >= cam.nextStatus) WriteStatus(cam);
  return cam.plugin->closing.load() || now >= cam.deadline ? 1 : 0;
}

// Waits until `until` or Close; false when closing.  Keeps the status
// going meanwhile.  [camera thread]
bool WaitUntil(Camera& cam, Clock::time_point until) {
  Plugin& plugin = *cam.plugin;
  std::unique_lock lock(plugin.mutex);
  while (!plugin.closing.load()) {
    const auto now = Clock::now();
    if (now >= until) return true;
    if (now >= cam.nextStatus) {
      lock.unlock();
      WriteStatus(cam);
      lock.lock();
      continue;
    }
    plugin.wake.wait_until(lock, std::min(until, cam.nextStatus));
  }
  return false;
}

struct FormatCloser {
  void operator()(AVFormatContext* ctx) const { avformat_close_input(&ctx); }
};
struct BsfCloser {
  void operator()(AVBSFContext* ctx) const { av_bsf_free(&ctx); }
};
struct PacketCloser {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

uint16_t CodecOf(AVCodecID id) {
  if (id == AV_CODEC_ID_H264) return CAMERA_CODEC_H264;
  if (id == AV_CODEC_ID_HEVC) return CAMERA_CODEC_H265;
  return CAMERA_CODEC_OTHER;
}

void WriteCodecParameters(Camera& cam, const AVCodecParameters& par, AVRational timeBase, AVRational rate) {
  CameraCodecHeader header;
  std::memset(&header, 0, sizeof header);
  header.magic = CAMERA_CODEC_MAGIC;
  header.camera = cam.index;
  header.codec = CodecOf(par.codec_id);
  header.connection = cam.connection;
  header.width = static_cast<uint32_t>(par.width);
  header.height = static_cast<uint32_t>(par.height);
  header.timeBaseNum = static_cast<uint32_t>(timeBase.num);
  header.timeBaseDen = static_cast<uint32_t>(timeBase.den);
  header.frameRateNum = rate.num > 0 ? static_cast<uint32_t>(rate.num) : 0;
  header.frameRateDen = rate.num > 0 ? static_cast<uint32_t>(rate.den) : 0;
  header.extradataSize = par.extradata_size > 0 ? static_cast<uint32_t>(par.extradata_size) : 0;
  std::snprintf(header.name, sizeof header.name, "%s", cam.config.name.c_str());
  std::vector<uint8_t> payload(sizeof header + header.extradataSize);
  std::memcpy(payload.data(), &header, sizeof header);
  if (header.extradataSize != 0) std::memcpy(payload.data() + sizeof header, par.extradata, header.extradataSize);
  example::WriteEvent(cam.plugin->write, example::MakeEvent(cam.provider, EVENT_VIDEO, CAMERA_CODEC_SUBTYPE,
                                                            payload.data(), static_cast<int32_t>(payload.size())));
}

// One connection, from open to loss.  Returns a reason for the loss (empty
// when the plugin closes) and sets `delivered` once frames went out.
// [camera thread]
std::string Stream(Camera& cam, bool& delivered) {
  Plugin& plugin = *cam.plugin;
  delivered = false;
  const bool isFile = cam.config.url.find("://") == std::string::npos ||
                      cam.config.url.compare(0, 7, "file://") == 0;
  const bool isRtsp = cam.config.url.compare(0, 7, "rtsp://") == 0;

  AVFormatContext* raw = avformat_alloc_context();
  if (raw == nullptr) return "out of memory";
  raw->interrupt_callback.callback = &Interrupt;
  raw->interrupt_callback.opaque = &cam;
  AVDictionary* options = nullptr;
  if (isRtsp) av_dict_set(&options, "rtsp_transport", "tcp", 0);
  cam.deadline = Clock::now() + plugin.connectTimeout;
  int rc = avformat_open_input(&raw, cam.config.url.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (rc < 0) return plugin.closing ? std::string() : "cannot open: " + AvError(rc);
  std::unique_ptr<AVFormatContext, FormatCloser> input(raw);
  // The stream plays from here; the frames the demuxer reads ahead while it
  // looks at the stream arrive in a burst, so their arrival is reckoned from
  // this moment and their times (see captureNs below).
  int64_t startNs = CoreNowNs(plugin);
  int64_t startDts = AV_NOPTS_VALUE;
  input->probesize = 1 << 20;
  input->max_analyze_duration = 2 * AV_TIME_BASE;
  rc = avformat_find_stream_info(input.get(), nullptr);
  if (rc < 0) return plugin.closing ? std::string() : "cannot read the stream: " + AvError(rc);
  const int video = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (video < 0) return "the stream has no video";
  AVStream* stream = input->streams[video];
  const AVCodecParameters& par = *stream->codecpar;

  // Annex B for H.264 and H.265 whatever the container; other codecs pass
  // through as they are and the recorder decides what it can keep.
  const char* filterName = par.codec_id == AV_CODEC_ID_H264   ? "h264_mp4toannexb"
                           : par.codec_id == AV_CODEC_ID_HEVC ? "hevc_mp4toannexb"
                                                              : "null";
  AVBSFContext* rawBsf = nullptr;
  if (av_bsf_alloc(av_bsf_get_by_name(filterName), &rawBsf) < 0) return "no bitstream filter";
  std::unique_ptr<AVBSFContext, BsfCloser> bsf(rawBsf);
  avcodec_parameters_copy(bsf->par_in, &par);
  bsf->time_base_in = stream->time_base;
  if ((rc = av_bsf_init(bsf.get())) < 0) return "cannot convert the stream: " + AvError(rc);

  ++cam.connection;
  const char* codecName = avcodec_get_name(par.codec_id);
  cam.codec = codecName;
  cam.width = par.width;
  cam.height = par.height;
  cam.connected = true;
  const AVRational timeBase = stream->time_base;
  WriteCodecParameters(cam, *bsf->par_out, timeBase, stream->avg_frame_rate);
  plugin.log.Write(25, "camera %s %s %s: %s %dx%d, id 0x%08x", cam.config.name.c_str(),
                   cam.connection > 1 ? "reconnected to" : "connected to", cam.maskedUrl.c_str(), codecName,
                   par.width, par.height, cam.provider);
  WriteStatus(cam);

  std::unique_ptr<AVPacket, PacketCloser> packet(av_packet_alloc());
  std::unique_ptr<AVPacket, PacketCloser> unit(av_packet_alloc());
  std::vector<uint8_t> frame;
  bool waitKey = true;  // nothing decodes before the first key frame
  bool looped = false;
  int64_t lastPts = AV_NOPTS_VALUE;
  // Pacing of a file: the wall-clock time of its first frame in this pass.
  int64_t paceFirst = AV_NOPTS_VALUE;
  Clock::time_point paceStart;
  const int64_t frameTicks = stream->avg_frame_rate.num > 0
                                 ? av_rescale_q(1, av_inv_q(stream->avg_frame_rate), timeBase)
                                 : av_rescale_q(40000, AVRational{1, 1000000}, timeBase);
  int garbage = 0;

  for (;;) {
    cam.deadline = Clock::now() + plugin.stallTimeout;
    rc = av_read_frame(input.get(), packet.get());
    if (plugin.closing) return std::string();
    if (rc == AVERROR_EOF && isFile && plugin.loop && delivered) {
      // Start the file over; the recorder rebases at the flagged frame.
      if ((rc = av_seek_frame(input.get(), video, 0, AVSEEK_FLAG_BACKWARD)) < 0)
        return "cannot restart the file: " + AvError(rc);
      looped = true;
      startDts = AV_NOPTS_VALUE;
      paceFirst = AV_NOPTS_VALUE;
      continue;
    }
    if (rc == AVERROR_EOF) return "the stream ended";
    if (rc < 0) return Clock::now() >= cam.deadline ? "no data for " + std::to_string(plugin.stallTimeout.count()) + " s"
                                                    : "read failed: " + AvError(rc);
    if (packet->stream_index != video) {
      av_packet_unref(packet.get());
      continue;
    }
    if ((packet->flags & AV_PKT_FLAG_CORRUPT) != 0 || packet->size <= 0) {
      av_packet_unref(packet.get());
      if (++garbage > 100) return "the stream sends only damaged packets";
      continue;
    }
    if ((rc = av_bsf_send_packet(bsf.get(), packet.get())) < 0) {
      av_packet_unref(packet.get());
      if (++garbage > 100) return "the stream sends only damaged packets: " + AvError(rc);
      continue;
    }
    while (av_bsf_receive_packet(bsf.get(), unit.get()) == 0) {
      garbage = 0;
      int64_t pts = unit->pts, dts = unit->dts;
      if (pts == AV_NOPTS_VALUE) pts = dts;
      if (pts == AV_NOPTS_VALUE) pts = lastPts == AV_NOPTS_VALUE ? 0 : lastPts + frameTicks;
      if (dts == AV_NOPTS_VALUE) dts = pts;
      lastPts = pts;

      if (isFile) {  // a file plays at its own rate, not as fast as the disk reads
        if (paceFirst == AV_NOPTS_VALUE) {
          paceFirst = dts;
          paceStart = Clock::now();
        }
        const auto due = paceStart + std::chrono::microseconds(
                                         av_rescale_q(dts - paceFirst, timeBase, AVRational{1, 1000000}));
        if (!WaitUntil(cam, due)) return std::string();
      }

      const bool key = (unit->flags & AV_PKT_FLAG_KEY) != 0;
      const uint32_t sequence = cam.sequence++;
      if (waitKey && !key) {
        av_packet_unref(unit.get());
        continue;
      }
      CameraFrameHeader header;
      std::memset(&header, 0, sizeof header);
      header.magic = CAMERA_FRAME_MAGIC;
      header.camera = cam.index;
      header.keyFrame = key ? 1 : 0;
      header.flags = looped ? CAMERA_FRAME_LOOPED : 0;
      header.sequence = sequence;
      header.payloadSize = static_cast<uint32_t>(unit->size);
      // Arrival: now, or when the frame was due after the stream started,
      // whichever is earlier (read-ahead frames come out late).
      const int64_t nowNs = CoreNowNs(plugin);
      if (startDts == AV_NOPTS_VALUE) {
        startDts = dts;
        if (looped) startNs = nowNs;
      }
      header.captureNs = std::min(nowNs, startNs + av_rescale_q(dts - startDts, timeBase, AVRational{1, 1000000000}));
      header.pts = pts;
      header.dts = dts;
      header.connection = cam.connection;
      frame.resize(sizeof header + static_cast<size_t>(unit->size));
      std::memcpy(frame.data(), &header, sizeof header);
      std::memcpy(frame.data() + sizeof header, unit->data, static_cast<size_t>(unit->size));
      av_packet_unref(unit.get());

      CoreEvent event = example::MakeEvent(cam.provider, EVENT_VIDEO, CAMERA_CODED_FRAME_SUBTYPE, frame.data(),
                                           static_cast<int32_t>(frame.size()));
      event.attributes.keyFrame = header.keyFrame;
      const int32_t code = example::WriteEvent(plugin.write, event);
      if (code == WRITE_ACCEPTED) {
        ++cam.frames;
        waitKey = false;
        looped = false;
        delivered = true;
        if (key) cam.lastKeyUtc = UtcNow();
      } else {
        const int slot = code == WRITE_NO_MEMORY ? 0 : code >= 1 && code <= 5 ? code : 2;
        ++cam.refused[slot];
        // The chain of dependent frames is broken: go on at the next key frame.
        waitKey = true;
      }
      if (Clock::now() >= cam.nextStatus) WriteStatus(cam);
    }
  }
}

void CameraLoop(Camera& cam) {
  Plugin& plugin = *cam.plugin;
  // Named, so that a look at the core's threads tells the cameras apart.
  const std::string thread = "ipcam " + std::to_string(cam.index);
  pthread_setname_np(pthread_self(), thread.c_str());
  auto retry = plugin.retryMin;
  bool lost = false;  // a connection was made before: the next one is a reconnect
  int attempts = 0;
  cam.statusAt = Clock::now();
  while (!plugin.closing) {
    ++attempts;
    bool delivered = false;
    const uint32_t before = cam.connection;
    const std::string reason = Stream(cam, delivered);
    if (plugin.closing) break;
    const bool connected = cam.connection != before;
    if (connected) {
      if (lost) ++cam.reconnects;
      lost = true;
      attempts = 0;
    }
    if (delivered) retry = plugin.retryMin;  // it worked for a while: start the back-off over
    cam.connected = false;
    cam.fps = 0;
    if (connected) {
      plugin.log.Write(50, "camera %s lost %s: %s; reconnecting in %lld ms", cam.config.name.c_str(),
                       cam.maskedUrl.c_str(), reason.c_str(), static_cast<long long>(retry.count()));
    } else {
      plugin.log.Write(50, "camera %s cannot connect to %s: %s; attempt %d, next in %lld ms",
                       cam.config.name.c_str(), cam.maskedUrl.c_str(), reason.c_str(), attempts,
                       static_cast<long long>(retry.count()));
    }
    WriteStatus(cam);
    if (!WaitUntil(cam, Clock::now() + retry)) break;
    retry = std::min(retry * 2, plugin.retryMax);
  }
  cam.connected = false;
  plugin.log.Write(25, "camera %s stopped after %llu frames, %llu reconnects", cam.config.name.c_str(),
                   static_cast<unsigned long long>(cam.frames), static_cast<unsigned long long>(cam.reconnects));
}

}  // namespace

// [main thread]
PLUGIN_EXPORT int32_t Load(const LoadRequest* request, LoadReply* reply) {
  delete g_plugin;
  g_plugin = new Plugin;
  g_plugin->write = request->write;
  g_plugin->context = request->context;
  g_plugin->log.Bind(request->write, kIpcamId);
  // libavutil's log level is one value for the whole process; its own lines
  // would name no camera, so only ours are written.
  av_log_set_level(AV_LOG_FATAL);
  avformat_network_init();

  example::Settings settings = example::Settings::Read("ipcam.conf");
  std::vector<std::string> problems;
  for (int i = 0; i < CAMERA_MAX_CAMERAS; ++i) {
    const std::string key = "camera" + std::to_string(i);
    const std::string line = settings.Text(key, "");
    if (line.empty()) continue;
    const size_t blank = line.find_first_of(" \t");
    const size_t urlStart = blank == std::string::npos ? blank : line.find_first_not_of(" \t", blank);
    if (urlStart == std::string::npos || blank >= CAMERA_NAME_BYTES) {
      problems.push_back("ipcam.conf: " + key + " = '" + line + "' is not 'NAME URL' (a name of at most " +
                         std::to_string(CAMERA_NAME_BYTES - 1) + " characters), camera ignored");
      continue;
    }
    g_plugin->configs.push_back(CameraConfig{line.substr(0, blank), line.substr(urlStart)});
  }
  g_plugin->connectTimeout = std::chrono::seconds(settings.Int("connect_seconds", 10, 1, 300));
  g_plugin->stallTimeout = std::chrono::seconds(settings.Int("stall_seconds", 5, 1, 300));
  g_plugin->retryMax = std::chrono::milliseconds(settings.Int("retry_max_ms", 30000, 500, 3600000));
  g_plugin->loop = settings.Int("loop", 1, 0, 1) != 0;
  const int32_t level = static_cast<int32_t>(settings.Int("log_level", 25, -1, 100));
  for (const std::string& problem : settings.problems()) g_plugin->log.Write(50, "%s", problem.c_str());
  for (const std::string& problem : problems) g_plugin->log.Write(50, "%s", problem.c_str());
  if (g_plugin->configs.empty()) g_plugin->log.Write(50, "ipcam.conf names no camera (camera0 = NAME URL)");

  reply->systemID = kIpcamId;
  reply->runThread = 1;
  reply->logLevel = level;
  return 0;
}

// [main thread] Lets the cameras start.
PLUGIN_EXPORT int32_t Open(const OpenRequest* /*request*/, OpenReply* /*reply*/) {
  if (g_plugin == nullptr) return 1;
  {
    std::lock_guard lock(g_plugin->mutex);
    g_plugin->opened = true;
  }
  g_plugin->wake.notify_all();
  return 0;
}

// [plugin run thread] code 1: one thread per camera from Open to Close.
PLUGIN_EXPORT int32_t IOCTL(const IoctlRequest* request, IoctlReply* /*reply*/) {
  if (request->code != IOCTL_RUN || g_plugin == nullptr) return 0;
  Plugin& plugin = *g_plugin;
  {
    std::unique_lock lock(plugin.mutex);
    plugin.wake.wait(lock, [&] { return plugin.opened || plugin.closing.load(); });
    if (plugin.closing) return 0;
  }
  std::vector<std::unique_ptr<Camera>> cameras;
  std::vector<std::thread> threads;
  for (size_t i = 0; i < plugin.configs.size(); ++i) {
    auto cam = std::make_unique<Camera>();
    cam->plugin = &plugin;
    cam->index = static_cast<uint16_t>(i);
    cam->provider = kIpcamId | static_cast<ModuleId>(i + 1);
    cam->config = plugin.configs[i];
    cam->maskedUrl = MaskCredentials(cam->config.url);
    threads.emplace_back(CameraLoop, std::ref(*cam));
    cameras.push_back(std::move(cam));
  }
  for (std::thread& thread : threads) thread.join();  // they end at Close
  return 0;
}

// [main thread] Signals every camera to stop; blocking reads give up at
// their next interrupt check.
PLUGIN_EXPORT int32_t Close(const CloseRequest* /*request*/, CloseReply* /*reply*/) {
  if (g_plugin == nullptr) return 0;
  {
    std::lock_guard lock(g_plugin->mutex);
    g_plugin->closing = true;
  }
  g_plugin->wake.notify_all();
  return 0;
}

// [main thread] The run thread has returned by now.
PLUGIN_EXPORT int32_t Unload(const UnloadRequest* /*request*/, UnloadReply* /*reply*/) {
  if (g_plugin != nullptr) avformat_network_deinit();
  delete g_plugin;
  g_plugin = nullptr;
  return 0;
}
