/*
 * Fixed texts of the maintenance module. SendStatusMail returns one of the mail texts, naming the
 * dialogue step that failed. BuildStatusReport joins the report pieces in the order they are
 * declared here. PurgeGreylist completes each purge and expiry statement by appending a cut-off
 * literal to its prefix. WieOft=1 selects senders seen once (deferred); WieOft>1 selects senders
 * that passed.
 */
#pragma once
// The fixed texts of the maintenance module in one place: status-mail
// failures, report lines and statement texts.
#include <string_view>

namespace brenvik::texts {

// --- Status mail -----------------------------------------------------------
inline constexpr std::string_view kMailOk = "OK";
// Returned when no resolved address of the host accepts a connection; the texts below belong to
// the send, receive and wrong-code outcomes of each step, in dialogue order.
inline constexpr std::string_view kMailhostUnreachable = "Mailhost nicht erreichbar";
inline constexpr std::string_view kNoGreeting = "Keine Antwort nach OPEN";
inline constexpr std::string_view kWrongGreeting = "Falsche Antwort beim OPEN";
inline constexpr std::string_view kHeloSend = "Fehler beim Senden von HELO";
inline constexpr std::string_view kHeloReceive = "Fehler beim Empfang nach HELO";
inline constexpr std::string_view kHeloStatus = "Falscher Status nach HELO";
inline constexpr std::string_view kMailSend = "Fehler beim Senden von MAIL";
inline constexpr std::string_view kMailReceive = "Fehler beim Empfang nach MAIL";
inline constexpr std::string_view kMailStatus = "Falscher Status nach MAIL";
inline constexpr std::string_view kRcptSend = "Fehler beim Senden von RCPT";
inline constexpr std::string_view kRcptReceive = "Fehler beim Empfang nach RCPT";
inline constexpr std::string_view kRcptStatus = "Falscher Status nach RCPT";
inline constexpr std::string_view kDataSend = "Fehler beim Senden von DATA";
inline constexpr std::string_view kDataReceive = "Fehler beim Empfang nach DATA";
inline constexpr std::string_view kDataStatus = "Falscher Status nach DATA";
inline constexpr std::string_view kBodySend = "Fehler beim Senden der Mail-Daten";
inline constexpr std::string_view kBodyReceive = "Fehler nach Senden der Maildaten";
inline constexpr std::string_view kBodyStatus = "Falscher Status nach Maildaten";
inline constexpr std::string_view kQuitSend = "Fehler beim Senden von QUIT";
inline constexpr std::string_view kQuitReceive = "Fehler nach Senden von QUIT";
inline constexpr std::string_view kQuitStatus = "Falscher Status nach QUIT";

// --- Report ------------------------------------------------------------------
inline constexpr std::string_view kReportSubject = "Subject:Spamstatistik\r\n";
// The day's count goes between these two texts. It is the sum for the newest SpamDate in
// Statistik, or 0 when the table is empty.
inline constexpr std::string_view kReportYesterdayBefore = "Brenvik hat gestern ";
inline constexpr std::string_view kReportYesterdayAfter = " Spammails vernichtet!\r\n\r\n";
inline constexpr std::string_view kReportTotals = "Gesamtstatistik:\r\n";
inline constexpr std::string_view kReportLineEnd = "\r\n";

inline constexpr std::string_view kLatestDayQuery =
    "SELECT TOP 1 Sum(SpamCount) AS Anz, SpamDate AS Dat FROM Statistik GROUP BY SpamDate "
    "ORDER BY SpamDate DESC;";
// Also grouping and ordering by year and month numbers makes the rows run chronologically instead
// of alphabetically by month name.
inline constexpr std::string_view kMonthlyQuery =
    "SELECT Sum(SpamCount) AS Anz, Format$([SpamDate],'mmmm yyyy') AS Dat  FROM Statistik "
    "GROUP BY Format$([SpamDate],'mmmm yyyy'), Year([spamdate]), Month([spamdate]) "
    "ORDER BY Year([spamdate]), Month([spamdate]);";

// --- Purge -------------------------------------------------------------------
// Count and delete share the condition; the cut-off literal goes between.
inline constexpr std::string_view kPurgeCountPrefix =
    "SELECT COUNT(WieOft) AS W FROM LISTE WHERE (((WieOft)=1) AND ((LastEdit)<#";
// The delete shares the count's condition, so the number recorded in Statistik covers the same
// rows that are deleted.
inline constexpr std::string_view kPurgeDeletePrefix =
    "DELETE * FROM LISTE WHERE (((WieOft)=1) AND ((LastEdit)<#";
// CutOff writes the date, a blank and the hour minus 6 before this text. At 14:00 that gives
// "<date> 8:0:0#));".
inline constexpr std::string_view kPurgeConditionEnd = ":0:0#));";
// Passed senders unseen since before a day: + month-first date + "#));".
inline constexpr std::string_view kExpiryCountPrefix =
    "SELECT COUNT(WieOft) AS W FROM LISTE WHERE (((WieOft)>1) AND ((LastEdit)<#";
inline constexpr std::string_view kExpiryDeletePrefix =
    "DELETE * FROM LISTE WHERE (((WieOft)>1) AND ((LastEdit)<#";
// Only a date precedes this text, without a time of day.
inline constexpr std::string_view kExpiryConditionEnd = "#));";
// The count, then ", #", the month-first date and "#;" are appended; this runs only when the count
// is above 0.
inline constexpr std::string_view kStatistikInsertPrefix =
    "INSERT INTO Statistik ( SpamCount, SpamDate ) SELECT ";

// --- Job slots shared by gateways on one database server -----------------------
inline constexpr std::string_view kReportSlot = "report ";  // + month-first date
// With the hour included, each hour has its own purge slot, while a report slot covers a whole
// day.
inline constexpr std::string_view kPurgeSlot = "purge ";    // + month-first date, blank, hour

}  // namespace brenvik::texts
