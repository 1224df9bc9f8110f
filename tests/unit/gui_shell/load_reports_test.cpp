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

// Drives a fresh LoadReports through each scripted run of engine signals and compares the reports
// it makes against the expected list, each report written as the phase's name, a space and the
// address. Each case builds its own LoadReports and report vector, so nothing carries from one
// case to the next. The cases check which loads get reported at all and in what order. They cover
// signals that arrive out of order, loads dropped or failed, and frames, redirects and fragments
// that must neither end nor restart the main frame's load. They also cover holds on a finish that
// lapse.
TEST(LoadReports, EachLoadReportsItsOwnStartCommitAndFinish) {
    // One scenario: its name labels a failing expectation, signals plays the engine's calls in
    // order, and reports is the exact list of reports expected.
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
             // B is announced before A's finish. The expected list has no "finished A", and the
             // next start reports B, which takes its address from this earlier announcement.
             l.main_resource("B"), l.finished();
             l.started(), l.committed("B"), l.finished();
         },
         {"started A", "committed A", "started B", "committed B", "finished B"}},
        {"the next page announced, then dropped before it showed",
         [](LoadReports& l) {
             l.started(), l.main_resource("A"), l.committed("A");
             l.main_resource("B"), l.finished();
             // Dropped after its start but before any commit: B gets "started B" and nothing more,
             // not even from the finish that follows.
             l.started(), l.dropped(), l.finished();
         },
         {"started A", "committed A", "started B"}},
        // The engine ends a page's load that the window leaves while a frame still loads (a
        // ticker that streams) as if it finished, after the next page's navigation and before
        // its start.
        {"a page left while its frame still loads",
         [](LoadReports& l) {
             l.started(), l.main_resource("A"), l.committed("A");
             l.navigation_allowed("F"), l.resource_started("F");
             // The navigation to B comes before the finish, so that finish is not reported as A's,
             // even though the frame F is still loading.
             l.navigation_allowed("B"), l.finished();
             l.started(), l.main_resource("B"), l.committed("B"), l.finished();
         },
         {"started A", "committed A", "started B", "committed B", "finished B"}},
        {"a frame's page, then the end",
         [](LoadReports& l) {
             l.started(), l.main_resource("A"), l.committed("A");
             // The frame's navigation carries a fragment and its resource does not, and the finish
             // still stands as A's.
             l.navigation_allowed("F#top"), l.resource_started("F"), l.finished();
         },
         {"started A", "committed A", "finished A"}},
        {"the end before the frame's page starts",
         [](LoadReports& l) {
             l.started(), l.main_resource("A"), l.committed("A");
             // The frame's resource starts only after the finish, and A's finish is still
             // reported, once.
             l.navigation_allowed("F"), l.finished(), l.resource_started("F");
         },
         {"started A", "committed A", "finished A"}},
        {"a page left while it still fetches",
         [](LoadReports& l) {
             l.started(), l.main_resource("A"), l.committed("A");
             // The resource started here is not the allowed navigation's address. With B's
             // navigation pending, the finish goes unreported and B's own load follows.
             l.navigation_allowed("B"), l.resource_started("A.png"), l.finished();
             l.started(), l.main_resource("B"), l.committed("B"), l.finished();
         },
         {"started A", "committed A", "started B", "committed B", "finished B"}},
        // A frame's redirect is allowed as a navigation of its own, and starts no new resource:
        // the frame's resource is sent on to it.
        {"a frame whose address redirects",
         [](LoadReports& l) {
             l.started(), l.main_resource("A"), l.committed("A");
             l.navigation_allowed("F"), l.resource_started("F");
             // The frame's second navigation is matched by resource_redirected rather than a new
             // resource, so A's finish is still reported.
             l.navigation_allowed("G"), l.resource_redirected("G"), l.finished();
         },
         {"started A", "committed A", "finished A"}},
        {"a frame that redirects twice, the end between",
         [](LoadReports& l) {
             l.started(), l.main_resource("A"), l.committed("A");
             l.navigation_allowed("F"), l.resource_started("F"), l.navigation_allowed("G");
             // The finish falls between G's navigation and its redirect, and a further redirect to
             // H follows. The finish is reported exactly once.
             l.finished(), l.resource_redirected("G"), l.navigation_allowed("H"), l.resource_redirected("H");
         },
         {"started A", "committed A", "finished A"}},
        {"a frame's navigation that tells nothing more: the finish stands once the hold lapses",
         [](LoadReports& l) {
             l.started(), l.main_resource("A"), l.committed("A");
             // F's navigation is followed by no resource, so the finish waits on a hold. It is
             // reported only when hold_lapsed arrives.
             l.navigation_allowed("F"), l.finished(), l.hold_lapsed(1);
         },
         {"started A", "committed A", "finished A"}},
        {"a hold that lapses after the next page started, and an earlier hold's lapse",
         [](LoadReports& l) {
             l.started(), l.main_resource("A"), l.committed("A");
             l.navigation_allowed("B"), l.finished();
             // This lapse comes after B's start, so A's held finish is never reported.
             l.started(), l.main_resource("B"), l.hold_lapsed(1), l.committed("B");
             // This lapse carries the same argument as the one above, not one for the hold on this
             // finish, so B's finish is never reported either.
             l.navigation_allowed("C"), l.finished(), l.hold_lapsed(1);
             l.started(), l.main_resource("C"), l.committed("C"), l.finished();
         },
         {"started A", "committed A", "started B", "committed B", "started C", "committed C", "finished C"}},
        {"a fragment of the page itself, and blank frames",
         [](LoadReports& l) {
             l.started(), l.main_resource("A"), l.committed("A");
             // A fragment of the page's own address and the address change it causes do not count
             // as another page's navigation.
             l.navigation_allowed("A#home"), l.address_changed("A#home");
             // about:blank and about:srcdoc navigations do not hold the finish.
             l.navigation_allowed("about:blank"), l.navigation_allowed("about:srcdoc"), l.finished();
         },
         {"started A", "committed A", "finished A"}},
        {"a redirect's navigation before the commit",
         [](LoadReports& l) {
             l.navigation_allowed("A"), l.started(), l.main_resource("A");
             // The redirect reports "started B" at once, before the commit. The navigation allowed
             // for A before the start adds no report of its own.
             l.navigation_allowed("B"), l.redirected("B"), l.committed("B"), l.finished();
         },
         {"started A", "started B", "committed B", "finished B"}},
        {"a page known only from its commit",
         [](LoadReports& l) { l.started(), l.committed("A"), l.finished(); },
         {"started A", "committed A", "finished A"}},
        {"a redirect",
         [](LoadReports& l) {
             // The repeated commit of B produces only one "committed B".
             l.started(), l.main_resource("A"), l.redirected("B"), l.committed("B"), l.committed("B"), l.finished();
         },
         {"started A", "started B", "committed B", "finished B"}},
        {"a page that never finishes, left for another",
         [](LoadReports& l) {
             // After dropped, the finish that follows is not A's, so A gets no "finished".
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
        // A fresh report list and LoadReports for each case, so that earlier cases leave no state
        // behind.
        LoadReports loads([&](const std::string& url, ks::shell::PageLoadPhase phase) {
            reports.push_back(std::string(ks::shell::page_load_phase_name(phase)) + " " + url);
        });
        c.signals(loads);
        EXPECT_EQ(reports, c.reports) << c.name;
    }
}

} // namespace
