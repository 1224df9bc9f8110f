#pragma once
// What the main window's tests of the real binary share: pages as a cell serves them, and the
// binary started on such a cell with a BROWSER program that records where it was sent.
#include "desktop_process.hpp"
#include "fake_http_server.hpp"
#include "recording_browser.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace ks::test {

// What the tests look for in the window and the log.
inline const std::string connect_view = "kestrune://app/index.html?view=connect";
inline const std::string leads_elsewhere = "WARN ks_desktop: the organization's address leads to another site url=";
inline const std::string window_ignored =
    "INFO ks_desktop: a page asked for a window of another site without a person's act; ignored url=";

inline Reply html(const std::string& body) {
    return {
        200, {{"Content-Type", "text/html; charset=utf-8"}}, "<!doctype html><html><body>" + body + "</body></html>"};
}

// Starts the binary with `organization` saved and BROWSER recording into `browser`, then waits
// until the organization's page finished loading in the main window.
inline void start_on_organization(DesktopProcess& run, const RecordingBrowser& browser,
                                  const std::string& organization) {
    run.save_organization(organization);
    run.start({{"BROWSER", browser.program().string()}});
    ASSERT_TRUE(run.wait_for_log(page_finished(organization), std::chrono::seconds(20))) << run.log();
}

} // namespace ks::test
