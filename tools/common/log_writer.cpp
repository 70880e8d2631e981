/*
 * Builds event records as big-endian bytes, either in memory or streamed to an output file. One
 * header routine serves both ways, so the layout stays the same and matches the offsets the log
 * scanner reads. Streamed output needs a commit, directly or through close, to be put in place.
 */
#include "log_writer.h"

#include "failure.h"

namespace ostrel {
namespace {

// Most significant byte first: 0x1234 in 2 bytes becomes 0x12, 0x34.
void put_be(std::vector<uint8_t> &out, uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The fields add up to 4 + 8 + 8 + 4 + 4 = 28 bytes, which must stay equal to kEventHeaderBytes.
// Lengths are written as given, which lets append_raw_header produce impossible ones.
void put_header(std::vector<uint8_t> &out, int64_t number, int64_t time, int32_t channel_length,
                int32_t data_length) {
    put_be(out, kSyncWord, 4);
    put_be(out, static_cast<uint64_t>(number), 8);
    put_be(out, static_cast<uint64_t>(time), 8);
    put_be(out, static_cast<uint32_t>(channel_length), 4);
    put_be(out, static_cast<uint32_t>(data_length), 4);
}

}  // namespace

// Channel and payload sizes must stay below INT32_MAX: the header holds 32-bit signed lengths, and
// the scanner treats that value itself as impossible.
void append_event(std::vector<uint8_t> &out, int64_t number, int64_t time,
                  std::string_view channel, std::span<const uint8_t> payload) {
    put_header(out, number, time, static_cast<int32_t>(channel.size()),
               static_cast<int32_t>(payload.size()));
    out.insert(out.end(), channel.begin(), channel.end());
    out.insert(out.end(), payload.begin(), payload.end());
}

void append_raw_header(std::vector<uint8_t> &out, int64_t number, int64_t time,
                       int32_t channel_length, int32_t data_length) {
    put_header(out, number, time, channel_length, data_length);
}

std::vector<uint8_t> serialise_log(std::span<const Event> events,
                                   std::span<const uint8_t> garbage_between) {
    std::vector<uint8_t> out;
    for (const Event &e : events) {
        out.insert(out.end(), garbage_between.begin(), garbage_between.end());
        append_event(out, e.number, e.time, e.channel, e.payload);
    }
    return out;
}

LogWriter::LogWriter(const std::string &path) : out_(path) {}

void LogWriter::write(int64_t number, int64_t time, std::string_view channel,
                      std::span<const uint8_t> payload) {
    // Clearing keeps the buffer's capacity for the next event. The payload goes out directly,
    // without a copy into the buffer.
    scratch_.clear();
    put_header(scratch_, number, time, static_cast<int32_t>(channel.size()),
               static_cast<int32_t>(payload.size()));
    scratch_.insert(scratch_.end(), channel.begin(), channel.end());
    write_bytes(scratch_);
    write_bytes(payload);
}

// Turns only Failure into false; other exceptions pass through.
bool LogWriter::close() {
    try {
        commit();
        return true;
    } catch (const Failure &) {
        return false;
    }
}

bool write_file(const std::string &path, std::span<const uint8_t> bytes) {
    try {
        // Constructed inside the try because opening the output can throw too.
        LogWriter writer(path);
        writer.write_bytes(bytes);
        writer.commit();
        return true;
    } catch (const Failure &) {
        return false;
    }
}

}  // namespace ostrel
