#pragma once
// The capture's I420 frames as a live Matroska stream on the encoder's input, so
// each frame carries its own time: a frame that stands for several ticks (the
// encoder fell behind) reaches FFmpeg once, at its first tick's time, and the file
// keeps its true length. Written by hand (one track, one frame per cluster):
// FFmpeg reads it as any live Matroska input.
#include <cstdint>
#include <vector>

#include "services/encoding/recording_plan.h"

namespace pixtrove {

// The stream's head: EBML header, a segment of unknown length, its info (times in
// microseconds) and the one uncompressed I420 track (one tick per frame by default).
std::vector<std::uint8_t> raw_video_matroska_head(FrameSize size, std::uint32_t fps);

// What goes before a frame's `frame_bytes` pixels: a cluster at tick `tick`'s time
// holding one key block.
std::vector<std::uint8_t> raw_video_matroska_frame_prefix(std::uint64_t tick, std::uint32_t fps,
                                                          std::uint64_t frame_bytes);

// Tick `tick`'s time on the stream's clock (microseconds), rounded.
std::uint64_t raw_video_tick_us(std::uint64_t tick, std::uint32_t fps);

}  // namespace pixtrove
