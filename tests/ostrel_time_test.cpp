// Times as the tool prints them and as users type them.
#include <gtest/gtest.h>

#include "time_format.h"

namespace {

using ostrel::TimePoint;
using ostrel::TimeUnit;

// The unit sets the number of decimals: none for s, three for ms, six for us, nine for ns, with
// trailing zeros kept. Tick -1 must round down to the previous second and show .999999, not a
// negative fraction. The last row is 29 February 2000, a leap day in a century year.
TEST(OstrelTime, FormatsIsoWithTheUnitsDigits) {
    const struct {
        int64_t ticks;
        TimeUnit unit;
        const char *iso;
    } cases[] = {
        {1'700'000'000'000'000, TimeUnit::us, "2023-11-14T22:13:20.000000Z"},
        {1'700'000'000'123'456, TimeUnit::us, "2023-11-14T22:13:20.123456Z"},
        {1'700'000'000'123'456'789, TimeUnit::ns, "2023-11-14T22:13:20.123456789Z"},
        {1'700'000'000'123, TimeUnit::ms, "2023-11-14T22:13:20.123Z"},
        {1'700'000'000, TimeUnit::s, "2023-11-14T22:13:20Z"},
        {0, TimeUnit::us, "1970-01-01T00:00:00.000000Z"},
        {-1, TimeUnit::us, "1969-12-31T23:59:59.999999Z"},
        {951'782'400'000'000, TimeUnit::us, "2000-02-29T00:00:00.000000Z"},
    };
    for (const auto &c : cases) EXPECT_EQ(ostrel::format_iso(c.ticks, c.unit), c.iso) << c.ticks;
}

// A time without a zone is read as UTC, a space may replace the T, and seconds or the whole time
// of day may be left out: 22:13Z is 20 s before 22:13:20. An offset is subtracted, so
// 23:13:20+01:00 and 21:43:20-0030 give the same tick. Extra decimals pass only if they are zero.
TEST(OstrelTime, ParsesIsoTimes) {
    const struct {
        const char *text;
        TimeUnit unit;
        std::optional<int64_t> ticks;
    } cases[] = {
        {"2023-11-14T22:13:20.000000Z", TimeUnit::us, 1'700'000'000'000'000},
        {"2023-11-14T22:13:20.123456Z", TimeUnit::us, 1'700'000'000'123'456},
        {"2023-11-14T22:13:20.5", TimeUnit::us, 1'700'000'000'500'000},
        {"2023-11-14 22:13:20Z", TimeUnit::ms, 1'700'000'000'000},
        {"2023-11-14T23:13:20+01:00", TimeUnit::s, 1'700'000'000},
        {"2023-11-14T21:43:20-0030", TimeUnit::s, 1'700'000'000},
        {"2023-11-14T22:13Z", TimeUnit::s, 1'699'999'980},
        {"2023-11-14", TimeUnit::s, 1'699'920'000},
        {"1969-12-31T23:59:59.999999Z", TimeUnit::us, -1},
        {"2023-11-14T22:13:20.1234567Z", TimeUnit::us, std::nullopt},  // finer than the unit
        {"2023-11-14T22:13:20.1234560Z", TimeUnit::us, 1'700'000'000'123'456},
        {"2023-02-29T00:00:00Z", TimeUnit::s, std::nullopt},
        {"2023-13-01", TimeUnit::s, std::nullopt},
        {"2023-11-14T24:00:00Z", TimeUnit::s, std::nullopt},
        {"2023-11-14T22:13:20Zjunk", TimeUnit::s, std::nullopt},
        {"yesterday", TimeUnit::s, std::nullopt},
    };
    // Comparing optionals checks refusal and value at once: an empty result equals only an empty
    // expectation.
    for (const auto &c : cases) EXPECT_EQ(ostrel::parse_iso(c.text, c.unit), c.ticks) << c.text;
}

// The result is a count of the log's ticks, so the same text can pass or fail by unit: 7ns is 7 in
// a nanosecond log and refused in a microsecond one. A suffix is required, and signs and spaces
// are refused.
TEST(OstrelTime, ParsesDurationsInTheLogsUnit) {
    const struct {
        const char *text;
        TimeUnit unit;
        std::optional<int64_t> ticks;
    } cases[] = {
        {"10s", TimeUnit::us, 10'000'000},   {"1.5s", TimeUnit::us, 1'500'000},
        {"250ms", TimeUnit::us, 250'000},    {"2m", TimeUnit::s, 120},
        {"1h", TimeUnit::ms, 3'600'000},     {"40us", TimeUnit::ns, 40'000},
        {"7ns", TimeUnit::ns, 7},            {".5s", TimeUnit::ms, 500},
        {"7ns", TimeUnit::us, std::nullopt},  // not a whole number of ticks
        {"10", TimeUnit::us, std::nullopt},  {"s", TimeUnit::us, std::nullopt},
        {"10 s", TimeUnit::us, std::nullopt}, {"-1s", TimeUnit::us, std::nullopt},
    };
    for (const auto &c : cases) EXPECT_EQ(ostrel::parse_duration(c.text, c.unit), c.ticks) << c.text;
}

// Parsing does not need the log's bounds; they come in only at resolve(). A bare number is an
// absolute tick, so "-5" is tick -5, while "+10s" counts from the start. Offsets are not clamped
// to the log: "start-1s" and "end+250ms" land outside it.
TEST(OstrelTime, TimePointsResolveAgainstTheLogsBounds) {
    constexpr int64_t kStart = 1'700'000'000'000'000;
    // Twenty seconds after the start, so an offset from the wrong end shows in the result.
    constexpr int64_t kEnd = kStart + 20'000'000;
    const struct {
        const char *text;
        std::optional<int64_t> resolved;
    } cases[] = {
        {"1700000000500000", 1'700'000'000'500'000},
        {"-5", -5},
        {"2023-11-14T22:13:21Z", kStart + 1'000'000},
        {"+10s", kStart + 10'000'000},
        {"start+1.5s", kStart + 1'500'000},
        {"start-1s", kStart - 1'000'000},
        {"end-5s", kEnd - 5'000'000},
        {"end+250ms", kEnd + 250'000},
        {"start", kStart},
        {"end", kEnd},
        {"end-", std::nullopt},
        {"end5s", std::nullopt},
        {"+10", std::nullopt},
        {"soon", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto &c : cases) {
        const auto point = ostrel::parse_time_point(c.text, TimeUnit::us);
        // Must be fatal: once both sides agree on having a value, `*c.resolved` below is valid to
        // read. The first mismatch also ends the test, leaving later rows unchecked.
        ASSERT_EQ(point.has_value(), c.resolved.has_value()) << c.text;
        if (point) {
            EXPECT_EQ(point->resolve(kStart, kEnd), *c.resolved) << c.text;
        }
    }
}

}  // namespace
