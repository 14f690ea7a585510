#pragma once
// A throw-away CA and a certificate for 127.0.0.1 signed by it, made with the openssl CLI, for
// HTTPS fakes.

#include "support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <string>

namespace vellorin::fakes {

class TestPki {
public:
    TestPki() {
        const std::string d = dir_.path().string();
        std::ofstream(dir_ / "ext.cnf") << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
        ok_ = _run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=vellorin-test-ca -keyout " + d + "/ca.key -out " + ca()) &&
              _run("openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout " + key() + " -out " + d + "/server.csr") &&
              _run("openssl x509 -req -in " + d + "/server.csr -CA " + ca() + " -CAkey " + d + "/ca.key -CAcreateserial -days 2 -extfile " +
                   d + "/ext.cnf -out " + cert());
    }
    bool ok() const { return ok_; }
    std::string ca() const { return (dir_ / "ca.pem").string(); }
    std::string cert() const { return (dir_ / "server.pem").string(); }
    std::string key() const { return (dir_ / "server.key").string(); }

private:
    static bool _run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }
    testing::TempDir dir_;
    bool ok_ = false;
};

}  // namespace vellorin::fakes
