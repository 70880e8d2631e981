/*
 * Keeps a single terminal line on standard error up to date by rewriting it in place. Updates that
 * pass the header's call counter reach draw(), which skips the first second and then redraws at
 * most ten times a second. draw() sets shown_, and clear() erases the line only when that is set.
 * The destructor calls clear(), so no bar stays behind.
 */
#include "progress.h"

#include <unistd.h>

#include <cstdio>

namespace ostrel {
namespace {

// 1536 gives "1.5 KiB"; plain bytes get no decimal, and TiB is the last unit however large the
// number.
std::string human_bytes(double bytes) {
    const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    while (bytes >= 1024 && unit < 4) {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
    return text;
}

}  // namespace

Progress::Progress(std::string label, int64_t total)
    : label_(std::move(label)), total_(total), enabled_(isatty(STDERR_FILENO) == 1),
      start_(std::chrono::steady_clock::now()), last_draw_(start_) {}

Progress::~Progress() { clear(); }

void Progress::clear() {
    if (!shown_) return;
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    shown_ = false;
}

void Progress::draw(int64_t done) {
    const auto now = std::chrono::steady_clock::now();
    // Waiting a second also keeps `elapsed` at 1 or more for the division below.
    if (now - start_ < std::chrono::seconds(1) || now - last_draw_ < std::chrono::milliseconds(100))
        return;
    last_draw_ = now;
    shown_ = true;
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    const double fraction = total_ > 0 ? static_cast<double>(done) / static_cast<double>(total_) : 1.0;
    const double rate = static_cast<double>(done) / elapsed;
    const double left = rate > 0 ? static_cast<double>(total_ - done) / rate : 0.0;
    constexpr int kWidth = 30;
    const int filled = static_cast<int>(fraction * kWidth);
    std::string bar(static_cast<size_t>(filled), '#');
    bar.resize(kWidth, '.');
    std::fprintf(stderr, "\r\033[K%s [%s] %3.0f%% %s / %s  %s/s  %.0fs left", label_.c_str(), bar.c_str(),
                 fraction * 100, human_bytes(static_cast<double>(done)).c_str(),
                 human_bytes(static_cast<double>(total_)).c_str(), human_bytes(rate).c_str(), left);
    std::fflush(stderr);
}

}  // namespace ostrel
