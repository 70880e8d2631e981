// The MCAP writer's files, walked record by record with a small reader
// here: framing, chunks and their message indexes, the summary and its
// offsets, and the CRCs, for small and large messages on one thread or
// several.
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "mcap_writer.h"
#include "ostrel_tool.h"
#include "sweep_source.h"

namespace {

using ostrel::test::read_bytes;

constexpr char kMagic[] = {'\x89', 'M', 'C', 'A', 'P', '0', '\r', '\n'};

// Reads n bytes as a little-endian number, starting from the highest byte: 34 12 gives 0x1234. The
// use of at() makes a read past the end throw.
uint64_t le(const std::vector<uint8_t> &b, size_t at, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | b.at(at + static_cast<size_t>(i));
    return v;
}

uint32_t crc(const uint8_t *p, size_t n) { return static_cast<uint32_t>(crc32(0, p, static_cast<uInt>(n))); }

struct Record {
    uint8_t opcode;
    size_t offset;  // of the opcode
    std::vector<uint8_t> body;
};

// Records back to back from `from` to `to`.
std::vector<Record> records(const std::vector<uint8_t> &b, size_t from, size_t to) {
    // The same walk serves the file itself and the decompressed content of a chunk. Each offset is
    // relative to the start of the vector passed in, which is what the index checks in parse rely
    // on.
    std::vector<Record> out;
    while (from < to) {
        // A record is one opcode byte, eight bytes of body length and the body, hence the 9 added
        // at each step.
        const uint64_t length = le(b, from + 1, 8);
        EXPECT_LE(from + 9 + length, to);
        out.push_back({b[from], from, {b.begin() + static_cast<long>(from + 9), b.begin() + static_cast<long>(from + 9 + length)}});
        from += 9 + length;
    }
    // The last record has to end exactly at the limit, with no bytes left over.
    EXPECT_EQ(from, to);
    return out;
}

struct Message {
    uint16_t channel;
    uint32_t sequence;
    uint64_t log_time;
    std::string data;
};

// Every part of the file checked against the others; the messages in file order.
struct ParsedFile {
    std::vector<Message> messages;
    std::map<uint16_t, std::string> topics;
    uint64_t chunks = 0;
    uint64_t statistics_messages = 0;
};

ParsedFile parse(const std::vector<uint8_t> &b) {
    ParsedFile file;
    // The smallest size counted here is two magics of 8 bytes and a footer with a 9-byte header
    // and a 20-byte body.
    EXPECT_GE(b.size(), 16u + 9 + 20);
    EXPECT_EQ(0, std::memcmp(b.data(), kMagic, 8));
    EXPECT_EQ(0, std::memcmp(b.data() + b.size() - 8, kMagic, 8));
    // The footer has a fixed size of 29 bytes, so it is found from the end of the file, just
    // before the closing magic. Everything else is then reached through the offsets it holds.
    const size_t footer = b.size() - 8 - 29;
    EXPECT_EQ(b[footer], 0x02);
    const uint64_t summary_start = le(b, footer + 9, 8);
    const uint64_t summary_offset_start = le(b, footer + 17, 8);
    // The summary's CRC runs on into the footer, over its header and both offsets, and stops at
    // the CRC field itself, 25 bytes in.
    EXPECT_EQ(le(b, footer + 25, 4), crc(b.data() + summary_start, footer + 25 - summary_start));

    const std::vector<Record> data = records(b, 8, summary_start);
    EXPECT_EQ(data.front().opcode, 0x01);
    EXPECT_EQ(data.back().opcode, 0x0F);
    // The data section's CRC covers the file from the opening magic up to the opcode of the data
    // end record, so that record is left out.
    EXPECT_EQ(le(data.back().body, 0, 4), crc(b.data(), data.back().offset));
    std::vector<size_t> chunk_offsets;
    for (size_t i = 0; i < data.size(); ++i) {
        const Record &r = data[i];
        if (r.opcode != 0x06) continue;
        ++file.chunks;
        chunk_offsets.push_back(r.offset);
        // The chunk body holds the start and end times, the plain size, the CRC of the plain bytes
        // at 24, the compression name with its length at 28, the compressed size at 36 and the
        // compressed records from 44. The fixed positions after the name hold because it is the
        // four letters of zstd.
        const uint64_t start = le(r.body, 0, 8), end = le(r.body, 8, 8), size = le(r.body, 16, 8);
        EXPECT_EQ(le(r.body, 28, 4), 4u);
        EXPECT_EQ(std::string(r.body.begin() + 32, r.body.begin() + 36), "zstd");
        const uint64_t compressed = le(r.body, 36, 8);
        EXPECT_EQ(44 + compressed, r.body.size());
        std::vector<uint8_t> plain(size);
        EXPECT_EQ(ZSTD_decompress(plain.data(), size, r.body.data() + 44, compressed), size);
        EXPECT_EQ(le(r.body, 24, 4), crc(plain.data(), plain.size()));
        // The message indexes that follow it name every message of the chunk.
        std::map<uint16_t, std::vector<std::pair<uint64_t, uint64_t>>> indexed;
        // The indexes of a chunk follow it directly, so the first record with another opcode ends
        // them.
        for (size_t j = i + 1; j < data.size() && data[j].opcode == 0x07; ++j) {
            const std::vector<uint8_t> &ib = data[j].body;
            const uint64_t n = le(ib, 2, 4);
            // The array's length n is in bytes, and each entry is a time and an offset of 8 bytes
            // each. With n = 32 the entries start at body bytes 6 and 22, after the channel number
            // and the length.
            for (uint64_t k = 0; k < n; k += 16) indexed[static_cast<uint16_t>(le(ib, 0, 2))].emplace_back(le(ib, 6 + k, 8), le(ib, 14 + k, 8));
        }
        // Built from the messages themselves, with offsets into the decompressed bytes, to be
        // compared with what the indexes claim.
        std::map<uint16_t, std::vector<std::pair<uint64_t, uint64_t>>> found;
        for (const Record &m : records(plain, 0, plain.size())) {
            if (m.opcode == 0x04) {
                const uint64_t n = le(m.body, 4, 4);
                file.topics[static_cast<uint16_t>(le(m.body, 0, 2))] = std::string(m.body.begin() + 8, m.body.begin() + 8 + static_cast<long>(n));
            }
            if (m.opcode != 0x05) continue;
            // The message header is 22 bytes: channel, sequence, log time and publish time. The
            // publish time at byte 14 is not checked.
            Message message{static_cast<uint16_t>(le(m.body, 0, 2)), static_cast<uint32_t>(le(m.body, 2, 4)), le(m.body, 6, 8),
                            std::string(m.body.begin() + 22, m.body.end())};
            // The topics are kept from chunk to chunk, so a channel defined in an earlier chunk
            // counts as known.
            EXPECT_TRUE(file.topics.count(message.channel)) << "a message before its channel";
            EXPECT_GE(message.log_time, start);
            EXPECT_LE(message.log_time, end);
            found[message.channel].emplace_back(message.log_time, m.offset);
            file.messages.push_back(message);
        }
        // The vectors compare in order, so each channel's index entries must also stand in the
        // order of its messages in the chunk.
        EXPECT_EQ(found, indexed);
    }

    // The summary: its groups as the offsets say, the chunk indexes at the chunks.
    const std::vector<Record> summary = records(b, summary_start, summary_offset_start);
    std::map<uint8_t, std::pair<uint64_t, uint64_t>> groups;
    for (const Record &r : records(b, summary_offset_start, footer))
        groups[r.body[0]] = {le(r.body, 1, 8), le(r.body, 9, 8)};
    std::vector<size_t> indexed_chunks;
    for (const Record &r : summary) {
        // A summary record whose opcode has no summary offset makes at() throw and fails the test.
        const auto &[group_start, group_length] = groups.at(r.opcode);
        EXPECT_GE(r.offset, group_start);
        EXPECT_LE(r.offset + 9 + r.body.size(), group_start + group_length);
        if (r.opcode == 0x08) indexed_chunks.push_back(le(r.body, 16, 8));
        if (r.opcode == 0x0B) {
            file.statistics_messages = le(r.body, 0, 8);
            // The chunk count comes after the message count of 8 bytes, the schema count of 2 and
            // three counts of 4, which puts it at byte 22.
            EXPECT_EQ(le(r.body, 22, 4), file.chunks);
        }
    }
    EXPECT_EQ(indexed_chunks, chunk_offsets);
    return file;
}

// A file of small messages on two channels and a large one of its own
// between them, on `threads`, with chunks of `chunk_bytes`.
std::vector<uint8_t> write_sample(unsigned threads, size_t chunk_bytes) {
    ostrel::test::TempDir dir;
    const std::string path = dir.file("sample.mcap");
    {
        // The inner scope ends before the file is read, and the writer, declared after the output
        // file, is destroyed before it.
        ostrel::OutputFile out(path);
        ostrel::mcap::WriterOptions options;
        options.threads = threads;
        options.chunk_bytes = chunk_bytes;
        ostrel::mcap::Writer writer(out, options);
        const std::string schema_data = "descriptor bytes";
        const uint16_t schema = writer.add_schema("test.Thing", "protobuf", schema_data);
        const uint16_t a = writer.add_channel("a", schema, "protobuf");
        // Schema 0 means a channel without a schema in MCAP.
        const uint16_t b = writer.add_channel("b", 0, "ostrel-raw", {{"key", "value"}});
        const auto write_large = [&](uint64_t time, char fill) {
            std::vector<char> buffer = ostrel::take_sweep_buffer();
            // The first 256 bytes are filler, and write_alone is given 256 as its last argument.
            // The message read back must hold the head and the 100000 fill bytes without them.
            buffer.assign(256, '\0');
            buffer.insert(buffer.end(), 100000, fill);
            writer.write_alone(a, time, time, std::string("head:"), std::move(buffer), 256);
        };
        for (uint64_t i = 0; i < 300; ++i) {
            const std::string text = "message " + std::to_string(i);
            // Every third message goes to b, which makes 100 for b and 200 for a. The two large
            // ones bring a to 202.
            writer.write(i % 3 == 0 ? b : a, 1000 + i, 1000 + i, text);
            if (i == 150) write_large(5000, 'x');
            if (i == 250) write_large(6000, 'y');
        }
        // The writer has to finish its records before the output file is committed.
        writer.finish();
        out.commit();
    }
    return read_bytes(path);
}

TEST(McapWriter, EveryRecordChunkIndexAndCrcAgreesWithTheOthers) {
    for (size_t chunk_bytes : {size_t{64}, size_t{4096}, size_t{4} << 20}) {
        SCOPED_TRACE(chunk_bytes);
        const ParsedFile file = parse(write_sample(1, chunk_bytes));
        ASSERT_EQ(file.messages.size(), 302u);
        EXPECT_EQ(file.statistics_messages, 302u);
        EXPECT_EQ(file.topics.at(1), "a");
        EXPECT_EQ(file.topics.at(2), "b");
        // Each channel's sequence counts its messages in the order written.
        std::map<uint16_t, std::vector<std::string>> by_sequence;
        for (const Message &m : file.messages) {
            auto &texts = by_sequence[m.channel];
            // A large message can stand in the file ahead of smaller ones written before it, so
            // the order of writing is rebuilt from the sequence numbers, which start at 0.
            if (texts.size() <= m.sequence) texts.resize(m.sequence + 1);
            texts[m.sequence] = m.data;
        }
        EXPECT_EQ(by_sequence[2].size(), 100u);
        EXPECT_EQ(by_sequence[1].size(), 202u);
        EXPECT_TRUE(by_sequence[1][100] == "head:" + std::string(100000, 'x'));
        // Of the messages 0 to 250, 84 go to b and 167 to a. With the first large message before
        // it, the second has sequence 168.
        EXPECT_TRUE(by_sequence[1][168] == "head:" + std::string(100000, 'y'));
        // In one chunk, the first large message follows the records that
        // define its channel; the second goes before the small messages
        // still open.
        if (chunk_bytes == size_t{4} << 20) {
            // The small messages 0 to 150 take the first 151 places, so the first large one is at
            // index 151. The second follows at once, although messages 151 to 250 were written
            // before it.
            EXPECT_EQ(file.messages[151].log_time, 5000u);
            EXPECT_EQ(file.messages[152].log_time, 6000u);
            EXPECT_EQ(file.messages[153].data, "message 151");
            EXPECT_EQ(file.chunks, 5u);
        } else if (chunk_bytes == 64) {
            EXPECT_GT(file.chunks, 100u);
        }
    }
}

TEST(McapWriter, TheFileIsTheSameOnAnyNumberOfThreads) {
    // Chunks of 256 bytes split the sample into many pieces of work, so a chunk written out of
    // turn would show up as a difference in the bytes.
    const std::vector<uint8_t> one = write_sample(1, 256);
    for (unsigned threads : {2u, 4u, 8u}) EXPECT_EQ(write_sample(threads, 256), one) << threads << " threads";
}

TEST(McapWriter, AFileWithoutMessagesIsComplete) {
    ostrel::test::TempDir dir;
    const std::string path = dir.file("empty.mcap");
    {
        ostrel::OutputFile out(path);
        ostrel::mcap::Writer writer(out, {});
        writer.finish();
        out.commit();
    }
    // Even without a chunk, parse still checks both magics, the data end record, the footer and
    // the two CRCs.
    const ParsedFile file = parse(read_bytes(path));
    EXPECT_TRUE(file.messages.empty());
    EXPECT_EQ(file.chunks, 0u);
}

TEST(McapWriter, AnAbandonedFileLeavesNothingBehind) {
    ostrel::test::TempDir dir;
    const std::string path = dir.file("abandoned.mcap");
    {
        ostrel::OutputFile out(path);
        ostrel::mcap::Writer writer(out, {});
        writer.add_channel("a", 0, "ostrel-raw");
        // Neither finish nor commit is called, so the destructors at the end of the scope have to
        // clean up what was begun.
        writer.write(1, 1, 1, std::string("x"));
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
