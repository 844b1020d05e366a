/*
 * Checks how the resampler setting is read and built. An unset or empty value and "linear" give
 * linear, and only the exact "hq" gives hq. Any other text, a different case or a trailing space
 * included, falls back to linear and is kept in unknownValue. Each kind then builds a resampler
 * whose name() is resamplerName of that kind.
 */
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "pipeline/resampler.hpp"

namespace talvorin {
namespace {

TEST(ResamplerChoice, ReadsTheVariable) {
  struct Case {
    const char* value;
    ResamplerKind kind;
    std::optional<std::string> unknown;
  };
  for (const Case& c :
       {Case{nullptr, ResamplerKind::linear, std::nullopt},
        Case{"", ResamplerKind::linear, std::nullopt},
        Case{"linear", ResamplerKind::linear, std::nullopt},
        Case{"hq", ResamplerKind::hq, std::nullopt}, Case{"HQ", ResamplerKind::linear, "HQ"},
        Case{"hq ", ResamplerKind::linear, "hq "}, Case{"sinc", ResamplerKind::linear, "sinc"}}) {
    // A null pointer stands for an unset variable and is read like an empty value.
    const ResamplerChoice choice = parseResamplerChoice(c.value);
    EXPECT_EQ(choice.kind, c.kind) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(choice.unknownValue, c.unknown) << (c.value ? c.value : "(unset)");
  }
}

TEST(ResamplerChoice, MakesTheResamplerOfEachName) {
  for (const ResamplerKind kind : {ResamplerKind::linear, ResamplerKind::hq}) {
    const std::unique_ptr<Resampler> resampler = makeResampler(kind);
    EXPECT_EQ(resampler->name(), resamplerName(kind));
  }
  EXPECT_EQ(resamplerName(ResamplerKind::linear), "linear");
  EXPECT_EQ(resamplerName(ResamplerKind::hq), "hq");
}

}  // namespace
}  // namespace talvorin
