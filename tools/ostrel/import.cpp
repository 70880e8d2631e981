// ostrel import: a lidar capture (pcap, pcapng) as a new log.
#include "command.h"
#include "failure.h"
#include "lidar_commands.h"

namespace ostrel::tool {

Command add_import(CLI::App &parent) {
    CLI::App *app = parent.add_subcommand("import", "A lidar capture (pcap or pcapng) as a new log");
    return command_running(app, [] { throw Failure("not built yet"); });
}

}  // namespace ostrel::tool
