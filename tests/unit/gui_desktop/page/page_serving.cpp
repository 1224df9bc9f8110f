/*
 * Builds the server for the app-page origin from the application's embedded page table and content
 * security policy, so tests load the app's own pages.
 */
#include "page_serving.hpp"

#include <ks/desktop/config/config.hpp>
#include <ks/desktop/config/pages.hpp>

#include <memory>
#include <string>

namespace ks::test {

ks::shell::PageServer app_page_server() {
    using ks::desktop::pages::PageTable;
    return ks::desktop::pages::server(std::make_shared<const PageTable>(PageTable::embedded()),
                                      std::string(ks::desktop::config::content_security_policy));
}

} // namespace ks::test
