// ostrel play as a user runs it: the built tool serving a synthesised drive
// over HTTP, asked with httplib's client; what it listens on, what it says
// on the way, and many clients at once.
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <sstream>
#include <thread>

#include "ostrel_tool.h"

namespace {

using Json = nlohmann::json;
using ostrel::test::run_ostrel;

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with a macro and Clang through __has_feature. The Clang test sits
// in an #if of its own, because a compiler without __has_feature could not parse the call even
// behind a defined() on the same line. The memory limit in the fifty-client test depends on this
// flag.
constexpr bool kSanitised = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitised = true;
#else
constexpr bool kSanitised = false;
#endif
#else
constexpr bool kSanitised = false;
#endif
using ostrel::test::TempDir;

// A 2-second drive and the tool's view of it, made once for the suite.
struct Drive {
    // Declared before log and cfg, whose initialisers call it; members are built in the order they
    // are declared.
    TempDir dir;
    std::string log = dir.file("drive.log");
    std::string cfg = dir.file("drive.cfg");
    Json info;
    int64_t start = 0, end = 0;
    // The checks are EXPECT because an ASSERT returns from its function, which gtest does not
    // allow in a constructor. Json::parse throws here if the tool printed anything but JSON.
    Drive() {
        const auto synth = run_ostrel({"synth", "-o", log, "--config-out", cfg, "--seconds", "2"});
        EXPECT_EQ(synth.status, 0) << synth.err;
        const auto result = run_ostrel({"info", log, "--json"});
        EXPECT_EQ(result.status, 0) << result.err;
        info = Json::parse(result.out);
        // The tool writes times as decimal strings. As integers the tests can step from them by
        // single ticks, as in end + 1.
        start = std::stoll(info["start"].get<std::string>());
        end = std::stoll(info["end"].get<std::string>());
    }
};

// One `ostrel play` process, stopped (SIGTERM, then SIGKILL) when the
// fixture goes, whatever the test did.
class PlayServer {
public:
    // Returns once the server has printed its first line, so a test may send requests at once.
    // Whatever goes wrong on the way, port_ stays 0 and listening() is false, which the tests
    // check before anything else.
    explicit PlayServer(const Drive &drive, const std::vector<std::string> &extra = {}) : err_(dir_.file("stderr")) {
        std::vector<std::string> args = {OSTREL_TOOL_PATH, "play", drive.log, "--config", drive.cfg};
        args.insert(args.end(), extra.begin(), extra.end());
        // Port 0 lets the kernel pick a free port, so servers running side by side do not collide.
        // The port really taken is read back from the first line.
        if (std::find(extra.begin(), extra.end(), "--port") == extra.end()) args.insert(args.end(), {"--port", "0"});
        int out[2];
        // Close-on-exec keeps both pipe ends out of the child. The copy that dup2 makes on
        // descriptor 1 does not inherit the flag, so the child is left with its standard output
        // alone.
        if (pipe2(out, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // Standard error goes to a file, not a second pipe: err() can read it at any moment, and
        // the server cannot block on output nobody is draining.
        posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The pointers lead into the strings of args, so args must stay alive and unchanged until
        // posix_spawn has returned. The list ends with a null pointer, as exec requires.
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // posix_spawn returns its error instead of setting errno, and the pid is unspecified after
        // a failure; -1 is what stop() takes to mean that there is no process.
        if (posix_spawn(&pid_, OSTREL_TOOL_PATH, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The parent must give up its write end before reading. While it is open the pipe never
        // reports its end, and a server that died at once would cost read_line() the full minute.
        close(out[1]);
        out_ = out[0];
        EXPECT_GT(pid_, 0) << "cannot start " << OSTREL_TOOL_PATH;
        first_line_ = read_line();
        const std::string prefix = "ostrel play: http://";
        const size_t colon = first_line_.rfind(':');
        if (first_line_.rfind(prefix, 0) == 0 && colon != std::string::npos && first_line_.back() == '/') {
            host_ = first_line_.substr(prefix.size(), colon - prefix.size());
            port_ = std::atoi(first_line_.c_str() + colon + 1);
        }
    }
    ~PlayServer() { stop(); }
    PlayServer(const PlayServer &) = delete;
    PlayServer &operator=(const PlayServer &) = delete;

    bool listening() const { return port_ > 0; }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    const std::string &first_line() const { return first_line_; }
    std::string err() const { return ostrel::test::read_text(err_); }
    // Goes to loopback unless told otherwise, whatever address the server was bound to. The long
    // read timeout leaves room for a slow frame on a loaded machine.
    httplib::Client client(const std::string &host = "127.0.0.1") const {
        httplib::Client c(host, port_);
        c.set_connection_timeout(10);
        c.set_read_timeout(60);
        return c;
    }

    // Ends the server and gives its exit status (128 + signal when killed)
    // with the rest of its standard output.
    std::pair<int, std::string> stop() {
        // A second call returns what the first one stored, so a test can stop the server itself
        // and leave the destructor nothing to do. A server that never started gives -1 and an
        // empty string.
        if (pid_ <= 0) return {status_, rest_};
        kill(pid_, SIGTERM);
        int status = 0;
        bool ended = false;
        // Up to 1000 looks 10 ms apart, about ten seconds, for an orderly exit. WNOHANG makes
        // waitpid return at once while the process is still running.
        for (int i = 0; i < 1000 && !ended; ++i) {
            ended = waitpid(pid_, &status, WNOHANG) == pid_;
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!ended) {
            ADD_FAILURE() << "ostrel play did not stop on SIGTERM";
            kill(pid_, SIGKILL);
            // SIGKILL cannot be ignored, so this wait may block; it also reaps the process and
            // fills in status.
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
        // An exit code is passed on as it is; death by SIGKILL, signal 9, gives 137.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // What the server wrote stays in the pipe after it has exited, so it can be read now, up
        // to the end of the stream. read_line() also returns an empty string for a blank line,
        // which ends the loop too.
        for (std::string line; !(line = read_line()).empty();) rest_ += line + "\n";
        close(out_);
        out_ = -1;
        return {status_, rest_};
    }

private:
    // A line of the server's standard output without its newline; empty
    // at the end or after a minute of silence.
    std::string read_line() {
        std::string line;
        for (;;) {
            pollfd p{out_, POLLIN, 0};
            // A negative descriptor is tested first because poll ignores such entries and would
            // sit out the whole timeout. The minute applies to each byte, so it starts again
            // whenever a character arrives.
            if (out_ < 0 || poll(&p, 1, 60'000) <= 0) return line;
            char c;
            // One byte at a time, so nothing beyond the newline is taken from the pipe and the
            // next call starts exactly there. At the end of the stream a line without a newline is
            // still returned.
            if (read(out_, &c, 1) != 1 || c == '\n') return line;
            line += c;
        }
    }

    TempDir dir_;
    std::string err_;
    pid_t pid_ = -1;
    int out_ = -1;
    std::string first_line_, host_, rest_;
    int port_ = 0;
    int status_ = -1;
};

class OstrelPlay : public testing::Test {
protected:
    // Runs once before the first test of the suite. gtest makes a new fixture object for every
    // test, so the shared drive has to hang on a static pointer; the tests only read it.
    static void SetUpTestSuite() { drive_ = new Drive; }
    static void TearDownTestSuite() {
        delete drive_;
        drive_ = nullptr;
    }
    static Drive *drive_;
};
Drive *OstrelPlay::drive_ = nullptr;

// The frame's JSON head, after checking the body's layout; null when it is
// malformed.
Json frame_head(const std::string &body, size_t *points = nullptr) {
    // A body is a 4-byte little-endian length, that many bytes of JSON, then 20 bytes for each
    // point.
    if (body.size() < 4) return nullptr;
    uint32_t length = 0;
    // The cast to uint8_t comes first because char may be signed, and a byte above 127 would
    // otherwise spread ones over the higher bits. Bytes 08 01 00 00 give 8 + 256 = 264.
    for (int i = 0; i < 4; ++i) length |= static_cast<uint32_t>(static_cast<uint8_t>(body[i])) << (8 * i);
    // A head length divisible by 4 keeps the points at an offset divisible by 4. The size is
    // compared before it is subtracted, since the unsigned difference would wrap. With a head of
    // 264 bytes, a body of 2268 leaves 2000, which is 100 points.
    if (length % 4 != 0 || 4 + static_cast<size_t>(length) > body.size() || (body.size() - 4 - length) % 20 != 0)
        return nullptr;
    // With false as the third argument a parse error comes back as a discarded value instead of an
    // exception.
    Json head = Json::parse(body.substr(4, length), nullptr, false);
    if (head.is_discarded() || !head.is_object()) return nullptr;
    if (points != nullptr) *points = (body.size() - 4 - length) / 20;
    return head;
}

// Status, content type and JSON body of a GET, or why there is none.
struct Answer {
    // Stays 0 when no response came at all, which no expected status equals.
    int status = 0;
    std::string type;
    Json body;
};

// A transport error is recorded as a test failure here and answered with an empty Answer, so
// callers need not look at httplib's result. A body that is not JSON gives a discarded value and
// does not throw.
Answer get(httplib::Client &client, const std::string &path) {
    const httplib::Result result = client.Get(path);
    if (!result) {
        ADD_FAILURE() << path << ": " << httplib::to_string(result.error());
        return {};
    }
    return {result->status, result->get_header_value("Content-Type"), Json::parse(result->body, nullptr, false)};
}

TEST_F(OstrelPlay, ServesTheApiAndThePage) {
    const Drive &d = *drive_;
    PlayServer server(d);
    ASSERT_TRUE(server.listening()) << server.first_line() << server.err();
    EXPECT_EQ(server.first_line(), "ostrel play: http://127.0.0.1:" + std::to_string(server.port()) + "/");
    httplib::Client client = server.client();

    // The summary until the background pass is done: a poll, not a clock.
    Answer summary;
    // At most 6000 polls 10 ms apart, a minute and the time of the requests themselves.
    for (int i = 0; i < 6000; ++i) {
        summary = get(client, "/api/summary");
        ASSERT_EQ(summary.status, 200);
        if (summary.body["scan"]["done"] == true) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(summary.type, "application/json");
    EXPECT_EQ(summary.body["info"], d.info);
    EXPECT_EQ(summary.body["cameras"], Json::parse(R"(["camera"])"));
    EXPECT_EQ(summary.body["lidar_channel"], "VELODYNE");

    const Answer timeline = get(client, "/api/timeline");
    EXPECT_EQ(timeline.status, 200);
    EXPECT_EQ(timeline.type, "application/json");
    EXPECT_EQ(timeline.body["channels"].size(), d.info["channels"].size());
    const Answer trajectory = get(client, "/api/trajectory");
    EXPECT_EQ(trajectory.status, 200);
    EXPECT_EQ(trajectory.body["points"].size(), 200u);

    // 1.234567 s into the drive, in ticks of a microsecond. The head must give back this very
    // time, not that of a neighbouring message.
    const std::string t = std::to_string(d.start + 1'234'567);
    const httplib::Result frame = client.Get("/api/frame?t=" + t);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->status, 200);
    EXPECT_EQ(frame->get_header_value("Content-Type"), "application/octet-stream");
    size_t points = 0;
    const Json head = frame_head(frame->body, &points);
    ASSERT_TRUE(head.is_object()) << "malformed frame";
    EXPECT_EQ(head["time"], t);
    // The count in the head is compared with the count worked out from the body's length, so the
    // two cannot drift apart.
    EXPECT_EQ(head["sweep"]["count"], points);
    EXPECT_GT(points, 50'000u);

    const httplib::Result image = client.Get("/api/image?camera=camera&t=" + t + "&overlay=1");
    ASSERT_TRUE(image);
    EXPECT_EQ(image->status, 200);
    EXPECT_EQ(image->get_header_value("Content-Type"), "image/png");
    ASSERT_GE(image->body.size(), 24u);
    EXPECT_EQ(image->body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // After the 8-byte signature and the 4-byte chunk length come IHDR, width and height, both
    // big-endian: 0x0140 is 256 + 64 = 320 and 0xf0 is 240. The length 12 is passed because the
    // text holds zero bytes that would otherwise end it.
    EXPECT_EQ(image->body.substr(12, 12), std::string("IHDR\0\0\x01\x40\0\0\0\xf0", 12));  // 320 x 240

    // The reference is the last POSE that cat prints up to t. The window ends one tick after t, so
    // a message at t itself falls inside it.
    const auto cat = run_ostrel({"cat", d.log, "--format", "ndjson", "-c", "^POSE$", "--start", "+1.2s", "--end",
                                std::to_string(d.start + 1'234'568)});
    ASSERT_EQ(cat.status, 0) << cat.err;
    const Answer message = get(client, "/api/message?channel=POSE&t=" + t);
    EXPECT_EQ(message.status, 200);
    EXPECT_EQ(message.type, "application/json");
    // Takes the last line of the output. The search starts before the closing newline; if there is
    // just one line it finds nothing, and npos + 1 wraps to 0, the start of the text.
    EXPECT_EQ(message.body, Json::parse(cat.out.substr(cat.out.rfind('\n', cat.out.size() - 2) + 1)));

    const struct {
        const char *path;
        const char *type;
    } assets[] = {
        {"/", "text/html; charset=utf-8"},
        {"/player.js", "text/javascript; charset=utf-8"},
        {"/player.css", "text/css; charset=utf-8"},
    };
    for (const auto &asset : assets) {
        const httplib::Result page = client.Get(asset.path);
        ASSERT_TRUE(page) << asset.path;
        EXPECT_EQ(page->status, 200) << asset.path;
        EXPECT_EQ(page->get_header_value("Content-Type"), asset.type) << asset.path;
    }
    const httplib::Result index = client.Get("/");
    ASSERT_TRUE(index);
    EXPECT_EQ(index->body.rfind("<!doctype html>", 0), 0u) << index->body.substr(0, 100);

    // Stopped before its standard error is read, so the file is complete by then. The first line
    // is missing from rest because the constructor consumed it.
    const auto [status, rest] = server.stop();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(rest, "  serving " + d.log + "; stop with Ctrl-C\nostrel play: stopped\n");
    EXPECT_EQ(server.err(), "");
}

TEST_F(OstrelPlay, AnswersWhatItCannotServeWithAJsonError) {
    const Drive &d = *drive_;
    PlayServer server(d);
    ASSERT_TRUE(server.listening()) << server.first_line() << server.err();
    httplib::Client client = server.client();
    const std::string start = std::to_string(d.start), next = std::to_string(d.start + 1);
    const std::string after = std::to_string(d.end + 1);
    // Paths are echoed after percent-decoding, so %2e%2e comes back as two dots. A parameter given
    // twice is refused even when both values agree, and end + 1 is the first time beyond the log,
    // whose last tick still counts as inside.
    const struct {
        std::string path;
        int status;
        std::string error;
    } cases[] = {
        {"/nothing", 404, "no such path: /nothing"},
        {"/../etc/passwd", 404, "no such path: /../etc/passwd"},
        {"/%2e%2e/%2e%2e/etc/passwd", 404, "no such path: /../../etc/passwd"},
        {"/player.js/../../../etc/passwd", 404, "no such path: /player.js/../../../etc/passwd"},
        {"/api/frame", 400, "t: a time in the log's ticks is needed"},
        {"/api/frame?t=12ab", 400, "t: '12ab' is not an integer time in the log's ticks"},
        {"/api/frame?t=" + after, 400,
         "t: " + after + " is outside the log (" + start + " to " + std::to_string(d.end) + ")"},
        {"/api/frame?t=" + start + "&t=" + next, 400, "t: given twice"},
        {"/api/frame?t=" + start + "&t=" + start, 400, "t: given twice"},
        {"/api/image?camera=camera&t=" + start + "&camera=rear", 400, "camera: given twice"},
        {"/api/image?camera=camera&camera=camera&t=" + start, 400, "camera: given twice"},
        {"/api/image?camera=rear&t=" + start, 404, "no camera rear"},
        {"/api/image?camera=camera&t=" + start + "&overlay=2", 400, "overlay: 0 or 1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        const Answer answer = get(client, c.path);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.type, "application/json");
        EXPECT_EQ(answer.body, Json({{"error", c.error}}));
    }
    // A parameter name that is not UTF-8, given twice, is still a request
    // error with a JSON reason.
    const Answer twice = get(client, "/api/frame?%ff=1&%ff=2");
    EXPECT_EQ(twice.status, 400);
    EXPECT_EQ(twice.type, "application/json");
    EXPECT_TRUE(twice.body.is_object() && twice.body.contains("error")) << twice.body;
    // The server still answers after all that.
    EXPECT_EQ(get(client, "/api/summary").status, 200);
}

// The machine's addresses other than loopback, IPv4 and global IPv6.
std::vector<std::string> other_addresses() {
    std::vector<std::string> found;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return found;
    for (const ifaddrs *a = list; a != nullptr; a = a->ifa_next) {
        // An interface without an address has a null ifa_addr, so that is tested before the family
        // is read through it.
        if (a->ifa_addr == nullptr || (a->ifa_flags & IFF_LOOPBACK) != 0 || (a->ifa_flags & IFF_UP) == 0) continue;
        char text[INET6_ADDRSTRLEN] = {};
        if (a->ifa_addr->sa_family == AF_INET) {
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(a->ifa_addr)->sin_addr, text, sizeof text);
        } else if (a->ifa_addr->sa_family == AF_INET6) {
            const in6_addr &address = reinterpret_cast<const sockaddr_in6 *>(a->ifa_addr)->sin6_addr;
            if (IN6_IS_ADDR_LINKLOCAL(&address)) continue;  // needs a scope to be reached
            inet_ntop(AF_INET6, &address, text, sizeof text);
        } else {
            continue;
        }
        // Copies the text, so the list can be freed afterwards.
        found.emplace_back(text);
    }
    freeifaddrs(list);
    return found;
}

// Unlike get(), this records no failure when the connection does not come about, because for some
// addresses that is the expected outcome.
bool answers(const PlayServer &server, const std::string &host) {
    httplib::Client client = server.client(host);
    // An address whose packets are silently dropped costs 5 seconds here instead of the usual 10.
    client.set_connection_timeout(5);
    const httplib::Result result = client.Get("/api/summary");
    return result && result->status == 200;
}

TEST_F(OstrelPlay, ListensOnLoopbackUnlessToldOtherwiseAndThenWarns) {
    const std::vector<std::string> others = other_addresses();
    {
        PlayServer server(*drive_);
        ASSERT_TRUE(server.listening()) << server.first_line() << server.err();
        EXPECT_TRUE(answers(server, "127.0.0.1"));
        for (const std::string &address : others) EXPECT_FALSE(answers(server, address)) << "reached on " << address;
        EXPECT_EQ(server.err(), "");
    }
    PlayServer open(*drive_, {"--host", "0.0.0.0"});
    ASSERT_TRUE(open.listening()) << open.first_line() << open.err();
    EXPECT_EQ(open.first_line(), "ostrel play: http://0.0.0.0:" + std::to_string(open.port()) + "/");
    EXPECT_EQ(open.err(),
              "ostrel play: warning: listening on 0.0.0.0, where other machines can reach the log; the default is "
              "127.0.0.1\n");
    EXPECT_TRUE(answers(open, "127.0.0.1"));
    for (const std::string &address : others) {
        if (address.find(':') == std::string::npos) {
            EXPECT_TRUE(answers(open, address)) << "not reached on " << address;
        }
    }
    // Comes last so that the loopback and warning checks have already run on a machine with no
    // other address.
    if (others.empty()) GTEST_SKIP() << "no address besides loopback to try";
}

TEST_F(OstrelPlay, APortInUseIsRefused) {
    PlayServer first(*drive_);
    ASSERT_TRUE(first.listening()) << first.first_line() << first.err();
    const std::string port = std::to_string(first.port());
    // The refused server closes its output without printing a URL, so the constructor returns at
    // the end of the stream with port 0.
    PlayServer second(*drive_, {"--port", port});
    EXPECT_FALSE(second.listening()) << "a second server listens on " << port;
    // The server exits by itself, so SIGTERM reaches a process that has finished or is finishing,
    // and waitpid still gives its own status.
    const auto [status, rest] = second.stop();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(second.err(),
              "ostrel play: cannot listen on 127.0.0.1:" + port + " (in use? choose another with --port)\n");
}

// Reads the kernel's VmRSS line, such as "VmRSS: 271360 kB": atol skips the blanks after the
// six-character label and stops at the unit. Gives -1 when the process or the line is gone, which
// the caller's check for a positive figure catches.
long resident_kib(pid_t pid) {
    std::istringstream status(ostrel::test::read_text("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

TEST_F(OstrelPlay, FiftyClientsScrubbingAtOnceAreAllServed) {
    const Drive &d = *drive_;
    PlayServer server(d);
    ASSERT_TRUE(server.listening()) << server.first_line() << server.err();
    constexpr int kClients = 50;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // Atomic because all client threads add to them. The threads only count; the expectations are
    // checked on the main thread after the joins.
    std::atomic<int> served{0}, busy{0}, failed{0}, malformed{0}, other{0};
    std::vector<std::thread> clients;
    for (int k = 0; k < kClients; ++k)
        clients.emplace_back([&, k] {
            httplib::Client client = server.client();
            // Seeded with the client's number, so each client asks for a sequence of its own that
            // is the same in every run.
            std::mt19937_64 random(static_cast<uint64_t>(k));
            // Both ends are included and both lie in the log, so a 400 would be a fault and is
            // counted under other.
            std::uniform_int_distribution<int64_t> times(d.start, d.end);
            while (std::chrono::steady_clock::now() < deadline) {
                const std::string t = std::to_string(times(random));
                const httplib::Result result = client.Get("/api/frame?t=" + t);
                if (!result) {
                    ++failed;
                } else if (result->status == 503) {
                    // 503 is the server's way of turning work away under load; it is counted for
                    // the report and not held against it.
                    ++busy;
                } else if (result->status != 200) {
                    ++other;
                } else {
                    size_t points = 0;
                    const Json head = frame_head(result->body, &points);
                    if (!head.is_object() || head["time"] != t || head["sweep"]["count"] != points) ++malformed;
                    ++served;
                }
            }
        });
    for (std::thread &client : clients) client.join();
    // Read after the clients have finished but before the server is stopped, since /proc has no
    // entry for a process that is gone.
    const long rss = resident_kib(server.pid());
    std::printf("%d frames served, %d busy, to %d clients in 3 s; server resident %.1f MiB after\n", served.load(),
                busy.load(), kClients, static_cast<double>(rss) / 1024);
    EXPECT_GT(served, 0);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(other, 0);
    EXPECT_EQ(malformed, 0);
    // Sixteen requests at once each hold a sweep being placed, and the
    // allocator keeps what they free in per-thread arenas, so the figure
    // grows with the machine's cores (about 265 MiB on 2, 360 to 450 on
    // 15); frames kept after they are sent would pass a gigabyte.
    EXPECT_GT(rss, 0);
    // AddressSanitizer's shadow and quarantine are most of a sanitised
    // tool's memory.
    if (!kSanitised) {
        // The figure is in KiB, so this limit is 512 MiB.
        EXPECT_LT(rss, 512 * 1024);
    }
    httplib::Client client = server.client();
    EXPECT_EQ(get(client, "/api/summary").status, 200);
}

}  // namespace
