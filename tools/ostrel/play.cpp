// ostrel play: a local web server that shows the drive in the browser,
// straight from the log: the page embedded in the binary, and the API of
// the one log it was given.
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "command.h"
#include "failure.h"
#include "lidar_options.h"
#include "player.h"
#include "text_escape.h"
#include "web_assets.h"

extern char **environ;

namespace ostrel::tool {
namespace {

struct PlayOptions {
    LidarOptions lidar;
    int port = 8765;
    std::string host = "127.0.0.1";
    bool open = false;
};

// Requests answered at once, and connections waiting beside them; past
// that a request is turned away with 503 rather than queued without end.
constexpr size_t kServingThreads = 16;
constexpr size_t kMaxWaiting = 256;

// The server's thread pool, counting the connections it holds.
class CountingPool : public httplib::TaskQueue {
public:
    CountingPool() : pool_(kServingThreads) {}
    void enqueue(std::function<void()> fn) override {
        ++held_;
        pool_.enqueue([this, fn = std::move(fn)] {
            fn();
            --held_;
        });
    }
    void shutdown() override { pool_.shutdown(); }
    size_t held() const { return held_; }

private:
    httplib::ThreadPool pool_;
    std::atomic<size_t> held_{0};
};

void set_json_error(httplib::Response &response, int status, const std::string &message) {
    response.status = status;
    nlohmann::ordered_json body;
    set_text_field(body, "error", message);
    response.set_content(body.dump(), "application/json");
}

// A parameter given twice, read from the raw query: the parsed one keeps
// only one of two identical pairs.
std::optional<std::string> repeated_parameter(const std::string &target) {
    const size_t question = target.find('?');
    if (question == std::string::npos) return std::nullopt;
    std::set<std::string> seen;
    size_t at = question + 1;
    while (at <= target.size()) {
        size_t end = target.find('&', at);
        if (end == std::string::npos) end = target.size();
        const std::string pair = target.substr(at, end - at);
        const std::string name = httplib::detail::decode_url(pair.substr(0, pair.find('=')), true);
        if (!pair.empty() && !seen.insert(name).second) return name;
        at = end + 1;
    }
    return std::nullopt;
}

bool loopback(const std::string &host) { return host == "127.0.0.1" || host == "::1" || host == "localhost"; }

// The system's browser, started without a shell so that nothing in the
// address is interpreted.
void open_browser(const std::string &url) {
    const char *argv[] = {"xdg-open", url.c_str(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char *const *>(argv), environ) != 0) {
        std::fprintf(stderr, "ostrel play: cannot start a browser (xdg-open); open %s yourself\n", url.c_str());
        return;
    }
    std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
}

int run_play(const PlayOptions &options) {
    // The signals that end the server are taken by one thread of their own
    // and held off in every other, which inherit the mask from here.
    sigset_t stops;
    sigemptyset(&stops);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, signal);
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &stops, &before);
    struct RestoreMask {
        sigset_t mask;
        ~RestoreMask() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
    } restore{before};
    Player player(options.lidar);
    httplib::Server server;
    CountingPool *pool = nullptr;
    server.new_task_queue = [&pool] { return pool = new CountingPool; };
    server.set_keep_alive_timeout(2);
    server.set_read_timeout(5);
    server.set_payload_max_length(4096);

    server.Get(R"(/.*)", [&](const httplib::Request &request, httplib::Response &response) {
        if (pool != nullptr && pool->held() > kServingThreads + kMaxWaiting) {
            set_json_error(response, 503, "busy: too many requests at once");
            return;
        }
        for (const WebAsset &asset : web_assets())
            if (request.path == asset.path) {
                response.set_content(asset.body.data(), asset.body.size(), std::string(asset.content_type).c_str());
                return;
            }
        if (const auto name = repeated_parameter(request.target)) {
            set_json_error(response, 400, *name + ": given twice");
            return;
        }
        PlayerQuery query(request.params.begin(), request.params.end());
        PlayerResponse answer = player.get(request.path, query);
        response.status = answer.status;
        response.set_content(std::move(answer.body), answer.content_type.c_str());
    });
    server.set_exception_handler([](const httplib::Request &, httplib::Response &response, std::exception_ptr) {
        response.headers.clear();
        set_json_error(response, 500, "the request could not be answered");
    });
    // Anything else (another method, say) gets a JSON error too.
    server.set_error_handler([](const httplib::Request &, httplib::Response &response) {
        if (response.body.empty())
            set_json_error(response, response.status, response.status == 404 ? "no such path" : "not served");
    });

    // Only SO_REUSEADDR: with the library's SO_REUSEPORT a second server
    // would share a busy port instead of being refused it. Small answers go
    // out at once rather than wait for more to send.
    server.set_socket_options([](socket_t socket) {
        int yes = 1;
        setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    });
    const int port = options.port == 0 ? server.bind_to_any_port(options.host)
                                       : (server.bind_to_port(options.host, options.port) ? options.port : -1);
    if (port < 0)
        throw Failure("cannot listen on " + options.host + ":" + std::to_string(options.port) +
                      " (in use? choose another with --port)");
    if (!loopback(options.host))
        std::fprintf(stderr,
                     "ostrel play: warning: listening on %s, where other machines can reach the log; "
                     "the default is 127.0.0.1\n",
                     options.host.c_str());
    const std::string host = options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
    const std::string url = "http://" + host + ":" + std::to_string(port) + "/";
    std::printf("ostrel play: %s\n", url.c_str());
    std::printf("  serving %s; stop with Ctrl-C\n", options.lidar.log.c_str());
    std::fflush(stdout);
    if (options.open) open_browser(url);

    std::thread stopper([&] {
        int signal = 0;
        sigwait(&stops, &signal);
        server.stop();
    });
    const bool listened = server.listen_after_bind();
    // Wake the signal thread when the server ended by itself.
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
    if (!listened) throw Failure("the server stopped on an error");
    std::printf("ostrel play: stopped\n");
    return kExitOk;
}

}  // namespace

Command add_play(CLI::App &parent) {
    auto options = std::make_shared<PlayOptions>();
    CLI::App *app = parent.add_subcommand("play", "Watch the drive in the browser: lidar, cameras, timeline, messages");
    // The page moves through the whole log, so there is no window to give.
    add_lidar_options(*app, options->lidar, false);
    app->add_option("--port", options->port, "port to listen on (default 8765; 0 picks a free one)")
        ->check(CLI::Range(0, 65535));
    app->add_option("--host", options->host,
                    "address to listen on (default 127.0.0.1; anything else lets other machines in)");
    app->add_flag("--open", options->open, "start the system's browser on the page");
    app->footer(
        "Serves the page and the API of this one log until Ctrl-C; nothing is indexed or loaded whole,\n"
        "so a log of any size opens at once while a background pass fills in the timeline.\n"
        "Examples:\n"
        "  ostrel play drive.log --config vehicle.cfg --open\n"
        "  ostrel play drive.log --config vehicle.cfg --port 9000 --calibration db.xml\n");
    return {app, [options] { return run_play(*options); }};
}

}  // namespace ostrel::tool
