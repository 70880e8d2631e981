/*
 * Reads an event log through the library and accounts for the bytes the library passes over.
 * LogScanner compares where each event begins with where the last reported item ended, and reports
 * the difference as skipped. When the library returns no event, a second stream looks for the next
 * sync word to tell damage from the end of the file. find_bounds scans forward for the first event
 * and backward in growing windows for the last, and seek_before uses those bounds when positioning
 * the log.
 */
#include "log_reader.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "failure.h"
#include "log_writer.h"

namespace ostrel {
namespace {

// Each byte is widened to unsigned before the shift, because shifting a promoted int left by 24
// would reach the sign bit for bytes of 0x80 and up.
int32_t load_be32(const uint8_t *p) {
    return static_cast<int32_t>((uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) |
                                (uint32_t{p[2]} << 8) | uint32_t{p[3]});
}

bool impossible_length(int32_t length) { return length < 0 || length == INT32_MAX; }

ScanItem stretch(ScanItem::Kind kind, int64_t offset, int64_t bytes) {
    ScanItem item;
    item.kind = kind;
    item.offset = offset;
    item.bytes = bytes;
    return item;
}

}  // namespace

LogFile::LogFile(const std::string &path) : path_(path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        throw Failure("cannot open " + path + ": " + std::strerror(errno));
    if (S_ISDIR(st.st_mode)) throw Failure(path + " is a directory, not an event log");
    if (!S_ISREG(st.st_mode)) throw Failure(path + " is not a regular file");
    if (st.st_size == 0) throw Failure(path + " is empty, not an event log");
    // The size is taken once, at opening; the scanner judges whether a record fits in the file
    // against this value.
    size_ = st.st_size;
    log_ = tvk_eventlog_create(path.c_str(), "r");
    if (log_ == nullptr) throw Failure("cannot open " + path + ": " + std::strerror(errno));
}

LogFile::~LogFile() { tvk_eventlog_destroy(log_); }

int64_t LogFile::position() const { return ftello(log_->file); }

void LogFile::seek(int64_t offset) {
    if (fseeko(log_->file, offset, SEEK_SET) != 0)
        throw Failure("cannot seek in " + path_ + ": " + std::strerror(errno));
}

bool LogFile::seek_to_time(int64_t time) { return tvk_eventlog_seek_to_timestamp(log_, time) == 0; }

// scan_from_ copies position_, which works because position_ is declared before it.
LogScanner::LogScanner(LogFile &log) : log_(log), position_(log.position()), scan_from_(position_) {}

LogScanner::~LogScanner() {
    if (raw_ != nullptr) std::fclose(raw_);
}

bool LogScanner::next(ScanItem &item) {
    // One read can yield two items, a skipped stretch and what follows it. The second waits here
    // and must go out before anything else is read, or items would leave file order.
    if (pending_) {
        item = std::move(*pending_);
        pending_.reset();
        return true;
    }
    if (finished_) return false;
    EventPtr event = log_.next();
    if (!event) return examine_failure(item);
    const int64_t bytes = record_bytes(*event);
    // The library has just consumed the record, so its start is found by stepping back. At
    // position 1128 with a 10-byte channel and 90-byte payload, the record takes 128 bytes and
    // starts at 1000; if the last item ended at 900, 100 bytes are reported as skipped first.
    const int64_t start = log_.position() - bytes;
    ScanItem found = stretch(ScanItem::Kind::event, start, bytes);
    found.event = std::move(event);
    const int64_t gap_start = position_;
    position_ = start + bytes;
    scan_from_ = position_;
    if (start > gap_start) {
        item = stretch(ScanItem::Kind::skipped, gap_start, start - gap_start);
        pending_ = std::move(found);
    } else {
        item = std::move(found);
    }
    return true;
}

// Decides what a failed read means. With no further sync word, any remaining bytes are skipped and
// the scan ends. Otherwise the header found is either a record cut off by the end of the file,
// which ends the scan, or a damaged one, after which scanning goes on.
bool LogScanner::examine_failure(ScanItem &item) {
    const int64_t size = log_.size();
    const std::optional<int64_t> sync = find_sync(scan_from_);
    if (!sync) {
        finished_ = true;
        if (size <= position_) return false;
        item = stretch(ScanItem::Kind::skipped, position_, size - position_);
        position_ = size;
        return true;
    }
    ScanItem damage = stretch(ScanItem::Kind::truncated, *sync, size - *sync);
    uint8_t header[kEventHeaderBytes];
    if (size - *sync >= kEventHeaderBytes && read_at(*sync, header, sizeof header)) {
        damage.header_complete = true;
        // The lengths follow the sync word (4 bytes), number (8) and time (8), hence offsets 20
        // and 24.
        damage.channel_length = load_be32(header + 20);
        damage.data_length = load_be32(header + 24);
        // The sum starts from a 64-bit offset, so two large 32-bit lengths cannot overflow it.
        const bool fits = !impossible_length(damage.channel_length) &&
                          !impossible_length(damage.data_length) &&
                          *sync + kEventHeaderBytes + damage.channel_length + damage.data_length <= size;
        // A record that lies wholly within the file should have been readable, so this is an error
        // rather than damage to step over.
        if (fits) throw Failure("cannot read the event at offset " + std::to_string(*sync) + " of " + log_.path());
        const bool negative = impossible_length(damage.channel_length) || impossible_length(damage.data_length);
        // A record running past the end of the file counts as truncated only if no sync word
        // follows; a later one suggests that the length is wrong and more events lie behind.
        if (negative || find_sync(*sync + 4)) {
            damage.kind = ScanItem::Kind::bad_length;
            damage.bytes = 0;
        }
    }
    const int64_t gap_start = position_;
    if (damage.kind == ScanItem::Kind::bad_length) {
        // What follows the damaged header counts as skipped up to the next event.
        scan_from_ = *sync + 4;
        log_.seek(scan_from_);
        // Scanning resumes past the sync word, so the same header is not found again, but
        // accounting stays at its start. A bad header at 500 with the next event at 600 gives a
        // bad_length item of 0 bytes, then 100 skipped bytes, then the event.
        position_ = *sync;
    } else {
        finished_ = true;
        position_ = size;
    }
    if (*sync > gap_start) {
        item = stretch(ScanItem::Kind::skipped, gap_start, *sync - gap_start);
        pending_ = std::move(damage);
    } else {
        item = std::move(damage);
    }
    return true;
}

bool LogScanner::read_at(int64_t offset, uint8_t *bytes, size_t n) {
    // A separate stream, opened on first need, leaves the library's file position untouched.
    if (raw_ == nullptr) raw_ = std::fopen(log_.path().c_str(), "rb");
    return raw_ != nullptr && fseeko(raw_, offset, SEEK_SET) == 0 && std::fread(bytes, 1, n, raw_) == n;
}

std::optional<int64_t> LogScanner::find_sync(int64_t from) {
    if (raw_ == nullptr) raw_ = std::fopen(log_.path().c_str(), "rb");
    if (raw_ == nullptr || fseeko(raw_, from, SEEK_SET) != 0) return std::nullopt;
    std::vector<uint8_t> chunk(64 * 1024);
    uint32_t shift = 0;
    int64_t offset = from;
    for (;;) {
        const size_t n = std::fread(chunk.data(), 1, chunk.size(), raw_);
        if (n == 0) return std::nullopt;
        for (size_t i = 0; i < n; ++i) {
            // The last four bytes are carried across chunks, so a sync word split between two
            // reads is still found. The match comes on its last byte, hence the 3 subtracted:
            // bytes 100 to 103 match at 103 and give 100.
            shift = (shift << 8) | chunk[i];
            if (shift == kSyncWord) return offset + static_cast<int64_t>(i) - 3;
        }
        offset += static_cast<int64_t>(n);
    }
}

LogBounds find_bounds(LogFile &log) {
    LogBounds bounds;
    log.seek(0);
    {
        LogScanner scanner(log);
        ScanItem item;
        bool found = false;
        while (!found && scanner.next(item)) {
            if (item.kind != ScanItem::Kind::event) continue;
            bounds.first_time = item.event->timestamp;
            bounds.first_number = item.event->event_number;
            found = true;
        }
        if (!found)
            throw Failure(log.path() + " is not an event log: no intact event in its " +
                          std::to_string(log.size()) + " bytes");
    }
    // The last event lies in the last stretch of the file; widen the
    // stretch until it holds the start of one.
    for (int64_t window = 256 * 1024;; window *= 4) {
        // The start may fall inside a record; the scanner moves on to the next sync word. Every
        // event found overwrites the last one, so the final event remains. Windows grow from 256
        // KiB to 1 MiB, 4 MiB and so on, up to the whole file.
        const int64_t start = window >= log.size() ? 0 : log.size() - window;
        log.seek(start);
        LogScanner scanner(log);
        ScanItem item;
        bool found = false;
        while (scanner.next(item)) {
            if (item.kind != ScanItem::Kind::event) continue;
            bounds.last_time = item.event->timestamp;
            bounds.last_number = item.event->event_number;
            found = true;
        }
        if (found || start == 0) break;
    }
    log.seek(0);
    return bounds;
}

void seek_before(LogFile &log, int64_t time, int64_t tolerance, const LogBounds &bounds) {
    // Clamped because the subtraction would overflow for times near INT64_MIN. Otherwise time 1000
    // with tolerance 200 aims at 800; a target at or before the first event goes straight to the
    // start of the file.
    const int64_t target = time < INT64_MIN + tolerance ? INT64_MIN : time - tolerance;
    if (target <= bounds.first_time || !log.seek_to_time(target)) log.seek(0);
}

}  // namespace ostrel
