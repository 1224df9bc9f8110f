#pragma once
// The reason phrases of HTTP status codes: the one table every error text that names a status
// takes its words from, whatever the status line of the answer said.
#include <string>
#include <string_view>

namespace ks::http {

// The standard reason phrase of a status code ("Not Found" for 404), or "<unknown status code>"
// for a code that has none.
std::string_view reason_phrase(unsigned status) noexcept;

// The code, a blank and its reason phrase: "404 Not Found", "599 <unknown status code>".
std::string status_text(unsigned status);

} // namespace ks::http
