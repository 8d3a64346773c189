// Escapes, base64, the printable-text test and record-number keys.
#include "vdb_text.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

namespace vdb_tool {

namespace {

// The length of the valid UTF-8 sequence at s[i] (1..4) and its code point
// in *cp; 0 when the bytes there are not valid UTF-8.
size_t utf8_sequence(const std::string &s, size_t i, uint32_t *cp) {
    // Through unsigned char, so that bytes from 0x80 up compare as 128..255 even where plain char
    // is signed.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        *cp = c;
        return 1;
    }
    size_t len;
    // min is the smallest code point that needs len bytes; the check after the loop uses it to
    // refuse overlong forms.
    uint32_t min;
    if ((c & 0xe0) == 0xc0) {
        len = 2, min = 0x80, *cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
        len = 3, min = 0x800, *cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
        len = 4, min = 0x10000, *cp = c & 0x07;
    } else {
        // 0x80..0xbf can only continue a sequence and 0xf8..0xff never occur in UTF-8, so neither
        // can start one.
        return 0;
    }
    if (i + len > s.size()) return 0;
    // Each continuation byte adds six bits: c3 a9 starts with 3 and gives (3 << 6) | 0x29 = 0xe9.
    for (size_t k = 1; k < len; k++) {
        unsigned char d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xc0) != 0x80) return 0;
        *cp = (*cp << 6) | (d & 0x3f);
    }
    // Well-formed bit patterns can still be invalid: c0 80 decodes to 0, below min 0x80, and ed a0
    // 80 decodes to the surrogate 0xd800.
    if (*cp < min || *cp > 0x10ffff || (*cp >= 0xd800 && *cp <= 0xdfff)) return 0;
    return len;
}

// Takes a decoded code point, not a byte: 0x80..0x9f here are the C1 controls, which UTF-8 writes
// as two bytes.
bool is_control(uint32_t cp) {
    return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The position of a character is its 6-bit value. The closing NUL lets base64_decode search the
// array with strchr.
const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

bool is_printable_text(const std::string &bytes) {
    for (size_t i = 0; i < bytes.size();) {
        uint32_t cp;
        size_t len = utf8_sequence(bytes, i, &cp);
        if (len == 0) return false;
        if (is_control(cp) && cp != '\t' && cp != '\n' && cp != '\r') return false;
        i += len;
    }
    return true;
}

std::string escape(const std::string &bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        uint32_t cp;
        size_t len = utf8_sequence(bytes, i, &cp);
        // len must be tested first, because cp may be unset when the sequence is invalid.
        if (len > 0 && !is_control(cp)) {
            if (cp == '\\') out += '\\';
            out.append(bytes, i, len);
            i += len;
            continue;
        }
        // A control character or a byte outside valid UTF-8: one escape per
        // byte, so that unescape gives the same bytes back.
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
        // Moves one byte even when a two-byte control was decoded. For c2 85 this writes \xc2, and
        // the next round finds 85 alone, which is invalid, and writes \x85.
        i += 1;
    }
    return out;
}

bool unescape(const std::string &text, std::string *out) {
    std::string bytes;
    bytes.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '\\') {
            bytes += text[i];
            continue;
        }
        // Steps onto the character after the backslash; a backslash at the very end has none and
        // fails.
        if (++i == text.size()) return false;
        switch (text[i]) {
            case '\\':
                bytes += '\\';
                break;
            case 't':
                bytes += '\t';
                break;
            case 'n':
                bytes += '\n';
                break;
            case 'r':
                bytes += '\r';
                break;
            // Takes no further digits, so \012 is a NUL byte followed by the text 12. escape
            // itself writes NUL as \x00.
            case '0':
                bytes += '\0';
                break;
            case 'x': {
                // A digit past the end counts as -1, so a cut-off \x4 fails like a bad digit does.
                int hi = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
                int lo = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
                if (hi < 0 || lo < 0) return false;
                bytes += static_cast<char>(hi * 16 + lo);
                i += 2;
                break;
            }
            default:
                return false;
        }
    }
    *out = std::move(bytes);
    return true;
}

std::string base64_encode(const std::string &bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                     (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        out += kBase64[v >> 18];
        out += kBase64[(v >> 12) & 63];
        out += kBase64[(v >> 6) & 63];
        out += kBase64[v & 63];
    }
    size_t rest = bytes.size() - i;
    if (rest > 0) {
        // One or two bytes are left, placed at the top of the 24 bits with zeros below. A single
        // 0x41 gives 0x410000, whose first two sextets are both 16: QQ==.
        uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kBase64[v >> 18];
        out += kBase64[(v >> 12) & 63];
        out += rest == 2 ? kBase64[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

bool base64_decode(const std::string &text, std::string *out) {
    if (text.size() % 4 != 0) return false;
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        uint32_t v = 0;
        int pad = 0;
        for (size_t k = 0; k < 4; k++) {
            char c = text[i + k];
            // strchr would match a NUL character to the terminator of kBase64 and yield the value
            // 64, so NUL is excluded first.
            const char *p = c != '\0' ? strchr(kBase64, c) : nullptr;
            // Padding counts only as the third or fourth character of the last group. Elsewhere
            // '=' is not in kBase64 and fails below, as does a character after padding, as in
            // QQ=Q.
            if (c == '=' && i + 4 == text.size() && k >= 2) {
                pad++;
                v <<= 6;
                continue;
            }
            if (p == nullptr || pad > 0) return false;
            v = (v << 6) | static_cast<uint32_t>(p - kBase64);
        }
        // QQ== gives v = 0x410000 and one byte, 0x41. QR== gives 0x411000, whose low 16 bits are
        // not zero, so it is refused below.
        bytes += static_cast<char>(v >> 16);
        if (pad < 2) bytes += static_cast<char>((v >> 8) & 255);
        if (pad < 1) bytes += static_cast<char>(v & 255);
        // Bits under the padding must be zero, so that every byte string has
        // exactly one encoding.
        if ((pad == 1 && (v & 0xff) != 0) || (pad == 2 && (v & 0xffff) != 0)) return false;
    }
    *out = std::move(bytes);
    return true;
}

std::string recno_key(uint32_t recno) {
    // The explicit length matters, since most small numbers have zero bytes in the key.
    return std::string(reinterpret_cast<const char *>(&recno), sizeof recno);
}

bool recno_from_key(const std::string &key, uint32_t *recno) {
    if (key.size() != sizeof *recno) return false;
    // Copied bytewise because key.data() need not be aligned for a uint32_t. Zero is accepted
    // here, unlike in parse_recno.
    memcpy(recno, key.data(), sizeof *recno);
    return true;
}

namespace {

// text as a number in base (0: C's prefixes), with no sign or white space.
bool parse_unsigned(const std::string &text, int base, uint32_t *value) {
    // strtoull itself would skip white space and accept a sign, negating in unsigned arithmetic:
    // -18446744073709551615 would come out as 1 and pass the range test.
    if (text.empty() || text[0] == '-' || text[0] == '+' ||
        isspace(static_cast<unsigned char>(text[0])))
        return false;
    // strtoull sets errno on overflow but never clears it, so an older error would otherwise look
    // like a failure here.
    errno = 0;
    char *end = nullptr;
    unsigned long long v = strtoull(text.c_str(), &end, base);
    // Refuses overflow of the 64-bit result, trailing characters as in 12ab, and values from
    // 4294967296 up.
    if (errno != 0 || *end != '\0' || v > UINT32_MAX) return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

}  // namespace

bool parse_u32(const std::string &text, uint32_t *value) {
    // A leading 0 alone does not make the rest octal: "010" is ten.
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    // With base 16 strtoull skips the 0x prefix itself. A bare 0x is too short to count as hex and
    // fails in base 10 at the x.
    return parse_unsigned(text, hex ? 16 : 10, value) &&
           (!hex || isxdigit(static_cast<unsigned char>(text[2])));
}

bool parse_recno(const std::string &text, uint32_t *recno) {
    uint32_t v;
    // Parsed into a local first, so that a refused 0 leaves *recno unchanged.
    if (!parse_unsigned(text, 10, &v) || v == 0) return false;
    *recno = v;
    return true;
}

}  // namespace vdb_tool
