// The application's own serving of the app-page origin, over the pages built into it.
#pragma once

#include <ks/shell/pages.hpp>

namespace ks::test {

ks::shell::PageServer app_page_server();

} // namespace ks::test
