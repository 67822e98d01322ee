/*
 * Makes short-lived TLS identities by running openssl, then starts a Python HTTPS server as a
 * child process and works with it through two files. A TestCa has to exist before issue() can
 * sign, and the certificate it returns is handed to HttpsServer. The constructor returns only once
 * the child has announced its port. After that, set_routes() replaces the table file and
 * requests() reads the log file, so no pipe is needed for either.
 */
#include "integration/support/https_server.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace qiro::test::tls {
namespace fs = std::filesystem;

namespace {

// Fills a sibling ".tmp" file and renames it over the target, so a reader does not meet
// half-written text. The inner block closes the stream, and so flushes it, before the rename.
void write_text(const fs::path& path, const std::string& text) {
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + tmp.string());
  }
  fs::rename(tmp, path);
}

}  // namespace

void run_program(const std::vector<std::string>& argv, const fs::path& output) {
  const CommandResult result = run_command(argv);
  // Appended before the status check, so the log named in the exception holds the failed run's
  // output too.
  std::ofstream(output, std::ios::binary | std::ios::app) << result.output;
  if (result.status != 0) throw std::runtime_error(argv[0] + " failed; see " + output.string());
}

TestCa::TestCa(const fs::path& dir, const std::string& name)
    : dir_(dir), cert_(dir / (name + ".pem")), key_(dir / (name + ".key")) {
  run_program({"openssl",
               "req",
               "-x509",
               "-newkey",
               "ec",
               "-pkeyopt",
               "ec_paramgen_curve:prime256v1",
               "-nodes",
               "-keyout",
               key_.string(),
               "-out",
               cert_.string(),
               "-days",
               "2",
               "-subj",
               "/CN=" + name,
               "-addext",
               "basicConstraints=critical,CA:TRUE",
               "-addext",
               "keyUsage=critical,keyCertSign,cRLSign"},
              dir_ / "openssl.log");
}

// The name must differ from the CA's own: both map to name + ".pem" and ".key" in dir_, so the
// same name would overwrite the CA's files.
TestCa::ServerCert TestCa::issue(const std::string& name, const std::string& san) const {
  ServerCert out{dir_ / (name + ".pem"), dir_ / (name + ".key")};
  const fs::path csr = dir_ / (name + ".csr");
  const fs::path ext = dir_ / (name + ".ext");
  // By default openssl x509 does not copy extensions from a request, so they are supplied at the
  // signing step.
  write_text(ext, "subjectAltName=" + san +
                      "\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                      "extendedKeyUsage=serverAuth\n");
  run_program(
      {"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-keyout", out.key.string(), "-out", csr.string(), "-subj", "/CN=" + name},
      dir_ / "openssl.log");
  run_program({"openssl", "x509", "-req", "-in", csr.string(), "-CA", cert_.string(), "-CAkey",
               key_.string(), "-CAcreateserial", "-out", out.cert.string(), "-days", "2",
               "-extfile", ext.string()},
              dir_ / "openssl.log");
  return out;
}

HttpsServer::HttpsServer(const fs::path& dir, const TestCa::ServerCert& cert)
    : routes_(dir / ("routes-" + cert.cert.stem().string() + ".json")),
      log_(dir / ("requests-" + cert.cert.stem().string() + ".log")) {
  const char* source = std::getenv("QIRO_SOURCE_DIR");
  if (source == nullptr) throw std::runtime_error("QIRO_SOURCE_DIR is not set");
  const fs::path script = fs::path(source) / "tests/integration/support/catalogue_server.py";
  // Both files exist before the child is given their paths, and an empty table is valid JSON.
  write_text(routes_, "{}");
  write_text(log_, "");

  ChildOptions options;
  options.argv = {"python3", script.string(),   "--cert",   cert.cert.string(),
                  "--key",   cert.key.string(), "--routes", routes_.string(),
                  "--log",   log_.string()};
  options.pipe_stdin = false;
  process_ = std::make_unique<ChildProcess>(options);
  const std::string line = process_->read_line(std::chrono::seconds(10)).value_or("");
  const auto at = line.find("READY port=");
  if (at == std::string::npos) {
    // The destructor does not run for an object whose constructor throws, so the child is stopped
    // here.
    stop();
    throw std::runtime_error("HTTPS test server did not start: '" + line + "'");
  }
  // "READY port=" has 11 characters: "READY port=40123" leaves "40123" for stoi.
  port_ = std::stoi(line.substr(at + 11));
}

HttpsServer::~HttpsServer() {
  stop();
}

void HttpsServer::stop() {
  if (process_) process_->stop(std::chrono::seconds(1));
  process_.reset();
}

std::string HttpsServer::url(const std::string& target) const {
  return "https://127.0.0.1:" + std::to_string(port_) + target;
}

void HttpsServer::set_routes(const nlohmann::json& routes) {
  write_text(routes_, routes.dump());
}

std::vector<nlohmann::json> HttpsServer::requests() const {
  std::ifstream in(log_);
  std::vector<nlohmann::json> out;
  for (std::string line; std::getline(in, line);) {
    // One JSON value per line; a line that does not parse throws to the caller.
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

void HttpsServer::clear_requests() {
  write_text(log_, "");
}

}  // namespace qiro::test::tls
