/*
 * Chooses among four things the program can do. RunEntry tests the first raw argument for
 * "--explain" and hands the remaining arguments to RunExplain. Otherwise every argument is joined
 * into one string and compared with the install and uninstall words, and anything else starts the
 * service. Before the service runs, the control signals are blocked, the start event is written,
 * and registry lines that were not understood are logged, at most twenty.
 */
#include "service/service_entry.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "log/event_log.h"
#include "service/explain.h"
#include "service/service_install.h"
#include "service/service_main.h"
#include "service/service_texts.h"
#include "store/registry.h"

namespace brenvik {
namespace {

// A file full of foreign text must not flood the log.
constexpr std::size_t kMaxReportedRegistryLines = 20;

}  // namespace

// argv[0] is skipped. Leading blanks and tabs are removed but trailing ones are kept, so "
// -install" matches and "-install " does not; "-install x" runs the service.
std::string JoinArguments(int argc, const char* const* argv) {
  std::string joined;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) joined += ' ';
    joined += argv[i];
  }
  const auto first = joined.find_first_not_of(" \t");
  return first == std::string::npos ? std::string() : joined.substr(first);
}

EntryCommand ParseEntryCommand(std::string_view arguments) {
  // An empty string matches neither word and so runs the service.
  if (arguments == kInstallWord) return EntryCommand::Install;
  if (arguments == kUninstallWord) return EntryCommand::Uninstall;
  return EntryCommand::RunService;
}

std::string FailureEventText(std::string_view failure_text, int result) {
  return std::string(failure_text) + " " + std::to_string(result);
}

std::string RegistryLineEventText(int line, std::string_view file) {
  const std::string number = std::to_string(line);
  // The line number appears twice, once in each language of the event text.
  return std::string(kEventRegistryLineBefore) + number + std::string(kEventRegistryLineMiddle) + number +
         std::string(kEventRegistryLineAfter) + std::string(file);
}

void ReportRegistryProblems() {
  const std::vector<int> lines = RegistryUnparsedLines();
  // Caps the events at kMaxReportedRegistryLines, reporting the first ones in the order returned.
  const std::size_t shown = std::min(lines.size(), kMaxReportedRegistryLines);
  for (std::size_t i = 0; i < shown; ++i) EventLogError(RegistryLineEventText(lines[i], RegistryFilePath()));
}

int RunInstallCommand(EntryCommand command) {
  const bool install = command == EntryCommand::Install;
  const int result = install ? InstallService() : UninstallService();
  // Only 1 counts as success; any other result is written into the failure event, and the exit
  // status is 1.
  if (result == 1) {
    EventLogInfo(install ? kEventInstalled : kEventUninstalled);
    return 0;
  }
  EventLogError(FailureEventText(install ? kEventInstallFailed : kEventUninstallFailed, result));
  return 1;
}

int RunEntry(int argc, const char* const* argv) {
  // Looks, prints and ends: no service start, no start event.
  if (argc > 1 && argv[1] == kExplainWord) return RunExplain({argv + 2, argv + argc}, stdout, stderr);
  const EntryCommand command = ParseEntryCommand(JoinArguments(argc, argv));
  if (command != EntryCommand::RunService) return RunInstallCommand(command);
  // Before any thread exists, so that all of them inherit the mask.
  BlockControlSignals();
  EventLogInfo(kEventStarted);
  ReportRegistryProblems();
  // RunService ends the process with _exit, so control never comes back here.
  RunService();
}

}  // namespace brenvik
