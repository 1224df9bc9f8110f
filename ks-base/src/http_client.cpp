#include "ks/base/http_client.hpp"

#include "curl_library.hpp"
#include "ks/base/async.hpp"

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace ks::http {

namespace asio = boost::asio;

// ---------------------------------------------------------------------------------------------
// Headers

bool iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
    for (const auto& h : headers)
        if (iequals(h.name, name)) return std::string_view(h.value);
    return std::nullopt;
}

std::vector<std::string_view> find_headers(const Headers& headers, std::string_view name) {
    std::vector<std::string_view> out;
    for (const auto& h : headers)
        if (iequals(h.name, name)) out.emplace_back(h.value);
    return out;
}

void throw_exception_from_error(const Error& e, const boost::source_location&) {
    throw std::runtime_error(e.message());
}

// ---------------------------------------------------------------------------------------------
// Transfers

namespace {

using Outcome = Result<ClientResponse, Error>;
using Done = std::function<void(Outcome)>;

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

bool has_line_break(std::string_view s) {
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

struct Transfer {
    explicit Transfer(const curl::Library& lib) : lib(lib) {}

    const curl::Library& lib;
    std::uint64_t id = 0;
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    std::string body;
    std::string method;
    ClientResponse response;
    // The status of the response block being read, and whether the head of the final response
    // (not a 1xx) has ended.
    unsigned block_status = 0;
    bool head_done = false;
    char errbuf[CURL_ERROR_SIZE] = {};
    Done done;
    std::optional<std::uint64_t> max_body;
    bool over_cap = false;
    bool head_only = false;
    bool body_on_success_only = false;
    // The final head has arrived and the transfer was ended there on purpose.
    bool stopped_after_head = false;

    ~Transfer() {
        if (easy) lib.easy_cleanup(easy);
        if (header_list) lib.slist_free_all(header_list);
    }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        // A new response block (a 1xx answer came before).
        t->response.headers.clear();
        t->response.reason.clear();
        t->block_status = 0;
        auto sp1 = line.find(' ');
        if (sp1 != std::string_view::npos) {
            auto rest = line.substr(sp1 + 1);
            auto sp2 = rest.find(' ');
            auto code = trim(rest.substr(0, sp2));
            std::from_chars(code.data(), code.data() + code.size(), t->block_status);
            if (sp2 != std::string_view::npos) t->response.reason = std::string(trim(rest.substr(sp2 + 1)));
        }
        return n;
    }
    std::string_view content = trim(line);
    if (content.empty()) {
        // The blank line that ends a head: once the final head (not a 1xx) has ended, a later
        // failure is one of the body, not a missing answer.
        if (t->block_status >= 200) {
            t->head_done = true;
            const bool success = t->block_status <= 299;
            // Refusing the rest ends the transfer here; the answer is complete for the caller.
            if (t->head_only || (t->body_on_success_only && !success)) {
                t->stopped_after_head = true;
                return 0;
            }
            // The body's bound, from the announced length: held back until now, when the status
            // is known to be a success.
            curl_off_t announced = -1;
            if (t->body_on_success_only && t->max_body &&
                t->lib.easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
                announced > 0 && static_cast<std::uint64_t>(announced) > *t->max_body) {
                t->over_cap = true;
                return 0;
            }
        }
        return n;
    }
    if (line.front() == ' ' || line.front() == '\t') {
        // An obsolete folded line continues the previous value.
        if (!t->response.headers.empty()) {
            auto& v = t->response.headers.back().value;
            v += ' ';
            v += content;
        }
        return n;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    t->response.headers.push_back(
        Header{std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))});
    return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (t->max_body && t->response.body.size() + size * count > *t->max_body) {
        t->over_cap = true;
        return 0; // ends the transfer with a write error
    }
    t->response.body.append(data, size * count);
    return size * count;
}

ErrorKind kind_of(CURLcode code) {
    switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return ErrorKind::Connect;
    case CURLE_OPERATION_TIMEDOUT: return ErrorKind::Timeout;
    default: return ErrorKind::Other;
    }
}

Error error_of(const curl::Library& lib, CURLcode code, const char* errbuf) {
    std::string text = lib.easy_strerror(code);
    if (errbuf && *errbuf) {
        text += ": ";
        text += trim(errbuf);
    }
    return Error{kind_of(code), std::move(text)};
}

// Builds the easy handle of a request, or the reason it cannot be sent.
std::optional<Error> prepare(Transfer& t, const ClientOptions& o, ClientRequest& req) {
    const curl::Library& lib = t.lib;
    t.easy = lib.easy_init();
    if (!t.easy) return Error{ErrorKind::Other, "the HTTP client could not make a transfer"};
    CURL* e = t.easy;
    lib.easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
    lib.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    lib.easy_setopt(e, CURLOPT_VERBOSE, 0L);
    lib.easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    lib.easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    lib.easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
    lib.easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.value_or(o.timeout).count()));
    if (!o.user_agent.empty()) lib.easy_setopt(e, CURLOPT_USERAGENT, o.user_agent.c_str());
    if (o.ca_file) lib.easy_setopt(e, CURLOPT_CAINFO, o.ca_file->c_str());
    // A head-only answer takes no body, so no body size can refuse it.
    t.head_only = req.head_only;
    t.body_on_success_only = req.body_on_success_only;
    if (!t.head_only) t.max_body = req.max_body ? req.max_body : o.max_body;
    // libcurl would refuse an announced length over the bound before the status is looked at.
    if (t.max_body && !t.body_on_success_only)
        lib.easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*t.max_body));
    if (o.low_speed_limit > 0) {
        lib.easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(o.low_speed_limit));
        lib.easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(o.low_speed_time.count()));
    }
    // A proxy's answer to CONNECT is not the server's head.
    lib.easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    lib.easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
    lib.easy_setopt(e, CURLOPT_HEADERDATA, &t);
    lib.easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
    lib.easy_setopt(e, CURLOPT_WRITEDATA, &t);
    if (lib.easy_setopt(e, CURLOPT_URL, req.url.c_str()) != CURLE_OK)
        return Error{ErrorKind::Other, "the URL is too long"};

    if (req.method.empty() || has_line_break(req.method) || req.method.find_first_of(" \t") != std::string::npos)
        return Error{ErrorKind::Other, "the request method is not a token"};
    bool has_content_type = false;
    for (const auto& h : req.headers) {
        if (h.name.empty() || has_line_break(h.name) || has_line_break(h.value) ||
            h.name.find(':') != std::string::npos)
            return Error{ErrorKind::Other, "a request header holds a line break or a bad name"};
        if (iequals(h.name, "Content-Type")) has_content_type = true;
        // "Name;" is curl's way of sending a header with an empty value.
        std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
        t.header_list = lib.slist_append(t.header_list, line.c_str());
    }
    // No "Expect: 100-continue" pause before larger bodies.
    t.header_list = lib.slist_append(t.header_list, "Expect:");

    t.method = req.method;
    if (req.body) {
        t.body = std::move(*req.body);
        lib.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
        lib.easy_setopt(e, CURLOPT_POSTFIELDS, t.body.data());
        // curl would label the body as a form otherwise.
        if (!has_content_type) t.header_list = lib.slist_append(t.header_list, "Content-Type:");
        if (t.method != "POST") lib.easy_setopt(e, CURLOPT_CUSTOMREQUEST, t.method.c_str());
    } else if (t.method == "GET") {
        lib.easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (t.method == "HEAD") {
        lib.easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (t.method == "POST") {
        lib.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        lib.easy_setopt(e, CURLOPT_POSTFIELDS, "");
        if (!has_content_type) t.header_list = lib.slist_append(t.header_list, "Content-Type:");
    } else {
        lib.easy_setopt(e, CURLOPT_CUSTOMREQUEST, t.method.c_str());
    }
    lib.easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);
    return std::nullopt;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Engine: one thread driving a curl multi handle

struct Client::Engine {
    ClientOptions options;
    // Both set by the engine thread at the first request, which has opened the library; the
    // multi handle last, so that whoever sees it sees the library too.
    const curl::Library* lib = nullptr;
    std::atomic<CURLM*> multi{nullptr};
    std::thread thread;

    std::mutex mutex;
    std::condition_variable first_request; // wakes the engine before it has a multi handle
    bool stopping = false;
    std::optional<std::string> unusable; // why no request can be sent, once the engine knows
    std::deque<std::unique_ptr<Transfer>> incoming;
    std::vector<std::uint64_t> cancels;
    std::atomic<std::uint64_t> next_id{1};

    // Owned by the engine thread.
    std::map<CURL*, std::unique_ptr<Transfer>> running;

    void shutdown() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        wake();
    }

    ~Engine() {
        shutdown();
        if (thread.joinable()) thread.join();
        if (CURLM* m = multi.load()) lib->multi_cleanup(m);
    }

    void wake() {
        if (CURLM* m = multi.load())
            lib->multi_wakeup(m);
        else
            first_request.notify_one(); // it reads the queues once it has the handle
    }

    std::uint64_t submit(ClientRequest req, Done done) {
        const std::uint64_t id = next_id++;
        // The first request opens the library; a request beside it waits for that.
        const auto& opened = curl::library();
        if (!opened) {
            done(Error{ErrorKind::Other, opened.error()});
            return id;
        }
        auto t = std::make_unique<Transfer>(**opened);
        t->id = id;
        if (auto err = prepare(*t, options, req)) {
            done(*err);
            return id;
        }
        t->done = std::move(done);
        std::optional<std::string> refused;
        {
            std::lock_guard lock(mutex);
            if (stopping)
                refused = "the HTTP client was shut down";
            else if (unusable)
                refused = unusable;
            else
                incoming.push_back(std::move(t));
        }
        if (refused) {
            t->done(Error{ErrorKind::Other, std::move(*refused)});
            return id;
        }
        wake();
        return id;
    }

    void cancel(std::uint64_t id) {
        {
            std::lock_guard lock(mutex);
            cancels.push_back(id);
        }
        wake();
    }

    void finish(CURL* easy, std::optional<Error> err) {
        auto it = running.find(easy);
        if (it == running.end()) return;
        auto t = std::move(it->second);
        running.erase(it);
        lib->multi_remove_handle(multi.load(), easy);
        long code = 0;
        lib->easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        if (err) {
            if (t->head_done) err->status = static_cast<unsigned>(code);
            t->done(std::move(*err));
            return;
        }
        t->response.status = static_cast<unsigned>(code);
        t->done(std::move(t->response));
    }

    // Fails what waits and whatever comes later with the reason.
    void refuse_all(std::string why) {
        std::deque<std::unique_ptr<Transfer>> waiting;
        {
            std::lock_guard lock(mutex);
            unusable = why;
            waiting.swap(incoming);
        }
        for (auto& t : waiting) t->done(Error{ErrorKind::Other, why});
    }

    void run() {
        // Nothing of libcurl is needed before the first request, which has opened it.
        {
            std::unique_lock lock(mutex);
            first_request.wait(lock, [this] { return stopping || !incoming.empty(); });
            if (incoming.empty()) return;
        }
        const auto& opened = curl::library();
        if (!opened) return refuse_all(opened.error());
        lib = *opened;
        CURLM* m = lib->multi_init();
        if (!m) return refuse_all("the HTTP client could not be set up");
        multi.store(m);
        for (;;) {
            std::deque<std::unique_ptr<Transfer>> fresh;
            std::vector<std::uint64_t> drop;
            bool stop;
            {
                std::lock_guard lock(mutex);
                stop = stopping;
                fresh.swap(incoming);
                drop.swap(cancels);
            }
            if (stop) {
                for (auto& t : fresh) t->done(Error{ErrorKind::Other, "the HTTP client was shut down"});
                std::vector<CURL*> all;
                for (auto& [easy, t] : running) all.push_back(easy);
                for (auto* easy : all) finish(easy, Error{ErrorKind::Other, "the HTTP client was shut down"});
                return;
            }
            for (auto& t : fresh) {
                CURL* easy = t->easy;
                if (CURLMcode mc = lib->multi_add_handle(m, easy); mc != CURLM_OK) {
                    t->done(Error{ErrorKind::Other, lib->multi_strerror(mc)});
                    continue;
                }
                running.emplace(easy, std::move(t));
            }
            for (auto id : drop) {
                for (auto& [easy, t] : running) {
                    if (t->id == id) {
                        finish(easy, Error{ErrorKind::Other, "the request was cancelled"});
                        break;
                    }
                }
            }
            int still = 0;
            lib->multi_perform(m, &still);
            int left = 0;
            while (CURLMsg* msg = lib->multi_info_read(m, &left)) {
                if (msg->msg != CURLMSG_DONE) continue;
                CURL* easy = msg->easy_handle;
                CURLcode rc = msg->data.result;
                auto it = running.find(easy);
                if (it == running.end()) continue;
                const Transfer& t = *it->second;
                if (rc == CURLE_OK || t.stopped_after_head) {
                    finish(easy, std::nullopt);
                } else if (t.over_cap || rc == CURLE_FILESIZE_EXCEEDED) {
                    Error over{ErrorKind::Other,
                               "the response body is larger than " + std::to_string(*t.max_body) + " bytes"};
                    // curl refuses a Content-Length over the cap before the head has ended; the
                    // answer's status is known all the same.
                    if (t.block_status >= 200) over.status = t.block_status;
                    finish(easy, std::move(over));
                } else {
                    finish(easy, error_of(*lib, rc, t.errbuf));
                }
            }
            lib->multi_poll(m, nullptr, 0, 1000, nullptr);
        }
    }
};

// ---------------------------------------------------------------------------------------------
// Client

Result<std::shared_ptr<Client>, Error> Client::create(ClientOptions options) {
    // libcurl is opened at the first request: the app's start, which makes the client, does
    // not wait for it, nor share the loader with it.
    curl::wait_at_exit_for_opening();
    auto engine = std::make_shared<Engine>();
    engine->options = std::move(options);
    try {
        engine->thread = std::thread([e = engine.get()] { e->run(); });
    } catch (const std::system_error& err) {
        return Error{ErrorKind::Other, err.what()};
    }
    return std::shared_ptr<Client>(new Client(std::move(engine)));
}

Client::Client(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}

Client::~Client() {
    // Requests still awaited keep the engine alive until they have been failed.
    engine_->shutdown();
}

const ClientOptions& Client::options() const noexcept {
    return engine_->options;
}

asio::awaitable<Result<ClientResponse, Error>> Client::send(ClientRequest request) {
    // A cancelled wait cancels the transfer, which then answers "the request was cancelled".
    auto start = [engine = engine_, request = std::move(request)](Done done) mutable {
        const auto id = engine->submit(std::move(request), std::move(done));
        return [engine, id] { engine->cancel(id); };
    };
    auto answer = async::async_callback<Outcome>(std::move(start), asio::use_awaitable);
    co_return co_await std::move(answer);
}

asio::awaitable<Result<ClientResponse, Error>> Client::get(std::string url, Headers headers) {
    ClientRequest req;
    req.url = std::move(url);
    req.headers = std::move(headers);
    co_return co_await send(std::move(req));
}

Result<ClientResponse, Error> Client::send_blocking(ClientRequest request) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    engine_->submit(std::move(request), [promise](Outcome o) { promise->set_value(std::move(o)); });
    return future.get();
}

} // namespace ks::http
