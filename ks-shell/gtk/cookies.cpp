// The web view's cookie store: the web context's cookie manager, on the GTK thread.
#include "internal.hpp"

namespace ks::shell::gtk {

namespace {

// A null name or value becomes an empty string, while a null domain or path stays unset. A cookie
// without an expiry date is reported as SessionOnly. A same-site policy outside the three cases
// leaves same_site at Cookie's default.
Cookie from_soup(SoupCookie* c) {
    Cookie out;
    out.name = soup_cookie_get_name(c) ? soup_cookie_get_name(c) : "";
    out.value = soup_cookie_get_value(c) ? soup_cookie_get_value(c) : "";
    if (const char* d = soup_cookie_get_domain(c)) out.domain = d;
    if (const char* p = soup_cookie_get_path(c)) out.path = p;
    out.secure = soup_cookie_get_secure(c) != FALSE;
    out.http_only = soup_cookie_get_http_only(c) != FALSE;
    switch (soup_cookie_get_same_site_policy(c)) {
    case SOUP_SAME_SITE_POLICY_STRICT: out.same_site = SameSite::Strict; break;
    case SOUP_SAME_SITE_POLICY_LAX: out.same_site = SameSite::Lax; break;
    case SOUP_SAME_SITE_POLICY_NONE: out.same_site = SameSite::None; break;
    }
    if (GDateTime* expires = soup_cookie_get_expires(c))
        out.expires = std::chrono::sys_seconds(std::chrono::seconds(g_date_time_to_unix(expires)));
    else
        out.expires = SessionOnly{};
    return out;
}

using SoupCookiePtr = unique_handle<SoupCookie*, release_with<soup_cookie_free>>;

Result<SoupCookiePtr> to_soup(const Cookie& c) {
    // Without a domain nothing is built, so removing such a cookie fails the same way as keeping
    // it.
    if (!c.domain || c.domain->empty()) return Error("a cookie for the web view needs a domain");
    // -1 makes libsoup create a session cookie. A negative max_age is raised to 0, a cookie that
    // expires at once; for example, -30 s becomes 0.
    int max_age = -1;
    if (c.max_age) max_age = static_cast<int>(std::max<std::int64_t>(0, c.max_age->count()));
    SoupCookiePtr owned(
        soup_cookie_new(c.name.c_str(), c.value.c_str(), c.domain->c_str(), c.path.value_or("/").c_str(), max_age));
    SoupCookie* sc = owned.get();
    // An explicit expiry date is applied after the max-age one and so replaces it; SessionOnly
    // keeps what max_age gave.
    if (c.expires) {
        if (auto* at = std::get_if<std::chrono::sys_seconds>(&*c.expires)) {
            GDateTime* t = g_date_time_new_from_unix_utc(at->time_since_epoch().count());
            soup_cookie_set_expires(sc, t);
            g_date_time_unref(t);
        }
    }
    // Unset secure and http_only mean off.
    soup_cookie_set_secure(sc, c.secure.value_or(false));
    soup_cookie_set_http_only(sc, c.http_only.value_or(false));
    if (c.same_site) {
        switch (*c.same_site) {
        case SameSite::Strict: soup_cookie_set_same_site_policy(sc, SOUP_SAME_SITE_POLICY_STRICT); break;
        case SameSite::Lax: soup_cookie_set_same_site_policy(sc, SOUP_SAME_SITE_POLICY_LAX); break;
        case SameSite::None: soup_cookie_set_same_site_policy(sc, SOUP_SAME_SITE_POLICY_NONE); break;
        }
    }
    return owned;
}

// Adding and deleting a cookie differ only in the cookie manager's calls and the failure text.
struct CookieChange {
    void (*start)(WebKitCookieManager*, SoupCookie*, GCancellable*, GAsyncReadyCallback, gpointer);
    gboolean (*finish)(WebKitCookieManager*, GAsyncResult*, GError**);
    const char* failure;
};

// These tables have static storage, because PendingChange keeps a pointer to one of them until the
// callback runs.
constexpr CookieChange add_cookie_change{webkit_cookie_manager_add_cookie, webkit_cookie_manager_add_cookie_finish,
                                         "the web view did not keep the cookie"};
constexpr CookieChange delete_cookie_change{webkit_cookie_manager_delete_cookie,
                                            webkit_cookie_manager_delete_cookie_finish,
                                            "the web view did not delete the cookie"};

// One per pending change, allocated in change_cookie and owned by the completion callback.
struct PendingChange {
    std::function<void(Result<void>)> done;
    const CookieChange* change;
};

void change_cookie(WebKitCookieManager* manager, const Cookie& cookie, const CookieChange& change,
                   std::function<void(Result<void>)> done) {
    // A cookie that cannot be converted is answered at once, before change_cookie returns.
    // Otherwise done runs later, from the cookie manager's callback.
    auto sc = to_soup(cookie);
    if (!sc) {
        done(sc.error());
        return;
    }
    change.start(
        manager, sc->get(), nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            // Owned before anything else, so the record is freed on every path, also when done
            // throws inside from_c.
            std::unique_ptr<PendingChange> p(static_cast<PendingChange*>(data));
            from_c("cookie change", [&] {
                GErrorPtr error;
                if (!p->change->finish(WEBKIT_COOKIE_MANAGER(source), result, error.out()))
                    p->done(Error::of(error_text(error, p->change->failure)));
                else
                    p->done(Result<void>());
            });
        },
        new PendingChange{std::move(done), &change});
}

using CookieList = std::function<void(Result<std::vector<Cookie>>)>;

} // namespace

void GtkShellApp::list_cookies(const std::string& url, CookieList done) {
    // The heap copy of done is taken over by the callback's unique_ptr before anything can fail,
    // so it is freed on every path.
    webkit_cookie_manager_get_cookies(
        cookie_manager(), url.c_str(), nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<CookieList> done(static_cast<CookieList*>(data));
            from_c("cookie list", [&] {
                GErrorPtr error;
                GList* list =
                    webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, error.out());
                // The error, not the list, decides failure, because an empty cookie list is a null
                // GList.
                if (error) {
                    (*done)(Error::of(error_text(error, "the web view did not list its cookies")));
                    return;
                }
                std::vector<Cookie> cookies;
                for (GList* l = list; l; l = l->next) cookies.push_back(from_soup(static_cast<SoupCookie*>(l->data)));
                // The list and each cookie in it belong to this callback and are freed after
                // copying.
                g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
                (*done)(std::move(cookies));
            });
        },
        new CookieList(std::move(done)));
}

void GtkShellApp::keep_cookie(const Cookie& cookie, std::function<void(Result<void>)> done) {
    change_cookie(cookie_manager(), cookie, add_cookie_change, std::move(done));
}

void GtkShellApp::remove_cookie(const Cookie& cookie, std::function<void(Result<void>)> done) {
    change_cookie(cookie_manager(), cookie, delete_cookie_change, std::move(done));
}

} // namespace ks::shell::gtk
