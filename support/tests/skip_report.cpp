// Linked into every test program: each test that skips itself is named, with its reason, on one
// line of the file that VANTOREL_SKIP_REPORT names. scripts/run-ctest sets it and lists those
// lines at the end of the run, since ctest shows a skip inside a program that passes nowhere.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

class SkipReportListener : public ::testing::EmptyTestEventListener {
public:
    explicit SkipReportListener(std::string path) : path_(std::move(path)) {}

    void OnTestEnd(const ::testing::TestInfo& info) override {
        const ::testing::TestResult& result = *info.result();
        if (!result.Skipped()) return;
        std::string reason;
        for (int i = 0; i < result.total_part_count(); ++i)
            if (result.GetTestPartResult(i).skipped()) reason = result.GetTestPartResult(i).message();
        for (char& c : reason)
            if (c == '\n' || c == '\r') c = ' ';
        while (!reason.empty() && reason.back() == ' ') reason.pop_back();
        const std::string line = std::string(info.test_suite_name()) + "." + info.name() + ": " + reason + "\n";
        // one write of one line to a file opened for appending: programs that run at once do
        // not interleave their lines
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) return;
        [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
        ::close(fd);
    }

private:
    std::string path_;
};

const bool skip_report_registered = [] {
    const char* path = std::getenv("VANTOREL_SKIP_REPORT");
    if (path == nullptr || *path == '\0') return false;
    ::testing::UnitTest::GetInstance()->listeners().Append(new SkipReportListener(path));
    return true;
}();

}  // namespace
