// Bytes as a network capture (pcap or pcapng) imported as a log of lidar
// packets, the log going nowhere.
//
// Properties: a file the import does not refuse is read without fault, and
// every packet it writes, and every datagram it skips, is a record it read.
#include "failure.h"
#include "fuzz_support.h"
#include "log_writer.h"
#include "pcap_capture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    ostrel::fuzz::MemoryFile file(bytes, size);
    ostrel::LogWriter writer("/dev/null");
    try {
        const ostrel::CaptureImportCounts counts = ostrel::import_lidar_capture(file.path(), writer, {});
        uint64_t skipped = 0;
        for (uint64_t n : counts.skipped) skipped += n;
        FUZZ_CHECK(counts.packets + skipped <= counts.records);
        FUZZ_CHECK(counts.packets == 0 || counts.earliest <= counts.latest);
    } catch (const ostrel::Failure &) {
        // Not a capture, or one of another link type: refused with a message.
    }
    return 0;
}
