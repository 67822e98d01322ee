// Windows children: CreateProcessW with inheritable pipe ends, in a job object that kills
// them when its last handle closes (so a crashed test leaves no simulator behind), reads
// with a time limit by peeking at the pipe.
#include <windows.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "qiro/wide_text.hpp"
#include "support/child_process.hpp"

namespace qiro::test {
namespace {

using qiro::wide_from_utf8;

// One argument quoted by the rules CommandLineToArgvW and the C runtime undo.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  // An empty argument still adds a pair of quotes, so the line is empty only before the first
  // argument.
  if (!line.empty()) line += L' ';
  // Backslashes are special only in front of a quote, so such an argument goes in unchanged. An
  // empty one must be quoted or the child would never see it.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  // Backslashes are held back until the next character shows whether they need doubling.
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Before a quote the held backslashes are doubled and one more escapes the quote, so one
    // backslash and a quote become three and a quote. Before another character they stay as they
    // were.
    if (c == L'"')
      line.append(backslashes * 2 + 1, L'\\');
    else
      line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// The environment block: the current one with the changes applied.
std::wstring environment_block(const ChildOptions& options) {
  std::vector<std::wstring> entries;
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    // The block is a run of zero-terminated strings closed by an empty one.
    for (const wchar_t* p = block; *p != 0; p += std::wcslen(p) + 1) entries.emplace_back(p);
    ::FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : options.env) {
    // With the '=' in the key, a change to PATH leaves PATHEXT alone.
    const std::wstring key = wide_from_utf8(name) + L"=";
    // Names are compared without regard to case, as Windows treats them; the size check keeps the
    // comparison inside the entry.
    std::erase_if(entries, [&](const std::wstring& e) {
      return e.size() >= key.size() &&
             ::CompareStringOrdinal(e.c_str(), static_cast<int>(key.size()), key.c_str(),
                                    static_cast<int>(key.size()), TRUE) == CSTR_EQUAL;
    });
    // A change without a value only removes the variable. For a name given twice the later change
    // wins.
    if (value) entries.push_back(key + wide_from_utf8(*value));
  }
  std::wstring out;
  for (const auto& e : entries) {
    out += e;
    out += L'\0';
  }
  out += L'\0';
  return out;
}

// Gives null when no job can be made; the constructor then runs the child without one.
HANDLE kill_on_close_job() {
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  return job;
}

// Clearing the handle makes a second call do nothing, so the destructor can follow an earlier
// close_stdin.
void close_handle(HANDLE& h) {
  if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  h = nullptr;
}

}  // namespace

// The parent's side of one child. `in` is the write end of its input and `out` the read end of its
// output; each stays null unless that pipe was asked for.
struct ChildProcess::Impl {
  HANDLE process = nullptr;
  HANDLE job = nullptr;
  HANDLE in = nullptr;
  HANDLE out = nullptr;
  DWORD id = 0;
  bool ended = false;
  int status = -1;

  // Waits up to `wait_ms`: 0 only looks, INFINITE blocks. The first call to see the end stores the
  // exit code, and later ones answer from `ended` without touching the handle.
  bool poll_end(DWORD wait_ms) {
    if (ended) return true;
    if (process == nullptr || ::WaitForSingleObject(process, wait_ms) != WAIT_OBJECT_0) {
      return false;
    }
    DWORD code = 0;
    ::GetExitCodeProcess(process, &code);
    status = static_cast<int>(code);
    ended = true;
    return true;
  }
};

ChildProcess::ChildProcess(const ChildOptions& options) : impl_(std::make_unique<Impl>()) {
  // This makes both ends of a pipe inheritable, so the parent's end has the flag taken off after
  // each CreatePipe.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE child_in = nullptr;
  HANDLE child_out = nullptr;
  HANDLE child_err = nullptr;
  // The parent must drop its copies of the child's ends: while it held the write end of the
  // output, read_pipe would never see the end.
  auto cleanup = [&] {
    close_handle(child_in);
    close_handle(child_out);
    close_handle(child_err);
  };
  if (options.pipe_stdin) {
    if (!::CreatePipe(&child_in, &impl_->in, &inherit, 0)) throw std::runtime_error("CreatePipe");
    ::SetHandleInformation(impl_->in, HANDLE_FLAG_INHERIT, 0);
  } else {
    // Without a pipe the child reads end of file at once instead of sharing the test's own input.
    child_in = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, nullptr);
  }
  if (options.pipe_stdout) {
    if (!::CreatePipe(&impl_->out, &child_out, &inherit, 0)) {
      cleanup();
      throw std::runtime_error("CreatePipe");
    }
    ::SetHandleInformation(impl_->out, HANDLE_FLAG_INHERIT, 0);
  }
  // A file wins over stderr_to_stdout, which takes effect only when the output is piped.
  if (options.stderr_file) {
    child_err = ::CreateFileW(options.stderr_file->wstring().c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  } else if (options.stderr_to_stdout && child_out != nullptr) {
    ::DuplicateHandle(::GetCurrentProcess(), child_out, ::GetCurrentProcess(), &child_err, 0, TRUE,
                      DUPLICATE_SAME_ACCESS);
  }

  std::wstring command_line;
  for (const auto& a : options.argv) append_quoted(command_line, wide_from_utf8(a));
  std::wstring env = environment_block(options);

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = child_in;
  startup.StartupInfo.hStdOutput =
      child_out != nullptr ? child_out : ::GetStdHandle(STD_OUTPUT_HANDLE);
  startup.StartupInfo.hStdError =
      child_err != nullptr ? child_err : ::GetStdHandle(STD_ERROR_HANDLE);
  // Only the child's own three handles are inherited: a child started at the same time on
  // another thread must not keep this one's pipes open (its end of output would never come).
  std::vector<HANDLE> inherited;
  for (HANDLE h : {startup.StartupInfo.hStdInput, startup.StartupInfo.hStdOutput,
                   startup.StartupInfo.hStdError}) {
    // Stdout and stderr may be the same handle, which is then listed once.
    if (h != nullptr && h != INVALID_HANDLE_VALUE &&
        std::find(inherited.begin(), inherited.end(), h) == inherited.end()) {
      inherited.push_back(h);
    }
  }
  // The first call is expected to fail; it only reports the size needed.
  SIZE_T attribute_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attribute_size);
  // The attribute list lives in this buffer and points into `inherited`, so both must last until
  // it is deleted.
  std::vector<unsigned char> attribute_buffer(attribute_size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_buffer.data());
  // The child starts suspended so that it is put in the job before it runs any code and can start
  // children of its own.
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED;
  if (::InitializeProcThreadAttributeList(attributes, 1, 0, &attribute_size) &&
      ::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                  inherited.data(), inherited.size() * sizeof(HANDLE), nullptr,
                                  nullptr)) {
    startup.lpAttributeList = attributes;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  PROCESS_INFORMATION info{};
  impl_->job = kill_on_close_job();
  // The program is found from the first word of the command line, which must be writable because
  // CreateProcessW may change it.
  const BOOL started = ::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, flags,
                                        env.data(), nullptr, &startup.StartupInfo, &info);
  // Taken before the closing calls below can overwrite it.
  const DWORD error = ::GetLastError();
  if (startup.lpAttributeList != nullptr) ::DeleteProcThreadAttributeList(attributes);
  cleanup();
  if (!started) {
    // A constructor that throws gets no destructor call, and Impl closes nothing itself.
    close_handle(impl_->in);
    close_handle(impl_->out);
    close_handle(impl_->job);
    throw std::runtime_error("cannot start " + options.argv.at(0) + ": error " +
                             std::to_string(error));
  }
  if (impl_->job != nullptr) ::AssignProcessToJobObject(impl_->job, info.hProcess);
  ::ResumeThread(info.hThread);
  ::CloseHandle(info.hThread);
  impl_->process = info.hProcess;
  impl_->id = info.dwProcessId;
}

// Closes the input, kills a child that has not ended by then, and waits for it. The job goes last,
// which ends any descendants still in it.
ChildProcess::~ChildProcess() {
  close_stdin();
  if (!impl_->poll_end(0) && impl_->process != nullptr) {
    ::TerminateProcess(impl_->process, 137);
    impl_->poll_end(INFINITE);
  }
  close_handle(impl_->out);
  close_handle(impl_->process);
  close_handle(impl_->job);
}

// WriteFile may take only part of the data, so the rest is offered again. Gives false without an
// open input pipe or when a write fails; empty data always succeeds.
bool ChildProcess::write_stdin(std::string_view data) {
  while (!data.empty()) {
    DWORD written = 0;
    if (impl_->in == nullptr ||
        !::WriteFile(impl_->in, data.data(), static_cast<DWORD>(data.size()), &written, nullptr)) {
      return false;
    }
    data.remove_prefix(written);
  }
  return true;
}

void ChildProcess::close_stdin() {
  close_handle(impl_->in);
}

// Gives no value when the limit passes, an empty string at the end of output or without a pipe,
// and otherwise the waiting bytes, at most 8192 per call.
std::optional<std::string> ChildProcess::read_pipe(std::chrono::milliseconds limit) {
  if (impl_->out == nullptr) return std::string();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    DWORD available = 0;
    if (!::PeekNamedPipe(impl_->out, nullptr, 0, nullptr, &available, nullptr)) {
      return std::string();  // the writer is gone: the output has ended
    }
    // Looking for data before the deadline lets a limit of 0 still return output that is already
    // there.
    if (available > 0) break;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  char buf[8192];
  DWORD got = 0;
  if (!::ReadFile(impl_->out, buf, sizeof buf, &got, nullptr) || got == 0) return std::string();
  return std::string(buf, got);
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds limit) {
  if (!impl_->poll_end(static_cast<DWORD>(limit.count()))) return std::nullopt;
  return impl_->status;
}

bool ChildProcess::running() {
  return impl_->process != nullptr && !impl_->poll_end(0);
}

// The limit is not used: the child is terminated at once, and wait_exit then reports 143.
void ChildProcess::stop(std::chrono::milliseconds) {
  if (!running()) return;
  ::TerminateProcess(impl_->process, 143);
  impl_->poll_end(INFINITE);
}

long ChildProcess::pid() const {
  return static_cast<long>(impl_->id);
}

// An ended process can still be opened while someone holds a handle to it, so only a wait that
// times out means it is running.
bool process_exists(long pid) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return false;
  const bool alive = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  ::CloseHandle(h);
  return alive;
}

long current_process_id() {
  return static_cast<long>(::GetCurrentProcessId());
}

}  // namespace qiro::test
