#pragma once
// The reasons of greylist decisions, as the session log's BRENVIK_REASON and
// "brenvik --explain" give them.
#include <string_view>

namespace brenvik::greylist_text {

inline constexpr std::string_view kNoSender = "no sender in the command";
inline constexpr std::string_view kWhitelist = "whitelist entry ";  // + entry
inline constexpr std::string_view kFirstAttempt = "first attempt";
inline constexpr std::string_view kKeyBusy = "another check of the same key did not finish in time";
inline constexpr std::string_view kPassedBefore = "passed before, attempts so far: ";  // + WieOft
inline constexpr std::string_view kRetry = "retry of a deferred first attempt";
inline constexpr std::string_view kTooSoonBefore = "retry ";  // + seconds left
inline constexpr std::string_view kTooSoonAfter = " s before MinRetryDelay ends";
inline constexpr std::string_view kListed = "retrying client listed by the DNS blocklist";
inline constexpr std::string_view kExactRow = " (row of the address as sent)";

}  // namespace brenvik::greylist_text
