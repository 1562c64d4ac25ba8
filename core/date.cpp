#include "core/date.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace kesto {
namespace {

using namespace std::chrono;

bool digitsAt(std::string_view text, std::size_t at, std::size_t count, int& value) {
    if (at + count > text.size()) {
        return false;
    }
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

} // namespace

Date now() noexcept {
    return time_point_cast<Date::duration>(system_clock::now());
}
Date dateFromUnix(double seconds) noexcept {
    return Date(Date::duration(seconds));
}
double unixSeconds(Date date) noexcept {
    return date.time_since_epoch().count();
}
Date dateFromReference(double seconds) noexcept {
    return dateFromUnix(seconds + referenceDateOffset);
}
double referenceSeconds(Date date) noexcept {
    return unixSeconds(date) - referenceDateOffset;
}

std::optional<Date> parseInternetDate(std::string_view text) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!digitsAt(text, 0, 4, year) || text.size() < 19 || text[4] != '-' ||
        !digitsAt(text, 5, 2, month) || text[7] != '-' || !digitsAt(text, 8, 2, day) ||
        text[10] != 'T' || !digitsAt(text, 11, 2, hour) || text[13] != ':' ||
        !digitsAt(text, 14, 2, minute) || text[16] != ':' || !digitsAt(text, 17, 2, second)) {
        return std::nullopt;
    }
    std::size_t at = 19;
    double fraction = 0;
    if (at < text.size() && text[at] == '.') {
        ++at;
        const auto start = at;
        double scale = 0.1;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            fraction += (text[at] - '0') * scale;
            scale /= 10;
            ++at;
        }
        if (at == start) {
            return std::nullopt;
        }
    }
    int offsetMinutes = 0;
    if (at < text.size() && text[at] == 'Z') {
        ++at;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        const int sign = text[at] == '-' ? -1 : 1;
        int offsetHour = 0, offsetMinute = 0;
        if (!digitsAt(text, at + 1, 2, offsetHour) || at + 3 >= text.size() ||
            text[at + 3] != ':' || !digitsAt(text, at + 4, 2, offsetMinute) || offsetHour > 23 ||
            offsetMinute > 59) {
            return std::nullopt;
        }
        offsetMinutes = sign * (offsetHour * 60 + offsetMinute);
        at += 6;
    } else {
        return std::nullopt;
    }
    if (at != text.size()) {
        return std::nullopt;
    }
    const year_month_day date{std::chrono::year(year),
                              std::chrono::month(static_cast<unsigned>(month)),
                              std::chrono::day(static_cast<unsigned>(day))};
    // A leap second (60) is allowed by RFC 3339 and folds into the next minute.
    if (!date.ok() || hour > 23 || minute > 59 || second > 60) {
        return std::nullopt;
    }
    const auto wholeSeconds = sys_days(date).time_since_epoch() + hours(hour) + minutes(minute) +
                              seconds(second) - minutes(offsetMinutes);
    return Date(duration_cast<Date::duration>(wholeSeconds) + Date::duration(fraction));
}

std::string formatInternetDate(Date date) {
    const double total = unixSeconds(date);
    const double whole = std::floor(total);
    auto millis = static_cast<long long>(std::llround((total - whole) * 1000));
    auto secondsSinceEpoch = static_cast<long long>(whole);
    if (millis == 1000) {
        millis = 0;
        ++secondsSinceEpoch;
    }
    const sys_seconds moment{seconds(secondsSinceEpoch)};
    const auto day = floor<days>(moment);
    const year_month_day ymd{day};
    const hh_mm_ss time{moment - day};
    char text[40];
    if (millis == 0) {
        std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", int(ymd.year()),
                      unsigned(ymd.month()), unsigned(ymd.day()), int(time.hours().count()),
                      int(time.minutes().count()), int(time.seconds().count()));
    } else {
        std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03lldZ", int(ymd.year()),
                      unsigned(ymd.month()), unsigned(ymd.day()), int(time.hours().count()),
                      int(time.minutes().count()), int(time.seconds().count()), millis);
    }
    return text;
}

namespace {

std::string formatLocal(Date date, const char* format) {
    const auto seconds = static_cast<std::time_t>(unixSeconds(date));
    std::tm local{};
    localtime_r(&seconds, &local);
    char buffer[32] = {};
    const auto length = std::strftime(buffer, sizeof buffer, format, &local);
    return std::string(buffer, length);
}

} // namespace

std::string formatDay(Date date) {
    return formatLocal(date, "%d.%m.%Y");
}

std::string formatMoment(Date date) {
    return formatLocal(date, "%d.%m.%Y %H:%M:%S");
}

} // namespace kesto
