// The main frame's load reports from the engine's signals in each order the engine gives them,
// including the orders a test with a real web view meets only by chance: the next load's page
// announced before the current load's end, a page announced before its load's start.
#include <ks/shell/gtk/load_reports.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using ks::shell::gtk::LoadReports;

TEST(LoadReports, EachLoadReportsItsOwnStartCommitAndFinish) {
    struct Case {
        const char* name;
        std::function<void(LoadReports&)> signals;
        std::vector<std::string> reports;
    };
    const Case cases[] = {
        {"a page",
         [](LoadReports& l) { l.started(), l.main_resource("A"), l.committed("A"), l.finished(); },
         {"started A", "committed A", "finished A"}},
        {"its page announced before its start",
         [](LoadReports& l) { l.main_resource("A"), l.started(), l.committed("A"), l.finished(); },
         {"started A", "committed A", "finished A"}},
        {"the next page announced before the current load's end",
         [](LoadReports& l) {
             l.started(), l.main_resource("A"), l.committed("A");
             l.main_resource("B"), l.finished();
             l.started(), l.committed("B"), l.finished();
         },
         {"started A", "committed A", "finished A", "started B", "committed B", "finished B"}},
        {"a page known only from its commit",
         [](LoadReports& l) { l.started(), l.committed("A"), l.finished(); },
         {"started A", "committed A", "finished A"}},
        {"a redirect",
         [](LoadReports& l) {
             l.started(), l.main_resource("A"), l.redirected("B"), l.committed("B"), l.committed("B"), l.finished();
         },
         {"started A", "started B", "committed B", "finished B"}},
        {"a page that never finishes, left for another",
         [](LoadReports& l) {
             l.started(), l.main_resource("A"), l.committed("A"), l.dropped(), l.finished();
             l.started(), l.main_resource("B"), l.committed("B"), l.finished();
         },
         {"started A", "committed A", "started B", "committed B", "finished B"}},
        {"a redirect the navigation handler refused",
         [](LoadReports& l) { l.started(), l.main_resource("A"), l.dropped(), l.finished(); },
         {"started A"}},
        {"a load that fails before its page",
         [](LoadReports& l) { l.started(), l.failed("A"), l.finished(); },
         {"started A", "finished A"}},
        {"an end without a start", [](LoadReports& l) { l.committed("A"), l.finished(); }, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> reports;
        LoadReports loads([&](const std::string& url, ks::shell::PageLoadPhase phase) {
            reports.push_back(std::string(ks::shell::page_load_phase_name(phase)) + " " + url);
        });
        c.signals(loads);
        EXPECT_EQ(reports, c.reports) << c.name;
    }
}

} // namespace
