// A progress bar on standard error for long work: bytes done of the total,
// rate and time left. It appears only when standard error is a terminal
// and the work has run for a second, so short runs and redirected output
// stay clean.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace ostrel {

class Progress {
public:
    Progress(std::string label, int64_t total);
    ~Progress();
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;

    // Cheap enough to call for every event.
    void update(int64_t done) {
        if (enabled_ && ++calls_ % 256 == 0) draw(done);
    }
    // Takes the bar off the screen, before other output goes to the same
    // terminal; the next update draws it again.
    void clear();

private:
    void draw(int64_t done);

    std::string label_;
    int64_t total_;
    bool enabled_;
    bool shown_ = false;
    uint64_t calls_ = 0;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_draw_;
};

}  // namespace ostrel
