// The app page in the real engine: its views, buttons, command calls and failure texts, its
// languages and colour schemes, and screenshots of every view.
#include "page_host.hpp"
#include "page_serving.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ks::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// --- the steps of one case -----------------------------------------------------------------

struct Step {
    // Each kind maps to one host call in run_case: run evaluates a script, expect polls a
    // condition, held waits for held calls, release and release_newest settle a held call, type
    // sends key events, and pause lets the main loop run for 50 ms.
    enum Kind { run, release, release_newest, expect, held, type, pause } kind;
    std::string text; // script (run), condition (expect), command (release, held) or keys (type)
    // Read only by the two release kinds; the default is Kind::value with a null payload, which
    // the other kinds never use.
    BridgeAnswer answer = {};
    // Read only by held; release steps always wait for just one held call before settling it.
    std::size_t count = 1; // held: how many calls must be held
};

// The script's own value is discarded, because run_case wraps it as "(script, null)", so a click()
// that returns undefined still evaluates to null.
Step run(std::string script) {
    return {Step::run, std::move(script)};
}
// Polled by wait_for for up to its default ten seconds; when it never turns true, run_case prints
// page_state with the failure.
Step expect(std::string condition) {
    return {Step::expect, std::move(condition)};
}
// run_case first waits until a call of the command is held, then settles the oldest held one, so
// the step does not depend on the call having already arrived.
Step release(std::string command, BridgeAnswer answer) {
    return {Step::release, std::move(command), std::move(answer)};
}
// Lets the page take in what has come, before checking that something did not happen.
Step pause() {
    // The text is left empty because run_case reads only the kind for this step.
    return {Step::pause, ""};
}
// Types on the keyboard; "\n" is the Enter key.
Step type(std::string keys) {
    return {Step::type, std::move(keys)};
}
// Settles the call of the command held last.
Step release_newest(std::string command, BridgeAnswer answer) {
    // Needed when two calls of one command are held at once and the test must answer the later one
    // first.
    return {Step::release_newest, std::move(command), std::move(answer)};
}
// Waits until the page has called the command and the call is held.
Step held(std::string command, std::size_t count = 1) {
    // The braces leave the answer at its default, because a held step waits and never settles.
    return {Step::held, std::move(command), {}, count};
}

// Entries for the same command queue up in order, so a case can answer a command's first, second
// and later calls differently.
struct Queued {
    std::string command;
    BridgeAnswer answer;
};

struct Case {
    // Shown in every failure of the case through SCOPED_TRACE.
    std::string name;
    std::string page;
    std::vector<Queued> answers; // settle the first calls of each command; later ones are held
    std::vector<Step> steps;
    std::vector<BridgeCall> calls; // every call the page makes, in order
};

// With no args given, the expected call carries an empty JSON object, not null, and BridgeCall's
// defaulted == compares args exactly.
BridgeCall call(std::string command, json args = json::object()) {
    return {std::move(command), std::move(args)};
}

// --- expressions about the page --------------------------------------------------------------

const std::string shown_views = "[...document.querySelectorAll('main > form, main > section')].filter(e => !e.hidden)"
                                ".map(e => e.id)";

// The comparison holds only when exactly one view is visible and it is this one; for example,
// shows("connect") compares the ids against '["connect"]'. The view is spliced in unescaped, so it
// must not contain quotes.
std::string shows(const std::string& view) {
    return "JSON.stringify(" + shown_views + ") === '[\"" + view + "\"]'";
}

// json(...).dump() turns the selector and the text into quoted, escaped JSON strings, which are
// also valid JS literals, so quotes, "<", "$" or "…" in them are compared as literal text.
std::string text_is(const std::string& selector, const std::string& text) {
    return "document.querySelector(" + json(selector).dump() + ").textContent === " + json(text).dump();
}

// Both parts must hold: the view's error line is visible and its text matches exactly. An error
// that is hidden but still holds the old text does not count.
std::string error_shows(const std::string& view, const std::string& text) {
    const std::string line = "#" + view + " .error";
    return "!document.querySelector('" + line + "').hidden && " + text_is(line, text);
}

// Used while a call is pending or after an action, to check that the page cleared the line.
std::string error_hidden(const std::string& view) {
    return "document.querySelector('#" + view + " .error').hidden";
}

// Evaluates to undefined. It is used only through run, or as the trailing script of a screenshot,
// where the comma wrapper discards that value.
std::string click(const std::string& selector) {
    return "document.querySelector(" + json(selector).dump() + ").click()";
}

// The rows as [project, folder text, folder title, muted, [button texts]].
const std::string rows = "[...document.querySelectorAll('.projects li')].map(li => [li.dataset.project,"
                         " li.querySelector('.folder').textContent, li.querySelector('.folder').title,"
                         " li.querySelector('.folder').classList.contains('none'),"
                         " [...li.querySelectorAll('.actions button')].map(b => b.textContent)])";

// The inner dump gives the compact JSON text of the expected rows, and the outer dump makes that
// text a JS string literal. The page's JSON.stringify of the rows is then compared as text. Both
// sides are compact, with no spaces, so element order and every value must match exactly.
std::string rows_are(const std::vector<json>& expected) {
    return "JSON.stringify(" + rows + ") === " + json(json(expected).dump()).dump();
}

// What a failing case prints about the page.
const std::string page_state = "({ views: " + shown_views +
                               ", lang: document.documentElement.lang,"
                               " errors: [...document.querySelectorAll('.error')].map(e => [e.hidden, e.textContent]),"
                               " field: document.getElementById('address').value,"
                               " focus: document.activeElement && document.activeElement.id,"
                               " submit: document.querySelector('#connect button').disabled,"
                               " note: document.querySelector('.empty').hidden, rows: " +
                               rows +
                               ", wide: document.querySelector('main').classList.contains('wide'),"
                               " violations: window.__violations })";

// The selector names the submit button explicitly, while page_state uses the first button in
// #connect.
const std::string submit_disabled = "document.querySelector('#connect button[type=submit]').disabled";

// --- fixtures --------------------------------------------------------------------------------

const json atlas = {{"project", "p1"}, {"name", "Atlas"}, {"workspace", "Research"}, {"folder", "/home/ada/atlas"}};
// The folder is explicitly null here. cirrus omits the key, so the pair covers both ways a project
// can lack a folder.
const json borealis = {{"project", "p2"}, {"name", "Borealis"}, {"workspace", "Ops"}, {"folder", nullptr}};
const json cirrus = {{"project", "p3"}, {"name", "Cirrus"}, {"workspace", "Ops"}}; // no folder key
// Used as the first folders answer in most folders cases. Its rows are atlas_row, borealis_row and
// cirrus_row, in this order.
const json three = json::array({atlas, borealis, cirrus});

// A bound row: the folder text and its title are both the path, it is not muted, and its action
// buttons read Change… and Remove in this order.
const json atlas_row = {"p1", "/home/ada/atlas", "/home/ada/atlas", false, {"Change…", "Remove"}};
// The test expects a null folder and a missing folder key to draw the same row. The row reads "No
// folder", has an empty title, is muted and has a single Choose folder… button.
const json borealis_row = {"p2", "No folder", "", true, {"Choose folder…"}};
const json cirrus_row = {"p3", "No folder", "", true, {"Choose folder…"}};

// Takes the item by value and returns the changed copy, so the shared fixtures stay as they are.
json with_folder(json item, const std::string& folder) {
    item["folder"] = folder;
    return item;
}

// Builds the refusal object the page reads, e.g. refusal("taken", "detail", "Atlas") gives
// {"reason":"taken","detail":"Atlas"} as the error.
BridgeAnswer refusal(const std::string& reason, const std::string& key, json value) {
    return BridgeAnswer::refuse({{"reason", reason}, {key, std::move(value)}});
}

// In the folders view, this text appears for unreachable and also for every reason the page does
// not know, as bind_refused's cases expect.
const std::string unreachable_en = "Your organization did not answer. Try again in a moment.";
// In the connect view, this text appears for invalid and also for unknown, missing or malformed
// refusals, and for a rejected message.
const std::string invalid_en = "That is not an address.";

// A connect refusal and the text the connect view shows for it.
Case connect_refused(std::string name, BridgeAnswer answer, std::string text) {
    // current_address answers null, so the field starts empty. The case types 'acme', submits and
    // expects the given error text. It also expects the button enabled again and the typed text
    // kept, with exactly two calls made.
    return {"connect refused: " + name,
            "index.html",
            {{"current_address", BridgeAnswer::value(nullptr)}, {"connect", std::move(answer)}},
            {run("document.getElementById('address').value = 'acme'"), run(click("#connect button[type=submit]")),
             expect(error_shows("connect", text)), expect("!(" + submit_disabled + ")"),
             expect("document.getElementById('address').value === 'acme'")},
            {call("current_address"), call("connect", {{"address", "acme"}})}};
}

// A refusal of a row's bind and the text the folders view shows for it; the rows stay.
Case bind_refused(std::string name, BridgeAnswer answer, std::string text) {
    // A three-row listing comes first, then the first action button of p2 (Choose folder…) gets a
    // click and its bind_folder is refused. The expected calls hold a single folders call, so a
    // refused bind must not list again. current_address is not queued, so its call stays held but
    // is still recorded.
    return {"bind refused: " + name,
            "index.html?view=folders",
            {{"folders", BridgeAnswer::value(three)}, {"bind_folder", std::move(answer)}},
            {expect(rows_are({atlas_row, borealis_row, cirrus_row})), run(click("[data-project=p2] .actions button")),
             expect(error_shows("folders", text)), expect(rows_are({atlas_row, borealis_row, cirrus_row})),
             expect("!document.querySelector('[data-project=p2] .actions button').disabled")},
            {call("folders"), call("current_address"), call("bind_folder", {{"project", "p2"}, {"name", "Borealis"}})}};
}

std::vector<Case> behaviour_cases() {
    // Each case runs on the same host in this order. A command left out of a case's answers is
    // held and never settled, which is why most cases still expect a current_address call. In the
    // folders view, folders comes before current_address in the expected calls. Cases with two
    // folders entries answer the first listing and the listing that follows a row action.
    std::vector<Case> cases = {
        // Views and the query.
        {"no query shows the connect form",
         "index.html",
         {},
         {expect(shows("connect")), expect("!document.querySelector('main').classList.contains('wide')"),
          expect(text_is("#connect h1", "Connect to your organization"))},
         {call("current_address")}},
        {"view=connect shows the connect form",
         "index.html?view=connect",
         {},
         {expect(shows("connect"))},
         {call("current_address")}},
        {"an unknown view shows the connect form",
         "index.html?view=settings",
         {},
         {expect(shows("connect"))},
         {call("current_address")}},
        {"opening",
         "index.html?view=opening",
         {},
         {expect(shows("opening")), expect(text_is("#opening h1", "Opening your organization…"))},
         {call("current_address")}},
        {"signing-in: Try again and Cancel send the attempt",
         "index.html?view=signing-in&attempt=7",
         {{"retry_sign_in", BridgeAnswer::value(nullptr)}},
         {expect(shows("signing-in")), run(click("[data-action=retry]")), held("current_address"),
          run(click("#signing-in [data-action=cancel]")), held("cancel_sign_in")},
         {call("current_address"), call("retry_sign_in", {{"attempt", 7}}), call("cancel_sign_in", {{"attempt", 7}})}},
        {"failed: Back to sign-in without an attempt sends 0",
         "index.html?view=failed",
         {},
         {expect(shows("failed")), run(click("#failed [data-action=cancel]")), held("cancel_sign_in"),
          expect(text_is("#failed button", "Back to sign-in"))},
         {call("current_address"), call("cancel_sign_in", {{"attempt", 0}})}},
        {"an empty attempt is 0",
         "index.html?view=signing-in&attempt=",
         {},
         {run(click("[data-action=retry]")), held("retry_sign_in")},
         {call("current_address"), call("retry_sign_in", {{"attempt", 0}})}},
        {"an attempt that is no number reaches the bridge as null",
         "index.html?view=signing-in&attempt=x1",
         {},
         {run(click("[data-action=retry]")), held("retry_sign_in")},
         {call("current_address"), call("retry_sign_in", {{"attempt", nullptr}})}},
        {"refused sign-in commands change nothing",
         "index.html?view=signing-in&attempt=2",
         {{"cancel_sign_in", refusal("signed-out", "detail", nullptr)},
          {"retry_sign_in", BridgeAnswer::refuse("unknown command")}},
         {run(click("#signing-in [data-action=cancel]")), run(click("[data-action=retry]")), held("current_address"),
          expect(shows("signing-in")), expect("!document.querySelector('[data-action=retry]').disabled")},
         {call("current_address"), call("cancel_sign_in", {{"attempt", 2}}), call("retry_sign_in", {{"attempt", 2}})}},
        {"folders: Back opens the organization",
         "index.html?view=folders",
         {{"folders", BridgeAnswer::value(json::array())}},
         {expect(shows("folders")), expect("document.querySelector('main').classList.contains('wide')"),
          run(click("[data-action=organization]")), held("open_organization")},
         {call("folders"), call("current_address"), call("open_organization")}},

        // The address field.
        {"current_address fills the empty field and focuses it",
         "index.html",
         {{"current_address", BridgeAnswer::value("https://acme.example/")}},
         {expect("document.getElementById('address').value === 'https://acme.example/'"),
          expect("document.activeElement.id === 'address'")},
         {call("current_address")}},
        {"current_address null leaves the field empty but focuses it",
         "index.html",
         {{"current_address", BridgeAnswer::value(nullptr)}},
         {expect("document.activeElement.id === 'address'"), expect("document.getElementById('address').value === ''")},
         {call("current_address")}},
        {"current_address does not replace typed text and focuses only once it answers",
         "index.html",
         {},
         {held("current_address"), run("document.getElementById('address').value = 'typ'"),
          expect("document.activeElement.id !== 'address'"),
          release("current_address", BridgeAnswer::value("https://acme.example/")),
          expect("document.activeElement.id === 'address'"),
          expect("document.getElementById('address').value === 'typ'")},
         {call("current_address")}},
        {"a refused current_address leaves the field alone",
         "index.html",
         {{"current_address", refusal("unreachable", "detail", nullptr)}},
         {pause(), expect("document.activeElement.id !== 'address'"),
          expect("document.getElementById('address').value === ''")},
         {call("current_address")}},

        // Connect.
        {"connect sends the text as typed, without navigating; success keeps the button disabled",
         "index.html",
         {{"current_address", BridgeAnswer::value(nullptr)}},
         {run("document.getElementById('address').value = '  Acme.Example '"),
          run("document.getElementById('connect').requestSubmit()"), held("connect"), expect(submit_disabled),
          expect(error_hidden("connect")),
          expect("getComputedStyle(document.querySelector('#connect button')).opacity === '0.6'"),
          expect("getComputedStyle(document.querySelector('#connect button')).cursor === 'progress'"),
          release("connect", BridgeAnswer::value(nullptr)), expect(submit_disabled), expect(error_hidden("connect"))},
         {call("current_address"), call("connect", {{"address", "  Acme.Example "}})}},
        {"typing an address and Enter connects",
         "index.html",
         {{"current_address", BridgeAnswer::value(nullptr)}},
         {expect("document.activeElement.id === 'address'"), type("acme.example\n"), held("connect"),
          expect(submit_disabled)},
         {call("current_address"), call("connect", {{"address", "acme.example"}})}},
        {"a second submit hides the previous error while it waits",
         "index.html",
         {{"current_address", BridgeAnswer::value(nullptr)}, {"connect", refusal("insecure", "origin", nullptr)}},
         {run(click("#connect button[type=submit]")),
          expect(error_shows("connect", "Kestrune opens only secure (https) addresses.")),
          run(click("#connect button[type=submit]")), held("connect"), expect(error_hidden("connect")),
          expect(submit_disabled)},
         {call("current_address"), call("connect", {{"address", ""}}), call("connect", {{"address", ""}})}},
        connect_refused("empty", refusal("empty", "origin", nullptr), "Type your organization’s address."),
        connect_refused("invalid", refusal("invalid", "origin", nullptr), invalid_en),
        connect_refused("insecure", refusal("insecure", "origin", "http://acme.example/"),
                        "Kestrune opens only secure (https) addresses."),
        connect_refused("unreachable", refusal("unreachable", "origin", "https://acme.example/"),
                        "Nothing answers at https://acme.example/. Check the address and your connection."),
        connect_refused("not-an-organization", refusal("not-an-organization", "origin", "https://acme.example/"),
                        "https://acme.example/ is not a Kestrune organization."),
        connect_refused("origin shown as text, never as markup or a replace pattern",
                        refusal("unreachable", "origin", "<b>x</b>$&${origin}"),
                        "Nothing answers at <b>x</b>$&${origin}. Check the address and your connection."),
        connect_refused("unknown reason", refusal("gremlins", "origin", nullptr), invalid_en),
        connect_refused("no reason", BridgeAnswer::refuse({{"origin", "https://acme.example/"}}), invalid_en),
        connect_refused("the bridge's own error", BridgeAnswer::refuse("missing argument address"), invalid_en),
        connect_refused("a rejected message", BridgeAnswer::reject("not allowed"), invalid_en),
        connect_refused("null error", BridgeAnswer::refuse(nullptr), invalid_en),
        connect_refused("a reason naming an object property", refusal("constructor", "origin", nullptr), invalid_en),
        connect_refused("a folders code, looked up in the whole table", refusal("signed-out", "origin", nullptr),
                        "Sign in to your organization first."),

        // Folders: rows and listing.
        {"rows with and without a folder",
         "index.html?view=folders",
         {{"folders", BridgeAnswer::value(three)}},
         {expect(rows_are({atlas_row, borealis_row, cirrus_row})), expect("document.querySelector('.empty').hidden"),
          expect(text_is("[data-project=p1] .what strong", "Atlas")),
          expect(text_is("[data-project=p1] .what span", "Research")),
          expect("document.querySelector('[data-project=p1] .actions .quiet').textContent === 'Remove'"),
          expect("document.querySelector('[data-project=p1] .actions .secondary').textContent === 'Change…'"),
          expect("[...document.querySelectorAll('button')].every(b => b.type === 'button' ||"
                 " b.closest('#connect'))")},
         {call("folders"), call("current_address")}},
        {"no projects shows the note, a later listing with items hides it",
         "index.html?view=folders",
         {{"folders", BridgeAnswer::value(json::array())}},
         {expect("!document.querySelector('.empty').hidden"),
          expect(text_is(".empty", "No projects yet. The projects you can open appear here.")),
          expect("document.querySelectorAll('.projects li').length === 0"),
          // The page lists again (as after a row action) and this time finds a project.
          run("show()"), held("folders"), release("folders", BridgeAnswer::value(json::array({atlas}))),
          expect(rows_are({atlas_row})), expect("document.querySelector('.empty').hidden")},
         {call("folders"), call("current_address"), call("folders")}},
        {"a refused listing shows its text and keeps the note hidden",
         "index.html?view=folders",
         {{"folders", refusal("unreachable", "detail", nullptr)}},
         {expect(error_shows("folders", unreachable_en)), expect("document.querySelector('.empty').hidden"),
          expect("document.querySelectorAll('.projects li').length === 0")},
         {call("folders"), call("current_address")}},
        {"choose: the button is disabled while the command runs, then the list is drawn again",
         "index.html?view=folders",
         {{"folders", BridgeAnswer::value(three)}},
         {expect(rows_are({atlas_row, borealis_row, cirrus_row})), run(click("[data-project=p2] .actions button")),
          held("bind_folder"), expect("document.querySelector('[data-project=p2] .actions button').disabled"),
          expect("!document.querySelector('[data-action=agent]').disabled"),
          // A dialog closed without a choice answers null; the list is fetched all the same.
          release("bind_folder", BridgeAnswer::value(nullptr)), held("folders"),
          release("folders", BridgeAnswer::value(json::array({atlas, with_folder(borealis, "/srv/b"), cirrus}))),
          expect(rows_are({atlas_row, {"p2", "/srv/b", "/srv/b", false, {"Change…", "Remove"}}, cirrus_row}))},
         {call("folders"), call("current_address"), call("bind_folder", {{"project", "p2"}, {"name", "Borealis"}}),
          call("folders")}},
        {"change sends the project and its name",
         "index.html?view=folders",
         {{"folders", BridgeAnswer::value(three)}, {"bind_folder", BridgeAnswer::value("/srv/a")}},
         {expect(rows_are({atlas_row, borealis_row, cirrus_row})), run(click("[data-project=p1] .actions .secondary")),
          held("folders")},
         {call("folders"), call("current_address"), call("bind_folder", {{"project", "p1"}, {"name", "Atlas"}}),
          call("folders")}},
        {"remove unbinds and lists again",
         "index.html?view=folders",
         {{"folders", BridgeAnswer::value(three)},
          {"unbind_folder", BridgeAnswer::value(nullptr)},
          {"folders", BridgeAnswer::value(json::array({with_folder(atlas, "/x"), borealis}))}},
         {expect(rows_are({atlas_row, borealis_row, cirrus_row})), run(click("[data-project=p1] .actions .quiet")),
          expect(rows_are({{"p1", "/x", "/x", false, {"Change…", "Remove"}}, borealis_row}))},
         {call("folders"), call("current_address"), call("unbind_folder", {{"project", "p1"}}), call("folders")}},
        {"a listing refused after a row action keeps the rows and enables the button",
         "index.html?view=folders",
         {{"folders", BridgeAnswer::value(three)},
          {"unbind_folder", BridgeAnswer::value(nullptr)},
          {"folders", refusal("signed-out", "detail", nullptr)}},
         {expect(rows_are({atlas_row, borealis_row, cirrus_row})), run(click("[data-project=p1] .actions .quiet")),
          expect(error_shows("folders", "Sign in to your organization first.")),
          expect(rows_are({atlas_row, borealis_row, cirrus_row})),
          expect("!document.querySelector('[data-project=p1] .actions .quiet').disabled")},
         {call("folders"), call("current_address"), call("unbind_folder", {{"project", "p1"}}), call("folders")}},
        {"of two listings under way, the answer that arrives last is drawn",
         "index.html?view=folders",
         {{"folders", BridgeAnswer::value(three)},
          {"bind_folder", BridgeAnswer::value(nullptr)},
          {"bind_folder", BridgeAnswer::value(nullptr)}},
         {expect(rows_are({atlas_row, borealis_row, cirrus_row})), run(click("[data-project=p2] .actions button")),
          held("folders"), run(click("[data-project=p3] .actions button")),
          expect("document.querySelector('[data-project=p3] .actions button').disabled"), held("folders", 2),
          // The later listing answers first; the earlier one's answer arrives last and stays.
          release_newest("folders", BridgeAnswer::value(json::array({cirrus}))), expect(rows_are({cirrus_row})),
          release("folders", BridgeAnswer::value(json::array({borealis}))), expect(rows_are({borealis_row}))},
         {call("folders"), call("current_address"), call("bind_folder", {{"project", "p2"}, {"name", "Borealis"}}),
          call("folders"), call("bind_folder", {{"project", "p3"}, {"name", "Cirrus"}}), call("folders")}},
        bind_refused("taken", refusal("taken", "detail", "Atlas"), "That folder is already the folder of Atlas."),
        bind_refused("taken, name as text", refusal("taken", "detail", "<i>A</i> $' ${name}"),
                     "That folder is already the folder of <i>A</i> $' ${name}."),
        bind_refused("not-a-folder", refusal("not-a-folder", "detail", nullptr), "That is not a folder."),
        bind_refused("signed-out", refusal("signed-out", "detail", nullptr), "Sign in to your organization first."),
        bind_refused("unreachable", refusal("unreachable", "detail", "timeout"), unreachable_en),
        bind_refused("unknown reason", refusal("gremlins", "detail", nullptr), unreachable_en),
        bind_refused("no reason", BridgeAnswer::refuse({{"detail", "x"}}), unreachable_en),
        bind_refused("the bridge's own error", BridgeAnswer::refuse("argument name: expected a string"),
                     unreachable_en),
        bind_refused("a rejected message", BridgeAnswer::reject("not allowed"), unreachable_en),
        bind_refused("a reason naming an object property", refusal("__proto__", "detail", nullptr), unreachable_en),
        bind_refused("a connect code, looked up in the whole table", refusal("invalid", "detail", nullptr), invalid_en),

        // The agent button.
        {"agent: opens the agent window and is never disabled",
         "index.html?view=folders",
         {{"folders", BridgeAnswer::value(json::array())}},
         {run(click("[data-action=agent]")), held("open_agent"),
          expect("!document.querySelector('[data-action=agent]').disabled"), expect(error_hidden("folders"))},
         {call("folders"), call("current_address"), call("open_agent")}},
        {"agent refused: agent-off, and the line is hidden again at the next action",
         "index.html?view=folders",
         {{"folders", BridgeAnswer::value(three)}, {"open_agent", refusal("agent-off", "detail", nullptr)}},
         {run(click("[data-action=agent]")),
          expect(error_shows("folders", "The agent on this computer is not running yet. Try again in a moment.")),
          expect(rows_are({atlas_row, borealis_row, cirrus_row})), run(click("[data-project=p3] .actions button")),
          expect(error_hidden("folders"))},
         {call("folders"), call("current_address"), call("open_agent"),
          call("bind_folder", {{"project", "p3"}, {"name", "Cirrus"}})}},
    };
    // Built fresh on each call, so the tests never share or change one list.
    return cases;
}

// Runs one case on the host; failures name the case and the failing step.
void run_case(PageHost& host, const Case& c) {
    // Adds the case name to every failure raised until run_case returns, including those inside
    // host calls.
    SCOPED_TRACE("case: " + c.name);
    // Answers queued by an earlier case survive load. Clearing first keeps them from settling this
    // case's calls.
    host.clear_queue();
    // Queued in the case's order, so for one command the earlier entry settles the earlier call.
    for (const Queued& q : c.answers) host.queue(q.command, q.answer);
    // load clears the recorded and held calls of the previous case. A failing ASSERT returns only
    // from run_case, so the test's loop goes on with the next case.
    ASSERT_TRUE(host.load(c.page)) << "page did not load";
    for (const Step& step : c.steps) {
        switch (step.kind) {
        // The comma expression makes the evaluated value null whatever the script returns.
        case Step::run: host.eval("(" + step.text + ", null)"); break;
        case Step::expect:
            // Prints the condition and a JSON dump of page_state, which lists the views, language,
            // error lines, field, focus, rows and recorded violations.
            ASSERT_TRUE(host.wait_for(step.text))
                << "never true: " << step.text << "\npage: " << host.eval(page_state).dump();
            break;
        case Step::type: host.type(step.text); break;
        case Step::pause: host.settle(50ms); break;
        case Step::held:
            // Waits until at least step.count calls of the command are held, e.g. two when two
            // listings run at once.
            ASSERT_TRUE(host.wait_held(step.text, step.count)) << "no call of " << step.text << " held";
            break;
        case Step::release:
        case Step::release_newest:
            // Waits for one held call first, so a release does not fail just because the page's
            // call has not reached the bridge yet.
            ASSERT_TRUE(host.wait_held(step.text)) << "no call of " << step.text << " to release";
            // The last argument picks the newest held call for release_newest and the oldest for
            // release. release returns false only when nothing is held, which the wait above has
            // ruled out.
            ASSERT_TRUE(host.release(step.text, step.answer, step.kind == Step::release_newest));
            break;
        }
    }
    // Calls that should not come get a moment to show up.
    host.settle(30ms);
    // Compares the whole list in order, including each call's args, so a missing, extra or
    // reordered call fails the case.
    EXPECT_EQ(host.calls(), c.calls);
    // Any content security policy breach the page recorded during the case fails it.
    EXPECT_EQ(host.eval("window.__violations"), json::array());
}

// A single host and web view serve every case. Only clear_queue and load reset state between them.
TEST(AppPage, ViewsButtonsAndCommands) {
    // The other options keep their defaults: en-US, light scheme, 1280 by 800.
    PageHost host({.server = app_page_server()});
    for (const Case& c : behaviour_cases()) run_case(host, c);
}

// The language comes from the web view's preferred language: "de" or a tag starting with it
// gives German, anything else English.
TEST(AppPage, Languages) {
    // One host for every language; set_language takes effect at the next load, so each tag is
    // followed by its own load.
    PageHost host({.server = app_page_server()});
    // tag is what the web view is told to prefer; lang and title are what the page must show for
    // it.
    struct Language {
        std::string tag;
        std::string lang;
        std::string title;
    };
    // The mixed-case "DE-CH" must still give German. "d", which is only a prefix of "de", and "nl"
    // must fall back to English.
    const std::vector<Language> languages = {
        {"de-DE", "de", "Mit Ihrer Organisation verbinden"}, {"DE-CH", "de", "Mit Ihrer Organisation verbinden"},
        {"de", "de", "Mit Ihrer Organisation verbinden"},    {"en-GB", "en", "Connect to your organization"},
        {"d", "en", "Connect to your organization"},         {"nl", "en", "Connect to your organization"},
    };
    // Each pass checks the html lang, the connect heading and that no data-text element is left
    // empty in any view, since hidden views are in the document too.
    for (const Language& l : languages) {
        SCOPED_TRACE("language " + l.tag);
        // Applies only to the load that follows.
        host.set_language(l.tag);
        ASSERT_TRUE(host.load("index.html"));
        EXPECT_EQ(host.eval("document.documentElement.lang"), l.lang);
        EXPECT_EQ(host.eval("document.querySelector('#connect h1').textContent"), l.title);
        // Every element with a text key is filled, in every view.
        EXPECT_EQ(host.eval("[...document.querySelectorAll('[data-text]')].filter(e => !e.textContent)"
                            ".map(e => e.dataset.text)"),
                  json::array());
    }
    // Both languages hold the same keys.
    EXPECT_EQ(host.eval("JSON.stringify(Object.keys(STRINGS.en)) === JSON.stringify(Object.keys(STRINGS.de))"), true);
    // A fixed count, because the key comparison above passes when a key is added to or dropped
    // from both tables alike.
    EXPECT_EQ(host.eval("Object.keys(STRINGS.de).length"), 31);

    // These cases run with de-DE in effect and check translated failure texts and row buttons. An
    // origin or name inside a text is still inserted as given.
    const std::vector<Case> texts = {
        {"de-DE: not-an-organization",
         "index.html",
         {{"current_address", BridgeAnswer::value(nullptr)},
          {"connect", refusal("not-an-organization", "origin", "https://acme.example/")}},
         {run(click("#connect button[type=submit]")),
          expect(error_shows("connect", "https://acme.example/ ist keine Kestrune-Organisation."))},
         {call("current_address"), call("connect", {{"address", ""}})}},
        {"de-DE: unreachable in the folders view",
         "index.html?view=folders",
         {{"folders", refusal("unreachable", "detail", nullptr)}},
         {expect(error_shows("folders", "Ihre Organisation antwortet nicht. Versuchen Sie es gleich noch einmal.")),
          expect(text_is("[data-action=organization]", "Zurück"))},
         {call("folders"), call("current_address")}},
        {"de-DE: rows",
         "index.html?view=folders",
         {{"folders", BridgeAnswer::value(json::array({atlas, borealis}))}},
         {expect(rows_are({{"p1", "/home/ada/atlas", "/home/ada/atlas", false, {"Ändern…", "Entfernen"}},
                           {"p2", "Kein Ordner", "", true, {"Ordner wählen…"}}}))},
         {call("folders"), call("current_address")}},
    };
    // Set before the cases run, because run_case loads the page and the language applies at that
    // load.
    host.set_language("de-DE");
    for (const Case& c : texts) run_case(host, c);

    // Switching back on the same host checks that English returns at the next load and that the
    // earlier German choice does not stick.
    host.set_language("en-GB");
    run_case(host, bind_refused("en-GB: taken", refusal("taken", "detail", "Atlas"),
                                "That folder is already the folder of Atlas."));
}

// The page follows the system's colour scheme by itself, also while it is shown.
TEST(AppPage, ColourSchemeAndCard) {
    // Starts in the dark scheme, so the page's first colours must already be the dark ones.
    PageHost host({.server = app_page_server(), .dark = true});
    // The page loaded next is the connect view, which makes no folders call. The answer stays
    // queued across loads and settles the first listing at the later folders load.
    host.queue("folders", BridgeAnswer::value(three));
    ASSERT_TRUE(host.load("index.html"));
    // Reads five values as one array: page background, card background, button background, button
    // text colour and the mark's image path without the origin.
    const auto colours = [&] {
        return host.eval("[getComputedStyle(document.body).backgroundColor,"
                         " getComputedStyle(document.querySelector('main')).backgroundColor,"
                         " getComputedStyle(document.querySelector('#connect button')).backgroundColor,"
                         " getComputedStyle(document.querySelector('#connect button')).color,"
                         " document.querySelector('.mark').currentSrc.replace(location.origin, '')]");
    };
    // Computed colours come back in the browser's "rgb(r, g, b)" form, so the expected values are
    // written that way.
    const json dark = {"rgb(20, 25, 31)", "rgb(28, 35, 44)", "rgb(232, 235, 239)", "rgb(20, 25, 31)", "/mark-mono.svg"};
    const json light = {"rgb(246, 247, 249)", "rgb(255, 255, 255)", "rgb(30, 42, 58)", "rgb(255, 255, 255)",
                        "/mark.svg"};
    // Waits until the mark image has loaded, so currentSrc is set before colours() reads it.
    EXPECT_TRUE(host.wait_for("document.querySelector('.mark').complete"));
    EXPECT_EQ(colours(), dark);
    // The scheme is switched while the page stays shown, with no reload. The waits that follow let
    // the page react before colours() reads.
    host.set_dark(false);
    EXPECT_TRUE(host.wait_for("!matchMedia('(prefers-color-scheme: dark)').matches"));
    // The mark's source switches with the scheme, so each switch waits for the new image before
    // comparing.
    EXPECT_TRUE(host.wait_for("document.querySelector('.mark').currentSrc.endsWith('/mark.svg')"));
    EXPECT_EQ(colours(), light);
    host.set_dark(true);
    EXPECT_TRUE(host.wait_for("document.querySelector('.mark').currentSrc.endsWith('/mark-mono.svg')"));
    EXPECT_EQ(colours(), dark);
    // The mark keeps the same size in both schemes.
    EXPECT_EQ(host.eval("[document.querySelector('.mark').width, document.querySelector('.mark').height]"),
              json({48, 48}));

    // The card: 400 wide inside its padding (464 in all), 640 inside in the folders view, and
    // in a narrow window the window's width less 32.
    const std::string card = "Math.round(document.querySelector('main').getBoundingClientRect().width)";
    // At 1280 wide, the card is 400 inside its padding, which takes 64 more, giving 464.
    EXPECT_EQ(host.eval(card), 464);
    host.resize(420, 600);
    // At 420 wide the card shrinks to the window width less 32: 420 − 32 = 388.
    EXPECT_EQ(host.eval(card), 388);
    // The narrow card must not make the page scroll sideways; the document is exactly as wide as
    // the window.
    EXPECT_EQ(host.eval("document.documentElement.scrollWidth"), 420);
    // This load's listing is answered by the folders answer queued near the start of the test.
    ASSERT_TRUE(host.load("index.html?view=folders"));
    // The folders view's wider card is still capped by the narrow window, so the width stays at
    // 388.
    EXPECT_EQ(host.eval(card), 388);
    host.resize(900, 600);
    // At 900 wide, the folders card is 640 inside plus 64 of padding, giving 704, which fits
    // within 900 − 32 = 868.
    EXPECT_EQ(host.eval(card), 704);

    // A long path stays on one line and is cut with an ellipsis; the row's tooltip has it whole.
    const std::string long_path = "/home/ada/projects/customer-engagements/2026/northern-region/atlas-data-platform/"
                                  "services/ingestion-pipeline";
    // Queued again because the previous folders answer was used up by the load above.
    host.queue("folders", BridgeAnswer::value(json::array({with_folder(atlas, long_path), borealis})));
    ASSERT_TRUE(host.load("index.html?view=folders"));
    // Waits for both rows before measuring, since the listing answers after the load has finished.
    ASSERT_TRUE(host.wait_for("document.querySelectorAll('.projects li').length === 2"));
    const std::string folder = "document.querySelector('[data-project=p1] .folder')";
    EXPECT_EQ(host.eval(folder + ".title"), long_path);
    // Expects five results: the text overflows its box, does not wrap and ends in an ellipsis,
    // stays a single line under 30 pixels high, and ends left of the row's action buttons.
    EXPECT_EQ(host.eval("(() => { const f = " + folder +
                        "; const s = getComputedStyle(f); return [f.scrollWidth > f.clientWidth,"
                        " s.whiteSpace, s.textOverflow, f.getBoundingClientRect().height < 30,"
                        " f.getBoundingClientRect().right <= document.querySelector('[data-project=p1] .actions')"
                        ".getBoundingClientRect().left]; })()"),
              json({true, "nowrap", "ellipsis", true, true}));
    // Catches policy breaches from the scheme switches, resizes and reloads above, which
    // run_case's own check does not cover here.
    EXPECT_EQ(host.eval("window.__violations"), json::array());
}

// Screenshots of every view, in both languages and both colour schemes, at the main window's
// size and at its smallest, for a person to look at. They land in the artefacts folder.
TEST(AppPage, Screenshots) {
    PageHost host({.server = app_page_server()});
    // create_directories leaves an existing folder as it is, so repeated runs write over the same
    // files.
    const std::filesystem::path dir = artefacts_dir() / "page";
    std::filesystem::create_directories(dir);

    // Mixes bound and unbound rows; p4 adds a third row with a longer name and another workspace.
    const json projects = json::array({atlas,
                                       borealis,
                                       {{"project", "p4"},
                                        {"name", "Delta reporting"},
                                        {"workspace", "Finance"},
                                        {"folder", "/home/ada/work/delta-reporting"}}});
    // A path long enough to be cut with an ellipsis even at 1280 wide.
    const json long_path =
        json::array({with_folder(atlas, "/home/ada/projects/customer-engagements/2026/northern-region/"
                                        "atlas-data-platform/services/ingestion-pipeline/workers"),
                     borealis});

    // Describes one screenshot: its file-name part, the page to load, the listing to answer it
    // with and a script to run first.
    struct Shot {
        std::string name;
        std::string page;
        json folders;     // the folders answer (null: no listing)
        std::string then; // script run once the page shows its state
    };
    // These base shots are taken in both languages; the English passes add three more below.
    const std::vector<Shot> shots = {
        {"connect", "index.html", nullptr, ""},
        {"opening", "index.html?view=opening", nullptr, ""},
        {"signing-in", "index.html?view=signing-in&attempt=1", nullptr, ""},
        {"failed", "index.html?view=failed&attempt=1", nullptr, ""},
        {"folders", "index.html?view=folders", projects, ""},
    };
    struct Size {
        int width;
        int height;
    };
    // Each size runs with two languages and two schemes. English passes take 8 shots and German
    // ones 5, giving 26 per size and 52 files in all.
    for (const Size size : {Size{1280, 800}, Size{900, 600}}) {
        // Resized before any load, so every page is laid out at the new size.
        host.resize(size.width, size.height);
        // Takes effect at each shot's load below.
        for (const std::string language : {"en-US", "de-DE"}) {
            host.set_language(language);
            for (const bool dark : {false, true}) {
                // Switched before the loads, so each page starts in this scheme.
                host.set_dark(dark);
                // A copy, so the English additions do not carry into the German passes.
                std::vector<Shot> all = shots;
                if (language == "en-US") {
                    all.push_back({"folders-long-path", "index.html?view=folders", long_path, ""});
                    // An empty listing, then a click on the agent button, which the queued
                    // agent-off refusal answers, so the shot shows the folders error line.
                    all.push_back({"folders-empty-refused", "index.html?view=folders", json::array(),
                                   click("[data-action=agent]")});
                    // Fills the field and submits in one comma expression; the queued unreachable
                    // refusal then shows the connect error.
                    all.push_back({"connect-refused", "index.html", nullptr,
                                   "document.getElementById('address').value = 'acme.example'," +
                                       click("#connect button[type=submit]")});
                }
                for (const Shot& shot : all) {
                    // The file name combines shot, language prefix, scheme and size, e.g.
                    // page-folders-de-dark-900x600.png, so the 52 files never collide.
                    const std::string file = "page-" + shot.name + "-" + language.substr(0, 2) + "-" +
                                             (dark ? "dark" : "light") + "-" + std::to_string(size.width) + "x" +
                                             std::to_string(size.height) + ".png";
                    SCOPED_TRACE(file);
                    // Drops the answers the previous shot left unused, since queued answers
                    // survive loads.
                    host.clear_queue();
                    // A null address leaves the field empty, and its focus is set before the shot.
                    host.queue("current_address", BridgeAnswer::value(nullptr));
                    // Only shots with a listing queue one; the rest leave folders unanswered.
                    if (!shot.folders.is_null()) host.queue("folders", BridgeAnswer::value(shot.folders));
                    // Both refusals are queued for every shot, but only the trailing scripts make
                    // these calls. Answers left unused are cleared at the next shot.
                    host.queue("open_agent", refusal("agent-off", "detail", nullptr));
                    host.queue("connect", refusal("unreachable", "origin", "https://acme.example/"));
                    ASSERT_TRUE(host.load(shot.page));
                    // Waits for the mark image and the web fonts, so the picture does not catch a
                    // fallback font or a missing mark.
                    ASSERT_TRUE(host.wait_for(
                        "document.querySelector('.mark').complete && document.fonts.status === 'loaded'"));
                    if (!shot.folders.is_null()) {
                        // Waits until the drawn rows match the listing's length before taking the
                        // picture.
                        ASSERT_TRUE(host.wait_for("document.querySelectorAll('.projects li').length === " +
                                                  std::to_string(shot.folders.size())));
                    }
                    if (!shot.then.empty()) {
                        // Wrapped like a run step, so the script's value is discarded.
                        host.eval("(" + shot.then + ", null)");
                        // Every trailing script here ends in a refusal, so the shot waits until an
                        // error line is visible.
                        ASSERT_TRUE(host.wait_for("[...document.querySelectorAll('.error')].some(e => !e.hidden)"));
                    }
                    // A short settle lets layout and painting catch up after the last change
                    // before the picture.
                    host.settle(std::chrono::milliseconds(30));
                    // EXPECT rather than ASSERT, so one failed write does not stop the remaining
                    // shots.
                    EXPECT_TRUE(host.snapshot(dir / file));
                }
            }
        }
    }
}

} // namespace
} // namespace ks::test
