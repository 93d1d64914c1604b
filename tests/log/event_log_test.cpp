// Event rendering, standard error and the event source registration.
#include "log/event_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <vector>

#include "store/registry.h"
#include "tests/support/scratch.h"

namespace brenvik {
namespace {

// Where the event source registration lives; Registered reads its EventMessageFile value.
constexpr const char* kSourceKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Brenvik";

// Collects the reported events and what reaches standard error.
class EventLogTest : public ::testing::Test {
 protected:
  // A JOURNAL_STREAM that names no real file lets events also reach standard error, which is
  // captured. Every event is recorded as id, type and rendered line.
  void SetUp() override {
    setenv("BRENVIK_SYSROOT", dir_.path().c_str(), 1);
    setenv("JOURNAL_STREAM", "0:0", 1);  // a journal, but not standard error
    SetEventObserver([this](std::uint32_t id, int type, const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      seen_.push_back(std::to_string(id) + " " + std::to_string(type) + " " + line);
    });
    ::testing::internal::CaptureStderr();
  }
  // Ends the capture if the test did not read it, and removes the observer, which holds this
  // fixture.
  void TearDown() override {
    if (!captured_) ::testing::internal::GetCapturedStderr();
    SetEventObserver({});
    unsetenv("BRENVIK_SYSROOT");
    unsetenv("JOURNAL_STREAM");
  }
  // Marks the capture as taken so TearDown does not end it a second time.
  std::string Stderr() {
    captured_ = true;
    return ::testing::internal::GetCapturedStderr();
  }
  static std::string Registered() { return GETREGVALUE(HKEY_LOCAL_MACHINE, kSourceKey, "EventMessageFile"); }

  test::ScratchDir dir_;
  std::mutex mutex_;
  std::vector<std::string> seen_;  // "id type line"
  bool captured_ = false;
};

TEST_F(EventLogTest, EventsAreRenderedOneLineEachAndCut) {
  // With JOURNAL_STREAM naming standard error's own device and inode, the first event goes to the
  // observer but not to standard error. That is why seen_ holds one entry more than rendered, and
  // rendered[0] matches seen_[1].
  struct stat st {};
  ASSERT_EQ(fstat(STDERR_FILENO, &st), 0);
  setenv("JOURNAL_STREAM", (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)).c_str(), 1);
  EventLogInfo("standard error is the journal: reported once");
  setenv("JOURNAL_STREAM", "0:0", 1);
  EventLogError("FEHLER: Zu viele Mail Domains, maximal 100");
  EventLogInfo("Service wurde gestartet / service started");
  // The message is cut after 259 bytes, so TAIL never appears. An embedded NUL ends the text, and
  // CR and LF each become a space, giving two spaces in "multi  line".
  EventLogError(std::string(259, 'a') + "TAIL");
  EventLogError(std::string("before\0after", 12));
  ReportServiceEvent("multi\r\nline", EVENTLOG_ERROR_TYPE, 1);
  // Errors carry this prefix and info messages "Erfolgsmeldung: ".
  const std::string error = "Ein Fehler ist aufgetreten: ";
  const std::vector<std::string> rendered = {error + "FEHLER: Zu viele Mail Domains, maximal 100",
                                             "Erfolgsmeldung: Service wurde gestartet / service started",
                                             error + std::string(259, 'a'), error + "before", error + "multi  line"};
  std::string out;
  for (const std::string& line : rendered) out += line + "\n";
  EXPECT_EQ(Stderr(), out);
  ASSERT_EQ(seen_.size(), rendered.size() + 1);
  // The recorded type is 1 for errors and 4 for info messages.
  EXPECT_EQ(seen_[1], std::to_string(kEventIdError) + " 1 " + rendered[0]);
  EXPECT_EQ(seen_[2], std::to_string(kEventIdSuccess) + " 4 " + rendered[1]);
  EXPECT_EQ(seen_[5], std::to_string(kEventIdError) + " 1 " + rendered[4]);
}

// A report rewrites EventMessageFile with the running executable, found through /proc/self/exe,
// along with a TypesSupported of 7, replacing a stale value.
TEST_F(EventLogTest, EveryReportWritesTheRegistrationAgain) {
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  ASSERT_TRUE(SETREGVALUE(HKEY_LOCAL_MACHINE, kSourceKey, "EventMessageFile", "/old/place/brenvik"));
  EventLogInfo("moved");
  EXPECT_EQ(Registered(), exe);
  EXPECT_NE(test::ReadFile(RegistryFilePath()).find("\"TypesSupported\"=dword:00000007"), std::string::npos);
  // An administrator removes the key (here: the whole file); the next
  // report puts it back.
  std::filesystem::remove(RegistryFilePath());
  // Reading a missing value yields an empty string.
  ASSERT_EQ(Registered(), "");
  EventLogError("second");
  EXPECT_EQ(Registered(), exe);
}

TEST_F(EventLogTest, ConcurrentReportsStayWhole) {
  // The service's first report comes before any other thread runs; the
  // journal connection that libsystemd opens lazily then exists.
  EventLogError("from the main thread first");
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 10; ++i) EventLogError("from one of the threads, number " + std::to_string(i));
    });
  }
  for (std::thread& th : threads) th.join();
  // One report from the main thread plus six threads of ten reports each gives 61.
  EXPECT_EQ(seen_.size(), 61u);
  std::istringstream lines(Stderr());
  int count = 0;
  // Each line must start with the full prefix, so no two reports were interleaved within a line.
  for (std::string line; std::getline(lines, line); ++count) {
    EXPECT_EQ(line.rfind("Ein Fehler ist aufgetreten: from ", 0), 0u) << line;
  }
  EXPECT_EQ(count, 61);
}

}  // namespace
}  // namespace brenvik
