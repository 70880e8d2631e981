// Lidar packets as network captures, the form the sensor's own tools and
// packet analysers read: a log's packets written as a classic pcap capture
// of the UDP datagrams the sensor broadcasts, and the lidar datagrams of a
// pcap or pcapng capture (read with libpcap) written as a new log.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "lidar_replay.h"
#include "log_reader.h"
#include "log_writer.h"
#include "output_file.h"
#include "selection.h"
#include "time_format.h"

namespace ostrel {

// The UDP port the sensor sends its packets to, and from.
inline constexpr uint16_t kLidarPort = 2368;

// Ethernet, IPv4 and UDP headers before each packet written.
inline constexpr size_t kFrameHeaderBytes = 14 + 20 + 8;
// The most a datagram of one written record carries: the snap length less
// the headers.
inline constexpr size_t kMaxCapturePayload = 65535 - kFrameHeaderBytes;

// Writes a classic pcap capture, Ethernet link type: each payload as the
// sensor broadcasts it, from 192.168.1.201 port 2368 to 255.255.255.255
// port 2368, UDP checksum 0.
class CaptureWriter {
public:
    // Writes the file header: times in nanoseconds for a log in
    // nanoseconds, in microseconds for any other unit. Throws Failure as
    // OutputFile::write does.
    CaptureWriter(OutputFile &out, TimeUnit unit);

    enum class Result {
        written,
        bad_time,  // before 1970 or after 2106: a capture cannot hold it
        too_large  // more than kMaxCapturePayload bytes
    };
    // One record at `time`, in the log's ticks. Throws Failure as
    // OutputFile::write does.
    Result write(int64_t time, std::span<const uint8_t> payload);

private:
    OutputFile &out_;
    TimeUnit unit_;
    // The record's header and the frame's, filled once; each packet's
    // time, lengths and checksum are put in.
    std::array<uint8_t, 16 + kFrameHeaderBytes> header_{};
};

struct CaptureExportCounts {
    uint64_t packets = 0;        // written
    uint64_t other_lengths = 0;  // of those, packets not of 1206 bytes, written as they are
    uint64_t undecodable = 0;    // left out: a lidar packet's fingerprint, but the payload does not decode
    uint64_t too_large = 0;      // left out: no record holds them
    uint64_t bad_times = 0;      // left out: times a capture cannot hold
    int64_t earliest = 0;        // packet times of the packets written, in the log's ticks
    int64_t latest = 0;
};

// Writes to `out` (which the caller commits) the lidar packets of the
// channel `lidar` takes among the channels `channels` selects, from the
// events inside `window`, in file order and past any damage; each packet
// at its own time. A progress bar labelled `label` unless that is null.
// Throws Failure as OutputFile::write does.
CaptureExportCounts export_lidar_capture(LogFile &log, const LogBounds &bounds, ChannelFilter &channels,
                                         const TimeWindow &window, TimeUnit unit, ChannelChoice &lidar,
                                         OutputFile &out, const char *label);

// Why a capture's record is not a lidar packet.
enum class CaptureSkip {
    other_port,      // UDP to another port
    other_size,      // UDP to the port, but not 1206 bytes
    tcp,             // TCP
    other_protocol,  // IP, neither UDP nor TCP
    not_ip,          // ARP and anything else that is not IP
    fragment,        // a fragment of an IP datagram
    cut_short,       // cut short by the snap length before the datagram ends
    malformed,       // headers whose lengths do not hold together
    bad_time         // a capture time a log cannot hold
};
inline constexpr size_t kCaptureSkips = 9;

struct CaptureImportOptions {
    uint16_t port = kLidarPort;     // of the lidar datagrams' destination
    std::string channel = "VELODYNE";
    TimeUnit unit = TimeUnit::us;   // of the log's times
    const char *label = nullptr;    // of a progress bar
};

struct CaptureImportCounts {
    uint64_t records = 0;  // read intact from the capture
    uint64_t packets = 0;  // written as lidar packets
    std::array<uint64_t, kCaptureSkips> skipped{};  // by CaptureSkip
    uint64_t backwards = 0;  // packets earlier than the one before them
    int64_t earliest = 0;    // times of the packets written, in the log's ticks
    int64_t latest = 0;
    // What libpcap reported where the capture is cut off or damaged, with
    // the records before it read; empty when it was read to its end.
    std::string damage;

    uint64_t skipped_of(CaptureSkip kind) const { return skipped[static_cast<size_t>(kind)]; }
};

// Writes every UDP datagram of 1206 bytes to the port in the capture at
// `path` (pcap or pcapng, any time resolution; Ethernet with or without
// VLAN tags, Linux cooked, raw IP or BSD loopback; IPv4 or IPv6) to
// `writer`, which the caller commits, as a lidar packet message at its
// capture time, in capture order, the events numbered from 0. Reading
// stops cleanly at damage (see `damage`). Throws Failure when the file
// cannot be read, is not a capture, or has another link type.
CaptureImportCounts import_lidar_capture(const std::string &path, LogWriter &writer,
                                         const CaptureImportOptions &options);

}  // namespace ostrel
