// ostrel export to pcap and ostrel import: captures written byte for byte
// as the sensor sends its packets, read by tcpdump, and read back from
// pcap and pcapng of every link type handled, past other traffic and up to
// damage.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "log_reader.h"
#include "ostrel_tool.h"
#include "synth_drive.h"
#include "time_format.h"

namespace ostrel::test {
namespace {

using Bytes = std::vector<uint8_t>;

// The same instant as kDriveStart, there in microseconds. Tests build captures from this one and
// compare logs with the other, so the two must be changed together.
constexpr uint32_t kStartSeconds = 1'700'000'000;

// Network byte order, for the packet headers. The casts keep the low 16 bits, so a caller can pass
// a 32-bit sum: 1214 (0x04be) becomes 04 be.
void put_be16(Bytes &b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
void put_be32(Bytes &b, uint32_t v) {
    put_be16(b, v >> 16);
    put_be16(b, v & 0xffff);
}
// Little-endian, for the fields of the capture files; writing byte by byte gives the same file
// whatever the host's byte order.
void put_le16(Bytes &b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
void put_le32(Bytes &b, uint32_t v) {
    put_le16(b, v & 0xffff);
    put_le16(b, v >> 16);
}
// The top byte is widened to uint32_t before the shift: as a promoted int, a byte of 0x80 or more
// would be shifted into the sign bit.
uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// The left side is taken by value and extended, so neither operand changes; the builders use this
// to put a header in front of its body.
Bytes operator+(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Frames, built from the payload outwards.

Bytes udp(uint16_t port, const Bytes &payload) {
    // Source port, destination port, length and checksum. The length counts the 8 header bytes, so
    // 1206 bytes of payload give 1214, and a checksum of zero means over IPv4 that none was
    // computed.
    Bytes b;
    put_be16(b, 2368);
    put_be16(b, port);
    put_be16(b, static_cast<uint32_t>(8 + payload.size()));
    put_be16(b, 0);
    return b + payload;
}

struct Ipv4 {
    uint8_t protocol = 17;
    // The top three bits are flags and the other 13 the offset in units of 8 bytes. 0x2000 is the
    // first of several fragments (more to come, offset 0), and 0x00b9 a later one at 185 * 8 =
    // 1480 bytes.
    uint16_t flags_fragment = 0x4000;  // don't fragment
    // In 32-bit words, at most 10: the header length field has four bits and already holds 5 for
    // the fixed part.
    int option_words = 0;
};

Bytes ipv4(const Bytes &body, Ipv4 o = {}) {
    Bytes b;
    // Version 4 in the high half, header words in the low one: three option words give 0x48, a
    // header of 32 bytes.
    b.push_back(static_cast<uint8_t>(0x45 + o.option_words));
    b.push_back(0);
    put_be16(b, static_cast<uint32_t>(20 + 4 * o.option_words + body.size()));
    put_be16(b, 0);
    put_be16(b, o.flags_fragment);
    b.push_back(64);
    b.push_back(o.protocol);
    // The header checksum stays zero, and import takes the datagram all the same; the checksum
    // that export writes is tested on its own.
    put_be16(b, 0);
    put_be32(b, 0xc0a801c9);
    put_be32(b, 0xffffffff);
    for (int i = 0; i < o.option_words; ++i) put_be32(b, 0x01010101);  // no-operation options
    return b + body;
}

Bytes ipv6(const Bytes &body, uint8_t next = 17) {
    Bytes b;
    put_be32(b, 0x60000000);
    // Unlike the IPv4 total length, this one leaves out the header's own 40 bytes.
    put_be16(b, static_cast<uint32_t>(body.size()));
    b.push_back(next);
    b.push_back(64);
    for (int i = 0; i < 32; ++i) b.push_back(static_cast<uint8_t>(i == 15 || i == 31 ? 1 : 0));
    return b + body;
}

// With each of `tags` (802.1Q 0x8100, 802.1ad 0x88a8) before the type.
Bytes ethernet(uint16_t type, const Bytes &body, const std::vector<uint16_t> &tags = {}) {
    Bytes b(6, 0xff);
    for (uint8_t x : {0x02, 0x00, 0x00, 0x00, 0x00, 0x07}) b.push_back(x);
    // A tag takes the place of the type and pushes the real one back by 4 bytes. With {0x88a8,
    // 0x8100} the outer tag comes first and the type stands at offset 20.
    for (uint16_t tag : tags) {
        put_be16(b, tag);
        put_be16(b, 0x0064);  // VLAN 100
    }
    put_be16(b, type);
    return b + body;
}

// The 16-byte Linux cooked header: no destination address, a 6-byte source address padded to 8,
// and the protocol at the end.
Bytes sll(uint16_t protocol, const Bytes &body) {
    Bytes b;
    put_be16(b, 0);  // to us
    put_be16(b, 1);  // ARPHRD_ETHER
    put_be16(b, 6);
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(i < 6 ? 0x10 + i : 0));
    put_be16(b, protocol);
    return b + body;
}

// The second version moves the protocol to the front, adds the interface index and is 20 bytes
// long, so reading it as the first would find the wrong protocol.
Bytes sll2(uint16_t protocol, const Bytes &body) {
    Bytes b;
    put_be16(b, protocol);
    put_be16(b, 0);
    put_be32(b, 3);  // interface index
    put_be16(b, 1);  // ARPHRD_ETHER
    b.push_back(0);
    b.push_back(6);
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(i < 6 ? 0x10 + i : 0));
    return b + body;
}

// A 4-byte address family stands before the IP packet, in the byte order of the capturing machine
// or in network order, depending on the link type, so the caller chooses the order. The tests pass
// 2 before IPv4 and 24 or 30 before IPv6, a number that differs between the BSDs.
Bytes loopback(uint32_t family, bool big_endian, const Bytes &body) {
    Bytes b;
    if (big_endian)
        put_be32(b, family);
    else
        put_le32(b, family);
    return b + body;
}

// The tick picks the contents of the packet, so a test can tell which packets came through. The IP
// packet is 20 + 8 + 1206 = 1234 bytes, and the Ethernet frame around it 1248, a size that returns
// in the damage cases.
Bytes lidar_datagram(int tick, uint16_t port = 2368) { return ipv4(udp(port, lidar_packet(tick))); }
Bytes lidar_frame(int tick) { return ethernet(0x0800, lidar_datagram(tick)); }

// Captures, built by hand.

struct Record {
    uint32_t seconds = kStartSeconds;
    uint32_t fraction = 0;
    Bytes frame;
    // Must not exceed the frame's size, since that many bytes are copied out of the frame. Left
    // empty, the whole frame is captured.
    std::optional<uint32_t> captured;  // fewer bytes than the frame's
};

// A 24-byte file header, then for each record 16 bytes of header and the captured part of the
// frame. A whole lidar_frame therefore takes 1264 bytes, which the damage cases use to find their
// place.
Bytes classic_pcap(uint32_t link, const std::vector<Record> &records, bool nanoseconds = false) {
    Bytes b;
    put_le32(b, nanoseconds ? 0xa1b23c4d : 0xa1b2c3d4);
    put_le16(b, 2);
    put_le16(b, 4);
    put_le32(b, 0);
    put_le32(b, 0);
    // The snap length. libpcap refuses a record that claims more, which the impossible_length case
    // relies on.
    put_le32(b, 65535);
    put_le32(b, link);
    for (const Record &r : records) {
        const uint32_t captured = r.captured.value_or(static_cast<uint32_t>(r.frame.size()));
        put_le32(b, r.seconds);
        put_le32(b, r.fraction);
        // Captured length first, then the length on the wire. A record with less captured than
        // sent is one cut short by the snap length.
        put_le32(b, captured);
        put_le32(b, static_cast<uint32_t>(r.frame.size()));
        b.insert(b.end(), r.frame.begin(), r.frame.begin() + captured);
    }
    return b;
}

// The total length stands at both ends of the block and counts the 12 bytes of type and lengths.
// The body must already be a multiple of four bytes long, as pcapng asks of a block.
Bytes pcapng_block(uint32_t type, const Bytes &body) {
    Bytes b;
    put_le32(b, type);
    put_le32(b, static_cast<uint32_t>(12 + body.size()));
    b = b + body;
    put_le32(b, static_cast<uint32_t>(12 + body.size()));
    return b;
}

struct NgPacket {
    uint64_t nanoseconds;
    Bytes frame;
};

// One section, one Ethernet interface with times in nanoseconds
// (if_tsresol 9), an enhanced packet block for each packet.
Bytes pcapng(const std::vector<NgPacket> &packets) {
    Bytes shb;
    put_le32(shb, 0x1A2B3C4D);
    put_le16(shb, 1);
    put_le16(shb, 0);
    put_le32(shb, 0xffffffff);  // section length unknown
    put_le32(shb, 0xffffffff);
    Bytes idb;
    put_le16(idb, 1);
    put_le16(idb, 0);
    put_le32(idb, 0);
    put_le16(idb, 9);  // if_tsresol: 10^-9
    put_le16(idb, 1);
    // The option's value is one byte long, but options are padded to four.
    idb = idb + Bytes{9, 0, 0, 0};
    put_le32(idb, 0);  // end of options
    // The section must come first, and the interface before the packets, which name it by its
    // index 0.
    Bytes b = pcapng_block(0x0A0D0D0A, shb) + pcapng_block(1, idb);
    for (const NgPacket &p : packets) {
        Bytes epb;
        put_le32(epb, 0);
        // The 64-bit time is stored as two halves, the high one first, even though the bytes
        // within a half are little-endian.
        put_le32(epb, static_cast<uint32_t>(p.nanoseconds >> 32));
        put_le32(epb, static_cast<uint32_t>(p.nanoseconds));
        put_le32(epb, static_cast<uint32_t>(p.frame.size()));
        put_le32(epb, static_cast<uint32_t>(p.frame.size()));
        epb = epb + p.frame;
        // Pads to the next multiple of four, after the unpadded length has been written above. A
        // lidar frame needs no padding: 20 + 1248 = 1268, and the block becomes 1280 bytes.
        epb.resize((epb.size() + 3) / 4 * 4);
        b = b + pcapng_block(6, epb);
    }
    return b;
}

// A classic capture as export writes it, taken apart.
struct CaptureRecord {
    uint32_t seconds;
    uint32_t fraction;
    uint32_t original;
    Bytes frame;
};
// The header stays as raw bytes so that a test can compare the whole of it; a file of less than 24
// bytes gives an empty header and no records.
struct Capture {
    Bytes header;
    std::vector<CaptureRecord> records;
};

Capture read_capture(const std::string &path) {
    const Bytes bytes = read_bytes(path);
    Capture capture;
    if (bytes.size() < 24) return capture;
    capture.header.assign(bytes.begin(), bytes.begin() + 24);
    // Walks from record to record by the captured length: the first starts at 24, and after a
    // frame of 1248 bytes the next starts at 24 + 16 + 1248 = 1288.
    for (size_t at = 24; at + 16 <= bytes.size();) {
        const uint32_t captured = le32(&bytes[at + 8]);
        capture.records.push_back({le32(&bytes[at]), le32(&bytes[at + 4]), le32(&bytes[at + 12]),
                                   Bytes(bytes.begin() + static_cast<long>(at + 16),
                                         bytes.begin() + static_cast<long>(at + 16 + captured))});
        at += 16 + captured;
    }
    return capture;
}

// The lidar packets of a log, in file order.
struct Logged {
    int64_t number;
    int64_t time;  // of the event
    std::string channel;
    // Export takes the capture time from this and not from the event; import sets both to the
    // capture time.
    int64_t stamp;  // of the packet
    Bytes data;
};

// An empty channel name takes every channel. Other messages are passed over because their decode
// fails, so the result holds the lidar packets wherever they are in the log.
std::vector<Logged> lidar_events(const std::string &path, const std::string &channel = "") {
    LogFile log(path);
    std::vector<Logged> found;
    while (EventPtr event = log.next()) {
        if (!channel.empty() && channel_of(*event) != channel) continue;
        // Zeroed first, because the cleanup below runs after a failed decode as well.
        tvktypes_velodyne_t packet{};
        // The decoder returns the number of bytes read, or a negative number on failure. The
        // packet's data is copied into Bytes here since the cleanup frees it.
        if (tvktypes_velodyne_t_decode(event->data, 0, event->data_length, &packet) > 0)
            found.push_back({event->event_number, event->timestamp, std::string(channel_of(*event)),
                             packet.timestamp, Bytes(packet.data, packet.data + packet.data_length)});
        tvktypes_velodyne_t_decode_cleanup(&packet);
    }
    return found;
}

// The message borrows the data for the encoding, which reads it without changing it; the cast is
// there because the generated struct has a non-const pointer. The encoded form has 20 bytes before
// the data: fingerprint, timestamp and length.
Bytes velodyne_message(int64_t stamp, const Bytes &data) {
    const tvktypes_velodyne_t packet{stamp, static_cast<int32_t>(data.size()), const_cast<uint8_t *>(data.data())};
    return encode_message(packet, tvktypes_velodyne_t_encoded_size, tvktypes_velodyne_t_encode);
}

std::string time_text(int64_t ticks, TimeUnit unit = TimeUnit::us) {
    return format_iso(ticks, unit) + " (" + std::to_string(ticks) + ")";
}

std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", seconds);
    return text;
}

bool has_tcpdump() { return std::system("command -v tcpdump >/dev/null 2>&1") == 0; }

// tcpdump's standard output for the capture, with `options`.
std::string tcpdump(const std::string &path, const std::string &options) {
    // tcpdump announces the file it reads on standard error, so that stream is dropped and the
    // text holds the packet lines alone.
    const std::string command = "tcpdump -r '" + path + "' " + options + " 2>/dev/null";
    FILE *pipe = popen(command.c_str(), "r");
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
    pclose(pipe);
    return text;
}

// A drive of one second from the synthesiser.
std::string synth_drive(const TempDir &dir) {
    SynthOptions options;
    options.seconds = 1;
    const std::string path = dir.file("drive.log");
    write_synthetic_drive(options, path);
    return path;
}

// The log goes out to a capture, into a new log and out again. Import numbers the events from 0
// and gives them the stamps as their times, so the new log need not equal the drive; the packets
// and stamps must, and the second capture must match the first byte for byte.
TEST(OstrelPcap, ExportThenImportGivesBackEveryPacketAtItsTimeAndTheSameCapture) {
    TempDir dir;
    const std::string log = synth_drive(dir);
    const std::vector<Logged> original = lidar_events(log, "VELODYNE");
    ASSERT_GT(original.size(), 3000u);
    // The summary's span and ends come from the stamps in the packets, not from the times of the
    // events.
    const int64_t first = original.front().stamp;
    const int64_t last = original.back().stamp;
    const std::string span = seconds_text(ticks_to_seconds(last - first, TimeUnit::us));
    const std::string from_to = "  from " + time_text(first) + " to " + time_text(last) + "\n";
    const std::string n = std::to_string(original.size());

    const std::string capture = dir.file("lidar.pcap");
    const ToolResult exported = run_ostrel({"export", log, "-o", capture});
    ASSERT_EQ(exported.status, 0) << exported.err;
    EXPECT_EQ(exported.out,
              "export: " + n + " lidar packets of VELODYNE to " + capture + " (" + span + " s)\n" + from_to);
    EXPECT_EQ(exported.err, "");

    const std::string back = dir.file("back.log");
    const ToolResult imported = run_ostrel({"import", capture, "-o", back});
    ASSERT_EQ(imported.status, 0) << imported.err;
    EXPECT_EQ(imported.out, "import: " + n + " lidar packets of " + n + " records in " + capture +
                                " to VELODYNE in " + back + " (" + span + " s)\n" + from_to);
    EXPECT_EQ(imported.err, "");

    const std::vector<Logged> returned = lidar_events(back);
    ASSERT_EQ(returned.size(), original.size());
    for (size_t i = 0; i < original.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(returned[i].number, static_cast<int64_t>(i));
        EXPECT_EQ(returned[i].channel, "VELODYNE");
        EXPECT_EQ(returned[i].time, original[i].stamp);
        EXPECT_EQ(returned[i].stamp, original[i].stamp);
        ASSERT_EQ(returned[i].data, original[i].data);
    }

    const std::string again = dir.file("again.pcap");
    ASSERT_EQ(run_ostrel({"export", back, "-o", again}).status, 0);
    EXPECT_EQ(read_bytes(again), read_bytes(capture));
}

// The binary PLY's records after its header, each without its time, which
// counts from the log's own start.
std::vector<std::string> untimed_records(const std::string &path) {
    const std::vector<uint8_t> bytes = read_bytes(path);
    const std::string text(bytes.begin(), bytes.end());
    const size_t body = text.find("end_header\n") + 11;
    std::vector<std::string> out;
    // A vertex takes 28 bytes: 20 that are compared and 8 of time at the end, which are left off.
    for (size_t at = body; at + 28 <= text.size(); at += 28) out.push_back(text.substr(at, 20));
    return out;
}

TEST(OstrelPcap, AnImportedCaptureIsReplayedByPointsAndRender) {
    TempDir dir;
    const std::string log = dir.file("drive.log"), cfg = dir.file("drive.cfg");
    // synth is not told of a configuration, yet writes drive.cfg beside the log, and the commands
    // below need it.
    ASSERT_EQ(run_ostrel({"synth", "-o", log, "--seconds", "1"}).status, 0);
    ASSERT_EQ(run_ostrel({"export", log, "-o", dir.file("lidar.pcap")}).status, 0);
    const std::string imported = dir.file("imported.log");
    ASSERT_EQ(run_ostrel({"import", dir.file("lidar.pcap"), "-o", imported}).status, 0);

    // Without poses, the sensor frame: the same returns as from the drive.
    for (const auto &[source, ply] : {std::pair{log, dir.file("drive.ply")}, std::pair{imported, dir.file("imported.ply")}}) {
        const ToolResult r = run_ostrel({"points", source, "--config", cfg, "--frame", "sensor", "-o", ply});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    const std::vector<std::string> expected = untimed_records(dir.file("drive.ply"));
    // Without this floor, two empty clouds would compare as equal.
    ASSERT_GT(expected.size(), 100000u);
    // Compared inside EXPECT_TRUE so that a failure does not print from two lists of over 100000
    // binary records.
    EXPECT_TRUE(untimed_records(dir.file("imported.ply")) == expected);

    const ToolResult render = run_ostrel({"render", imported, "--config", cfg, "-o", dir.file("imported.png")});
    ASSERT_EQ(render.status, 0) << render.err;
    EXPECT_NE(render.out.find("\n  no poses: the points of a vehicle standing at the origin, in its body frame\n"),
              std::string::npos)
        << render.out;
    EXPECT_TRUE(std::filesystem::exists(dir.file("imported.png")));
}

TEST(OstrelPcap, TcpdumpCountsEveryPacketOfADriveAsUdpToTheLidarPort) {
    if (!has_tcpdump()) GTEST_SKIP() << "tcpdump is not installed";
    TempDir dir;
    const std::string log = synth_drive(dir);
    const size_t packets = lidar_events(log, "VELODYNE").size();
    const std::string capture = dir.file("lidar.pcap");
    ASSERT_EQ(run_ostrel({"export", log, "-o", capture}).status, 0);
    // With -nn addresses and ports stay numbers, and -q shortens the line to the form searched for
    // below.
    std::istringstream lines(tcpdump(capture, "-nn -q"));
    size_t count = 0;
    for (std::string line; std::getline(lines, line); ++count)
        ASSERT_NE(line.find(" IP 192.168.1.201.2368 > 255.255.255.255.2368: UDP, length 1206"), std::string::npos)
            << line;
    EXPECT_EQ(count, packets);
}

// Three packets 10 ms apart in the log's ticks, the middle one of 100
// bytes, on VELODYNE.
std::vector<Event> three_packets(TimeUnit unit, int64_t start) {
    std::vector<Event> events;
    // 10 ms in ticks: 10'000 in microseconds, 10'000'000 in nanoseconds, 10 in milliseconds. For
    // whole seconds 1 / 100 is 0, and the three packets share one time.
    const int64_t step = ticks_per_second(unit) / 100;
    for (int k = 0; k < 3; ++k) {
        Bytes data = lidar_packet(k);
        if (k == 1) data.resize(100);
        events.push_back({k, start + k * step, "VELODYNE", velodyne_message(start + k * step, data)});
    }
    return events;
}

TEST(OstrelPcap, TcpdumpShowsTheHeadersAsTheSensorSendsThem) {
    if (!has_tcpdump()) GTEST_SKIP() << "tcpdump is not installed";
    TempDir dir;
    const std::string log = dir.write("three.log", serialise_log(three_packets(TimeUnit::us, kDriveStart)));
    const std::string capture = dir.file("three.pcap");
    const ToolResult exported = run_ostrel({"export", log, "-o", capture});
    ASSERT_EQ(exported.status, 0) << exported.err;
    // Export keeps the packet of 100 bytes and merely counts it, while import skips datagrams of
    // that size.
    EXPECT_EQ(exported.out, "export: 3 lidar packets of VELODYNE to " + capture + " (0.02 s)\n  from " +
                                time_text(kDriveStart) + " to " + time_text(kDriveStart + 20'000) +
                                "\n  1 packets not of 1206 bytes, written as they are\n");
    // -v checks the IPv4 header checksum ("bad cksum" otherwise).
    EXPECT_EQ(tcpdump(capture, "-nn -tt -v -e"),
              "1700000000.000000 02:6f:73:74:72:6c > ff:ff:ff:ff:ff:ff, ethertype IPv4 (0x0800), length 1248: "
              "(tos 0x0, ttl 64, id 0, offset 0, flags [DF], proto UDP (17), length 1234)\n"
              "    192.168.1.201.2368 > 255.255.255.255.2368: UDP, length 1206\n"
              "1700000000.010000 02:6f:73:74:72:6c > ff:ff:ff:ff:ff:ff, ethertype IPv4 (0x0800), length 142: "
              "(tos 0x0, ttl 64, id 0, offset 0, flags [DF], proto UDP (17), length 128)\n"
              "    192.168.1.201.2368 > 255.255.255.255.2368: UDP, length 100\n"
              "1700000000.020000 02:6f:73:74:72:6c > ff:ff:ff:ff:ff:ff, ethertype IPv4 (0x0800), length 1248: "
              "(tos 0x0, ttl 64, id 0, offset 0, flags [DF], proto UDP (17), length 1234)\n"
              "    192.168.1.201.2368 > 255.255.255.255.2368: UDP, length 1206\n");
}

struct UnitCase {
    const char *unit;
    TimeUnit time_unit;
    int64_t start;
    Bytes magic;
    uint32_t seconds;
    uint32_t fractions[3];  // of the three packets, in the file's resolution
};

// gtest finds this by its argument's type and prints the unit instead of the bytes of the struct.
void PrintTo(const UnitCase &c, std::ostream *os) { *os << c.unit; }

class OstrelPcapUnits : public ::testing::TestWithParam<UnitCase> {};

// The file's header, each record's time and the frame's bytes, and the
// times read back in the same unit.
TEST_P(OstrelPcapUnits, CaptureTimesFollowTheLogsUnitAndReadBack) {
    const UnitCase &c = GetParam();
    TempDir dir;
    const std::vector<Event> events = three_packets(c.time_unit, c.start);
    const std::string log = dir.write("three.log", serialise_log(events));
    const std::string capture = dir.file("three.pcap");
    const ToolResult exported = run_ostrel({"export", log, "-o", capture, "--time-unit", c.unit});
    ASSERT_EQ(exported.status, 0) << exported.err;

    const Capture read = read_capture(capture);
    // After the magic come version 2.4, two zero fields, a snap length of 65535 and link type 1,
    // Ethernet.
    EXPECT_EQ(hex_text(read.header),
              hex_text(c.magic + hex_bytes("02 00 04 00  00 00 00 00  00 00 00 00  ff ff 00 00  01 00 00 00")));
    ASSERT_EQ(read.records.size(), 3u);
    for (size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        const CaptureRecord &r = read.records[k];
        EXPECT_EQ(r.seconds, c.seconds);
        EXPECT_EQ(r.fraction, c.fractions[k]);
        const size_t payload = k == 1 ? 100 : 1206;
        ASSERT_EQ(r.frame.size(), 42 + payload);
        EXPECT_EQ(r.original, r.frame.size());
        Bytes expected = hex_bytes("ff ff ff ff ff ff 02 6f 73 74 72 6c 08 00  45 00");
        put_be16(expected, static_cast<uint32_t>(28 + payload));
        expected = expected + hex_bytes("00 00 40 00 40 11");
        // Copied from the frame under test, so the comparison says nothing about these two bytes;
        // the sum below does.
        expected.insert(expected.end(), r.frame.begin() + 24, r.frame.begin() + 26);  // the checksum, below
        expected = expected + hex_bytes("c0 a8 01 c9 ff ff ff ff  09 40 09 40");
        put_be16(expected, static_cast<uint32_t>(8 + payload));
        expected = expected + hex_bytes("00 00");
        EXPECT_EQ(hex_text(r.frame.data(), 42), hex_text(expected));
        // The ones' complement sum of the header's ten 16-bit words, the checksum among them, is
        // 0xffff when the checksum is right. Carries above 16 bits are added back in.
        uint32_t sum = 0;
        for (size_t i = 14; i < 34; i += 2) sum += be16(&r.frame[i]);
        while (sum > 0xffff) sum = (sum & 0xffff) + (sum >> 16);
        EXPECT_EQ(sum, 0xffffu) << "IPv4 header checksum";
        const Bytes data(r.frame.begin() + 42, r.frame.end());
        // Skips the 20 bytes that velodyne_message puts before the data.
        EXPECT_EQ(data, Bytes(events[k].payload.begin() + 20, events[k].payload.end()));
    }

    const std::string back = dir.file("back.log");
    ASSERT_EQ(run_ostrel({"import", capture, "-o", back, "--time-unit", c.unit}).status, 0);
    const std::vector<Logged> returned = lidar_events(back);
    // The packet of 100 bytes is no lidar datagram to import.
    ASSERT_EQ(returned.size(), 2u);
    // With the middle one gone, the second packet returned is the third that went out.
    EXPECT_EQ(returned[0].time, events[0].time);
    EXPECT_EQ(returned[1].time, events[2].time);
    EXPECT_EQ(returned[1].stamp, events[2].time);
}

// The fraction is in microseconds unless the log is in nanoseconds. A start 7 ms past the second
// gives 7'000, 17'000 and 27'000, while the seconds case has no fraction and three equal times.
// The bytes d4 c3 b2 a1 are 0xa1b2c3d4 in little-endian order.
INSTANTIATE_TEST_SUITE_P(
    Units, OstrelPcapUnits,
    ::testing::Values(UnitCase{"us", TimeUnit::us, kDriveStart + 123, hex_bytes("d4 c3 b2 a1"), kStartSeconds,
                               {123, 10'123, 20'123}},
                      UnitCase{"ns", TimeUnit::ns, kDriveStart * 1000 + 123'456, hex_bytes("4d 3c b2 a1"),
                               kStartSeconds, {123'456, 10'123'456, 20'123'456}},
                      UnitCase{"ms", TimeUnit::ms, kDriveStart / 1000 + 7, hex_bytes("d4 c3 b2 a1"), kStartSeconds,
                               {7'000, 17'000, 27'000}},
                      UnitCase{"s", TimeUnit::s, kStartSeconds, hex_bytes("d4 c3 b2 a1"), kStartSeconds, {0, 0, 0}}),
    [](const ::testing::TestParamInfo<UnitCase> &info) { return std::string(info.param.unit); });

// Ten ticks 10 ms apart: a pose, a packet on VELODYNE and one on
// VELODYNE_REAR at each.
std::vector<Event> two_lidars() {
    std::vector<Event> events;
    int64_t number = 0;
    for (int k = 0; k < 10; ++k) {
        const int64_t t = kDriveStart + k * 10'000;
        tvktypes_pose_t pose{};
        pose.timestamp = t;
        pose.orientation[0] = 1;
        events.push_back(
            {number++, t, "POSE", encode_message(pose, tvktypes_pose_t_encoded_size, tvktypes_pose_t_encode)});
        events.push_back({number++, t, "VELODYNE", velodyne_message(t, lidar_packet(k))});
        // Ticks 100 to 109 give this channel other contents than the 0 to 9 of VELODYNE, so a
        // packet from the wrong channel shows.
        events.push_back({number++, t, "VELODYNE_REAR", velodyne_message(t, lidar_packet(100 + k))});
    }
    return events;
}

struct SelectionCase {
    const char *name;
    std::vector<std::string> args;
    bool rear;
    int first;
    int last;
    // Null where the options themselves settle the channel, by --lidar-channel or by leaving the
    // other one out with -c or -x.
    const char *ignored;  // the lidar channel the summary reports, if any
};

void PrintTo(const SelectionCase &c, std::ostream *os) { *os << c.name; }

class OstrelPcapSelection : public ::testing::TestWithParam<SelectionCase> {};

TEST_P(OstrelPcapSelection, ExportsTheChosenChannelInsideTheWindow) {
    const SelectionCase &c = GetParam();
    TempDir dir;
    const std::string log = dir.write("two.log", serialise_log(two_lidars()));
    const std::string capture = dir.file("lidar.pcap");
    std::vector<std::string> args = {"export", log, "-o", capture};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolResult exported = run_ostrel(args);
    ASSERT_EQ(exported.status, 0) << exported.err;
    const int64_t first = kDriveStart + c.first * 10'000;
    const int64_t last = kDriveStart + c.last * 10'000;
    std::string summary = "export: " + std::to_string(c.last - c.first + 1) + " lidar packets of " +
                          (c.rear ? "VELODYNE_REAR" : "VELODYNE") + " to " + capture + " (" +
                          seconds_text((c.last - c.first) * 0.01) + " s)\n  from " + time_text(first) + " to " +
                          time_text(last) + "\n";
    if (c.ignored != nullptr)
        summary += std::string("  lidar channel ") + c.ignored + " ignored (choose with --lidar-channel)\n";
    EXPECT_EQ(exported.out, summary);

    const Capture read = read_capture(capture);
    ASSERT_EQ(read.records.size(), static_cast<size_t>(c.last - c.first + 1));
    for (int k = c.first; k <= c.last; ++k) {
        const CaptureRecord &r = read.records[static_cast<size_t>(k - c.first)];
        EXPECT_EQ(r.fraction, static_cast<uint32_t>(k * 10'000));
        EXPECT_EQ(Bytes(r.frame.begin() + 42, r.frame.end()), lidar_packet(c.rear ? 100 + k : k)) << k;
    }
}

// Windows are half-open: +20ms to +50ms takes ticks 2, 3 and 4 but not the one at 50 ms. A bare
// number is a time in the log's ticks, so 1700000000070000 starts at tick 7. The anchors in
// ^VELODYNE$ matter, since a plain VELODYNE would leave out the rear channel too.
INSTANTIATE_TEST_SUITE_P(
    Choices, OstrelPcapSelection,
    ::testing::Values(SelectionCase{"first_lidar_channel", {}, false, 0, 9, "VELODYNE_REAR"},
                      SelectionCase{"lidar_channel_option", {"--lidar-channel", "REAR"}, true, 0, 9, nullptr},
                      SelectionCase{"excluded", {"-x", "^VELODYNE$"}, true, 0, 9, nullptr},
                      SelectionCase{"included", {"-c", "REAR|POSE"}, true, 0, 9, nullptr},
                      SelectionCase{"window", {"--start", "+20ms", "--end", "+50ms"}, false, 2, 4, "VELODYNE_REAR"},
                      SelectionCase{"window_and_channel",
                                    {"--lidar-channel", "REAR", "--start", "1700000000070000"},
                                    true, 7, 9, nullptr}),
    [](const ::testing::TestParamInfo<SelectionCase> &info) { return std::string(info.param.name); });

TEST(OstrelPcap, ExportWithoutPacketsIsAnErrorAndWritesNothing) {
    TempDir dir;
    const std::string log = dir.write("two.log", serialise_log(two_lidars()));
    const std::string capture = dir.file("lidar.pcap");
    // The last packet is at +90 ms, so this window is empty; the message gives its start as an
    // absolute time.
    const ToolResult window = run_ostrel({"export", log, "-o", capture, "--start", "+1s"});
    EXPECT_EQ(window.status, 1);
    EXPECT_EQ(window.out, "");
    EXPECT_EQ(window.err, "ostrel export: no lidar packets in " + log + " in the window [" +
                              time_text(kDriveStart + 1'000'000) + ", end)\n");
    EXPECT_FALSE(std::filesystem::exists(capture));

    const std::string earlier = dir.write("earlier.pcap", "an earlier file");
    // POSE holds no lidar packets, so a pattern that fits both lidar channels still finds nothing:
    // --lidar-channel chooses among what -c and -x leave.
    const ToolResult channel = run_ostrel({"export", log, "-o", earlier, "-c", "POSE", "--lidar-channel", "VELO"});
    EXPECT_EQ(channel.status, 1);
    EXPECT_EQ(channel.err, "ostrel export: no lidar packets in " + log +
                               " on a channel matching 'VELO' among the channels selected with -c/-x\n");
    EXPECT_EQ(read_text(earlier), "an earlier file");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"earlier.pcap", "two.log"}));
}

TEST(OstrelPcap, ExportRefusesToWriteOverItsLog) {
    TempDir dir;
    const std::string log = dir.write("two.log", serialise_log(two_lidars()));
    const Bytes before = read_bytes(log);
    const ToolResult result = run_ostrel({"export", log, "-o", log, "--format", "pcap"});
    // Status 2 marks a command that is refused as given; a run that fails on its data ends with 1.
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "ostrel export: the output " + log + " is the input log\n");
    EXPECT_EQ(read_bytes(log), before);
}

TEST(OstrelPcap, ExportToStandardOutputStreamsTheSameCapture) {
    TempDir dir;
    const std::string log = dir.write("two.log", serialise_log(two_lidars()));
    const std::string capture = dir.file("lidar.pcap");
    ASSERT_EQ(run_ostrel({"export", log, "-o", capture}).status, 0);
    const ToolResult streamed = run_ostrel({"export", log, "-o", "-", "--format", "pcap"});
    ASSERT_EQ(streamed.status, 0) << streamed.err;
    EXPECT_EQ(streamed.out, read_text(capture));
    // The capture takes standard output, so the summary moves to standard error.
    EXPECT_EQ(streamed.err, "export: 10 lidar packets of VELODYNE to - (0.09 s)\n  from " + time_text(kDriveStart) +
                                " to " + time_text(kDriveStart + 90'000) +
                                "\n  lidar channel VELODYNE_REAR ignored (choose with --lidar-channel)\n");
}

// Packets a capture cannot hold are left out with a warning; the rest of
// the log still goes, past a damaged stretch.
TEST(OstrelPcap, ExportLeavesOutWhatACaptureCannotHoldAndReadsPastDamage) {
    TempDir dir;
    std::vector<Event> events;
    // Five events: a good packet, then one stamped before 1970, one of 70'000 bytes, one cut
    // short, and a good one after the damage. The events themselves carry valid times; it is the
    // stamp of -5 in the packet that a capture cannot hold.
    events.push_back({0, kDriveStart, "VELODYNE", velodyne_message(kDriveStart, lidar_packet(0))});
    events.push_back({1, kDriveStart, "VELODYNE", velodyne_message(-5, lidar_packet(1))});
    // A UDP datagram over IPv4 holds at most 65'507 bytes: 65'535 less 20 for IP and 8 for UDP.
    events.push_back({2, kDriveStart, "VELODYNE", velodyne_message(kDriveStart, Bytes(70'000, 7))});
    Bytes cut = velodyne_message(kDriveStart, lidar_packet(2));
    cut.resize(600);  // the fingerprint, but not the packet
    events.push_back({3, kDriveStart, "VELODYNE", cut});
    events.push_back({4, kDriveStart + 10'000, "VELODYNE", velodyne_message(kDriveStart + 10'000, lidar_packet(3))});
    // The 13 bytes lie between the fourth event and the last, so the reader has to find the start
    // of the next event again. They bring no warning of their own.
    Bytes bytes = serialise_log(std::vector<Event>(events.begin(), events.begin() + 4));
    bytes = bytes + Bytes(13, 0x55) + serialise_log(std::vector<Event>(events.begin() + 4, events.end()));
    const std::string log = dir.write("odd.log", bytes);
    const std::string capture = dir.file("odd.pcap");
    const ToolResult result = run_ostrel({"export", log, "-o", capture});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "export: 2 lidar packets of VELODYNE to " + capture + " (0.01 s)\n  from " +
                              time_text(kDriveStart) + " to " + time_text(kDriveStart + 10'000) + "\n");
    EXPECT_EQ(result.err,
              "ostrel export: warning: 1 lidar packets that do not decode, left out\n"
              "ostrel export: warning: 1 lidar packets too large for one UDP datagram, left out\n"
              "ostrel export: warning: 1 lidar packets with times a pcap capture cannot hold (before 1970 or after "
              "2106; is --time-unit right?), left out\n");
    const Capture read = read_capture(capture);
    ASSERT_EQ(read.records.size(), 2u);
    EXPECT_EQ(Bytes(read.records[1].frame.begin() + 42, read.records[1].frame.end()), lidar_packet(3));
}

struct LinkCase {
    const char *name;
    // The link type number in the capture's header, which decides how import reads the start of
    // the frame.
    uint32_t link;
    Bytes frame;
};

void PrintTo(const LinkCase &c, std::ostream *os) { *os << c.name; }

class OstrelPcapLinks : public ::testing::TestWithParam<LinkCase> {};

TEST_P(OstrelPcapLinks, ImportsTheLidarDatagram) {
    const LinkCase &c = GetParam();
    TempDir dir;
    const std::string capture =
        dir.write("one.pcap", classic_pcap(c.link, {Record{kStartSeconds, 250'000, c.frame, std::nullopt}}));
    const std::string log = dir.file("one.log");
    const ToolResult result = run_ostrel({"import", capture, "-o", log, "--channel", "LIDAR"});
    ASSERT_EQ(result.status, 0) << result.err;
    const int64_t t = kDriveStart + 250'000;
    EXPECT_EQ(result.out, "import: 1 lidar packets of 1 records in " + capture + " to LIDAR in " + log +
                              " (0.00 s)\n  from " + time_text(t) + " to " + time_text(t) + "\n");
    const std::vector<Logged> events = lidar_events(log);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].number, 0);
    EXPECT_EQ(events[0].time, t);
    EXPECT_EQ(events[0].stamp, t);
    EXPECT_EQ(events[0].channel, "LIDAR");
    EXPECT_EQ(events[0].data, lidar_packet(5));
}

// The frames hold the same packet 5 behind different headers. In ethernet_padded six zero bytes
// follow the datagram, so import must take the length from the IP header, not the frame.
// ipv4_options puts 12 bytes of options before the UDP header, and linux_sll_vlan carries its tag
// after the cooked header, followed by the real type 08 00.
INSTANTIATE_TEST_SUITE_P(
    Links, OstrelPcapLinks,
    ::testing::Values(
        LinkCase{"ethernet", 1, ethernet(0x0800, lidar_datagram(5))},
        LinkCase{"ethernet_8021q", 1, ethernet(0x0800, lidar_datagram(5), {0x8100})},
        LinkCase{"ethernet_8021ad", 1, ethernet(0x0800, lidar_datagram(5), {0x88a8, 0x8100})},
        LinkCase{"ethernet_ipv6", 1, ethernet(0x86dd, ipv6(udp(2368, lidar_packet(5))))},
        LinkCase{"ethernet_padded", 1, ethernet(0x0800, lidar_datagram(5)) + Bytes(6, 0)},
        LinkCase{"ipv4_options", 1, ethernet(0x0800, ipv4(udp(2368, lidar_packet(5)), Ipv4{17, 0x4000, 3}))},
        LinkCase{"linux_sll", 113, sll(0x0800, lidar_datagram(5))},
        LinkCase{"linux_sll_vlan", 113, sll(0x8100, Bytes{0x00, 0x64, 0x08, 0x00} + lidar_datagram(5))},
        LinkCase{"linux_sll2", 276, sll2(0x86dd, ipv6(udp(2368, lidar_packet(5))))},
        LinkCase{"raw_ipv4", 101, lidar_datagram(5)},
        LinkCase{"raw_ipv6", 101, ipv6(udp(2368, lidar_packet(5)))},
        LinkCase{"linktype_ipv4", 228, lidar_datagram(5)},
        LinkCase{"linktype_ipv6", 229, ipv6(udp(2368, lidar_packet(5)))},
        LinkCase{"bsd_loopback_little_endian", 0, loopback(2, false, lidar_datagram(5))},
        LinkCase{"bsd_loopback_ipv6_big_endian", 0, loopback(30, true, ipv6(udp(2368, lidar_packet(5))))},
        LinkCase{"openbsd_loopback", 108, loopback(24, true, ipv6(udp(2368, lidar_packet(5))))}),
    [](const ::testing::TestParamInfo<LinkCase> &info) { return std::string(info.param.name); });

TEST(OstrelPcap, ImportSkipsAndCountsOtherTraffic) {
    TempDir dir;
    // Serves for its size, 1248, as a captured length, and for its first 30 bytes, which end
    // inside the IPv4 header.
    const Bytes lidar = lidar_frame(1);
    // Fourteen records with the one added below: three are imported and eleven fall under the
    // eight reasons for skipping. Fractions of 12 or less mark the ones to skip.
    std::vector<Record> records = {
        {kStartSeconds, 20'000, lidar_frame(1), std::nullopt},
        {kStartSeconds, 1, ethernet(0x0800, lidar_datagram(2, 2369)), std::nullopt},
        {kStartSeconds, 2, ethernet(0x0800, ipv4(udp(2368, Bytes(512, 1)))), std::nullopt},
        {kStartSeconds, 3, ethernet(0x0800, ipv4(udp(2368, lidar_packet(3)), Ipv4{6})), std::nullopt},
        {kStartSeconds, 4, ethernet(0x0800, ipv4(Bytes(64, 0), Ipv4{1})), std::nullopt},
        {kStartSeconds, 5, ethernet(0x0806, Bytes(28, 0)), std::nullopt},
        {kStartSeconds, 6, ethernet(0x0800, ipv4(udp(2368, lidar_packet(4)), Ipv4{17, 0x2000})), std::nullopt},
        {kStartSeconds, 7, ethernet(0x0800, ipv4(Bytes(800, 0), Ipv4{17, 0x00b9})), std::nullopt},
        {kStartSeconds, 8, ethernet(0x86dd, ipv6(Bytes(800, 0), 44)), std::nullopt},
        {kStartSeconds, 9, lidar_frame(5), 600},
        // The capture ends inside the frame's padding, after the datagram.
        {kStartSeconds, 10'000, lidar_frame(6) + Bytes(4, 0), static_cast<uint32_t>(lidar.size())},
        {kStartSeconds, 11, Bytes(lidar.begin(), lidar.begin() + 30), std::nullopt},
        {kStartSeconds, 15'000, lidar_frame(7), std::nullopt},
    };
    // A UDP length past the IP packet's end.
    Bytes bad_length = lidar_frame(8);
    // Byte 38 is the high byte of the UDP length, so 0x04be (1214) becomes 0x7fbe (32702), while
    // the IP packet leaves room for 1214.
    bad_length[14 + 20 + 4] = 0x7f;
    records.push_back({kStartSeconds, 12, bad_length, std::nullopt});
    const std::string capture = dir.write("mixed.pcap", classic_pcap(1, records));
    const std::string log = dir.file("mixed.log");
    const ToolResult result = run_ostrel({"import", capture, "-o", log});
    ASSERT_EQ(result.status, 0) << result.err;
    // The span runs from the earliest time to the latest, 10 to 20 ms, although the first packet
    // in the capture is the one at 20 ms. The step from 20 back to 10 ms is the one counted as
    // earlier; skipped records are not compared.
    EXPECT_EQ(result.out, "import: 3 lidar packets of 14 records in " + capture + " to VELODYNE in " + log +
                              " (0.01 s)\n"
                              "  from " + time_text(kDriveStart + 10'000) + " to " + time_text(kDriveStart + 20'000) +
                              "\n"
                              "  1 UDP datagrams to other ports, skipped\n"
                              "  1 UDP datagrams to port 2368 not of 1206 bytes, skipped\n"
                              "  1 TCP segments, skipped\n"
                              "  1 IP packets neither UDP nor TCP, skipped\n"
                              "  1 frames that are not IP (ARP, ...), skipped\n"
                              "  3 IP fragments, skipped\n"
                              "  1 records cut short by the snap length, skipped\n"
                              "  2 malformed frames, skipped\n"
                              "  1 packets earlier than the one before them, kept in capture order\n");
    EXPECT_EQ(result.err, "");
    const std::vector<Logged> events = lidar_events(log);
    ASSERT_EQ(events.size(), 3u);
    const int ticks[] = {1, 6, 7};
    const int64_t times[] = {kDriveStart + 20'000, kDriveStart + 10'000, kDriveStart + 15'000};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(events[i].number, static_cast<int64_t>(i));
        EXPECT_EQ(events[i].time, times[i]);
        EXPECT_EQ(events[i].data, lidar_packet(ticks[i])) << i;
    }

    // Another port makes another datagram the lidar's.
    const ToolResult other = run_ostrel({"import", capture, "-o", log, "--port", "2369"});
    ASSERT_EQ(other.status, 0) << other.err;
    const std::vector<Logged> from_2369 = lidar_events(log);
    ASSERT_EQ(from_2369.size(), 1u);
    EXPECT_EQ(from_2369[0].data, lidar_packet(2));
}

TEST(OstrelPcap, ImportsPcapngInNanoseconds) {
    TempDir dir;
    const uint64_t ns = uint64_t{kStartSeconds} * 1'000'000'000 + 123'456'789;
    const std::string capture = dir.write(
        "lidar.pcapng", pcapng({{ns, lidar_frame(1)},
                                {ns + 1'001, lidar_frame(2)},
                                {0xffff'ffff'ffff'ff00, lidar_frame(3)},  // past 2500: no log in ns holds it
                                {ns + 2'002, lidar_frame(4)}}));

    const std::string in_ns = dir.file("ns.log");
    const ToolResult nanoseconds = run_ostrel({"import", capture, "-o", in_ns, "--time-unit", "ns"});
    ASSERT_EQ(nanoseconds.status, 0) << nanoseconds.err;
    const auto first = static_cast<int64_t>(ns);
    EXPECT_EQ(nanoseconds.out, "import: 3 lidar packets of 4 records in " + capture + " to VELODYNE in " + in_ns +
                                   " (0.00 s)\n  from " + time_text(first, TimeUnit::ns) + " to " +
                                   time_text(first + 2'002, TimeUnit::ns) +
                                   "\n  1 lidar packets with times a log cannot hold (is --time-unit right?), "
                                   "skipped\n");
    std::vector<Logged> events = lidar_events(in_ns);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].time, first);
    EXPECT_EQ(events[1].time, first + 1'001);
    EXPECT_EQ(events[2].time, first + 2'002);
    EXPECT_EQ(events[2].stamp, first + 2'002);
    EXPECT_EQ(events[2].data, lidar_packet(4));

    // In microseconds the times are cut to whole microseconds, and even the
    // far one fits.
    const std::string in_us = dir.file("us.log");
    ASSERT_EQ(run_ostrel({"import", capture, "-o", in_us}).status, 0);
    events = lidar_events(in_us);
    ASSERT_EQ(events.size(), 4u);
    // 123'456'789 ns is cut to 123'456, and 1'001 ns later 123'457'790 to 123'457; rounded, they
    // would be 123'457 and 123'458.
    EXPECT_EQ(events[0].time, kDriveStart + 123'456);
    EXPECT_EQ(events[1].time, kDriveStart + 123'457);
    EXPECT_EQ(events[3].time, kDriveStart + 123'458);
    // The third record keeps its place in capture order. As nanoseconds its time is beyond
    // int64_t, but divided by 1000 it fits.
    EXPECT_EQ(events[2].time, static_cast<int64_t>(0xffff'ffff'ffff'ff00 / 1000));
}

struct DamageCase {
    const char *name;
    const char *file;
    std::function<Bytes()> bytes;
    // The number of whole records before the damage. It must be at least 1: the span below takes
    // one from it, and this unsigned type would wrap at 0.
    uint64_t kept;
    // Matched word for word, so a libpcap that phrases it otherwise fails the case.
    const char *reported;  // libpcap's words
};

void PrintTo(const DamageCase &c, std::ostream *os) { *os << c.name; }

class OstrelPcapDamage : public ::testing::TestWithParam<DamageCase> {};

// Three lidar packets 10 ms apart.
std::vector<Record> three_records() {
    std::vector<Record> records;
    for (int k = 0; k < 3; ++k)
        records.push_back({kStartSeconds, static_cast<uint32_t>(k * 10'000), lidar_frame(k), {}});
    return records;
}

TEST_P(OstrelPcapDamage, KeepsThePacketsBeforeTheDamageWithAWarning) {
    const DamageCase &c = GetParam();
    TempDir dir;
    const std::string capture = dir.write(c.file, c.bytes());
    const std::string log = dir.file("kept.log");
    const ToolResult result = run_ostrel({"import", capture, "-o", log});
    // Damage does not fail the import: the status is 0, and standard error carries the warning.
    ASSERT_EQ(result.status, 0) << result.err;
    const std::string kept = std::to_string(c.kept);
    EXPECT_EQ(result.err, "ostrel import: warning: " + capture + " is damaged after record " + kept + " (" +
                              c.reported + "); the log keeps the " + kept + " lidar packets before it\n");
    EXPECT_EQ(result.out.substr(0, result.out.find('\n')),
              "import: " + kept + " lidar packets of " + kept + " records in " + capture + " to VELODYNE in " + log +
                  " (" + seconds_text((c.kept - 1) * 0.01) + " s)");
    const std::vector<Logged> events = lidar_events(log);
    ASSERT_EQ(events.size(), c.kept);
    for (size_t k = 0; k < c.kept; ++k) EXPECT_EQ(events[k].data, lidar_packet(static_cast<int>(k)));
}

INSTANTIATE_TEST_SUITE_P(
    Damage, OstrelPcapDamage,
    ::testing::Values(
        DamageCase{"cut_in_a_record", "cut.pcap",
                   [] {
                       Bytes b = classic_pcap(1, three_records());
                       // Takes 700 bytes off the last frame and leaves 1248 - 700 = 548.
                       b.resize(b.size() - 700);
                       return b;
                   },
                   2, "truncated dump file; tried to read 1248 captured bytes, only got 548"},
        DamageCase{"cut_in_a_record_header", "cut.pcap",
                   [] {
                       Bytes b = classic_pcap(1, three_records());
                       // Takes off the whole last frame and 10 of the 16 header bytes before it,
                       // which leaves 6.
                       b.resize(b.size() - 1248 - 10);
                       return b;
                   },
                   2, "truncated dump file; tried to read 16 header bytes, only got 6"},
        DamageCase{"impossible_length", "bad.pcap",
                   [] {
                       Bytes b = classic_pcap(1, three_records());
                       // The top byte of the second record's captured length: past the file
                       // header, the first record and 8 bytes of the second's header. 0x000004e0
                       // (1248) becomes 0xff0004e0 (4278191328).
                       b[24 + 1264 + 8 + 3] = 0xff;
                       return b;
                   },
                   1, "invalid packet capture length 4278191328, bigger than snaplen of 65535"},
        DamageCase{"pcapng_cut_in_a_block", "cut.pcapng",
                   [] {
                       Bytes b = pcapng({{1'700'000'000'000'000'000, lidar_frame(0)},
                                         {1'700'000'000'010'000'000, lidar_frame(1)}});
                       // libpcap reads the first 8 bytes of a block and then the rest: 1280 - 8 =
                       // 1272 wanted, 1172 there.
                       b.resize(b.size() - 100);
                       return b;
                   },
                   1, "truncated pcapng dump file; tried to read 1272 bytes, only got 1172"},
        DamageCase{"pcapng_block_lengths_disagree", "bad.pcapng",
                   [] {
                       Bytes b = pcapng({{1'700'000'000'000'000'000, lidar_frame(0)},
                                         {1'700'000'000'010'000'000, lidar_frame(1)},
                                         {1'700'000'000'020'000'000, lidar_frame(2)}});
                       // The last block is 1280 bytes long and the 4 before it are the second
                       // one's closing length, so its low byte changes and 1280 (0x500) becomes
                       // 0x555.
                       b[b.size() - 1280 - 4] = 0x55;  // the second packet block's trailing length
                       return b;
                   },
                   1, "block total length in header and trailer don't match"}),
    [](const ::testing::TestParamInfo<DamageCase> &info) { return std::string(info.param.name); });

TEST(OstrelPcap, ImportRefusesWhatIsNoCaptureAndLeavesTheLogAlone) {
    TempDir dir;
    const std::string log = dir.write("earlier.log", "an earlier log");
    const std::string text = dir.write("notes.txt", "not a capture at all, just some notes\n");
    const std::string empty = dir.write("empty.pcap", "");
    Bytes cut_header = classic_pcap(1, {});
    // libpcap reads the 4 bytes of magic first, which leaves 6 of these 10 for the rest of the
    // header.
    cut_header.resize(10);
    const std::string header = dir.write("header.pcap", cut_header);
    const std::string wifi = dir.write("wifi.pcap", classic_pcap(105, three_records()));
    // A well-formed capture with nothing to import: an ARP frame, and a lidar frame of which 100
    // bytes were captured.
    const std::string quiet = dir.write(
        "quiet.pcap", classic_pcap(1, {Record{kStartSeconds, 0, ethernet(0x0806, Bytes(28, 0)), {}},
                                       Record{kStartSeconds, 1, lidar_frame(1), 100}}));
    const struct {
        std::string capture;
        std::string message;
    } cases[] = {
        {text, text + " is not a pcap or pcapng capture: unknown file format"},
        {empty, empty + " is empty, not a capture"},
        {header, header + " is not a pcap or pcapng capture: truncated dump file; tried to read 24 file header "
                          "bytes, only got 6"},
        {dir.path(), dir.path() + " is a directory, not a capture"},
        {dir.file("missing.pcap"), "cannot open " + dir.file("missing.pcap") + ": No such file or directory"},
        {wifi, wifi + " has link type IEEE802_11 (105); captures of Ethernet, Linux cooked (SLL, SLL2), raw IP "
                      "and BSD loopback are read"},
        {quiet, "no lidar packets in " + quiet +
                    ": none of its 2 records is a UDP datagram of 1206 bytes to port 2368"},
    };
    // The output exists beforehand, so the check after each run shows that a refused import leaves
    // it as it was.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.capture);
        const ToolResult result = run_ostrel({"import", c.capture, "-o", log});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "ostrel import: " + c.message + "\n");
        EXPECT_EQ(read_text(log), "an earlier log");
    }
    // Neither a temporary file nor missing.pcap has appeared.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"earlier.log", "empty.pcap", "header.pcap",
                                                              "notes.txt", "quiet.pcap", "wifi.pcap"}));
}

TEST(OstrelPcap, ImportRefusesToWriteOverItsCapture) {
    TempDir dir;
    const std::string capture = dir.write("lidar.pcap", classic_pcap(1, three_records()));
    const Bytes before = read_bytes(capture);
    const ToolResult result = run_ostrel({"import", capture, "-o", capture});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "ostrel import: the output " + capture + " is the capture it reads\n");
    EXPECT_EQ(read_bytes(capture), before);
}

}  // namespace
}  // namespace ostrel::test
