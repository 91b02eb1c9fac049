/*
 * Starts a Python server with posix_spawn, learns its port from the first line of the server's
 * output, and ends it again when the object goes. The constructor blocks until that line arrives,
 * for about 30 seconds at most, so a constructed object already has an address to call. State,
 * seeding, faults and counters go through control(), which makes one blocking libcurl request and
 * throws unless the answer is 200. The object owns the child's process id and the read end of its
 * output pipe, and stop() gives both up.
 */
#pragma once

// The simulated asset service (sim/server.py --assets) as a child process on an ephemeral
// loopback port, with its control API under "/__sim/" for seeding, faults and counters.

#include "common/json_text.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace velmora::assets::testing {

class AssetServiceSim {
public:
    AssetServiceSim() : token_(random_token()) {
        int out[2];
        // Close-on-exec keeps the two pipe ends out of the child; the copy that adddup2 puts on
        // its standard output stays open there.
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        const std::string script =
            (std::filesystem::path(VELMORA_SOURCE_DIR) / "sim" / "server.py").string();
        std::vector<std::string> args{"/usr/bin/python3", script, "--assets", "--host",
                                      "127.0.0.1",       "--port", "0",        "--token",
                                      token_};
        // These pointers lead into the strings of `args`, which must stay alive and unchanged
        // until the spawn; the closing null marks the end of the list.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc =
            ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        // The parent has closed its write end, so a child that dies shows as end of file in
        // read_line() and not as silence.
        out_ = out[0];
        if (rc != 0) throw std::runtime_error("cannot start the simulated asset service");

        // The first line names the address: "SIM_ASSETS_URL http://127.0.0.1:<port>".
        const std::string line = read_line(std::chrono::seconds(30));
        const std::string prefix = "SIM_ASSETS_URL http://";
        if (line.rfind(prefix, 0) != 0) {
            // The destructor does not run for a constructor that throws, so the child is ended by
            // hand.
            stop();
            throw std::runtime_error("simulated asset service did not start: " + line);
        }
        address_ = line.substr(prefix.size());
    }

    ~AssetServiceSim() { stop(); }
    // A copy would stop the same child and close the same descriptor twice.
    AssetServiceSim(const AssetServiceSim&) = delete;
    AssetServiceSim& operator=(const AssetServiceSim&) = delete;

    // "127.0.0.1:<port>"
    const std::string& address() const { return address_; }
    std::string base_url() const { return "http://" + address_; }
    const std::string& token() const { return token_; }

    // One control call; the JSON answer. Fails the test on an error answer.
    Json control(const std::string& method, const std::string& what, const Json& body = nullptr) {
        CURL* curl = curl_easy_init();
        std::string answer;
        const std::string url = base_url() + "/__sim/" + what;
        const std::string text = body.is_null() ? std::string() : body.dump();
        curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
        // libcurl does not copy POSTFIELDS, so `text` has to outlive the transfer. A null body
        // posts zero bytes, as reset() does.
        if (method == "POST") {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, text.c_str());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(text.size()));
        }
        // The plus turns the lambda into the plain function pointer that a variadic setopt needs;
        // returning less than s * n would abort the transfer.
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
            static_cast<std::string*>(u)->append(p, s * n);
            return s * n;
        });
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
        const CURLcode rc = curl_easy_perform(curl);
        // Stays 0 when no response came.
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
        if (rc != CURLE_OK || status != 200)
            throw std::runtime_error("control call " + what + " failed: " + answer);
        return Json::parse(answer);
    }

    Json state() { return control("GET", "state"); }
    void configure(const Json& config) { control("POST", "config", config); }
    void add_fault(Json rule) { configure(Json{{"add_faults", Json::array({std::move(rule)})}}); }
    // Faults, delays and counters back to their start.
    void reset() {
        configure(Json{{"faults", Json::array()}, {"delays", Json::object()}, {"keep_alive", true}});
        control("POST", "reset");
    }
    // Publishes a version made from `args` (the sim's seed keyword arguments).
    Json seed(const Json& args) { return control("POST", "seed", args); }
    // Requests counted by route, e.g. count("GET", "file").
    long count(const std::string& method, const std::string& route) {
        const Json counts = state()["counts"];
        // The sim's keys look like "GET file"; a route not yet requested has no key and counts as
        // 0.
        const auto it = counts.find(method + " " + route);
        return it == counts.end() ? 0 : it->get<long>();
    }

private:
    static std::string random_token() {
        std::random_device device;
        return "test-token-" + std::to_string(device()) + std::to_string(device());
    }

    std::string read_line(std::chrono::seconds limit) {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{out_, POLLIN, 0};
            // Waits at most 200 ms at a time, so the deadline is checked even when the child
            // prints nothing.
            if (::poll(&p, 1, 200) <= 0) continue;
            char c;
            // Reads single bytes to take nothing beyond the newline. At end of file the part read
            // so far is returned, and the constructor puts it in its error message.
            if (::read(out_, &c, 1) != 1) break;
            if (c == '\n') return line;
            line += c;
        }
        return line;
    }

    // May be called again: the -1 marks make a second call do nothing.
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            bool ended = false;
            // Up to 100 tries 100 ms apart give the child about 10 seconds to end on SIGTERM;
            // after that SIGKILL and a blocking wait collect it.
            for (int i = 0; i < 100 && !ended; ++i) {
                ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
                if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            if (!ended) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
            }
            pid_ = -1;
        }
        if (out_ >= 0) {
            ::close(out_);
            out_ = -1;
        }
    }

    std::string token_;
    std::string address_;
    pid_t pid_ = -1;
    int out_ = -1;
};

}  // namespace velmora::assets::testing
