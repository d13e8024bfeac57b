#include "services/dashcam/dashcam_export.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <fmt/format.h>
#include <system_error>

#include "core/logging.h"
#include "core/owned_temporaries.h"
#include "core/test_kill_point.h"
#include "core/utf8.h"
#include "services/encoding/pcm_audio.h"
#include "services/encoding/recording_finish.h"
#include "services/encoding/save_journal.h"
#include "services/encoding/video_encoder_args.h"

namespace pixtrove {
namespace fs = std::filesystem;

namespace {

constexpr const char* kPipelineTarget = "pixtrove::video_pipeline";
constexpr const char* kRingTarget = "pixtrove::dashcam_ring";

// A private folder per export, so several exports of one dashcam never meet.
Result<fs::path> make_export_folder(const fs::path& root) {
  std::error_code ec;
  fs::create_directories(root, ec);
  std::string pattern = (root / (owned_name_prefix(OwnedKind::SnapshotFolder) + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) return AppError::from_errno(errno);
  return fs::path(pattern);
}

Status write_bytes(const fs::path& path, const std::uint8_t* data, std::size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return AppError::from_errno(errno);
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      return AppError::from_errno(err);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return AppError::from_errno(errno);
  return Status::success();
}

Status write_segment(const fs::path& path, const DashcamSegment& segment) {
  static const std::vector<std::uint8_t> kNone;
  const auto& bytes = segment.bytes ? *segment.bytes : kNone;
  return write_bytes(path, bytes.data(), bytes.size());
}

bool has_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// The newest PCM of one ring that ends at `end_byte` of its time line, `n` bytes
// long with silence in front of what the ring no longer (or never) held.
std::optional<std::vector<std::uint8_t>> ring_window(const PcmRing* ring, std::uint64_t end_byte, std::size_t n) {
  if (!ring || ring->filled() == 0) return std::nullopt;
  std::uint64_t after = ring->pushed() > end_byte ? ring->pushed() - end_byte : 0;
  after -= after % kPcmFrameBytes;
  std::vector<std::uint8_t> window(n, 0);
  if (after >= ring->filled()) return window;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n + after, ring->filled()));
  const std::vector<std::uint8_t> newest = ring->copy_newest(want);
  const std::size_t used = newest.size() - static_cast<std::size_t>(after);
  std::copy(newest.begin(), newest.begin() + static_cast<std::ptrdiff_t>(used),
            window.end() - static_cast<std::ptrdiff_t>(used));
  return window;
}

// A part of the clip and its length (the segment's own; for the open segment, its
// complete beginning's).
struct Part {
  fs::path path;
  double seconds = 0;
};

// The still open segment cut to its complete beginning; nothing when no frame of it
// is complete. A listing that cannot be had leaves the part as it is.
Result<std::optional<Part>> complete_open_part(const Part& part) {
  auto ffmpeg = find_ffmpeg();
  if (!ffmpeg) return ffmpeg.error();
  auto listing = run_ffmpeg_output(*ffmpeg, {"-hide_banner", "-loglevel", "error", "-i", part.path.string(), "-map",
                                             "0:v:0", "-c", "copy", "-f", "framecrc", "-"},
                                   kFfmpegProbeLimit, true);
  if (!listing || listing->killed || !listing->exit.success()) {
    log::warn(kPipelineTarget, "dashcam open segment not listed, used as it is");
    return std::optional<Part>(part);
  }
  const CompletePrefix prefix = complete_prefix(listing->error_bytes);
  if (prefix.packets == 0) return std::optional<Part>();
  const double seconds = prefix.seconds > 0 ? prefix.seconds : part.seconds;
  if (prefix.packets == prefix.listed) return std::optional<Part>(Part{part.path, seconds});
  fs::path cut = part.path;
  cut.replace_extension("complete.mkv");
  auto run = run_ffmpeg({"-hide_banner", "-loglevel", "error", "-y", "-i", part.path.string(), "-map", "0:v:0", "-c",
                         "copy", "-frames:v", std::to_string(prefix.packets), cut.string()});
  if (!run) return run.error();
  if (!run->success) {
    return AppError::other("Dashcam concat failed: " + std::string(trim_unicode_white_space(run->text)));
  }
  return std::optional<Part>(Part{cut, seconds});
}

struct Parts {
  std::vector<fs::path> paths;
  fs::path list;           // the concat list when there are several
  double seconds = 0;      // the parts' own lengths summed: what the join lasts
  double end_seconds = 0;  // where it ends on the recording's time line
};

// The selection written into the work folder, cut at its start to the clip length
// where a key frame allows, ready to be read as one input.
Result<Parts> write_parts(const fs::path& folder, const SnapshotSelection& selection, bool last_is_open,
                          const DashcamExportRequest& request) {
  std::vector<Part> parts;
  for (std::size_t i = 0; i < selection.parts.size(); ++i) {
    parts.push_back({folder / dashcam_part_file_name(i), selection.parts[i].seconds});
    if (Status written = write_segment(parts.back().path, selection.parts[i]); !written) return written.error();
  }
  if (last_is_open) {
    auto complete = complete_open_part(parts.back());
    if (!complete) return complete.error();
    parts.pop_back();
    if (*complete) parts.push_back(**complete);
  }
  if (parts.empty()) return AppError::other("Videobeweis buffer empty");
  std::vector<double> lengths;
  for (const Part& part : parts) lengths.push_back(part.seconds);
  const std::size_t dropped =
      clip_start_parts_to_drop(lengths, request.clip_seconds, 1.0 / std::max<std::uint32_t>(request.plan.fps, 1));
  parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(dropped));
  Parts out;
  for (const Part& part : parts) {
    out.paths.push_back(part.path);
    out.seconds += part.seconds;
  }
  // Segment i starts at 2·i s of the recording (a key frame and a fresh segment every 2 s).
  out.end_seconds = selection.parts[dropped].index * kNominalSegmentSeconds + out.seconds;
  if (out.paths.size() > 1) {
    auto list = dashcam_concat_list(out.paths);
    if (!list) return list.error();
    out.list = folder / "dashcam_concat_list.txt";
    if (Status written = write_bytes(out.list, reinterpret_cast<const std::uint8_t*>(list->data()), list->size());
        !written) {
      return written.error();
    }
  }
  return out;
}

// audio.pcm for `seconds` of sound ending with the video; nothing without sound.
Result<std::optional<std::string>> write_audio(const DashcamExportSource& source, const DashcamExportRequest& request,
                                               const fs::path& folder, double end_seconds, double seconds) {
  if (!request.plan.include) return std::optional<std::string>();
  // Copied under the lock (the packed blocks are shared, not copied) and unpacked
  // outside it: the sound threads never wait for a long clip's unpacking.
  std::optional<DashcamRing> sound;
  source.with_ring([&](DashcamRing& ring) { sound = ring; });
  const std::vector<std::uint8_t> pcm =
      dashcam_pcm_window(*sound, request.dual_audio, request.plan.sampleRateHz, end_seconds, seconds);
  if (pcm.empty()) return std::optional<std::string>();
  const fs::path path = folder / "audio.pcm";
  if (Status written = write_bytes(path, pcm.data(), pcm.size()); !written) return written.error();
  return std::optional<std::string>(path.string());
}

// The fallback: the parts joined into one file, re-encoded and cut to the clip length
// from their end.
Status reencode_clip(const DashcamExportSource& source, const DashcamExportRequest& request, const fs::path& folder,
                     const Parts& parts, const std::string& output) {
  fs::path joined = parts.paths.front();
  if (parts.paths.size() > 1) {
    joined = folder / "intermediate.mkv";
    auto run = run_ffmpeg(dashcam_concat_args(parts.list, joined));
    if (!run) return run.error();
    if (!run->success) {
      return AppError::other("Dashcam concat failed: " + std::string(trim_unicode_white_space(run->text)));
    }
    if (Status normalized = normalize_concat_timestamps(joined); !normalized) return normalized;
  }
  const double seconds = probe_media_duration(joined).value_or(parts.seconds);
  const double tail = std::min(std::max(request.clip_seconds, 0.001), std::max(seconds, 0.001));
  auto audio = write_audio(source, request, folder, parts.end_seconds, tail);
  if (!audio) return audio.error();
  auto run = run_ffmpeg(mux_dashcam_clip(request.plan, joined.string(), *audio, output, tail, true));
  if (!run) return run.error();
  if (!run->success) {
    log::error(kPipelineTarget, "dashcam snapshot export failed: {}", run->text);
    return AppError::other("Video export failed");
  }
  return Status::success();
}

Result<fs::path> export_in(const fs::path& folder, const DashcamExportSource& source,
                           const DashcamExportRequest& request) {
  std::optional<DashcamSegment> open;
  if (source.flush) open = source.flush();
  SnapshotSelection selection;
  source.with_ring([&](DashcamRing& ring) { selection = select_snapshot_segments(ring, request.clip_seconds, open); });
  if (selection.parts.empty()) return AppError::other("Videobeweis buffer empty");

  auto parts = write_parts(folder, selection, open.has_value(), request);
  if (!parts) return parts.error();
  auto audio = write_audio(source, request, folder, parts->end_seconds, parts->seconds);
  if (!audio) return audio.error();

  auto temp = temporary_output(request.output.path);
  if (!temp) return temp.error();
  auto fail = [&](AppError error) -> Result<fs::path> {
    std::error_code ec;
    fs::remove(*temp, ec);
    return error;
  };
  // Join and mux in one run: every FFmpeg start costs a noticeable part of a short clip's export.
  auto run = run_ffmpeg(
      dashcam_copy_mux_args(request.plan, dashcam_video_input(parts->paths, parts->list), *audio, temp->string()));
  if (!run) return fail(run.error());
  if (!run->success) {
    log::warn(kPipelineTarget, "dashcam snapshot copy failed, encoding the clip instead: {}",
              ffmpeg_error_text(run->text));
    if (Status encoded = reencode_clip(source, request, folder, *parts, temp->string()); !encoded) {
      return fail(encoded.error());
    }
  }
  make_readable_as_usual(*temp);
  kill_point("snapshot-written");
  if (Status noted = write_save_journal(folder, *temp, request.output.path); !noted) return fail(noted.error());
  auto placed = place_file(*temp, request.output, save_target_of(request.output.path));
  if (!placed) {
    // The finished clip stays, and so does its folder: the journal leads the next start to it.
    log::error(kPipelineTarget, "the finished clip could not take its name ({}): it stays at {}, and its folder {}",
               placed.error().message(), temp->string(), folder.string());
    return placed.error();
  }
  kill_point("snapshot-placed");
  return *placed;
}

}  // namespace

CompletePrefix complete_prefix(std::string_view framecrc) {
  struct Packet {
    std::int64_t pts;
    std::int64_t duration;
  };
  std::vector<Packet> packets;  // decoding order
  long long tb_num = 0, tb_den = 0;
  for (std::size_t at = 0; at < framecrc.size();) {
    const std::size_t end = std::min(framecrc.find('\n', at), framecrc.size());
    const std::string line(framecrc.substr(at, end - at));
    at = end + 1;
    if (line.rfind("#tb 0:", 0) == 0) {
      if (std::sscanf(line.c_str(), "#tb 0: %lld/%lld", &tb_num, &tb_den) != 2) tb_num = tb_den = 0;
      continue;
    }
    if (line.empty() || line[0] < '0' || line[0] > '9') continue;  // header or message
    long long stream = 0, dts = 0, pts = 0, duration = 0;
    if (std::sscanf(line.c_str(), "%lld, %lld, %lld, %lld", &stream, &dts, &pts, &duration) != 4) continue;
    packets.push_back({pts, duration});
  }
  CompletePrefix prefix;
  prefix.listed = packets.size();
  std::vector<std::int64_t> sorted;
  for (const Packet& p : packets) sorted.push_back(p.pts);
  std::sort(sorted.begin(), sorted.end());
  // A beginning is complete when it holds exactly the smallest timestamps of the
  // segment, and those follow each other without a missing frame.
  const std::int64_t frame = packets.empty() ? 1 : std::max<std::int64_t>(packets.front().duration, 1);
  std::int64_t newest = std::numeric_limits<std::int64_t>::min();
  std::int64_t newest_end = 0;  // where the newest frame ends
  std::int64_t end = 0;         // the same, at the last complete beginning
  for (std::size_t n = 1; n <= packets.size(); ++n) {
    const Packet& p = packets[n - 1];
    if (n > 1) {
      const std::int64_t step = sorted[n - 1] - sorted[n - 2];
      if (step <= 0 || step * 2 > frame * 3) break;
    }
    if (p.pts > newest) {
      newest = p.pts;
      newest_end = p.pts + std::max<std::int64_t>(p.duration, 0);
    }
    if (newest == sorted[n - 1]) {
      prefix.packets = n;
      end = newest_end;
    }
  }
  if (prefix.packets > 0 && tb_num > 0 && tb_den > 0) {
    prefix.seconds = static_cast<double>(end - sorted.front()) * static_cast<double>(tb_num) /
                     static_cast<double>(tb_den);
  }
  return prefix;
}

std::size_t clip_start_parts_to_drop(const std::vector<double>& part_seconds, double clip_seconds,
                                     double frame_seconds) {
  double rest = 0;
  for (double s : part_seconds) rest += s;
  // A hair below a frame, so that lengths summed in floating point do not miss it.
  const double shortest = clip_seconds - frame_seconds * 1.001;
  std::size_t drop = 0;
  while (drop + 1 < part_seconds.size() && rest - part_seconds[drop] >= shortest) rest -= part_seconds[drop++];
  return drop;
}

std::string dashcam_part_file_name(std::size_t index) { return fmt::format("dashcam_part_{:04}.mkv", index); }

Result<std::string> dashcam_concat_list(const std::vector<fs::path>& parts) {
  std::string list;
  for (const fs::path& part : parts) {
    const std::string path = part.string();
    // A line break would end the list line: FFmpeg would read another file.
    if (has_control_character(path)) {
      return AppError::other("Dashcam snapshot work folder has a control character in its path: " +
                             utf8_lossy(part.parent_path().string()));
    }
    list += "file '";
    for (char c : path) {
      if (c == '\'') {
        list += "'\\''";
      } else {
        list += c;
      }
    }
    list += "'\n";
  }
  return list;
}

FfmpegArgs dashcam_video_input(const std::vector<fs::path>& parts, const fs::path& list) {
  if (parts.size() == 1) return {"-i", parts.front().string()};
  return {"-f", "concat", "-safe", "0", "-i", list.string()};
}

FfmpegArgs dashcam_concat_args(const fs::path& list, const fs::path& joined) {
  FfmpegArgs args{"-hide_banner", "-loglevel", "error", "-y"};
  extend_ffmpeg_args(args, dashcam_video_input({}, list));
  extend_ffmpeg_args(args, {"-c", "copy", joined.string()});
  return args;
}

FfmpegArgs dashcam_copy_mux_args(const VideoExportPlan& plan, const FfmpegArgs& video_input,
                                 const std::optional<std::string>& pcm, const std::string& output) {
  FfmpegArgs args{"-hide_banner", "-loglevel", "error", "-y"};
  extend_ffmpeg_args(args, video_input);
  const bool audio = pcm && plan.include;
  if (audio) {
    extend_ffmpeg_args(args, {"-f", "s16le", "-ar", std::to_string(plan.sampleRateHz), "-ac", "2", "-i", *pcm});
  }
  extend_ffmpeg_args(args, {"-map", "0:v:0"});
  if (audio) extend_ffmpeg_args(args, {"-map", "1:a:0"});
  extend_ffmpeg_args(args, {"-c:v", "copy"});
  append_frame_timescale(args, plan.container, plan.fps);
  if (audio) {
    extend_ffmpeg_args(args, build_audio_encoder_args(plan));
  } else {
    args.push_back("-an");
  }
  if (plan.container == "mp4") extend_ffmpeg_args(args, {"-movflags", "+faststart"});
  args.push_back(output);
  return args;
}

std::vector<std::uint8_t> dashcam_pcm_window(const DashcamRing& ring, bool dual_audio, std::uint32_t sample_rate,
                                             double video_end_seconds, double seconds) {
  const auto n = static_cast<std::size_t>(pcm_bytes_for_duration(sample_rate, std::max(seconds, 0.001)));
  if (n == 0) return {};
  const std::uint64_t end = pcm_bytes_for_duration(sample_rate, video_end_seconds);
  auto desktop = ring_window(ring.desktop_pcm(), end, n);
  auto mic = ring_window(ring.mic_pcm(), end, n);
  if (dual_audio && desktop && mic) {
    for (std::size_t at = 0; at + kPcmFrameBytes <= n; at += kPcmFrameBytes) {
      mix_pcm_frame(&(*desktop)[at], &(*mic)[at], &(*desktop)[at]);
    }
    return std::move(*desktop);
  }
  if (desktop) return std::move(*desktop);
  if (mic) return std::move(*mic);
  return std::vector<std::uint8_t>(n, 0);
}

Status normalize_concat_timestamps(const fs::path& joined) {
  fs::path normalized = joined;
  normalized.replace_extension("norm.mkv");
  auto run = run_ffmpeg({"-hide_banner", "-loglevel", "error", "-y", "-i", joined.string(), "-c", "copy", "-fflags",
                         "+genpts", "-muxdelay", "0", normalized.string()});
  if (!run) return run.error();
  if (!run->success) {
    log::warn(kRingTarget, "dashcam concat timestamp normalize failed, using raw concat: {}",
              trim_unicode_white_space(run->text));
    return Status::success();
  }
  std::error_code ec;
  fs::rename(normalized, joined, ec);
  if (ec) return AppError::io(ec.message());
  return Status::success();
}

Result<fs::path> export_dashcam_snapshot(const DashcamExportSource& source, const DashcamExportRequest& request) {
  auto folder = make_export_folder(request.temp_root);
  if (!folder) return folder.error();
  auto exported = export_in(*folder, source, request);
  if (!exported) log::warn(kPipelineTarget, "dashcam snapshot failed: {}", exported.error().message());
  if (exported && request.enter) {
    if (Status entered = request.enter(*exported); !entered) return entered.error();
    kill_point("snapshot-entered");
  }
  // The parts are copies of what the ring still holds: nothing is lost with them. A
  // finished clip that could not take its name is kept for the next start.
  if (!exported && journalled_unplaced_save(*folder)) return exported;
  std::error_code ec;
  fs::remove_all(*folder, ec);
  return exported;
}

}  // namespace pixtrove
