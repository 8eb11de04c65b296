#include "utils/utils.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstring>
#include <string>
#include <thread>
#include <tuple>

#include "tests/log_capture.h"
#include "utils/http_tunnel_internal.h"
#include "utils/url_scheme_internal.h"

namespace {

TEST(UtilsString, PrefixTestStopsAtTheShorterString) {
    EXPECT_TRUE(UtilsString::isStartWith("a=rtpmap:96 H264/90000", "a=rtpmap:"));
    EXPECT_FALSE(UtilsString::isStartWith("a=rtp", "a=rtpmap:"));
    EXPECT_FALSE(UtilsString::isStartWith("m=audio", "m=video"));
}

TEST(UtilsString, SplitKeepsNonEmptyTokensInOrder) {
    std::list<std::string> out{"kept"};
    UtilsString::splitBegin(";;a=1;b=2;;c=3;", ";", &out);
    EXPECT_EQ(out, (std::list<std::string>{"kept", "a=1", "b=2", "c=3"}));
    out.clear();
    UtilsString::splitBegin("", " ", &out);
    EXPECT_TRUE(out.empty());
}

TEST(UtilsString, SplitNextContinuesTheCallersTokenization) {
    char text[] = "one two  three";
    ASSERT_STREQ(strtok(text, " "), "one");
    std::list<std::string> unrelated;
    UtilsString::splitBegin("x,y", ",", &unrelated);  // must not disturb the caller's tokenization
    EXPECT_EQ(UtilsString::splitNext(" "), "two");
    EXPECT_EQ(UtilsString::splitNext(" "), "three");
    EXPECT_EQ(UtilsString::splitNext(" "), "");
}

TEST(UtilsString, MaskUrlPasswordHidesEveryByteOfThePassword) {
    const std::pair<const char*, const char*> cases[] = {
        {"rtsp://admin:secret@10.0.0.1:554/s", "rtsp://admin:***@10.0.0.1:554/s"},
        {"rtsp://admin:se/cr@et@host/path", "rtsp://admin:***@host/path"},
        {"rtsp://admin@host/path", "rtsp://admin@host/path"},
        {"rtsp://host:554/a@b", "rtsp://host:***@b"},  // ambiguous: masks too much, never too little
        {"rtsp://host/path", "rtsp://host/path"},
        {"not a url", "not a url"},
    };
    for (const auto& c : cases) EXPECT_EQ(UtilsString::maskUrlPassword(c.first), c.second) << c.first;
}

TEST(UrlScheme, RtspsAndRtsphGiveLibcurlPlainRtspWithThePortMadeExplicit) {
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"rtsps://cam.example/live", "rtsp://cam.example:322/live", "cam.example"},
        {"RTSPS://u:p@ss@10.0.0.1:8322/a?b", "rtsp://u:p@ss@10.0.0.1:8322/a?b", "10.0.0.1"},
        {"rtsps://[fe80::1%25eth0]/s", "rtsp://[fe80::1%25eth0]:322/s", "fe80::1"},
        {"rtsps://[::1]:1/s", "rtsp://[::1]:1/s", "::1"},
        {"rtsps://host:", "rtsp://host:322", "host"},
        {"rtsph://cam/a?b#f", "rtsp://cam:80/a?b#f", "cam"},
        {"rtsp://host/s", "rtsp://host/s", "host"},
    };
    for (const auto& c : cases) {
        const url_internal::SchemeSplit split = url_internal::splitScheme(std::get<0>(c));
        EXPECT_EQ(split.connectUrl, std::get<1>(c)) << std::get<0>(c);
        EXPECT_EQ(split.host, std::get<2>(c)) << std::get<0>(c);
        EXPECT_EQ(split.scheme != url_internal::RtspScheme::Rtsp,
                  std::string(std::get<0>(c)).compare(0, 5, "rtsp:") != 0);
    }
    EXPECT_TRUE(url_internal::splitScheme("RTSPH://cam").scheme == url_internal::RtspScheme::Rtsph);
    EXPECT_EQ(url_internal::splitScheme("rtsph://cam/a?b#f").path, "/a?b");
    EXPECT_EQ(url_internal::splitScheme("rtsp://u:p@cam").path, "/");
    const url_internal::SchemeSplit zoned = url_internal::splitScheme("rtsp://[fe80::1%25eth0]:8554/s");
    EXPECT_EQ(zoned.resolveHost, "fe80::1%eth0");
    EXPECT_EQ(zoned.port, 8554);
    EXPECT_EQ(url_internal::splitScheme("rtsp://cam/s").port, 554);
    EXPECT_EQ(url_internal::splitScheme("rtsp://cam:99999/s").port, 0);
}

TEST(HttpTunnel, AnswerToTheGetAndBase64OfTheRequests) {
    using tunnel_internal::HttpAnswer;
    auto parse = [](const std::string& s) {
        return tunnel_internal::parseHttpAnswer(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    };
    const HttpAnswer ok = parse("HTTP/1.0 200 OK\r\nServer: x\r\n\r\nRTSP/1.0");
    EXPECT_TRUE(ok.result == HttpAnswer::Result::Ok && ok.length == 30 && ok.status == 200);
    const HttpAnswer refused = parse("HTTP/1.1 401 Unauthorized\n\n");
    EXPECT_TRUE(refused.result == HttpAnswer::Result::Refused && refused.status == 401);
    EXPECT_TRUE(parse("HTTP/1.0 200 OK\r\n").result == HttpAnswer::Result::NeedMore);
    EXPECT_TRUE(parse("RTSP/1.0 200 OK\r\n\r\n").result == HttpAnswer::Result::Invalid);
    const std::string text = "OPTIONS * RTSP/1.0\r\n\r\n";
    EXPECT_EQ(tunnel_internal::base64(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
              "T1BUSU9OUyAqIFJUU1AvMS4wDQoNCg==");
    EXPECT_EQ(tunnel_internal::base64(reinterpret_cast<const uint8_t*>("ab"), 2), "YWI=");
}

TEST(Utils, ThreadNameIsCutTo15Characters) {
    std::string seen;
    std::thread t([&] {
        Utils::setThreadName("AVeryLongThreadNameIndeed");
        char name[32] = {0};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        seen = name;
    });
    t.join();
    EXPECT_EQ(seen, "AVeryLongThread");
}

long long elapsedMsOf(long long beginNs) {
    return (Utils::getBeginTimestamp() - beginNs) / 1000000;
}

TEST(UtilsTiming, SleepForFixedFpsWarnsOnlyWhenLateByMoreThanThreeMilliseconds) {
    // 40 ms per picture at 25 fps: 50 ms late warns (when asked to), 42 ms late does not.
    using Case = std::tuple<int, bool, bool>;  // late by, warnings asked for, warned
    for (auto [lateMs, warn, warned] :
         {Case{50, true, true}, Case{42, true, false}, Case{50, false, false}}) {
        testing::internal::CaptureStderr();
        Utils::sleepForFixedFps(Utils::getBeginTimestamp() - lateMs * 1000000LL, 25, warn);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("performance warning ! can not arrive fps: 25\n") != std::string::npos, warned)
            << err;
        EXPECT_EQ(err.empty(), !warned) << lateMs;
    }
}

TEST(UtilsDebugFps, CountersResetWhenRead) {
    UtilsDebugFps fps("cam");
    fps.countPkt(3);
    fps.countPkt(2);
    fps.countPktLoss(4);
    EXPECT_EQ(fps.getPktCountAndReset(), 5u);
    EXPECT_EQ(fps.getPktCountAndReset(), 0u);
    EXPECT_EQ(fps.getPktLossAndReset(), 4u);
    EXPECT_EQ(fps.getPktLossAndReset(), 0u);
}

TEST(UtilsDebugFps, FpsOverTheWindow) {
    UtilsDebugFps fps;
    long long start = Utils::getBeginTimestamp();
    fps.countFps(10);
    Utils::sleepUsDiff(start, 200000);
    float rate = fps.getFpsAndReset();
    long long ms = elapsedMsOf(start);
    EXPECT_GT(rate, 0.0f);
    EXPECT_LE(rate, 10.0f * 1000.0f / 200.0f + 0.01f);
    EXPECT_GE(rate, 10.0f * 1000.0f / static_cast<float>(ms + 1) - 0.01f);
    EXPECT_EQ(fps.getFpsAndReset(), 0.0f);  // the window restarted with no frames
}

// A window of 200 ms (the receiver's is 10 s), a picture every 10 ms for one and a half windows.
TEST(UtilsDebugFps, PrintsTheRateOnceTheWindowHasPassed) {
    constexpr long kWindowMs = 200;
    UtilsDebugFps fps("printer");
    LogCapture log;
    long long start = Utils::getBeginTimestamp();
    int calls = 0;
    while (elapsedMsOf(start) <= kWindowMs * 3 / 2) {
        fps.countAndPrintfFps(kWindowMs);
        ++calls;
        Utils::sleepUsDiff(Utils::getBeginTimestamp(), 10000);
    }
    log.stop();
    const std::string& out = log.out;
    size_t first = out.find("D/: [printer] FPS : ");
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_EQ(out.find("FPS", first + strlen("D/: [printer] FPS : ")), std::string::npos)
        << "printed more than once: " << out;
    long shown = std::stol(out.substr(first + strlen("D/: [printer] FPS : ")));
    EXPECT_GE(shown, 20);
    EXPECT_LE(shown, (calls + 1) * 1000 / kWindowMs);
}

}  // namespace
