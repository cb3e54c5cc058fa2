/*
 * Turns cron text into sets of allowed values and searches those sets for the next matching
 * second. Parsing splits the text on white space, swaps a lone shorthand for its six-field form,
 * then expands each field into numbers that are stored as bits, or as a sorted list for years.
 * Failures travel up as plain strings until the public parser wraps them in a config error. The
 * search walks years, months and days from the starting second, and asks for a time of day only
 * once a day matches. It relies on the year list being ascending.
 */
#include "core/util/cron.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <limits>
#include <span>
#include <string>

#include <date/date.h>
#include <fmt/format.h>

namespace kestro {

namespace {

// Position gives the value, so the order matters. Entries must be upper case because input is
// upper-cased before it is compared.
constexpr std::array<std::string_view, 12> kMonthNames = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                          "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
constexpr std::array<std::string_view, 7> kDayNames = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

constexpr int kMaxYear = 9999;

// Describes one field to the shared parser: its inclusive bounds, the label used in error
// messages, and any names it accepts. An empty names span turns name lookup off, so "JAN" in the
// hours field fails as an invalid number.
struct FieldRange {
    std::string_view name;
    int min;
    int max;
    std::span<const std::string_view> names;  // accepted names, names[i] standing for name_base + i
    int name_base;                            // value of names[0]
};

constexpr FieldRange kSeconds{"seconds", 0, 59, {}, 0};
constexpr FieldRange kMinutes{"minutes", 0, 59, {}, 0};
constexpr FieldRange kHours{"hours", 0, 23, {}, 0};
constexpr FieldRange kDaysOfMonth{"day of month", 1, 31, {}, 0};
constexpr FieldRange kMonths{"month", 1, 12, kMonthNames, 1};
// The maximum is 7 although the target set has seven bits, 0 to 6; fill reduces the value before
// setting a bit.
constexpr FieldRange kDaysOfWeek{"day of week", 0, 7, kDayNames, 0};
constexpr FieldRange kYears{"year", 1970, kMaxYear, {}, 0};

std::string upper(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char is needed because toupper is undefined for negative char values
    // other than EOF.
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

using Parsed = std::expected<std::vector<int>, std::string>;

// Reads a single number or name. The first character decides which: a letter in a field with names
// must match a whole name, so "MONDAY" is rejected rather than cut to "MON".
std::expected<int, std::string> parse_value(std::string_view text, const FieldRange& f) {
    if (text.empty()) return std::unexpected(fmt::format("empty value in the {} field", f.name));
    if (!f.names.empty() && std::isalpha(static_cast<unsigned char>(text[0]))) {
        const std::string u = upper(text);
        for (std::size_t i = 0; i < f.names.size(); ++i)
            if (f.names[i] == u) return f.name_base + static_cast<int>(i);
        return std::unexpected(fmt::format("unknown name '{}' in the {} field", text, f.name));
    }
    int v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars stops at the first character it cannot use, so the end check is what rejects
    // "5x". A number too large for int is caught through ec.
    if (ec != std::errc() || end != text.data() + text.size())
        return std::unexpected(fmt::format("invalid value '{}' in the {} field", text, f.name));
    if (v < f.min || v > f.max)
        return std::unexpected(fmt::format("value {} out of range {}-{} in the {} field", v, f.min, f.max, f.name));
    return v;
}

// The values one field selects, each within [min, max].
Parsed parse_field(std::string_view text, const FieldRange& f, bool question_allowed) {
    std::vector<int> values;
    std::size_t pos = 0;
    // The bound is <= so that a trailing comma still yields one last empty item: "1," reads 1,
    // then fails on the empty value instead of being accepted. Empty text fails the same way.
    while (pos <= text.size()) {
        const std::size_t comma = std::min(text.find(',', pos), text.size());
        std::string_view item = text.substr(pos, comma - pos);
        pos = comma + 1;

        int step = 1;
        bool has_step = false;
        if (auto slash = item.find('/'); slash != std::string_view::npos) {
            std::string_view st = item.substr(slash + 1);
            auto [end, ec] = std::from_chars(st.data(), st.data() + st.size(), step);
            // Zero and negative steps must be refused here, since the expansion loop below would
            // never move forward with them.
            if (st.empty() || ec != std::errc() || end != st.data() + st.size() || step <= 0)
                return std::unexpected(fmt::format("invalid step '{}' in the {} field", st, f.name));
            item = item.substr(0, slash);
            has_step = true;
        }
        int lo = 0, hi = 0;
        if (item == "*" || (question_allowed && item == "?")) {
            lo = f.min;
            hi = f.max;
        } else if (auto dash = item.find('-'); dash != std::string_view::npos && dash > 0) {
            // A dash in first position does not make a range, so "-5" is read as a single value
            // and reported as out of range.
            auto a = parse_value(item.substr(0, dash), f);
            if (!a) return std::unexpected(a.error());
            auto b = parse_value(item.substr(dash + 1), f);
            if (!b) return std::unexpected(b.error());
            if (*a > *b)
                return std::unexpected(
                    fmt::format("range {}-{} runs backwards in the {} field", *a, *b, f.name));
            lo = *a;
            hi = *b;
        } else {
            auto v = parse_value(item, f);
            if (!v) return std::unexpected(v.error());
            lo = *v;
            // A step opens a single value up to the field's end: "10/15" in minutes gives 10, 25,
            // 40, 55, while plain "10" gives only 10.
            hi = has_step ? f.max : *v;
        }
        for (int v = lo; v <= hi; v += step) values.push_back(v);
        if (comma == text.size()) break;
    }
    return values;
}

// Parses a field into a bitset, where duplicates and order no longer matter. The result is
// inverted compared with the parsers: nullopt means success and a string is the error.
template <std::size_t N>
std::optional<std::string> fill(std::bitset<N>& bits, std::string_view text, const FieldRange& f,
                                bool question_allowed = false) {
    auto values = parse_field(text, f, question_allowed);
    if (!values) return values.error();
    // Day of week is the only field whose maximum reaches N; the other sets have more bits than
    // their largest value, so the modulo leaves those values unchanged.
    for (int v : *values) bits.set(static_cast<std::size_t>(v % static_cast<int>(N)));
    return std::nullopt;
}

// Matching is exact and case-sensitive; an empty result means the word is unknown. The returned
// views point at string literals, so they stay valid while the caller splits them.
std::string_view shorthand(std::string_view word) {
    if (word == "@yearly" || word == "@annually") return "0 0 0 1 1 *";
    if (word == "@monthly") return "0 0 0 1 * *";
    if (word == "@weekly") return "0 0 0 * * 0";
    if (word == "@daily" || word == "@midnight") return "0 0 0 * * *";
    if (word == "@hourly") return "0 0 * * * *";
    return {};
}

// The pieces are views into the argument, so its characters must outlive them. Runs of white
// space, also at either end, produce no empty pieces.
std::vector<std::string_view> split_ws(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
        std::size_t j = i;
        while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
        if (j > i) out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

std::expected<CronSchedule, std::string> parse_schedule(std::string_view expression) {
    auto fields = split_ws(expression);
    if (fields.size() == 1 && fields[0].starts_with('@')) {
        const std::string_view expanded = shorthand(fields[0]);
        if (expanded.empty()) return std::unexpected(fmt::format("unknown shorthand '{}'", fields[0]));
        fields = split_ws(expanded);
    }
    if (fields.size() != 6 && fields.size() != 7)
        return std::unexpected(fmt::format("expected 6 or 7 fields (seconds first), found {}", fields.size()));

    CronSchedule s;
    std::optional<std::string> err;
    // Fields are filled in written order and the first error ends parsing, so a message names the
    // leftmost bad field.
    if ((err = fill(s.seconds, fields[0], kSeconds))) return std::unexpected(*err);
    if ((err = fill(s.minutes, fields[1], kMinutes))) return std::unexpected(*err);
    if ((err = fill(s.hours, fields[2], kHours))) return std::unexpected(*err);
    if ((err = fill(s.days_of_month, fields[3], kDaysOfMonth, true))) return std::unexpected(*err);
    if ((err = fill(s.months, fields[4], kMonths))) return std::unexpected(*err);
    // Day of week 7 is Sunday again; the modulo in fill folds it onto 0.
    if ((err = fill(s.days_of_week, fields[5], kDaysOfWeek, true))) return std::unexpected(*err);
    s.day_of_month_restricted = !(fields[3].starts_with('*') || fields[3].starts_with('?'));
    s.day_of_week_restricted = !(fields[5].starts_with('*') || fields[5].starts_with('?'));
    if (fields.size() == 7 && fields[6] != "*") {
        auto years = parse_field(fields[6], kYears, false);
        if (!years) return std::unexpected(years.error());
        s.years = std::move(*years);
        // A list may be written as "2030,2025,2030". The search uses binary_search and takes the
        // last element as its final year, so the list must be ascending.
        std::sort(s.years.begin(), s.years.end());
        s.years.erase(std::unique(s.years.begin(), s.years.end()), s.years.end());
    }
    return s;
}

// Expects a date that exists. c_encoding counts from Sunday as 0, the same numbering as the
// day-of-week bits.
bool day_matches(const CronSchedule& s, const date::year_month_day& ymd) {
    const bool dom = s.days_of_month.test(static_cast<unsigned>(ymd.day()));
    const bool dow = s.days_of_week.test(date::weekday(date::sys_days(ymd)).c_encoding());
    if (s.day_of_month_restricted && s.day_of_week_restricted) return dom || dow;
    return dom && dow;
}

// First (h, m, s) at or after the given time of day, as seconds into the day.
std::optional<int> first_time_from(const CronSchedule& s, int h0, int m0, int s0) {
    // The minute bound holds only within the starting hour, and the second bound only within the
    // starting minute; later ones begin at 0. From 10:59:30 with minute 0 and second 0 allowed,
    // hour 10 has nothing left and hour 11 gives 39600.
    for (int h = h0; h < 24; ++h) {
        if (!s.hours.test(static_cast<std::size_t>(h))) continue;
        for (int m = h == h0 ? m0 : 0; m < 60; ++m) {
            if (!s.minutes.test(static_cast<std::size_t>(m))) continue;
            for (int sec = (h == h0 && m == m0) ? s0 : 0; sec < 60; ++sec)
                if (s.seconds.test(static_cast<std::size_t>(sec))) return h * 3600 + m * 60 + sec;
        }
    }
    return std::nullopt;
}

}  // namespace

Result<CronSchedule> parse_cron(std::string_view expression) {
    auto s = parse_schedule(expression);
    if (!s) return fail(QueueError::Config{fmt::format("invalid cron expression '{}': {}", expression, s.error())});
    return std::move(*s);
}

std::optional<std::int64_t> cron_next_after(const CronSchedule& s, std::int64_t after) {
    // Keeps the addition below from overflowing.
    if (after >= std::numeric_limits<std::int64_t>::max() - 1) return std::nullopt;
    const std::int64_t start = after + 1;
    // floor rounds towards earlier days, so the time of day stays within 0 to 86399 before 1970
    // too: start -1 falls on day -1 at 86399, which is 23:59:59.
    const auto start_days = date::floor<date::days>(date::sys_seconds(std::chrono::seconds(start)));
    const std::int64_t start_tod = start - std::chrono::duration_cast<std::chrono::seconds>(start_days.time_since_epoch()).count();
    const date::year_month_day start_ymd(start_days);
    const int y0 = static_cast<int>(start_ymd.year());
    // Without a year field one 400-year cycle holds every date and weekday combination there is.
    const int last_year = s.years.empty() ? std::min(y0 + 400, static_cast<int>(date::year::max()))
                                          : s.years.back();

    for (int y = y0; y <= last_year; ++y) {
        if (!s.years.empty() && !std::binary_search(s.years.begin(), s.years.end(), y)) continue;
        // The starting month applies only to the first year, just as the starting day and time
        // below apply only to the first month and day.
        const unsigned m_from = y == y0 ? static_cast<unsigned>(start_ymd.month()) : 1u;
        for (unsigned m = m_from; m <= 12; ++m) {
            if (!s.months.test(m)) continue;
            const bool first_month = y == y0 && m == static_cast<unsigned>(start_ymd.month());
            // Bounding by the month's real length keeps impossible dates out of the weekday
            // calculation, and lets 29 February match only in leap years.
            const auto last_day = date::year_month_day_last(date::year(y), date::month_day_last(date::month(m))).day();
            for (unsigned d = first_month ? static_cast<unsigned>(start_ymd.day()) : 1u;
                 d <= static_cast<unsigned>(last_day); ++d) {
                const date::year_month_day ymd{date::year{y}, date::month{m}, date::day{d}};
                if (!day_matches(s, ymd)) continue;
                const bool first_day = first_month && d == static_cast<unsigned>(start_ymd.day());
                const int tod0 = first_day ? static_cast<int>(start_tod) : 0;
                auto tod = first_time_from(s, tod0 / 3600, tod0 / 60 % 60, tod0 % 60);
                // On the starting day the allowed times may already have passed, so the search
                // moves on to the next matching day, which starts at midnight.
                if (!tod) continue;
                const auto day_start = date::sys_days(ymd).time_since_epoch();
                return std::chrono::duration_cast<std::chrono::seconds>(day_start).count() + *tod;
            }
        }
    }
    return std::nullopt;
}

}  // namespace kestro
