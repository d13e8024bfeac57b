/*
 * Turns the work files of a recording, an encoded video and raw PCM, into the finished file under
 * its target name. finalize_recording_export ends the encoder and settles the length;
 * prepare_recording_export fits the sound to it and creates a temporary file beside the target;
 * finish_prepared_export has FFmpeg fill that file; complete_prepared_export journals and places
 * it. mux_many_videos_with_pcm builds the arguments for filling several prepared files in one run.
 * None of these steps deletes the work folder, so the recorded material outlasts a failed export.
 */
#include "services/encoding/recording_finish.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <system_error>
#include <vector>

#include "core/logging.h"
#include "core/owned_temporaries.h"
#include "core/test_kill_point.h"
#include "core/utf8.h"
#include "services/encoding/pcm_audio.h"
#include "services/encoding/save_journal.h"
#include "services/encoding/video_encoder_args.h"

namespace pixtrove {
namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "pixtrove::video";

AppError export_failed(const std::string& detail = {}) {
  return AppError::other(detail.empty() ? "Video export failed" : "Video export failed: " + detail);
}

bool copy_over(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  return !ec;
}

// audio.pcm from the two tracks when the audio capture left none.
void recover_audio(const fs::path& work, const fs::path& audio) {
  // Sound that the capture did write is kept as it is; an absent or empty file is rebuilt.
  if (file_size_or_zero(audio) != 0) return;
  const fs::path desktop = work / "audio_desktop.pcm";
  const fs::path mic = work / "audio_mic.pcm";
  const bool has_desktop = file_size_or_zero(desktop) > 0;
  const bool has_mic = file_size_or_zero(mic) > 0;
  // A failed mix does not end the recovery: the microphone alone is tried next, then the desktop
  // sound, each overwriting what the mix may have left in the file.
  if (has_desktop && has_mic && mix_pcm_tracks(desktop, mic, audio)) {
    log::info(kTarget, "recovered mixed audio from desktop+mic PCM tracks");
    return;
  }
  if (has_mic && copy_over(mic, audio)) {
    log::info(kTarget, "recovered audio from microphone PCM track");
    return;
  }
  if (has_desktop && copy_over(desktop, audio)) log::info(kTarget, "recovered audio from desktop PCM track");
}

// A stream copy cut by time alone keeps the frames that a B-frame encoder's
// decoding order puts before the cut; the frame count makes the clip exact.
void append_frame_limit(FfmpegArgs& args, bool limit, double seconds, std::uint32_t fps);

}  // namespace

// One tick per frame: at 30 fps a frame lasts exactly 1/30 s, with no rounding of its time. Other
// containers get nothing, as the option belongs to the MP4 and MOV muxer.
void append_frame_timescale(FfmpegArgs& args, const std::string& container, std::uint32_t fps) {
  if (container == "mp4" || container == "mov") extend_ffmpeg_args(args, {"-video_track_timescale", std::to_string(fps)});
}

// Creates the file, empty, in the target's folder and with the target's extension, from which
// FFmpeg picks the container. Because it exists already, FFmpeg has to be run with -y.
Result<fs::path> temporary_output(const fs::path& output) {
  std::string pattern = (output.parent_path() / (owned_name_prefix(OwnedKind::VideoTemp) + "XXXXXX")).string() +
                        output.extension().string();
  // mkstemps writes the chosen name into its argument, so it needs a writable, null-terminated
  // buffer. It also needs the length of what follows the six X: 4 for .mp4.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = ::mkstemps(name.data(), static_cast<int>(output.extension().string().size()));
  if (fd < 0) return AppError::from_errno(errno);
  ::close(fd);
  return fs::path(name.data());
}

// mkstemps creates files that only their owner can read. This gives the mode an ordinary new file
// would have, 0644 with a umask of 022.
void make_readable_as_usual(const fs::path& file) {
  // umask tells the old mask only while setting a new one, so it is set to 0 and put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::chmod(file.c_str(), 0666 & ~mask);
}

std::uint64_t file_size_or_zero(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  // On an error file_size returns the largest possible value and not 0, so the error code has to
  // be looked at.
  return ec ? 0 : size;
}

void append_duration_limit(FfmpegArgs& args, bool limit, double seconds) {
  // Written as !(seconds > 0) so that NaN adds no limit either.
  if (!limit || !(seconds > 0)) return;
  args.push_back("-t");
  args.push_back(fmt::format("{:.3f}", seconds));
}

namespace {
void append_frame_limit(FfmpegArgs& args, bool limit, double seconds, std::uint32_t fps) {
  if (!limit || !(seconds > 0)) return;
  args.push_back("-frames:v");
  // 10.5 s at 30 fps is 315 frames. Rounded and not truncated, since the product can land just
  // below the whole number.
  args.push_back(std::to_string(static_cast<std::uint64_t>(std::llround(seconds * fps))));
}
}  // namespace

FfmpegArgs mux_video_with_pcm(const VideoExportPlan& plan, const std::string& video, const std::string& pcm,
                              const std::string& output, bool limit, double limit_seconds) {
  // Options count for the file named next: -f, -ar and -ac must stand before the PCM input, which
  // has no header to tell its format. The two -map entries rely on the video being input 0 and the
  // sound input 1. mux_many_videos_with_pcm splits this list at its first -i and first -map, so
  // global options must stay ahead of the inputs and output options behind them.
  FfmpegArgs args{"-hide_banner", "-loglevel", "error", "-y", "-i", video, "-f", "s16le", "-ar",
                  std::to_string(plan.sampleRateHz), "-ac", "2", "-i", pcm, "-map", "0:v:0", "-map", "1:a:0",
                  "-c:v", "copy"};
  append_frame_timescale(args, plan.container, plan.fps);
  extend_ffmpeg_args(args, build_audio_encoder_args(plan));
  if (plan.container == "mp4") extend_ffmpeg_args(args, {"-movflags", "+faststart"});
  // Times stay as encoded: shifting them to a zero decode time (B-frames decode
  // before they show) would start the picture two or three frames late and make the
  // file that much longer than what was recorded.
  extend_ffmpeg_args(args, {"-max_muxing_queue_size", "9999", "-avoid_negative_ts", "disabled"});
  // No frame limit here: FFmpeg ends the whole file when one stream reaches its
  // frame count, cutting the sound's last packets. The video is cut beforehand.
  append_duration_limit(args, limit, limit_seconds);
  args.push_back(output);
  return args;
}

// The fallback when the encoded picture cannot be copied into MP4. It leaves the sound out, which
// a later run adds; fast picks the quicker preset.
FfmpegArgs reencode_video_cbr(std::uint32_t kbps, const std::string& video, const std::string& output, bool fast,
                              bool limit, double limit_seconds) {
  FfmpegArgs args{"-hide_banner", "-loglevel", "error", "-y", "-i", video, "-map", "0:v:0", "-c:v", "libx264",
                  "-preset", fast ? "veryfast" : "fast", "-pix_fmt", "yuv420p", "-profile:v", "high", "-tag:v", "avc1"};
  extend_ffmpeg_args(args, build_x264_cbr_args(kbps));
  extend_ffmpeg_args(args, {"-an", "-movflags", "+faststart"});
  append_duration_limit(args, limit, limit_seconds);
  args.push_back(output);
  return args;
}

FfmpegArgs repack_video_mp4(const std::string& video, const std::string& output, std::uint32_t fps, bool limit,
                            double limit_seconds) {
  FfmpegArgs args{"-hide_banner", "-loglevel", "error", "-y", "-i", video, "-map", "0:v:0", "-c:v", "copy",
                  "-tag:v", "avc1", "-an", "-movflags", "+faststart"};
  append_frame_timescale(args, "mp4", fps);
  append_duration_limit(args, limit, limit_seconds);
  // Both limits can stand here: -an leaves the video as the one stream, so reaching the frame
  // count cuts nothing else.
  append_frame_limit(args, limit, limit_seconds, fps);
  args.push_back(output);
  return args;
}

// Serves exports without sound, and also the cut before a mux, where the plan's container is
// switched to mkv and neither of the MP4 options is added.
FfmpegArgs copy_video_only(const VideoExportPlan& plan, const std::string& video, const std::string& output,
                           bool limit, double limit_seconds) {
  FfmpegArgs args{"-hide_banner", "-loglevel", "error", "-y", "-i", video, "-map", "0:v:0", "-c:v", "copy"};
  append_frame_timescale(args, plan.container, plan.fps);
  if (plan.container == "mp4") extend_ffmpeg_args(args, {"-movflags", "+faststart"});
  args.push_back("-an");
  append_duration_limit(args, limit, limit_seconds);
  append_frame_limit(args, limit, limit_seconds, plan.fps);
  args.push_back(output);
  return args;
}

std::uint64_t pcm_bytes_for_duration(std::uint32_t sample_rate, double seconds) {
  // Rounding to whole frames keeps the result a multiple of 4: 2.5 s at 48000 Hz is 120000 frames,
  // so 480000 bytes.
  const double frames = std::round(static_cast<double>(sample_rate) * seconds);
  if (!(frames > 0)) return 0;
  // Compared before the cast, as converting a double too large for the integer type is undefined.
  // The cap is a multiple of 4 as well.
  if (frames >= static_cast<double>(std::numeric_limits<std::uint64_t>::max() / 4)) {
    return std::numeric_limits<std::uint64_t>::max() / 4 * 4;
  }
  return static_cast<std::uint64_t>(frames) * 4;
}

Status fit_pcm_length(const fs::path& pcm, std::uint64_t bytes) {
  // Without O_CREAT a missing file is an error and not a new file full of silence. O_NOFOLLOW
  // refuses a path whose last part is a symbolic link.
  const int fd = ::open(pcm.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return AppError::from_errno(errno);
  // Growing a file leaves zero bytes: silence in signed 16-bit PCM.
  const int rc = ::ftruncate(fd, static_cast<off_t>(bytes));
  // Saved first, because close may change errno.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return AppError::from_errno(err);
  return Status::success();
}

Result<fs::path> repair_intermediate(const fs::path& intermediate, const fs::path& repaired) {
  // Copies the picture into a new container without encoding it again. The exit status is not
  // consulted; the size of the result decides.
  auto run = run_ffmpeg({"-hide_banner", "-loglevel", "error", "-y", "-i", intermediate.string(), "-map", "0:v:0",
                         "-c", "copy", repaired.string()});
  if (!run) return run.error();
  // A cut last cluster makes FFmpeg complain while what came before is written whole.
  if (file_size_or_zero(repaired) < kSmallestUsableVideo) return export_failed(ffmpeg_error_text(run->text));
  return repaired;
}

namespace {

// Nothing to cut: the Matroska video goes into the file as it is, in one run.
bool joins_directly(const VideoExportPlan& plan, bool limit) {
  // Shared by mux_with_sound and joins_in_one_run, so both agree on which exports need a single
  // run.
  return !limit && (plan.container == "mp4" || plan.container == "mov");
}

// The video (cut to the limit) and the sound joined into `out`.
Status mux_with_sound(const RecordingFiles& f, const std::string& out, bool limit, double limit_seconds) {
  const VideoExportPlan& plan = f.plan;
  const std::string video = f.intermediate.string();
  const std::string pcm = f.audio.string();
  const bool quicktime = plan.container == "mp4" || plan.container == "mov";
  if (joins_directly(plan, limit)) {
    auto run = run_ffmpeg(mux_video_with_pcm(plan, video, pcm, out, false, 0));
    if (!run) return run.error();
    if (run->success) return Status::success();
    // Not fatal: the longer way below writes to the same output, and -y lets it replace what this
    // run left.
    log::warn(kTarget, "direct mux failed, repacking the video first: {}", ffmpeg_error_text(run->text));
  }
  std::string source = video;
  if (quicktime) {
    source = (f.work_dir / "intermediate_mux_video.mp4").string();
    auto run = run_ffmpeg(repack_video_mp4(video, source, plan.fps, limit, limit_seconds));
    if (!run) return run.error();
    if (!run->success) {
      log::warn(kTarget, "packed mp4 remux copy failed, falling back to CBR re-encode: {}", ffmpeg_error_text(run->text));
      // Writes to the same source path as the failed copy, so the mux at the end need not know
      // which of the two made the file.
      run = run_ffmpeg(reencode_video_cbr(plan.videoBitrateKbps, video, source, f.dashcam_mode, limit, limit_seconds));
      if (!run) return run.error();
      if (!run->success) {
        log::error(kTarget, "ffmpeg video extract before mux failed: {}", ffmpeg_error_text(run->text));
        return export_failed();
      }
    }
  } else if (limit && limit_seconds > 0) {
    // The changed container name keeps copy_video_only from adding options meant for MP4 and MOV.
    // Without a limit this branch is skipped and the intermediate video itself is muxed.
    VideoExportPlan matroska = plan;
    matroska.container = "mkv";
    source = (f.work_dir / "intermediate_limited.mkv").string();
    auto cut = run_ffmpeg(copy_video_only(matroska, video, source, limit, limit_seconds));
    if (!cut) return cut.error();
    if (!cut->success) {
      log::error(kTarget, "ffmpeg video cut before mux failed: {}", ffmpeg_error_text(cut->text));
      return export_failed();
    }
  }
  // On the way with a limit the picture is already cut; passing the limit again shortens the sound
  // to match.
  auto run = run_ffmpeg(mux_video_with_pcm(plan, source, pcm, out, limit, limit_seconds));
  if (!run) return run.error();
  if (!run->success) {
    log::error(kTarget, "ffmpeg mux failed (output: {}): {}", out, ffmpeg_error_text(run->text));
    return export_failed();
  }
  return Status::success();
}

}  // namespace

Result<PreparedExport> prepare_recording_export(const RecordingFiles& f, std::optional<double> duration,
                                                const TargetPath& output) {
  const VideoExportPlan& plan = f.plan;
  bool audio = false;
  if (plan.include) {
    // Has to come before the fitting, which needs the audio file to exist.
    recover_audio(f.work_dir, f.audio);
    std::error_code ec;
    if (fs::is_regular_file(f.audio, ec) && duration && *duration > 0) {
      // 10 s at 48000 Hz want 1920000 bytes: shorter sound is filled up with silence, longer sound
      // loses its end. If that fails it is only logged, and the export goes on with the length as
      // it is.
      const std::uint64_t target = pcm_bytes_for_duration(plan.sampleRateHz, *duration);
      if (file_size_or_zero(f.audio) != target) {
        if (Status fitted = fit_pcm_length(f.audio, target); !fitted) {
          log::warn(kTarget, "pcm pad to video duration failed: {}", fitted.error().message());
        }
      }
    }
    // Measured after recovery and fitting. An export that ends up without sound is not refused: it
    // goes on with the picture alone.
    audio = file_size_or_zero(f.audio) > 0;
    if (!audio) {
      log::warn(kTarget, "video export: audio was enabled in settings but no PCM was captured (session: {})",
                f.work_dir.string());
    }
  }

  // Created as the last step that can fail, so no error returned from here leaves a temporary file
  // behind.
  auto temp = temporary_output(output.path);
  if (!temp) return temp.error();
  return PreparedExport{f, output, std::move(*temp), audio};
}

bool joins_in_one_run(const PreparedExport& p, bool limit) {
  // An export with a limit or without sound has to go through finish_prepared_export instead.
  return p.audio && joins_directly(p.files.plan, limit);
}

// Meant for exports that pass joins_in_one_run: no limit is handed on, and the repacking fallback
// of mux_with_sound has no counterpart here. An empty list gives empty arguments.
FfmpegArgs mux_many_videos_with_pcm(const std::vector<const PreparedExport*>& exports) {
  FfmpegArgs inputs;
  FfmpegArgs outputs;
  FfmpegArgs head;
  std::size_t inputs_before = 0;
  for (const PreparedExport* p : exports) {
    const FfmpegArgs one = mux_video_with_pcm(p->files.plan, p->files.intermediate.string(), p->files.audio.string(),
                                              p->temp.string(), false, 0);
    const auto first_input = std::find(one.begin(), one.end(), "-i");
    const auto first_map = std::find(first_input, one.end(), "-map");
    // What precedes the first -i is global and needed once, so it is taken from the first export.
    if (head.empty()) head.assign(one.begin(), first_input);
    inputs.insert(inputs.end(), first_input, first_map);
    // Each output's -map counts its inputs from zero: shifted past the inputs before it.
    for (auto it = first_map; it != one.end(); ++it) {
      outputs.push_back(*it);
      if (*it != "-map" || std::next(it) == one.end()) continue;
      ++it;
      const std::string& map = *it;
      const auto colon = map.find(':');
      // With two inputs to an export, the second export's 0:v:0 becomes 2:v:0 and its 1:a:0
      // becomes 3:a:0.
      outputs.push_back(std::to_string(std::stoul(map.substr(0, colon)) + inputs_before) +
                        (colon == std::string::npos ? std::string() : map.substr(colon)));
    }
    // Raised after the maps are rewritten, so an export is shifted by the inputs before it and not
    // by its own.
    inputs_before += static_cast<std::size_t>(std::count(first_input, first_map, std::string("-i")));
  }
  // The inputs of all exports have to come before the first output's options, hence two lists
  // instead of one export after another.
  extend_ffmpeg_args(head, std::move(inputs));
  extend_ffmpeg_args(head, std::move(outputs));
  return head;
}

namespace {
// Removes the unfinished output, ignoring a failure to do so, and hands the error back unchanged
// for the caller to return.
Result<fs::path> discard_export(const PreparedExport& p, AppError error) {
  std::error_code ec;
  fs::remove(p.temp, ec);
  log::error(kTarget, "recording work folder kept: {}", p.files.work_dir.string());
  return error;
}
}  // namespace

Result<fs::path> complete_prepared_export(const PreparedExport& p) {
  auto fail = [&](AppError error) { return discard_export(p, std::move(error)); };
  // The temporary file must be complete by now, whichever run filled it. The mode is set before
  // the placing, so the file does not appear under its final name readable by its owner alone.
  make_readable_as_usual(p.temp);
  kill_point("finish-written");
  // Written before the placing, so that an interruption between the two leaves a record of where
  // the finished file is and which name it was to get. If the journal cannot be written, the
  // temporary file is removed, unlike after a failed placing.
  if (Status noted = write_save_journal(p.files.work_dir, p.temp, p.output.path); !noted) return fail(noted.error());
  kill_point("finish-journalled");
  auto placed = place_file(p.temp, p.output, save_target_of(p.output.path));
  if (!placed) {
    // The finished file stays: the journal leads the next start to it.
    log::error(kTarget, "the finished recording could not take its name ({}): it stays at {}, and the work folder {}",
               placed.error().message(), p.temp.string(), p.files.work_dir.string());
    return placed.error();
  }
  kill_point("finish-placed");
  return *placed;
}

Result<fs::path> finish_prepared_export(const PreparedExport& p, bool limit, double limit_seconds) {
  const RecordingFiles& f = p.files;
  auto fail = [&](AppError error) { return discard_export(p, std::move(error)); };
  if (p.audio) {
    if (Status muxed = mux_with_sound(f, p.temp.string(), limit, limit_seconds); !muxed) return fail(muxed.error());
  } else {
    // Reached when sound is switched off or none was captured: one copy run does both the cut and
    // the change of container.
    auto run = run_ffmpeg(copy_video_only(f.plan, f.intermediate.string(), p.temp.string(), limit, limit_seconds));
    if (!run) return fail(run.error());
    if (!run->success) {
      log::error(kTarget, "ffmpeg finalize failed: {}", run->text);
      return fail(export_failed());
    }
  }
  return complete_prepared_export(p);
}

Result<fs::path> export_recording_files(const RecordingFiles& f, std::optional<double> duration,
                                        const TargetPath& output, bool limit, double limit_seconds) {
  // The duration fits the sound to the picture; the limit, applied in the second half, cuts the
  // result.
  auto prepared = prepare_recording_export(f, duration, output);
  if (!prepared) return prepared.error();
  return finish_prepared_export(*prepared, limit, limit_seconds);
}

Result<fs::path> finalize_recording_export(std::unique_ptr<RecordingPipeline> pipeline, const TargetPath& output,
                                           bool limit, double limit_seconds) {
  RecordingPipeline& p = *pipeline;
  // Comes before the wait for the encoder, which has no time limit of its own.
  stop_recording_producers(p);
  std::string encoder_error;
  // Code and signal stay at zero when there is no child left to wait for.
  platform::ChildExit encoder_exit{0, 0};
  {
    std::lock_guard lock(p.ffmpeg_mutex);
    if (p.ffmpeg_child) {
      encoder_exit = p.ffmpeg_child->wait();
      // The error output is reached through the child, so it is read before the reset. Both happen
      // under the mutex, and whoever locks it next finds no child.
      encoder_error = utf8_lossy(p.ffmpeg_child->error_output());
      p.ffmpeg_child.reset();
    }
  }
  if (!encoder_exit.success()) {
    log::warn(kTarget, "video encoder ended with {} {}: {}", encoder_exit.signal ? "signal" : "code",
              encoder_exit.signal ? encoder_exit.signal : encoder_exit.code, ffmpeg_error_text(encoder_error));
  }

  // A killed encoder wrote no closing index and fewer frames than it was sent: what
  // it wrote is made whole first, and its own length counts.
  const bool encoder_died = !encoder_exit.success();
  // A file below the threshold is left to the size check further down, which reports the failure.
  // If the repair fails, the export goes on with the unrepaired file.
  if (encoder_died && file_size_or_zero(p.intermediate_path) >= kSmallestUsableVideo) {
    auto repaired = repair_intermediate(p.intermediate_path, p.work_dir / "intermediate_repaired.mkv");
    if (repaired) p.intermediate_path = *repaired;
    else log::warn(kTarget, "could not repair the intermediate video: {}", repaired.error().message());
  }

  // The video's length is the ticks its frames cover: the container's own figure
  // adds the encoder's delay.
  std::optional<double> duration;
  // 450 ticks at 30 fps make 15 s, or 10 s under a limit of 10. Ticks count as 0 after an encoder
  // failure or without shared state, which leads to the probe. The probe may find nothing; the
  // sound then keeps the length it has.
  if (const std::uint64_t ticks = p.shared && !encoder_died ? p.shared->video_ticks.load() : 0; ticks > 0) {
    duration = static_cast<double>(ticks) / p.export_plan.fps;
    if (limit && limit_seconds > 0) duration = std::min(*duration, limit_seconds);
  } else {
    duration = probe_media_duration(p.intermediate_path);
  }

  const std::uint64_t video_size = file_size_or_zero(p.intermediate_path);
  if (video_size < kSmallestUsableVideo) {
    log::error(kTarget, "video intermediate file too small ({} bytes); capture likely produced no frames", video_size);
    log::error(kTarget, "recording work folder kept: {}", p.work_dir.string());
    // The encoder's own message is passed on when it failed; after a normal end the general text
    // stands alone.
    return export_failed(encoder_exit.success() ? std::string() : ffmpeg_error_text(encoder_error));
  }
  // intermediate_path may by now name the repaired file. dashcam_mode selects the quicker preset
  // if the picture has to be encoded again.
  return export_recording_files({p.work_dir, p.intermediate_path, p.audio_path, p.export_plan, p.dashcam_mode},
                                duration, output, limit, limit_seconds);
}

}  // namespace pixtrove
