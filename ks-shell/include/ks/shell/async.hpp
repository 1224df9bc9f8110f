#pragma once
// Awaitable forms of the shell's callback operations, for tasks on the runtime.
//
// Each takes an Asio completion token: `co_await async_cookies(w, url, asio::use_awaitable)`
// resumes the task on its own executor once the GTK thread has answered; asio::use_future
// gives a future for blocking callers. The GTK thread never waits on these. All go over the
// runtime's one bridge from a callback to an awaitable (ks::async::async_callback).
#include <ks/shell/app.hpp>

#include <ks/base/async.hpp>

#include <memory>
#include <type_traits>
#include <utility>

namespace ks::shell {

// Runs `work` on the GTK thread and completes with Result<R> (R = work's return type): its
// value, or the error of a post that failed (the event loop has ended).
template <class F, class Token>
auto async_on_main(App& app, F work, Token&& token) {
    using R = std::invoke_result_t<F&>;
    using Value = Result<R>;
    return ks::async::async_callback<Value>(
        [&app, work = std::move(work)](auto done) mutable {
            auto shared_done = std::make_shared<decltype(done)>(std::move(done));
            auto posted = app.post([work = std::move(work), shared_done]() mutable {
                if constexpr (std::is_void_v<R>) {
                    work();
                    (*shared_done)(Value());
                } else {
                    (*shared_done)(Value(work()));
                }
            });
            if (!posted) (*shared_done)(Value(posted.error()));
        },
        std::forward<Token>(token));
}

template <class Token>
auto async_cookies(WindowHandle window, std::string url, Token&& token) {
    using Value = Result<std::vector<Cookie>>;
    return ks::async::async_callback<Value>(
        [window = std::move(window), url = std::move(url)](auto done) mutable {
            window->get_cookies(std::move(url), std::function<void(Value)>(std::move(done)));
        },
        std::forward<Token>(token));
}

template <class Token>
auto async_set_cookie(WindowHandle window, Cookie cookie, Token&& token) {
    using Value = Result<void>;
    return ks::async::async_callback<Value>(
        [window = std::move(window), cookie = std::move(cookie)](auto done) mutable {
            window->set_cookie(std::move(cookie), std::function<void(Value)>(std::move(done)));
        },
        std::forward<Token>(token));
}

template <class Token>
auto async_delete_cookie(WindowHandle window, Cookie cookie, Token&& token) {
    using Value = Result<void>;
    return ks::async::async_callback<Value>(
        [window = std::move(window), cookie = std::move(cookie)](auto done) mutable {
            window->delete_cookie(std::move(cookie), std::function<void(Value)>(std::move(done)));
        },
        std::forward<Token>(token));
}

// Shows the folder picker and completes with the chosen folder, nothing, or an error.
template <class Token>
auto async_pick_folder(AppHandle app, FolderPicker picker, Token&& token) {
    using Value = Result<std::optional<std::filesystem::path>>;
    return ks::async::async_callback<Value>(
        [app = std::move(app), picker = std::move(picker)](auto done) mutable {
            app->pick_folder(std::move(picker), std::function<void(Value)>(std::move(done)));
        },
        std::forward<Token>(token));
}

} // namespace ks::shell
