// The command-line tools against each other on loopback: quorvane-record records what
// quorvane-testcam serves, exits cleanly on signals, explains each kind of failure with its own
// exit code, and rides out the camera's faults by reconnecting.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "testkit/annexb.h"
#include "testkit/child_process.h"
#include "testkit/framemd5.h"
#include "testkit/gst_rtsp_server.h"
#include "testkit/md5.h"
#include "testkit/tls_front.h"
#include "tests/client_test_support.h"
#include "utils/utils.h"

namespace {

using testkit::Bytes;
using testkit::ChildProcess;
using testkit::VideoCodec;

const std::string kTools = std::string(QUORVANE_BINARY_DIR) + "/tools/";
const std::string kDefaultClip = testkit::clipPath("testcam_640x360.264");
// The camera's pace where a case needs the pictures, not their rate: four times the clips' 25 fps.
const char* const kFastFps = "100";

// A file an ffmpeg command makes, made once and kept in the build tree under the MD5 of the
// command and of the file it reads (`input`, if any): `make` writes to OUT. What the encoder gave
// the first time is what every later case serves and compares with, as good as making it again.
std::string cachedMedia(const std::string& make, const std::string& extension,
                        const std::string& input = "") {
    std::string key = make;
    if (!input.empty()) {
        Bytes bytes;
        EXPECT_TRUE(testkit::readFile(input, &bytes)) << input;
        key += md5Hex(std::string(bytes.begin(), bytes.end()));
    }
    const std::string dir = std::string(QUORVANE_BINARY_DIR) + "/tests/media-cache";
    mkdir(dir.c_str(), 0755);
    const std::string file = dir + "/" + md5Hex(key) + extension;
    if (access(file.c_str(), R_OK) == 0) return file;
    // Whole or not at all, whichever test makes it first; the extension tells ffmpeg the format.
    const std::string part = file + "." + std::to_string(getpid()) + extension;
    std::string command = make, out;
    command.replace(command.find("OUT"), 3, "'" + part + "'");
    EXPECT_TRUE(testkit::runCommand(command + " 2>&1", &out)) << out;
    if (rename(part.c_str(), file.c_str()) != 0) unlink(part.c_str());
    return file;
}

// Exit codes of quorvane-record.
enum { kOk = 0, kUsage = 2, kBadUrl = 3, kConnect = 4, kAuth = 5, kNoVideo = 6, kCameraError = 7 };

struct ToolRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

class ToolsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (access((kTools + "quorvane-record").c_str(), X_OK) != 0 ||
            access((kTools + "quorvane-testcam").c_str(), X_OK) != 0) {
            GTEST_SKIP() << "tools not built (QUORVANE_BUILD_TOOLS=OFF)";
        }
        char dir[] = "/tmp/quorvane_tools_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        mDir = dir;
    }
    void TearDown() override {
        for (auto& c : mCameras) c->kill();
        if (!mDir.empty()) {
            std::string cmd = "rm -rf '" + mDir + "'";
            if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", mDir.c_str());
        }
    }

    std::string path(const std::string& name) const { return mDir + "/" + name; }

    // Starts quorvane-testcam on a free loopback port; returns its stream URL, which it prints
    // first on standard output. Its log goes to camera<N>.log.
    std::string startCamera(std::vector<std::string> args) {
        size_t n = mCameras.size();
        mCameras.push_back(std::make_unique<ChildProcess>());
        args.insert(args.begin(), {kTools + "quorvane-testcam", "--port", "0"});
        std::string out = path("camera" + std::to_string(n) + ".url");
        EXPECT_TRUE(mCameras.back()->startTarget(args, out, cameraLog(n)));
        std::string text;
        if (!testkit::waitForText(out, "\n", 10000, &text)) {
            ADD_FAILURE() << "the camera printed no URL: " << testkit::readText(cameraLog(n));
            return "rtsp://127.0.0.1:1/none";
        }
        return text.substr(0, text.find('\n'));
    }
    std::string cameraLog(size_t n) const { return path("camera" + std::to_string(n) + ".log"); }
    ChildProcess& camera(size_t n) { return *mCameras.at(n); }
    // Ends camera `n` as an operator would; returns its log, complete once it has exited.
    std::string stopCamera(size_t n) {
        int code = -1;
        EXPECT_TRUE(camera(n).signal(SIGTERM) && camera(n).wait(10000, &code));
        return testkit::readText(cameraLog(n));
    }

    // Runs quorvane-record to its end (at most `timeoutMs`).
    ToolRun record(std::vector<std::string> args, int timeoutMs = 30000) {
        args.insert(args.begin(), kTools + "quorvane-record");
        ChildProcess p;
        ToolRun run;
        std::string out = path("record.out"), err = path("record.err");
        EXPECT_TRUE(p.startTarget(args, out, err));
        if (!p.wait(timeoutMs, &run.exitCode))
            ADD_FAILURE() << "quorvane-record still running after " << timeoutMs << " ms";
        run.out = testkit::readText(out);
        run.err = testkit::readText(err);
        return run;
    }

    // The number written right before the last `suffix` in `text`, or -1.
    static long numberBefore(const std::string& text, const std::string& suffix) {
        size_t end = text.rfind(suffix);
        if (end == std::string::npos) return -1;
        size_t begin = end;
        while (begin > 0 && isdigit(static_cast<unsigned char>(text[begin - 1]))) --begin;
        return begin == end ? -1 : std::stol(text.substr(begin, end - begin));
    }
    // From the recorder's closing line: "...: N frames of H.264 ..., M reconnects".
    static long reconnects(const std::string& err) { return numberBefore(err, " reconnects\n"); }
    static long frames(const std::string& err) { return numberBefore(err, " frames of H.264"); }
    static int count(const std::string& text, const std::string& needle) {
        int n = 0;
        for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
        return n;
    }

    std::string mDir;
    std::vector<std::unique_ptr<ChildProcess>> mCameras;
};

// A frame count over UDP. (TCP recordings: the signal test; a duration: the server-restart test.)
TEST_F(ToolsTest, RecordingOverUdpDecodesToTheClipsFirstPictures) {
    if (!testkit::ffmpegAvailable()) GTEST_SKIP() << "ffmpeg not installed";
    std::vector<std::string> clip = client_test::clipFrameMd5s(kDefaultClip, VideoCodec::H264);
    ASSERT_EQ(clip.size(), 250u);
    std::string file = path("clip.264");
    ToolRun run = record({startCamera({"--fps", kFastFps}), "--udp", "-o", file, "--frames", "30"});
    ASSERT_EQ(run.exitCode, kOk) << run.err;
    EXPECT_NE(run.err.find("frame count reached: 30 frames of H.264 640x360"), std::string::npos) << run.err;
    // Every PLAY starts the clip at its first picture, so the file holds exactly its first ones.
    EXPECT_EQ(client_test::frameMd5s(file, VideoCodec::H264),
              std::vector<std::string>(clip.begin(), clip.begin() + 30));
}

TEST_F(ToolsTest, H265FilesAreServedAndRecordedAsH265WithWholePictures) {
    if (!testkit::ffmpegAvailable()) GTEST_SKIP() << "ffmpeg not installed";
    // Four slices per picture: its pictures reach the recorder as several NAL units, and a
    // recording must still end with a whole picture. (The one-slice clip: the Mp4 case.)
    std::string multi = path("h265_4_slices.265");
    std::string make =
        "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc2=size=320x240:rate=25 "
        "-frames:v 30 -pix_fmt yuv420p -c:v libx265 -preset veryfast -x265-params "
        "bframes=0:keyint=10:min-keyint=10:scenecut=0:open-gop=0:slices=4:log-level=error -f hevc '" +
        multi + "'";
    ASSERT_EQ(system(make.c_str()), 0);
    // x265 marks IDR pictures IDR_N_LP when there are no B-frames; cameras send IDR_W_RADL, the
    // type the library's depacketizer takes. Without leading pictures both decode the same.
    Bytes bytes;
    ASSERT_TRUE(testkit::readFile(multi, &bytes));
    std::vector<Bytes> nals = testkit::splitAnnexB(bytes);
    for (Bytes& nal : nals) {
        if (testkit::nalUnitType(VideoCodec::H265, nal) == 20)
            nal[0] = static_cast<uint8_t>((nal[0] & 0x81) | (19 << 1));
    }
    ASSERT_TRUE(testkit::writeFile(multi, testkit::joinAnnexB(nals)));

    std::vector<std::string> clip = client_test::frameMd5s(multi, VideoCodec::H265);
    ASSERT_EQ(clip.size(), 30u);
    std::string url = startCamera({multi, "--fps", kFastFps});
    std::string file = path("recorded.265");
    // The 30th picture is known to be whole when the clip starts again.
    ToolRun run = record({url, "--tcp", "-o", file, "--frames", "30"});
    ASSERT_EQ(run.exitCode, kOk) << run.err;
    EXPECT_NE(run.err.find("30 frames of H.265 320x240"), std::string::npos) << run.err;
    EXPECT_EQ(client_test::frameMd5s(file, VideoCodec::H265), clip);
}

TEST_F(ToolsTest, InterruptAndTerminateTearDownAndKeepAPlayableFile) {
    if (!testkit::ffmpegAvailable()) GTEST_SKIP() << "ffmpeg not installed";
    std::vector<std::string> clip = client_test::clipFrameMd5s(kDefaultClip, VideoCodec::H264);
    std::string url = startCamera({"--fps", kFastFps});
    int n = 0;
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        std::string file = path("signal" + std::to_string(sig) + ".264");
        std::string err = path("signal" + std::to_string(sig) + ".err");
        ChildProcess recorder;
        ASSERT_TRUE(recorder.startTarget({kTools + "quorvane-record", url, "--tcp", "-o", file},
                                         path("sig.out"), err));
        // Recording: wait for the camera's PLAY answer, then for a few pictures.
        ASSERT_TRUE(testkit::waitForText(cameraLog(0), "PLAY", 10000));
#ifdef QUORVANE_TARGET_EMULATED
        usleep(1500 * 1000);  // the emulated recorder starts slowly
#else
        usleep(150 * 1000);
#endif
        ASSERT_TRUE(recorder.signal(sig));
        int code = -1;
        ASSERT_TRUE(recorder.wait(10000, &code));
        EXPECT_EQ(code, kOk) << testkit::readText(err);
        ++n;
        // The camera logs a TEARDOWN after answering it: wait for this run's line.
        std::string log = testkit::readText(cameraLog(0));
        for (int i = 0; i < 500 && count(log, "TEARDOWN rtsp://") < n; ++i) {
            usleep(10 * 1000);
            log = testkit::readText(cameraLog(0));
        }
        EXPECT_EQ(count(log, "TEARDOWN rtsp://"), n) << log;
        EXPECT_EQ(count(log, "TEARDOWN rtsp://"), count(log, "PLAY rtsp://"));
        std::vector<std::string> got = client_test::frameMd5s(file, VideoCodec::H264);
        ASSERT_GE(got.size(), 4u);
        EXPECT_EQ(got, std::vector<std::string>(clip.begin(), clip.begin() + static_cast<long>(got.size())));
    }
}

TEST_F(ToolsTest, EachFailureHasItsMessageAndExitCode) {
    std::string url = startCamera({});
    std::string secured = startCamera({"--user", "admin", "--password", "secret"});
    std::string silent = startCamera({"--silence-after", "0", "--silence-for", "60"});
    // Nobody listens at port 9 (a port freed by a camera of this test could be taken meanwhile by
    // a camera of a test running beside it, which the recorder would then reach).
    const std::string gone = "rtsp://127.0.0.1:9/stream";

    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string message;
    };
    std::string host = url.substr(0, url.rfind('/'));
    std::vector<Case> cases = {
        {{}, kUsage, "no camera URL given"},
        {{url, "--frames", "x", "-o", "f"}, kUsage, "--frames wants a positive whole number"},
        {{"http://127.0.0.1/stream"}, kBadUrl, "only rtsp://, rtsps:// and rtsph:// URLs are supported"},
        {{"rtsps" + url.substr(4)}, kConnect, "no TLS session with 127.0.0.1:"},  // a plain RTSP port
        {{"rtsp://admin:pw%0d%0aX-Injected:%20yes@127.0.0.1/stream"}, kBadUrl, "escaped control character"},
        {{"rtsp://admin:s3cret@127.0.0.1:0/stream"},
         kBadUrl,
         "bad URL 'rtsp://admin:***@127.0.0.1:0/stream'"},
        {{gone}, kConnect, "connection refused by 127.0.0.1:"},
        {{secured}, kAuth, "authentication required"},
        {{secured, "--user", "admin", "--password", "wrong"}, kAuth, "authentication failed"},
        {{host + "/elsewhere"}, kCameraError, "the camera answered DESCRIBE with status 404"},
        // A time-out of a fraction of a second is named as given (it was rounded to whole seconds).
        {{silent, "--timeout", "0.3"}, kNoVideo, "no video within 0.3 s"},
        {{url, "--multicast", "--tcp"}, kUsage, "--multicast receives RTP over UDP"},
        {{url, "--multicast"}, kCameraError, "does not send this stream by multicast"},  // a unicast answer
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        std::string file = path("failed.264");
        if (!args.empty() && args.back() != "f") args.insert(args.end(), {"-o", file});
        SCOPED_TRACE(args.empty() ? std::string("(no arguments)") : args[0]);
        // A plain RTSP port never answers the TLS handshake: the recorder waits out its time-out,
        // here a tenth of it.
        const bool tlsToPlain = !args.empty() && args[0].compare(0, 6, "rtsps:") == 0;
        if (tlsToPlain) setenv("QUORVANE_TEST_TIME_SCALE", "0.1", 1);
        ToolRun run = record(args);
        unsetenv("QUORVANE_TEST_TIME_SCALE");
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        // No password in any message.
        EXPECT_EQ(run.err.find("s3cret") + run.err.find("pw%"), 2 * std::string::npos) << run.err;
        // A failed recording leaves no empty file behind.
        EXPECT_NE(access(file.c_str(), F_OK), 0);
    }
}

TEST_F(ToolsTest, CredentialsInTheUrlOrOnTheCommandLineWithBasicAndDigest) {
    for (const char* scheme : {"basic", "digest"}) {
        SCOPED_TRACE(scheme);
        size_t n = mCameras.size();
        std::string url =
            startCamera({"--user", "admin", "--password", "s3cr:t@", "--auth", scheme, "--fps", kFastFps});
        // Percent-escaped in the URL; the recorder hands them to the library, not in the request line.
        std::string withCredentials = "rtsp://admin:s3cr%3At%40@" + url.substr(7);
        ToolRun run = record({withCredentials, "-o", path("creds.264"), "--frames", "5", "--tcp"});
        EXPECT_EQ(run.exitCode, kOk) << run.err;
        run = record(
            {url, "--user", "admin", "--password", "s3cr:t@", "-o", path("creds.264"), "--frames", "5"});
        EXPECT_EQ(run.exitCode, kOk) << run.err;
        EXPECT_TRUE(testkit::waitForText(cameraLog(n), "TEARDOWN", 5000));
        EXPECT_EQ(testkit::readText(cameraLog(n)).find("s3cr"), std::string::npos);
    }
}

TEST_F(ToolsTest, InfoPrintsPathCodecSizeRateAndParameterSets) {
    Bytes clip;
    ASSERT_TRUE(testkit::readFile(kDefaultClip, &clip));
    std::vector<Bytes> nals = testkit::splitAnnexB(clip);
    Bytes sps, pps;
    for (const Bytes& nal : nals) {
        if (sps.empty() && (nal[0] & 0x1F) == 7) sps = nal;
        if (pps.empty() && (nal[0] & 0x1F) == 8) pps = nal;
    }
    auto base64 = [](const Bytes& b) {
        std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
        Utils::base64encode(b.data(), b.size(), &out[0]);
        return std::string(out.c_str());
    };
    std::string url = startCamera({});
    ToolRun run = record({url, "--info"});
    ASSERT_EQ(run.exitCode, kOk) << run.err;
    EXPECT_NE(run.out.find("codec: H.264\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("resolution: 640x360\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("frame rate: 25 fps\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("sprop-parameter-sets=" + base64(sps) + "," + base64(pps) + "\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("path: RTP over UDP, IPv4\n"), std::string::npos) << run.out;
    url = startCamera({"--bind", "::1"});
    run = record({url, "--tcp", "--info"});
    EXPECT_EQ(url.compare(0, 13, "rtsp://[::1]:"), 0) << url;
    EXPECT_NE(run.out.find("path: RTP interleaved in TCP, IPv6\ncodec: H.264\n"), std::string::npos)
        << run.err;
    // The test camera over TLS on ::1, its self-signed certificate pinned.
    std::string pin, why;
    if (!testkit::makeSelfSignedCertificate(path(""), &pin, &why)) GTEST_SKIP() << why;
    url = startCamera({"--bind", "::1", "--tls-cert", path("cert.pem"), "--tls-key", path("key.pem")});
    ASSERT_EQ(url.compare(0, 14, "rtsps://[::1]:"), 0) << url;
    run = record({url, "--info", "--tls-pin", pin});
    ASSERT_EQ(run.exitCode, kOk) << run.err;
    EXPECT_NE(run.out.find("path: RTSP over TLS (rtsps), IPv6\ncodec: H.264\n"), std::string::npos)
        << run.out;
}

TEST_F(ToolsTest, DropSwitchLeavesOutTheGivenShareOfPackets) {
    std::string url = startCamera({"--drop", "0.2", "--fps", kFastFps});
    ToolRun run = record({url, "--tcp", "-o", path("drop.264"), "--duration", "0.5"});
    ASSERT_EQ(run.exitCode, kOk) << run.err;
    std::string log = stopCamera(0);
    double sent = static_cast<double>(numberBefore(log, " packets sent"));
    double dropped = static_cast<double>(numberBefore(log, " left out"));
    ASSERT_GT(sent, 0) << log;
    EXPECT_GT(dropped / (sent + dropped), 0.1);
    EXPECT_LT(dropped / (sent + dropped), 0.3);
    // Pictures that lost a packet do not reach the file (of the 50 the recording lasts).
    long recorded = frames(run.err);
    EXPECT_GT(recorded, 0) << run.err;
    EXPECT_LT(recorded, 45) << run.err;
}

// The library's defaults drop STAP-A (pinned in the depacketizer tests); the recorder's preset takes it.
TEST_F(ToolsTest, StapAParameterSetsAreRecordedWithThePreset) {
    std::string url = startCamera({"--aggregate", "--fps", kFastFps});
    ToolRun run = record({url, "--tcp", "-o", path("stap.264"), "--frames", "10"});
    EXPECT_EQ(run.exitCode, kOk) << run.err;
    if (testkit::ffmpegAvailable()) {
        std::vector<std::string> clip = client_test::clipFrameMd5s(kDefaultClip, VideoCodec::H264);
        EXPECT_EQ(client_test::frameMd5s(path("stap.264"), VideoCodec::H264),
                  std::vector<std::string>(clip.begin(), clip.begin() + 10));
    }
}

// What ffprobe reads from a recorded container, and the MD5 of every picture it decodes to.
struct Probe {
    std::string text;  // codec_name=, width=, height=, key_frame= of the first picture, duration=
    std::vector<std::string> md5s;
    bool has(const std::string& field) const { return text.find(field + "\n") != std::string::npos; }
    double duration() const {
        size_t at = text.find("duration=");
        return at == std::string::npos ? -1 : atof(text.c_str() + at + 9);
    }
};

Probe probe(const std::string& file) {
    Probe p;
    testkit::runCommand(
        "ffprobe -v error -select_streams v -read_intervals %+#1 -show_entries "
        "stream=codec_name,width,height:frame=key_frame:format=duration -of default=nw=1 '" +
            file + "'",
        &p.text);
    std::string error;
    EXPECT_TRUE(testkit::decodeFrameMd5(file, std::nullopt, &p.md5s, &error)) << error;
    return p;
}

// Matroska on standard output, which carries nothing else even with the library's log on (its
// debug lines normally go to standard output). Files: the B-frame, restart and segment cases.
TEST_F(ToolsTest, MatroskaOnStandardOutputHoldsTheClipsPicturesAndNothingElse) {
    if (!testkit::ffmpegAvailable()) GTEST_SKIP() << "ffmpeg not installed";
    std::vector<std::string> clip = client_test::clipFrameMd5s(kDefaultClip, VideoCodec::H264);
    ToolRun run = record(
        {startCamera({"--fps", kFastFps}), "-o", "-", "--format", "mkv", "--verbose", "--frames", "10"});
    if (run.err.find("no FFmpeg") != std::string::npos) GTEST_SKIP() << "recorder built without FFmpeg";
    ASSERT_EQ(run.exitCode, kOk) << run.err;
    EXPECT_NE(run.err.find("D/: "), std::string::npos);
    EXPECT_EQ(run.out.find("D/: "), std::string::npos);
    Probe p = probe(path("record.out"));
    EXPECT_TRUE(p.has("codec_name=h264\nwidth=640\nheight=360")) << p.text;
    EXPECT_TRUE(p.has("key_frame=1")) << p.text;
    EXPECT_EQ(p.md5s, std::vector<std::string>(clip.begin(), clip.begin() + 10));
}

// An H.264 High clip with 3 B-frames or an H.265 clip with 4, in Matroska: served from it, the RTP
// timestamps carry its presentation times, which step back in decode order.
std::string makeBFrameClip(bool h265, int frames) {
    std::string encoder = h265 ? "-c:v libx265 -x265-params bframes=4:keyint=25:min-keyint=25:scenecut=0:"
                                 "open-gop=0:log-level=error"
                               : "-c:v libx264 -profile:v high -bf 3 -g 25 -keyint_min 25 -sc_threshold 0";
    return cachedMedia(
        "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "
        "testsrc2=size=160x120:rate=25 -pix_fmt yuv420p -frames:v " +
            std::to_string(frames) + " " + encoder + " OUT",
        ".mkv");
}

// Presentation and decode times of a file's packets in stored (decode) order, in seconds; a
// time the container does not hold (Matroska's decode times) is NaN.
std::vector<std::pair<double, double>> packetTimes(const std::string& file) {
    std::string text;
    testkit::runCommand(
        "ffprobe -v error -select_streams v -show_entries packet=pts_time,dts_time -of csv=p=0 '" + file +
            "'",
        &text);
    std::vector<std::pair<double, double>> times;
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        double pts = NAN, dts = NAN;
        sscanf(text.c_str() + at, "%lf,%lf", &pts, &dts);  // "N/A" leaves NaN
        times.emplace_back(pts, dts);
    }
    return times;
}

// Why the recordings from GStreamer's server cannot run here; empty when they can.
std::string gstRecordingSkipReason() {
    if (!testkit::ffmpegAvailable()) return "ffmpeg not installed";
    return GstRtspServer::missingDependency();
}

// B-frames through GStreamer's RTSP server, over both transports into both containers: every
// picture of the clip is there and shown (its framemd5), at the clip's presentation times,
// with rising decode times no later than them; the public frame API (the example) records the
// same pictures.
TEST_F(ToolsTest, BFramesKeepTheClipsPresentationTimesInMp4AndMatroska) {
    const std::string skip = gstRecordingSkipReason();
    if (!skip.empty()) GTEST_SKIP() << skip;
    const int kFrames = 20;
    const double kSpeed = 4;  // the server sends the 25-fps clip at 100 fps, its times quartered
    for (bool h265 : {false, true}) {
        std::string clip = makeBFrameClip(h265, kFrames);
        std::vector<std::string> md5s = client_test::clipFrameMd5s(clip, std::nullopt);
        std::vector<std::pair<double, double>> source = packetTimes(clip);
        ASSERT_EQ(md5s.size(), static_cast<size_t>(kFrames));
        ASSERT_EQ(source.size(), static_cast<size_t>(kFrames));
        GstRtspServer server;
        GstRtspServer::Options options;
        options.clip = clip;
        options.codec = h265 ? "h265" : "h264";
        options.speed = kSpeed;
        ASSERT_TRUE(server.start(options));
        // The public frame API (the example) records the same pictures, beside the recorder.
        const std::string example = std::string(QUORVANE_BINARY_DIR) + "/examples/record_frames";
        ChildProcess exampleRun;
        const bool withExample = !h265 && access(example.c_str(), X_OK) == 0;
        if (withExample) {
            ASSERT_TRUE(exampleRun.startTarget(
                {example, server.url(), path("example.264"), "--tcp", "--frames", std::to_string(kFrames)},
                path("example.out"), path("example.err")));
        }
        for (const char* transport : {"--udp", "--tcp"}) {
            // UDP into Matroska for H.264, into MP4 for H.265; TCP the other way round.
            const bool mkv = (transport[2] == 'u') != h265;
            std::string file = path(std::string("rec") + transport + (mkv ? ".mkv" : ".mp4"));
            SCOPED_TRACE(file + (h265 ? " H.265" : " H.264"));
            ToolRun run = record({server.url(), transport, "-o", file, "--frames", std::to_string(kFrames)});
            if (run.err.find("no FFmpeg") != std::string::npos)
                GTEST_SKIP() << "recorder built without FFmpeg";
            ASSERT_EQ(run.exitCode, kOk) << run.err;
            Probe p = probe(file);
            EXPECT_EQ(p.md5s, md5s);
            std::vector<std::pair<double, double>> got = packetTimes(file);
            ASSERT_EQ(got.size(), source.size());
            double lastDts = -1e9;
            for (size_t i = 0; i < got.size(); ++i) {
                SCOPED_TRACE(i);
                // One tick of the coarser clock (Matroska's millisecond) apart at most.
                EXPECT_NEAR(got[i].first - got[0].first, (source[i].first - source[0].first) / kSpeed,
                            0.0011);
                if (std::isnan(got[i].second)) continue;
                EXPECT_GT(got[i].second, lastDts);
                EXPECT_LE(got[i].second, got[i].first + 1e-9);
                lastDts = got[i].second;
            }
            EXPECT_NEAR(p.duration(), kFrames / 25.0 / kSpeed, 0.025);
        }
        if (withExample) {
            int code = -1;
            ASSERT_TRUE(exampleRun.wait(20000, &code));
            EXPECT_EQ(code, 0) << testkit::readText(path("example.err"));
            EXPECT_EQ(client_test::frameMd5s(path("example.264"), VideoCodec::H264), md5s);
        }
    }
}

// GStreamer's server goes away during a recording and comes back; its new session starts from a
// new random RTP origin. The file goes on by the wall clock and shows the outage as a gap: it
// lasts as long as the recording did, and no picture is timed beyond that.
TEST_F(ToolsTest, AServerRestartContinuesTheFilesTimelineByTheWallClock) {
    const std::string skip = gstRecordingSkipReason();
    if (!skip.empty()) GTEST_SKIP() << skip;
    GstRtspServer server;
    GstRtspServer::Options options;
    options.clip = makeBFrameClip(false, 200);
    ASSERT_TRUE(server.start(options));
    options.port = server.port();

    // The recorder notices the outage after 1.2 s without video instead of 3 s.
    ChildProcess recorder;
    setenv("QUORVANE_TEST_TIME_SCALE", "0.4", 1);
    bool started = recorder.startTarget(
        {kTools + "quorvane-record", server.url(), "--tcp", "-o", path("cam.mkv"), "--duration", "3.5"},
        path("restart.out"), path("restart.err"));
    unsetenv("QUORVANE_TEST_TIME_SCALE");
    ASSERT_TRUE(started);
    usleep(800 * 1000);
    server.stop();
    ASSERT_TRUE(server.start(options));
    int code = -1;
    ASSERT_TRUE(recorder.wait(20000, &code));
    std::string err = testkit::readText(path("restart.err"));
    if (err.find("no FFmpeg") != std::string::npos) GTEST_SKIP() << "recorder built without FFmpeg";
    ASSERT_EQ(code, kOk) << err;
    EXPECT_EQ(reconnects(err), 1) << err;

    Probe p = probe(path("cam.mkv"));
    EXPECT_EQ(static_cast<long>(p.md5s.size()), frames(err)) << err;
    std::vector<double> pts;
    for (const auto& t : packetTimes(path("cam.mkv"))) pts.push_back(t.first);
    ASSERT_GT(pts.size(), 20u);
    std::sort(pts.begin(), pts.end());
    double gap = 0;
    for (size_t i = 1; i < pts.size(); ++i) gap = std::max(gap, pts[i] - pts[i - 1]);
    // The library notices the lost connection after (here) 1.2 s without video.
    EXPECT_GT(gap, 1.0);
    // No picture later than the recording lasted ("... in 5.9 s (" from connecting to the end),
    // give or take the rounding of that figure, the B-frames' reordering and the delivery jitter of
    // a busy machine (the timeline after the restart rests on one picture's arrival).
    size_t in = err.rfind(" in ", err.rfind(" s ("));
    ASSERT_NE(in, std::string::npos) << err;
    EXPECT_LT(pts.back(), atof(err.c_str() + in + 4) + 0.25) << err;
    EXPECT_NEAR(p.duration(), 3.5, 0.5);
}

// A camera reconfigured from H.264 to H.265 while recorded: the H.265 pictures go into a file of
// their own, under the next free numbered name; each file decodes to its clip's pictures.
TEST_F(ToolsTest, ACodecChangeStartsTheNextFreeNumberedFile) {
    if (!testkit::ffmpegAvailable()) GTEST_SKIP() << "ffmpeg not installed";
    std::string h264 = testkit::clipPath("h264_single_slice.264"), h265 = testkit::clipPath("h265.265");
    std::string url = startCamera({h264, "--close-after", "0.15", "--then", h265, "--fps", kFastFps});
    ASSERT_TRUE(testkit::writeFile(path("cam-2.mp4"), Bytes{'k', 'e', 'e', 'p'}));
    ToolRun run = record({url, "--tcp", "-o", path("cam.mp4"), "--frames", "25"});
    if (run.err.find("no FFmpeg") != std::string::npos) GTEST_SKIP() << "recorder built without FFmpeg";
    ASSERT_EQ(run.exitCode, kOk) << run.err;
    EXPECT_NE(run.err.find("25 frames of H.265 320x240, "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(" to 2 files in "), std::string::npos) << run.err;
    EXPECT_EQ(reconnects(run.err), 1) << run.err;
    EXPECT_EQ(testkit::readText(path("cam-2.mp4")), "keep");
    Probe first = probe(path("cam.mp4")), second = probe(path("cam-3.mp4"));
    EXPECT_TRUE(first.has("codec_name=h264")) << first.text;
    EXPECT_TRUE(second.has("codec_name=hevc")) << second.text;
    std::vector<std::string> a = client_test::clipFrameMd5s(h264, VideoCodec::H264);
    std::vector<std::string> b = client_test::clipFrameMd5s(h265, VideoCodec::H265);
    ASSERT_GE(first.md5s.size(), 5u);
    ASSERT_EQ(first.md5s.size() + second.md5s.size(), 25u);
    EXPECT_EQ(first.md5s,
              std::vector<std::string>(a.begin(), a.begin() + static_cast<long>(first.md5s.size())));
    EXPECT_EQ(second.md5s,
              std::vector<std::string>(b.begin(), b.begin() + static_cast<long>(second.md5s.size())));
}

// A camera whose clock restarts (back by an hour at every pass of the clip) with short segments:
// every file the recorder reports exists under a name of the system clock, starts with a
// keyframe, and together they hold every picture in order.
TEST_F(ToolsTest, SegmentsSurviveACameraClockRestartWithEveryPictureKept) {
    if (!testkit::ffmpegAvailable()) GTEST_SKIP() << "ffmpeg not installed";
    const std::string clipFile = testkit::clipPath("h264_single_slice.264");
    std::vector<std::string> clip = client_test::clipFrameMd5s(clipFile, VideoCodec::H264);
    ASSERT_EQ(clip.size(), 30u);
    // 100 fps: a pass of the clip in 0.3 s, a key picture every 0.1 s.
    const double fps = 100;
    std::string url = startCamera({clipFile, "--clock-restart", "--fps", kFastFps});
    ToolRun run = record({url, "--tcp", "-o", path("cam.mkv"), "--segment", "0.2", "--frames", "75"});
    if (run.err.find("no FFmpeg") != std::string::npos) GTEST_SKIP() << "recorder built without FFmpeg";
    ASSERT_EQ(run.exitCode, kOk) << run.err;
    std::string listing;
    testkit::runCommand("ls '" + mDir + "' | grep '^cam-20[0-9]\\{6\\}-[0-9]\\{6\\}\\.[0-9]\\{3\\}\\.mkv$'",
                        &listing);
    std::vector<std::string> files;
    for (size_t at = 0, end; (end = listing.find('\n', at)) != std::string::npos; at = end + 1)
        files.push_back(path(listing.substr(at, end - at)));
    EXPECT_EQ(static_cast<long>(files.size()), numberBefore(run.err, " files in")) << run.err;
    ASSERT_GE(files.size(), 3u) << run.err;
    std::vector<std::string> all;
    double total = 0;
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        Probe p = probe(file);
        EXPECT_TRUE(p.has("key_frame=1")) << p.text;
        all.insert(all.end(), p.md5s.begin(), p.md5s.end());
        // Each lasts as long as its pictures, whatever the camera's clock did.
        double duration = p.duration();
        EXPECT_NEAR(duration, static_cast<double>(p.md5s.size()) / fps, 0.0125);
        total += duration;
    }
    ASSERT_EQ(all.size(), 75u);
    for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], clip[i % clip.size()]) << i;
    EXPECT_NEAR(total, 75 / fps, 0.05);
}

}  // namespace

// The camera's sound recorded beside its video: GStreamer's server sends a clip with a noise
// track, one codec per case (over UDP and TCP in turn); the recording's sound must decode, last as
// long as its video, be the source's samples and sit where the source has them.
struct AudioCase {
    const char* name;
    const char* codec;    // gst_rtsp_server.py --audio-codec
    const char* source;   // ffmpeg arguments making the source file
    const char* file;     // the recording
    const char* decoded;  // codec_name of the recorded audio stream
    int rate, channels;
    // Decoded samples per channel left out of the comparison: what the decoder's state makes
    // differ (AAC's overlap; the encoder's noise substitution, whose generator runs on across
    // frames, is off); -2: a lossy waveform coder, compared by its noise; -1: a perceptual coder,
    // whose loudness is compared.
    int skip;
};

void PrintTo(const AudioCase& c, std::ostream* os) {
    *os << c.name;
}

class RecorderAudio : public ToolsTest, public testing::WithParamInterface<std::pair<AudioCase, bool>> {};

namespace {
std::vector<int16_t> readPcm(const std::string& file) {
    Bytes raw;
    testkit::readFile(file, &raw);
    std::vector<int16_t> pcm(raw.size() / 2);
    memcpy(pcm.data(), raw.data(), pcm.size() * 2);
    return pcm;
}
// The sound of `file` decoded to 16-bit samples; what ffmpeg complains of in `errors`.
std::vector<int16_t> decodePcm(const std::string& file, int rate, int channels, std::string* errors) {
    testkit::runCommand("ffmpeg -nostdin -v error -y -i '" + file + "' -map 0:a -f s16le -ar " +
                            std::to_string(rate) + " -ac " + std::to_string(channels) + " '" + file +
                            ".pcm' 2>&1",
                        errors);
    return readPcm(file + ".pcm");
}
double rmsDb(const std::vector<int16_t>& pcm) {
    double sum = 0;
    for (int16_t v : pcm) sum += double(v) * v;
    return 10 * std::log10(sum / std::max<size_t>(pcm.size(), 1) + 1e-9);
}
// The audio stream's codec, and the first and end time of each stream's packets.
std::string streamSpans(const std::string& file, double span[2][2]) {
    std::string csv, codec;
    testkit::runCommand(
        "ffprobe -v error -show_entries stream=index,codec_name:packet=stream_index,pts_time,"
        "duration_time -of csv=p=0 '" +
            file + "'",
        &csv);
    span[0][0] = span[1][0] = 1e9;
    span[0][1] = span[1][1] = -1;
    for (size_t at = 0; at < csv.size(); at = csv.find('\n', at) + 1) {
        int index = 0, n = 0;
        double pts = 0, duration = 0;
        char name[32] = {0};
        if (sscanf(csv.c_str() + at, "%d,%lf,%lf%n", &index, &pts, &duration, &n) == 3 &&
            (index == 0 || index == 1)) {
            span[index][0] = std::min(span[index][0], pts);
            span[index][1] = std::max(span[index][1], pts + duration);
        } else if (sscanf(csv.c_str() + at, "1,%31[a-z0-9_]", name) == 1) {
            codec = name;
        }
        if (csv.find('\n', at) == std::string::npos) break;
    }
    return codec;
}
}  // namespace

TEST_P(RecorderAudio, SoundIsTheSourcesBesideItsVideo) {
    const AudioCase c = GetParam().first;
    const bool tcp = GetParam().second;
    if (!testkit::ffmpegAvailable()) GTEST_SKIP() << "ffmpeg not installed";
    const std::string source = cachedMedia(
        std::string("ffmpeg -v error -f lavfi -i anoisesrc=d=1.2:c=pink:a=0.3:seed=7:r=") +
            std::to_string(c.rate) + " -ac " + std::to_string(c.channels) + " " + c.source + " -y OUT",
        strstr(c.source, "ogg")    ? ".ogg"
        : strstr(c.source, "adts") ? ".aac"
                                   : ".wav");
    // The clip in MPEG-TS, so that the server paces its pictures by their times.
    const std::string clip = testkit::clipPath("h264_single_slice.264");
    const std::string video =
        cachedMedia("ffmpeg -v error -r 25 -i '" + clip + "' -c copy -f mpegts -y OUT", ".ts", clip);
    GstRtspServer gst;
    GstRtspServer::Options options;
    options.clip = video;
    options.audioClip = source;
    options.audioCodec = c.codec;
    if (!gst.start(options)) {
        const std::string missing = GstRtspServer::missingDependency();
        if (!missing.empty()) GTEST_SKIP() << "GStreamer skipped: " << missing;
        FAIL() << "GStreamer RTSP server did not start";
    }
    const std::string file = path(c.file);
    ToolRun run =
        record({gst.url(), "--audio", tcp ? "--tcp" : "--udp", "-o", file, "--duration", "0.6", "-q"});
    if (run.err.find("no FFmpeg") != std::string::npos) GTEST_SKIP() << "recorder built without FFmpeg";
    ASSERT_EQ(run.exitCode, kOk) << run.err;
    EXPECT_EQ(run.err, "");
    double span[2][2];
    EXPECT_EQ(streamSpans(file, span), c.decoded);
    EXPECT_NEAR(span[1][1] - span[1][0], span[0][1] - span[0][0], 0.1);
    EXPECT_NEAR(span[1][0], span[0][0], 0.1);
    std::string errors;
    const std::vector<int16_t> got = decodePcm(file, c.rate, c.channels, &errors);
    EXPECT_EQ(errors, "");
    const std::vector<int16_t> want =
        readPcm(cachedMedia("ffmpeg -nostdin -v error -y -i '" + source + "' -map 0:a -f s16le -ar " +
                                std::to_string(c.rate) + " -ac " + std::to_string(c.channels) + " OUT",
                            ".pcm", source));
    EXPECT_NEAR(static_cast<double>(got.size()) / c.channels / c.rate, span[1][1] - span[1][0], 0.05);
    if (c.skip == -2) {
        // A waveform coder: the sound follows the source's within the coder's noise, where the
        // file puts it (within 20 ms).
        double best = -100;
        long bestShift = 0;
        const long at = std::lround(span[1][0] * c.rate);
        for (long shift = std::max(0L, at - 400); shift <= at + 400 && shift + got.size() <= want.size();
             ++shift) {
            double signal = 0, noise = 0;
            for (size_t i = 0; i < got.size(); ++i) {
                signal += double(want[shift + i]) * want[shift + i];
                noise += (double(want[shift + i]) - got[i]) * (double(want[shift + i]) - got[i]);
            }
            if (10 * std::log10(signal / (noise + 1)) > best)
                best = 10 * std::log10(signal / (noise + 1)), bestShift = shift;
        }
        EXPECT_GT(best, 10.0);
        EXPECT_NEAR(static_cast<double>(bestShift) / c.rate, span[1][0], 0.02);
        return;
    }
    if (c.skip < 0) {
        EXPECT_NEAR(rmsDb(got), rmsDb(want), 1.5);
        return;
    }
    // The recording's samples are a run of the source's, from where the file puts them (the
    // pictures begin with the clip's first): sound and video within 20 ms.
    const size_t skip = static_cast<size_t>(c.skip) * c.channels;
    ASSERT_GT(got.size(), skip + 800);
    auto at = std::search(want.begin(), want.end(), got.begin() + skip, got.end());
    ASSERT_NE(at, want.end()) << "the recorded sound is not the source's";
    const double sourceTime = static_cast<double>(at - want.begin() - skip) / c.channels / c.rate;
    EXPECT_NEAR(sourceTime, span[1][0], 0.02);
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, RecorderAudio,
    testing::Values(
        std::make_pair(
            AudioCase{"Aac", "aac", "-c:a aac -aac_pns 0 -f adts", "aac.mp4", "aac", 44100, 2, 1024}, false),
        std::make_pair(AudioCase{"Latm", "latm", "-c:a aac -aac_pns 0 -f adts", "latm.mkv", "aac", 44100, 2,
                                 1024},
                       true),
        std::make_pair(
            AudioCase{"Pcmu", "pcmu", "-c:a pcm_mulaw -f wav", "pcmu.mkv", "pcm_mulaw", 8000, 1, 0}, false),
        std::make_pair(AudioCase{"Pcma", "pcma", "-c:a pcm_alaw -f wav", "pcma.mkv", "pcm_alaw", 8000, 1, 0},
                       true),
        std::make_pair(
            AudioCase{"G726", "g726", "-c:a pcm_s16le -f wav", "g726.mkv", "adpcm_g726", 8000, 1, -2}, false),
        std::make_pair(AudioCase{"Opus", "opus", "-c:a libopus -f ogg", "opus.mp4", "opus", 48000, 2, -1},
                       true)),
    [](const testing::TestParamInfo<std::pair<AudioCase, bool>>& i) {
        return std::string(i.param.first.name) + (i.param.second ? "Tcp" : "Udp");
    });
