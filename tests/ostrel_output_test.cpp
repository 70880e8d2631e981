// Every file the tool writes appears complete or not at all: a full disk or
// a signal in the middle of writing leaves neither a partial file nor a
// temporary one, and an earlier file of the name as it was.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "ostrel_tool.h"

namespace {

using ostrel::test::names_in;
using ostrel::test::read_text;
using ostrel::test::TempDir;
using ostrel::test::ToolResult;

// How the tool is started.
struct Child {
    rlim_t file_size_limit = RLIM_INFINITY;
    bool ignore_file_size_signal = true;  // a write past the limit then fails with EFBIG
    mode_t umask = 022;
};

// The tool running with `args`, its standard output and error going to
// files of its own directory.
class Running {
public:
    Running(const std::vector<std::string> &args, const Child &child) {
        std::vector<std::string> argv_text = {OSTREL_TOOL_PATH};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (std::string &a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string out = io_.file("stdout"), err = io_.file("stderr");
        // Everything is prepared before fork: the child only calls what is
        // safe between fork and exec.
        pid_ = fork();
        if (pid_ != 0) return;
        const rlimit limit{child.file_size_limit, child.file_size_limit};
        setrlimit(RLIMIT_FSIZE, &limit);
        // As an interactive shell starts it, whoever started the tests.
        for (int s : {SIGINT, SIGTERM, SIGHUP}) signal(s, SIG_DFL);
        if (child.ignore_file_size_signal) signal(SIGXFSZ, SIG_IGN);
        umask(child.umask);
        dup2(open("/dev/null", O_RDONLY), 0);
        dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
        dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
        execv(OSTREL_TOOL_PATH, argv.data());
        _exit(127);
    }
    Running(const Running &) = delete;
    Running &operator=(const Running &) = delete;
    ~Running() {
        if (pid_ > 0 && !waited_) finish();
    }

    pid_t pid() const { return pid_; }
    bool exited() const {
        siginfo_t info{};
        return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
    }

    // The exit status, or 128 and the signal that ended the tool.
    ToolResult finish() {
        ToolResult result;
        int status = 0;
        if (waitpid(pid_, &status, 0) == pid_)
            result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        waited_ = true;
        result.out = read_text(io_.file("stdout"));
        result.err = read_text(io_.file("stderr"));
        return result;
    }

private:
    TempDir io_;
    pid_t pid_ = -1;
    bool waited_ = false;
};

ToolResult run(const std::vector<std::string> &args, const Child &child = {}) {
    return Running(args, child).finish();
}

// A synthetic drive of 0.4 s and its configuration, made once.
struct Drive {
    TempDir dir;
    std::string log = dir.file("drive.log");
    std::string cfg = dir.file("drive.cfg");
    Drive() {
        const ToolResult made = run({"synth", "-o", log, "--seconds", "0.4"});
        EXPECT_EQ(made.status, 0) << made.err;
    }
};

const Drive &drive() {
    static const Drive made;
    return made;
}

// A command and the file it writes: `args` of the directory it writes in
// and the path of that file (per-sweep files are named by the command).
struct Writing {
    const char *name;
    std::string file;
    std::function<std::vector<std::string>(const std::string &dir, const std::string &path)> args;
    std::string dev_null_error;  // what -o /dev/null says, when it cannot work
};

std::vector<Writing> writing_commands() {
    using Args = std::vector<std::string>;
    const Drive &d = drive();
    return {
        {"cut", "cut.log", [&](const std::string &, const std::string &path) { return Args{"cut", d.log, "-o", path}; }, ""},
        {"recover", "fixed.log",
         [&](const std::string &, const std::string &path) { return Args{"recover", d.log, "-o", path}; },
         // A recovered log is read back, which a device cannot be.
         "ostrel recover: /dev/null is not a regular file: the recovered log is read back\n"},
        {"synth", "s.log",
         [](const std::string &dir, const std::string &path) {
             return Args{"synth", "-o", path, "--config-out", dir + "/s.cfg", "--seconds", "0.1"};
         }, ""},
        {"points", "cloud.ply",
         [&](const std::string &, const std::string &path) {
             return Args{"points", d.log, "--config", d.cfg, "-o", path, "--format", "ply"};
         }, ""},
        {"points", "sweep_000000_0.000000s.pcd",
         [&](const std::string &dir, const std::string &) {
             return Args{"points", d.log, "--config", d.cfg, "--per-sweep", dir, "--format", "pcd"};
         }, ""},
        {"render", "top.png",
         [&](const std::string &, const std::string &path) {
             return Args{"render", d.log, "--config", d.cfg, "-o", path};
         }, ""},
        {"overlay", "frame.png",
         [&](const std::string &, const std::string &path) {
             return Args{"overlay", d.log, "--config", d.cfg, "--camera", "camera", "--time", "+0.2s", "-o", path};
         }, ""},
    };
}

TEST(OstrelOutput, AFullDiskLeavesNoFileAndKeepsTheEarlierOne) {
    Child full;
    full.file_size_limit = 8192;
    for (const Writing &command : writing_commands()) {
        SCOPED_TRACE(command.file);
        TempDir out;
        const std::string path = out.file(command.file);
        const std::vector<std::string> args = command.args(out.path(), path);
        const std::string message = "ostrel " + std::string(command.name) + ": cannot write " + path +
                                    ": File too large\n";

        const ToolResult fresh = run(args, full);
        EXPECT_EQ(fresh.status, 1);
        EXPECT_EQ(fresh.err, message);
        EXPECT_EQ(names_in(out.path()), std::vector<std::string>{});

        out.write(command.file, "earlier\n");
        const ToolResult again = run(args, full);
        EXPECT_EQ(again.status, 1);
        EXPECT_EQ(again.err, message);
        EXPECT_EQ(names_in(out.path()), std::vector<std::string>{command.file});
        EXPECT_EQ(read_text(path), "earlier\n");
    }
}

TEST(OstrelOutput, EveryCommandWritesToDevNull) {
    struct stat before;
    ASSERT_EQ(stat("/dev/null", &before), 0);
    for (const Writing &command : writing_commands()) {
        // The per-sweep files go into a directory.
        if (command.file.starts_with("sweep_")) continue;
        SCOPED_TRACE(command.file);
        TempDir out;
        const ToolResult result = run(command.args(out.path(), "/dev/null"));
        EXPECT_EQ(result.status, command.dev_null_error.empty() ? 0 : 1) << result.err;
        EXPECT_EQ(result.err, command.dev_null_error);
    }
    struct stat after;
    ASSERT_EQ(stat("/dev/null", &after), 0);
    EXPECT_TRUE(S_ISCHR(after.st_mode));
    EXPECT_EQ(after.st_rdev, before.st_rdev);
}

TEST(OstrelOutput, ADeviceThatIsFullIsReportedWithTheReason) {
    const Drive &d = drive();
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"cut", d.log, "-o", "/dev/full"}, "ostrel cut: cannot write /dev/full: No space left on device\n"},
        {{"points", d.log, "--config", d.cfg, "-o", "/dev/full", "--format", "csv"},
         "ostrel points: cannot write /dev/full: No space left on device\n"},
        {{"synth", "-o", "/dev/null", "--config-out", "/dev/full", "--seconds", "0.01"},
         "ostrel synth: cannot write /dev/full: No space left on device\n"},
    };
    for (const auto &c : cases) {
        const ToolResult result = run(c.args);
        EXPECT_EQ(result.status, 1) << c.args[0];
        EXPECT_EQ(result.err, c.message);
    }
}

TEST(OstrelOutput, PointsStreamCsvButNeedAFileForTheBinaryHeaders) {
    const Drive &d = drive();
    TempDir out;
    const std::vector<std::string> points = {"points", d.log, "--config", d.cfg, "--end", "+0.01s", "-o"};
    auto with = [&](std::vector<std::string> tail) {
        std::vector<std::string> args = points;
        args.insert(args.end(), tail.begin(), tail.end());
        return args;
    };

    const ToolResult csv = run(with({"-", "--format", "csv"}));
    ASSERT_EQ(csv.status, 0) << csv.err;
    EXPECT_EQ(csv.out.rfind("x,y,z,intensity,ring,laser,time\n", 0), 0u);
    EXPECT_GT(std::count(csv.out.begin(), csv.out.end(), '\n'), 1000);
    // The report makes way for the points.
    EXPECT_EQ(csv.err.rfind("points: ", 0), 0u) << csv.err;
    EXPECT_NE(csv.err.find("  written to -\n"), std::string::npos) << csv.err;

    const ToolResult ply = run(with({"-", "--format", "ply"}));
    EXPECT_EQ(ply.status, 2);
    EXPECT_EQ(ply.err, "ostrel points: cannot write a PLY to standard output: its header holds the point count, so it "
                       "needs a file; CSV can be streamed\n");
    EXPECT_EQ(ply.out, "");

    // A pipe: CSV goes through, a PCD is refused before anything is written.
    const std::string fifo = out.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const char *format : {"csv", "pcd"}) {
        std::string received;
        std::thread reader([&] { received = read_text(fifo); });
        const ToolResult result = run(with({fifo, "--format", format}));
        // Lets the reader go should the tool have failed before opening it.
        const int unblock = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (unblock >= 0) close(unblock);
        reader.join();
        if (std::string(format) == "csv") {
            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_EQ(received, csv.out);
        } else {
            EXPECT_EQ(result.status, 2);
            EXPECT_EQ(result.err, "ostrel points: cannot write a PCD to " + fifo +
                                      ": its header holds the point count, so it needs a file; CSV can be streamed\n");
            EXPECT_EQ(received, "");
        }
    }
    EXPECT_EQ(names_in(out.path()), std::vector<std::string>{"fifo"});
}

// The tool writing a long CSV over an earlier file, with `meanwhile`
// called as it starts, given the tool and the output's directory.
struct Ended {
    ToolResult result;
    std::vector<std::string> left;  // in the output's directory
    std::string target;             // what the earlier file holds then
};

Ended write_over_earlier(const std::function<void(const Running &, const std::string &)> &meanwhile,
                         const Child &child = {}) {
    const Drive &d = drive();
    TempDir out;
    const std::string target = out.write("cloud.csv", "earlier\n");
    Running tool({"points", d.log, "--config", d.cfg, "-o", target}, child);
    meanwhile(tool, out.path());
    Ended ended;
    ended.result = tool.finish();
    ended.left = names_in(out.path());
    ended.target = read_text(target);
    return ended;
}

TEST(OstrelOutput, AnInterruptedRunLeavesNoTemporaryFileAndKeepsTheEarlierOne) {
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal_number));
        const Ended ended = write_over_earlier([&](const Running &tool, const std::string &dir) {
            // Stopped once its temporary file is there beside the earlier one.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (names_in(dir).size() < 2 && !tool.exited() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            EXPECT_EQ(names_in(dir).size(), 2u) << "no temporary file seen while the tool ran";
            kill(tool.pid(), signal_number);
        });
        // Ended by the signal itself, as if it had not been caught.
        EXPECT_EQ(ended.result.status, 128 + signal_number) << ended.result.err;
        EXPECT_EQ(ended.left, std::vector<std::string>{"cloud.csv"});
        EXPECT_EQ(ended.target, "earlier\n");
    }
}

TEST(OstrelOutput, TheFileSizeLimitSignalLeavesNoTemporaryFile) {
    Child limited;
    limited.file_size_limit = 1 << 20;
    limited.ignore_file_size_signal = false;
    const Ended ended = write_over_earlier([](const Running &, const std::string &) {}, limited);
    EXPECT_EQ(ended.result.status, 128 + SIGXFSZ) << ended.result.err;
    EXPECT_EQ(ended.left, std::vector<std::string>{"cloud.csv"});
    EXPECT_EQ(ended.target, "earlier\n");
}

TEST(OstrelOutput, AWrittenFileHasTheOrdinaryPermissions) {
    const std::string log = drive().log;
    TempDir out;
    for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{002}}) {
        Child child;
        child.umask = mask;
        const std::string target = out.file("cut.log");
        const ToolResult result = run({"cut", log, "-o", target, "--end", "+0.01s"}, child);
        ASSERT_EQ(result.status, 0) << result.err;
        struct stat st;
        ASSERT_EQ(stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask) << std::oct << mask;
    }
}

TEST(OstrelOutput, ALinkStaysAndTheFileItNamesIsReplaced) {
    const std::string log = drive().log;
    TempDir out;
    const std::string real = out.write("real.log", "earlier\n");
    const std::string link = out.file("link.log");
    ASSERT_EQ(symlink("real.log", link.c_str()), 0);
    const ToolResult result = run({"cut", log, "-o", link, "-c", "^POSE$", "--end", "+0.05s"});
    ASSERT_EQ(result.status, 0) << result.err;
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(read_text(real).size(), 5u * 176) << "five pose records";
    EXPECT_EQ(names_in(out.path()), (std::vector<std::string>{"link.log", "real.log"}));
}

}  // namespace
