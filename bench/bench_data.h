// Where the benchmarks keep their synthetic data: OSTREL_BENCH_DATA
// (default: bench-data under the working directory), written once and
// reused by every run and every benchmark program.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "synth_drive.h"

namespace ostrel::bench {

inline std::string data_dir() {
    const char *dir = std::getenv("OSTREL_BENCH_DATA");
    std::string d = dir != nullptr ? dir : "bench-data";
    std::filesystem::create_directories(d);
    return d;
}

// The synthetic drives' vehicle configuration.
inline const std::string &config_path() {
    static const std::string path = [] {
        const std::string p = data_dir() + "/points-drive.cfg";
        Config *config = synth_config(SynthCamera{});
        write_config(config, p);
        config_free(config);
        return p;
    }();
    return path;
}

// The synthetic drive of `seconds`, as `ostrel synth` and the demo write it.
inline std::string drive(int seconds) {
    const std::string p = data_dir() + "/points-drive-" + std::to_string(seconds) + "s.log";
    struct stat st;
    if (stat(p.c_str(), &st) != 0) {
        SynthOptions options;
        options.seconds = seconds;
        write_synthetic_drive(options, p + ".part");
        std::filesystem::rename(p + ".part", p);
    }
    return p;
}

}  // namespace ostrel::bench
