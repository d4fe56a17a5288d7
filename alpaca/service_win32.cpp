/*
 * Runs a given serve function as a Windows service when the service manager started the process,
 * and otherwise returns so that the caller can run as a console program. The dispatcher calls
 * ServiceMain, whose Main reports each state, opens the log and runs the function to its end. Stop
 * requests arrive in Control on another thread; it arms a watchdog and passes the request to the
 * run. If the run overstays its limit, the watchdog reports the stop and ends the process.
 */
#include "alpaca/service_win32.h"

#include <windows.h>

#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <utility>

#include "alpaca/log_file_win32.h"

namespace alpaca {

namespace {

// How long the manager is told to wait for the start: the server binds its
// ports and reads its settings, nothing slower.
constexpr DWORD kStartHintMs = 15000;

class Service final : public ServiceSession {
 public:
  Service(const ServiceOptions& options, ServeFn serve)
      : options_(options),
        serve_(std::move(serve)),
        stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        done_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

  ~Service() {
    // INVALID_HANDLE_VALUE makes this wait for a running callback, which uses this object. It must
    // come before done_ is closed, because the wait is on that handle.
    if (watchdog_ != nullptr) UnregisterWaitEx(watchdog_, INVALID_HANDLE_VALUE);
    CloseHandle(stop_);
    CloseHandle(done_);
  }

  // The service's life, on the thread the dispatcher gives ServiceMain.
  void Main() {
    handle_ = RegisterServiceCtrlHandlerExW(kServiceName, &Service::Handler, this);
    // Without the handle no state can be reported, so the function is not run at all.
    if (handle_ == nullptr) {
      exitCode_ = 1;
      return;
    }
    Report(SERVICE_START_PENDING, 0, kStartHintMs);
    OpenLog();
    WriteLog(LogLevel::kInfo, "service starting");
    // Stays 1 if serve_ throws, so an exception is reported to the manager as a failed service.
    int code = 1;
    try {
      code = serve_(*this);
    } catch (const std::exception& e) {
      WriteLog(LogLevel::kError, std::string("service failed: ") + e.what());
    }
    WriteLog(code == 0 ? LogLevel::kInfo : LogLevel::kError,
             code == 0 ? "service stopped" : "service ended with code " + std::to_string(code));
    // Set before SERVICE_STOPPED is reported, because the dispatcher may return from then on and
    // ExitCode() is read next.
    exitCode_ = code;
    {
      // What it would call is gone with the run.
      std::lock_guard<std::mutex> lock(mutex_);
      onStop_ = nullptr;
      // A stop control arriving from here on returns at once and arms no watchdog.
      stopping_ = true;
    }
    CloseLog();  // before the manager may end the process
    Report(SERVICE_STOPPED, static_cast<DWORD>(code), 0);
    // Ends the watchdog's wait; StopOverdue then runs with timedOut false and does nothing.
    SetEvent(done_);
  }

  int ExitCode() const { return exitCode_; }

  LogFn Log() override {
    return [this](LogLevel level, const std::string& text) { WriteLog(level, text); };
  }

  void Running() override {
    Report(SERVICE_RUNNING, 0, 0);
    WriteLog(LogLevel::kInfo, "service running");
  }

  void WaitForStop() override { WaitForSingleObject(stop_, INFINITE); }

  // Together with Control this passes a stop on exactly once. If the request is stored before the
  // stop, Control takes it out and calls it; if the stop came first, stopping_ is already set and
  // the request is called right here, outside the lock.
  void OnStop(std::function<void()> request) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!stopping_) {
        onStop_ = std::move(request);
        return;
      }
    }
    request();
  }

 private:
  static DWORD WINAPI Handler(DWORD control, DWORD, void*, void* context) {
    return static_cast<Service*>(context)->Control(control);
  }

  static void CALLBACK StopOverdue(void* context, BOOLEAN timedOut) {
    // False means that done_ was set in time.
    if (!timedOut) return;
    auto* self = static_cast<Service*>(context);
    self->WriteLog(LogLevel::kError, "the server did not stop within " +
                                         std::to_string(self->options_.stopLimit.count()) +
                                         " ms; the service ends all the same");
    self->CloseLog();
    self->Report(SERVICE_STOPPED, 1, 0);
    ExitProcess(1);
  }

  DWORD Control(DWORD control) {
    switch (control) {
      case SERVICE_CONTROL_STOP:
      case SERVICE_CONTROL_SHUTDOWN: {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          // A second stop, or a shutdown during a stop, is acknowledged without starting the
          // sequence again.
          if (stopping_) return NO_ERROR;
          stopping_ = true;
        }
        // Two seconds beyond the limit, so that the watchdog acts before the manager's patience
        // ends: a limit of 20000 ms gives a hint of 22000.
        const DWORD hint = static_cast<DWORD>(options_.stopLimit.count()) + 2000;
        Report(SERVICE_STOP_PENDING, 0, hint);
        WriteLog(LogLevel::kInfo, control == SERVICE_CONTROL_STOP
                                      ? "stop asked by the service manager"
                                      : "stopping: Windows shuts down");
        // Armed before the run hears of the stop, so the limit covers the whole stop. If done_ is
        // already set, the wait simply ends at once.
        RegisterWaitForSingleObject(&watchdog_, done_, &Service::StopOverdue, this,
                                    static_cast<ULONG>(options_.stopLimit.count()),
                                    WT_EXECUTEONLYONCE);
        SetEvent(stop_);
        std::function<void()> request;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          // Taken out under the lock but called without it: Report and OnStop lock the same mutex,
          // which is not recursive.
          request.swap(onStop_);
        }
        if (request) request();
        return NO_ERROR;
      }
      case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
      default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
  }

  // state, the exit code (for SERVICE_STOPPED) and the wait hint.
  void Report(DWORD state, DWORD exitCode, DWORD waitHint) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;  // the watchdog's report or the service's, whichever came first
    // Once set, later reports are dropped, so SERVICE_STOPPED is the last state sent.
    stopped_ = state == SERVICE_STOPPED;
    status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status_.dwCurrentState = state;
    // A stop is taken once the server listens; until then there is nothing
    // the stop could end more quickly than the start does.
    status_.dwControlsAccepted =
        state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    // Windows reads the service's own code only when this field holds
    // ERROR_SERVICE_SPECIFIC_ERROR; a code of 1 therefore goes into the field below.
    status_.dwWin32ExitCode = exitCode == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
    status_.dwServiceSpecificExitCode = exitCode;
    status_.dwWaitHint = waitHint;
    const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    // The manager takes a growing checkpoint as progress. The count carries on across states:
    // start pending sends 1, running 0, stop pending 2.
    status_.dwCheckPoint = pending ? ++checkPoint_ : 0;
    SetServiceStatus(handle_, &status_);
  }

  void OpenLog() {
    std::wstring directory = options_.logDirectory;
    std::string error;
    if (directory.empty() && !PrepareServiceLogDirectory(&directory, &error)) {
      // The focusers matter more than their log: serve without one.
      OutputDebugStringA(("focuser-alpaca: no log: " + error).c_str());
      return;
    }
    FileLog::Options o;
    // kServiceLogFile is an array, so std::end lies past its terminating null; the -1 keeps that
    // null out of the path.
    o.path = directory + L"\\" +
             std::wstring(std::begin(kServiceLogFile), std::end(kServiceLogFile) - 1);
    o.threshold = options_.logLevel;
    auto log = std::make_unique<FileLog>(o);
    if (!log->Open(&error)) OutputDebugStringA(("focuser-alpaca: " + error).c_str());
    std::lock_guard<std::mutex> lock(logMutex_);
    log_ = std::move(log);
  }

  void CloseLog() {
    std::lock_guard<std::mutex> lock(logMutex_);
    log_.reset();
  }

  void WriteLog(LogLevel level, const std::string& text) {
    std::lock_guard<std::mutex> lock(logMutex_);
    // Lines written before OpenLog, after CloseLog or without a log directory are dropped.
    if (log_) log_->Write(level, text);
  }

  const ServiceOptions options_;
  ServeFn serve_;
  // Both events are manual-reset and stay set, so a wait begun after the event still returns at
  // once.
  HANDLE stop_;
  HANDLE done_;
  HANDLE watchdog_ = nullptr;
  SERVICE_STATUS_HANDLE handle_ = nullptr;
  // Guards status_, checkPoint_, stopping_, stopped_ and onStop_. The log has its own mutex, so
  // writing a line does not hold up a state report.
  std::mutex mutex_;
  std::mutex logMutex_;
  SERVICE_STATUS status_{};
  DWORD checkPoint_ = 0;
  bool stopping_ = false;
  bool stopped_ = false;
  std::function<void()> onStop_;
  std::unique_ptr<FileLog> log_;
  int exitCode_ = 0;
};

// ServiceMain is given no context pointer, so it finds its object here. Set only while the
// dispatcher runs, which allows one service at a time.
Service* g_service = nullptr;

void WINAPI ServiceMain(DWORD, wchar_t**) {
  g_service->Main();
}

}  // namespace

std::optional<int> RunAsServiceIfStarted(const ServiceOptions& options, ServeFn serve,
                                         std::string* error) {
  if (error != nullptr) error->clear();
  Service service(options, std::move(serve));
  g_service = &service;
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t*>(kServiceName), &ServiceMain},
                                  {nullptr, nullptr}};
  // Blocks until the service has stopped. In a process the manager did not start it fails with
  // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, the ordinary console case, which leaves the error
  // text empty.
  const BOOL dispatched = StartServiceCtrlDispatcherW(table);
  // Read straight away, before another call can overwrite it.
  const DWORD code = GetLastError();
  g_service = nullptr;
  if (dispatched) return service.ExitCode();
  if (code != ERROR_FAILED_SERVICE_CONTROLLER_CONNECT && error != nullptr) {
    *error = "the service manager cannot be reached: " + Win32Message(code);
  }
  return std::nullopt;
}

}  // namespace alpaca
