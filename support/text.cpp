/*
 * Makes owned, NUL-terminated copies and builds the String operations, the case-free search and
 * the path splitting on them. copy_text and concat_text do the allocating, and the String routines
 * hand the new text over with adopt. A null text means no text and is kept apart from an empty
 * one.
 */
#include "support/text.h"

#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

OwnedText copy_text(const char* text, size_t n) {
    OwnedText copy(static_cast<char*>(alloc_or_die(n + 1)));
    // `text` may be null when `n` is 0; memcpy must not be given a null pointer even for no bytes.
    if (n) std::memcpy(copy.get(), text, n);
    copy.get()[n] = '\0';
    return copy;
}

OwnedText concat_text(const char* a, const char* b) {
    if (!a && !b) return nullptr;
    if (!a) return copy_text(b, std::strlen(b));
    if (!b) return copy_text(a, std::strlen(a));
    size_t la = std::strlen(a);
    size_t lb = std::strlen(b);
    OwnedText joined(static_cast<char*>(alloc_or_die(la + lb + 1)));
    std::memcpy(joined.get(), a, la);
    // The extra byte is b's own NUL, which ends the joined text.
    std::memcpy(joined.get() + la, b, lb + 1);
    return joined;
}

const char* find_nocase(const char* text, const char* pattern) {
    size_t p = std::strlen(pattern);
    if (p == 0) return nullptr;
    // A match can only start where the pattern's first letter stands, in
    // either case; the library's character search finds those quickly.
    char upper = fold_case(pattern[0]);
    char lower = (upper >= 'A' && upper <= 'Z') ? char(upper - 'A' + 'a') : upper;
    const char starts[3] = {upper, lower, '\0'};
    for (const char* s = std::strpbrk(text, starts); s; s = std::strpbrk(s + 1, starts)) {
        size_t i = 1;
        while (i < p && fold_case(s[i]) == fold_case(pattern[i])) ++i;
        if (i == p) return s;
        // Fewer bytes than the pattern needs are left here, and a later start would have fewer
        // still.
        if (s[i] == '\0') return nullptr;  // the text ends inside this attempt
    }
    return nullptr;
}

void assign(String& target, const String& source) {
    if (&target == &source) return;
    set_text(target, source.text());
}

void set_text(String& target, const char* text) {
    target.adopt(text ? copy_text(text, std::strlen(text)) : nullptr);
}

// The joined text is complete before adopt runs, so `text` may point into `target` itself.
void append_text(String& target, const char* text) { target.adopt(concat_text(target.text(), text)); }

String concat_string(const String& source, const char* text) {
    String result;
    result.adopt(concat_text(source.text(), text));
    return result;
}

void format_string(String& result, const char* format, ...) {
    constexpr size_t SCRATCH_SIZE = 4096;
    // Formatting goes to a separate buffer, so an argument may be the old text of `result`.
    OwnedText scratch(static_cast<char*>(alloc_or_die(SCRATCH_SIZE)));
    va_list args;
    va_start(args, format);
    std::vsnprintf(scratch.get(), SCRATCH_SIZE, format, args);
    va_end(args);
    set_text(result, scratch.get());
}

PathName path_parts(const PathName& path, unsigned mask) {
    const char* text = path.c_str();
    // Only dots after the last slash count: "/a.b/foo.tar.gz" splits into "/a.b/", "foo.tar" and
    // ".gz", and "/a.b/foo" has no extension. A name such as ".rc" is all extension.
    const char* slash = std::strrchr(text, '/');
    const char* name = slash ? slash + 1 : text;
    const char* dot = std::strrchr(name, '.');
    const char* ext = dot ? dot : name + std::strlen(name);

    PathName result;
    // Starts as an empty text, so a mask that selects nothing gives "" and not a path without
    // text.
    set_text(result, "");
    OwnedText part;
    if (mask & PATH_DIR) {
        part = copy_text(text, size_t(name - text));
        append_text(result, part.get());
    }
    if (mask & PATH_NAME) {
        part = copy_text(name, size_t(ext - name));
        append_text(result, part.get());
    }
    if (mask & PATH_EXT) append_text(result, ext);
    return result;
}

bool is_regular_file(const PathName& path) {
    if (!path.has_text()) return false;
    struct stat status;
    return stat(path.text(), &status) == 0 && S_ISREG(status.st_mode);
}
