// ostrel export's options, shared by its two outputs: an MCAP file for the
// robotics viewers and a pcap capture of the lidar packets.
#pragma once

#include <string>

#include "lidar_options.h"
#include "mcap_export.h"
#include "options.h"

namespace ostrel::tool {

struct ExportOptions {
    // The log, the lidar set-up and -j, --time-unit; the window comes from
    // the selection's --start and --end.
    LidarOptions lidar;
    SelectionOptions selection;
    std::string output;
    std::string format;  // mcap or pcap; empty: from the output's name
    int zstd_level = McapExportOptions{}.zstd_level;
};

// The lidar packets of the chosen channel inside the window, as a classic
// pcap capture; prints a summary on stdout. Throws Failure.
void run_export_pcap(const ExportOptions &options);

// Every selected channel as MCAP messages; prints a summary on stdout.
// Throws Failure.
void run_export_mcap(const ExportOptions &options);

}  // namespace ostrel::tool
