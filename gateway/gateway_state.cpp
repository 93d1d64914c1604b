/*
 * Defines the gateway's shared lists and stop flag, all empty or zero at start.
 */
#include "gateway/gateway_state.h"

namespace brenvik {

std::vector<std::string> AcceptedDomains;
std::vector<std::string> RelayAddresses;
std::vector<IpRange> RelayRanges;
// Starts at 0, and any nonzero value means stop has been requested.
std::atomic<int> StopRequested{0};

}  // namespace brenvik
