/*
 * Checks the argument lists handed to FFmpeg for live encoding, dashcam clips and the finishing
 * runs, and the choice of hardware encoder that shapes them. Most tests only build lists and
 * compare them, since the order of options and their side of an input matter to FFmpeg. The chosen
 * encoder is shared by the whole process, so the fixture resets it around each test. The probe
 * test runs a shell script in FFmpeg's place, while the mux test runs the real programs and reads
 * the result back.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

#include "services/encoding/ffmpeg_locator.h"
#include "services/encoding/recording_finish.h"
#include "services/screen_recording/recording_pipeline.h"
#include "services/encoding/video_encoder_args.h"
#include "unit/temp_dir.h"

namespace pixtrove {
namespace {

using Args = FfmpegArgs;

// Other fields keep the plan's defaults, and later expectations lean on them: the 128k in the
// audio lists is never set here.
VideoExportPlan plan(std::string container, std::string codec, std::uint32_t kbps = 8000) {
  VideoExportPlan p;
  p.container = std::move(container);
  p.videoCodec = std::move(codec);
  p.videoBitrateKbps = kbps;
  return p;
}

// The encoder choice outlives a test, so it is set to None before and after each one. Otherwise
// the lists would depend on the machine or on the test that ran before.
struct SoftwareEncoder : ::testing::Test {
  void SetUp() override { set_hardware_encoder_for_tests(HardwareEncoder::None); }
  void TearDown() override { set_hardware_encoder_for_tests(HardwareEncoder::None); }
};

TEST_F(SoftwareEncoder, video_encoder_lists) {
  // Equal minimum, target and maximum rates with a buffer of twice the rate give a constant
  // bitrate: 8000k goes with 16000k.
  const Args x264_mp4{"-c:v", "libx264", "-profile:v", "high", "-level", "4.2", "-preset", "fast", "-pix_fmt",
                      "yuv420p", "-tag:v", "avc1", "-b:v", "8000k", "-minrate", "8000k", "-maxrate", "8000k",
                      "-bufsize", "16000k", "-x264-params", "nal-hrd=cbr:force-cfr=1", "-movflags", "+faststart"};
  // MOV expects the same list without -movflags and its value, so those two must stay last in the
  // list above.
  Args x264_mov(x264_mp4.begin(), x264_mp4.end() - 2);
  struct Case {
    // The plans are filled in directly, so the builder itself has to clamp: 300 becomes 500k and
    // 150000 becomes 100000k. It also has to correct codecs, as WebM with h264 yields VP9. The
    // dashcam flag picks faster settings, such as veryfast for fast and -cpu-used 5 for 2.
    // Matroska gets neither the tag nor the profile.
    VideoExportPlan plan;
    bool dashcam;
    Args want;
  } cases[] = {
      {plan("mp4", "h264"), false, x264_mp4},
      {plan("mov", "h264"), false, x264_mov},
      {plan("mkv", "h264", 300), true,
       {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-b:v", "500k", "-minrate", "500k",
        "-maxrate", "500k", "-bufsize", "1000k", "-x264-params", "nal-hrd=cbr:force-cfr=1"}},
      {plan("mkv", "h264", 150000), false,
       {"-c:v", "libx264", "-preset", "fast", "-pix_fmt", "yuv420p", "-b:v", "100000k", "-minrate", "100000k",
        "-maxrate", "100000k", "-bufsize", "200000k", "-x264-params", "nal-hrd=cbr:force-cfr=1"}},
      {plan("webm", "vp9"), true, {"-c:v", "libvpx-vp9", "-b:v", "8000k", "-row-mt", "1", "-cpu-used", "5"}},
      {plan("webm", "h264"), false, {"-c:v", "libvpx-vp9", "-b:v", "8000k", "-row-mt", "1", "-cpu-used", "2"}},
      {plan("webm", "vp8"), false,
       {"-c:v", "libvpx", "-b:v", "8000k", "-auto-alt-ref", "0", "-quality", "good", "-cpu-used", "4"}},
      {plan("mkv", "vp8"), true, {"-c:v", "libvpx", "-b:v", "8000k", "-auto-alt-ref", "0", "-cpu-used", "8"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_video_encoder_args(c.plan, c.dashcam), c.want) << c.plan.container << " " << c.plan.videoCodec;
  }
}

TEST_F(SoftwareEncoder, hardware_encoder_when_the_probe_found_one) {
  set_hardware_encoder_for_tests(HardwareEncoder::Nvenc);
  EXPECT_EQ(build_video_encoder_args(plan("mkv", "h264"), false),
            (Args{"-c:v", "h264_nvenc", "-pix_fmt", "yuv420p", "-rc", "cbr", "-b:v", "8000k", "-maxrate", "8000k",
                  "-bufsize", "16000k", "-preset", "p4", "-tune", "ll", "-profile:v", "high"}));
  // VPx stays software whatever the probe found.
  EXPECT_EQ(build_video_encoder_args(plan("webm", "vp9"), true)[1], "libvpx-vp9");
  // The order of the lines does not decide: NVENC is chosen although the AMF line comes first. A
  // listing with just libx264 gives None.
  EXPECT_EQ(hardware_encoder_in_listing(" V....D H264_AMF\n V....D h264_nvenc\n"), HardwareEncoder::Nvenc);
  EXPECT_EQ(hardware_encoder_in_listing(" V....D h264_qsv"), HardwareEncoder::Qsv);
  EXPECT_EQ(hardware_encoder_in_listing(" V....D libx264"), HardwareEncoder::None);
}

// The AMD/Intel road on Linux is VA-API: the device and the NV12 upload come with the encoder.
TEST_F(SoftwareEncoder, vaapi_encoder_list) {
  // On this platform the Amf value selects VA-API, so the list must name h264_vaapi. The device
  // and the upload filter stand before the codec, because VA-API encodes frames that lie in GPU
  // memory.
  set_hardware_encoder_for_tests(HardwareEncoder::Amf);
  const Args vaapi{"-vaapi_device", "/dev/dri/renderD128", "-vf", "format=nv12,hwupload", "-c:v", "h264_vaapi",
                   "-rc_mode", "CBR", "-b:v", "8000k", "-maxrate", "8000k", "-bufsize", "16000k"};
  EXPECT_EQ(build_video_encoder_args(plan("mkv", "h264"), false), vaapi);
  // The dashcam flag changes nothing here, unlike in the software lists.
  EXPECT_EQ(build_video_encoder_args(plan("mkv", "h264"), true), vaapi);
  Args mp4 = vaapi;
  extend_ffmpeg_args(mp4, {"-tag:v", "avc1", "-movflags", "+faststart"});
  EXPECT_EQ(build_video_encoder_args(plan("mp4", "h264"), false), mp4);
  // Upper-case names are recognised too, so the match ignores case.
  EXPECT_EQ(hardware_encoder_in_listing(" V....D H264_VAAPI  H.264/AVC (VAAPI)"), HardwareEncoder::Amf);
}

// The probe asks a stand-in FFmpeg: its listing on standard output, then a test encode
// that the stand-in accepts only in the form a real VA-API encode needs.
TEST(HardwareProbe, lists_then_confirms_with_a_test_encode) {
  const std::string vaapi_listing = "printf ' V....D libx264  H.264\\n V....D h264_vaapi  H.264/AVC (VAAPI)\\n'";
  const std::string accepts_vaapi =
      "case \" $* \" in *' -vaapi_device /dev/dri/renderD128'*' -vf format=nv12,hwupload'*' -c:v h264_vaapi '*) "
      "exit 0;; esac";
  struct Case {
    const char* name;
    std::string listing;
    // Shell text run for any call that does not ask for the encoder list. When it is empty, or its
    // pattern does not match, the script falls through to exit 1 and so refuses the encode.
    std::string encode;
    HardwareEncoder want;
  } cases[] = {
      {"listed and accepted", vaapi_listing, accepts_vaapi, HardwareEncoder::Amf},
      {"listed, test encode refused", vaapi_listing, "", HardwareEncoder::None},
      {"not listed", "printf ' V....D libx264  H.264\\n'", accepts_vaapi, HardwareEncoder::None},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    // A call with -encoders prints the listing and succeeds; all others go on to the encode text.
    // The doubled backslashes in the listing leave the newlines for the shell's printf to make.
    const auto program = dir.write("ffmpeg", "#!/bin/sh\ncase \" $* \" in *' -encoders '*) " + c.listing +
                                                 "; exit 0;; esac\n" + c.encode + "\necho \"refused: $*\" >&2\nexit 1\n");
    ::chmod(program.c_str(), 0755);
    // Both answers are needed. In the last case the test encode would be accepted, but the encoder
    // is not listed, so the result is still None.
    EXPECT_EQ(probe_hardware_encoder_with(program), c.want) << c.name;
  }
}

TEST_F(SoftwareEncoder, audio_encoder_lists) {
  auto audio = [](std::string container, std::string codec, bool include, std::uint32_t rate = 48000) {
    VideoExportPlan p = plan(std::move(container), "h264");
    p.codec = std::move(codec);
    p.include = include;
    p.sampleRateHz = rate;
    return build_audio_encoder_args(p);
  };
  // With sound left out the codec does not matter, and -an is the whole list.
  EXPECT_EQ(audio("mp4", "aac", false), Args{"-an"});
  EXPECT_EQ(audio("mp4", "opus", true),
            (Args{"-c:a", "aac", "-profile:a", "aac_low", "-aac_is", "0", "-b:a", "128k", "-ar", "48000", "-ac", "2"}));
  // PCM has no bitrate option, as its size follows from the sample rate and the channels.
  EXPECT_EQ(audio("mkv", "pcm", true, 44100), (Args{"-c:a", "pcm_s16le", "-ar", "44100", "-ac", "2"}));
  EXPECT_EQ(audio("webm", "opus", true),
            (Args{"-c:a", "libopus", "-apply_phase_inv", "0", "-b:a", "128k", "-ar", "48000", "-ac", "2"}));
}

TEST_F(SoftwareEncoder, dashcam_clip_arguments) {
  VideoExportPlan p = plan("mov", "h264");
  p.include = false;
  // A sound file is passed although the plan leaves sound out. It must then be ignored entirely:
  // one input, no -map, and -an just before the output.
  const Args clip = mux_dashcam_clip(p, "v.mkv", std::string("a.pcm"), "out.mov", 0, true);
  // -sseof is an input option, so it has to stand before the -i it applies to. A length of 0
  // becomes -0.001 to remain a position before the end of the file.
  EXPECT_EQ(Args(clip.begin(), clip.begin() + 8),
            (Args{"-hide_banner", "-loglevel", "error", "-y", "-sseof", "-0.001", "-i", "v.mkv"}));
  EXPECT_EQ(std::count(clip.begin(), clip.end(), "-i"), 1);
  EXPECT_EQ(std::count(clip.begin(), clip.end(), "-map"), 0);
  EXPECT_EQ(std::count(clip.begin(), clip.end(), "-movflags"), 0);
  EXPECT_EQ(clip.back(), "out.mov");
  EXPECT_EQ(clip[clip.size() - 2], "-an");
  // Index 5 is the value of -sseof. Lengths are capped at one hour, so 5000 gives -3600, while
  // 12.5 passes through unchanged.
  EXPECT_EQ(mux_dashcam_clip(p, "v", std::nullopt, "o", 5000, false)[5], "-3600");
  EXPECT_EQ(mux_dashcam_clip(p, "v", std::nullopt, "o", 12.5, false)[5], "-12.5");
}

TEST_F(SoftwareEncoder, live_encode_reads_timed_frames_and_writes_matroska) {
  const Args args = live_encode_args(plan("mp4", "h264"), {1920, 1080}, "/w/intermediate.mkv");
  // Frames arrive on standard input already wrapped in Matroska, which is how each one brings its
  // own time along.
  EXPECT_EQ(Args(args.begin(), args.begin() + 8),
            (Args{"-hide_banner", "-loglevel", "error", "-y", "-f", "matroska", "-i", "pipe:0"}));
  // The intermediate is Matroska: no tag, no faststart.
  EXPECT_EQ(std::count(args.begin(), args.end(), "-movflags"), 0);
  EXPECT_EQ(std::count(args.begin(), args.end(), "-tag:v"), 0);
  EXPECT_EQ(Args(args.end() - 4, args.end()), (Args{"-fps_mode", "vfr", "-an", "/w/intermediate.mkv"}));
  // Written out cluster by cluster, so a killed encoder leaves a playable part.
  EXPECT_EQ(Args(args.end() - 8, args.end() - 4), (Args{"-flush_packets", "1", "-cluster_time_limit", "1000"}));
  // Frames keep their own times: the rate control follows them, not one frame a tick.
  EXPECT_EQ(std::count(args.begin(), args.end(), "nal-hrd=cbr"), 1);
  const Args dashcam = dashcam_encode_args(plan("mp4", "h264"), {1920, 1080}, "/w");
  // The dashcam encode keeps force-cfr, unlike the live one, whose frames may be unevenly spaced.
  EXPECT_EQ(std::count(dashcam.begin(), dashcam.end(), "nal-hrd=cbr:force-cfr=1"), 1);
}

// Only the dashcam's live x264 encode drops look-ahead and B-frames and bounds its
// frame threads: those hold whole frames for as long as the dashcam runs.
TEST_F(SoftwareEncoder, dashcam_live_x264_holds_few_frames) {
  const Args bounded_1080{"-tune", "zerolatency", "-threads", "2", "-x264opts", "sliced-threads=0:subme=0"};
  // Returns up to six entries starting at -tune, or an empty list when the option is absent. An
  // empty result therefore means that the bounds were not applied.
  auto tail_of = [](const Args& args) {
    const auto at = std::find(args.begin(), args.end(), "-tune");
    return at == args.end() ? Args{} : Args(at, std::min(at + 6, args.end()));
  };
  EXPECT_EQ(tail_of(dashcam_encode_args(plan("mp4", "h264"), {1920, 1080}, "/w")), bounded_1080);
  EXPECT_EQ(tail_of(dashcam_encode_args(plan("mp4", "h264"), {1280, 720}, "/w")), bounded_1080);
  // Index 3 is the value of -threads. It grows with the picture: 2 up to 1920x1080, 4 at 2560x1440
  // and 8 at 3840x2160.
  EXPECT_EQ(tail_of(dashcam_encode_args(plan("mkv", "h264"), {3840, 2160}, "/w"))[3], "8");
  EXPECT_EQ(tail_of(dashcam_encode_args(plan("mkv", "h264"), {2560, 1440}, "/w"))[3], "4");
  EXPECT_EQ(tail_of(live_encode_args(plan("mp4", "h264"), {1920, 1080}, "/w/intermediate.mkv")), Args{});
  EXPECT_EQ(tail_of(dashcam_encode_args(plan("webm", "vp9"), {1920, 1080}, "/w")), Args{});
  // The hardware list for the dashcam has no -tune at all, whereas the ordinary NVENC list carries
  // -tune ll.
  set_hardware_encoder_for_tests(HardwareEncoder::Nvenc);
  EXPECT_EQ(tail_of(dashcam_encode_args(plan("mp4", "h264"), {1920, 1080}, "/w")), Args{});
}

TEST_F(SoftwareEncoder, finishing_runs_carry_the_clip_limit) {
  VideoExportPlan p = plan("mp4", "h264");
  // The flag before the length says whether the clip is limited. With it the length is written
  // with three decimals; without it, as in the MOV case below, no -t appears.
  const Args mux = mux_video_with_pcm(p, "v.mp4", "a.pcm", "out.mp4", true, 30);
  // A frame limit would end the file at the last video frame and cut the sound's
  // last packets; the video comes in already cut to its frames.
  EXPECT_EQ(Args(mux.end() - 3, mux.end()), (Args{"-t", "30.000", "out.mp4"}));
  EXPECT_EQ(std::find(mux.begin(), mux.end(), "-frames:v"), mux.end());
  EXPECT_NE(std::find(mux.begin(), mux.end(), "+faststart"), mux.end());
  // Time counted in frames, so the Matroska intermediate's millisecond stamps come out exact.
  EXPECT_EQ(*(std::find(mux.begin(), mux.end(), "-video_track_timescale") + 1), "30");
  p.container = "mov";
  const Args mux_mov = mux_video_with_pcm(p, "v.mp4", "a.pcm", "out.mov", false, 30);
  EXPECT_EQ(std::find(mux_mov.begin(), mux_mov.end(), "+faststart"), mux_mov.end());
  EXPECT_EQ(std::find(mux_mov.begin(), mux_mov.end(), "-t"), mux_mov.end());
  const Args repack = repack_video_mp4("i.mkv", "r.mp4", 30, true, 10.5);
  // The frame limit is the length times the frame rate: 10.5 × 30 = 315. This run has no sound, so
  // a limit on frames cuts nothing else short.
  EXPECT_EQ(Args(repack.end() - 5, repack.end()), (Args{"-t", "10.500", "-frames:v", "315", "r.mp4"}));
  const Args reencode = reencode_video_cbr(8000, "i.mkv", "r.mp4", true, false, 0);
  // Checked by position: index 11 is the preset, so an option added earlier in the list moves it
  // and fails this line.
  EXPECT_EQ(reencode[11], "veryfast");
  EXPECT_EQ(reencode.back(), "r.mp4");
  const Args copy = copy_video_only(plan("webm", "vp9"), "i.mkv", "o.webm", true, 1);
  EXPECT_EQ(Args(copy.end() - 6, copy.end()), (Args{"-an", "-t", "1.000", "-frames:v", "30", "o.webm"}));
  // The option belongs to FFmpeg's MP4 and MOV writers and has no place in a WebM run.
  EXPECT_EQ(std::find(copy.begin(), copy.end(), "-video_track_timescale"), copy.end());
}

// What FFmpeg reports of each stream of a file: "video,0.000000,…" lines.
std::string stream_starts(const std::filesystem::path& file) {
  // ffprobe is run through the same helper as FFmpeg. It reports on standard output, so the merge
  // flag is needed to find its answer in error_bytes. If it cannot be started, the empty string
  // makes the caller's search fail.
  auto out = run_ffmpeg_output("/usr/bin/ffprobe",
                               {"-v", "error", "-show_entries", "stream=codec_type,start_time", "-of", "csv=p=0",
                                file.string()},
                               std::nullopt, true);
  return out ? out->error_bytes : std::string();
}

TEST(RecordingMux, the_picture_starts_at_zero_with_b_frames) {
  // x264's B-frames decode before they show; a mux that shifted the decode times to
  // zero started the picture two frames late and made the file that much longer.
  testing::TempDir dir;
  const std::string video = (dir.path() / "intermediate.mkv").string();
  const std::string pcm = (dir.path() / "audio.pcm").string();
  // The default settings of libx264 at this preset use B-frames, which the test depends on:
  // without them decode order and display order are the same and nothing could shift.
  auto made = run_ffmpeg({"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                          "testsrc=size=320x240:rate=30", "-t", "2", "-c:v", "libx264", "-preset", "fast", video});
  ASSERT_TRUE(made && made->success);
  made = run_ffmpeg({"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "sine=sample_rate=48000",
                     "-t", "2", "-f", "s16le", "-ac", "2", pcm});
  ASSERT_TRUE(made && made->success);
  for (const char* container : {"mkv", "mp4"}) {
    SCOPED_TRACE(container);
    VideoExportPlan p = plan(container, "h264");
    // Raw PCM has no header, so the plan must state the rate at which the sine above was made. A
    // different value would change the length of the sound.
    p.sampleRateHz = 48000;
    p.fps = 30;
    const auto out = dir.path() / (std::string("out.") + container);
    const auto muxed = run_ffmpeg(mux_video_with_pcm(p, video, pcm, out.string(), true, 2.0));
    ASSERT_TRUE(muxed && muxed->success) << (muxed ? muxed->text : muxed.error().message());
    const std::string starts = stream_starts(out);
    // The search covers just the start time of the picture; that of the sound is not compared.
    EXPECT_NE(starts.find("video,0.000000"), std::string::npos) << starts;
  }
}

TEST(RecordingPadding, pcm_fitted_to_the_video_length) {
  // A stereo frame takes 4 bytes, so 48000 × 4 × 10.5 = 2016000. Zero and negative lengths both
  // give 0, which keeps a negative value from turning into a huge unsigned size.
  EXPECT_EQ(pcm_bytes_for_duration(48000, 10.5), 2016000u);
  EXPECT_EQ(pcm_bytes_for_duration(44100, 0), 0u);
  EXPECT_EQ(pcm_bytes_for_duration(48000, -3), 0u);
}

}  // namespace
}  // namespace pixtrove
