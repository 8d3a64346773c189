// The names vdb gives the library's numbers (types, database flags,
// statistics values, settings) and the dump format built on them: JSON
// Lines, a header line with the format version, the type, the flags and the
// settings, then one line per record (FORMAT.md describes it). The line
// writers give exactly one text for each input, so that a dump of a
// database loaded from a dump is the same dump byte for byte.
#ifndef VDB_TOOLS_VDB_FORMAT_H
#define VDB_TOOLS_VDB_FORMAT_H

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

namespace vdb_tool {

// The dump format's version, written in every header. Written to files:
// never renumber. A header with another version is refused.
constexpr int kDumpVersion = 1;

// "btree", "hash", "recno", "queue" for VDB_BTREE..VDB_QUEUE; "unknown"
// otherwise.
const char *type_name(int type);
// The type named name, or 0 for none of the four.
int type_from_name(const std::string &name);
// Whether keys of this type are record numbers (recno, queue).
bool type_has_recnos(int type);

// The names of the bits of a database's set_flags word, lowest bit first
// ("dup", "dupsort", "recnum", "renumber", "revsplitoff", "snapshot").
std::vector<std::string> flag_names(uint32_t flags);
// The flag word of a list of names, comma-separated in text; false and the
// first unknown name in *bad when one is not a flag.
bool flags_from_names(const std::vector<std::string> &names, uint32_t *flags, std::string *bad);
bool flags_from_text(const std::string &text, uint32_t *flags, std::string *bad);

// The names of the statistics values of a database of type, in the order
// in which the server sends them; empty for an unknown type.
const std::vector<const char *> &stat_names(int type);
// The value named name in values (a stat reply of a database of type);
// false when the type has no such value or values is too short.
bool stat_value(int type, const std::vector<uint32_t> &values, const char *name, uint32_t *out);

// One setting of a database, as a dump header and --set name it: bt_maxkey,
// bt_minkey, extentsize, h_ffactor, h_nelem, lorder, pagesize, re_delim,
// re_len, re_pad.
using Setting = std::pair<std::string, uint32_t>;
bool is_setting_name(const std::string &name);
// The settings that a dump of a database of type records, read from its
// statistics values (re_delim and extentsize are not among them: no call
// reports them), in the order the header writes them.
std::vector<Setting> settings_from_stat(int type, const std::vector<uint32_t> &values);

// What a dump's header says about its database.
struct DumpHeader {
    int type = 0;
    uint32_t flags = 0;
    std::vector<Setting> settings;
    // Queue only: the number that the next append takes (0: not given), so
    // that a loaded queue goes on numbering where the dumped one left off.
    uint32_t next_recno = 0;
};

// The header line, without its newline.
std::string dump_header_line(const DumpHeader &header);
// true and the header in *out; false with the reason in *error when line is
// not a header of this format version (unknown type, flag or setting,
// another version, not JSON).
bool dump_header_parse(const std::string &line, DumpHeader *out, std::string *error);

// A record line, without its newline. recnos: the key is a 4-byte record
// number and is written as a decimal number; otherwise key and data are
// strings when is_printable_text holds and base64 in "key64"/"data64"
// otherwise.
// The text formats of dump and load beside JSON Lines, one record a line, no
// header: TSV is scan's escaped KEY<tab>DATA; CSV is KEY,DATA with a field
// quoted (quotes doubled) when it holds a comma, a quote or a line end, so
// that a record may span lines. Record-number keys are decimal in both.
std::string tsv_record_line(bool recnos, const std::string &key, const std::string &data);
std::string csv_record_line(bool recnos, const std::string &key, const std::string &data);
// Whether text ends inside a quoted CSV field (the record goes on on the
// next line).
bool csv_quote_open(const std::string &text);
// One record of a TSV or CSV line (CSV: one or more lines joined by "\n").
// true with its key and data; false with the reason in *why.
bool text_record_parse(bool csv, const std::string &text, bool recnos, std::string *key,
                       std::string *data, std::string *why);

// Without with_data the line holds the key alone (scan --keys-only --format json).
std::string dump_record_line(bool recnos, const std::string &key, const std::string &data,
                             bool with_data = true);
// true with the record's bytes in *key and *data (a record number as its
// 4-byte key); false with the reason in *error.
bool dump_record_parse(const std::string &line, bool recnos, std::string *key, std::string *data,
                       std::string *error);

}  // namespace vdb_tool

#endif  // VDB_TOOLS_VDB_FORMAT_H
