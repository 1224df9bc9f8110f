/*
 * Plays the organization's cell over a FakeHttpServer, with a full sign-in: /auth/login records
 * the loopback port and starts a numbered flow with a sign-in cookie. /authorize then redirects to
 * that loopback with a code, or with a refusal and its HMAC proof. /auth/complete checks the
 * cookie against the code's flow and issues a session. /api/me, the logout routes and the home
 * pages check or end sessions. The handlers, setters and readers share their state behind mutex_,
 * so tests can change the cell's behaviour between requests and read back what happened.
 */
#include "fake_cell.hpp"

#include <ks/base/url.hpp>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstdio>
#include <string_view>

namespace ks::test {
namespace {

// Two lowercase hex digits per byte: {0x0a, 0xff} gives "0aff". buf holds the two digits and the
// terminator.
std::string hex(const unsigned char* data, std::size_t size) {
    std::string out;
    char buf[3];
    for (std::size_t i = 0; i < size; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", data[i]);
        out += buf;
    }
    return out;
}

// Returns the first value for the key in the decoded query. A missing key and an empty value both
// give "".
std::string first_pair(const std::string& query, const std::string& key) {
    for (const auto& [k, v] : ks::url::form_urldecode(query))
        if (k == key) return v;
    return {};
}

// The label authorize puts at the head of each refusal proof's message.
constexpr const char* refusal_label = "kestrune-desktop-sign-in-refusal-v1";

// The title goes into both the title element and the heading unescaped, and the script follows the
// heading as given.
Reply page(const std::string& title, const std::string& script = {}) {
    return Reply{200,
                 {{"Content-Type", "text/html; charset=utf-8"}},
                 "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + title + "</title></head><body><h1>" +
                     title + "</h1>" + script + "</body></html>"};
}

// A JavaScript string literal of the text; it holds no "<", so it cannot end its script element.
std::string js_string(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '<' || static_cast<unsigned char>(c) < 0x20) {
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(c));
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// /frames/away?to=U&frame=F, once loaded, sends the window to U and adds a frame of F at once:
// in the same task, or with later=1 in the next one, so that the engine decides the frame's
// navigation before the window's own or between that decision and the window's load start.
// With link=1 the page is one focused link to U that fills it, and the person's click (or
// Return) on it adds the frame; the page asks for /frames/ready once its link waits for the
// person. /frames/page is a plain page, for such a frame.
void add_frame_pages(FakeHttpServer& server) {
    server.on("GET", "/frames/away", [](const ks::http::Request& r) {
        // Every query value reaches the script only through js_string.
        const std::string add =
            "const f = document.createElement('iframe'); f.src = " + js_string(first_pair(r.query, "frame")) +
            "; document.body.appendChild(f);";
        const bool later = first_pair(r.query, "later") == "1";
        const std::string to = js_string(first_pair(r.query, "to"));
        // Link mode: the frame is added only by the click handler, and the fetch of /frames/ready
        // runs once the link has focus.
        if (first_pair(r.query, "link") == "1")
            return page("Away", "<a id=\"away\" style=\"position:fixed;inset:0\">Away</a><script>const a = "
                                "document.getElementById('away'); a.href = " +
                                    to + "; a.focus(); a.addEventListener('click', () => { " +
                                    (later ? "setTimeout(() => { " + add + " }, 0);" : add) +
                                    " }); fetch('/frames/ready');</script>");
        const std::string go = "location.href = " + to + ";";
        // With later=1 the frame is added in a setTimeout(0) task after the navigation starts,
        // otherwise in the same statement list.
        const std::string both = later ? go + " setTimeout(() => { " + add + " }, 0);" : go + " " + add;
        return page("Away",
                    "<script>addEventListener('load', () => setTimeout(() => { " + both + " }, 100));</script>");
    });
    server.on("GET", "/frames/page", page("A page of the cell"));
    // The page's fetch of this route is the signal, so it answers 204 with nothing.
    server.on("GET", "/frames/ready", Reply{204, {}, {}});
}

} // namespace

// The key is the SHA-256 of the secret. The message is the label, a NUL byte, the hex id decoded
// two digits at a time ("6f1c" adds 0x6f, 0x1c; an odd last digit is dropped), then the code. The
// result is HMAC-SHA256 as 64 hex characters.
std::string refusal_proof(const std::string& label, const std::string& secret, const std::string& uuid_hex,
                          const std::string& code) {
    unsigned char key[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), key);
    std::string message = label;
    message.push_back('\0');
    for (std::size_t i = 0; i + 1 < uuid_hex.size(); i += 2)
        message.push_back(static_cast<char>(std::stoi(uuid_hex.substr(i, 2), nullptr, 16)));
    message += code;
    unsigned char tag[32];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key, sizeof key, reinterpret_cast<const unsigned char*>(message.data()), message.size(), tag,
         &length);
    return hex(tag, length);
}

// The routes capture this, so they call into this cell's state. /auth/providers always answers an
// empty JSON list.
FakeCell::FakeCell(bool https_names) : https_names_(https_names) {
    server_.on("GET", "/auth/login", [this](const ks::http::Request& r) { return login(r); });
    server_.on("GET", "/authorize", [this](const ks::http::Request& r) { return authorize(r); });
    server_.on("GET", "/auth/complete", [this](const ks::http::Request& r) { return complete(r); });
    server_.on("GET", "/api/me", [this](const ks::http::Request& r) { return me(r); });
    server_.on("POST", "/auth/logout", [this](const ks::http::Request& r) { return logout(r); });
    server_.on("GET", "/logout", [this](const ks::http::Request& r) { return sign_out(r); });
    server_.on("GET", "/", [this](const ks::http::Request& r) { return home(r); });
    server_.on("GET", "/projects", [this](const ks::http::Request& r) { return home(r); });
    add_frame_pages(server_);
    // The link fills the page, so a click anywhere in the window is a person's click on it.
    server_.on("GET", "/sign-in", [this](const ks::http::Request&) {
        std::lock_guard lock(mutex_);
        // The first flag opens the link in a new window. The second follows the link by script on
        // load, without any click.
        const std::string target = sign_in_new_window_ ? " target=\"_blank\"" : "";
        const std::string forward = sign_in_forwards_ ? "<script>addEventListener('load', () => { location.href = "
                                                        "document.getElementById('sign-in').href; })</script>"
                                                      : "";
        return page("Sign in to the cell", "<a id=\"sign-in\" href=\"/auth/login?returnTo=%2Fprojects\"" + target +
                                               " style=\"position:fixed;inset:0\">Sign in</a>" + forward);
    });
    server_.on("GET", "/auth/providers", Reply{200, {{"Content-Type", "application/json"}}, "[]"});
}

// A code makes authorize redirect with a refusal instead of a code. nullopt restores normal
// sign-in.
void FakeCell::refuse_with(std::optional<std::string> code) {
    std::lock_guard lock(mutex_);
    refusal_ = std::move(code);
}

// Forged proofs are keyed with a fixed wrong secret instead of the flow's cookie value.
void FakeCell::forge_refusals(bool forge) {
    std::lock_guard lock(mutex_);
    forge_ = forge;
}

// While set, each /auth/login gets this reply before any flow or port is recorded.
void FakeCell::break_login(std::optional<Reply> reply) {
    std::lock_guard lock(mutex_);
    broken_login_ = std::move(reply);
}

// Rejection makes accepts refuse every session, but sessions_ is left as it is, so session_live
// still reports them.
void FakeCell::reject_sessions(bool reject) {
    std::lock_guard lock(mutex_);
    reject_sessions_ = reject;
}

void FakeCell::sign_in_in_new_window(bool new_window) {
    std::lock_guard lock(mutex_);
    sign_in_new_window_ = new_window;
}

void FakeCell::sign_in_forwards(bool forwards) {
    std::lock_guard lock(mutex_);
    sign_in_forwards_ = forwards;
}

// Takes no lock: its callers, me and home, already hold mutex_.
bool FakeCell::accepts(const std::string& session) const {
    return !reject_sessions_ && sessions_.count(session) > 0;
}

void FakeCell::end_sessions() {
    std::lock_guard lock(mutex_);
    // issued_ keeps its record, so issued_sessions still lists the ended sessions.
    sessions_.clear();
}

void FakeCell::add_session(const std::string& session) {
    std::lock_guard lock(mutex_);
    sessions_.insert(session);
}

bool FakeCell::session_live(const std::string& session) const {
    std::lock_guard lock(mutex_);
    return sessions_.count(session) > 0;
}

std::vector<std::string> FakeCell::issued_sessions() const {
    std::lock_guard lock(mutex_);
    return issued_;
}

std::vector<std::string> FakeCell::sign_in_values() const {
    std::lock_guard lock(mutex_);
    return sign_ins_;
}

std::optional<std::string> FakeCell::code_of_flow(int flow) const {
    std::lock_guard lock(mutex_);
    auto it = flow_code_.find(flow);
    if (it == flow_code_.end()) return std::nullopt;
    return it->second;
}

std::uint16_t FakeCell::loopback() const {
    std::lock_guard lock(mutex_);
    return loopback_;
}

// Items split on ';' lose their leading spaces, and the first item whose name matches wins. Its
// value is everything after the first '=': for "a=1; b=2=3", b gives "2=3". An item with no '=' is
// skipped.
std::optional<std::string> FakeCell::cookie(const ks::http::Request& request, const std::string& name) const {
    auto header = request.header("Cookie");
    if (!header) return std::nullopt;
    std::string_view rest = *header;
    while (!rest.empty()) {
        auto end = rest.find(';');
        std::string_view item = rest.substr(0, end);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        auto eq = item.find('=');
        if (eq != std::string_view::npos && item.substr(0, eq) == name) return std::string(item.substr(eq + 1));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return std::nullopt;
}

Reply FakeCell::login(const ks::http::Request& request) {
    std::lock_guard lock(mutex_);
    if (broken_login_) return *broken_login_;
    const std::string port = first_pair(request.query, "loopback");
    if (port.empty()) return Reply{400, {}, "no loopback"};
    // The port is cut to 16 bits, and every later authorize redirects there.
    loopback_ = static_cast<std::uint16_t>(std::stoi(port));
    // Flows count from 1. Each gets its own cookie value and the code "code-N", recorded both
    // ways.
    const int flow = ++flows_;
    const std::string value = "signin-" + std::to_string(flow) + "-x7Qp";
    flow_cookie_[flow] = value;
    const std::string code = "code-" + std::to_string(flow);
    code_flow_[code] = flow;
    flow_code_[flow] = code;
    sign_ins_.push_back(value);
    // The redirect goes to this server's own /authorize with the flow number, so the browser must
    // carry the cookie set here.
    return Reply{302,
                 {{"Location", server_.url("/authorize?flow=" + std::to_string(flow))},
                  {"Set-Cookie", sign_in_name() + "=" + value + "; Path=/; HttpOnly; SameSite=Lax"}},
                 {}};
}

Reply FakeCell::authorize(const ks::http::Request& request) {
    std::lock_guard lock(mutex_);
    // atoi turns a missing or bad flow into 0, which no flow has, so the reply is 400.
    const int flow = std::atoi(first_pair(request.query, "flow").c_str());
    auto it = flow_cookie_.find(flow);
    if (it == flow_cookie_.end()) return Reply{400, {}, "no such flow"};
    const std::string loopback = "http://127.0.0.1:" + std::to_string(loopback_);
    if (!refusal_)
        return Reply{302, {{"Location", loopback + "/auth/complete?code=" + flow_code_[flow] + "&state=s%2F1"}}, {}};
    const std::string uuid = "6f1c2a9e4b7d4e0f8a3b2c1d0e9f8a7b";
    // The real key is this flow's sign-in cookie value, the secret only this flow's browser holds.
    // The attempt id is fixed.
    const std::string secret = forge_ ? std::string("a guess") : it->second;
    const std::string proof = refusal_proof(refusal_label, secret, uuid, *refusal_);
    return Reply{
        302, {{"Location", loopback + "/auth/refused?code=" + *refusal_ + "&attempt=" + uuid + "&proof=" + proof}}, {}};
}

Reply FakeCell::complete(const ks::http::Request& request) {
    std::lock_guard lock(mutex_);
    auto it = code_flow_.find(first_pair(request.query, "code"));
    if (it == code_flow_.end()) return Reply{400, {}, "unknown code"};
    auto given = cookie(request, sign_in_name());
    // The code must belong to the same flow as the request's sign-in cookie.
    if (!given || *given != flow_cookie_[it->second]) return Reply{400, {}, "the code belongs to another flow"};
    const std::string session = "session-" + std::to_string(it->second) + "-Zt4";
    // A code used twice gives the same session again: sessions_ keeps one copy, while issued_ gets
    // a second entry.
    sessions_.insert(session);
    issued_.push_back(session);
    return Reply{302,
                 {{"Location", "/projects"},
                  {"Set-Cookie", sign_in_name() + "=; Max-Age=0; Path=/"},
                  {"Set-Cookie", session_name() + "=" + session + "; Path=/; HttpOnly; SameSite=Lax"}},
                 {}};
}

Reply FakeCell::me(const ks::http::Request& request) const {
    std::lock_guard lock(mutex_);
    // A session is taken from the cookie or from a Bearer token, and either, if accepted, answers
    // 200 with "{}". Anything else gets 401.
    if (auto c = cookie(request, session_name()); c && accepts(*c)) return Reply{200, {}, "{}"};
    if (auto auth = request.header("Authorization");
        auth && auth->starts_with("Bearer ") && accepts(std::string(auth->substr(7))))
        return Reply{200, {}, "{}"};
    return Reply{401, {}, {}};
}

Reply FakeCell::logout(const ks::http::Request& request) {
    std::lock_guard lock(mutex_);
    if (auto auth = request.header("Authorization"); auth && auth->starts_with("Bearer "))
        sessions_.erase(std::string(auth->substr(7)));
    return Reply{204, {}, {}};
}

Reply FakeCell::sign_out(const ks::http::Request& request) {
    std::lock_guard lock(mutex_);
    // Ends the cookie's session, then starts sign-in again through /auth/login.
    if (auto c = cookie(request, session_name())) sessions_.erase(*c);
    return Reply{302, {{"Location", "/auth/login?returnTo=%2Fprojects"}}, {}};
}

Reply FakeCell::home(const ks::http::Request& request) const {
    std::lock_guard lock(mutex_);
    if (auto c = cookie(request, session_name()); c && accepts(*c)) return page("Signed in to the cell");
    // A visitor without an accepted session is sent by script to /auth/login, which starts a new
    // flow.
    return page("Not signed in", "<script>location.href='/auth/login?returnTo=%2Fprojects'</script>");
}

} // namespace ks::test
