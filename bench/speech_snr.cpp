// Speech signal-to-noise of each resampler against a reference resampling of the same audio.
//   speech_snr SOURCE.f32 RATE REFERENCE.f32
// SOURCE: mono 32-bit floats at RATE; REFERENCE: the same audio at 16000 Hz from a
// high-quality resampler. Feeds SOURCE to each resampler in 10 ms cycles, lines the output up
// with the reference (each resampler's own delay, then the best lag within a few samples),
// and prints the ratio of the reference's energy to that of the difference, in dB.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "pipeline/polyphase_resampler.hpp"
#include "pipeline/resampler.hpp"

namespace {

std::vector<float> readFloats(const char* path) {
  std::ifstream file(path, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(file)),
                                std::istreambuf_iterator<char>());
  std::vector<float> values(bytes.size() / sizeof(float));
  std::copy(bytes.begin(), bytes.begin() + static_cast<long>(values.size() * sizeof(float)),
            reinterpret_cast<char*>(values.data()));
  return values;
}

double snrAtLag(const std::vector<float>& output, const std::vector<float>& reference, long lag) {
  double signal = 0;
  double noise = 0;
  for (std::size_t n = 0; n < reference.size(); ++n) {
    const long k = static_cast<long>(n) + lag;
    if (k < 0 || k >= static_cast<long>(output.size())) continue;
    const double difference = double{output[static_cast<std::size_t>(k)]} - reference[n];
    signal += double{reference[n]} * reference[n];
    noise += difference * difference;
  }
  return 10 * std::log10(signal / noise);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: speech_snr SOURCE.f32 RATE REFERENCE.f32\n");
    return 2;
  }
  const std::vector<float> source = readFloats(argv[1]);
  const double rate = std::stod(argv[2]);
  const std::vector<float> reference = readFloats(argv[3]);
  for (const auto kind : {talvorin::ResamplerKind::linear, talvorin::ResamplerKind::hq}) {
    const std::unique_ptr<talvorin::Resampler> resampler = talvorin::makeResampler(kind);
    const auto cycle = static_cast<std::size_t>(rate / 100);
    resampler->prepare(rate, cycle);
    std::vector<float> output;
    std::vector<float> buffer(resampler->maxOutputFrames(cycle, rate));
    for (std::size_t done = 0; done < source.size(); done += cycle) {
      const std::size_t n = std::min(cycle, source.size() - done);
      const std::size_t written =
          resampler->resample(source.data() + done, n, rate, buffer.data(), buffer.size());
      output.insert(output.end(), buffer.begin(), buffer.begin() + static_cast<long>(written));
    }
    const long delay = kind == talvorin::ResamplerKind::hq
                           ? static_cast<long>(talvorin::PolyphaseResampler::kDelayOutputSamples)
                           : 0;
    long bestLag = delay;
    for (long lag = delay - 3; lag <= delay + 3; ++lag) {
      if (snrAtLag(output, reference, lag) > snrAtLag(output, reference, bestLag)) bestLag = lag;
    }
    std::printf("%-6s %8.0f Hz: %5.1f dB at its delay of %ld samples (best lag %ld: %.1f dB)\n",
                std::string(talvorin::resamplerName(kind)).c_str(), rate,
                snrAtLag(output, reference, delay), delay, bestLag,
                snrAtLag(output, reference, bestLag));
  }
}
