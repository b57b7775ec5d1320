// The operator's search rules and the area blocks that group them.
#pragma once

#include <cstdint>
#include <string>

#include "pelwix/pelwix.h"
#include "support/obj_list.h"

enum : uint16_t {
    MATCH_SUBSTRING = 0,  // the search text anywhere in the field
    MATCH_WORD = 1,       // the search text as a whole word
    MATCH_FIELD = 2,      // the whole field equals the search text
};

enum : uint16_t {
    FIELD_FROM = 1,
    FIELD_TO = 2,
    FIELD_SUBJECT = 4,
    FIELD_BODY = 8,
    FIELD_ORIGIN = 16,
    FIELD_UUENCODED = 32,
};

class SearchRule : public Object {
public:
    // The field (one FIELD_ value) in which this rule matches the message,
    // tried in the order To, From, Subject, body, origin, uuencoding; 0 when
    // it does not match. `body` and `origin` may be null when they were not
    // read or do not exist. Logs nothing.
    uint16_t find(const MsgHeader& header, const char* body, const char* origin) const;
    // Logs the deletion line of a match that find gave in `field`.
    void log_match(uint16_t field, const MsgHeader& header, long msgno) const;
    // find, and log_match when it matched: true if the rule matches.
    bool test(const MsgHeader& header, const char* body, const char* origin, long msgno) const;
    // The rule as the configuration writes its letters: the fields (t, f, s,
    // b, o, u), then w or a for the match mode, then c for case, e.g. "ta".
    std::string letters() const;
    // True if the search text matches `text` under the rule's mode and case flag.
    bool match_text(const char* text) const;

    uint16_t match_mode = MATCH_SUBSTRING;
    uint16_t fields = 0;
    uint16_t case_sensitive = 0;
    String search_text;
};

// Which rule matched a message, and in which field (one FIELD_ value).
struct RuleHit {
    const SearchRule* rule = nullptr;
    uint16_t field = 0;
    explicit operator bool() const { return rule != nullptr; }
};

// The rules of a block or of one area's scan; knows which fields they look at.
class RuleList : public ObjList {
public:
    void add(Object* element, uint16_t mode) override;

    uint16_t all_fields = 0;
};

class AreaBlock : public Object {
public:
    ~AreaBlock() override { rules.flush(); }

    String tag_pattern;
    RuleList rules;
};

// The area blocks of the configuration, in the order of their `end` lines.
class AreaBlockList : public ObjList {
public:
    // Adds to `rules` the rules of every block whose pattern matches `tag`;
    // true if any block did.
    bool collect_rules(const char* tag, RuleList& rules) const;
};
