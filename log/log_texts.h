#pragma once
// The fixed texts of the logs in one place: the event log's source and
// message table, the mail log's files and its row statement.
#include <string_view>

namespace brenvik::texts {

// --- Event log -----------------------------------------------------------
inline constexpr std::string_view kEventSourceName = "Brenvik";
inline constexpr std::string_view kEventSourceKeyPrefix =
    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";
inline constexpr std::string_view kEventMessageFileValue = "EventMessageFile";
inline constexpr std::string_view kTypesSupportedValue = "TypesSupported";
inline constexpr unsigned kTypesSupported = 7;  // error, warning, information

// Message table; "%1" (and "%2") are the insertion strings.
inline constexpr std::string_view kMessageSuccess = "Erfolgsmeldung: %1\r\n";
inline constexpr std::string_view kMessageWarning = "I must insist on %1 because %2\r\n";
inline constexpr std::string_view kMessageError = "Ein Fehler ist aufgetreten: %1";

// --- Mail log ----------------------------------------------------------------
inline constexpr std::string_view kMailLogFolder = "maillog";
inline constexpr std::string_view kMailLogFilePrefix = "maillog/maillog";
inline constexpr std::string_view kMailLogFileSuffix = ".txt";
inline constexpr std::string_view kLogRowPrefix =
    "INSERT INTO LogTable (Email, Logtext, Ip, Timestmp) SELECT ";

}  // namespace brenvik::texts
