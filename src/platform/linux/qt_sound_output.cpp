#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMediaDevices>
#include <QThread>
#include <QTimer>

#include <algorithm>

#include "platform/sound_output.h"

namespace pixtrove::platform {
namespace {

using std::chrono::milliseconds;

std::optional<QAudioFormat::SampleFormat> qt_sample_format(std::uint16_t bits) {
  switch (bits) {
    case 8: return QAudioFormat::UInt8;
    case 16: return QAudioFormat::Int16;
    case 32: return QAudioFormat::Int32;
    default: return std::nullopt;
  }
}

const char* sink_error_text(QAudio::Error error) {
  switch (error) {
    case QAudio::OpenError: return "the audio device could not be opened";
    case QAudio::IOError: return "audio device input/output error";
    case QAudio::UnderrunError: return "audio underrun";
    case QAudio::FatalError: return "the audio device is not usable";
    case QAudio::NoError: break;
  }
  return "no error";
}

// Runs the event loop until `done` or the deadline.
void wait_until(QEventLoop& loop, const std::function<bool()>& done, milliseconds limit) {
  QElapsedTimer clock;
  clock.start();
  QTimer tick;
  QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
    if (done() || clock.elapsed() >= limit.count()) loop.quit();
  });
  tick.start(5);
  if (!done()) loop.exec();
}

}  // namespace

std::optional<SoundOutputFailure> play_sound_multimedia(const PcmSound& sound, const std::function<void()>& heard,
                                                        std::stop_token stop) {
  using Step = SoundOutputFailure::Step;
  if (!QCoreApplication::instance()) return SoundOutputFailure{Step::Output, "no application instance"};
  const QAudioDevice device = QMediaDevices::defaultAudioOutput();
  if (device.isNull()) return SoundOutputFailure{Step::Output, "no default audio output device"};

  const auto sample_format = qt_sample_format(sound.bits_per_sample);
  if (!sample_format) {
    return SoundOutputFailure{Step::Sink, "unsupported sample size " + std::to_string(sound.bits_per_sample) + " bits"};
  }
  QAudioFormat format;
  format.setSampleRate(int(sound.sample_rate));
  format.setChannelCount(sound.channels);
  format.setSampleFormat(*sample_format);
  if (!device.isFormatSupported(format)) return SoundOutputFailure{Step::Sink, "format not supported by the device"};

  QEventLoop loop;
  QAudioSink sink(device, format);
  QBuffer buffer;
  buffer.setData(QByteArray::fromRawData(sound.data.data(), qsizetype(sound.data.size())));
  buffer.open(QIODevice::ReadOnly);
  QElapsedTimer clock;
  clock.start();
  sink.start(&buffer);
  if (sink.error() != QAudio::NoError || sink.state() == QAudio::StoppedState) {
    return SoundOutputFailure{Step::Sink, sink_error_text(sink.error())};
  }
  const milliseconds length = sound.duration();
  // What the device holds plays out after the last byte went to it; more than this is
  // not counted, so a device reporting a huge buffer never holds the caller long.
  const auto held = std::min(milliseconds(format.durationForBytes(sink.bufferSize()) / 1000), milliseconds(500));
  bool told = false;
  const auto tell_once_heard = [&](bool ended) {
    if (told || !(ended || clock.elapsed() >= (length + held).count())) return;
    told = true;
    if (heard) heard();
  };
  // All data handed over: the sink goes idle (or stops on an error).
  wait_until(loop, [&] {
    tell_once_heard(false);
    return stop.stop_requested() || sink.state() == QAudio::IdleState || sink.state() == QAudio::StoppedState;
  }, length + milliseconds(2000));
  // What the device still holds plays out before the sink is stopped; the sound
  // cannot end before its own length has passed since the start.
  const auto remaining = std::max(length - milliseconds(clock.elapsed()), held);
  if (remaining > milliseconds(0) && sink.state() != QAudio::StoppedState) {
    wait_until(loop, [&] {
      tell_once_heard(false);
      return stop.stop_requested();
    }, remaining);
  }
  sink.stop();
  tell_once_heard(true);
  return std::nullopt;
}

}  // namespace pixtrove::platform
