/*
 * Starts the server script as a child process, learns its address from the first line it prints,
 * and stops it again when the object is destroyed. The constructor returns only after that line
 * has arrived, so the address and token are ready for use at once. The control calls are blocking
 * HTTP requests that go through one method, which turns a transport error or a status other than
 * 200 into an exception.
 */
#pragma once

// The simulated asset service (sim/server.py --assets) as a child process for one test suite,
// with its control API.

#include "common/json_text.h"

#include <curl/curl.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace velmora::assets::testing {

class SimService {
public:
    explicit SimService(bool ssl = false) {
        const std::string server =
            (std::filesystem::path(VELMORA_SOURCE_DIR) / "sim" / "server.py").string();
        // The simulated server is a script that runs itself.
        std::vector<std::string> args{server, "--assets", "--port",
                                      "0",    "--token",  "sim-token-123"};
        if (ssl) args.push_back("--ssl");
        // These pointers refer into the strings of args, so args must be complete before this loop
        // and unchanged until the spawn.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's standard output becomes the pipe's write end; the two original descriptors
        // are then closed in the child. The parent closes its own write end too, since read_line()
        // would otherwise not see end of file when the child exits.
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addclose(&actions, out[1]);
        const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (rc != 0) {
            ::close(out[0]);
            throw std::runtime_error("cannot start the simulated service");
        }
        stdout_ = out[0];
        const std::string first = read_line(std::chrono::seconds(60));
        const std::string prefix = "SIM_ASSETS_URL ";
        if (first.rfind(prefix, 0) != 0) throw std::runtime_error("sim said: " + first);
        url = first.substr(prefix.size());
        address = url.substr(url.find("://") + 3);
        token = "sim-token-123";
    }

    ~SimService() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            // waitpid() gives 0 while the child still runs, and reaps it once it has ended. After
            // 10 seconds SIGKILL is sent, and the blocking wait then collects the child.
            while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > until) {
                    ::kill(pid_, SIGKILL);
                    ::waitpid(pid_, nullptr, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        if (stdout_ >= 0) ::close(stdout_);
    }

    SimService(const SimService&) = delete;
    SimService& operator=(const SimService&) = delete;

    // A control call: method and "/__sim/<what>", JSON body or none; the JSON answer.
    Json control(const std::string& method, const std::string& what, const Json& body = {}) {
        CURL* curl = curl_easy_init();
        std::string answer;
        const std::string target = url + "/__sim/" + what;
        // A null body sends no data, whereas an empty object is sent as "{}".
        const std::string text = body.is_null() ? std::string() : body.dump();
        curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
        curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        if (!text.empty()) {
            // libcurl doesn't copy this data, so text has to live until the transfer is done.
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, text.c_str());
        }
        // The unary plus turns the lambda into a plain function pointer, which a variadic call
        // such as curl_easy_setopt() needs.
        curl_easy_setopt(
            curl, CURLOPT_WRITEFUNCTION, +[](char* p, std::size_t s, std::size_t n, void* u) {
                static_cast<std::string*>(u)->append(p, s * n);
                return s * n;
            });
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
        const CURLcode code = curl_easy_perform(curl);
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
        if (code != CURLE_OK || status != 200) {
            throw std::runtime_error("control " + what + " failed: " + answer);
        }
        return Json::parse(answer);
    }

    Json state() { return control("GET", "state"); }
    void configure(const Json& config) { control("POST", "config", config); }
    void add_fault(const Json& rule) { configure({{"add_faults", Json::array({rule})}}); }
    void reset() {
        control("DELETE", "faults");
        configure({{"delays", Json::object()}, {"keep_alive", true}});
        control("POST", "reset");
    }
    Json seed(const Json& args) { return control("POST", "seed", args); }
    int count(const std::string& key) {
        const Json counts = state()["counts"];
        // A key that is absent from the counts reads as 0 instead of raising an error.
        return counts.contains(key) ? counts[key].get<int>() : 0;
    }

    std::string url;      // "http://127.0.0.1:<port>"
    std::string address;  // "127.0.0.1:<port>"
    std::string token;

private:
    // Reads one byte at a time, so nothing after the newline is consumed. poll() waits at most 200
    // ms so that the deadline is checked regularly. End of file or the time limit returns the text
    // so far, which the constructor rejects unless it begins with the prefix.
    std::string read_line(std::chrono::seconds limit) {
        std::string line;
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{stdout_, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            char c;
            if (::read(stdout_, &c, 1) != 1) break;
            if (c == '\n') return line;
            line += c;
        }
        return line;
    }

    pid_t pid_ = -1;
    int stdout_ = -1;
};

}  // namespace velmora::assets::testing
