/*
 * Turns a log's lidar packets into a pcap capture, and the lidar datagrams of a capture back into
 * log events. On the way out, CaptureWriter builds one header buffer when it is made and then
 * patches its times, lengths and checksum for each packet the log scan hands over. On the way in,
 * CaptureFile owns the stream and the libpcap handle, FrameParser reduces each captured frame to a
 * payload pointer or a reason to skip it, and log_time converts its time before the event joins a
 * batch. Both directions count the packets they cannot use and go on.
 */
#include "pcap_capture.h"

#include <pcap/pcap.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "decoded_message.h"
#include "failure.h"
#include "message_type.h"
#include "progress.h"
#include "tvktypes_velodyne_t.h"

namespace ostrel {
namespace {

// The magic number tells a reader both the byte order and whether the fraction of each record time
// counts microseconds or nanoseconds, so it must agree with fraction_per_tick in
// CaptureWriter::write.
constexpr uint32_t kMicrosecondMagic = 0xa1b2c3d4;
constexpr uint32_t kNanosecondMagic = 0xa1b23c4d;
constexpr uint32_t kSnapLength = 65535;
constexpr uint32_t kLinkEthernet = 1;
constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr size_t kBatchBytes = 1 << 20;

// Offsets in CaptureWriter's header: the record header, then the frame.
constexpr size_t kIpAt = 16 + 14;
constexpr size_t kUdpAt = kIpAt + 20;

// Shifting makes the result independent of the machine's byte order: a frame of 1248 bytes
// (0x04e0) is stored as e0 04 00 00.
void put_le32(uint8_t *at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}
void put_be16(uint8_t *at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value);
}
uint16_t be16(const uint8_t *at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }
uint32_t le32(const uint8_t *at) {
    return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}
uint32_t be32(const uint8_t *at) {
    return uint32_t{at[0]} << 24 | uint32_t{at[1]} << 16 | uint32_t{at[2]} << 8 | uint32_t{at[3]};
}

// Ones' complement sum of the ten 16-bit words of a 20-byte header, whose checksum field must be
// zero beforehand. Carries are folded back in until 16 bits remain. For a 1206-byte packet the
// words of CaptureWriter's header add up to 0x38c52, which folds to 0x8c55 and is inverted to
// 0x73aa.
uint16_t ipv4_checksum(const uint8_t *header) {
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += be16(header + i);
    while (sum > 0xffff) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

}  // namespace

// Sends the 24-byte file header at once, so that it precedes every record, then fills the parts of
// header_ that are the same for all packets. Bytes not set here stay zero, among them the UDP
// checksum, which in IPv4 means that none was computed. Only a reference to `out` is kept, so it
// has to outlive the writer.
CaptureWriter::CaptureWriter(OutputFile &out, TimeUnit unit) : out_(out), unit_(unit) {
    uint8_t file_header[24] = {};
    put_le32(file_header, unit == TimeUnit::ns ? kNanosecondMagic : kMicrosecondMagic);
    file_header[4] = 2;  // version 2.4, little-endian like the magic
    file_header[6] = 4;
    put_le32(file_header + 16, kSnapLength);
    put_le32(file_header + 20, kLinkEthernet);
    out_.write(file_header, sizeof file_header);

    uint8_t *frame = header_.data() + 16;
    std::fill(frame, frame + 6, uint8_t{0xff});
    // A locally administered address: no maker's.
    const uint8_t source[6] = {0x02, 0x6f, 0x73, 0x74, 0x72, 0x6c};
    std::copy(source, source + 6, frame + 6);
    put_be16(frame + 12, 0x0800);
    uint8_t *ip = header_.data() + kIpAt;
    ip[0] = 0x45;  // IPv4, no options
    put_be16(ip + 6, 0x4000);  // don't fragment
    ip[8] = 64;
    ip[9] = 17;
    const uint8_t addresses[8] = {192, 168, 1, 201, 255, 255, 255, 255};
    std::copy(addresses, addresses + 8, ip + 12);
    put_be16(header_.data() + kUdpAt, kLidarPort);
    put_be16(header_.data() + kUdpAt + 2, kLidarPort);
}

CaptureWriter::Result CaptureWriter::write(int64_t time, std::span<const uint8_t> payload) {
    // Both refusals come before anything is written, so a refused packet leaves no partial record.
    // The size limit also keeps the 16-bit lengths below from overflowing: 20 + 8 + 65493 is
    // 65521.
    if (payload.size() > kMaxCapturePayload) return Result::too_large;
    const int64_t per_second = ticks_per_second(unit_);
    if (time < 0 || time / per_second > std::numeric_limits<uint32_t>::max()) return Result::bad_time;
    // The fraction in the file's resolution: nanoseconds for a log in
    // nanoseconds, microseconds for the coarser units.
    const int64_t fraction_per_tick = unit_ == TimeUnit::ns ? 1 : 1'000'000 / per_second;
    // With 1000 ticks a second, time 5250 is stored as 5 s and 250 * 1000 = 250000 microseconds.
    put_le32(header_.data(), static_cast<uint32_t>(time / per_second));
    put_le32(header_.data() + 4, static_cast<uint32_t>(time % per_second * fraction_per_tick));
    const auto frame = static_cast<uint32_t>(kFrameHeaderBytes + payload.size());
    put_le32(header_.data() + 8, frame);
    put_le32(header_.data() + 12, frame);
    uint8_t *ip = header_.data() + kIpAt;
    put_be16(ip + 2, static_cast<uint16_t>(20 + 8 + payload.size()));
    // header_ still holds the previous packet's checksum, which would be summed into the new one
    // if it were not cleared first.
    put_be16(ip + 10, 0);
    put_be16(ip + 10, ipv4_checksum(ip));
    put_be16(header_.data() + kUdpAt + 4, static_cast<uint16_t>(8 + payload.size()));
    out_.write(header_.data(), header_.size());
    out_.write(payload.data(), payload.size());
    return Result::written;
}

CaptureExportCounts export_lidar_capture(LogFile &log, const LogBounds &bounds, ChannelFilter &channels,
                                         const TimeWindow &window, TimeUnit unit, ChannelChoice &lidar,
                                         OutputFile &out, const char *label) {
    CaptureWriter writer(out, unit);
    CaptureExportCounts counts;
    // The callback returns true on every path, so that a packet which cannot be exported is
    // counted and the scan carries on.
    scan_selected(log, bounds, channels, window, unit, label, [&](const ScanItem &item) {
        const tvk_eventlog_event_t &event = *item.event;
        const std::span<const uint8_t> payload = payload_of(event);
        if (!lidar.take(channel_of(event), message_type_of(payload) == MessageType::velodyne)) return true;
        const DecodedMessage decoded(payload);
        if (!decoded.ok()) {
            ++counts.undecodable;
            return true;
        }
        const auto &packet = std::get<tvktypes_velodyne_t>(decoded.record());
        const std::span<const uint8_t> data(packet.data, static_cast<size_t>(packet.data_length));
        switch (writer.write(packet.timestamp, data)) {
            case CaptureWriter::Result::too_large:
                ++counts.too_large;
                return true;
            case CaptureWriter::Result::bad_time:
                ++counts.bad_times;
                return true;
            case CaptureWriter::Result::written:
                break;
        }
        // The first packet sets both ends, since the initial 0 would otherwise win every std::min
        // of positive times. Later ones need both comparisons because packet times may run
        // backwards in file order.
        counts.earliest = counts.packets == 0 ? packet.timestamp : std::min(counts.earliest, packet.timestamp);
        counts.latest = counts.packets == 0 ? packet.timestamp : std::max(counts.latest, packet.timestamp);
        ++counts.packets;
        counts.other_lengths += data.size() != kPacketBytes;
        return true;
    });
    return counts;
}

namespace {

// What a captured frame holds: a lidar packet, or why it is skipped.
struct Parsed {
    // Empty for a lidar packet; `payload` is meaningful only then. It points into the frame given
    // to parse(), so it lasts no longer than that buffer.
    std::optional<CaptureSkip> skip;
    const uint8_t *payload = nullptr;  // kPacketBytes of it
};

// Peels a frame's headers down to the lidar datagram's payload.
class FrameParser {
public:
    // The link type decides the first header to remove and is expected to have passed
    // supported_link, because parse() takes whatever it does not name as raw IP.
    FrameParser(int link, uint16_t port) : link_(link), port_(port) {}

    // `frame` is what was captured; `snapped` when the frame had more.
    Parsed parse(std::span<const uint8_t> frame, bool snapped) {
        snapped_ = snapped;
        switch (link_) {
            case DLT_EN10MB:
                if (frame.size() < 14) return short_of();
                return ethertype(be16(&frame[12]), frame.subspan(14));
            case DLT_LINUX_SLL:
                if (frame.size() < 16) return short_of();
                return ethertype(be16(&frame[14]), frame.subspan(16));
            case DLT_LINUX_SLL2:
                if (frame.size() < 20) return short_of();
                return ethertype(be16(&frame[0]), frame.subspan(20));
            case DLT_NULL:
            case DLT_LOOP: {
                if (frame.size() < 4) return short_of();
                // The family is in the capturing machine's byte order (always
                // big-endian for DLT_LOOP): the small reading of the two is it.
                const uint32_t family = std::min(le32(&frame[0]), be32(&frame[0]));
                if (family == 2) return ipv4(frame.subspan(4));
                if (family == 24 || family == 28 || family == 30) return ipv6(frame.subspan(4));
                return skip(CaptureSkip::not_ip);
            }
            default:  // the raw IP types
                return ip(frame);
        }
    }

private:
    static Parsed skip(CaptureSkip kind) { return {kind}; }
    // Headers run past the bytes there are: the snap length took them, or
    // the frame itself is shorter than it says.
    Parsed short_of() const { return skip(snapped_ ? CaptureSkip::cut_short : CaptureSkip::malformed); }

    Parsed ethertype(uint16_t type, std::span<const uint8_t> bytes) {
        // 802.1Q, 802.1ad and the older QinQ tag, any number deep.
        while (type == 0x8100 || type == 0x88a8 || type == 0x9100) {
            // A tag takes four bytes, two of tag data and then the type of what follows, so each
            // turn consumes input and the loop ends.
            if (bytes.size() < 4) return short_of();
            type = be16(&bytes[2]);
            bytes = bytes.subspan(4);
        }
        if (type == 0x0800) return ipv4(bytes);
        if (type == 0x86dd) return ipv6(bytes);
        return skip(CaptureSkip::not_ip);
    }

    Parsed ip(std::span<const uint8_t> bytes) {
        if (bytes.empty()) return short_of();
        if (bytes[0] >> 4 == 4) return ipv4(bytes);
        if (bytes[0] >> 4 == 6) return ipv6(bytes);
        return skip(CaptureSkip::not_ip);
    }

    Parsed ipv4(std::span<const uint8_t> bytes) {
        if (bytes.size() < 20) return short_of();
        // The low nibble counts 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes. A
        // smaller header, or a total shorter than the header, is refused here, which keeps `total
        // - header` in transport() from wrapping.
        const size_t header = (bytes[0] & 0x0f) * 4u;
        const size_t total = be16(&bytes[2]);
        if (bytes[0] >> 4 != 4 || header < 20 || total < header) return skip(CaptureSkip::malformed);
        // More fragments to come, or an offset: not the whole datagram.
        if ((be16(&bytes[6]) & 0x3fff) != 0) return skip(CaptureSkip::fragment);
        return transport(bytes[9], bytes, header, total);
    }

    Parsed ipv6(std::span<const uint8_t> bytes) {
        if (bytes.size() < 40) return short_of();
        if (bytes[0] >> 4 != 6) return skip(CaptureSkip::malformed);
        // 44 is the fragment header. Other extension headers are not stepped over: their number
        // reaches transport() as the protocol.
        if (bytes[6] == 44) return skip(CaptureSkip::fragment);
        return transport(bytes[6], bytes, 40, 40 + size_t{be16(&bytes[4])});
    }

    // The IP packet's `total` bytes, of which `bytes` were captured (any
    // beyond `total` are link padding), start with `header` bytes of IP.
    Parsed transport(uint8_t protocol, std::span<const uint8_t> bytes, size_t header, size_t total) {
        // The order of these checks decides which reason is counted. A datagram of another size
        // that was also cut short counts as other_size, and the last check applies only to
        // datagrams that would otherwise be taken.
        if (protocol == 6) return skip(CaptureSkip::tcp);
        if (protocol != 17) return skip(CaptureSkip::other_protocol);
        const size_t declared = total - header;
        if (declared < 8) return skip(CaptureSkip::malformed);
        if (bytes.size() < header + 8) return short_of();
        const uint8_t *udp = &bytes[header];
        if (be16(udp + 2) != port_) return skip(CaptureSkip::other_port);
        const size_t length = be16(udp + 4);
        if (length < 8 || length > declared) return skip(CaptureSkip::malformed);
        if (length - 8 != kPacketBytes) return skip(CaptureSkip::other_size);
        // The caller reads kPacketBytes from the returned pointer, so all of them must have been
        // captured: for IPv4 without options, 20 + 1214 = 1234 bytes.
        if (bytes.size() < header + length) return short_of();
        return {std::nullopt, udp + 8};
    }

    int link_;
    uint16_t port_;
    bool snapped_ = false;
};

// Must accept only types FrameParser::parse can start on; a type added here without a case there
// would be read as raw IP.
bool supported_link(int link) {
    switch (link) {
        case DLT_EN10MB:
        case DLT_LINUX_SLL:
        case DLT_LINUX_SLL2:
        case DLT_RAW:
        case DLT_IPV4:
        case DLT_IPV6:
        case DLT_NULL:
        case DLT_LOOP:
            return true;
        default:
            return false;
    }
}

// A capture time, in seconds and nanoseconds, in the log's ticks; nothing
// when an int64_t cannot hold it.
std::optional<int64_t> log_time(int64_t seconds, int64_t nanoseconds, TimeUnit unit) {
    const int64_t per_second = ticks_per_second(unit);
    int64_t ticks;
    // The division drops what is finer than a tick. In microseconds, 3 s and 250001999 ns give
    // 3000000 + 250001 = 3250001.
    if (__builtin_mul_overflow(seconds, per_second, &ticks) ||
        __builtin_add_overflow(ticks, nanoseconds / (kNanosPerSecond / per_second), &ticks))
        return std::nullopt;
    return ticks;
}

// libpcap reads the capture through a stream of ours with a large buffer:
// the default few kilobytes would cost a read call every few packets.
class CaptureFile {
public:
    // Opens and checks the capture. An exception from a constructor skips the destructor, so
    // failures after the open go through fail(), which closes the stream itself.
    explicit CaptureFile(const std::string &path) : buffer_(new char[kBufferBytes]) {
        file_ = std::fopen(path.c_str(), "rb");
        if (file_ == nullptr) throw Failure("cannot open " + path + ": " + std::strerror(errno));
        struct stat st;
        if (fstat(fileno(file_), &st) == 0) {
            if (S_ISDIR(st.st_mode)) fail(path + " is a directory, not a capture");
            if (S_ISREG(st.st_mode) && st.st_size == 0) fail(path + " is empty, not a capture");
            if (S_ISREG(st.st_mode)) size_ = st.st_size;
        }
        // Has to come before the first read of the stream, which the libpcap call below makes.
        // buffer_ remains allocated until the destructor has closed the stream.
        std::setvbuf(file_, buffer_.get(), _IOFBF, kBufferBytes);
        char error[PCAP_ERRBUF_SIZE] = "";
        pcap_ = pcap_fopen_offline_with_tstamp_precision(file_, PCAP_TSTAMP_PRECISION_NANO, error);
        if (pcap_ == nullptr) fail(path + " is not a pcap or pcapng capture: " + error);
    }
    ~CaptureFile() {
        // libpcap closes the stream it was given.
        if (pcap_ != nullptr)
            pcap_close(pcap_);
        else if (file_ != nullptr)
            std::fclose(file_);
    }
    CaptureFile(const CaptureFile &) = delete;
    CaptureFile &operator=(const CaptureFile &) = delete;

    pcap_t *pcap() const { return pcap_; }
    int64_t position() const { return static_cast<int64_t>(std::ftell(file_)); }
    int64_t size() const { return size_; }

private:
    static constexpr size_t kBufferBytes = 1 << 20;
    [[noreturn]] void fail(const std::string &message) {
        std::fclose(file_);
        file_ = nullptr;
        throw Failure(message);
    }

    std::unique_ptr<char[]> buffer_;
    FILE *file_ = nullptr;
    pcap_t *pcap_ = nullptr;
    int64_t size_ = 0;
};

}  // namespace

CaptureImportCounts import_lidar_capture(const std::string &path, LogWriter &writer,
                                         const CaptureImportOptions &options) {
    CaptureFile capture(path);
    const int link = pcap_datalink(capture.pcap());
    if (!supported_link(link)) {
        const char *name = pcap_datalink_val_to_name(link);
        throw Failure(path + " has link type " + (name != nullptr ? name : "unknown") + " (" +
                      std::to_string(link) +
                      "); captures of Ethernet, Linux cooked (SLL, SLL2), raw IP and BSD loopback are read");
    }
    std::optional<Progress> progress;
    if (options.label != nullptr) progress.emplace(options.label, capture.size());

    FrameParser parser(link, options.port);
    CaptureImportCounts counts;
    tvktypes_velodyne_t message{0, kPacketBytes, nullptr};
    std::vector<uint8_t> payload(static_cast<size_t>(tvktypes_velodyne_t_encoded_size(&message)));
    int64_t previous = 0;
    // Events go to the writer a megabyte at a time: its stream's own buffer
    // of a few kilobytes would cost a write call every few packets.
    std::vector<uint8_t> batch;
    batch.reserve(kBatchBytes + payload.size() + kEventHeaderBytes + options.channel.size());
    for (;;) {
        pcap_pkthdr *header;
        const u_char *data;
        const int read = pcap_next_ex(capture.pcap(), &header, &data);
        if (read == PCAP_ERROR_BREAK) break;
        // 1 means a record was read. Anything else here is an error: its text is kept in `damage`,
        // and the packets read before it are still written after the loop.
        if (read != 1) {
            counts.damage = pcap_geterr(capture.pcap());
            break;
        }
        ++counts.records;
        if (progress && counts.records % 64 == 0) progress->update(capture.position());
        const Parsed parsed = parser.parse({data, header->caplen}, header->caplen < header->len);
        if (parsed.skip) {
            ++counts.skipped[static_cast<size_t>(*parsed.skip)];
            continue;
        }
        // With nanosecond precision asked for, the microsecond field holds
        // nanoseconds.
        const std::optional<int64_t> time = log_time(header->ts.tv_sec, header->ts.tv_usec, options.unit);
        if (!time) {
            ++counts.skipped[static_cast<size_t>(CaptureSkip::bad_time)];
            continue;
        }
        // The encoder only reads the packet it is pointed at.
        message.timestamp = *time;
        message.data = const_cast<uint8_t *>(parsed.payload);
        // Must happen before the next pcap_next_ex, which may reuse the memory parsed.payload
        // points into.
        tvktypes_velodyne_t_encode(payload.data(), 0, static_cast<int>(payload.size()), &message);
        // The event number is the count before this packet, so numbers start at 0 and skipped
        // records leave no gaps.
        append_event(batch, static_cast<int64_t>(counts.packets), *time, options.channel, payload);
        if (batch.size() >= kBatchBytes) {
            writer.write_bytes(batch);
            batch.clear();
        }
        if (counts.packets == 0) {
            counts.earliest = counts.latest = *time;
        } else {
            // Compared with the packet just before, not with the latest so far: times 10, 20, 15,
            // 17 count once.
            counts.backwards += *time < previous;
            counts.earliest = std::min(counts.earliest, *time);
            counts.latest = std::max(counts.latest, *time);
        }
        previous = *time;
        ++counts.packets;
    }
    // The remainder below a full batch, which may be empty.
    writer.write_bytes(batch);
    return counts;
}

}  // namespace ostrel
