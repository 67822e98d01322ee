// Test stand-in for the firmware update service: a certificate authority made at test time
// and a loopback HTTPS server (catalogue_server.py) answering from a routes table.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.hpp"
#include "unit/support/temp_dir.hpp"

namespace qiro::test::tls {

// Runs a program to completion (stdout and stderr to the given file); throws when it cannot
// be started or exits with a non-zero status.
void run_program(const std::vector<std::string>& argv, const std::filesystem::path& output);

// A certificate authority generated with the openssl command-line tool, able to issue
// server certificates for chosen subject alternative names.
class TestCa {
 public:
  TestCa(const std::filesystem::path& dir, const std::string& name);
  const std::filesystem::path& cert_pem() const { return cert_; }

  struct ServerCert {
    std::filesystem::path cert;
    std::filesystem::path key;
  };
  // san is an openssl subjectAltName value, e.g. "IP:127.0.0.1,DNS:localhost".
  ServerCert issue(const std::string& name, const std::string& san) const;

 private:
  std::filesystem::path dir_;
  std::filesystem::path cert_;
  std::filesystem::path key_;
};

// The HTTPS server process on 127.0.0.1 with an ephemeral port. Killed and reaped on
// destruction.
class HttpsServer {
 public:
  HttpsServer(const std::filesystem::path& dir, const TestCa::ServerCert& cert);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  int port() const { return port_; }
  long pid() const { return process_ ? process_->pid() : -1; }
  // "https://127.0.0.1:<port>" followed by target.
  std::string url(const std::string& target) const;

  // Replaces the routes table; keys are request targets ("/path?query"), values as
  // described in catalogue_server.py.
  void set_routes(const nlohmann::json& routes);
  // Every request received so far: {"path": ..., "user_agent": ...}.
  std::vector<nlohmann::json> requests() const;
  void clear_requests();

 private:
  void stop();

  std::filesystem::path routes_;
  std::filesystem::path log_;
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
};

}  // namespace qiro::test::tls
