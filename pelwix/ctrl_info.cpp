// Packing and unpacking of kludge lines, and the FidoNet address kludges.
#include "pelwix/ctrl_info.h"
#include "pelwix/ctrl_text.h"

#include <cstring>

namespace {

// Every block of the library is below 64 KiB (16-bit allocation sizes).
constexpr size_t MAX_BLOCK = 0xFFFF;

bool is_line_end(char c) {
    return c == '\r' || c == '\n' || static_cast<unsigned char>(c) == 0x8D;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

unsigned char fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

// strchr also finds the terminating NUL, so without the first test the end of the text would pass
// for a delimiter and the skipping loop in nth_word would run past it.
bool is_delim(char c, const char* delims) { return c != '\0' && std::strchr(delims, c) != nullptr; }

// The text after a kludge's keyword and the character that follows it (the
// first five characters), never past the end of a shorter kludge.
const char* after_keyword(const char* kludge) {
    size_t n = 0;
    while (n < 5 && kludge[n] != '\0') ++n;
    return kludge + n;
}

char* copy_block(const char* from, size_t n) {
    // Limits n to 65534 so that the uint16_t size cannot wrap to a smaller block.
    if (n + 1 > MAX_BLOCK) return nullptr;
    char* block = static_cast<char*>(mem_alloc(uint16_t(n + 1)));
    if (!block) return nullptr;
    std::memcpy(block, from, n);
    block[n] = '\0';
    return block;
}

}  // namespace

// Reads an optional sign and digits up to the first other character, so "5020/1" gives 5020 and
// text without digits gives 0. Larger values wrap modulo 65536: "65537" gives 1 and "-1" gives
// 65535.
uint16_t dec_value16(const char* text) {
    const char* p = text;
    while (is_space(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = (*p++ == '-');
    uint32_t value = 0;
    for (; is_digit(*p); ++p) value = value * 10u + uint32_t(*p - '0');
    if (negative) value = 0u - value;
    return uint16_t(value);
}

// Serves as both the measuring pass (null out) and the writing pass, so both must walk the body
// alike. For "\x01PID: x\rHi" the count is 1 + 6 + 1 + 1 = 9: seven packed characters, the SOH
// written after the kludge and the final NUL. end is left at "Hi".
size_t pack_ctrl(const char* body, size_t len, char* out, const char** end) {
    size_t count = 1;
    size_t o = 0;
    size_t i = 0;
    if (out) out[o++] = SOH;
    while (i < len && is_line_end(body[i])) ++i;
    // Testing i < len first keeps len - i from wrapping. A NUL matches neither form, so it ends
    // the loop.
    while (i < len && (body[i] == SOH || (len - i >= 5 && std::memcmp(body + i, "AREA:", 5) == 0))) {
        if (body[i] == SOH) ++i;
        size_t start = i;
        while (i < len && body[i] != '\0' && !is_line_end(body[i])) ++i;
        count += i - start;
        if (out) {
            std::memcpy(out + o, body + start, i - start);
            o += i - start;
            out[o++] = SOH;
        }
        ++count;
        while (i < len && is_line_end(body[i])) ++i;
    }
    if (out) {
        out[o] = '\0';
        // The SOH written after the last kludge introduces nothing.
        if (o > 0 && out[o - 1] == SOH) out[o - 1] = '\0';
    }
    ++count;
    if (end) *end = body + i;
    return count;
}

// Measures with a first pack_ctrl pass, then fills the block with a second. On failure, end and
// length are left untouched.
char* extract_ctrl(const char* body, size_t len, const char** end, uint32_t* length) {
    size_t need = pack_ctrl(body, len, nullptr, nullptr) + 20;
    if (need > MAX_BLOCK) return nullptr;
    char* ctrl = static_cast<char*>(mem_alloc(uint16_t(need)));
    if (!ctrl) return nullptr;
    std::memset(ctrl, 0, need);
    const char* text = body;
    pack_ctrl(body, len, ctrl, &text);
    if (end) *end = text;
    if (length) {
        uint32_t kludge_bytes = uint32_t(text - body);
        *length = *length > kludge_bytes ? *length - kludge_bytes : 0;
    }
    return ctrl;
}

size_t count_kludges(const char* ctrl) {
    size_t n = 0;
    for (const char* p = ctrl; *p; ++p)
        if (*p == SOH) ++n;
    return n;
}

char* ctrl_to_lines(const char* ctrl) {
    // strlen already covers the SOH of each kludge; count_kludges adds room for the CR that ends
    // each line.
    size_t need = std::strlen(ctrl) + count_kludges(ctrl) + 20;
    if (need > MAX_BLOCK) return nullptr;
    char* lines = static_cast<char*>(mem_alloc(uint16_t(need)));
    if (!lines) return nullptr;
    size_t o = 0;
    const char* p = ctrl;
    while (p[0] == SOH && p[1] != '\0') {
        // The echo tag line is stored without its SOH.
        if (std::strncmp(p + 1, "AREA:", 5) != 0) lines[o++] = SOH;
        ++p;
        while (*p != '\0' && *p != SOH) lines[o++] = *p++;
        lines[o++] = '\r';
    }
    lines[o] = '\0';
    return lines;
}

char* get_kludge(const char* ctrl, const char* name) {
    if (!ctrl) return nullptr;
    const char* at = std::strstr(ctrl, name);
    // The at == ctrl test must come before at[-1], which would otherwise read in front of the
    // string.
    if (!at || at == ctrl || at[-1] != SOH) return nullptr;
    const char* stop = std::strchr(at, SOH);
    return copy_block(at, stop ? size_t(stop - at) : std::strlen(at));
}

void remove_kludge(char* ctrl, const char* name) {
    if (!ctrl) return;
    size_t name_len = std::strlen(name);
    if (name_len + 2 > MAX_BLOCK) return;
    char* pattern = static_cast<char*>(mem_alloc(uint16_t(name_len + 2)));
    if (!pattern) return;
    pattern[0] = SOH;
    std::memcpy(pattern + 1, name, name_len + 1);
    char* at;
    // The SOH in the pattern keeps the name from matching inside another kludge's text. The string
    // shrinks with each removal, so searching again from the start comes to an end: removing "A"
    // from "\x01A: 1\x01B: 2" leaves "\x01B: 2".
    while ((at = std::strstr(ctrl, pattern)) != nullptr) {
        char* rest = std::strchr(at + 1, SOH);
        if (!rest) rest = at + std::strlen(at);
        std::memmove(at, rest, std::strlen(rest) + 1);
    }
    mem_free(pattern);
}

void apply_addr_kludges(char* ctrl, NetAddr& orig, NetAddr& dest) {
    if (char* intl = get_kludge(ctrl, "INTL")) {
        // INTL names the destination first, then the origin.
        NetAddr d = dest;
        // Parsing goes into copies because parse_netaddr writes just the parts it finds: missing
        // parts keep the header's values, and a mismatch leaves both addresses and the kludge
        // unchanged.
        NetAddr o = orig;
        const char* p = after_keyword(intl);
        parse_netaddr(p, &d.wZone, &d.wNet, &d.wNode, &d.wPoint);
        const char* second = std::strchr(p, ' ');
        second = second ? second + 1 : p + std::strlen(p);
        parse_netaddr(second, &o.wZone, &o.wNet, &o.wNode, &o.wPoint);
        mem_free(intl);
        // Taken only when it describes the same nets and nodes as the header.
        if (d.wNet == dest.wNet && d.wNode == dest.wNode && o.wNet == orig.wNet &&
            o.wNode == orig.wNode) {
            dest = d;
            orig = o;
            remove_kludge(ctrl, "INTL");
        }
    }
    // Runs after INTL so that a point given here overrides one taken from it.
    if (char* fmpt = get_kludge(ctrl, "FMPT")) {
        orig.wPoint = dec_value16(after_keyword(fmpt));
        mem_free(fmpt);
        remove_kludge(ctrl, "FMPT");
    }
    if (char* topt = get_kludge(ctrl, "TOPT")) {
        dest.wPoint = dec_value16(after_keyword(topt));
        mem_free(topt);
        remove_kludge(ctrl, "TOPT");
    }
}

// Moves q from part to part: "2:5020/1.7" gives zone 2, net 5020, node 1, point 7. A bare "7" is a
// node, ".7" just a point. nth_word returns null when nothing follows a separator, as in "2:",
// hence the tests of q.
void parse_netaddr(const char* text, uint16_t* zone, uint16_t* net, uint16_t* node,
                   uint16_t* point) {
    const char* q = text;
    if (std::strchr(text, ':')) {
        if (zone) *zone = dec_value16(q);
        q = nth_word(q, ":", 2);
    }
    if (q && *q && std::strchr(text, '/')) {
        if (net) *net = dec_value16(q);
        q = nth_word(q, "/", 2);
    }
    if (q && *q && text[0] != '.') {
        if (node) *node = dec_value16(q);
    }
    if (q) {
        while (is_digit(*q)) ++q;
        if (*q == '.') {
            ++q;
            if (point) *point = dec_value16(q);
        }
    }
}

const char* nth_word(const char* text, const char* delims, unsigned n) {
    if (!text || !*text) return nullptr;
    const char* p = text;
    while (is_delim(*p, delims)) ++p;
    if (!*p) return nullptr;
    unsigned count = 1;
    if (count == n) return p;
    for (; *p; ++p) {
        // Counts a word where a delimiter is followed by a character that is not one, so a run
        // counts once: in "a::b" with ":" word 2 is "b".
        if (is_delim(p[0], delims) && p[1] != '\0' && !is_delim(p[1], delims)) {
            if (++count == n) return p + 1;
        }
    }
    return nullptr;
}

const char* find_text_nocase(const char* text, const char* pattern) {
    if (!text) return nullptr;
    if (!*pattern) return text;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* pat = reinterpret_cast<const unsigned char*>(pattern);
    const unsigned char* start = nullptr;
    size_t matched = 0;
    while (*p) {
        // A pair's second byte can equal an ASCII letter, so pairs are skipped whole: 0xB0 0x41
        // does not match "A".
        bool double_byte = p[0] >= 0x81 && p[0] <= 0xFE &&
                           ((p[1] >= 0x40 && p[1] <= 0x7E) || (p[1] >= 0xA1 && p[1] <= 0xFE));
        if (!double_byte && fold(*p) == fold(pat[matched])) {
            if (matched == 0) start = p;
            ++matched;
            ++p;
            if (pat[matched] == '\0') return reinterpret_cast<const char*>(start);
        } else if (matched > 0) {
            // Resumes one byte after the failed start, not at p, or "aab" would be missed in
            // "aaab".
            p = start + 1;
            matched = 0;
        } else {
            p += double_byte ? 2 : 1;
        }
    }
    return nullptr;
}
