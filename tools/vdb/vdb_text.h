// Byte strings as vdb shows and reads them: the escapes of terminal and line
// output, base64, the test for text that a dump may carry as it is, and the
// 4-byte record-number keys of recno and queue databases. Pure functions,
// no state.
#ifndef VDB_TOOLS_VDB_TEXT_H
#define VDB_TOOLS_VDB_TEXT_H

#include <stdint.h>

#include <string>

namespace vdb_tool {

// Whether bytes are valid UTF-8 (no overlong forms, surrogates or code
// points past U+10FFFF) holding no control character other than tab,
// newline and carriage return: text that a dump carries as a string.
bool is_printable_text(const std::string &bytes);

// bytes with every byte that could disturb a terminal or a line-oriented
// reader written as an escape: backslash as \\, tab \t, newline \n, carriage
// return \r, and every other control character, DEL, C1 control or byte
// that is not part of valid UTF-8 as \xHH. Printable UTF-8 stays as it is.
std::string escape(const std::string &bytes);

// The inverse of escape: \\, \t, \n, \r, \0 and \xHH (two hex digits) are
// decoded, every other byte is kept. true and the bytes in *out; false on
// a backslash that starts none of these, *out unchanged.
bool unescape(const std::string &text, std::string *out);

// Standard base64 with padding.
std::string base64_encode(const std::string &bytes);
// true and the bytes in *out; false (out unchanged) unless text is standard
// padded base64 with no white space.
bool base64_decode(const std::string &text, std::string *out);

// A record number as the 4-byte key the server takes (this host's order).
std::string recno_key(uint32_t recno);
// The record number in a 4-byte key; false when key is not 4 bytes long.
bool recno_from_key(const std::string &key, uint32_t *recno);
// Decimal text 1..4294967295 as a record number; false otherwise.
bool parse_recno(const std::string &text, uint32_t *recno);
// Decimal text 0..4294967295 (or 0x hex) as a 32-bit value; false otherwise.
bool parse_u32(const std::string &text, uint32_t *value);

}  // namespace vdb_tool

#endif  // VDB_TOOLS_VDB_TEXT_H
