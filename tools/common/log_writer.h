// Writing event logs: the inverse of the library's reader, for the tool,
// the tests, the benchmarks and the fuzz seeds.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "output_file.h"

namespace ostrel {

inline constexpr uint32_t kSyncWord = 0xEDA1DA01u;
inline constexpr int kEventHeaderBytes = 28;

struct Event {
    int64_t number = 0;
    int64_t time = 0;
    std::string channel;
    std::vector<uint8_t> payload;
};

// Appends one event record (sync word, header, channel, payload).
void append_event(std::vector<uint8_t> &out, int64_t number, int64_t time,
                  std::string_view channel, std::span<const uint8_t> payload);

// Appends a header with arbitrary (possibly impossible) lengths and nothing
// after it, for building damaged logs.
void append_raw_header(std::vector<uint8_t> &out, int64_t number, int64_t time,
                       int32_t channel_length, int32_t data_length);

// Serialises events back to back; `garbage_between`, when not empty, is
// written before every event.
std::vector<uint8_t> serialise_log(std::span<const Event> events,
                                   std::span<const uint8_t> garbage_between = {});

// Streams events into a file that appears complete or not at all (see
// output_file.h).
class LogWriter {
public:
    // Opens the output for `path`; throws Failure when it cannot be created.
    explicit LogWriter(const std::string &path);
    LogWriter(const LogWriter &) = delete;
    LogWriter &operator=(const LogWriter &) = delete;

    void write(int64_t number, int64_t time, std::string_view channel,
               std::span<const uint8_t> payload);
    void write_bytes(std::span<const uint8_t> bytes) { out_.write(bytes.data(), bytes.size()); }
    // Where the bytes are until commit(), to read them back before then.
    const std::string &written_path() const { return out_.written_path(); }
    // Whether the output is a file that commit() puts in place (not a
    // device or a pipe).
    bool replaces() const { return out_.replaces(); }
    // Flushes everything written to disk; throws Failure naming the file
    // and the reason when anything failed to be written.
    void flush() { out_.flush(); }
    // Flushes and puts the log in place; throws Failure as flush().
    void commit() { out_.commit(); }
    // commit() for callers that only need to know: false on a failure.
    bool close();

private:
    OutputFile out_;
    std::vector<uint8_t> scratch_;
};

// Writes `bytes` as a whole file; false when it cannot be written.
bool write_file(const std::string &path, std::span<const uint8_t> bytes);

}  // namespace ostrel
