/*
 * Tests a quarantine record against the area, rule and date filters and checks that a day exists
 * in the calendar. Dates are compared as text, which follows the calendar only for the zero-padded
 * form that is_day accepts.
 */
#include "tools/pelwix/restore_select.h"

#include "support/object.h"

namespace {

// Gives -1 at the first character that is not a digit, which the range checks of is_day then
// refuse. The caller makes sure that the positions lie inside the text.
int digits(const std::string& text, size_t pos, size_t count) {
    int value = 0;
    for (size_t i = pos; i < pos + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

}  // namespace

bool is_day(const std::string& text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
    const int year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
    if (year < 1 || month < 1 || month > 12 || day < 1) return false;
    static const int DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // 2000-02-29 passes, as 400 divides the year; 1900-02-29 does not.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return day <= DAYS[month - 1] + (month == 2 && leap ? 1 : 0);
}

std::string rule_label(const QuarantineRecord& record) {
    if (record.rule_letters.empty()) return record.rule_text;
    return record.rule_letters + " " + record.rule_text;
}

bool rule_matches(const std::string& wanted, const QuarantineRecord& record) {
    return wanted == record.rule_text || wanted == rule_label(record);
}

// Only the first ten characters of the record's date count, so with since "2026-12-03" a record of
// "2026-12-03 21:14:06" compares equal and passes.
bool record_matches(const RestoreFilter& filter, const QuarantineRecord& record) {
    // The sizes first: a decoded tag may hold a NUL, where the comparison stops.
    if (!filter.area.empty() && (filter.area.size() != record.area_tag.size() ||
                                 compare_nocase(filter.area.c_str(), record.area_tag.c_str()) != 0))
        return false;
    if (!filter.rule.empty() && !rule_matches(filter.rule, record)) return false;
    // Both dates start "YYYY-MM-DD", so the text order is the date order.
    if (!filter.since.empty() && record.date.compare(0, 10, filter.since) < 0) return false;
    return true;
}
