// libFuzzer target for the headless transport: the input as the client's standard input,
// through the real line handling and the operation table's argument binding (the operations
// themselves are not run, so nothing touches the network). Every line the transport writes
// back must be a JSON-RPC 2.0 object, and the transport must end at the end of input.
#include <fcntl.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "json_text.hpp"
#include "protocol_bridge/operations.hpp"
#include "window/rpc/rpc_window.hpp"

namespace {

using qiro::app::Json;

Json bind_only(const std::string& method, const Json& params) {
  const auto& table = qiro::app::OperationTable::instance();
  const qiro::app::Operation* op = table.find(method);
  if (op == nullptr) throw qiro::app::UnknownOperation("Method not found: " + method);
  const qiro::app::Args args = qiro::app::OperationTable::bind(*op, params);
  return Json(args.size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int in[2];
  int out[2];
  if (::pipe(in) != 0) std::abort();
  if (::pipe(out) != 0) std::abort();
  // Room for every answer, so the writer never waits for this test to read.
  ::fcntl(out[1], F_SETPIPE_SZ, 1 << 20);
  ::fcntl(in[1], F_SETPIPE_SZ, 1 << 20);
  if (::write(in[1], data, size) != static_cast<ssize_t>(size)) std::abort();
  ::close(in[1]);
  {
    qiro::app::RpcWindow window(qiro::app::WindowOptions{}, bind_only, in[0], out[1]);
    if (window.run(false) != 0) std::abort();
    if (!window.wait_idle(std::chrono::seconds(5))) std::abort();
  }
  ::close(in[0]);
  ::close(out[1]);

  std::string output;
  char chunk[65536];
  for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;) output.append(chunk, n);
  ::close(out[0]);
  std::size_t start = 0;
  while (start < output.size()) {
    const std::size_t end = output.find('\n', start);
    if (end == std::string::npos) std::abort();  // every message ends its line
    const Json msg =
        qiro::app::parse_json_text(std::string_view(output).substr(start, end - start));
    if (!msg.is_object() || msg.value("jsonrpc", "") != "2.0") std::abort();
    start = end + 1;
  }
  return 0;
}
