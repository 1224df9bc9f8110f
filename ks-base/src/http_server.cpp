// The only translation unit of the program that includes Beast's HTTP parts: they take long to
// compile, so every server of the program goes through the plain records of http_server.hpp.
#include "ks/base/http_server.hpp"

#include "ks/base/json.hpp"
#include "ks/base/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <ctime>
#include <iterator>
#include <list>
#include <mutex>
#include <stdexcept>

namespace ks::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// ---------------------------------------------------------------------------------------------
// Responses

Response Response::text(unsigned status, std::string body) {
    return Response{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body)};
}

Response Response::json(unsigned status, const nlohmann::json& body) {
    return Response{status, {{"Content-Type", "application/json"}}, body.dump()};
}

void throw_exception_from_error(const Response& r, const boost::source_location&) {
    throw std::runtime_error("the request was answered " + std::to_string(r.status));
}

// ---------------------------------------------------------------------------------------------
// Router

Router& Router::route(std::string method, std::string path, Handler handler) {
    routes_.push_back(Route{std::move(method), std::move(path), std::move(handler)});
    return *this;
}

Router& Router::fallback(Handler handler) {
    fallback_ = std::move(handler);
    return *this;
}

namespace {

asio::awaitable<Response> answer(Response response) {
    co_return response;
}

} // namespace

// Not a coroutine: a request for a handler goes to it as it is, without a frame of the
// router's own in between.
asio::awaitable<Response> Router::handle(Request request) const {
    const Route* match = nullptr;
    const Route* get_route = nullptr;
    std::vector<std::string> allowed;
    for (const auto& r : routes_) {
        if (r.path != request.path) continue;
        if (std::find(allowed.begin(), allowed.end(), r.method) == allowed.end()) allowed.push_back(r.method);
        if (!match && r.method == request.method) match = &r;
        if (!get_route && r.method == "GET") get_route = &r;
    }
    if (!match && request.method == "HEAD") match = get_route; // the server leaves the body out
    if (match) return match->handler(std::move(request));
    if (!allowed.empty()) {
        std::string allow;
        bool has_head = std::find(allowed.begin(), allowed.end(), "HEAD") != allowed.end();
        for (const auto& m : allowed) {
            if (!allow.empty()) allow += ", ";
            allow += m;
            if (m == "GET" && !has_head) allow += ", HEAD";
        }
        return answer(Response{405, {{"Allow", allow}}, ""});
    }
    if (fallback_) return fallback_(std::move(request));
    return answer(Response{404, {}, ""});
}

// ---------------------------------------------------------------------------------------------
// JSON bodies

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

} // namespace

bool is_json_content_type(std::string_view content_type) {
    auto essence = trim_blanks(content_type.substr(0, content_type.find(';')));
    auto slash = essence.find('/');
    if (slash == std::string_view::npos) return false;
    auto type = lower(essence.substr(0, slash));
    auto subtype = lower(essence.substr(slash + 1));
    return type == "application" && (subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json")));
}

Result<nlohmann::json, Response> json_body(const Request& request) {
    if (request.body.size() > default_body_limit) return Response::text(413, "the request body is too large");
    auto ct = request.header("Content-Type");
    if (!ct || !is_json_content_type(*ct))
        return Response::text(415, "expected a request with the header Content-Type: application/json");
    // Too deep counts as not JSON; a member named twice keeps its last value.
    auto value = json::parse(request.body, {.duplicates = json::Duplicates::LastWins, .allow_bom = true});
    if (!value) return Response::text(400, "the request body is not valid JSON");
    return Result<nlohmann::json, Response>(boost::system::in_place_value, std::move(*value));
}

// ---------------------------------------------------------------------------------------------
// Bound socket

BoundSocket::BoundSocket(BoundSocket&& other) noexcept : fd_(other.fd_), port_(other.port_) {
    other.fd_ = -1;
}

BoundSocket& BoundSocket::operator=(BoundSocket&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        port_ = other.port_;
        other.fd_ = -1;
    }
    return *this;
}

BoundSocket::~BoundSocket() {
    if (fd_ >= 0) ::close(fd_);
}

int BoundSocket::release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

Result<BoundSocket, error_code> bind_loopback() {
    auto sys = [] { return error_code(errno, boost::system::system_category()); };
    BoundSocket s;
    s.fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s.fd_ < 0) return sys();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s.fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return sys();
    if (::listen(s.fd_, SOMAXCONN) != 0) return sys();
    int flags = ::fcntl(s.fd_, F_GETFL);
    if (flags < 0 || ::fcntl(s.fd_, F_SETFL, flags | O_NONBLOCK) != 0) return sys();
    socklen_t len = sizeof addr;
    if (::getsockname(s.fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return sys();
    s.port_ = ntohs(addr.sin_port);
    return s;
}

// ---------------------------------------------------------------------------------------------
// Server

namespace {

// An IMF-fixdate, written by hand so that the process locale cannot change the names.
std::string http_date() {
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                  months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// Each connection's own strand over the io_context's executor: small enough for the inline
// buffer of a type-erased executor, so copying it on every operation does not allocate.
using Strand = asio::strand<asio::io_context::executor_type>;
using Socket = tcp::socket::rebind_executor<Strand>::other;
using Clock = std::chrono::steady_clock;
using DeadlineTimer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Strand>;

struct Connection : std::enable_shared_from_this<Connection> {
    explicit Connection(Socket s) : socket(std::move(s)), timer(socket.get_executor(), Clock::time_point::max()) {}
    Socket socket;
    // One deadline for whatever step the connection is in. Each step only moves `deadline`; the
    // timer is re-armed only when the deadline comes before its expiry, and when it fires past
    // the deadline it closes the socket, which ends the pending read or write.
    DeadlineTimer timer;
    Clock::time_point deadline = Clock::time_point::max();
    unsigned waits = 0; // timer waits pending
    bool ended = false;
    // The rest is guarded by the server's mutex.
    bool registered = false;
    std::list<std::shared_ptr<Connection>>::iterator at;
    bool waiting = true;             // waiting for (the rest of) a request: may be closed to make room
    std::uint64_t waiting_since = 0; // when that wait began, in the server's order of events
    std::size_t charged = 0;         // bytes of the body budget held for its request

    // On the connection's strand, like everything below.
    void expire_after(std::chrono::milliseconds limit) { expire_at(Clock::now() + limit); }
    void expire_never() { deadline = Clock::time_point::max(); }

    void expire_at(Clock::time_point at) {
        deadline = at;
        if (at < timer.expiry()) {
            timer.expires_at(at); // a pending wait ends as cancelled and leaves the re-arming to this one
            watch();
        }
    }

    void watch() {
        ++waits;
        timer.async_wait([self = shared_from_this()](error_code) { self->on_timer(); });
    }

    void on_timer() {
        --waits;
        if (ended) return;
        if (Clock::now() >= deadline) {
            error_code ignored;
            socket.close(ignored);
            return;
        }
        if (waits == 0) {
            timer.expires_at(deadline);
            watch();
        }
    }

    void end() {
        ended = true;
        timer.cancel();
        error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        socket.close(ignored);
    }
};

void close_soon(std::shared_ptr<Connection> conn) {
    auto ex = conn->socket.get_executor();
    asio::post(ex, [conn = std::move(conn)] {
        error_code ignored;
        conn->socket.shutdown(tcp::socket::shutdown_both, ignored);
        conn->socket.close(ignored);
    });
}

std::size_t connection_cap(std::size_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        wanted = std::min<std::size_t>(wanted, std::max<std::size_t>(limit.rlim_cur / 4, 1));
    return std::max<std::size_t>(wanted, 1);
}

// The Date header's value, formatted once a second per thread.
std::string_view current_http_date() {
    thread_local std::time_t second = -1;
    thread_local std::string text;
    const std::time_t now = std::time(nullptr);
    if (now != second) {
        text = http_date();
        second = now;
    }
    return text;
}

bhttp::response<bhttp::string_body> to_beast(Response&& res, unsigned version, bool keep_alive, bool head) {
    bhttp::response<bhttp::string_body> out;
    out.version(version);
    out.result(res.status);
    if (bhttp::int_to_status(res.status) == bhttp::status::unknown) out.reason("Unknown");
    bool has_date = false;
    for (auto& h : res.headers) {
        if (iequals(h.name, "Content-Length") || iequals(h.name, "Transfer-Encoding")) continue;
        if (iequals(h.name, "Date")) has_date = true;
        out.insert(h.name, h.value);
    }
    if (!has_date) out.set(bhttp::field::date, current_http_date());
    out.keep_alive(keep_alive);
    if (head) {
        // The length the GET would have had, and no body.
        out.content_length(res.payload().size());
    } else {
        out.body() = res.shared_body ? std::string(*res.shared_body) : std::move(res.body);
        out.prepare_payload();
    }
    return out;
}

std::string_view trim_header_value(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

// Writes into `out` the head that to_beast's message would be serialized with, for the common
// answers: HTTP/1.0 or 1.1, a status that carries a body and its length (200-599 but 204 and 304),
// no header named twice and none named Connection. False (and `out` unspecified) for any other
// answer, where Beast's own rules decide the head.
bool format_head(const Response& res, unsigned version, bool keep_alive, bool head, std::string& out) {
    if ((version != 10 && version != 11) || res.status < 200 || res.status > 599 || res.status == 204 ||
        res.status == 304)
        return false;
    const auto known = bhttp::int_to_status(res.status);
    const std::string_view reason = known == bhttp::status::unknown ? "Unknown" : bhttp::obsolete_reason(known);
    out.clear();
    out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, res.status);
    (void)ec; // three digits
    out.append(digits, end);
    out += ' ';
    out += reason;
    out += "\r\n";
    bool has_date = false;
    for (std::size_t i = 0; i < res.headers.size(); ++i) {
        const auto& h = res.headers[i];
        if (iequals(h.name, "Content-Length") || iequals(h.name, "Transfer-Encoding")) continue;
        if (iequals(h.name, "Connection") || h.name.size() > 60000 || h.value.size() > 60000) return false;
        for (std::size_t j = 0; j < i; ++j)
            if (iequals(res.headers[j].name, h.name)) return false;
        if (iequals(h.name, "Date")) has_date = true;
        out += h.name;
        out += ": ";
        out += trim_header_value(h.value);
        out += "\r\n";
    }
    if (!has_date) {
        out += "Date: ";
        out += current_http_date();
        out += "\r\n";
    }
    if (version == 11 && !keep_alive) out += "Connection: close\r\n";
    if (version == 10 && keep_alive) out += "Connection: keep-alive\r\n";
    out += "Content-Length: ";
    const auto [length_end, length_ec] = std::to_chars(digits, digits + sizeof digits, res.payload().size());
    if (length_ec != std::errc()) return false;
    out.append(digits, length_end);
    out += "\r\n\r\n";
    (void)head; // the head is the same; the body is left out by the caller
    return true;
}

// Feeds the parser what the buffer already holds, as Beast's read does before it reads from
// the socket: up to the end of the head, then of the body. Beast's read posts its completion
// through the executor when it needed no I/O, which costs more than the parse, so a request
// that came whole in one read is read here. Answers the parser's error; none when it needs
// more bytes, which Beast's read then brings.
error_code parse_buffered(bhttp::request_parser<bhttp::string_body>& parser, beast::flat_buffer& buffer) {
    const bool head = !parser.is_header_done();
    while (buffer.size() > 0 && !(head ? parser.is_header_done() : parser.is_done())) {
        error_code ec;
        const auto used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        if (ec == bhttp::error::need_more) return {};
        if (ec) return ec;
        if (used == 0) break;
    }
    return {};
}

// The io_context behind an executor of one, or of a strand of one.
asio::io_context* io_context_of(const asio::any_io_executor& ex) {
    using Tracked = decltype(asio::require(std::declval<asio::io_context::executor_type>(),
                                           asio::execution::outstanding_work.tracked));
    if (auto* e = ex.target<asio::io_context::executor_type>()) return &e->context();
    if (auto* e = ex.target<Tracked>()) return &e->context();
    if (auto* s = ex.target<Strand>()) return &s->get_inner_executor().context();
    if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return io_context_of(s->get_inner_executor());
    return nullptr;
}

Response plain(unsigned status, std::string text) {
    return Response::text(status, std::move(text));
}

} // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    Impl(asio::io_context::executor_type ex, Router r, ServerOptions o)
        : executor(ex), strand(asio::make_strand(ex)), acceptor(strand), router(std::move(r)), options(o),
          cap(connection_cap(o.max_connections)), budget(std::max(o.body_budget, o.body_limit)) {}

    asio::io_context::executor_type executor;
    Strand strand;
    tcp::acceptor acceptor;
    const Router router;
    const ServerOptions options;
    const std::size_t cap;
    const std::size_t budget;

    std::mutex mutex;
    bool stopped = false;
    bool serving = false;
    std::list<std::shared_ptr<Connection>> open;
    std::uint64_t events = 0;
    std::size_t charged = 0;

    // Takes a connection off the books and gives back what it held. Lock held.
    void forget_locked(Connection& conn) {
        if (!conn.registered) return;
        charged -= conn.charged;
        conn.charged = 0;
        open.erase(conn.at);
        conn.registered = false;
    }

    // The connection that has waited longest for its request (only among those holding body
    // budget when `holding`), taken off the books; none when no other connection waits.
    std::shared_ptr<Connection> take_oldest_waiting_locked(const Connection* except, bool holding) {
        std::shared_ptr<Connection> oldest;
        for (const auto& c : open) {
            if (c.get() == except || !c->waiting || (holding && c->charged == 0)) continue;
            if (!oldest || c->waiting_since < oldest->waiting_since) oldest = c;
        }
        if (oldest) forget_locked(*oldest);
        return oldest;
    }

    // Marks the start of a wait for a request; false once the connection was closed to make room.
    [[nodiscard]] bool start_waiting(Connection& conn) {
        std::lock_guard lock(mutex);
        if (!conn.registered || stopped) return false;
        conn.waiting = true;
        conn.waiting_since = ++events;
        return true;
    }

    [[nodiscard]] bool stop_waiting(Connection& conn) {
        std::lock_guard lock(mutex);
        if (!conn.registered || stopped) return false;
        conn.waiting = false;
        return true;
    }

    // Reserves `bytes` of the body budget, closing the longest-waiting bodies when needed.
    [[nodiscard]] bool charge(Connection& conn, std::size_t bytes) {
        std::vector<std::shared_ptr<Connection>> victims;
        bool fits = false;
        {
            std::lock_guard lock(mutex);
            if (!conn.registered) return false;
            while (charged + bytes > budget) {
                auto victim = take_oldest_waiting_locked(&conn, true);
                if (!victim) break;
                victims.push_back(std::move(victim));
            }
            if (charged + bytes <= budget) {
                charged += bytes;
                conn.charged += bytes;
                fits = true;
            }
        }
        for (auto& v : victims) close_soon(std::move(v));
        return fits;
    }

    // Gives back the body budget of an answered request; false once the server stopped, when
    // the answer is dropped.
    [[nodiscard]] bool answered(Connection& conn) {
        std::lock_guard lock(mutex);
        if (conn.registered) {
            charged -= conn.charged;
            conn.charged = 0;
        }
        return !stopped;
    }

    void forget(Connection& conn) {
        std::lock_guard lock(mutex);
        forget_locked(conn);
    }

    asio::awaitable<error_code> accept_loop() {
        auto self = shared_from_this();
        for (;;) {
            auto conn_strand = asio::make_strand(executor);
            auto [ec, socket] = co_await acceptor.async_accept(conn_strand, asio::as_tuple(asio::use_awaitable));
            {
                std::lock_guard lock(mutex);
                if (stopped) co_return error_code{};
            }
            if (ec) {
                if (ec == asio::error::connection_aborted || ec == asio::error::interrupted ||
                    ec == asio::error::try_again)
                    continue;
                if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                    ec == asio::error::no_memory || ec.value() == ENFILE) {
                    // Out of descriptors or memory: free one held by a waiting client if there is
                    // one, and try again a little later.
                    std::shared_ptr<Connection> victim;
                    {
                        std::lock_guard lock(mutex);
                        victim = take_oldest_waiting_locked(nullptr, false);
                    }
                    const bool freed = victim != nullptr;
                    if (victim) close_soon(std::move(victim));
                    asio::steady_timer pause(strand, std::chrono::milliseconds(freed ? 10 : 200));
                    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
                    continue;
                }
                co_return ec;
            }
            auto conn = std::make_shared<Connection>(std::move(socket));
            std::shared_ptr<Connection> victim;
            bool room = true;
            {
                std::lock_guard lock(mutex);
                if (open.size() >= cap) {
                    victim = take_oldest_waiting_locked(nullptr, false);
                    room = victim != nullptr;
                }
                if (room) {
                    conn->at = open.insert(open.end(), conn);
                    conn->registered = true;
                    conn->waiting_since = ++events;
                }
            }
            if (victim) close_soon(std::move(victim));
            if (!room) {
                // Every connection is being answered: this one cannot be taken now.
                error_code ignored;
                conn->socket.close(ignored);
                continue;
            }
            asio::co_spawn(conn_strand, session(self, conn), asio::detached);
        }
    }

    // Writes the answer: its head and body in one gathered write where format_head knows the
    // head, else through Beast's serializer.
    static asio::awaitable<void> write(Connection& conn, Response res, unsigned version, bool keep_alive, bool head,
                                       std::chrono::milliseconds timeout, std::string& head_text, error_code& ec) {
        conn.expire_after(timeout);
        if (format_head(res, version, keep_alive, head, head_text)) {
            const std::array<asio::const_buffer, 2> buffers{asio::buffer(head_text),
                                                            head ? asio::const_buffer() : asio::buffer(res.payload())};
            auto [wec, n] = co_await asio::async_write(conn.socket, buffers, asio::as_tuple(asio::use_awaitable));
            (void)n;
            ec = wec;
        } else {
            auto message = to_beast(std::move(res), version, keep_alive, head);
            auto [wec, n] = co_await bhttp::async_write(conn.socket, message, asio::as_tuple(asio::use_awaitable));
            (void)n;
            ec = wec;
        }
    }

    // Reads and drops what the peer still sends for a short while, so that closing with unread
    // data (which resets the connection) does not destroy the answer before the peer reads it.
    static asio::awaitable<void> drain(Connection& conn) {
        error_code ignored;
        conn.socket.shutdown(tcp::socket::shutdown_send, ignored);
        conn.expire_after(std::chrono::milliseconds(500));
        char sink[16384];
        std::size_t total = 0;
        for (;;) {
            auto [ec, n] =
                co_await conn.socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
            total += n;
            if (ec || total > 16 * 1024 * 1024) break;
        }
    }

    // The answer to a refused request; the connection ends after (having drained the rest of an
    // unread body when `drain_after`).
    asio::awaitable<void> refuse(Connection& conn, unsigned status, std::string text, bool drain_after) const {
        error_code wec;
        std::string head_text;
        co_await write(conn, plain(status, std::move(text)), 11, false, false, options.write_timeout, head_text, wec);
        if (!wec && drain_after) co_await drain(conn);
    }

    // The answer to a request that could not be read, if it gets one.
    asio::awaitable<void> refuse_read(Connection& conn, error_code ec) const {
        if (ec == bhttp::error::body_limit)
            co_await refuse(conn, 413, "the request body is too large", true);
        else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category())
            co_await refuse(conn, 400, "the request could not be read", false);
    }

    static asio::awaitable<void> session(std::shared_ptr<Impl> self, std::shared_ptr<Connection> conn) {
        // Whatever is thrown, the connection is closed and taken off the books.
        try {
            co_await serve_connection(*self, *conn);
        } catch (...) {
            ks::log::write_dropped(ks::log::Level::Error, "ks_base::http_server", "a connection failed",
                                   std::current_exception());
        }
        self->forget(*conn);
        conn->end();
    }

    static asio::awaitable<void> serve_connection(Impl& self, Connection& conn) {
        const auto& options = self.options;
        beast::flat_buffer buffer;
        std::string head_text; // the answer's head, kept for the next answer's
        for (;;) {
            if (!self.start_waiting(conn)) break;
            if (buffer.size() == 0) {
                // Nothing of the next request yet: this is the idle wait.
                conn.expire_after(options.idle_timeout);
                auto [ec, n] =
                    co_await conn.socket.async_read_some(buffer.prepare(4096), asio::as_tuple(asio::use_awaitable));
                buffer.commit(n);
                if (ec) break;
            }
            bhttp::request_parser<bhttp::string_body> parser;
            parser.body_limit(options.body_limit);
            parser.header_limit(64 * 1024);
            conn.expire_after(options.head_timeout);
            if (auto ec = parse_buffered(parser, buffer); ec) {
                co_await self.refuse_read(conn, ec);
                break;
            }
            if (!parser.is_header_done()) {
                auto [ec, n] =
                    co_await bhttp::async_read_header(conn.socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
                (void)n;
                if (ec) {
                    co_await self.refuse_read(conn, ec);
                    break;
                }
            }
            // Bytes the body will take, held from now until the request is answered (the body
            // reader reserves the announced length at once).
            std::size_t body_bytes = 0;
            if (auto length = parser.content_length())
                body_bytes = static_cast<std::size_t>(std::min<std::uint64_t>(*length, options.body_limit));
            else if (parser.chunked())
                body_bytes = options.body_limit;
            if (body_bytes > 0 && !self.charge(conn, body_bytes)) {
                co_await self.refuse(conn, 503, "the server is busy", true);
                break;
            }
            if (!parser.is_done()) {
                conn.expire_after(options.body_timeout);
                if (auto ec = parse_buffered(parser, buffer); ec) {
                    co_await self.refuse_read(conn, ec);
                    break;
                }
            }
            if (!parser.is_done()) {
                auto [ec, n] =
                    co_await bhttp::async_read(conn.socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
                (void)n;
                if (ec) {
                    co_await self.refuse_read(conn, ec);
                    break;
                }
            }
            if (!self.stop_waiting(conn)) break;
            // A handler may wait on others for long (the organization): no limit while it runs.
            conn.expire_never();

            auto& msg = parser.get();
            Request req;
            req.method = std::string(msg.method_string());
            req.target = std::string(msg.target());
            const auto q = req.target.find('?');
            req.path = req.target.substr(0, q);
            if (q != std::string::npos) req.query = req.target.substr(q + 1);
            req.headers.reserve(static_cast<std::size_t>(std::distance(msg.begin(), msg.end())));
            for (const auto& f : msg)
                req.headers.push_back(Header{std::string(f.name_string()), std::string(f.value())});
            req.body = std::move(msg.body());
            const bool keep_alive = msg.keep_alive();
            const unsigned version = msg.version();
            const bool head = req.method == "HEAD";

            Response res;
            try {
                res = co_await self.router.handle(std::move(req));
            } catch (...) {
                ks::log::write_dropped(ks::log::Level::Error, "ks_base::http_server", "a request handler failed",
                                       std::current_exception());
                res = Response{500, {}, ""};
            }
            if (!self.answered(conn)) break;
            error_code wec;
            co_await write(conn, std::move(res), version, keep_alive, head, options.write_timeout, head_text, wec);
            if (wec || !keep_alive) break;
        }
    }
};

Server::Server(std::shared_ptr<Impl> impl, std::uint16_t port) : impl_(std::move(impl)), port_(port) {}

Server::~Server() {
    stop();
}

Result<std::shared_ptr<Server>, error_code> Server::adopt(asio::any_io_executor ex, BoundSocket socket, Router router,
                                                          ServerOptions options) {
    // Connections run on strands over the io_context's own executor (see Strand).
    auto context = io_context_of(ex);
    if (!context) return make_error_code(boost::system::errc::invalid_argument);
    auto impl = std::make_shared<Impl>(context->get_executor(), std::move(router), options);
    const auto port = socket.port();
    error_code ec;
    int fd = socket.release();
    impl->acceptor.assign(tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return ec;
    }
    return std::shared_ptr<Server>(new Server(std::move(impl), port));
}

Result<std::shared_ptr<Server>, error_code> Server::bind(asio::any_io_executor ex, Router router,
                                                         ServerOptions options) {
    auto socket = bind_loopback();
    if (!socket) return socket.error();
    return adopt(std::move(ex), std::move(*socket), std::move(router), options);
}

asio::awaitable<error_code> Server::serve() {
    auto impl = impl_;
    {
        std::lock_guard lock(impl->mutex);
        if (impl->stopped || impl->serving) co_return error_code{};
        impl->serving = true;
    }
    co_return co_await asio::co_spawn(impl->strand, impl->accept_loop(), asio::use_awaitable);
}

void Server::start() {
    auto impl = impl_;
    {
        std::lock_guard lock(impl->mutex);
        if (impl->stopped || impl->serving) return;
        impl->serving = true;
    }
    asio::co_spawn(impl->strand, impl->accept_loop(), asio::detached);
}

void Server::stop() {
    auto impl = impl_;
    std::vector<std::shared_ptr<Connection>> open;
    {
        std::lock_guard lock(impl->mutex);
        if (impl->stopped) return;
        impl->stopped = true;
        open.assign(impl->open.begin(), impl->open.end());
    }
    asio::post(impl->strand, [impl] {
        error_code ignored;
        impl->acceptor.close(ignored);
    });
    for (auto& c : open) close_soon(std::move(c));
}

} // namespace ks::http
