// The one table of reason phrases behind every error text that names an HTTP status.
#include "ks/base/http_status.hpp"

#include <gtest/gtest.h>

TEST(HttpStatus, NamesEachRegisteredCodeAndNoOther) {
    struct Case {
        unsigned status;
        const char* text;
    };
    // Class edges (99, 199, 299, 399, 599, 600) and gaps inside a class (306, 419) show that no
    // range is filled by default; 1302 shows a longer number is not read as the known 302.
    const Case cases[] = {
        {100, "100 Continue"},
        {101, "101 Switching Protocols"},
        {200, "200 OK"},
        {203, "203 Non Authoritative Information"},
        {204, "204 No Content"},
        {207, "207 Multi-Status"},
        {226, "226 IM Used"},
        {302, "302 Found"},
        {304, "304 Not Modified"},
        {308, "308 Permanent Redirect"},
        {404, "404 Not Found"},
        {407, "407 Proxy Authentication Required"},
        {413, "413 Payload Too Large"},
        {418, "418 I'm a teapot"},
        {421, "421 Misdirected Request"},
        {422, "422 Unprocessable Entity"},
        {429, "429 Too Many Requests"},
        {431, "431 Request Header Fields Too Large"},
        {451, "451 Unavailable For Legal Reasons"},
        {500, "500 Internal Server Error"},
        {505, "505 HTTP Version Not Supported"},
        {508, "508 Loop Detected"},
        {511, "511 Network Authentication Required"},
        // Codes without a phrase: unassigned, out of a class's registered range, or no status.
        {0, "0 <unknown status code>"},
        {99, "99 <unknown status code>"},
        {199, "199 <unknown status code>"},
        {299, "299 <unknown status code>"},
        {306, "306 <unknown status code>"},
        {399, "399 <unknown status code>"},
        {419, "419 <unknown status code>"},
        {599, "599 <unknown status code>"},
        {600, "600 <unknown status code>"},
        {1302, "1302 <unknown status code>"},
    };
    // The streamed status names the failing row, since the two texts alone do not say which case
    // ran.
    for (const auto& c : cases) EXPECT_EQ(ks::http::status_text(c.status), c.text) << c.status;
    // reason_phrase gives the phrase alone, without the number and space that status_text puts in
    // front.
    EXPECT_EQ(ks::http::reason_phrase(418), "I'm a teapot");
}
