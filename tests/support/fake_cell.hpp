#pragma once
// A fake cell for the sign-in: the flows of the desktop sign-in on a FakeHttpServer.
//
//   GET  /auth/login?...&loopback=P  sets the sign-in cookie (a new flow) and answers 302 to its
//                                    own /authorize?flow=N
//   GET  /authorize?flow=N           302 to the loopback: /auth/complete?code=C&state=s when the
//                                    cell grants, /auth/refused?code=R&attempt=U&proof=H when it
//                                    refuses (H keyed with the flow's sign-in cookie)
//   GET  /auth/complete?code=C       302 to /projects with a new session cookie, only when the
//                                    request's sign-in cookie is the one of C's flow; else 400
//   GET  /api/me                     200 for a live session (cookie or bearer), else 401
//   POST /auth/logout                204 and ends the bearer's session
//   GET  /logout                     ends the cookie's session and answers 302 to /auth/login,
//                                    as a cell's sign-out link does
//   GET  / , /projects, /sign-in     pages; "/" and "/projects" send a window without a session
//                                    to /auth/login; "/sign-in" is one link to /auth/login,
//                                    which it may follow by itself
//   GET  /frames/away?to=U&frame=F   sends the window to U and adds a frame of F at once
//                                    ([&later=1]: the frame in the next task; [&link=1]: when
//                                    the person follows the page's one link to U, which asks
//                                    for /frames/ready once it waits); /frames/page is a plain
//                                    page
#include "fake_http_server.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace ks::test {

// HMAC-SHA256 keyed with SHA-256(secret) over label, 0x00, the UUID's 16 bytes and the code,
// as 64 lower-case hexadecimal digits. uuid_hex: 32 hexadecimal digits.
std::string refusal_proof(const std::string& label, const std::string& secret, const std::string& uuid_hex,
                          const std::string& code);

class FakeCell {
public:
    // scheme_https: the cookie names an https cell would use (the server itself is plain http).
    explicit FakeCell(bool https_names = false);

    FakeHttpServer& server() { return server_; }
    std::string origin() const { return server_.base_url() + "/"; }

    // What /authorize does: grant (the default) or refuse with this code.
    void refuse_with(std::optional<std::string> code);
    // The refusal proof is made with this secret instead of the flow's cookie (a forger).
    void forge_refusals(bool forge);
    // /auth/login answers this instead of its flow (a broken start).
    void break_login(std::optional<Reply> reply);

    // Every session counts as none: /api/me answers 401 and the pages send the window to
    // /auth/login again, though /auth/complete goes on issuing sessions (a broken cell).
    void reject_sessions(bool reject);

    // The link of /sign-in asks for a new window (target="_blank").
    void sign_in_in_new_window(bool new_window);
    // /sign-in forwards to /auth/login by itself once it has loaded, as a cell's sign-in page
    // does when the cell has one provider.
    void sign_in_forwards(bool forwards);

    // Every session ends, as when the person signs out.
    void end_sessions();
    // A session the cell accepts from now on (for restores).
    void add_session(const std::string& session);
    bool session_live(const std::string& session) const;
    // The sessions the cell handed out through /auth/complete, in order.
    std::vector<std::string> issued_sessions() const;
    // The sign-in cookie values handed out through /auth/login, in order.
    std::vector<std::string> sign_in_values() const;
    // A code of a flow (for a completion with another flow's code).
    std::optional<std::string> code_of_flow(int flow) const;
    // The last loopback port the cell was told.
    std::uint16_t loopback() const;

    std::string sign_in_name() const { return https_names_ ? "__Host-ks_sign_in" : "ks_sign_in"; }
    std::string session_name() const { return https_names_ ? "__Host-ks_session" : "ks_session"; }

private:
    Reply login(const ks::http::Request& request);
    Reply authorize(const ks::http::Request& request);
    Reply complete(const ks::http::Request& request);
    Reply me(const ks::http::Request& request) const;
    Reply logout(const ks::http::Request& request);
    Reply sign_out(const ks::http::Request& request);
    Reply home(const ks::http::Request& request) const;
    std::optional<std::string> cookie(const ks::http::Request& request, const std::string& name) const;
    bool accepts(const std::string& session) const; // under mutex_

    bool https_names_;
    mutable std::mutex mutex_;
    std::optional<std::string> refusal_;
    bool forge_ = false;
    std::optional<Reply> broken_login_;
    bool reject_sessions_ = false;
    bool sign_in_new_window_ = false;
    bool sign_in_forwards_ = false;
    int flows_ = 0;
    std::map<int, std::string> flow_cookie_; // flow -> sign-in cookie value
    std::map<std::string, int> code_flow_;   // code -> flow
    std::map<int, std::string> flow_code_;
    std::set<std::string> sessions_;
    std::vector<std::string> issued_;
    std::vector<std::string> sign_ins_;
    std::uint16_t loopback_ = 0;
    FakeHttpServer server_; // last: stopped first, before the state its handlers use
};

} // namespace ks::test
