/*
 * Translates the resampler setting between kinds, names and the variable's text, and builds the
 * resampler that a kind selects.
 */
#include "pipeline/resampler.hpp"

#include "pipeline/polyphase_resampler.hpp"
#include "pipeline/streaming_resampler.hpp"

namespace talvorin {

std::string_view resamplerName(ResamplerKind kind) {
  return kind == ResamplerKind::hq ? "hq" : "linear";
}

ResamplerChoice parseResamplerChoice(const char* value) {
  if (value == nullptr) return {};
  const std::string_view text(value);
  if (text.empty() || text == "linear") return {};
  // Only the exact lower-case "hq" selects the filtered resampler; "HQ" or " hq" fall through to
  // the unknown-value branch.
  if (text == "hq") return {ResamplerKind::hq, std::nullopt};
  return {ResamplerKind::linear, std::string(text)};
}

std::unique_ptr<Resampler> makeResampler(ResamplerKind kind) {
  if (kind == ResamplerKind::hq) return std::make_unique<PolyphaseResampler>();
  // Any kind other than hq gets the linear-interpolating resampler.
  return std::make_unique<StreamingResampler>();
}

}  // namespace talvorin
