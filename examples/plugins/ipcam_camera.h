// ipcam_camera.h - the camera plugin's state: the settings and the cameras,
// each camera's CameraStatus event, and the two ways a camera thread waits
// (libavformat's interrupt callback and a plain wait until a time).
//
// Threads.  Plugin is set up by Load on the main thread; afterwards `opened`
// changes under its mutex and `closing` is atomic, because the run thread
// and the camera threads watch them.  A Camera is owned by its own camera
// thread: everything below "Camera thread only" is touched by nothing else.
#ifndef EXAMPLES_PLUGINS_IPCAM_CAMERA_H_
#define EXAMPLES_PLUGINS_IPCAM_CAMERA_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "plugin_support.h"
#include "recording-core/plugin_abi.h"

namespace ipcam {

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

// rtsp://user:secret@host/... -> rtsp://***@host/...
std::string MaskCredentials(const std::string& url);


// libav's text for an error code.
std::string AvError(int code);

// The core's clock (context slot 1), so that capture times compare with
// every other module's.
int64_t CoreNowNs(const Plugin& plugin);

// Writes the camera's CameraStatus event and schedules the next one a
// second later.  [camera thread]
void WriteStatus(Camera& cam);

// libavformat calls this from inside every blocking operation; a non-zero
// answer aborts it.  It is also where a waiting camera keeps its status
// fresh.  `opaque` is the Camera.  [camera thread]
int Interrupt(void* opaque);

// Waits until `until` or Close; false when closing.  Keeps the status
// going meanwhile.  [camera thread]
bool WaitUntil(Camera& cam, Clock::time_point until);

}  // namespace ipcam

#endif  // EXAMPLES_PLUGINS_IPCAM_CAMERA_H_
