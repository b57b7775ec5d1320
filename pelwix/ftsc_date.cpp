// Date and time stamps: FTS-0001 date texts, packed stamps and the local clock.
#include "pelwix/ftsc_date.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "pelwix/sys_file.h"

namespace {

const char* const MONTHS[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Month fields outside 1-12 (stamps read from files) print as January.
const char* month_abbrev(unsigned month) { return (month >= 1 && month <= 12) ? MONTHS[month - 1] : MONTHS[0]; }

// -1 until first needed; then whether the local clock keeps daylight-saving time.
int16_t daylight_flag = -1;

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// A small scanf for the date patterns: a blank matches any run of white space
// (also none), "%d" a signed decimal number after optional white space, "%s"
// a word of non-blank characters, "%*s" a word that is skipped; any other
// pattern character must match itself. Returns the count of items stored.
// Numbers wrap like a 32-bit int; only their low bits are used anyway.
int scan(const char* text, const char* pattern, int* nums, char* word, size_t word_size) {
    const char* t = text;
    int items = 0;
    int num_index = 0;
    for (const char* p = pattern; *p; ++p) {
        if (*p == ' ') {
            while (is_space(*t)) ++t;
        } else if (*p == '%') {
            ++p;
            bool skip = false;
            if (*p == '*') {
                skip = true;
                ++p;
            }
            while (is_space(*t)) ++t;
            if (*p == 'd') {
                const char* s = t;
                bool negative = false;
                if (*s == '+' || *s == '-') negative = (*s++ == '-');
                if (*s < '0' || *s > '9') return items;
                uint32_t value = 0;
                while (*s >= '0' && *s <= '9') value = value * 10u + uint32_t(*s++ - '0');
                if (negative) value = 0u - value;
                nums[num_index++] = int32_t(value);
                ++items;
                t = s;
            } else {  // 's'
                if (!*t) return items;
                size_t n = 0;
                while (*t && !is_space(*t)) {
                    if (!skip && n + 1 < word_size) word[n++] = *t;
                    ++t;
                }
                if (!skip) {
                    word[n] = '\0';
                    ++items;
                }
            }
        } else {
            if (*t != *p) return items;
            ++t;
        }
    }
    return items;
}

// 1-12 for a month abbreviation in any case; 1 for anything else.
unsigned month_from_name(const char* name) {
    for (unsigned i = 0; i < 12; ++i) {
        const char* m = MONTHS[i];
        if (std::strlen(name) == 3 && lower(name[0]) == lower(m[0]) && lower(name[1]) == lower(m[1]) &&
            lower(name[2]) == lower(m[2]))
            return i + 1;
    }
    return 1;
}

}  // namespace

DosStamp make_stamp(unsigned day, unsigned month, unsigned year_field, unsigned hours, unsigned minutes,
                    unsigned seconds_field) {
    DosStamp ds;
    ds.wDate = uint16_t((day & 31u) | ((month & 15u) << 5) | ((year_field & 127u) << 9));
    ds.wTime = uint16_t((seconds_field & 31u) | ((minutes & 63u) << 5) | ((hours & 31u) << 11));
    return ds;
}

void default_stamp(DosStamp& ds) { ds = make_stamp(1, 1, 0, 0, 0, 0); }

// The stamp's year field (years since 1980) for a year as written in a date
// text. Two-digit years 80-99 are 1980-1999 and 00-79 are 2000-2079, so mail
// written after 1999 keeps its real year; a four-digit year 1980-2107 is taken
// as it stands. Anything else is cut to the field's seven bits.
static unsigned year_to_field(int year) {
    if (year >= 0 && year <= 79) return unsigned(year) + 20u;
    if (year >= 80 && year <= 99) return unsigned(year) - 80u;
    if (year >= 1980 && year <= 1980 + 127) return unsigned(year - 1980);
    return (uint32_t(year) - 80u) & 127u;
}

void parse_ftsc_date(char* text, DosStamp& stamp) {
    if (!text) {
        default_stamp(stamp);
        return;
    }
    if (!*text) {
        struct tm now;
        sys_localtime(sys_time(), &now);
        std::snprintf(text, FTSC_DATE_SIZE, "%02u %s %02u %02u:%02u:%02u", unsigned(now.tm_mday) % 100u,
                      MONTHS[unsigned(now.tm_mon) % 12u], unsigned(now.tm_year) % 100u,
                      unsigned(now.tm_hour) % 100u, unsigned(now.tm_min) % 100u, unsigned(now.tm_sec) % 100u);
        default_stamp(stamp);
        return;
    }

    // A word can be no longer than the text; the tail past 31 characters is
    // never a month abbreviation, so a bounded buffer loses nothing.
    char word[32];
    int n[6] = {0, 0, 0, 0, 0, 0};
    unsigned day, month, hour, minute;
    int year, second = 0;
    if (scan(text, "%d %s %d %d:%d:%d", n, word, sizeof word) == 6) {
        day = unsigned(n[0]), month = month_from_name(word), year = n[1];
        hour = unsigned(n[2]), minute = unsigned(n[3]), second = n[4];
    } else if (scan(text, "%d %s %d %d:%d", n, word, sizeof word) == 5 ||
               scan(text, "%*s %d %s %d %d:%d", n, word, sizeof word) == 5) {
        day = unsigned(n[0]), month = month_from_name(word), year = n[1];
        hour = unsigned(n[2]), minute = unsigned(n[3]);
    } else if (scan(text, "%d/%d/%d %d:%d:%d", n, word, sizeof word) == 6) {
        month = unsigned(n[0]) & 15u, day = unsigned(n[1]), year = n[2];
        hour = unsigned(n[3]), minute = unsigned(n[4]), second = n[5];
    } else {
        default_stamp(stamp);
        return;
    }
    stamp = make_stamp(day, month, year_to_field(year), hour, minute, unsigned(second >> 1) & 31u);
}

void pick_stamp(DosStamp& out, const DosStamp& stored, char* text) {
    unsigned year = stamp_year_field(stored);
    if (stamp_day(stored) != 0 && year >= 7 && year <= 50 && stamp_hours(stored) <= 23 &&
        stamp_minutes(stored) <= 59) {
        out = stored;
        return;
    }
    parse_ftsc_date(text, out);
}

void format_ftsc_date(const DosStamp& ds, char out[FTSC_DATE_SIZE]) {
    unsigned day = stamp_day(ds) ? stamp_day(ds) : 1;
    std::snprintf(out, FTSC_DATE_SIZE, "%02u %s %02u  %02u:%02u:%02u", day, month_abbrev(stamp_month(ds)),
                  (stamp_year_field(ds) + 80) % 100, stamp_hours(ds), stamp_minutes(ds),
                  stamp_seconds_field(ds) * 2);
}

void stamp_now(DosStamp& ds) {
    struct tm now;
    sys_localtime(sys_time(), &now);
    tm_to_stamp(now, ds);
}

void tm_to_stamp(const struct tm& tm, DosStamp& ds) {
    unsigned year_field = tm.tm_year > 79 ? unsigned(tm.tm_year - 80) : 0u;
    ds = make_stamp(unsigned(tm.tm_mday), unsigned(tm.tm_mon + 1), year_field, unsigned(tm.tm_hour),
                    unsigned(tm.tm_min), unsigned(tm.tm_sec / 2));
}

struct tm* stamp_to_tm(const DosStamp& ds, struct tm* tm) {
    if (daylight_flag < 0) {
        struct tm now;
        sys_localtime(sys_time(), &now);
        daylight_flag = now.tm_isdst > 0 ? 1 : 0;
    }
    if (!tm) return tm;
    tm->tm_mday = int(stamp_day(ds));
    tm->tm_mon = int(stamp_month(ds)) - 1;
    tm->tm_year = int(stamp_year_field(ds)) + 80;
    tm->tm_hour = int(stamp_hours(ds));
    tm->tm_min = int(stamp_minutes(ds));
    tm->tm_sec = int(stamp_seconds_field(ds)) * 2;
    tm->tm_isdst = daylight_flag;
    return tm;
}

char* format_stamp(const DosStamp& ds, char* out) {
    if (!out) return out;
    if (stamp_year_field(ds) == 0) {
        out[0] = '\0';
        return out;
    }
    std::snprintf(out, FTSC_DATE_SIZE, "%2u %s %u %02u:%02u:%02u", stamp_day(ds), month_abbrev(stamp_month(ds)),
                  stamp_year_field(ds) + 80, stamp_hours(ds), stamp_minutes(ds), stamp_seconds_field(ds) * 2);
    return out;
}
