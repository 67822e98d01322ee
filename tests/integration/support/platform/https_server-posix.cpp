/*
 * Runs openssl and a Python HTTPS server directly through fork and exec, and gives tests temporary
 * directories for the files involved. A TestCa writes its key and certificate to disk, issue()
 * signs server certificates with them, and HttpsServer serves with one of those. Its constructor
 * blocks on a pipe until the child reports its port, while later traffic goes through the routes
 * and log files. The child belongs to the HttpsServer object, which has to reap it through stop().
 */
#include "integration/support/https_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qiro::test::tls {
namespace fs = std::filesystem;

namespace {

// The result borrows the strings of argv, so argv must outlive it and stay unchanged. The closing
// null pointer is how execvp finds the end of the list.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

void write_text(const fs::path& path, const std::string& text) {
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + tmp.string());
  }
  // Renaming within one directory replaces the target in a single step, so a process opening the
  // path gets the old or the new content whole.
  fs::rename(tmp, path);
}

void kill_and_reap(pid_t pid) {
  // A pid of -1 would signal every process we may signal, and 0 our own process group.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  // Gives the child about one second (50 polls of 20 ms) to end on SIGTERM before it is killed
  // outright.
  for (int i = 0; i < 50; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  // The process id separates parallel test programs and the counter separates directories within
  // one, as in "qiro-test-4242-0".
  path_ = fs::temp_directory_path() /
          ("qiro-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  // An earlier process with the same id may have left a directory of this name behind.
  fs::remove_all(path_);
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// The child leaves with status 127 when exec fails, so a missing program reaches the caller as the
// same exception as a failing one. It uses _exit so that the parent's exit handlers and buffered
// output are not run a second time.
void run_program(const std::vector<std::string>& argv, const fs::path& output) {
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    auto args = c_argv(argv);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Death by a signal counts as failure as well, since WIFEXITED is then false.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(argv[0] + " failed; see " + output.string());
  }
}

TestCa::TestCa(const fs::path& dir, const std::string& name)
    : dir_(dir), cert_(dir / (name + ".pem")), key_(dir / (name + ".key")) {
  // The key is stored without a passphrase (-nodes), so issue() can sign without a prompt.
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

TestCa::ServerCert TestCa::issue(const std::string& name, const std::string& san) const {
  ServerCert out{dir_ / (name + ".pem"), dir_ / (name + ".key")};
  const fs::path csr = dir_ / (name + ".csr");
  const fs::path ext = dir_ / (name + ".ext");
  write_text(ext, "subjectAltName=" + san +
                      "\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                      "extendedKeyUsage=serverAuth\n");
  run_program(
      {"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-keyout", out.key.string(), "-out", csr.string(), "-subj", "/CN=" + name},
      dir_ / "openssl.log");
  // The CA's signature and the extensions from the .ext file come together here; -CAcreateserial
  // makes the serial number file if there is none yet.
  run_program({"openssl", "x509", "-req", "-in", csr.string(), "-CA", cert_.string(), "-CAkey",
               key_.string(), "-CAcreateserial", "-out", out.cert.string(), "-days", "2",
               "-extfile", ext.string()},
              dir_ / "openssl.log");
  return out;
}

// File names derive from the certificate's stem: "good.pem" gives "routes-good.json" and
// "requests-good.log". Servers sharing a directory therefore need certificates with different
// stems.
HttpsServer::HttpsServer(const fs::path& dir, const TestCa::ServerCert& cert)
    : routes_(dir / ("routes-" + cert.cert.stem().string() + ".json")),
      log_(dir / ("requests-" + cert.cert.stem().string() + ".log")) {
  const char* source = std::getenv("QIRO_SOURCE_DIR");
  if (source == nullptr) throw std::runtime_error("QIRO_SOURCE_DIR is not set");
  const fs::path script = fs::path(source) / "tests/integration/support/catalogue_server.py";
  write_text(routes_, "{}");
  write_text(log_, "");

  int out[2];
  // With O_CLOEXEC both pipe ends vanish at exec, and only the copy made on descriptor 1 stays
  // open in the server. Once the parent has closed its write end, a server that dies gives end of
  // file instead of a wait for the full limit.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const std::vector<std::string> argv{"python3", script.string(),   "--cert",   cert.cert.string(),
                                      "--key",   cert.key.string(), "--routes", routes_.string(),
                                      "--log",   log_.string()};
  pid_ = ::fork();
  if (pid_ < 0) {
    ::close(out[0]);
    ::close(out[1]);
    throw std::runtime_error("fork failed");
  }
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    auto args = c_argv(argv);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);

  // Wait for "READY port=<n>".
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (line.find('\n') == std::string::npos) {
    // The remaining time is worked out anew each round, so output in small pieces cannot stretch
    // the limit: after 4 seconds, poll gets about 6000 ms. It is tested before the call because a
    // negative timeout makes poll wait forever.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  const auto at = line.find("READY port=");
  if (at == std::string::npos) {
    // Without this the child would outlive the failed constructor, as no destructor runs.
    stop();
    throw std::runtime_error("HTTPS test server did not start: '" + line + "'");
  }
  port_ = std::stoi(line.substr(at + 11));
}

HttpsServer::~HttpsServer() {
  stop();
}

void HttpsServer::stop() {
  kill_and_reap(pid_);
  // Makes a second stop() harmless, so a reused pid is not signalled.
  pid_ = -1;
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
    // A missing or empty log gives an empty list; malformed JSON throws.
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

void HttpsServer::clear_requests() {
  write_text(log_, "");
}

}  // namespace qiro::test::tls
