// Output files that appear complete or not at all. A regular file (or a
// name not yet taken) is written under a temporary name beside it and
// renamed over it only once everything is written and on disk, so a full
// disk, an error or a terminating signal (SIGINT, SIGTERM, SIGHUP, SIGPIPE,
// SIGXFSZ) leaves an earlier file of that name as it was and no partial
// file behind. Devices, pipes and standard output cannot be replaced and
// are written directly.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace ostrel {

// What a path of "-" names: a file of that name, or standard output for
// the outputs that can be streamed there.
enum class Dash { file, standard_output };

class OutputFile {
public:
    // Opens the output of `path`. Throws Failure ("cannot create PATH:
    // reason").
    explicit OutputFile(std::string path, Dash dash = Dash::file);
    // Without commit(), removes the temporary file; an existing target is
    // left untouched.
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    // The name asked for, for messages.
    const std::string &path() const { return path_; }
    // Where the bytes go until commit(): the temporary file, or the target
    // itself when it is written directly.
    const std::string &written_path() const { return written_; }
    // False for a target written directly (device, pipe, standard output).
    bool replaces() const { return !temporary_.empty(); }
    // Whether the bytes written can be rewritten with fseek (not a pipe).
    bool seekable() const { return seekable_; }

    // Writes `n` bytes; throws Failure ("cannot write PATH: reason") at the
    // first failure, so that a full disk stops the work at once.
    void write(const void *bytes, size_t n) {
        if (n > 0 && std::fwrite(bytes, 1, n, file_) != n) {
            fail(errno);
            throw_write_error();
        }
        written_bytes_ += n;
        if (written_bytes_ - writeback_from_ >= kWritebackStep) start_writeback();
    }
    // The stream, for writers that cannot let an exception through (a C
    // library's callback); they report a failed call with fail().
    FILE *stream() const { return file_; }
    // Keeps the first error (an errno value) for the message of commit().
    void fail(int error) {
        if (error_ == 0) error_ = error != 0 ? error : EIO;
    }
    bool failed() const { return error_ != 0; }

    // Flushes the stream and, for a file, to disk. Throws Failure ("cannot
    // write PATH: reason") when anything failed so far.
    void flush();
    // flush(), then puts the file in place under its name. Throws Failure.
    void commit();

private:
    // A file that will be synced before it is put in place has what was
    // written so far sent to disk at every step, so that the disk works
    // while the rest is written and the sync at the end waits only for the
    // last step.
    static constexpr uint64_t kWritebackStep = 32 << 20;
    void start_writeback();
    // Removes the temporary file unless committed, and lets go of it.
    void discard();
    [[noreturn]] void throw_write_error() const;

    std::string path_;       // as asked
    std::string target_;     // the file replaced: path_, or what a link names
    std::string temporary_;  // empty when written directly
    std::string written_;
    static constexpr size_t kBufferBytes = 1 << 20;
    std::unique_ptr<char[]> buffer_;  // the stream's, outliving it
    FILE *file_ = nullptr;
    bool seekable_ = false;
    bool committed_ = false;
    int error_ = 0;
    int slot_ = -1;  // in the registry of temporary files to remove on a signal
    uint64_t written_bytes_ = 0;   // passed to write()
    uint64_t writeback_from_ = 0;  // the first byte not yet sent to disk
};

}  // namespace ostrel
