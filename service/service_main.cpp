/*
 * Runs the service from start to stop. It reports running, initialises the SQL layer and starts
 * the gateway worker on a detached thread. The main thread then takes control signals with
 * sigtimedwait. That works only because BlockControlSignals has blocked them in every thread, so
 * none gets its default action. On stop or shutdown it reports stop pending, sets StopRequested,
 * opens one connection to its own receive port, waits a fixed grace period, shuts down the SQL
 * layer, reports stopped and ends the process with _exit.
 */
#include "service/service_main.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include "gateway/gateway_state.h"
#include "gateway/worker.h"
#include "maintenance/maintenance.h"
#include "net/connection.h"
#include "store/settings.h"
#include "store/sql.h"

namespace brenvik {
namespace {

// Used only when no settings can be read.
constexpr int kDefaultReceivePort = 25;

void StartWorker() {
  // Never joined: the worker's life ends with the process.
  std::thread([] {
    try {
      WorkerHooks hooks;
      hooks.activity = ReportActivity;
      // The maintenance run gets whatever stop-flag pointer the worker hands it.
      hooks.maintenance = [](const std::atomic<int>* stop) {
        MaintenanceContext context;
        context.stop = stop;
        RunMaintenance(context);
      };
      GatewayWorker(0, hooks);
    } catch (...) {
      // Nothing may leave the thread; without its worker the service
      // still answers the service manager until it is stopped.
    }
  }).detach();
}

[[noreturn]] void EndProcess() {
  // _exit skips stdio flushing and static destructors, and it does not wait for the detached
  // worker, so buffered output is flushed by hand first.
  std::fflush(nullptr);
  _exit(0);
}

}  // namespace

ControlRequest ControlForSignal(int signal_number) {
  switch (signal_number) {
    case SIGTERM:
    // SIGINT stops as SIGTERM does, so an interactive interrupt shuts down in order.
    case SIGINT: return ControlRequest::Stop;
    case SIGPWR: return ControlRequest::Shutdown;
    case SIGUSR1: return ControlRequest::Pause;
    case SIGUSR2: return ControlRequest::Continue;
    case SIGHUP: return ControlRequest::Interrogate;
    // Any other signal is ignored by the control loop.
    default: return ControlRequest::None;
  }
}

sigset_t ControlSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  // Must list exactly the signals ControlForSignal maps; a signal missing here would keep its
  // default action.
  for (int s : {SIGTERM, SIGINT, SIGPWR, SIGUSR1, SIGUSR2, SIGHUP}) sigaddset(&set, s);
  return set;
}

void BlockControlSignals() {
  const sigset_t set = ControlSignalSet();
  // Blocks the signals for this thread, and threads created later inherit the mask.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Writing to a closed peer then fails with EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
}

ServiceState RunControlLoop(ServiceState state, const StateReporter& report, int wait_ms) {
  const sigset_t set = ControlSignalSet();
  // For example, wait_ms 1500 gives 1 s and 500000000 ns.
  const timespec wait{wait_ms / 1000, static_cast<long>(wait_ms % 1000) * 1000000L};
  for (;;) {
    const int signal_number = sigtimedwait(&set, nullptr, &wait);
    if (signal_number < 0) {
      // A timeout gives EAGAIN and the wait starts again, so only a stop, a shutdown or a failed
      // wait ends the loop.
      if (errno == EAGAIN || errno == EINTR) continue;
      return state;  // the wait itself failed: stop
    }
    switch (ControlForSignal(signal_number)) {
      case ControlRequest::Stop:
      // The state is returned unreported; RunService reports stop pending itself.
      case ControlRequest::Shutdown: return state;
      case ControlRequest::Pause:
        state = ServiceState::Paused;
        report(state);
        break;
      case ControlRequest::Continue:
        state = ServiceState::Running;
        report(state);
        break;
      // Repeats the current state without changing it.
      case ControlRequest::Interrogate: report(state); break;
      case ControlRequest::None: break;
    }
  }
}

int ReceivePort() {
  const auto settings = CurrentSettings();
  return settings ? settings->RecvPort : kDefaultReceivePort;
}

void WakeWorker(int port, int timeout_ms) {
  char host[256] = {};
  // One byte is kept back so the name stays NUL-terminated even if gethostname truncates it. On
  // failure no connection is made and only the grace period remains.
  if (gethostname(host, sizeof host - 1) != 0) return;
  Connection connection;
  // Opened and closed at once. If the worker is waiting for a client on that port, it gets one and
  // can see StopRequested, which is set just before.
  if (OpenConnection(host, port, timeout_ms, connection)) CloseConnection(connection);
}

void RunService(const ServiceTiming& timing) {
  // Reported before the SQL layer and the worker start.
  ReportState(ServiceState::Running);
  SQL_Initialize(2, 2, 150, 3, 3, 0, 0, 0);
  StartWorker();
  RunControlLoop(ServiceState::Running, ReportState, timing.control_wait_ms);

  ReportState(ServiceState::StopPending);
  // Set before the wake-up connection, so the woken worker already sees it.
  StopRequested.store(1);
  WakeWorker(ReceivePort(), timing.wake_timeout_ms);
  // No join: the worker gets stop_grace_ms to finish before the SQL layer is shut down beneath it.
  std::this_thread::sleep_for(std::chrono::milliseconds(timing.stop_grace_ms));
  SQL_Shutdown();
  ReportState(ServiceState::Stopped);
  EndProcess();
}

}  // namespace brenvik
