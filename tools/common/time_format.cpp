/*
 * Converts between integer ticks in a chosen unit and the texts people read and type: ISO-8601
 * times, durations and time points tied to a log's start or end. Parsing moves a Cursor over the
 * text, works in nanoseconds and ends in nanos_to_ticks, which refuses a value that is not a whole
 * number of ticks or does not fit; a raw integer is taken as ticks directly. Formatting goes the
 * other way by floor division, so times before 1970 keep a positive clock time. A relative
 * TimePoint becomes a time in the log only through resolve, once the log's bounds are known.
 */
#include "time_format.h"

#include <charconv>
#include <cstdio>

namespace ostrel {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// The division is exact, since each tick rate divides a billion.
int64_t nanos_per_tick(TimeUnit unit) { return kNanosPerSecond / ticks_per_second(unit); }

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    // January and February count as the last months of the year before, which puts the leap day at
    // the end of the counted year, where it shifts no other month.
    y -= m <= 2;
    // Eras are blocks of 400 years. The -399 makes the truncating division round down: year -1
    // gives era -1 and yoe 399, so yoe stays within 0..399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 146097 is the number of days in 400 years, 719468 the days from 0000-03-01 to 1970-01-01.
    // For 1970-01-01 the year is 1969, era 4, yoe 369, doy 306 and doe 135080, and 584388 + 135080
    // - 719468 = 0.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
    int64_t year;
    unsigned month;
    unsigned day;
};

// The inverse of days_from_civil, with the same eras and years that begin in March.
Civil civil_from_days(int64_t z) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out before dividing by 365. Without these terms the last day of an era,
    // doe 146096, would give year 400; with them it is 145999 / 365 = 399.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the next calendar year, so the year that days_from_civil took
    // off is added back.
    return {static_cast<int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

// Rounds toward minus infinity where `/` truncates toward zero: floor_div(-1, 1000) is -1, not 0.
// `b` must not be zero.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// `month` must be 1 to 12, as it indexes the table; parse_iso checks that first.
unsigned days_in_month(int64_t year, unsigned month) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

// A small cursor over the text being parsed.
struct Cursor {
    std::string_view text;
    size_t pos = 0;

    bool done() const { return pos == text.size(); }
    bool take(char c) {
        if (pos < text.size() && text[pos] == c) {
            ++pos;
            return true;
        }
        return false;
    }
    // A word that does not match leaves `pos` alone, so callers can try alternatives one after
    // another. `pos` never passes the end of the text, which keeps substr from throwing.
    bool take(std::string_view word) {
        if (text.substr(pos, word.size()) == word) {
            pos += word.size();
            return true;
        }
        return false;
    }
    // Exactly `width` digits.
    std::optional<unsigned> digits(size_t width) {
        unsigned value = 0;
        for (size_t i = 0; i < width; ++i) {
            // On failure the digits already read stay consumed, so a caller must give up rather
            // than try another form from here.
            if (pos >= text.size() || text[pos] < '0' || text[pos] > '9') return std::nullopt;
            value = value * 10 + static_cast<unsigned>(text[pos++] - '0');
        }
        return value;
    }
    // One or more digits, as text.
    std::string_view run() {
        const size_t start = pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
        return text.substr(start, pos - start);
    }
};

// Nanoseconds of a decimal fraction's digits, or nothing when finer than
// one nanosecond.
std::optional<int64_t> fraction_nanos(std::string_view digits) {
    // Digits past the ninth are accepted when they are all zeros, as they then change nothing.
    if (digits.size() > 9) {
        for (char c : digits.substr(9))
            if (c != '0') return std::nullopt;
        digits = digits.substr(0, 9);
    }
    int64_t value = 0;
    for (char c : digits) value = value * 10 + (c - '0');
    // Scales a short fraction up to nine places: "01" has the value 1 and becomes 10,000,000 ns.
    for (size_t i = digits.size(); i < 9; ++i) value *= 10;
    return value;
}

std::optional<int64_t> nanos_to_ticks(__int128 nanos, TimeUnit unit) {
    const int64_t per_tick = nanos_per_tick(unit);
    // Also holds for negative values: -1500 ns in microseconds leaves a remainder of -500 and is
    // refused.
    if (nanos % per_tick != 0) return std::nullopt;
    const __int128 ticks = nanos / per_tick;
    // The range is checked while the value is still 128 bits wide; after the cast an overflow
    // could no longer be seen.
    if (ticks > INT64_MAX || ticks < INT64_MIN) return std::nullopt;
    return static_cast<int64_t>(ticks);
}

// Reads one number and its unit and stops there. Whether text is left over is for the caller to
// check with done().
std::optional<__int128> duration_nanos(Cursor &c) {
    const std::string_view whole = c.run();
    std::string_view fraction;
    if (c.take('.')) fraction = c.run();
    if (whole.empty() && fraction.empty()) return std::nullopt;
    __int128 scale;
    // The two-letter units come first: if 'm' were tried before "ms", "250ms" would read as 250
    // minutes with an 's' left over.
    if (c.take("ns")) scale = 1;
    else if (c.take("us")) scale = 1'000;
    else if (c.take("ms")) scale = 1'000'000;
    else if (c.take('s')) scale = kNanosPerSecond;
    else if (c.take('m')) scale = 60 * __int128{kNanosPerSecond};
    else if (c.take('h')) scale = 3600 * __int128{kNanosPerSecond};
    else return std::nullopt;
    // At most 18 digits keep the value below 10^18, which fits int64_t, and its product with the
    // largest scale well inside 128 bits. Leading zeros count toward the limit.
    if (whole.size() > 18) return std::nullopt;
    int64_t whole_value = 0;
    for (char ch : whole) whole_value = whole_value * 10 + (ch - '0');
    // The fraction in units of 1e-18, so that every scale divides exactly.
    if (fraction.size() > 18) return std::nullopt;
    __int128 fraction_atto = 0;
    for (char ch : fraction) fraction_atto = fraction_atto * 10 + (ch - '0');
    for (size_t i = fraction.size(); i < 18; ++i) fraction_atto *= 10;
    // For "1.5s" the fraction is 5 * 10^17; times 10^9 and divided by 10^18 that gives 500,000,000
    // ns, added to the 1,000,000,000 of the whole part. A remainder means a part finer than a
    // nanosecond, which is refused.
    const __int128 fraction_scaled = fraction_atto * scale;
    constexpr __int128 kAtto = 1'000'000'000'000'000'000;
    if (fraction_scaled % kAtto != 0) return std::nullopt;
    return whole_value * scale + fraction_scaled / kAtto;
}

}  // namespace

std::optional<TimeUnit> parse_time_unit(std::string_view text) {
    if (text == "ns") return TimeUnit::ns;
    if (text == "us") return TimeUnit::us;
    if (text == "ms") return TimeUnit::ms;
    if (text == "s") return TimeUnit::s;
    return std::nullopt;
}

std::string_view time_unit_name(TimeUnit unit) {
    switch (unit) {
        case TimeUnit::ns: return "ns";
        case TimeUnit::us: return "us";
        case TimeUnit::ms: return "ms";
        case TimeUnit::s: return "s";
    }
    // Reached only for a value outside the enum; ticks_per_second falls back to microseconds too,
    // so name and rate agree.
    return "us";
}

int64_t ticks_per_second(TimeUnit unit) {
    switch (unit) {
        case TimeUnit::ns: return 1'000'000'000;
        case TimeUnit::us: return 1'000'000;
        case TimeUnit::ms: return 1'000;
        case TimeUnit::s: return 1;
    }
    return 1'000'000;
}

double ticks_to_seconds(int64_t ticks, TimeUnit unit) {
    // A double holds integers exactly only up to 2^53, so nanosecond times counted from 1970 are
    // rounded here. Comparisons that must be exact need the ticks.
    return static_cast<double>(ticks) / static_cast<double>(ticks_per_second(unit));
}

std::string format_iso(int64_t ticks, TimeUnit unit) {
    const int64_t per_second = ticks_per_second(unit);
    // Floor division keeps `sub` and `of_day` from going negative: -1 ms becomes second -1 with
    // sub 999 and prints as 1969-12-31T23:59:59.999Z.
    const int64_t seconds = floor_div(ticks, per_second);
    const int64_t sub = ticks - seconds * per_second;
    const int64_t days = floor_div(seconds, 86400);
    const int64_t of_day = seconds - days * 86400;
    const Civil date = civil_from_days(days);
    char text[64];
    int n = std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02lld:%02lld:%02lld",
                          static_cast<long long>(date.year), date.month, date.day,
                          static_cast<long long>(of_day / 3600),
                          static_cast<long long>(of_day / 60 % 60),
                          static_cast<long long>(of_day % 60));
    const int digits = unit == TimeUnit::ns ? 9 : unit == TimeUnit::us ? 6 : unit == TimeUnit::ms ? 3 : 0;
    if (digits > 0)
        n += std::snprintf(text + n, sizeof text - static_cast<size_t>(n), ".%0*lld", digits,
                           static_cast<long long>(sub));
    std::snprintf(text + n, sizeof text - static_cast<size_t>(n), "Z");
    return text;
}

std::optional<int64_t> parse_iso(std::string_view text, TimeUnit unit) {
    Cursor c{text};
    const auto year = c.digits(4);
    if (!year || !c.take('-')) return std::nullopt;
    const auto month = c.digits(2);
    if (!month || *month < 1 || *month > 12 || !c.take('-')) return std::nullopt;
    const auto day = c.digits(2);
    if (!day || *day < 1 || *day > days_in_month(*year, *month)) return std::nullopt;
    unsigned hour = 0, minute = 0, second = 0;
    int64_t nanos = 0;
    // The time of day is optional, but once begun it needs hours and minutes; seconds and their
    // fraction may be left out.
    if (c.take('T') || c.take(' ')) {
        const auto h = c.digits(2);
        if (!h || *h > 23 || !c.take(':')) return std::nullopt;
        const auto m = c.digits(2);
        if (!m || *m > 59) return std::nullopt;
        hour = *h;
        minute = *m;
        if (c.take(':')) {
            const auto s = c.digits(2);
            if (!s || *s > 59) return std::nullopt;
            second = *s;
            if (c.take('.') || c.take(',')) {
                const std::string_view fraction = c.run();
                const auto f = fraction.empty() ? std::nullopt : fraction_nanos(fraction);
                if (!f) return std::nullopt;
                nanos = *f;
            }
        }
    }
    int64_t zone_seconds = 0;
    // The colon in the offset is optional, its minutes are not: "+02:00" and "+0200" are read,
    // "+02" is refused.
    if (!c.take('Z')) {
        const bool plus = c.take('+');
        if (plus || c.take('-')) {
            const auto zh = c.digits(2);
            if (!zh || *zh > 23) return std::nullopt;
            c.take(':');
            const auto zm = c.digits(2);
            if (!zm || *zm > 59) return std::nullopt;
            zone_seconds = (plus ? 1 : -1) * static_cast<int64_t>(*zh * 3600 + *zm * 60);
        }
    }
    if (!c.done()) return std::nullopt;
    // The offset is subtracted to reach UTC: 12:00+02:00 has zone_seconds 7200 and becomes 10:00Z.
    const int64_t seconds = days_from_civil(*year, *month, *day) * 86400 + hour * 3600 +
                            minute * 60 + second - zone_seconds;
    // Widened before multiplying, because nanoseconds since 1970 outgrow int64_t in the year 2262
    // while four-digit years run to 9999.
    return nanos_to_ticks(static_cast<__int128>(seconds) * kNanosPerSecond + nanos, unit);
}

std::optional<int64_t> parse_duration(std::string_view text, TimeUnit unit) {
    Cursor c{text};
    const auto nanos = duration_nanos(c);
    if (!nanos || !c.done()) return std::nullopt;
    return nanos_to_ticks(*nanos, unit);
}

int64_t TimePoint::resolve(int64_t log_start, int64_t log_end) const {
    switch (anchor) {
        case Anchor::absolute: return ticks;
        case Anchor::log_start: return log_start + ticks;
        case Anchor::log_end: return log_end + ticks;
    }
    return ticks;
}

std::optional<TimePoint> parse_time_point(std::string_view text, TimeUnit unit) {
    Cursor c{text};
    TimePoint point;
    if (c.take("start")) point.anchor = TimePoint::Anchor::log_start;
    else if (c.take("end")) point.anchor = TimePoint::Anchor::log_end;
    // A bare "start" or "end" is the anchor itself, with the offset left at 0.
    if (point.relative() && c.done()) return point;
    const bool plus = c.take('+');
    // A leading '-' is an offset only after "start" or "end"; alone, as in "-5", it falls through
    // to the raw integer below. A leading '+' must be followed by a duration with a unit, so "+5"
    // is refused.
    if (plus || (point.relative() && c.take('-'))) {
        if (!point.relative()) point.anchor = TimePoint::Anchor::log_start;
        const auto nanos = duration_nanos(c);
        if (!nanos || !c.done()) return std::nullopt;
        // In microseconds "end-5s" gives -5,000,000,000 ns and so -5,000,000 ticks from the log's
        // end.
        const auto ticks = nanos_to_ticks(plus ? *nanos : -*nanos, unit);
        if (!ticks) return std::nullopt;
        point.ticks = *ticks;
        return point;
    }
    if (point.relative()) return std::nullopt;
    int64_t raw = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), raw);
    // The integer must fill the whole text. For "2023-11-14" from_chars stops at the first '-', so
    // the text goes on to parse_iso.
    if (error == std::errc() && end == text.data() + text.size()) {
        point.ticks = raw;
        return point;
    }
    const auto iso = parse_iso(text, unit);
    if (!iso) return std::nullopt;
    point.ticks = *iso;
    return point;
}

}  // namespace ostrel
