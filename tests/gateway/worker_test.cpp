// The worker with a registry file, a spam.mdb and a listener of its own,
// all in temporary folders.
#include "gateway/worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gateway/gateway_state.h"
#include "log/event_log.h"
#include "store/registry.h"
#include "store/settings.h"
#include "tests/support/loopback.h"

namespace brenvik {
namespace {

// The event text the worker reports when it cannot open its receive listener; the test waits until
// a rendered event contains it.
constexpr const char* kListenerBroken =
    "FEHLER: Netzwerkverbindung unterbrochen. Network connection broken, Fehlerbeschreibung / Error: "
    "Bad file name or number";

TEST(WorkerThreaded, PublishesItsSettingsReportsAListenerFailureAndStopsInThePause) {
  test::ScratchDir root, work;
  // The registry writes below, and the worker's own settings load, go beneath the scratch root.
  setenv("BRENVIK_SYSROOT", root.path().c_str(), 1);
  const int recv_port = test::UnusedPort();
  // WorkDir is written without its final slash, and the check at the end expects it added.
  for (auto [name, value] : {std::pair{"RecvHost", std::string("127.0.0.1")},
                             {"RecvPort", std::to_string(recv_port)},
                             {"WorkDir", work.path()}})  // the loader adds "/"
    ASSERT_TRUE(SETREGVALUE(HKEY_LOCAL_MACHINE, kSettingsKey, name, value));
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events;
  const std::atomic<int>* maintenance_stop = nullptr;
  // Every rendered event is recorded and the waiting test woken.
  SetEventObserver([&](std::uint32_t, int, const std::string& rendered) {
    std::lock_guard lock(mutex);
    events.push_back(rendered);
    changed.notify_all();
  });
  WorkerTiming timing;
  timing.failed_accept_pause_ms = 60000;  // the stop must cut it short
  WorkerHooks hooks;
  hooks.maintenance = [&](const std::atomic<int>* stop) {
    std::lock_guard lock(mutex);
    maintenance_stop = stop;
  };
  // Holding the port makes the worker's own listener fail, which produces the event the test waits
  // for.
  Connection squatter;  // holds the receive port
  ASSERT_TRUE(OpenListener(*IpAddress::Parse("127.0.0.1"), recv_port, 1000, squatter));
  // Cleared first, since a stop flag left set would end the worker before it reports anything.
  StopRequested = 0;
  std::thread worker([&] { GatewayWorker(0, hooks, timing); });
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] {
      return std::any_of(events.begin(), events.end(),
                         [](const std::string& e) { return e.find(kListenerBroken) != std::string::npos; });
    })) << (events.empty() ? "" : events.back());
  }
  // Stops during the long pause after the failed listener; join returns well before 60 s only if
  // the pause watches this flag.
  StopRequested = 1;
  worker.join();  // inside the 60 s pause
  // The observer captures this test's locals by reference, so it is removed before they go out of
  // scope.
  SetEventObserver({});
  StopRequested = 0;
  unsetenv("BRENVIK_SYSROOT");

  ASSERT_NE(CurrentSettings(), nullptr);  // published whole, before the listener
  EXPECT_EQ(CurrentSettings()->RecvPort, recv_port);
  EXPECT_EQ(CurrentSettings()->WorkDir, work.Slash());
  std::lock_guard lock(mutex);
  // The maintenance hook was handed the address of the same global stop flag.
  EXPECT_EQ(maintenance_stop, &StopRequested);
  // The listener failure is the only event reported during the whole run.
  EXPECT_EQ(events.size(), 1u);
}

}  // namespace
}  // namespace brenvik
