#pragma once
// The fake ComfyUI (tests/fakes/fake_comfyui.mjs) as a child process, for unit tests: started with
// node, its port read from its first output line, scripted and inspected through its control
// routes. It exits when its standard input closes, so even a crashed test leaves no process.

#include "platform/http_client/client.h"

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <string>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vellorin::fakes {

class FakeComfyProcess {
public:
    FakeComfyProcess() {
        int in[2];
        int out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) {
            throw std::runtime_error("pipe failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const std::string script = std::string(VELLORIN_SOURCE_DIR) + "/tests/fakes/fake_comfyui.mjs";
        char* argv[] = {const_cast<char*>("node"), const_cast<char*>(script.c_str()), nullptr};
        const int rc = posix_spawnp(&pid_, "node", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        if (rc != 0) {
            ::close(out[0]);
            throw std::runtime_error("cannot start node");
        }
        // Only the first line is read; later output (a stack trace) goes nowhere once the pipe closes.
        std::FILE* f = ::fdopen(out[0], "r");
        char line[32] = {};
        if (!f || !std::fgets(line, sizeof line, f)) {
            throw std::runtime_error("the fake ComfyUI printed no port (its ws package comes from tests/js: make unit installs it)");
        }
        std::fclose(f);
        port_ = std::stoi(line);
    }
    ~FakeComfyProcess() {
        ::close(stdin_);
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    FakeComfyProcess(const FakeComfyProcess&) = delete;
    FakeComfyProcess& operator=(const FakeComfyProcess&) = delete;

    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Replaces the given top-level keys of the script (see the fake's header).
    void set_script(const nlohmann::ordered_json& script) { control("POST", "/__fake/script", script.dump()); }
    // Every request so far, in arrival order: method ("WS" for an upgrade), path, query, body, json, form.
    nlohmann::ordered_json requests() { return nlohmann::ordered_json::parse(control("GET", "/__fake/requests", "")); }
    // Client id -> how many of its sockets are open now.
    nlohmann::ordered_json sockets() { return nlohmann::ordered_json::parse(control("GET", "/__fake/sockets", "")); }
    // The script's defaults, no recorded requests, no uploaded files.
    void reset() { control("POST", "/__fake/reset", ""); }
    // The listener and every connection close: the server looks stopped from then on.
    void stop() { control("POST", "/__fake/stop", ""); }

private:
    std::string control(std::string method, std::string path, std::string body) {
        http_client::SyncClient client({.proxy = http_client::ProxyMode::none});
        auto resp = client.send(
            {.method = std::move(method), .url = url() + path, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)});
        if (resp.status != 200) {
            throw std::runtime_error("fake ComfyUI control " + path + " answered " + std::to_string(resp.status));
        }
        return resp.body;
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    int port_ = 0;
};

}  // namespace vellorin::fakes
