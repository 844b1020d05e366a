/*
 * Runs the helper binary as a child and collects its output while a test inspects it from its own
 * thread. Two reader threads fill state shared under mutex_. Standard error becomes JSON events.
 * Standard output becomes either more JSON lines or, in capture mode, bytes fed to a FrameReader
 * whose decoded samples the accessors scale to floats. The free functions then measure those 16
 * kHz samples: level, peak, pitch by zero crossings and tone amplitude by Goertzel, most of them
 * leaving out the runs of exact silence that a server inserts.
 */
#include "helper_run.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>

namespace talvorin::testing {

std::string helperPath() {
  return TALVORIN_HELPER_PATH;
}

namespace {

std::vector<std::string> commandLine(const HelperOptions& options) {
  // The helper's path comes first, then the arguments in order; the environment goes to Subprocess
  // separately.
  std::vector<std::string> argv{helperPath()};
  argv.insert(argv.end(), options.arguments.begin(), options.arguments.end());
  return argv;
}

}  // namespace

HelperRun::HelperRun(HelperOptions options)
    : process_(commandLine(options), options.environment), stdoutReleased_(options.readStdout) {
  // The readers start in the body, once every member they touch, mutex_ and frames_ included, is
  // built.
  stderrReader_ = std::thread([this] { readLines(process_.stderrFd(), events_); });
  if (options.watchMode) {
    stdoutReader_ = std::thread([this] { readLines(process_.stdoutFd(), stdoutEvents_); });
  } else {
    // In capture mode this thread exists even when readStdout is false; readFrames blocks until
    // releaseStdout() or destruction.
    stdoutReader_ = std::thread([this] { readFrames(); });
  }
}

HelperRun::~HelperRun() {
  process_.signal(SIGKILL);
  process_.waitForExit(std::chrono::seconds(10));
  {
    std::lock_guard lock(mutex_);
    // stopping_ wakes a readFrames still waiting for release, which then returns without reading;
    // without it the join below would block forever.
    stopping_ = true;
  }
  released_.notify_all();
  // The child is gone, so both pipes reach end of file and the readers end.
  stderrReader_.join();
  stdoutReader_.join();
}

void HelperRun::releaseStdout() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock so the waiter's predicate cannot miss it between its check and its wait.
    stdoutReleased_ = true;
  }
  released_.notify_all();
}

void HelperRun::readLines(int fd, std::vector<nlohmann::json>& into) {
  std::string pending;
  char buffer[4096];
  for (;;) {
    const ssize_t count = read(fd, buffer, sizeof buffer);
    // End of file (0) or an error (-1) ends the reader; a last line with no newline stays in
    // pending and is dropped.
    if (count <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(count));
    std::size_t end = 0;
    while ((end = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      // With exceptions off, bad JSON parses to a discarded value, and the raw line is kept as a
      // string instead, so events() still shows it.
      nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
      // The lock covers only the push, so parsing never holds up the test thread.
      std::lock_guard lock(mutex_);
      into.push_back(parsed.is_discarded() ? nlohmann::json(line) : std::move(parsed));
    }
  }
}

void HelperRun::readFrames() {
  {
    std::unique_lock lock(mutex_);
    released_.wait(lock, [this] { return stdoutReleased_ || stopping_; });
    // Woken by stopping_ alone, the run is being destroyed, so nothing is read.
    if (!stdoutReleased_) return;
  }
  const int fd = process_.stdoutFd();
  std::uint8_t buffer[8192];
  for (;;) {
    // An odd-sized buffer now and then, so that lengths and samples split across reads.
    const ssize_t count = read(fd, buffer, sizeof buffer - 3);
    if (count <= 0) break;
    std::lock_guard lock(mutex_);
    // Fed under the lock because the accessors read frames_ from the test thread.
    frames_.feed(buffer, static_cast<std::size_t>(count));
  }
}

std::vector<nlohmann::json> HelperRun::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<nlohmann::json> HelperRun::stdoutEvents() const {
  std::lock_guard lock(mutex_);
  return stdoutEvents_;
}

std::size_t HelperRun::countOf(const std::string& type) const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  // Raw-string events never count; an object with no "type" counts only when `type` is empty.
  for (const auto& event : events_) count += event.is_object() && event.value("type", "") == type;
  return count;
}

std::vector<std::string> HelperRun::eventTypes() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> types;
  for (const auto& event : events_) {
    types.push_back(event.is_object() ? event.value("type", "?") : "(not json)");
  }
  return types;
}

std::size_t HelperRun::frameCount() const {
  std::lock_guard lock(mutex_);
  return frames_.payloadSizes().size();
}

std::size_t HelperRun::sampleCount() const {
  std::lock_guard lock(mutex_);
  return frames_.samples().size();
}

std::vector<std::uint32_t> HelperRun::payloadSizes() const {
  std::lock_guard lock(mutex_);
  return frames_.payloadSizes();
}

bool HelperRun::framesBroken() const {
  std::lock_guard lock(mutex_);
  return frames_.broken();
}

std::vector<float> HelperRun::samplesFrom(std::size_t first) const {
  std::lock_guard lock(mutex_);
  const auto& samples = frames_.samples();
  std::vector<float> result;
  for (std::size_t i = first; i < samples.size(); ++i) {
    // Full scale is 32768: a sample of 16384 gives 0.5, and -32768 gives -1.0.
    result.push_back(static_cast<float>(samples[i]) / 32768.0F);
  }
  return result;
}

std::vector<float> HelperRun::tail(std::size_t count) const {
  const std::size_t total = sampleCount();
  // With fewer samples than `count` all are returned: a total of 500 and a count of 800 start at
  // 0.
  return samplesFrom(total > count ? total - count : 0);
}

std::vector<float> HelperRun::nextSeconds(double seconds, double timeout) const {
  const std::size_t first = sampleCount();
  // At 16000 samples a second, 0.5 s wants 8000; any extra that arrived during the wait is cut,
  // and a timeout returns fewer.
  const auto wanted = static_cast<std::size_t>(seconds * 16000.0);
  waitUntil([&] { return sampleCount() >= first + wanted; }, timeout);
  auto samples = samplesFrom(first);
  if (samples.size() > wanted) samples.resize(wanted);
  return samples;
}

namespace {

// The stretches of a signal between runs of exact silence (16 samples or more). A server that
// misses a cycle hands its monitors silence (PipeWire without realtime scheduling does, every
// second or so, for 256 frames); the checks of pitch and level measure the audio around it.
std::vector<std::pair<std::size_t, std::size_t>> audibleStretches(
    const std::vector<float>& samples) {
  constexpr std::size_t kSilentRun = 16;
  std::vector<std::pair<std::size_t, std::size_t>> stretches;
  std::size_t start = 0;
  // Example: 100 audible samples, then 20 zeros, then 50 audible give (0,100) and (120,170); a run
  // of 5 zeros stays inside its stretch.
  for (std::size_t i = 0; i < samples.size();) {
    std::size_t end = i;
    while (end < samples.size() && samples[end] == 0.0F) ++end;
    if (end - i >= kSilentRun) {
      if (i > start) stretches.emplace_back(start, i);
      start = end;
      i = end;
    } else {
      // A short zero run is skipped whole and a nonzero sample steps by one, so the loop always
      // advances.
      i = end == i ? i + 1 : end;
    }
  }
  // An input that is all zeros and at least 16 long yields no stretch at all.
  if (samples.size() > start) stretches.emplace_back(start, samples.size());
  return stretches;
}

double goertzel(const float* samples, std::size_t count, double frequency, double sampleRate) {
  // For 1000 Hz at 16 kHz the coefficient is 2·cos(π/8), about 1.848.
  const double coefficient = 2.0 * std::cos(2.0 * std::numbers::pi * frequency / sampleRate);
  double previous = 0.0;
  double beforePrevious = 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    const double current = samples[i] + coefficient * previous - beforePrevious;
    beforePrevious = previous;
    previous = current;
  }
  const double power = previous * previous + beforePrevious * beforePrevious -
                       coefficient * previous * beforePrevious;
  // power is the squared DFT magnitude at `frequency`; 2·sqrt(power)/N turns it into a sine's
  // amplitude, so a 0.5 sine filling whole cycles reads about 0.5. max keeps rounding from going
  // negative.
  return 2.0 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(count);
}

}  // namespace

double rms(const std::vector<float>& samples) {
  double sum = 0.0;
  std::size_t count = 0;
  for (const auto& [first, end] : audibleStretches(samples)) {
    for (std::size_t i = first; i < end; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    count += end - first;
  }
  // Only audible samples enter both sum and count; with none the result is 0.
  return count == 0 ? 0.0 : std::sqrt(sum / static_cast<double>(count));
}

float peak(const std::vector<float>& samples) {
  float result = 0.0F;
  for (const float sample : samples) result = std::max(result, std::fabs(sample));
  return result;
}

double zeroCrossingHz(const std::vector<float>& samples, double sampleRate) {
  std::size_t crossings = 0;
  std::size_t count = 0;
  for (const auto& [first, end] : audibleStretches(samples)) {
    for (std::size_t i = first + 1; i < end; ++i) {
      // A sign change counts as a crossing, and an exact zero counts as nonnegative.
      crossings += (samples[i - 1] < 0.0F) != (samples[i] < 0.0F);
    }
    count += end - first;
  }
  if (count < 2) return 0.0;
  // Example: 2000 crossings over 16000 samples at 16 kHz are 2000 / 2 / 1 s = 1000 Hz.
  return static_cast<double>(crossings) / 2.0 / (static_cast<double>(count) / sampleRate);
}

double toneAmplitude(const std::vector<float>& samples, double frequency, double sampleRate) {
  // Each stretch on its own, weighted by its length: the phase does not carry over a gap.
  // Stretches shorter than 0.1 s would blur neighbouring tones into each other.
  const auto minimum = static_cast<std::size_t>(sampleRate / 10.0);
  double weighted = 0.0;
  std::size_t count = 0;
  for (const auto& [first, end] : audibleStretches(samples)) {
    if (end - first < minimum) continue;
    weighted += goertzel(samples.data() + first, end - first, frequency, sampleRate) *
                static_cast<double>(end - first);
    count += end - first;
  }
  // When no stretch is long enough, the whole signal is measured, gaps included.
  if (count == 0) {
    return samples.empty() ? 0.0 : goertzel(samples.data(), samples.size(), frequency, sampleRate);
  }
  return weighted / static_cast<double>(count);
}

namespace {

// The median of `measure` over blocks of 0.05 s: over all of `samples`, or with `audibleOnly`
// over those between runs of exact silence. nullopt when there is no such block.
template <typename Measure>
std::optional<double> medianOverBlocks(const std::vector<float>& samples, double sampleRate,
                                       bool audibleOnly, Measure measure) {
  // At 16 kHz a block is 800 samples; a stretch's remainder under 800 is dropped.
  const auto block = static_cast<std::size_t>(sampleRate / 20.0);
  const auto stretches =
      audibleOnly ? audibleStretches(samples)
                  : std::vector<std::pair<std::size_t, std::size_t>>{{0, samples.size()}};
  std::vector<double> values;
  for (const auto& [first, end] : stretches) {
    for (std::size_t at = first; at + block <= end; at += block) {
      values.push_back(measure(samples.data() + at, block));
    }
  }
  if (values.empty()) return std::nullopt;
  // The upper middle: of four values, the third smallest.
  const auto middle = values.begin() + static_cast<long>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

}  // namespace

double steadyToneAmplitude(const std::vector<float>& samples, double frequency, double sampleRate) {
  const auto level =
      medianOverBlocks(samples, sampleRate, true, [&](const float* block, std::size_t count) {
        return goertzel(block, count, frequency, sampleRate);
      });
  // With no full block, the stretch-weighted amplitude is used instead.
  return level ? *level : toneAmplitude(samples, frequency, sampleRate);
}

double steadyRms(const std::vector<float>& samples, double sampleRate) {
  // Silence counts here: it is what a signal that lasts must not rise above.
  const auto level =
      medianOverBlocks(samples, sampleRate, false, [](const float* block, std::size_t count) {
        double sum = 0.0;
        for (std::size_t i = 0; i < count; ++i) sum += static_cast<double>(block[i]) * block[i];
        return std::sqrt(sum / static_cast<double>(count));
      });
  // With fewer than one block of samples, the gap-skipping rms is used instead.
  return level ? *level : rms(samples);
}

}  // namespace talvorin::testing
