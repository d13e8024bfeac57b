#pragma once
// A lossless packing of s16le stereo PCM for the dashcam's sound rings: per channel a
// fixed polynomial predictor (order 0..3, the best for the block) and Rice-coded
// residuals in partitions of their own parameter; a silent partition costs a few bits.
// Unpacking gives back the very same bytes, so a clip's sound is what was captured.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace pixtrove {

// `frames` whole frames (4 bytes each) of `pcm` packed into one block.
std::vector<std::uint8_t> pack_pcm_block(const std::uint8_t* pcm, std::size_t frames);
// The block's `frames` frames written to `out` (frames × 4 bytes); false when the
// block does not hold that many (it was not made by pack_pcm_block).
bool unpack_pcm_block(const std::vector<std::uint8_t>& block, std::size_t frames, std::uint8_t* out);

}  // namespace pixtrove
