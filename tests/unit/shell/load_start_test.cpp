/*
 * Checks that ks::shell::LoadStartUrl hands each main-frame load start the URL of the latest
 * allowed decision, and never a URL that a frame has since answered. Each case replays engine
 * signals in order against a fresh instance. allowed() records a decision, and frame_answered()
 * withdraws it only when its URL matches. take() yields the remembered URL once and then an empty
 * string.
 */
#include <ks/shell/load_start.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Signals of the engine in the order they arrive, and the URL each main-frame start reports.
struct Step {
    enum Kind { Allowed, FrameAnswered, LoadEvent } kind;
    std::string url; // for a load event: the URL it must report ("" = the web view's own)
};

// A named sequence of steps; the name is streamed into each failed expectation so the failing case
// is identified.
struct Case {
    const char* name;
    std::vector<Step> steps;
};

TEST(LoadStartUrl, AStartTakesItsOwnDecisionsUrlAndNeverAFramesOne) {
    const std::vector<Case> cases = {
        {"a main-frame load", {{Step::Allowed, "http://org/a"}, {Step::LoadEvent, "http://org/a"}}},
        {"a redirect reports the web view's URL",
         {{Step::Allowed, "http://org/a"}, {Step::LoadEvent, "http://org/a"}, {Step::LoadEvent, ""}}},
        {"a frame's answer withdraws its decision",
         {{Step::Allowed, "http://org/frame"}, {Step::FrameAnswered, "http://org/frame"}, {Step::LoadEvent, ""}}},
        {"an answer of another frame leaves the main frame's decision",
         {{Step::Allowed, "http://org/a"},
          {Step::FrameAnswered, "http://org/other"},
          {Step::LoadEvent, "http://org/a"}}},
        {"the latest decision counts",
         {{Step::Allowed, "http://org/frame"}, {Step::Allowed, "http://org/a"}, {Step::LoadEvent, "http://org/a"}}},
        {"no decision at all", {{Step::LoadEvent, ""}}},
    };
    for (const auto& c : cases) {
        // A new instance for each case, so no decision carries over from the previous case.
        ks::shell::LoadStartUrl remembered;
        for (const auto& step : c.steps) {
            switch (step.kind) {
            case Step::Allowed: remembered.allowed(step.url); break;
            case Step::FrameAnswered: remembered.frame_answered(step.url); break;
            case Step::LoadEvent: EXPECT_EQ(remembered.take(), step.url) << c.name; break;
            }
        }
    }
}

} // namespace
