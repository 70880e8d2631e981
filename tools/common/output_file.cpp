#include "output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "failure.h"

namespace ostrel {
namespace {

// The signals that end a run from outside, or at the file-size limit:
// each removes the temporary files first.
constexpr int kTerminatingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ};

// The temporary files alive now, for the signal handler to remove. Each
// slot points into an OutputFile's own name, which outlives its slot.
constexpr int kSlots = 16;
std::atomic<const char *> live_temporaries[kSlots];
static_assert(std::atomic<const char *>::is_always_lock_free);

void remove_temporaries(int signal_number) {
    for (std::atomic<const char *> &slot : live_temporaries)
        if (const char *name = slot.load()) unlink(name);
    // Die of the signal as if it had not been caught, so that the exit
    // status tells the caller what happened.
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

void install_handlers() {
    static const bool installed = [] {
        struct sigaction action {};
        action.sa_handler = remove_temporaries;
        sigemptyset(&action.sa_mask);
        for (int s : kTerminatingSignals) sigaddset(&action.sa_mask, s);
        for (int s : kTerminatingSignals) {
            struct sigaction old {};
            // A signal ignored by whoever started us (nohup, a background
            // job) stays ignored, and a handler of the program's stays.
            if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) sigaction(s, &action, nullptr);
        }
        return true;
    }();
    (void)installed;
}

// Holds the terminating signals off while a temporary file is created and
// registered, so that none can appear unregistered.
class SignalsHeld {
public:
    SignalsHeld() {
        sigset_t held;
        sigemptyset(&held);
        for (int s : kTerminatingSignals) sigaddset(&held, s);
        pthread_sigmask(SIG_BLOCK, &held, &before_);
    }
    ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
    SignalsHeld(const SignalsHeld &) = delete;
    SignalsHeld &operator=(const SignalsHeld &) = delete;

private:
    sigset_t before_;
};

int take_slot(const char *name) {
    for (int i = 0; i < kSlots; ++i) {
        const char *empty = nullptr;
        if (live_temporaries[i].compare_exchange_strong(empty, name)) return i;
    }
    return -1;
}

// The permissions an ordinary new file gets: 0666 less the umask, which
// can only be read by setting it.
mode_t new_file_mode() {
    static const mode_t mode = [] {
        const mode_t mask = umask(0);
        umask(mask);
        return static_cast<mode_t>(0666 & ~mask);
    }();
    return mode;
}

// The regular file that `path` stands for: itself, or the file a symbolic
// link names, which is replaced while the link stays.
std::string replaced_file(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

std::string temporary_template(const std::string &target) {
    const size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    return dir + "." + base + ".XXXXXX";
}

}  // namespace

OutputFile::OutputFile(std::string path, Dash dash) : path_(std::move(path)) {
    const bool to_stdout = dash == Dash::standard_output && path_ == "-";
    int fd = -1;
    struct stat st;
    if (to_stdout) {
        std::fflush(stdout);
        fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
        written_ = path_;
    } else if (stat(path_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        fd = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
        written_ = path_;
    } else {
        install_handlers();
        target_ = replaced_file(path_);
        const SignalsHeld held;
        std::string name = temporary_template(target_);
        fd = mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0) {
            temporary_ = std::move(name);
            written_ = temporary_;
            slot_ = take_slot(temporary_.c_str());
        }
    }
    if (fd >= 0 && slot_ < 0 && !temporary_.empty()) {
        close(fd);
        discard();
        throw Failure("cannot create " + path_ + ": too many output files open at once");
    }
    if (fd >= 0 && (temporary_.empty() || fchmod(fd, new_file_mode()) == 0)) file_ = fdopen(fd, "wb");
    if (file_ == nullptr) {
        const int error = errno;
        if (fd >= 0) close(fd);
        discard();
        throw Failure("cannot create " + path_ + ": " + std::strerror(error));
    }
    // Writers that write an event or a record at a time would otherwise
    // make a system call every few kilobytes.
    buffer_ = std::make_unique_for_overwrite<char[]>(kBufferBytes);
    std::setvbuf(file_, buffer_.get(), _IOFBF, kBufferBytes);
    seekable_ = !to_stdout && std::fseek(file_, 0, SEEK_CUR) == 0;
}

OutputFile::~OutputFile() { discard(); }

void OutputFile::discard() {
    if (!committed_ && !temporary_.empty()) unlink(temporary_.c_str());
    if (slot_ >= 0) live_temporaries[slot_].store(nullptr);
    slot_ = -1;
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
}

void OutputFile::flush() {
    if (file_ == nullptr) throw_write_error();
    if (std::fflush(file_) != 0) fail(errno);
    if (!failed() && !temporary_.empty() && fsync(fileno(file_)) != 0) fail(errno);
    if (failed()) throw_write_error();
}

void OutputFile::commit() {
    flush();
    FILE *file = file_;
    file_ = nullptr;
    if (std::fclose(file) != 0) fail(errno);
    if (!failed() && !temporary_.empty() && std::rename(temporary_.c_str(), target_.c_str()) != 0) fail(errno);
    if (failed()) throw_write_error();
    committed_ = true;
    discard();
}

void OutputFile::start_writeback() {
    // Only a hint: bytes still in the stream's buffer go at the sync, and
    // any error shows there too.
    if (!temporary_.empty())
        sync_file_range(fileno(file_), static_cast<off64_t>(writeback_from_),
                        static_cast<off64_t>(written_bytes_ - writeback_from_), SYNC_FILE_RANGE_WRITE);
    writeback_from_ = written_bytes_;
}

void OutputFile::throw_write_error() const {
    throw Failure("cannot write " + path_ + ": " + std::strerror(error_ != 0 ? error_ : EIO));
}

}  // namespace ostrel
