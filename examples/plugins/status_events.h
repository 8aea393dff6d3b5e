/*
 * status_events.h - the small status events that the example camera and
 * recorder plugins publish for viewers such as the web status plugin.  Like
 * camera_protocol.h this is a convention between plugins: the core carries
 * the events and gives their contents no meaning.
 *
 * Every status event is a class-7 event (RECORDING_EVENT_CLASS) whose payload
 * is one short XML document in UTF-8 text, without a terminating NUL
 * (dataSize is the text's length).  Attribute values are escaped as XML
 * needs; unknown attributes and elements are ignored by readers, so a
 * publisher may add more.
 *
 * Camera status, subtype CAMERA_STATUS_SUBTYPE, written by a camera plugin
 * once a second per camera and at once on every connect and loss:
 *
 *   <CameraStatus Name="front" Index="0" Id="0x00060001"
 *                 Url="rtsp://user:***@127.0.0.1:8554/cam" Connected="1"
 *                 Codec="h264" Width="1920" Height="1080" Fps="25.00"
 *                 Frames="1234" LastKeyFrameUtc="2026-12-07T10:00:01.040Z"
 *                 Reconnects="2" Refused3="0" Refused4="0" Refused5="0"
 *                 RefusedMinus1="0" Refused1="0"/>
 *
 *   Name and Index identify the camera within its plugin; Id is the camera's
 *   ModuleId in hexadecimal.  Url has any credentials masked.  Connected is 1
 *   while frames arrive.  Fps is measured over the last seconds.  Frames
 *   counts frames the core accepted; RefusedN counts frames the core refused
 *   with result code N (RefusedMinus1 for -1).  LastKeyFrameUtc is empty until
 *   the first key frame.
 *
 * Recorder status, subtype RECORDER_STATUS_SUBTYPE, written by a recorder
 * every few seconds and at once when a segment is closed:
 *
 *   <RecorderStatus Directory="/abs/path/recordings" BytesWritten="123456"
 *                   DiskFreeBytes="9876543210">
 *     <Camera Name="front" Frames="1234" Open="front/20261207T100000Z.mp4">
 *       <Segment File="front/20261207T095900Z.mp4"
 *                StartUtc="2026-12-07T09:59:00.000Z"
 *                EndUtc="2026-12-07T10:00:00.000Z" Bytes="4567890"/>
 *     </Camera>
 *   </RecorderStatus>
 *
 *   Directory is the absolute recordings directory (the core's working
 *   directory may differ from the recorder's); File names are relative to it.
 *   Open names the segment being written (empty when none).  BytesWritten
 *   counts every segment byte written since the recorder started.  The
 *   newest segments come last; a recorder may list only the most recent ones.
 *
 * A viewer subscribes to both with
 *   subscriptionMasks[7] |= CAMERA_STATUS_QUEUED_KEY | RECORDER_STATUS_QUEUED_KEY
 *
 * Plain C11 and C++; includes only the plugin header.
 */
#ifndef EXAMPLES_PLUGINS_STATUS_EVENTS_H_
#define EXAMPLES_PLUGINS_STATUS_EVENTS_H_

#include "recording-core/plugin_abi.h"

#define STATUS_EVENT_CLASS EVENT_CLASS(7) /* the same class as recording requests */
#define CAMERA_STATUS_SUBTYPE 0x01000800u
#define CAMERA_STATUS_QUEUED_KEY 0x02000800u
#define RECORDER_STATUS_SUBTYPE 0x01001000u
#define RECORDER_STATUS_QUEUED_KEY 0x02001000u

#endif /* EXAMPLES_PLUGINS_STATUS_EVENTS_H_ */
