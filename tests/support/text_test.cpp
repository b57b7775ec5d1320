/*
 * Pins down the scanning helpers and the text helpers by small inputs and their exact results. The
 * scanners share one protocol: they take a cursor by reference, move it past what they accept, and
 * on failure leave it where it stood, so a caller can try one form after another on the same
 * input. The text half covers case-blind search, copies and joins that accept null, formatting,
 * path splitting and the check for a regular file.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/scan.h"
#include "support/text.h"
#include "testutil/temp_dir.h"

namespace {

TEST(Scan, TakeWordMovesPastWordAndSpaceOrFailsInPlace) {
    const char* line = "abc   def";
    const char* cursor = line;
    String word;
    ASSERT_TRUE(take_word(cursor, word));
    EXPECT_STREQ(word.c_str(), "abc");
    // The blanks behind the word are consumed too, so the next call can start right on the next
    // word.
    EXPECT_EQ(*cursor, 'd');

    const char* blank = " abc";
    // Leading blanks are not skipped: a word has to begin at the cursor.
    cursor = blank;
    // Old text is put in so that the check below shows a failed call clearing the output.
    set_text(word, "old");
    EXPECT_FALSE(take_word(cursor, word));
    EXPECT_EQ(cursor, blank);
    EXPECT_FALSE(word.has_text());

    const char* end = "";
    cursor = end;
    EXPECT_FALSE(take_word(cursor, word));
}

TEST(Scan, TakeWordMaximumIsExclusive) {
    const char* cursor = "abc";
    String word;
    // The maximum leaves room for a terminator: 3 characters pass with 4, while 4 characters fail
    // as a whole and are not cut.
    EXPECT_TRUE(take_word(cursor, word, 4));
    cursor = "abcd";
    EXPECT_FALSE(take_word(cursor, word, 4));
    EXPECT_STREQ(cursor, "abcd");
}

TEST(Scan, TakeRestKeepsInnerBlanks) {
    const char* line = "hello  world";
    const char* cursor = line;
    String rest;
    ASSERT_TRUE(take_rest(cursor, rest));
    EXPECT_STREQ(rest.c_str(), "hello  world");
    EXPECT_EQ(*cursor, '\0');
    EXPECT_FALSE(take_rest(cursor, rest));
}

TEST(Scan, TakeWordCopy) {
    const char* cursor = "verb\targ";
    OwnedText word = take_word_copy(cursor);
    ASSERT_TRUE(word);
    // The tab ends the word and is consumed with it.
    EXPECT_STREQ(word.get(), "verb");
    EXPECT_STREQ(cursor, "arg");
    cursor = "";
    EXPECT_FALSE(take_word_copy(cursor));
}

TEST(Scan, MatchKeywordNeedsSpaceOrEndAfterIt) {
    // The keyword must be a whole word: "endx" goes on after it, "en" stops short, and " end"
    // starts with a blank that is not skipped. On a match the blanks behind it are consumed.
    const struct {
        const char* text;
        bool matches;
        const char* rest;
    } cases[] = {
        {"endx", false, "endx"}, {"END", true, ""},   {"end   x", true, "x"},
        {"en", false, "en"},     {"End\t", true, ""}, {" end", false, " end"},
    };
    for (const auto& c : cases) {
        const char* cursor = c.text;
        EXPECT_EQ(match_keyword(cursor, "end"), c.matches) << c.text;
        EXPECT_STREQ(cursor, c.rest) << c.text;
    }
}

TEST(Scan, MatchPrefixStopsRightAfterThePrefix) {
    const char* cursor = "-$x";
    // No word boundary is needed here, unlike with match_keyword.
    EXPECT_TRUE(match_prefix(cursor, "-$"));
    EXPECT_STREQ(cursor, "x");
    cursor = "-";
    EXPECT_FALSE(match_prefix(cursor, "-$"));
    EXPECT_STREQ(cursor, "-");
}

TEST(Scan, ParseUint) {
    // The range 10 to 65535 includes both ends. 65536 would wrap to 0 in 16 bits, so the range has
    // to be checked before narrowing. Only decimal is read: 0x20 taken as hex would be 32 and
    // pass. Digits end at the first other character, while a sign or a blank in front is refused.
    const struct {
        const char* text;
        bool ok;
        const char* rest;
        uint16_t value;
    } cases[] = {
        {"10", true, "", 10},       {"9", false, "9", 0},       {"65535", true, "", 65535},
        {"65536", false, "65536", 0}, {"999999", false, "999999", 0}, {"0x20", false, "0x20", 0},
        {"12abc", true, "abc", 12}, {"+12", false, "+12", 0},   {" 12", false, " 12", 0},
        {"", false, "", 0},
    };
    for (const auto& c : cases) {
        const char* cursor = c.text;
        uint16_t value = 1;
        EXPECT_EQ(parse_uint(cursor, value, 10, 65535), c.ok) << c.text;
        EXPECT_STREQ(cursor, c.rest) << c.text;
        // What a failed call leaves in value is not checked.
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

TEST(Scan, SkipAndTrim) {
    char text[] = "abc \t\r\n";
    EXPECT_STREQ(trim_right(text), "abc");
    // With nothing but blanks the walk back from the end has to stop at the start of the text.
    char blanks[] = "   ";
    EXPECT_STREQ(trim_right(blanks), "");
    char empty[] = "";
    EXPECT_STREQ(trim_right(empty), "");
    char high[] = "x\xa0";  // bytes from 128 up are not white space
    EXPECT_STREQ(trim_right(high), "x\xa0");

    const char* cursor = "\v\f word rest";
    skip_space(cursor);
    EXPECT_EQ(word_length(cursor), 4u);
    skip_word(cursor);
    // skip_word stops at the blank, where take_word would go past it.
    EXPECT_STREQ(cursor, " rest");
}

TEST(Text, FindNocase) {
    const char* text = "Hello world";
    // The result points into the searched text, not at a copy.
    EXPECT_EQ(find_nocase(text, "WORLD"), text + 6);
    EXPECT_EQ(find_nocase(text, "hello"), text);
    EXPECT_EQ(find_nocase("abc", "abcd"), nullptr);
    EXPECT_EQ(find_nocase("abc", "x"), nullptr);
    EXPECT_EQ(find_nocase("", "x"), nullptr);
}

TEST(Text, CopiesAndJoins) {
    EXPECT_STREQ(copy_text("abcdef", 3).get(), "abc");
    EXPECT_STREQ(concat_text(nullptr, "b").get(), "b");
    EXPECT_STREQ(concat_text("a", nullptr).get(), "a");
    // A null side counts as nothing, but two of them give null and not an empty text.
    EXPECT_EQ(concat_text(nullptr, nullptr), nullptr);
    EXPECT_STREQ(concat_text("ab", "cd").get(), "abcd");

    String s;
    append_text(s, "x");
    append_text(s, "y");
    EXPECT_STREQ(s.c_str(), "xy");
    String joined = concat_string(s, "z");
    EXPECT_STREQ(joined.c_str(), "xyz");
    // Assigning a string to itself must not release the text before it is copied.
    assign(s, s);
    EXPECT_STREQ(s.c_str(), "xy");
    String none;
    assign(s, none);
    EXPECT_FALSE(s.has_text());

    String formatted;
    // The "%s" inside the argument must come out as it is; only the format string is interpreted.
    format_string(formatted, "Invalid pattern: '%s' %i%%", "a%sb", 5);
    EXPECT_STREQ(formatted.c_str(), "Invalid pattern: 'a%sb' 5%");
}

TEST(Text, PathParts) {
    // The last dot of the file name starts the extension, so "name.tar.gz" splits into "name.tar"
    // and ".gz", while the dot in the directory "/a.b" does not count. The directory keeps its
    // closing slash and the extension its dot, so the parts join back to the whole path.
    const struct {
        const char* path;
        unsigned mask;
        const char* expected;
    } cases[] = {
        {"/usr/local/bin/skelvane", PATH_DRIVE | PATH_DIR, "/usr/local/bin/"},
        {"skelvane", PATH_DRIVE | PATH_DIR, ""},
        {"./skelvane", PATH_DIR, "./"},
        {"/a.b/name.tar.gz", PATH_NAME, "name.tar"},
        {"/a.b/name.tar.gz", PATH_EXT, ".gz"},
        {"/a.b/name", PATH_EXT, ""},
        {"/a.b/name", PATH_NAME | PATH_EXT, "name"},
        {"dir/file.cfg", PATH_DRIVE | PATH_DIR | PATH_NAME | PATH_EXT, "dir/file.cfg"},
    };
    for (const auto& c : cases) {
        PathName path(c.path);
        EXPECT_STREQ(path_parts(path, c.mask).c_str(), c.expected) << c.path << " mask " << c.mask;
    }
    // Host path lengths: nothing is cut.
    std::string long_dir = "/" + std::string(300, 'd') + "/";
    PathName long_path((long_dir + "file.ext").c_str());
    EXPECT_EQ(path_parts(long_path, PATH_DIR).c_str(), long_dir);
}

TEST(Text, IsRegularFile) {
    TempDir dir;
    std::string file = dir.write("a.cfg", "x");
    EXPECT_TRUE(is_regular_file(PathName(file.c_str())));
    EXPECT_FALSE(is_regular_file(PathName(dir.path().c_str())));
    EXPECT_FALSE(is_regular_file(PathName(dir.file("missing").c_str())));
    EXPECT_FALSE(is_regular_file(PathName()));
    // Exists, but is a device: being there is not enough.
    EXPECT_FALSE(is_regular_file(PathName("/dev/null")));
}

}  // namespace
