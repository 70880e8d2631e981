#include "eventlog.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "eventlog_internal.h"

namespace {

constexpr uint32_t kSyncWord = 0xEDA1DA01u;
constexpr int kHeaderAfterSync = 24;  // event number, time, two lengths
constexpr int kProbeBytes = 20;       // sync word, event number, time

// Large enough that reading costs a few system calls per megabyte, small
// enough that the refill after a seek stays cheap.
constexpr size_t kStreamBufferBytes = 64 * 1024;

int32_t load_be32(const unsigned char *p) {
    return static_cast<int32_t>((uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) |
                                (uint32_t{p[2]} << 8) | uint32_t{p[3]});
}

int64_t load_be64(const unsigned char *p) {
    const uint64_t high = static_cast<uint32_t>(load_be32(p));
    const uint64_t low = static_cast<uint32_t>(load_be32(p + 4));
    return static_cast<int64_t>((high << 32) | low);
}

// Leaves the stream just after the next sync word; false at end of file.
bool sync_scan(FILE *f) {
#ifdef __GLIBC__
    // In an intact log the sync word comes at once.
    if (f->_IO_read_end - f->_IO_read_ptr >= 4 &&
        static_cast<uint32_t>(load_be32(reinterpret_cast<const unsigned char *>(f->_IO_read_ptr))) ==
            kSyncWord) {
        f->_IO_read_ptr += 4;
        return true;
    }
#endif
    uint32_t shift = 0;
    for (;;) {
        const int c = getc_unlocked(f);
        if (c == EOF) return false;
        shift = (shift << 8) | static_cast<uint32_t>(c);
        if (shift == kSyncWord) return true;
    }
}

// Reads `n` bytes like fread. Most events lie wholly inside the stream's
// buffer; copying them straight out of it, as getc does byte by byte,
// avoids fread's per-call overhead and keeps the stream position exact.
size_t read_bytes(void *destination, size_t n, FILE *f) {
#ifdef __GLIBC__
    if (static_cast<size_t>(f->_IO_read_end - f->_IO_read_ptr) >= n) {
        std::memcpy(destination, f->_IO_read_ptr, n);
        f->_IO_read_ptr += n;
        return n;
    }
#endif
    return fread_unlocked(destination, 1, n, f);
}

// True when a regular file ends before `length` more bytes. A damaged
// length field can announce up to 2 GiB; finding out before allocating keeps
// such an event from costing that much memory. The stream is then moved to
// the end, where the short read would have left it.
bool file_ends_before(FILE *f, int32_t length) {
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const off_t position = ftello(f);
    if (position < 0 || st.st_size - position >= length) return false;
    fseeko(f, 0, SEEK_END);
    return true;
}

// A small length costs little even when damaged, so it skips the check.
inline bool announces_more_than_the_file_holds(FILE *f, int32_t length) {
    return static_cast<size_t>(length) > kStreamBufferBytes && file_ends_before(f, length);
}

// The blocks of the event last freed on this thread, kept for the next
// read. A reading loop frees each event before it reads the next, so with
// this one record, channel and payload serve a whole log: three malloc/free
// pairs per event had been most of the cost of reading small events. Every
// block handed out is still a malloc block of its own, so a caller may take
// a buffer out of an event and free it. Blocks above kLargestKeptBlock go
// back to the allocator at once.
class RecycledBlocks {
public:
    tvk_eventlog_event_t *take_record() {
        void *block = record_ != nullptr ? std::exchange(record_, nullptr) : std::malloc(sizeof(tvk_eventlog_event_t));
        return static_cast<tvk_eventlog_event_t *>(block);
    }
    void keep_record(tvk_eventlog_event_t *record) {
        if (record_ == nullptr && may_keep())
            record_ = record;
        else
            std::free(record);
    }

    // The event's two buffers, each with a kept block of its own.
    enum class Buffer { channel, data };
    char *take(Buffer buffer, size_t bytes) { return static_cast<char *>(take_from(slot(buffer), bytes)); }
    void keep(Buffer buffer, void *block) { keep_in(slot(buffer), block); }

    // Frees what is kept; nothing is kept from then on.
    void release() {
        std::free(record_);
        std::free(channel_.block);
        std::free(data_.block);
        record_ = nullptr;
        channel_ = data_ = {};
        release_arranged_ = false;
        released_ = true;
    }

private:
    static constexpr size_t kLargestKeptBlock = 64 * 1024;

    struct Slot {
        void *block = nullptr;
        size_t capacity = 0;
    };

    static void *take_from(Slot &slot, size_t bytes) {
        void *block = std::exchange(slot.block, nullptr);
        if (block != nullptr && slot.capacity >= bytes) return block;
        std::free(block);
        return std::malloc(bytes);
    }
    // The capacity is measured on the block itself when it comes back, so a
    // buffer that a caller put into the record in place of ours is measured
    // correctly. Without that measure only the fixed-size record is kept.
    void keep_in(Slot &slot, void *block) {
#ifdef __GLIBC__
        if (slot.block == nullptr && block != nullptr) {
            const size_t capacity = malloc_usable_size(block);
            if (capacity <= kLargestKeptBlock && may_keep()) {
                slot = {block, capacity};
                return;
            }
        }
#else
        (void)slot;
#endif
        std::free(block);
    }

    Slot &slot(Buffer buffer) { return buffer == Buffer::channel ? channel_ : data_; }
    bool may_keep();

    void *record_ = nullptr;
    Slot channel_;
    Slot data_;
    bool release_arranged_ = false;
    bool released_ = false;
};

// One per thread. Trivially destructible and constant-initialised, so that
// reaching it is a plain thread-pointer access with no guard, even from the
// shared library: this runs twice per event.
constinit thread_local RecycledBlocks recycled [[gnu::tls_model("initial-exec")]] {};

// Releases the thread's blocks when it ends. Touched once per thread, by the
// first block kept; an event freed after the release (from a later
// thread-exit destructor) goes straight back to the allocator.
struct ReleaseAtThreadExit {
    bool armed = false;
    ~ReleaseAtThreadExit() { recycled.release(); }
};
thread_local ReleaseAtThreadExit release_at_thread_exit;

bool RecycledBlocks::may_keep() {
    if (release_arranged_) return true;
    if (released_) return false;
    release_at_thread_exit.armed = true;
    release_arranged_ = true;
    return true;
}

// A zero-terminated copy of the next `length` bytes in a block for
// `buffer`, or null when they do not all arrive or memory runs out. Inlined:
// it runs twice per event, and as a call it cost a tenth of the reading
// time of small events.
[[gnu::always_inline]] inline char *read_terminated(FILE *f, int32_t length, RecycledBlocks &blocks,
                                                    RecycledBlocks::Buffer buffer) {
    if (announces_more_than_the_file_holds(f, length)) return nullptr;
    char *copy = blocks.take(buffer, static_cast<size_t>(length) + 1);
    if (copy == nullptr) return nullptr;
    if (read_bytes(copy, static_cast<size_t>(length), f) != static_cast<size_t>(length)) {
        blocks.keep(buffer, copy);
        return nullptr;
    }
    copy[length] = '\0';
    return copy;
}

// The sync word, event number and time that the time probe finds from
// `offset`.
struct ProbedEvent {
    off_t at = 0;  // of the sync word
    int64_t number = 0;
    int64_t time = 0;
};

// Reads `n` bytes at `offset` with pread; fewer only at the end of the file.
ssize_t read_at(int fd, unsigned char *bytes, size_t n, off_t offset) {
    size_t done = 0;
    while (done < n) {
        const ssize_t got = pread(fd, bytes + done, n - done, offset + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

// The time probe on the file itself, the stream left where it is: the first
// sync word at or after `offset` and the 16 bytes after it, read a few KiB
// at a time. False where the stream's probe fails: no sync word, or no
// complete event number and time after it, before the end.
bool probe_from(int fd, off_t offset, ProbedEvent &found) {
    static constexpr unsigned char kSync[4] = {0xED, 0xA1, 0xDA, 0x01};
    unsigned char window[4096];
    for (off_t from = offset;;) {
        const ssize_t n = read_at(fd, window, sizeof window, from);
        if (n < static_cast<ssize_t>(sizeof kSync)) return false;
        const void *sync = memmem(window, static_cast<size_t>(n), kSync, sizeof kSync);
        if (sync == nullptr) {
            // A sync word may straddle the windows.
            from += n - static_cast<ssize_t>(sizeof kSync - 1);
            continue;
        }
        const auto at = static_cast<size_t>(static_cast<const unsigned char *>(sync) - window);
        unsigned char header[16];
        if (at + 4 + sizeof header <= static_cast<size_t>(n)) {
            std::memcpy(header, window + at + 4, sizeof header);
        } else if (read_at(fd, header, sizeof header, from + static_cast<off_t>(at) + 4) !=
                   static_cast<ssize_t>(sizeof header)) {
            return false;
        }
        found = {from + static_cast<off_t>(at), load_be64(header), load_be64(header + 8)};
        return true;
    }
}

}  // namespace

int fread32(FILE *f, int32_t *result) {
    unsigned char bytes[4];
    if (read_bytes(bytes, sizeof bytes, f) != sizeof bytes) return -1;
    *result = load_be32(bytes);
    return 0;
}

int fread64(FILE *f, int64_t *result) {
    int32_t high;
    int32_t low;
    if (fread32(f, &high) != 0 || fread32(f, &low) != 0) return -1;
    *result = static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32) |
                                   static_cast<uint32_t>(low));
    return 0;
}

int64_t get_event_time(tvk_eventlog_t *log) {
    if (!sync_scan(log->file)) return -1;
    int64_t event_number;
    int64_t timestamp;
    if (fread64(log->file, &event_number) != 0 || fread64(log->file, &timestamp) != 0) return -1;
    if (fseeko(log->file, -kProbeBytes, SEEK_CUR) != 0) return -1;
    log->next_event_number = event_number;
    return timestamp;
}

extern "C" {

tvk_eventlog_t *tvk_eventlog_create(const char *path, const char *mode) {
    if (path == nullptr || mode == nullptr || std::strcmp(mode, "r") != 0) return nullptr;
    // The stream's buffer lives in the same block, just after the handle:
    // the C library would otherwise pick its own small default size.
    auto *log = static_cast<tvk_eventlog_t *>(std::malloc(sizeof(tvk_eventlog_t) + kStreamBufferBytes));
    if (log == nullptr) return nullptr;
    log->file = std::fopen(path, mode);
    if (log->file == nullptr) {
        std::free(log);
        return nullptr;
    }
    // A failure here only leaves the default buffer in place.
    std::setvbuf(log->file, reinterpret_cast<char *>(log + 1), _IOFBF, kStreamBufferBytes);
    log->next_event_number = 0;
    return log;
}

void tvk_eventlog_destroy(tvk_eventlog_t *log) {
    if (log == nullptr) return;
    std::fclose(log->file);
    std::free(log);
}

tvk_eventlog_event_t *tvk_eventlog_read_next_event(tvk_eventlog_t *log) {
    FILE *f = log->file;
    if (!sync_scan(f)) return nullptr;

    unsigned char header[kHeaderAfterSync];
    if (read_bytes(header, sizeof header, f) != sizeof header) return nullptr;
    const int64_t event_number = load_be64(header);
    const int64_t timestamp = load_be64(header + 8);
    const int32_t channel_length = load_be32(header + 16);
    const int32_t data_length = load_be32(header + 20);
    log->next_event_number = event_number;

    // Lengths that are negative, or whose terminator would not fit 32 bits,
    // cannot describe an event: refuse them before reading anything.
    if (channel_length < 0 || data_length < 0 || channel_length == INT32_MAX ||
        data_length == INT32_MAX)
        return nullptr;

    RecycledBlocks &blocks = recycled;
    tvk_eventlog_event_t *event = blocks.take_record();
    if (event == nullptr) return nullptr;
    event->event_number = event_number;
    event->timestamp = timestamp;
    event->channel_length = channel_length;
    event->data_length = data_length;
    event->data = nullptr;
    event->channel = read_terminated(f, channel_length, blocks, RecycledBlocks::Buffer::channel);
    if (event->channel != nullptr)
        event->data = read_terminated(f, data_length, blocks, RecycledBlocks::Buffer::data);
    if (event->data == nullptr) {
        tvk_eventlog_free_event(event);
        return nullptr;
    }
    log->next_event_number = event_number + 1;
    return event;
}

void tvk_eventlog_free_event(tvk_eventlog_event_t *event) {
    if (event == nullptr) return;
    RecycledBlocks &blocks = recycled;
    blocks.keep(RecycledBlocks::Buffer::data, event->data);
    blocks.keep(RecycledBlocks::Buffer::channel, event->channel);
    std::memset(event, 0, sizeof *event);
    blocks.keep_record(event);
}

int tvk_eventlog_seek_to_timestamp(tvk_eventlog_t *log, int64_t timestamp) {
    FILE *f = log->file;
    if (fseeko(f, 0, SEEK_END) != 0) return -1;
    const off_t length = ftello(f);
    if (length < 0) return -1;
    const double file_length = static_cast<double>(length);
    const int fd = fileno(f);

    // The probes read the file beside the stream, which is placed once, on
    // the event the search ends at: as the stream-based probe would have
    // left it, without refilling its buffer at every step.
    const auto place = [f](off_t at) { return fseeko(f, at, SEEK_SET) == 0 ? 0 : -1; };
    double lo = 0.0;
    double hi = 1.0;
    double prev = -1.0;
    for (;;) {
        const auto probe = static_cast<off_t>(file_length * ((lo + hi) * 0.5));
        ProbedEvent found;
        if (!probe_from(fd, probe, found)) {
            // Where the stream's scan would have stopped: at the end.
            fseeko(f, 0, SEEK_END);
            return -1;
        }
        log->next_event_number = found.number;
        if (found.time < 0) {
            place(found.at);
            return -1;
        }
        const double fraction = static_cast<double>(found.at) / file_length;
        if (fraction > hi || fraction < lo) return place(found.at);
        if (lo >= hi) return place(found.at);
        if (std::fabs(fraction - prev) < 1e-12) return place(found.at);
        if (found.time == timestamp) return place(found.at);
        if (found.time < timestamp)
            lo = fraction;
        else
            hi = fraction;
        prev = fraction;
    }
}

}  // extern "C"
