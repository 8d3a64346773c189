// The progress line: figures, their text, and the redraw in place.
#include "vdb_progress.h"

namespace vdb_tool {

namespace {

// n with a comma between each group of three digits.
std::string grouped(uint64_t n) {
    std::string digits = std::to_string(n);
    std::string out;
    for (size_t i = 0; i < digits.size(); i++) {
        // The comma goes where a multiple of three digits is left: in 1234567 ahead of the 2 and
        // the 5, giving 1,234,567. The test of i keeps 123 from starting with one.
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

std::string size_text(double bytes) {
    static const char *const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    size_t u = 0;
    while (bytes >= 1024 && u + 1 < sizeof kUnits / sizeof kUnits[0]) bytes /= 1024, u++;
    char buf[32];
    snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", bytes, kUnits[u]);
    return buf;
}

std::string time_text(double seconds) {
    char buf[32];
    // Rounded first, so 59.6 seconds become 60 and print as 1m00s, not as 60s. 3725 seconds print
    // as 1h02m.
    uint64_t s = static_cast<uint64_t>(seconds + 0.5);
    if (s < 60)
        snprintf(buf, sizeof buf, "%us", static_cast<unsigned>(s));
    else if (s < 3600)
        snprintf(buf, sizeof buf, "%um%02us", static_cast<unsigned>(s / 60),
                 static_cast<unsigned>(s % 60));
    else
        snprintf(buf, sizeof buf, "%uh%02um", static_cast<unsigned>(s / 3600),
                 static_cast<unsigned>(s / 60 % 60));
    return buf;
}

// Redraws of a line in place: often enough to look live, rarely enough
// that drawing costs nothing beside the calls.
constexpr std::chrono::milliseconds kRedraw(200);

}  // namespace

Progress::Progress(const char *what, FILE *tty, Total kind, uint64_t total)
    : what_(what), tty_(tty), kind_(kind), total_(total) {
    // Both clocks start together, so a job that ends within kRedraw draws nothing but the line of
    // finish().
    start_ = last_draw_ = std::chrono::steady_clock::now();
}

std::string Progress::line(const char *what, uint64_t records, uint64_t bytes, double elapsed,
                           Total kind, uint64_t total) {
    std::string s = std::string(what) + ": " + grouped(records) + " records, " + size_text(bytes);
    if (elapsed > 0) s += ", " + grouped(static_cast<uint64_t>(records / elapsed)) + " records/s";
    uint64_t done = kind == kRecords ? records : bytes;
    if (kind != kNone && total > 0) {
        // Clamped, since the count can pass a total that was taken at the start. 250 of 1000
        // records after 5 seconds give 25% and 5 * 750 / 250 = 15 seconds left.
        double fraction = done >= total ? 1.0 : static_cast<double>(done) / total;
        char pct[16];
        snprintf(pct, sizeof pct, ", %.0f%%", fraction * 100);
        s += pct;
        if (done > 0 && done < total && elapsed > 0)
            s += ", " + time_text(elapsed * (total - done) / done) + " left";
    }
    return s;
}

void Progress::maybe_draw() {
    if (tty_ == nullptr || finished_) return;
    auto now = std::chrono::steady_clock::now();
    if (now - last_draw_ < kRedraw) return;
    last_draw_ = now;
    draw();
}

void Progress::draw() {
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    std::string s = line(what_, records_, bytes_, elapsed, kind_, total_);
    // Blanks over what a longer earlier line left behind.
    size_t len = s.size();
    if (len < drawn_len_) s.append(drawn_len_ - len, ' ');
    // The length kept is that of the text without the blanks: after 40 characters a line of 36
    // gets 4 blanks, and the next is measured against 36.
    drawn_len_ = len;
    fprintf(tty_, "\r%s", s.c_str());
    fflush(tty_);
}

void Progress::finish() {
    if (tty_ == nullptr || finished_) return;
    // The destructor calls finish() too; this keeps the last line from being drawn twice.
    finished_ = true;
    draw();
    fputc('\n', tty_);
    fflush(tty_);
}

}  // namespace vdb_tool
