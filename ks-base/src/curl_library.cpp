#include "curl_library.hpp"

#include <dlfcn.h>
#include <openssl/crypto.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace ks::http::curl {
namespace {

// The name its package installs it under; the client speaks version 4 of its interface.
constexpr const char* library_name = "libcurl.so.4";

// Sets `out` to the library's function `name`; names the first one missing in `missing`.
template <class F>
void find(void* handle, const char* name, F& out, std::string& missing) {
    out = reinterpret_cast<F>(::dlsym(handle, name));
    if (out == nullptr && missing.empty()) missing = name;
}

Result<const Library*, std::string> open_library() {
    // Never closed: the library's threads and handles may outlive any owner of it here.
    void* handle = ::dlopen(library_name, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        return std::string("libcurl cannot be opened: ") + (why ? why : library_name);
    }
    static Library lib{};
    std::string missing;
    decltype(&::curl_global_init) global_init = nullptr;
    decltype(&::curl_version_info) version_info = nullptr;
    find(handle, "curl_global_init", global_init, missing);
    find(handle, "curl_version_info", version_info, missing);
    find(handle, "curl_easy_init", lib.easy_init, missing);
    find(handle, "curl_easy_setopt", lib.easy_setopt, missing);
    find(handle, "curl_easy_getinfo", lib.easy_getinfo, missing);
    find(handle, "curl_easy_cleanup", lib.easy_cleanup, missing);
    find(handle, "curl_easy_strerror", lib.easy_strerror, missing);
    find(handle, "curl_slist_append", lib.slist_append, missing);
    find(handle, "curl_slist_free_all", lib.slist_free_all, missing);
    find(handle, "curl_multi_init", lib.multi_init, missing);
    find(handle, "curl_multi_cleanup", lib.multi_cleanup, missing);
    find(handle, "curl_multi_add_handle", lib.multi_add_handle, missing);
    find(handle, "curl_multi_remove_handle", lib.multi_remove_handle, missing);
    find(handle, "curl_multi_perform", lib.multi_perform, missing);
    find(handle, "curl_multi_poll", lib.multi_poll, missing);
    find(handle, "curl_multi_wakeup", lib.multi_wakeup, missing);
    find(handle, "curl_multi_info_read", lib.multi_info_read, missing);
    find(handle, "curl_multi_strerror", lib.multi_strerror, missing);
    if (!missing.empty()) return "libcurl lacks " + missing;

    // The library starts on the client's thread while GTK and the web engine start on theirs;
    // only a libcurl whose own start is thread-safe may do that.
    const curl_version_info_data* version = version_info(CURLVERSION_NOW);
    if (version == nullptr || (version->features & CURL_VERSION_THREADSAFE) == 0)
        return std::string("libcurl ") + (version ? version->version : "of unknown version") +
               " cannot start beside other threads; 7.84 or later built with atomics can";
    if (CURLcode started = global_init(CURL_GLOBAL_DEFAULT); started != CURLE_OK)
        return std::string("libcurl did not start: ") + lib.easy_strerror(started);
    return &lib;
}

// The one opening of the library, never destroyed: a thread may still read its answer while
// the process ends.
class Opening {
public:
    const Result<const Library*, std::string>& answer() {
        std::call_once(once_, [this] {
            {
                std::lock_guard lock(mutex_);
                if (ending_) {
                    answer_.emplace(std::string("the process is ending"));
                    return;
                }
                started_ = true;
            }
            auto opened = open_library();
            std::lock_guard lock(mutex_);
            answer_.emplace(std::move(opened));
            settled_.notify_all();
        });
        return *answer_;
    }

    // Returns once no opening is under way; none starts after it.
    void wait_and_close() {
        std::unique_lock lock(mutex_);
        ending_ = true;
        settled_.wait(lock, [this] { return !started_ || answer_.has_value(); });
    }

private:
    std::once_flag once_;
    std::mutex mutex_;
    std::condition_variable settled_;
    bool started_ = false;
    bool ending_ = false;
    std::optional<Result<const Library*, std::string>> answer_;
};

Opening& opening() {
    static Opening* const one = new Opening;
    return *one;
}

} // namespace

const Result<const Library*, std::string>& library() {
    return opening().answer();
}

void wait_at_exit_for_opening() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The TLS library this libcurl is built on registers an exit cleanup at its first
        // start, which would run before the wait registered below; that cleanup is only a
        // release of memory the process's end releases anyway. If the library has started
        // already, its cleanup was registered earlier and so runs after the wait.
        (void)OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
        std::atexit([] { opening().wait_and_close(); });
    });
}

} // namespace ks::http::curl
