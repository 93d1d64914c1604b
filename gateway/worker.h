#pragma once
// The gateway worker: loads settings and lists, listens, accepts.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace brenvik {

// The worker's waits; tests shorten them.
struct WorkerTiming {
  int listener_timeout_ms = 90000;   // listener and accepted clients
  int failed_accept_pause_ms = 60000; // after a failed accept
};

// What the service that runs the worker hands it. The maintenance loop lives
// above the gateway, so the worker starts it through this hook and never
// names it.
struct WorkerHooks {
  // Told what the worker is doing ("listening on ..." or "not listening:
  // ..."), each time that changes; empty = nobody asks.
  std::function<void(const std::string&)> activity;
  // Run on a thread of its own before anything else, given the stop flag
  // that ends it; empty = no maintenance thread.
  std::function<void(const std::atomic<int>* stop)> maintenance;
};

// Thread procedure; the argument is unused (0). Starts the maintenance
// thread first, then loads, listens and accepts until StopRequested. The
// pauses end early once StopRequested is set.
void GatewayWorker(std::uint32_t unused, const WorkerHooks& hooks, const WorkerTiming& timing = {});

enum class GatewayList {
  Domains,  // SpamSystem Typ 1, loaded as domain keys
  Relays,   // SpamSystem Typ 2, loaded as stored
};
// Fills `list` from the `what` column of the list's rows. A row whose
// `what` is no text is left out with one error event, a domain that does
// not convert with one event naming it. False when there are more than
// kMaxDomainOrRelayEntries rows.
bool LoadGatewayList(GatewayList which, std::vector<std::string>& list);

}  // namespace brenvik
