// Which quarantined messages `pelwix restore` takes back, and how a
// quarantined message's rule is shown and named.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/quarantine_kludge.h"

// The filters of a restore; a message is taken when it passes every filter
// given (an empty one passes everything).
struct RestoreFilter {
    std::string area;              // area tag, compared without regard to ASCII letter case
    std::string rule;              // see rule_matches
    std::string since;             // "YYYY-MM-DD": quarantined on that local day or later
    std::vector<uint32_t> numbers;  // message numbers in the quarantine, as `pelwix list` shows them

    bool any() const { return !area.empty() || !rule.empty() || !since.empty() || !numbers.empty(); }
};

// True when `text` is a date "YYYY-MM-DD" that exists in the calendar.
bool is_day(const std::string& text);

// The rule as list shows it: its letters, a blank and its text ("ta Spam
// Bot"); only the text when the record has no letters.
std::string rule_label(const QuarantineRecord& record);

// True when `wanted` names the record's rule: it equals the rule's text, or
// its letters and text as rule_label gives them. Exact, letter case counts.
bool rule_matches(const std::string& wanted, const QuarantineRecord& record);

// True when the record passes the area, rule and date filters of `filter`
// (the message numbers are the caller's to check).
bool record_matches(const RestoreFilter& filter, const QuarantineRecord& record);
