// Tests of the camera plugin ipcam.dll with a local file as its stream: the
// codec parameters before the frames, Annex B access units with their times,
// a looped file flagged where it starts over, a refusal answered by waiting
// for the next key frame, and bad streams that get a line naming the camera
// while the plugin keeps trying.  Real RTSP streams are in the process tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "camera_protocol.h"
#include "fake_core.h"
#include "media_test_support.h"
#include "status_events.h"

namespace example_test {
namespace {

struct Frame {
  CameraFrameHeader header;
  std::string payload;
  int32_t code;
};

std::vector<Frame> Frames(const std::vector<Written>& events, ModuleId provider) {
  std::vector<Frame> frames;
  for (const Written& w : events) {
    if (w.event.providerID != provider || w.event.eventSubtype != CAMERA_CODED_FRAME_SUBTYPE) continue;
    Frame frame;
    std::memcpy(&frame.header, w.payload.data(), sizeof frame.header);
    frame.payload = w.payload.substr(sizeof frame.header);
    frame.code = w.code;
    EXPECT_EQ(frame.header.keyFrame, w.event.attributes.keyFrame);
    frames.push_back(frame);
  }
  return frames;
}

size_t CountLines(const std::vector<Written>& events, const std::string& text) {
  return std::count_if(events.begin(), events.end(), [&](const Written& w) {
    return w.event.eventType == EVENT_LOG && w.payload.find(text) != std::string::npos;
  });
}

TEST(IpcamTest, FileStreamGivesCodecThenTimedAnnexBFramesLoopsAndWaitsForAKeyFrameAfterARefusal) {
  ScopedWorkDir dir;
  ASSERT_TRUE(media_test::ClipAsMp4(CLIP_DIR, "two.mp4", 2));
  WriteTextFile("ipcam.conf", "camera0 = door two.mp4\n");
  FakeCore core(EXAMPLE_PLUGIN_DIR "/ipcam.dll");
  core.decide = [](const CoreEvent& event) {  // frame 10 is past the run limit
    CameraFrameHeader header;
    if (event.eventSubtype != CAMERA_CODED_FRAME_SUBTYPE) return WRITE_ACCEPTED;
    std::memcpy(&header, event.data, sizeof header);
    return header.sequence == 10 ? WRITE_RUN_TOO_LONG : WRITE_ACCEPTED;
  };
  EXPECT_EQ(core.Load().runThread, 1);
  ASSERT_EQ(core.Open(), 0);
  ASSERT_TRUE(core.WaitUntil([](const std::vector<Written>& events) {
    const std::vector<Frame> frames = Frames(events, 0x00060001u);
    return std::count_if(frames.begin(), frames.end(), [](const Frame& f) {
             return (f.header.flags & CAMERA_FRAME_LOOPED) != 0;
           }) == 1 && frames.back().header.sequence >= 60;
  }));
  core.Stop();
  const std::vector<Written> events = core.events();

  // The codec parameters come first, in Annex B like the frames.
  const auto codec = std::find_if(events.begin(), events.end(), [](const Written& w) {
    return w.event.eventSubtype == CAMERA_CODEC_SUBTYPE;
  });
  ASSERT_NE(codec, events.end());
  CameraCodecHeader params;
  std::memcpy(&params, codec->payload.data(), sizeof params);
  EXPECT_EQ(codec->event.providerID, 0x00060001u);
  EXPECT_EQ(codec->event.eventType, EVENT_VIDEO);
  EXPECT_STREQ(params.name, "door");
  EXPECT_TRUE(params.codec == CAMERA_CODEC_H264 && params.width == 320 && params.height == 240);
  EXPECT_EQ(params.connection, 1u);
  ASSERT_GT(params.extradataSize, 4u);
  EXPECT_EQ(codec->payload.substr(sizeof params, 4), std::string("\0\0\0\1", 4));
  const auto firstFrame = std::find_if(events.begin(), events.end(), [](const Written& w) {
    return w.event.eventSubtype == CAMERA_CODED_FRAME_SUBTYPE;
  });
  EXPECT_LT(codec, firstFrame);

  // Frames: numbered, key frames every 25, times one frame apart (without
  // B-frames pts = dts) except where the file starts over, and that frame is
  // a key frame; a file plays at its own rate.
  const std::vector<Frame> frames = Frames(events, 0x00060001u);
  ASSERT_GT(frames.size(), 40u);  // frames 11 to 24 were not written
  const int64_t step = params.timeBaseDen / 25 / params.timeBaseNum;
  for (size_t i = 0; i < frames.size(); ++i) {
    const CameraFrameHeader& h = frames[i].header;
    EXPECT_TRUE(frames[i].payload.compare(0, 4, std::string("\0\0\0\1", 4)) == 0 ||
                frames[i].payload.compare(0, 3, std::string("\0\0\1", 3)) == 0) << i;
    EXPECT_EQ(h.payloadSize, frames[i].payload.size());
    EXPECT_EQ(h.pts, h.dts);
    EXPECT_EQ(h.connection, 1u);
    if (i == 0) continue;
    const CameraFrameHeader& before = frames[i - 1].header;
    if ((h.flags & CAMERA_FRAME_LOOPED) != 0) {
      EXPECT_EQ(h.keyFrame, 1) << i;
      EXPECT_LT(h.dts, before.dts);
      EXPECT_GE(h.captureNs - frames[0].header.captureNs, 1900000000) << "two seconds took less";
    } else if (h.sequence == before.sequence + 1) {
      EXPECT_EQ(h.dts - before.dts, step) << i;
    }
  }
  EXPECT_EQ(frames[0].header.keyFrame, 1);

  // The refused frame 10 is followed by nothing until frame 25, a key frame,
  // and the stream stayed connected.
  const auto refused = std::find_if(frames.begin(), frames.end(), [](const Frame& f) { return f.code != 0; });
  ASSERT_NE(refused, frames.end());
  EXPECT_EQ(refused->header.sequence, 10u);
  EXPECT_EQ((refused + 1)->header.sequence, 25u);
  EXPECT_EQ((refused + 1)->header.keyFrame, 1);
  EXPECT_EQ(CountLines(events, "camera door connected to two.mp4: h264 320x240"), 1u);
  EXPECT_EQ(CountLines(events, "lost"), 0u);
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const Written& w) {
    return w.event.eventSubtype == CAMERA_STATUS_SUBTYPE && w.payload.find("Name=\"door\"") != std::string::npos &&
           w.payload.find("Connected=\"1\"") != std::string::npos &&
           w.payload.find("Refused4=\"1\"") != std::string::npos;
  }));
}

TEST(IpcamTest, BadStreamsGetALineNamingTheCameraAndAreRetriedWithoutCredentials) {
  ScopedWorkDir dir;
  WriteTextFile("garbage.mp4", std::string(100000, '\x47') + "not a stream");
  ASSERT_EQ(media_test::Run({"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i", "sine=duration=1", "tone.m4a"}), 0);
  WriteTextFile("ipcam.conf",
                "camera0 = refused rtsp://admin:secret@127.0.0.1:1/cam\n"
                "camera1 = garbage garbage.mp4\ncamera2 = tone tone.m4a\ncamera3 = missing nothing-here.mp4\n"
                "camera4 = nameonly\nconnect_seconds = 1\n");
  FakeCore core(EXAMPLE_PLUGIN_DIR "/ipcam.dll");
  core.Load();
  ASSERT_EQ(core.Open(), 0);
  ASSERT_TRUE(core.WaitUntil([](const std::vector<Written>& events) {
    return CountLines(events, "camera refused cannot connect to rtsp://***@127.0.0.1:1/cam: cannot open") >= 2 &&
           CountLines(events, "camera garbage cannot connect to garbage.mp4: ") >= 2 &&
           CountLines(events, "camera tone cannot connect to tone.m4a: the stream has no video") >= 2 &&
           CountLines(events, "camera missing cannot connect to nothing-here.mp4: cannot open") >= 2;
  }));
  core.Stop();
  const std::vector<Written> events = core.events();
  EXPECT_EQ(CountLines(events, "camera4 = 'nameonly' is not 'NAME URL'"), 1u);
  EXPECT_EQ(CountLines(events, "attempt 2, next in 1000 ms"), 4u);  // the wait doubles
  for (const Written& w : events) {
    EXPECT_EQ(w.payload.find("secret"), std::string::npos) << w.payload;
    EXPECT_NE(w.event.eventSubtype, CAMERA_CODED_FRAME_SUBTYPE);
  }
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const Written& w) {
    return w.event.eventSubtype == CAMERA_STATUS_SUBTYPE && w.payload.find("Name=\"tone\"") != std::string::npos &&
           w.payload.find("Connected=\"0\"") != std::string::npos;
  }));
}

}  // namespace
}  // namespace example_test
