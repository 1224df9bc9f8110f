// The update's failure texts name a status with the program's one table of reason phrases.
#include <ks/desktop/update/feed.hpp>

#include <gtest/gtest.h>

TEST(UpdateStatusText, NamesEveryRegisteredCode) {
    struct Case {
        unsigned status;
        const char* text;
    };
    const Case cases[] = {
        {203, "203 Non Authoritative Information"},   {207, "207 Multi-Status"},
        {407, "407 Proxy Authentication Required"},   {422, "422 Unprocessable Entity"},
        {511, "511 Network Authentication Required"}, {404, "404 Not Found"},
        {599, "599 <unknown status code>"},
    };
    for (const auto& c : cases) EXPECT_EQ(ks::desktop::update::status_text(c.status), c.text) << c.status;
}
