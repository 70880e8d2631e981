/*
 * Writes an MCAP file as zstd-compressed chunks followed by an indexed summary. Records gather in
 * an open chunk until it is large enough, while write_alone makes a chunk of one big message in
 * the caller's own buffer. submit() passes a chunk to compress() and then emit(), either directly
 * or through an ordered pool whose threads compress in parallel while emit() runs in submission
 * order. Schemas and channels must be added before the messages that use them. finish() has to be
 * the last writing call: it drains the pool and writes the summary.
 */
#include "mcap_writer.h"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>

#include "failure.h"
#include "ordered_pool.h"
#include "sweep_source.h"

namespace ostrel::mcap {
namespace {

constexpr char kMagic[] = {'\x89', 'M', 'C', 'A', 'P', '0', '\r', '\n'};

// The numbers are set by the MCAP format. The gaps are record types this writer does not produce,
// such as attachments and metadata.
enum Opcode : uint8_t {
    kHeader = 0x01,
    kFooter = 0x02,
    kSchema = 0x03,
    kChannel = 0x04,
    kMessage = 0x05,
    kChunk = 0x06,
    kMessageIndex = 0x07,
    kChunkIndex = 0x08,
    kStatistics = 0x0B,
    kSummaryOffset = 0x0E,
    kDataEnd = 0x0F,
};

// Stores the lowest n bytes of v, least significant first: 0x0102 in two bytes becomes 02 01.
// Whatever does not fit in n bytes is dropped.
void put_le(char *at, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) at[i] = static_cast<char>(v >> (8 * i));
}

uint32_t crc_of(uint32_t crc, std::span<const char> bytes) {
    // zlib's length is an unsigned int: long spans go in pieces.
    const char *p = bytes.data();
    size_t n = bytes.size();
    while (n > 0) {
        // At most 1 GiB a step, so 2.5 GiB take three steps. Each step continues from the CRC
        // before it, and an empty span returns the CRC unchanged.
        const auto step = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
        crc = static_cast<uint32_t>(crc32(crc, reinterpret_cast<const Bytef *>(p), step));
        p += step;
        n -= step;
    }
    return crc;
}

struct CompressionContextFree {
    void operator()(ZSTD_CCtx *context) const { ZSTD_freeCCtx(context); }
};

// One per thread that compresses, made on its first chunk.
ZSTD_CCtx &compression_context() {
    // A context must not be used by two threads at once, and making one is costly, so each thread
    // keeps its own until it ends.
    thread_local std::unique_ptr<ZSTD_CCtx, CompressionContextFree> context(ZSTD_createCCtx());
    if (!context) throw Failure("cannot compress: out of memory");
    return *context;
}

// A chunk's records as they are gathered, then, once compressed, the bytes
// that go into the file for it: the chunk record's fields, its compressed
// records, and its message indexes. Its buffers are kept for the chunks
// after it, so that each does not fault in fresh pages.
struct Chunk {
    std::vector<char> buffer;
    size_t begin = 0;  // the records are buffer[begin..]
    // A large message's own buffer, which goes back to the pool of sweep
    // buffers once written.
    bool alone = false;
    // Starts at the largest value so that the first message's time replaces it. first_time() hides
    // this value for a chunk without messages.
    uint64_t start = std::numeric_limits<uint64_t>::max();
    uint64_t end = 0;
    // Per channel: each message's log time and offset among the records.
    std::map<uint16_t, std::vector<std::pair<uint64_t, uint64_t>>> index;

    std::vector<char> head;  // the chunk record up to its compressed records
    std::unique_ptr<char[]> compressed;
    size_t compressed_capacity = 0;
    size_t compressed_bytes = 0;
    std::vector<char> indexes;  // the message index records
    std::vector<std::pair<uint16_t, uint64_t>> index_offsets;  // after the chunk record
    uint32_t crc = 0;  // of everything written for it

    size_t records_bytes() const { return buffer.size() - begin; }
    bool empty() const { return records_bytes() == 0; }
    size_t chunk_record_bytes() const { return head.size() + compressed_bytes; }
    size_t written_bytes() const { return chunk_record_bytes() + indexes.size(); }
    // A chunk of schema and channel records alone has no times.
    uint64_t first_time() const { return index.empty() ? 0 : start; }
    // Must be called before the record is appended when the offset is taken from records_bytes():
    // a message added to 200 bytes of records starts at offset 200.
    void note_message(uint16_t channel, uint64_t log_time, uint64_t offset) {
        start = std::min(start, log_time);
        end = std::max(end, log_time);
        index[channel].emplace_back(log_time, offset);
    }
    void reset() {
        // clear() keeps the memory for the next records. The compressed side is left alone, since
        // compress() overwrites it.
        buffer.clear();
        begin = 0;
        alone = false;
        start = std::numeric_limits<uint64_t>::max();
        end = 0;
        index.clear();
    }
};

// Does all the work for a chunk that needs no file position, CRC included, so it can run on any
// thread. What depends on the position is left to emit().
void compress(Chunk &chunk, int level) {
    const std::span<const char> records(chunk.buffer.data() + chunk.begin, chunk.records_bytes());
    const size_t bound = ZSTD_compressBound(records.size());
    // The output buffer only ever grows, and it is left uninitialized because the compressor fills
    // it.
    if (bound > chunk.compressed_capacity) {
        chunk.compressed = std::make_unique_for_overwrite<char[]>(bound);
        chunk.compressed_capacity = bound;
    }
    chunk.compressed_bytes = ZSTD_compressCCtx(&compression_context(), chunk.compressed.get(), bound, records.data(),
                                               records.size(), level);
    if (ZSTD_isError(chunk.compressed_bytes))
        throw Failure(std::string("cannot compress a chunk: ") + ZSTD_getErrorName(chunk.compressed_bytes));

    chunk.head.clear();
    RecordBuilder b(chunk.head);
    b.u8(kChunk);
    // The fixed fields add up to 44 bytes: three 8-byte numbers, the CRC, the string "zstd" with
    // its 4-byte length, and the length of the compressed records. Any field added below must be
    // added here too, or readers lose their place after the chunk.
    const uint64_t fields = 8 + 8 + 8 + 4 + (4 + 4) + 8;
    b.u64(fields + chunk.compressed_bytes);
    b.u64(chunk.first_time());
    b.u64(chunk.end);
    b.u64(records.size());
    // MCAP wants this CRC over the uncompressed records; the one at the end is over the bytes that
    // go into the file.
    b.u32(crc_of(0, records));
    b.string("zstd");
    b.u64(chunk.compressed_bytes);

    chunk.indexes.clear();
    chunk.index_offsets.clear();
    RecordBuilder ib(chunk.indexes);
    for (const auto &[channel, entries] : chunk.index) {
        // Relative to the start of the index records for now, because the chunk's place in the
        // file is not known yet.
        chunk.index_offsets.emplace_back(channel, chunk.indexes.size());
        ib.open(kMessageIndex);
        ib.u16(channel);
        const size_t array = ib.open_prefix();
        for (const auto &[time, offset] : entries) {
            ib.u64(time);
            ib.u64(offset);
        }
        ib.close_prefix(array);
        ib.close();
    }
    uint32_t crc = crc_of(0, chunk.head);
    crc = crc_of(crc, {chunk.compressed.get(), chunk.compressed_bytes});
    chunk.crc = crc_of(crc, chunk.indexes);
}

}  // namespace

// Fills in the length that open() left room for, not counting the 8 length bytes themselves: a
// length at byte 1 in a 20-byte buffer is set to 11. There is a single length_at_, so records
// cannot be nested in one builder.
void RecordBuilder::close() { put_le(out_.data() + length_at_, out_.size() - length_at_ - 8, 8); }

// The same for a 4-byte length inside a record: a prefix at 10 in a 30-byte buffer becomes 16. It
// has to come before close() if anything is to follow in the record.
void RecordBuilder::close_prefix(size_t at) { put_le(out_.data() + at, out_.size() - at - 4, 4); }

struct Writer::State {
    State(OutputFile &file, WriterOptions opts) : out(file), options(std::move(opts)) {}

    OutputFile &out;
    WriterOptions options;
    // With a pool, this, data_crc, chunk_count and chunk_indexes are changed by emit() alone once
    // the header is written, and finish() reads them only after draining. That is why they need no
    // lock.
    uint64_t position = 0;
    uint32_t data_crc = 0;
    std::vector<char> schemas;   // the summary's records
    std::vector<char> channels;
    std::vector<char> chunk_indexes;
    uint16_t schema_count = 0;
    uint16_t channel_count = 0;
    uint64_t message_count = 0;
    uint64_t chunk_count = 0;
    uint64_t first_time = std::numeric_limits<uint64_t>::max();
    uint64_t last_time = 0;
    std::map<uint16_t, uint64_t> channel_messages;
    std::vector<uint32_t> sequences;  // the next per channel
    Chunk open;
    bool open_defines = false;  // it holds schema or channel records
    Chunk alone;  // a large message's chunk, being made
    Chunk spare;
    // The written chunks' buffers, for the next open ones.
    std::mutex buffers_mutex;
    std::vector<std::vector<char>> buffers;  // swapped into the pool, comes back holding a written chunk
    // Declared last and so destroyed first, while the members that its callbacks use still exist.
    std::unique_ptr<OrderedPool<Chunk>> pool;

    void write_raw(std::span<const char> bytes) {
        out.write(bytes.data(), bytes.size());
        data_crc = crc_of(data_crc, bytes);
        position += bytes.size();
    }

    // Into the file, in order; runs on one thread at a time.
    void emit(Chunk &chunk) {
        const uint64_t chunk_start = position;
        out.write(chunk.head.data(), chunk.head.size());
        out.write(chunk.compressed.get(), chunk.compressed_bytes);
        out.write(chunk.indexes.data(), chunk.indexes.size());
        // The CRC of two joined pieces follows from their two CRCs and the length of the second.
        // The bytes were already summed in compress(), so the writing thread need not go over them
        // again.
        data_crc =
            static_cast<uint32_t>(crc32_combine(data_crc, chunk.crc, static_cast<z_off_t>(chunk.written_bytes())));
        position += chunk.written_bytes();
        ++chunk_count;
        RecordBuilder b(chunk_indexes);
        b.open(kChunkIndex);
        b.u64(chunk.first_time());
        b.u64(chunk.end);
        b.u64(chunk_start);
        b.u64(chunk.chunk_record_bytes());
        const size_t map = b.open_prefix();
        for (const auto &[channel, offset] : chunk.index_offsets) {
            b.u16(channel);
            // Now an offset in the file: for a chunk at 1000 with a record of 500 bytes, an index
            // at 40 lies at 1540.
            b.u64(chunk_start + chunk.chunk_record_bytes() + offset);
        }
        b.close_prefix(map);
        b.u64(chunk.indexes.size());
        b.string("zstd");
        b.u64(chunk.compressed_bytes);
        b.u64(chunk.records_bytes());
        b.close();
        // The buffer goes away only here, because records_bytes() above still needs its size. A
        // sweep's buffer returns to where sweeps get theirs; others wait for the next open chunk.
        if (chunk.alone) {
            give_back_sweep_buffer(std::move(chunk.buffer));
        } else {
            std::lock_guard lock(buffers_mutex);
            buffers.push_back(std::move(chunk.buffer));
        }
        chunk.buffer = {};
    }

    // A written chunk's buffer for the open chunk.
    void reuse_buffer(Chunk &chunk) {
        // emit() may be adding buffers on a pool thread at the same time, hence the lock.
        std::lock_guard lock(buffers_mutex);
        if (buffers.empty() || !chunk.buffer.empty()) return;
        chunk.buffer = std::move(buffers.back());
        buffers.pop_back();
        chunk.buffer.clear();
    }

    // Sends off a chunk and leaves an empty one in its place, so the caller can go on filling it
    // at once. An empty chunk is not written.
    void submit(Chunk &chunk) {
        if (&chunk == &open) open_defines = false;
        if (chunk.empty()) return;
        if (pool) {
            // The pool works on the swapped-out chunk, and the caller gets the former spare. Its
            // old contents do not matter, as it is reset below.
            std::swap(spare, chunk);
            pool->submit(spare);
        } else {
            compress(chunk, options.zstd_level);
            emit(chunk);
        }
        chunk.reset();
        reuse_buffer(chunk);
    }

    void append_record(std::span<const char> record) {
        open.buffer.insert(open.buffer.end(), record.begin(), record.end());
    }

    void close_open_if_full() {
        // Checked after a message is added, so a chunk may pass the limit by up to its last
        // record, and no record is split.
        if (open.records_bytes() >= options.chunk_bytes) submit(open);
    }
};

Writer::Writer(OutputFile &out, WriterOptions options) : state_(std::make_unique<State>(out, std::move(options))) {
    State &s = *state_;
    if (s.options.threads > 1) {
        const int level = s.options.zstd_level;
        s.pool = std::make_unique<OrderedPool<Chunk>>(
            s.options.threads, s.options.threads + 2, [level](Chunk &chunk) { compress(chunk, level); },
            [&s](Chunk &chunk) { s.emit(chunk); });
    }
    std::vector<char> head(std::begin(kMagic), std::end(kMagic));
    RecordBuilder b(head);
    // The magic and the header go straight to the file, outside any chunk. This is safe beside the
    // pool because nothing has been submitted yet.
    b.open(kHeader);
    b.string("");  // no profile: the messages are plain protobuf
    b.string(s.options.library);
    b.close();
    s.write_raw(head);
}

// Does not finish the file: without a call to finish(), the open chunk and the summary are not
// written.
Writer::~Writer() = default;

uint16_t Writer::add_schema(std::string_view name, std::string_view encoding, std::span<const char> data) {
    State &s = *state_;
    // Ids start at 1, since 0 stands for a channel without a schema.
    const uint16_t id = ++s.schema_count;
    std::vector<char> record;
    RecordBuilder b(record);
    b.open(kSchema);
    b.u16(id);
    b.string(name);
    b.string(encoding);
    b.u32(static_cast<uint32_t>(data.size()));
    b.bytes(data);
    b.close();
    s.append_record(record);
    s.open_defines = true;
    // Each definition is kept twice: in the chunk, for readers that go through the file in order,
    // and for the summary, for those that start from its end.
    s.schemas.insert(s.schemas.end(), record.begin(), record.end());
    return id;
}

uint16_t Writer::add_channel(std::string_view topic, uint16_t schema, std::string_view message_encoding,
                             const std::map<std::string, std::string> &metadata) {
    State &s = *state_;
    // Checked before counting up, because the 16-bit id would otherwise wrap round to 0.
    if (s.channel_count == std::numeric_limits<uint16_t>::max()) throw Failure("more than 65535 MCAP channels");
    const uint16_t id = ++s.channel_count;
    std::vector<char> record;
    RecordBuilder b(record);
    b.open(kChannel);
    b.u16(id);
    b.u16(schema);
    b.string(topic);
    b.string(message_encoding);
    const size_t map = b.open_prefix();
    for (const auto &[key, value] : metadata) {
        b.string(key);
        b.string(value);
    }
    b.close_prefix(map);
    b.close();
    s.append_record(record);
    s.open_defines = true;
    s.channels.insert(s.channels.end(), record.begin(), record.end());
    // Indexed directly by channel id, so slot 0 stays unused. The zero count on the next line
    // makes a channel without messages show up in the statistics.
    s.sequences.resize(id + 1u, 0);
    s.channel_messages[id] = 0;
    return id;
}

void Writer::write(uint16_t channel, uint64_t log_time, uint64_t publish_time, std::span<const char> data) {
    State &s = *state_;
    Chunk &chunk = s.open;
    chunk.note_message(channel, log_time, chunk.records_bytes());
    RecordBuilder b(chunk.buffer);
    b.open(kMessage);
    b.u16(channel);
    b.u32(s.sequences[channel]++);
    b.u64(log_time);
    b.u64(publish_time);
    b.bytes(data);
    b.close();
    ++s.message_count;
    ++s.channel_messages[channel];
    s.first_time = std::min(s.first_time, log_time);
    s.last_time = std::max(s.last_time, log_time);
    s.close_open_if_full();
}

void Writer::write_alone(uint16_t channel, uint64_t log_time, uint64_t publish_time, std::span<const char> head,
                         std::vector<char> buffer, size_t body) {
    State &s = *state_;
    // Records that may define its channel go before it.
    if (s.open_defines) s.submit(s.open);
    Chunk &chunk = s.alone;
    chunk.reset();
    chunk.alone = true;
    chunk.buffer = std::move(buffer);
    // The fields and the head are laid right in front of the points, and the records begin there.
    // With body at 512, a head of 150 bytes and 31 bytes of fields, that is byte 331; what lies
    // before it is never written. The room must hold both, or this subtraction wraps round.
    chunk.begin = body - head.size() - kMessageHeaderBytes;
    char *at = chunk.buffer.data() + chunk.begin;
    at[0] = static_cast<char>(kMessage);
    // The record's length leaves out the opcode and the length field itself, 9 bytes together.
    put_le(at + 1, chunk.buffer.size() - chunk.begin - 9, 8);
    put_le(at + 9, channel, 2);
    put_le(at + 11, s.sequences[channel]++, 4);
    put_le(at + 15, log_time, 8);
    put_le(at + 23, publish_time, 8);
    std::memcpy(at + kMessageHeaderBytes, head.data(), head.size());
    chunk.note_message(channel, log_time, 0);
    ++s.message_count;
    ++s.channel_messages[channel];
    s.first_time = std::min(s.first_time, log_time);
    s.last_time = std::max(s.last_time, log_time);
    s.submit(chunk);
    // The messages gathered since the last sweep follow in a chunk of their own, so chunk order is
    // not message order. Readers get the order from the times in the indexes.
    s.submit(s.open);
}

void Writer::finish() {
    State &s = *state_;
    s.submit(s.open);
    // Until the last chunk has been emitted, neither the CRC nor the position used below is final.
    if (s.pool) s.pool->drain();
    s.pool.reset();

    std::vector<char> tail;
    RecordBuilder b(tail);
    b.open(kDataEnd);
    b.u32(s.data_crc);
    b.close();
    // The summary starts after the DataEnd record, which is not written yet and so is not part of
    // position.
    const uint64_t summary_start = s.position + tail.size();

    std::vector<char> summary;
    RecordBuilder sb(summary);
    std::vector<std::pair<uint8_t, std::pair<uint64_t, uint64_t>>> groups;
    const auto group = [&](uint8_t opcode, const std::vector<char> &records) {
        if (records.empty()) return;
        // The start is taken before the records are appended. Groups without records are left out,
        // here and among the offsets.
        groups.push_back({opcode, {summary_start + summary.size(), records.size()}});
        sb.bytes(records);
    };
    group(kSchema, s.schemas);
    group(kChannel, s.channels);
    std::vector<char> statistics;
    RecordBuilder st(statistics);
    st.open(kStatistics);
    st.u64(s.message_count);
    st.u16(s.schema_count);
    st.u32(s.channel_count);
    st.u32(0);  // attachments
    st.u32(0);  // metadata
    st.u32(static_cast<uint32_t>(s.chunk_count));
    // Without messages first_time still holds its starting value, the largest number, so 0 is
    // written instead.
    st.u64(s.message_count > 0 ? s.first_time : 0);
    st.u64(s.last_time);
    const size_t counts = st.open_prefix();
    for (const auto &[channel, n] : s.channel_messages) {
        st.u16(channel);
        st.u64(n);
    }
    st.close_prefix(counts);
    st.close();
    group(kStatistics, statistics);
    group(kChunkIndex, s.chunk_indexes);

    const uint64_t summary_offset_start = summary_start + summary.size();
    for (const auto &[opcode, extent] : groups) {
        sb.open(kSummaryOffset);
        sb.u8(opcode);
        sb.u64(extent.first);
        sb.u64(extent.second);
        sb.close();
    }
    // The footer's CRC covers the summary, its offsets and the footer up to
    // the CRC itself.
    sb.u8(kFooter);
    // Written by hand rather than with open() and close(): close() would fill in the length after
    // the CRC had been taken over it.
    sb.u64(8 + 8 + 4);
    sb.u64(summary_start);
    sb.u64(summary_offset_start);
    sb.u32(crc_of(0, summary));
    sb.bytes(kMagic);

    s.out.write(tail.data(), tail.size());
    s.out.write(summary.data(), summary.size());
}

uint64_t Writer::message_count() const { return state_->message_count; }
// With a pool, chunks count once they are emitted, so the number is complete only after finish().
uint64_t Writer::chunk_count() const { return state_->chunk_count; }

}  // namespace ostrel::mcap
