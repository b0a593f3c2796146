// Without a sink and before glog is initialised, a line goes to standard error in glog's own
// form, without glog's warning about logging before InitGoogleLogging().
#include <glog/logging.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

#include "platform/LogRoute.h"

namespace {

// Points descriptor 2 at a temporary file while `body` runs, so stdio output and direct writes are
// both caught, then returns the file's contents.
std::string CaptureStderr(void (*body)()) {
    char path[] = "/tmp/qx-logroute-XXXXXX";
    const int fd = ::mkstemp(path);
    // Text buffered earlier must reach the real standard error, not the capture.
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    body();
    // Flushed again before descriptor 2 is restored, or buffered output would miss the file.
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::string out;
    // `dup2` made both descriptors share one offset, now past the written text, hence the rewind
    // before reading.
    char buffer[4096];
    ::lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    ::unlink(path);
    return out;
}

TEST(LogRouteDefault, WritesGlogsFormWithoutItsWarningWhenGlogIsNotInitialised) {
    ASSERT_FALSE(google::IsGoogleLoggingInitialized()) << "this program never initialises glog";
    ASSERT_FALSE(platform::LogRouteHasSink());
    const std::string out = CaptureStderr([] {
        platform::LogEmit(1, "/src/session/QXFrameLogger.cpp", 11,
                          "FrameLogger::LogReceivedFrame: \nRecv <10.0.0.5>(851)");
    });
    EXPECT_EQ(out.find("InitGoogleLogging"), std::string::npos) << out;
    // `regex_match` must cover the whole output, so any extra line fails. Severity 1 gives `W`,
    // the directory is dropped, and one newline is added at the end.
    EXPECT_TRUE(std::regex_match(
        out, std::regex("W\\d{8} \\d\\d:\\d\\d:\\d\\d\\.\\d{6} +\\d+ QXFrameLogger\\.cpp:11\\] "
                        "FrameLogger::LogReceivedFrame: \nRecv <10\\.0\\.0\\.5>\\(851\\)\n")))
        << out;
}

}  // namespace
