// Writing MCAP files (format version 0): messages gathered into
// zstd-compressed chunks, each followed by its message indexes, then a
// summary section (schemas, channels, statistics, chunk indexes) and its
// offsets, so that readers seek without scanning. Chunks are compressed on
// threads of the writer's own and written in the order they were made, so
// the file is the same for any number of threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "output_file.h"

namespace ostrel::mcap {

// Little-endian record fields, appended to a buffer.
class RecordBuilder {
public:
    explicit RecordBuilder(std::vector<char> &out) : out_(out) {}
    void u8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
    void u16(uint16_t v) { put(v, 2); }
    void u32(uint32_t v) { put(v, 4); }
    void u64(uint64_t v) { put(v, 8); }
    void bytes(std::span<const char> b) { out_.insert(out_.end(), b.begin(), b.end()); }
    // A length-prefixed string (u32).
    void string(std::string_view s) {
        u32(static_cast<uint32_t>(s.size()));
        bytes(s);
    }
    // Opens a record: opcode and a length that close() fills in.
    void open(uint8_t opcode) {
        u8(opcode);
        length_at_ = out_.size();
        u64(0);
    }
    void close();
    // Starts a u32-prefixed array or map whose byte length close_prefix()
    // fills in; returns where its prefix is.
    size_t open_prefix() {
        u32(0);
        return out_.size() - 4;
    }
    void close_prefix(size_t at);

private:
    void put(uint64_t v, int n) {
        for (int i = 0; i < n; ++i) out_.push_back(static_cast<char>(v >> (8 * i)));
    }
    std::vector<char> &out_;
    size_t length_at_ = 0;
};

struct WriterOptions {
    // A chunk is closed once it holds this many bytes of records.
    size_t chunk_bytes = 4 << 20;
    int zstd_level = 1;
    // Threads that compress; 1 compresses on the calling thread.
    unsigned threads = 1;
    std::string library = "ostrel";
};

// Bytes of a message record before its data.
inline constexpr size_t kMessageHeaderBytes = 1 + 8 + 2 + 4 + 8 + 8;

class Writer {
public:
    // Writes the magic and the header record. Throws Failure as the output does.
    Writer(OutputFile &out, WriterOptions options);
    ~Writer();
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;

    // The schema and channel records go into the data section before the
    // first message that needs them, and into the summary. Ids count from 1;
    // schema 0 is "no schema".
    uint16_t add_schema(std::string_view name, std::string_view encoding, std::span<const char> data);
    uint16_t add_channel(std::string_view topic, uint16_t schema, std::string_view message_encoding,
                         const std::map<std::string, std::string> &metadata = {});

    void write(uint16_t channel, uint64_t log_time, uint64_t publish_time, std::span<const char> data);
    // A large message as a chunk of its own, without copying it: its data
    // is `head` followed by buffer[body..], and the buffer has at least
    // kMessageHeaderBytes + head.size() bytes free before `body` for the
    // record's header. The buffer is handed back with give_back_sweep_buffer
    // once written. It goes into the file before the messages written since
    // the last chunk was closed, unless their chunk defines a schema or a
    // channel: a message gathered over a stretch of time (a revolution's
    // points) and stamped with its start comes before those of that stretch.
    void write_alone(uint16_t channel, uint64_t log_time, uint64_t publish_time, std::span<const char> head,
                     std::vector<char> buffer, size_t body);

    // Writes what is left, the summary, its offsets and the footer. The
    // output is then complete (the caller commits it). Throws Failure.
    void finish();

    uint64_t message_count() const;
    uint64_t chunk_count() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace ostrel::mcap
