#include "export.h"
#include "failure.h"

namespace ostrel::tool {

void run_export_pcap(const ExportOptions &) { throw Failure("not built yet"); }

}  // namespace ostrel::tool
