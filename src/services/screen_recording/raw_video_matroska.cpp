/*
 * Builds the Matroska bytes around uncompressed I420 frames for a stream written front to back.
 * The head goes out once, then each frame's prefix followed directly by that frame's pixels, which
 * the caller writes. Nothing is kept between calls, so the head and all prefixes need the same
 * fps.
 */
#include "services/screen_recording/raw_video_matroska.h"

#include <initializer_list>
#include <string_view>

namespace pixtrove {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kTimestampScaleNs = 1000;  // stream times in microseconds

void put_id(Bytes& out, std::uint32_t id) {
  // An id is written with its marker bits, leading zero bytes left out.
  const int len = id > 0xFFFFFF ? 4 : id > 0xFFFF ? 3 : id > 0xFF ? 2 : 1;
  // Highest byte first: 0x4286 goes out as 42 86.
  for (int i = len - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(id >> (8 * i)));
}

// Sizes always take eight bytes: simple, and any frame fits.
void put_size(Bytes& out, std::uint64_t size) {
  // The leading 01 marks an eight-byte size, leaving seven bytes for the value: 4 becomes 01 00 00
  // 00 00 00 00 04.
  out.push_back(0x01);
  for (int i = 6; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
}

void put_element(Bytes& out, std::uint32_t id, const Bytes& body) {
  put_id(out, id);
  put_size(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
}

void put_uint(Bytes& out, std::uint32_t id, std::uint64_t value) {
  Bytes body;
  // Starts at one so that zero still gets a byte; 1000 takes two, 03 E8.
  int len = 1;
  while (len < 8 && (value >> (8 * len)) != 0) ++len;
  for (int i = len - 1; i >= 0; --i) body.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  put_element(out, id, body);
}

void put_string(Bytes& out, std::uint32_t id, std::string_view text) {
  put_element(out, id, Bytes(text.begin(), text.end()));
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

// Each time is rounded from the whole tick count, so rounding errors do not add up: at 60 fps tick
// 1 is 16667 and tick 3 is 50000, not 50001. An fps of 0 counts as 1.
std::uint64_t raw_video_tick_us(std::uint64_t tick, std::uint32_t fps) {
  const std::uint64_t rate = fps ? fps : 1;
  return (tick * 1'000'000 + rate / 2) / rate;
}

std::vector<std::uint8_t> raw_video_matroska_head(FrameSize size, std::uint32_t fps) {
  const std::uint64_t rate = fps ? fps : 1;
  Bytes ebml;
  put_uint(ebml, 0x4286, 1);  // EBMLVersion
  put_uint(ebml, 0x42F7, 1);  // EBMLReadVersion
  put_uint(ebml, 0x42F2, 4);  // EBMLMaxIDLength
  put_uint(ebml, 0x42F3, 8);  // EBMLMaxSizeLength
  put_string(ebml, 0x4282, "matroska");
  put_uint(ebml, 0x4287, 4);  // DocTypeVersion
  put_uint(ebml, 0x4285, 2);  // DocTypeReadVersion

  Bytes info;
  put_uint(info, 0x2AD7B1, kTimestampScaleNs);
  put_string(info, 0x4D80, "Pixtrove");  // MuxingApp
  put_string(info, 0x5741, "Pixtrove");  // WritingApp

  Bytes video;
  put_uint(video, 0xB0, size.width);
  put_uint(video, 0xBA, size.height);
  put_element(video, 0x2EB524, Bytes{'I', '4', '2', '0'});  // ColourSpace: the pixel layout
  Bytes track;
  // Must match the track number in each block head, where 0x81 is 1 with its length marker.
  put_uint(track, 0xD7, 1);     // TrackNumber
  put_uint(track, 0x73C5, 1);   // TrackUID
  put_uint(track, 0x83, 1);     // TrackType: video
  put_uint(track, 0x9C, 0);     // FlagLacing
  put_string(track, 0x86, "V_UNCOMPRESSED");
  // In nanoseconds whatever the timestamp scale: 33333333 at 30 fps.
  put_uint(track, 0x23E383, (1'000'000'000 + rate / 2) / rate);  // DefaultDuration: one tick
  put_element(track, 0xE0, video);
  Bytes tracks;
  put_element(tracks, 0xAE, track);

  Bytes out;
  put_element(out, 0x1A45DFA3, ebml);
  put_id(out, 0x18538067);  // Segment, of unknown size: it ends with the pipe
  // All value bits set means unknown size, so the stream can start before its length is known.
  out.push_back(0x01);
  for (int i = 0; i < 7; ++i) out.push_back(0xFF);
  put_element(out, 0x1549A966, info);
  put_element(out, 0x1654AE6B, tracks);
  return out;
}

std::vector<std::uint8_t> raw_video_matroska_frame_prefix(std::uint64_t tick, std::uint32_t fps,
                                                          std::uint64_t frame_bytes) {
  Bytes timestamp;
  put_uint(timestamp, 0xE7, raw_video_tick_us(tick, fps));
  // SimpleBlock head: track 1, time 0 from the cluster's, a key frame.
  const Bytes block_head{0x81, 0x00, 0x00, 0x80};
  Bytes block;
  put_id(block, 0xA3);
  // Counts pixels that are not in this buffer: a 1920×1080 frame of 3110400 bytes gives 3110404.
  // If the caller writes any other amount, a reader looks for the next cluster in the wrong place.
  put_size(block, block_head.size() + frame_bytes);
  block.insert(block.end(), block_head.begin(), block_head.end());

  Bytes out;
  put_id(out, 0x1F43B675);  // Cluster
  // The block so far is 13 bytes (id 1, size 8, head 4) and tick 0's timestamp 10, so that frame's
  // cluster size is 3110423.
  put_size(out, timestamp.size() + block.size() + frame_bytes);
  return join({out, timestamp, block});
}

}  // namespace pixtrove
