// vdb's pure parts: escapes, base64, the printable-text test, the dump
// format's lines, the progress line's text and the shell's word splitting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vdb.h"
#include "vdb_shell.h"
#include "vdb_format.h"
#include "vdb_progress.h"
#include "vdb_text.h"

namespace {

using namespace vdb_tool;
using namespace std::string_literals;

// Each row is checked both ways: escape must give exactly this text, and unescape must give the
// bytes back. A change to one function alone therefore fails here, as does a second spelling for
// the same bytes.
TEST(VdbText, EscapeRoundTripsEveryByteString) {
    struct Case {
        // Rows with a zero byte carry the s suffix, because a plain literal converted to
        // std::string would end at the first zero and the row would test an empty string.
        std::string bytes, escaped;
    } cases[] = {
        {"plain text", "plain text"},
        {"tab\tnl\ncr\r", "tab\\tnl\\ncr\\r"},
        {"back\\slash", "back\\\\slash"},
        {"\0\x01\xff"s, "\\x00\\x01\\xff"},
        {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},  // UTF-8 stays
        {"\x7f\xc2\x85", "\\x7f\\xc2\\x85"},                       // DEL, a C1 control
        {"\xc0\xaf\xed\xa0\x80", "\\xc0\\xaf\\xed\\xa0\\x80"},     // overlong, surrogate
        {"\xe2\x82", "\\xe2\\x82"},                                // cut short
        {"", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.escaped);
        EXPECT_EQ(escape(c.bytes), c.escaped);
        std::string back;
        ASSERT_TRUE(unescape(c.escaped, &back));
        EXPECT_EQ(back, c.bytes);
    }
    // The output starts non-empty so that a partial write shows. "end\\" has three good characters
    // before its lone backslash, and a parser that stored as it went would leave "end" here. The
    // other inputs are an unknown letter, a single hex digit and a non-hex digit.
    std::string out = "unchanged";
    for (const char *bad : {"\\q", "\\x4", "\\xg0", "end\\"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(unescape(bad, &out));
        EXPECT_EQ(out, "unchanged");
    }
}

TEST(VdbText, PrintableTextIsValidUtf8WithoutControls) {
    // Tab, newline and carriage return count as text although they are controls, and so does the
    // empty string. The last entry is a four-byte character, the longest form UTF-8 has.
    for (const std::string &yes : {""s, "abc"s, "line\nnext\ttab\r"s, "\xf0\x9f\x98\x80"s}) {
        SCOPED_TRACE(escape(yes));
        EXPECT_TRUE(is_printable_text(yes));
    }
    // The entries sit on the edges of the rule: \xc2\x80 is well-formed but encodes the control
    // U+0080, \xf4\x90\x80\x80 would be U+110000, one past the last code point, \xed\xb0\x80 is
    // the surrogate U+DC00, and \xc3 is a lead byte with nothing after it.
    for (const std::string &no : {"\0"s, "a\x1b[0m"s, "\x7f"s, "\xc2\x80"s, "\xff"s,
                                  "\xf4\x90\x80\x80"s, "\xed\xb0\x80"s, "\xc3"s}) {
        SCOPED_TRACE(escape(no));
        EXPECT_FALSE(is_printable_text(no));
    }
}

// Every byte string has one accepted text. The rows cover all three padding lengths, and the bytes
// 00 ff fe split into the six-bit values 0, 15, 63 and 62, which brings in both '/' and '+'.
TEST(VdbText, Base64IsStrict) {
    struct Case {
        std::string bytes, text;
    } cases[] = {{"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
                 {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\0\xff\xfe"s, "AP/+"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(base64_encode(c.bytes), c.text);
        std::string back;
        ASSERT_TRUE(base64_decode(c.text, &back));
        EXPECT_EQ(back, c.bytes);
    }
    std::string out;
    // "Zh==" and "Zm9=" have the right length and alphabet but leave non-zero bits under the
    // padding: h is 33, binary 100001, and only its top two bits belong to the byte. A lenient
    // decoder would read "Zh==" as "f", the same as "Zg==". The rest are a wrong length, a
    // trailing newline, padding without data or in the middle, and a foreign character.
    for (const char *bad : {"Zg=", "Zm9v\n", "Zh==", "Zm9=", "====", "Zg==Zg==", "Z!=="}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(base64_decode(bad, &out));
    }
}

// parse_u32 takes decimal or 0x hex, while parse_recno takes decimal only and refuses 0, so record
// numbers run from 1 to 4294967295.
TEST(VdbText, Numbers) {
    uint32_t v = 7;
    EXPECT_TRUE(parse_recno("4294967295", &v));
    EXPECT_EQ(v, 4294967295u);
    EXPECT_TRUE(parse_u32("010", &v));
    EXPECT_EQ(v, 10u);  // never octal
    EXPECT_TRUE(parse_u32("0x20", &v));
    EXPECT_EQ(v, 32u);
    // 4294967296 is 2^32, which would wrap to 0 in a uint32_t if overflow went unchecked. "0x10"
    // is here because only parse_u32 reads hex.
    for (const char *bad : {"0", "-1", "4294967296", "1x", "", " 1", "0x10"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_recno(bad, &v));
    }
    EXPECT_FALSE(parse_u32("0x", &v));
}

// The choice between "key" and "key64", or "data" and "data64", follows from the bytes: printable
// text is written as it is, anything else as base64. Empty data counts as text. With recnos set,
// the key is a JSON number and the parser turns it back into the bytes that recno_key gives.
TEST(VdbFormat, RecordLinesHaveOneTextAndParseBack) {
    struct Case {
        bool recnos;
        std::string key, data, line;
    } cases[] = {
        {false, "alice", "100", R"({"key":"alice","data":"100"})"},
        {false, "\0\xff"s, "", R"({"key64":"AP8=","data":""})"},
        {false, "q\"uote\n", "\x01", R"({"key":"q\"uote\n","data64":"AQ=="})"},
        {true, recno_key(7), "seventh", R"({"key":7,"data":"seventh"})"},
        {true, recno_key(4294967295u), "\0"s, R"({"key":4294967295,"data64":"AA=="})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(dump_record_line(c.recnos, c.key, c.data), c.line);
        std::string key, data, why;
        ASSERT_TRUE(dump_record_parse(c.line, c.recnos, &key, &data, &why)) << why;
        EXPECT_EQ(key, c.key);
        EXPECT_EQ(data, c.data);
    }
    // Refused are both spellings of one field, a missing or unknown field, a key of the wrong JSON
    // type for the mode, bad base64, record numbers 0 and 2^32, a line that is no object and one
    // cut short. Each refusal must also give a reason, and why is fresh in each round so an old
    // message cannot pass for a new one.
    struct Bad {
        bool recnos;
        const char *line;
    } bad[] = {
        {false, R"({"key":"a","key64":"YQ==","data":""})"},
        {false, R"({"key":"a"})"},
        {false, R"({"key":"a","data":"b","extra":1})"},
        {false, R"({"key":1,"data":"b"})"},
        {false, R"({"key64":"YQ=","data":"b"})"},
        {true, R"({"key":0,"data":"b"})"},
        {true, R"({"key":"1","data":"b"})"},
        {true, R"({"key":4294967296,"data":"b"})"},
        {false, R"(["key","data"])"},
        {false, R"({"key":"a","data":"b")"},
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.line);
        std::string key, data, why;
        EXPECT_FALSE(dump_record_parse(b.line, b.recnos, &key, &data, &why));
        EXPECT_FALSE(why.empty());
    }
}

// The header is compared as text, so the order of its fields, and of the settings as listed in the
// vector, is part of the format.
TEST(VdbFormat, HeaderLine) {
    DumpHeader h;
    h.type = VDB_QUEUE;
    h.flags = 0;
    h.settings = {{"pagesize", 4096}, {"re_len", 8}, {"re_pad", 0}};
    h.next_recno = 12;
    const std::string line =
        R"({"vdb_dump":1,"type":"queue","flags":[],"settings":{"pagesize":4096,"re_len":8,)"
        R"("re_pad":0},"next_recno":12})";
    EXPECT_EQ(dump_header_line(h), line);
    DumpHeader back;
    std::string why;
    ASSERT_TRUE(dump_header_parse(line, &back, &why)) << why;
    EXPECT_EQ(back.type, VDB_QUEUE);
    EXPECT_EQ(back.settings, h.settings);
    EXPECT_EQ(back.next_recno, 12u);

    // A fresh header leaves next_recno unset, and the line then has no such field. Flags and
    // settings are written even when empty.
    h = DumpHeader();
    h.type = VDB_BTREE;
    h.flags = VDB_DUP | VDB_DUPSORT;
    EXPECT_EQ(dump_header_line(h),
              R"({"vdb_dump":1,"type":"btree","flags":["dup","dupsort"],"settings":{}})");
    // Settings that no call reports are still read.
    ASSERT_TRUE(dump_header_parse(R"({"vdb_dump":1,"type":"recno","settings":{"re_delim":10}})",
                                  &back, &why));
    // back still holds the three settings of the queue header, so this equality also proves that
    // parsing replaces the old list and does not append to it. The line has no "flags" field,
    // which is accepted.
    EXPECT_EQ(back.settings, (std::vector<Setting>{{"re_delim", 10}}));

    // One unknown name is enough to refuse the whole header: "nodup" fails although "dup" beside
    // it is good, and "cachesize" fails as a setting. A missing version is refused just like a
    // different one.
    for (const char *bad : {
             R"({"vdb_dump":2,"type":"btree"})",
             R"({"type":"btree"})",
             R"({"vdb_dump":1,"type":"heap"})",
             R"({"vdb_dump":1,"type":"btree","flags":["dup","nodup"]})",
             R"({"vdb_dump":1,"type":"btree","flags":"dup"})",
             R"({"vdb_dump":1,"type":"btree","settings":{"cachesize":1}})",
             R"({"vdb_dump":1,"type":"btree","settings":{"re_len":-1}})",
             "not json",
         }) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(dump_header_parse(bad, &back, &why));
    }
}

TEST(VdbFormat, FlagsAndStatNames) {
    uint32_t flags = 0;
    std::string bad;
    EXPECT_TRUE(flags_from_text("dup,dupsort", &flags, &bad));
    EXPECT_EQ(flags, uint32_t(VDB_DUP | VDB_DUPSORT));
    EXPECT_TRUE(flags_from_text("", &flags, &bad));
    // flags still held the two dup bits from the call above, so empty text must store 0 and not
    // merely succeed. A parser that only ORs bits in would fail here.
    EXPECT_EQ(flags, 0u);
    EXPECT_FALSE(flags_from_text("recnum,dups", &flags, &bad));
    // The unknown word itself is reported, not the whole list or the valid "recnum" before it.
    EXPECT_EQ(bad, "dups");
    EXPECT_EQ(stat_names(VDB_BTREE).size(), 20u);
    EXPECT_EQ(stat_names(VDB_RECNO).size(), 20u);
    EXPECT_EQ(stat_names(VDB_HASH).size(), 17u);
    EXPECT_EQ(stat_names(VDB_QUEUE).size(), 12u);
    std::vector<uint32_t> hash(17, 0);
    // Settings are picked from the statistics by position, so a hash vector needs the same 17
    // slots that stat_names lists. The result has its own order, with h_ffactor from slot 7 ahead
    // of h_nelem from slot 6.
    hash[5] = 512, hash[6] = 100, hash[7] = 8;  // pagesize, nelem, ffactor
    EXPECT_EQ(settings_from_stat(VDB_HASH, hash),
              (std::vector<Setting>{{"pagesize", 512}, {"h_ffactor", 8}, {"h_nelem", 100}}));
}

// The rate is cut, not rounded: 1234567 records in 10 s is 123456.7 and prints as 123,456. Having
// 3 of 6 MiB after 10 s gives 50% and another 10 s to go. With 0 s elapsed the rate and the time
// left are dropped, which avoids a division by zero, and kNone drops the percentage.
TEST(VdbProgress, LineText) {
    EXPECT_EQ(Progress::line("load", 1234567, 3 << 20, 10, Progress::kBytes, 6 << 20),
              "load: 1,234,567 records, 3.0 MiB, 123,456 records/s, 50%, 10s left");
    EXPECT_EQ(Progress::line("dump", 10, 10, 0, Progress::kRecords, 10),
              "dump: 10 records, 10 B, 100%");
    EXPECT_EQ(Progress::line("load", 500, 2048, 2, Progress::kNone, 0),
              "load: 500 records, 2.0 KiB, 250 records/s");
}

// Escapes work in bare words and in double quotes, while single quotes keep a backslash as it is,
// so 'v\x' is valid there. An empty pair of quotes still makes a word, and an empty line succeeds
// with no words.
TEST(VdbShell, SplitWords) {
    struct Case {
        std::string line;
        std::vector<std::string> words;
    } cases[] = {
        {"  put a   b ", {"put", "a", "b"}},
        {R"(put "a b" "")", {"put", "a b", ""}},
        {R"(put \x00k 'v\x'  )", {"put", "\0k"s, "v\\x"}},
        {R"(put "x\ty" a\ b \"q\")", {"put", "x\ty", "a b", "\"q\""}},
        {"", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<std::string> words;
        std::string why;
        ASSERT_TRUE(shell_split(c.line, &words, &why)) << why;
        EXPECT_EQ(words, c.words);
    }
    // An open quote of either kind, an unknown escape and a backslash at the end fail the whole
    // line, so no command runs on a guess at its words.
    for (const char *bad : {"put \"a", "put 'a", "put \\q", "put a\\"}) {
        SCOPED_TRACE(bad);
        std::vector<std::string> words;
        std::string why;
        EXPECT_FALSE(shell_split(bad, &words, &why));
    }
}

}  // namespace
