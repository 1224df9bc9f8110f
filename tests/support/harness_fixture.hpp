#pragma once
// A harness folder for tests: a temporary folder holding the fake harness
// (tests/e2e/fake_harness.js) as dist/desktop-main.js, its plan.json (one behaviour per start)
// and what the fake reports: starts.jsonl (one JSON line per start), ends.jsonl (one per end
// of its input seen) and written.jsonl (one per output written in full, when planned). Header-only: it uses the test program's KS_SOURCE_DIR.
#include "poll.hpp"
#include <ks/base/url.hpp>
#include <ks/local/sidecar.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ks::test {

// Waits for the condition, checking it every 5 ms; its value at the end.
[[nodiscard]] inline bool soon(const std::function<bool()>& condition,
                               std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return poll_until(condition, limit, std::chrono::milliseconds(5));
}

class HarnessFolder {
public:
    HarnessFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ks-harness-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
        std::filesystem::create_directories(path_ / "dist");
        std::filesystem::copy_file(std::filesystem::path(KS_SOURCE_DIR) / "tests" / "e2e" / "fake_harness.js",
                                   path_ / "dist" / "desktop-main.js");
        plan({nlohmann::json::object()});
    }
    ~HarnessFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    HarnessFolder(const HarnessFolder&) = delete;
    HarnessFolder& operator=(const HarnessFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // The behaviour of each start in turn; the last one repeats.
    void plan(const std::vector<nlohmann::json>& starts) {
        std::ofstream(path_ / "plan.json") << nlohmann::json(starts).dump();
    }

    std::vector<nlohmann::json> starts() const { return lines("starts.jsonl"); }
    std::vector<nlohmann::json> ends() const { return lines("ends.jsonl"); }
    std::vector<nlohmann::json> written() const { return lines("written.jsonl"); }

    // A spec that runs the fake with node from PATH.
    ks::local::sidecar::Spec spec() const {
        return {.node = "node",
                .harness = path_,
                .home = path_ / "home" / "agent",
                .gateway = *ks::url::Url::parse("https://cell.example/"),
                .api = *ks::url::Url::parse("http://127.0.0.1:9/"),
                .token = "the-token",
                .ready = std::chrono::seconds(20)};
    }

private:
    std::vector<nlohmann::json> lines(const char* name) const {
        std::vector<nlohmann::json> out;
        std::ifstream in(path_ / name);
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty()) continue;
            auto parsed = nlohmann::json::parse(line, nullptr, false);
            if (!parsed.is_discarded()) out.push_back(std::move(parsed));
        }
        return out;
    }

    std::filesystem::path path_;
};

} // namespace ks::test
