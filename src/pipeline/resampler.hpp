// What the capture needs of a resampler to 16000 Hz, whichever algorithm it is, and the
// choice between the algorithms.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace talvorin {

// A streaming converter of mono float chunks at a source rate to 16000 Hz. State is carried
// from one call to the next. `prepare` does whatever allocation a source rate needs, so that
// it can run off the IO thread; `resample` then writes into a buffer the caller owns and
// allocates nothing, as long as the rate is the prepared one.
class Resampler {
 public:
  static constexpr double kTargetRate = 16000.0;

  virtual ~Resampler() = default;

  // The name the `ready` event and the environment variable use.
  virtual std::string_view name() const = 0;

  // Readies the resampler for chunks of up to `maxInputFrames` at `sourceRate` (larger
  // chunks still work, and still without allocating). Not on the IO thread.
  virtual void prepare(double sourceRate, std::size_t maxInputFrames) = 0;

  // The most samples one call with `inputFrames` at `sourceRate` can write: the capacity to
  // give `resample` so that it never runs short.
  virtual std::size_t maxOutputFrames(std::size_t inputFrames, double sourceRate) const = 0;

  // Converts the chunk into `out` and returns how many samples it wrote. A `capacity` below
  // maxOutputFrames(n, sourceRate) writes nothing and changes nothing.
  virtual std::size_t resample(const float* in, std::size_t n, double sourceRate, float* out,
                               std::size_t capacity) = 0;
};

enum class ResamplerKind { linear, hq };

std::string_view resamplerName(ResamplerKind kind);

// The value of the resampler variable read once: unset, empty or "linear" is the linear
// resampler, "hq" the anti-aliased one; anything else is the linear one too, with the value
// kept in `unknownValue` so that the caller can warn about it.
struct ResamplerChoice {
  ResamplerKind kind = ResamplerKind::linear;
  std::optional<std::string> unknownValue;
};

inline constexpr const char* kResamplerVariable = "TALVORIN_AUDIO_RESAMPLER";

// `value` is the variable's value, or null when it is unset.
ResamplerChoice parseResamplerChoice(const char* value);

std::unique_ptr<Resampler> makeResampler(ResamplerKind kind);

}  // namespace talvorin
