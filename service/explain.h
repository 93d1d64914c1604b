#pragma once
// "brenvik --explain SENDER [CLIENT-ADDRESS]": the decision the gateway would
// take now on a MAIL command from that sender, and each reason, changing
// nothing in the database.
#include <cstdio>
#include <string>
#include <vector>

#include "gateway/greylist.h"
#include "store/local_time.h"

namespace brenvik {

// The MAIL command line of a sender as typed: "a@b", "<a@b>" or "<>".
std::string ExplainMailLine(const std::string& sender);

// The printed lines of one explanation: sender, client, key, whitelist, row,
// minimum delay left (only with a delay), blocklist, decision with its reason.
std::string ExplainText(const std::string& sender, const std::string& client, const GreylistPolicy& policy,
                        const SenderVerdict& verdict, const SenderReasons& reasons);

// The command: reads the settings, opens the database, loads the relay list
// and prints the explanation to `out` (failures to `err`). Exit status 0, 1
// when the database cannot be opened, 2 for wrong arguments.
int RunExplain(const std::vector<std::string>& arguments, std::FILE* out, std::FILE* err);

}  // namespace brenvik
