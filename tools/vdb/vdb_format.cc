// Names of the library's numbers, and the dump format's lines (JSON through
// nlohmann::ordered_json, whose compact output keeps the fields in the order
// written, so each line has one text).
#include "vdb_format.h"

#include <ctype.h>
#include <string.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "vdb.h"
#include "vdb_text.h"

namespace vdb_tool {

namespace {

using json = nlohmann::ordered_json;

// Indexed by type minus VDB_BTREE, so the names stand in the order of the constants from VDB_BTREE
// to VDB_QUEUE. They are written into dump headers and read back from them, so changing one makes
// earlier dumps unreadable.
const char *const kTypeNames[] = {"btree", "hash", "recno", "queue"};

// Bit i of the set_flags word is kFlagNames[i].
const char *const kFlagNames[] = {"dup",      "dupsort",     "recnum",
                                  "renumber", "revsplitoff", "snapshot"};

// A name's position is its position in the stat reply: values[3] is pagesize here. A name added or
// moved in the middle shifts the meaning of each later value, and with it the settings that a dump
// records.
const std::vector<const char *> kBtreeStats = {
    "metaflags",  "nkeys",       "ndata",      "pagesize",    "maxkey", "minkey",  "re_len",
    "re_pad",     "levels",      "int_pg",     "leaf_pg",     "dup_pg", "over_pg", "free",
    "int_pgfree", "leaf_pgfree", "dup_pgfree", "over_pgfree", "magic",  "version"};
const std::vector<const char *> kHashStats = {
    "magic",     "version",   "metaflags", "nkeys", "ndata",   "pagesize",
    "nelem",     "ffactor",   "buckets",   "free",  "bfree",   "bigpages",
    "big_bfree", "overflows", "ovfl_free", "dup",   "dup_free"};
// cur_recno, the last value, is what dump writes as next_recno for a queue; a reply too short to
// hold it leaves the header without that field.
const std::vector<const char *> kQueueStats = {"magic",  "version",  "metaflags",   "nkeys",
                                               "ndata",  "pagesize", "pages",       "re_len",
                                               "re_pad", "pgfree",   "first_recno", "cur_recno"};
const std::vector<const char *> kNoStats;

// A header setting outside this list is refused. The names must agree with those of kSetters in
// vdb_session.cc, where a setting without a setter is passed over in silence.
const char *const kSettingNames[] = {"bt_maxkey", "bt_minkey", "extentsize", "h_ffactor", "h_nelem",
                                     "lorder",    "pagesize",  "re_delim",   "re_len",    "re_pad"};

// Which statistics value holds each setting that a dump records, by type.
struct stat_setting {
    const char *setting;
    const char *stat;
};
// The order of the rows is the order of the settings in the header line, so moving one changes the
// text of a dump. The names differ where the statistics use a shorter word, as maxkey for
// bt_maxkey.
const std::vector<stat_setting> kBtreeSettings = {
    {"pagesize", "pagesize"}, {"bt_maxkey", "maxkey"}, {"bt_minkey", "minkey"}};
const std::vector<stat_setting> kHashSettings = {
    {"pagesize", "pagesize"}, {"h_ffactor", "ffactor"}, {"h_nelem", "nelem"}};
const std::vector<stat_setting> kRecnoSettings = {
    {"pagesize", "pagesize"}, {"re_len", "re_len"}, {"re_pad", "re_pad"}};

// Recno and queue share one table. An unknown type gets an empty one, so settings_from_stat then
// yields no settings rather than failing.
const std::vector<stat_setting> &stat_settings(int type) {
    static const std::vector<stat_setting> none;
    switch (type) {
        case VDB_BTREE:
            return kBtreeSettings;
        case VDB_HASH:
            return kHashSettings;
        case VDB_RECNO:
        case VDB_QUEUE:
            return kRecnoSettings;
        default:
            return none;
    }
}

// The JSON object of line; false with the reason in *error.
bool parse_object(const std::string &line, json *out, std::string *error) {
    *out = json::parse(line, nullptr, false);
    // With exceptions turned off, parse reports bad text as a discarded value, which has to be
    // tested ahead of any other use.
    if (out->is_discarded()) {
        *error = "not a JSON line";
        return false;
    }
    if (!out->is_object()) {
        *error = "not a JSON object";
        return false;
    }
    return true;
}

// A uint32 in j; false when j is not an integer in 0..2^32-1.
bool json_u32(const json &j, uint32_t *out) {
    // A number with a fraction or an exponent is a float to the parser and is refused, even 5.0.
    // 4294967295 passes and 4294967296 does not.
    if (!j.is_number_integer()) return false;
    if (j.is_number_unsigned()) {
        uint64_t v = j.get<uint64_t>();
        if (v > UINT32_MAX) return false;
        *out = static_cast<uint32_t>(v);
        return true;
    }
    // Negative numbers arrive as signed; the test against 0 stops -1 from becoming 4294967295 in
    // the cast.
    int64_t v = j.get<int64_t>();
    if (v < 0 || v > UINT32_MAX) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// The bytes of one item of a record: exactly one of the fields NAME (text)
// and NAME64 (base64) must be there.
bool item_parse(const json &record, const std::string &name, std::string *out, std::string *error) {
    auto text = record.find(name);
    auto b64 = record.find(name + "64");
    // The two tests are equal when both fields are there or neither is, so one comparison catches
    // both mistakes.
    if ((text == record.end()) == (b64 == record.end())) {
        *error = "needs exactly one of \"" + name + "\" and \"" + name + "64\"";
        return false;
    }
    if (text != record.end()) {
        if (!text->is_string()) {
            *error = "\"" + name + "\" is not a string";
            return false;
        }
        *out = text->get<std::string>();
        return true;
    }
    if (!b64->is_string() || !base64_decode(b64->get<std::string>(), out)) {
        *error = "\"" + name + "64\" is not base64";
        return false;
    }
    return true;
}

void item_write(json *record, const char *name, const std::string &bytes) {
    if (is_printable_text(bytes))
        (*record)[name] = bytes;
    else
        (*record)[std::string(name) + "64"] = base64_encode(bytes);
}

}  // namespace

const char *type_name(int type) {
    return type >= VDB_BTREE && type <= VDB_QUEUE ? kTypeNames[type - VDB_BTREE] : "unknown";
}

namespace {

// Names are taken in any case: "BTree" is btree.
std::string lower(std::string text) {
    for (char &c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

int type_from_name(const std::string &name) {
    for (int t = VDB_BTREE; t <= VDB_QUEUE; t++)
        if (lower(name) == kTypeNames[t - VDB_BTREE]) return t;
    return 0;
}

bool type_has_recnos(int type) {
    return type == VDB_RECNO || type == VDB_QUEUE;
}

// Bits beyond the six named ones are left out without notice. A word of 5 has bits 0 and 2 set and
// gives dup and recnum.
std::vector<std::string> flag_names(uint32_t flags) {
    std::vector<std::string> names;
    for (size_t i = 0; i < sizeof kFlagNames / sizeof kFlagNames[0]; i++)
        if (flags & (1u << i)) names.push_back(kFlagNames[i]);
    return names;
}

// The inverse of flag_names: dup and recnum give 1 | 4 = 5. A repeated name changes nothing, an
// empty list gives 0, and *flags keeps its old value when a name is unknown.
bool flags_from_names(const std::vector<std::string> &names, uint32_t *flags, std::string *bad) {
    uint32_t word = 0;
    for (const std::string &name : names) {
        size_t i = 0;
        while (i < sizeof kFlagNames / sizeof kFlagNames[0] && name != kFlagNames[i]) i++;
        if (i == sizeof kFlagNames / sizeof kFlagNames[0]) {
            *bad = name;
            return false;
        }
        word |= 1u << i;
    }
    *flags = word;
    return true;
}

bool flags_from_text(const std::string &text, uint32_t *flags, std::string *bad) {
    std::vector<std::string> names;
    size_t start = 0;
    while (start <= text.size() && !text.empty()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        names.push_back(lower(text.substr(start, comma - start)));
        start = comma + 1;
    }
    return flags_from_names(names, flags, bad);
}

const std::vector<const char *> &stat_names(int type) {
    switch (type) {
        case VDB_BTREE:
        case VDB_RECNO:
            return kBtreeStats;
        case VDB_HASH:
            return kHashStats;
        case VDB_QUEUE:
            return kQueueStats;
        default:
            return kNoStats;
    }
}

bool stat_value(int type, const std::vector<uint32_t> &values, const char *name, uint32_t *out) {
    const std::vector<const char *> &names = stat_names(type);
    // Bounded by both lists, so a reply shorter than the list of names means not found instead of
    // a read past its end.
    for (size_t i = 0; i < names.size() && i < values.size(); i++) {
        if (strcmp(names[i], name) == 0) {
            *out = values[i];
            return true;
        }
    }
    return false;
}

bool is_setting_name(const std::string &name) {
    for (const char *s : kSettingNames)
        if (name == s) return true;
    return false;
}

std::vector<Setting> settings_from_stat(int type, const std::vector<uint32_t> &values) {
    std::vector<Setting> settings;
    for (const stat_setting &s : stat_settings(type)) {
        uint32_t v;
        if (stat_value(type, values, s.stat, &v)) settings.emplace_back(s.setting, v);
    }
    return settings;
}

std::string dump_header_line(const DumpHeader &header) {
    json j;
    j["vdb_dump"] = kDumpVersion;
    j["type"] = type_name(header.type);
    j["flags"] = flag_names(header.flags);
    json settings = json::object();
    for (const Setting &s : header.settings) settings[s.first] = s.second;
    j["settings"] = settings;
    if (header.next_recno != 0) j["next_recno"] = header.next_recno;
    return j.dump();
}

bool dump_header_parse(const std::string &line, DumpHeader *out, std::string *error) {
    json j;
    if (!parse_object(line, &j, error)) return false;
    auto version = j.find("vdb_dump");
    if (version == j.end() || !version->is_number_integer()) {
        *error = "not a vdb dump (no \"vdb_dump\" version)";
        return false;
    }
    // The version is tested ahead of the other fields, whose meaning it governs, so a dump of
    // another version gets this message and not a complaint about some field.
    if (*version != kDumpVersion) {
        *error = "dump format version " + version->dump() + " (this vdb reads version " +
                 std::to_string(kDumpVersion) + ")";
        return false;
    }
    // Filled here and moved to *out at the end, so a refused header leaves the caller's untouched.
    DumpHeader h;
    auto type = j.find("type");
    if (type == j.end() || !type->is_string() ||
        (h.type = type_from_name(type->get<std::string>())) == 0) {
        *error = "no known \"type\"";
        return false;
    }
    auto flags = j.find("flags");
    if (flags != j.end()) {
        std::vector<std::string> names;
        // Iterating over a value that is neither array nor object visits the value itself, hence
        // the is_array test within the loop. A name that is not a string ends the loop early, and
        // the sizes then differ.
        for (const json &f : *flags) {
            if (!flags->is_array() || !f.is_string()) break;
            names.push_back(f.get<std::string>());
        }
        std::string bad;
        if (!flags->is_array() || names.size() != flags->size()) {
            *error = "\"flags\" is not a list of names";
            return false;
        }
        if (!flags_from_names(names, &h.flags, &bad)) {
            *error = "unknown flag \"" + bad + "\"";
            return false;
        }
    }
    auto settings = j.find("settings");
    if (settings != j.end()) {
        if (!settings->is_object()) {
            *error = "\"settings\" is not an object";
            return false;
        }
        for (auto it = settings->begin(); it != settings->end(); ++it) {
            uint32_t v;
            if (!is_setting_name(it.key()) || !json_u32(it.value(), &v)) {
                *error = "bad setting \"" + it.key() + "\"";
                return false;
            }
            h.settings.emplace_back(it.key(), v);
        }
    }
    auto next = j.find("next_recno");
    if (next != j.end() && !json_u32(*next, &h.next_recno)) {
        *error = "bad \"next_recno\"";
        return false;
    }
    *out = std::move(h);
    return true;
}

std::string dump_record_line(bool recnos, const std::string &key, const std::string &data,
                             bool with_data) {
    json j;
    uint32_t recno;
    if (recnos && recno_from_key(key, &recno))
        j["key"] = recno;
    else
        item_write(&j, "key", key);
    if (with_data) item_write(&j, "data", data);
    return j.dump();
}

bool dump_record_parse(const std::string &line, bool recnos, std::string *key, std::string *data,
                       std::string *error) {
    json j;
    if (!parse_object(line, &j, error)) return false;
    // Unknown fields are refused, so that a misspelt name is reported and not passed over.
    for (auto it = j.begin(); it != j.end(); ++it) {
        const std::string &f = it.key();
        if (f != "key" && f != "key64" && f != "data" && f != "data64") {
            *error = "unknown field \"" + f + "\"";
            return false;
        }
    }
    // Local until the whole record has parsed; a bad data field then leaves *key as it was.
    std::string k, d;
    if (recnos) {
        auto n = j.find("key");
        uint32_t recno;
        // Record numbers start at 1, so 0 is refused with the non-numbers, and key64 has no
        // meaning beside a numeric key.
        if (n == j.end() || !json_u32(*n, &recno) || recno == 0 || j.contains("key64")) {
            *error = "\"key\" is not a record number";
            return false;
        }
        k = recno_key(recno);
    } else if (!item_parse(j, "key", &k, error)) {
        return false;
    }
    if (!item_parse(j, "data", &d, error)) return false;
    *key = std::move(k);
    *data = std::move(d);
    return true;
}

namespace {

std::string key_text(bool recnos, const std::string &key) {
    uint32_t recno;
    return recnos && recno_from_key(key, &recno) ? std::to_string(recno) : key;
}

std::string csv_field(const std::string &bytes) {
    if (bytes.find_first_of(",\"\r\n") == std::string::npos) return bytes;
    std::string out = "\"";
    for (char c : bytes) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// The key of a record-number database from its decimal text.
bool key_from_text(bool recnos, const std::string &text, std::string *key, std::string *why) {
    uint32_t recno;
    if (!recnos) {
        *key = text;
        return true;
    }
    if (!parse_recno(text, &recno)) {
        *why = "\"" + escape(text) + "\" is not a record number in 1..4294967295";
        return false;
    }
    *key = recno_key(recno);
    return true;
}

// The fields of a CSV record; false when a quote is misplaced.
bool csv_fields(const std::string &text, std::vector<std::string> *fields) {
    fields->assign(1, "");
    bool quoted = false;
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        std::string &f = fields->back();
        if (quoted) {
            if (c != '"')
                f += c;
            else if (i + 1 < text.size() && text[i + 1] == '"')
                f += text[++i];
            else
                quoted = false;
        } else if (c == '"') {
            if (!f.empty()) return false;
            quoted = true;
        } else if (c == ',') {
            fields->emplace_back();
        } else {
            f += c;
        }
    }
    return !quoted;
}

}  // namespace

std::string tsv_record_line(bool recnos, const std::string &key, const std::string &data) {
    return escape(key_text(recnos, key)) + "\t" + escape(data);
}

std::string csv_record_line(bool recnos, const std::string &key, const std::string &data) {
    return csv_field(key_text(recnos, key)) + "," + csv_field(data);
}

bool csv_quote_open(const std::string &text) {
    return std::count(text.begin(), text.end(), '"') % 2 == 1;
}

bool text_record_parse(bool csv, const std::string &text, bool recnos, std::string *key,
                       std::string *data, std::string *why) {
    std::string k, d;
    if (csv) {
        std::vector<std::string> fields;
        if (!csv_fields(text, &fields)) {
            *why = "a quote stands inside a field, or is not closed";
            return false;
        }
        if (fields.size() != 2) {
            *why = std::to_string(fields.size()) + " fields; a record is KEY,DATA";
            return false;
        }
        k = fields[0];
        d = fields[1];
    } else {
        size_t tab = text.find('\t');
        if (tab == std::string::npos) {
            *why = "no tab between the key and the data";
            return false;
        }
        if (!unescape(text.substr(0, tab), &k) || !unescape(text.substr(tab + 1), &d)) {
            *why = "a bad escape (\\\\ \\t \\n \\r \\0 \\xHH)";
            return false;
        }
    }
    if (!key_from_text(recnos, k, key, why)) return false;
    *data = std::move(d);
    return true;
}

}  // namespace vdb_tool
