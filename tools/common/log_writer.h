// Writing event logs: the inverse of the library's reader, for the tool,
// the tests, the benchmarks and the fuzz seeds.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// Streams events into a file.
class LogWriter {
public:
    // Opens `path` for writing, truncating it; ok() tells whether it worked.
    explicit LogWriter(const std::string &path);
    ~LogWriter();
    LogWriter(const LogWriter &) = delete;
    LogWriter &operator=(const LogWriter &) = delete;

    bool ok() const { return file_ != nullptr && !failed_; }
    void write(int64_t number, int64_t time, std::string_view channel,
               std::span<const uint8_t> payload);
    void write_bytes(std::span<const uint8_t> bytes);
    // Flushes and closes; false when anything failed to be written.
    bool close();

private:
    FILE *file_;
    bool failed_ = false;
    std::vector<uint8_t> scratch_;
};

bool write_file(const std::string &path, std::span<const uint8_t> bytes);

}  // namespace ostrel
